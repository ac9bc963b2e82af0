/*
 * Turns dialog callbacks and queued messages into terminal output. Deliver puts messages in a
 * queue guarded by m_lock; Pump takes them out one at a time, passes them to the dialog and fires
 * due timers between them. The bar and the status note share one stderr line, tracked by
 * m_barShown and m_barWidth, so code that prints a full line calls ClearBar first and DrawStatus
 * after. The formatting functions at the top keep no state.
 */
#include "cli/terminal_front_end.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cmath>

namespace quillon::cli {
namespace {
using Clock = std::chrono::steady_clock;
constexpr int kBarWidth = 30;
constexpr double kFirstRateSeconds = 0.5;
}  // namespace

std::string Grouped(std::uint64_t count) {
    std::string digits = std::to_string(count);
    // Goes from right to left, so a comma put in doesn't shift the places still to come: 1234567
    // becomes 1234,567, then 1,234,567.
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

std::string RateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond < 1024) {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    } else if (bytesPerSecond < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB/s", bytesPerSecond / (1024 * 1024));
    }
    return text;
}

std::string ProgressBarText(const ByteProgress& progress) {
    if (progress.total == 0) {
        return {};
    }
    // The cap keeps filled at 30 or less and done at or below total; without it both unsigned
    // subtractions below could wrap.
    const std::uint64_t done = std::min(progress.bytes, progress.total);
    // In doubles: no product of two byte counts can wrap.
    const auto filled = static_cast<std::size_t>(static_cast<double>(done) * kBarWidth /
                                                 static_cast<double>(progress.total));
    // The cast drops the fraction: 199 of 200 bytes gives 99%, not 100%.
    const auto percent = static_cast<unsigned>(static_cast<double>(done) * 100 /
                                               static_cast<double>(progress.total));
    std::string text(1, '[');
    text.append(filled, '#').append(kBarWidth - filled, ' ').append("] ");
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%3u%%", percent);
    text += numbers;
    text += "  " + Grouped(done) + "/" + Grouped(progress.total) + " B";
    // A rate over the first moments says more about the clock than the link.
    if (progress.seconds >= kFirstRateSeconds && done > 0) {
        // With done above 0 the rate is too, so the division for the time left is sound. 1048576
        // of 4194304 bytes in 2 s gives 512.0 KiB/s and 6 s left.
        const double rate = static_cast<double>(done) / progress.seconds;
        const double left = static_cast<double>(progress.total - done) / rate;
        text += "  " + RateText(rate);
        char eta[48];
        if (left < 60) {
            std::snprintf(eta, sizeof eta, "  ETA %.0f s", left);
        } else {
            // Seconds are floored before the remainder is taken, or 119.7 would round to "1 min 60
            // s" instead of "1 min 59 s".
            std::snprintf(eta, sizeof eta, "  ETA %.0f min %02.0f s", std::floor(left / 60),
                          std::fmod(std::floor(left), 60.0));
        }
        text += eta;
    }
    return text + " ";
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
    // The handler set in the constructor captures this, so it must be replaced before the object
    // is gone.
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
    // An empty m_shown matches any text, so the first call prints from the start. A text shorter
    // than m_shown can't match and is printed anew.
    if (text.compare(0, m_shown.size(), m_shown) == 0) {
        from = m_shown.size();
    }
    for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        if (m_options.lineSink) {
            m_options.lineSink(text.substr(from, end - from));
        } else if (!m_options.quiet) {
            const std::string line = text.substr(from, end - from);
            ClearBar();
            platform::Print(stdout, "%s\n", line.c_str());
            DrawStatus();
        }
    }
    m_shown = text;
}

void TerminalFrontEnd::SetProgressRange(std::int32_t) {}

// The window logic's timer calls this with its line count; the terminal
// draws the pass in data bytes instead.
void TerminalFrontEnd::SetProgressPosition(std::int32_t) {
    if (!m_options.progressBar || m_options.quiet || !m_status.empty() || !m_progressSource) {
        return;
    }
    const std::optional<ByteProgress> progress = m_progressSource();
    if (!progress || progress->total == 0) {
        return;
    }
    const std::string text = ProgressBarText(*progress);
    // Wipe what a longer frame before this one left.
    const std::size_t width = std::max(m_barShown ? m_barWidth : 0, text.size());
    platform::Print(stderr, "\r%-*s", static_cast<int>(width), text.c_str());
    m_barShown = true;
    // Keeps the padded width, so it doesn't shrink from frame to frame until ClearBar has wiped
    // the line.
    m_barWidth = width;
}

void TerminalFrontEnd::StartTimer(std::uintptr_t id, int periodMs) {
    const std::chrono::milliseconds period(periodMs);
    // An id already in use gets the new period and a fresh due time. m_timers has no lock, so call
    // this on the thread that runs Pump.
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
    // Tested before each wait, so a condition that already holds returns true without taking a
    // message.
    while (!done()) {
        Clock::time_point until = deadline;
        for (const auto& [id, timer] : m_timers) {
            until = std::min(until, timer.second);
        }
        std::optional<platform::WindowMessage> message;
        {
            std::unique_lock guard(m_lock);
            // The predicate catches messages queued before the wait began and ignores spurious
            // wakeups.
            m_arrived.wait_until(guard, until, [this] { return !m_queue.empty(); });
            if (!m_queue.empty()) {
                message = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (message && (!m_filter || m_filter(*message))) {
            // Runs with m_lock released, so a handler that posts a message can enter Deliver
            // without deadlock.
            dlg.HandleMessage(std::move(*message));
        }
        const Clock::time_point now = Clock::now();
        for (auto& [id, timer] : m_timers) {
            if (now >= timer.second) {
                // Counted from now, so a 100 ms timer that is 350 ms late fires once, not in a
                // burst. Set before OnTimer, so a StartTimer call made there for the same id isn't
                // overwritten.
                timer.second = now + timer.first;
                dlg.OnTimer(id);
            }
        }
        // The time is up only after a round that found no message, so a wait of 0 still empties
        // the queue. Messages the filter held back count too.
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
    platform::Print(stderr, "quillon-cli: %s\n", text.c_str());
    DrawStatus();
}

void TerminalFrontEnd::Say(const std::string& text) {
    // stdout holds only JSON Lines when the lines go to a sink.
    if (!m_options.quiet && !m_options.lineSink) {
        ClearBar();
        platform::Print(stdout, "%s\n", text.c_str());
        DrawStatus();
    }
}

void TerminalFrontEnd::Status(const std::string& text) {
    if (!m_options.progressBar || m_options.quiet) {
        return;
    }
    // Has to come first: it wipes by the old width, and DrawStatus draws nothing while m_barShown
    // is set.
    ClearBar();
    m_status = text;
    DrawStatus();
}

void TerminalFrontEnd::DrawStatus() {
    if (m_status.empty() || m_barShown) {
        return;
    }
    platform::Print(stderr, "\r%s", m_status.c_str());
    m_barShown = true;
    m_barWidth = m_status.size();
}

void TerminalFrontEnd::ClearStatus() {
    // Without a status the shared line may hold the progress bar, which must stay.
    if (!m_status.empty()) {
        m_status.clear();
        ClearBar();
    }
}

void TerminalFrontEnd::ClearBar() {
    if (m_barShown) {
        // Overwrites the old text with m_barWidth spaces; the second carriage return lets the next
        // output start at the first column.
        platform::Print(stderr, "\r%*s\r", static_cast<int>(m_barWidth), "");
        m_barShown = false;
    }
}

}  // namespace quillon::cli
