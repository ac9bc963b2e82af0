#include "cli/terminal_front_end.h"

#include <algorithm>

namespace quillon::cli {
namespace {
using Clock = std::chrono::steady_clock;
constexpr int kBarWidth = 30;
}  // namespace

std::string ProgressBarText(std::int64_t position, std::int64_t maximum, double seconds) {
    if (maximum <= 0) {
        return {};
    }
    // 64 bits: a full-window file of short records counts hundreds of
    // thousands of lines, and a percent of that overflows 32.
    const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, maximum);
    const auto filled = static_cast<std::size_t>(clamped * kBarWidth / maximum);
    const double rate = seconds > 0 ? static_cast<double>(clamped) / seconds : 0;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "] %3lld%%  %lld/%lld  %.0f/s ",
                  static_cast<long long>(clamped * 100 / maximum), static_cast<long long>(clamped),
                  static_cast<long long>(maximum), rate);
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + numbers;
}

TerminalFrontEnd::TerminalFrontEnd(const TerminalOptions& options) : m_options(options) {
    m_previousBox = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& box) {
        // Retrying a connection shows the same box again and again; once is
        // enough. Quiet, the command's own failure line says it instead.
        if (box.text != m_lastBox) {
            m_lastBox = box.text;
            if (!m_options.quiet) {
                Error(box.text);
            }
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
        if (!m_options.quiet) {
            const std::string line = text.substr(from, end - from);
            ClearBar();
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            DrawStatus();
        }
    }
    m_shown = text;
}

void TerminalFrontEnd::SetProgressRange(std::int32_t maximum) {
    if (maximum != m_progressMax) {
        m_barStart = Clock::now();
    }
    m_progressMax = maximum;
}

void TerminalFrontEnd::SetProgressPosition(std::int32_t position) {
    if (!m_options.progressBar || m_options.quiet || m_progressMax <= 0 || !m_status.empty()) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - m_barStart).count();
    std::fprintf(stderr, "\r%s", ProgressBarText(position, m_progressMax, seconds).c_str());
    std::fflush(stderr);
    m_barShown = true;
    m_barWidth = kBarWidth + 60;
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
        if (message && (!m_filter || m_filter(*message))) {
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

void TerminalFrontEnd::DiscardQueued() {
    std::lock_guard guard(m_lock);
    m_queue.clear();
}

void TerminalFrontEnd::Error(const std::string& text) {
    ClearBar();
    std::fprintf(stderr, "quillon-cli: %s\n", text.c_str());
    std::fflush(stderr);
    DrawStatus();
}

void TerminalFrontEnd::Say(const std::string& text) {
    if (!m_options.quiet) {
        ClearBar();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        DrawStatus();
    }
}

void TerminalFrontEnd::Status(const std::string& text) {
    if (!m_options.progressBar || m_options.quiet) {
        return;
    }
    ClearBar();
    m_status = text;
    DrawStatus();
}

void TerminalFrontEnd::DrawStatus() {
    if (m_status.empty() || m_barShown) {
        return;
    }
    std::fprintf(stderr, "\r%s", m_status.c_str());
    std::fflush(stderr);
    m_barShown = true;
    m_barWidth = m_status.size();
}

void TerminalFrontEnd::ClearStatus() {
    if (!m_status.empty()) {
        m_status.clear();
        ClearBar();
    }
}

void TerminalFrontEnd::ClearBar() {
    if (m_barShown) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_barWidth), "");
        m_barShown = false;
    }
}

}  // namespace quillon::cli
