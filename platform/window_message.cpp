/*
 * One lock guards the map from handles to targets through registering, unregistering and posting,
 * so deliveries from different threads run one at a time.
 */
#include "platform/window_message.h"

#include <map>
#include <mutex>

namespace quillon::platform {
namespace {

struct Registry {
    std::mutex lock;
    std::map<WindowHandle, MessageTarget*> windows;
    // Starts past NO_WINDOW, which no registration gets before the counter wraps.
    WindowHandle next = 1;
};

Registry& Windows() {
    static Registry registry;
    return registry;
}

}  // namespace

WindowHandle RegisterWindow(MessageTarget& target) {
    Registry& r = Windows();
    std::lock_guard guard(r.lock);
    // Counts on after an unregister: if window 1 goes, the next is 2, and late posts to 1 miss it.
    const WindowHandle handle = r.next++;
    r.windows[handle] = &target;
    return handle;
}

void UnregisterWindow(WindowHandle window) {
    Registry& r = Windows();
    std::lock_guard guard(r.lock);
    // Waits out a delivery in progress; an unknown handle is ignored.
    r.windows.erase(window);
}

bool PostWindowMessage(WindowHandle window, WindowMessage&& message) {
    Registry& r = Windows();
    // Delivering under the lock keeps the target alive until it has the message.
    std::lock_guard guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end()) {
        return false;
    }
    it->second->Deliver(std::move(message));
    return true;
}

}  // namespace quillon::platform
