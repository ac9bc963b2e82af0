#pragma once
// Test backing of the message-box seam: records every box instead of showing
// it. Installs itself for its lifetime.

#include <vector>

#include "platform/message_box.h"

namespace quillon::platform {

class RecordingMessageBox {
  public:
    RecordingMessageBox() {
        m_previous = SetMessageBoxHandler(
            [this](const MessageBoxRequest& request) { m_shown.push_back(request); });
    }
    ~RecordingMessageBox() { SetMessageBoxHandler(std::move(m_previous)); }
    RecordingMessageBox(const RecordingMessageBox&) = delete;
    RecordingMessageBox& operator=(const RecordingMessageBox&) = delete;

    const std::vector<MessageBoxRequest>& Shown() const { return m_shown; }
    void Clear() { m_shown.clear(); }

  private:
    MessageBoxHandler m_previous;
    std::vector<MessageBoxRequest> m_shown;
};

}  // namespace quillon::platform
