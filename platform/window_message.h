#pragma once
// Posting messages to a window from any thread. A window registers a target
// and gets a handle; posting to a handle whose window is gone fails, and the
// message (with the payload it owns) is dropped. The front ends back the
// target with their own event queue: a queued Qt event, a blocking queue on
// the terminal, a recording queue in the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::platform {

using WindowHandle = std::uint32_t;
inline constexpr WindowHandle NO_WINDOW = 0;

inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;

// Device-change events (the wParam of WM_DEVICECHANGE).
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr std::uint32_t DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr std::uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVICETYPESPECIFIC = 0x8005;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// The broadcast header of a device-change notice.
struct DeviceBroadcast {
    std::uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    std::string name;  // the interface's device path
};

struct WindowMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::vector<std::uint8_t> payload;      // owned by whoever holds the message
    std::optional<DeviceBroadcast> device;  // WM_DEVICECHANGE only
};

class MessageTarget {
  public:
    virtual ~MessageTarget() = default;
    // Called from any thread, with the registry's lock held: queue the
    // message and return; never call back into the registry.
    virtual void Deliver(WindowMessage&& message) = 0;
};

// The target must stay alive until UnregisterWindow returns.
WindowHandle RegisterWindow(MessageTarget& target);
void UnregisterWindow(WindowHandle window);

// False when no window is registered under the handle; the message is dropped.
bool PostWindowMessage(WindowHandle window, WindowMessage&& message);

}  // namespace quillon::platform
