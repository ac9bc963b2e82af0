#pragma once
// Message boxes with no owner window. The Qt window shows a QMessageBox, the
// terminal writes the text to stderr, the tests record it. With no handler
// installed the text goes to stderr.

#include <functional>
#include <string>

namespace quillon::platform {

enum class MessageIcon { None, Error };

struct MessageBoxRequest {
    std::string text;
    std::string caption;  // empty: the system's default caption
    MessageIcon icon = MessageIcon::None;
};

using MessageBoxHandler = std::function<void(const MessageBoxRequest&)>;

// Installs the handler and returns the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// Shows the box modally (an OK button only) on the calling window thread.
void ShowMessageBox(const std::string& text, const std::string& caption = {},
                    MessageIcon icon = MessageIcon::None);

}  // namespace quillon::platform
