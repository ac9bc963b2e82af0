#pragma once
// Test backing of the window-message seam: a registered window that keeps
// what it is posted, and lets a test wait for it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/window_message.h"

namespace quillon::platform {

class RecordingTarget : public MessageTarget {
  public:
    // Registered only once every member exists: a post may arrive at once.
    RecordingTarget() { m_handle = RegisterWindow(*this); }
    ~RecordingTarget() override { UnregisterWindow(m_handle); }
    RecordingTarget(const RecordingTarget&) = delete;
    RecordingTarget& operator=(const RecordingTarget&) = delete;

    WindowHandle Handle() const { return m_handle; }

    void Deliver(WindowMessage&& message) override {
        {
            std::lock_guard guard(m_lock);
            m_messages.push_back(std::move(message));
        }
        m_arrived.notify_all();
    }

    // The oldest message not yet taken, waiting up to `wait` for one.
    std::optional<WindowMessage> Take(
        std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        std::unique_lock guard(m_lock);
        if (!m_arrived.wait_for(guard, wait, [this] { return !m_messages.empty(); })) {
            return std::nullopt;
        }
        WindowMessage message = std::move(m_messages.front());
        m_messages.pop_front();
        return message;
    }

    std::size_t Pending() {
        std::lock_guard guard(m_lock);
        return m_messages.size();
    }

  private:
    WindowHandle m_handle = NO_WINDOW;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<WindowMessage> m_messages;
};

}  // namespace quillon::platform
