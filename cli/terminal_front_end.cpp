#include "cli/terminal_front_end.h"

#include <algorithm>

namespace quillon::cli {
namespace {
using Clock = std::chrono::steady_clock;
constexpr int kBarWidth = 30;
}  // namespace

TerminalFrontEnd::TerminalFrontEnd(const TerminalOptions& options) : m_options(options) {
    m_previousBox = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& box) {
        // Retrying a connection shows the same box again and again; once is enough.
        if (box.text != m_lastBox) {
            m_lastBox = box.text;
            Error(box.text);
        }
    });
    // Registered last: a post may arrive as soon as the handle exists.
    m_handle = platform::RegisterWindow(*this);
}

TerminalFrontEnd::~TerminalFrontEnd() {
    platform::UnregisterWindow(m_handle);
    platform::SetMessageBoxHandler(std::move(m_previousBox));
    ClearBar();
}

bool TerminalFrontEnd::IsButtonEnabled(int id) const {
    const auto it = m_enabled.find(id);
    return it != m_enabled.end() && it->second;
}

void TerminalFrontEnd::SetLogText(const std::string& text) {
    // The pane is rewritten whole each time: print only what is new. A text
    // that no longer starts with what was printed was cleared first.
    std::size_t from = 0;
    if (text.compare(0, m_shown.size(), m_shown) == 0) {
        from = m_shown.size();
    }
    for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        const std::string line = text.substr(from, end - from);
        m_lines.push_back(line);
        if (!m_options.quiet) {
            ClearBar();
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    m_shown = text;
}

void TerminalFrontEnd::SetProgressRange(std::int32_t maximum) {
    if (maximum != m_progressMax) {
        m_barStart = Clock::now();
    }
    m_progressMax = static_cast<std::uint16_t>(maximum);
}

void TerminalFrontEnd::SetProgressPosition(std::int32_t position) {
    if (!m_options.progressBar || m_options.quiet || m_progressMax == 0) {
        return;
    }
    const std::int32_t clamped = std::clamp<std::int32_t>(position, 0, m_progressMax);
    const int filled = clamped * kBarWidth / m_progressMax;
    const double seconds = std::chrono::duration<double>(Clock::now() - m_barStart).count();
    const double rate = seconds > 0 ? clamped / seconds : 0;
    std::fprintf(stderr, "\r[%s%s] %3d%%  %d/%u  %.0f/s ", std::string(filled, '#').c_str(),
                 std::string(kBarWidth - filled, ' ').c_str(), clamped * 100 / m_progressMax,
                 clamped, m_progressMax, rate);
    std::fflush(stderr);
    m_barShown = true;
}

void TerminalFrontEnd::StartTimer(std::uintptr_t id, int periodMs) {
    const std::chrono::milliseconds period(periodMs);
    m_timers[id] = {period, Clock::now() + period};
}

void TerminalFrontEnd::Deliver(platform::WindowMessage&& message) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(std::move(message));
    }
    m_arrived.notify_one();
}

bool TerminalFrontEnd::Pump(CQuillonDlg& dlg, const std::function<bool()>& done,
                            std::chrono::milliseconds wait) {
    const Clock::time_point deadline = Clock::now() + wait;
    while (!done()) {
        Clock::time_point until = deadline;
        for (const auto& [id, timer] : m_timers) {
            until = std::min(until, timer.second);
        }
        std::optional<platform::WindowMessage> message;
        {
            std::unique_lock guard(m_lock);
            m_arrived.wait_until(guard, until, [this] { return !m_queue.empty(); });
            if (!m_queue.empty()) {
                message = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (message) {
            dlg.HandleMessage(std::move(*message));
        }
        const Clock::time_point now = Clock::now();
        for (auto& [id, timer] : m_timers) {
            if (now >= timer.second) {
                timer.second = now + timer.first;
                dlg.OnTimer(id);
            }
        }
        if (!message && now >= deadline) {
            return done();
        }
    }
    return true;
}

bool TerminalFrontEnd::Saw(const char* line) const {
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
}

void TerminalFrontEnd::Error(const std::string& text) {
    ClearBar();
    std::fprintf(stderr, "quillon-cli: %s\n", text.c_str());
}

void TerminalFrontEnd::ClearBar() {
    if (m_barShown) {
        std::fprintf(stderr, "\r%*s\r", kBarWidth + 40, "");
        m_barShown = false;
    }
}

}  // namespace quillon::cli
