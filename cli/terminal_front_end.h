#pragma once
// The window logic on a terminal: the operator's lines go to stdout as the
// log pane would show them, link message boxes to stderr, and a progress bar
// to stderr when it is a terminal. Posted messages wait in a queue that Pump
// hands to the dialog, as a window's event loop would. Quiet, only the
// command's own failure lines (Error) are written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/message_box.h"
#include "platform/window_message.h"
#include "ui/dialog_controls.h"
#include "ui/quillon_dlg.h"

namespace quillon::cli {

struct TerminalOptions {
    bool quiet = false;        // errors only
    bool progressBar = false;  // stderr is a terminal: draw the bar and status lines there
    // Where each operator line goes instead of stdout (--json); quiet or not.
    std::function<void(const std::string&)> lineSink;
};

// The programming pass in data bytes: what the bar shows.
struct ByteProgress {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    double seconds = 0;  // since the pass began
};
// The pass under way, or nothing between passes (no bar then).
using ProgressSource = std::function<std::optional<ByteProgress>()>;

// One frame of the progress bar, without the carriage return before it:
// percent, bytes, and from half a second on the rate and the time left.
std::string ProgressBarText(const ByteProgress& progress);
// 190464 -> "190,464"
std::string Grouped(std::uint64_t count);
// Bytes a second: "512 B/s", "80.5 KiB/s", "1.25 MiB/s".
std::string RateText(double bytesPerSecond);

// Sees each posted message before the dialog does; false keeps it from the
// dialog.
using MessageFilter = std::function<bool(const platform::WindowMessage&)>;

class TerminalFrontEnd : public DialogControls, public platform::MessageTarget {
  public:
    explicit TerminalFrontEnd(const TerminalOptions& options);
    ~TerminalFrontEnd() override;
    TerminalFrontEnd(const TerminalFrontEnd&) = delete;
    TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

    // DialogControls
    void EnableButton(int id, bool enable) override { m_enabled[id] = enable; }
    bool IsButtonEnabled(int id) const override;
    void SetButtonText(int, const std::string&) override {}
    void SetLogText(const std::string& text) override;
    void SetLogCaret(int) override {}
    void SetProgressRange(std::int32_t maximum) override;
    void SetProgressPosition(std::int32_t position) override;
    void StartTimer(std::uintptr_t id, int periodMs) override;
    void ShowAbout() override {}
    platform::WindowHandle Handle() const override { return m_handle; }

    // MessageTarget: any thread.
    void Deliver(platform::WindowMessage&& message) override;

    // Runs the event loop for the dialog until `done` holds or the time is up.
    bool Pump(CQuillonDlg& dlg, const std::function<bool()>& done, std::chrono::milliseconds wait);
    void SetMessageFilter(MessageFilter filter) { m_filter = std::move(filter); }
    // The bar shows this rather than the window's line count.
    void SetProgressSource(ProgressSource source) { m_progressSource = std::move(source); }
    // Drops what waits in the queue: what a stopped worker posted last.
    void DiscardQueued();

    // A failure line on stderr, "quillon-cli: " first, even when quiet.
    void Error(const std::string& text);
    // A line of the command's own on stdout, dropped when quiet or with a line sink.
    void Say(const std::string& text);
    // A passing note on stderr while something is awaited, drawn only where
    // the bar would be, and wiped by the next line.
    void Status(const std::string& text);
    void ClearStatus();
    // The text of the last message box, whether shown or not.
    const std::string& LastBox() const { return m_lastBox; }

  private:
    void ClearBar();
    void DrawStatus();

    TerminalOptions m_options;
    platform::WindowHandle m_handle = platform::NO_WINDOW;
    platform::MessageBoxHandler m_previousBox;
    std::string m_lastBox;

    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<platform::WindowMessage> m_queue;

    std::map<int, bool> m_enabled;
    std::map<std::uintptr_t,
             std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point>>
        m_timers;
    std::string m_shown;  // what of the log text has been printed
    MessageFilter m_filter;
    ProgressSource m_progressSource;
    bool m_barShown = false;
    std::size_t m_barWidth = 0;  // columns to wipe
    std::string m_status;        // shown instead of the bar while set
};

}  // namespace quillon::cli
