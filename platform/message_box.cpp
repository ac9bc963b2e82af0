/*
 * Passes each message to one process-wide handler, or prints it to stderr when none is installed.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <utility>

namespace quillon::platform {
namespace {
MessageBoxHandler& Installed() {
    static MessageBoxHandler handler;
    return handler;
}
}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    return std::exchange(Installed(), std::move(handler));
}

void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    const MessageBoxRequest request{text, caption, icon};
    if (const MessageBoxHandler& handler = Installed()) {
        handler(request);
        return;
    }
    // Caption "Error" and text "No device" print as "Error: No device"; an empty caption drops the
    // colon too.
    std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ", text.c_str());
}

}  // namespace quillon::platform
