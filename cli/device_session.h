#pragma once
// One device command's session: the window logic driven the way an operator
// drives the window, step by step (Connect, then Open HEX and Program, or
// one of the steps the window logic keeps for the terminal: verify, erase,
// start, probe). Each step's outcome, and so the exit code and the failure
// line, is read from the events the window logic raises for that step.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/hex_source.h"
#include "cli/json_lines.h"
#include "cli/terminal_front_end.h"
#include "hex/hex_check.h"
#include "links/link_uri.h"
#include "platform/file_chooser.h"
#include "ui/dialog_events.h"
#include "ui/quillon_dlg.h"

namespace quillon::cli {

class DeviceSession : public DialogEvents {
    using Clock = std::chrono::steady_clock;
    using Kind = DialogEventKind;
    using Kinds = std::initializer_list<Kind>;

  public:
    DeviceSession(const DeviceOptions& options, const LinkTarget& target, const HexSource* source);
    ~DeviceSession() override;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // DialogEvents: the window thread, which is this one.
    void OnDialogEvent(const DialogEvent& event) override;

    // While a programming pass runs: its data bytes so far, for the bar and
    // the progress lines.
    std::optional<ByteProgress> PassProgress() const;

    // The pass's own time, once it has ended.
    std::optional<double> PassSeconds() const;

    void Report(DeviceResult& result) const;

    // One deadline, --wait from now, covers opening the link and the
    // version reply together; without --wait one Connect, all its sends.
    ExitCode Connect();

    ExitCode Version();

    ExitCode OpenFile();

    ExitCode Program();

    ExitCode Verify();

    ExitCode Erase();

    // Asks the device for its CRC over the file's verification range before
    // anything is erased; `holds` when it equals the file's own, in which
    // case the window logic has said so in the log.
    ExitCode ProbeDevice(bool& holds);

    // Run-app gets no reply: it is sent once, and done when it has gone out.
    ExitCode RunApp();

  private:
    enum RequestOutcome { PENDING, REPLIED, NO_REPLY };

    // A step begins: the events from now on are its own, and so are the
    // outcomes of its requests.
    void Await(std::initializer_list<std::uint8_t> commands);

    // Sees each reply and no-reply before the window does, and keeps a
    // no-reply that a step before left behind from the window, which would
    // log it, and raise its event, against this step. The engine never
    // reports a no-reply for a request it dispatched a reply to, so a
    // no-reply of an awaited request still pending is the step's own.
    bool Admit(const platform::WindowMessage& m);

    // The step's first event of these kinds, if one has come.
    std::optional<DialogEvent> Find(Kinds kinds) const;

    // The link is gone: a removal notice disconnected, or a reconnection
    // found no device. Engine state, for a wait that must end even if no
    // event says so.
    bool Lost() const { return !m_dlg.Protocol().IsLinkOpen(m_dlg.LinkKindInUse()); }

    // Runs the event loop until one of the kinds comes, the link is gone or
    // the time is up; the event that ended the step, if any.
    std::optional<DialogEvent> Until(Kinds kinds, Clock::duration wait);

    // A progress line while the pass runs, as often as the writer allows.
    void WriteProgress();

    // The JSON line of a step's outcome; the operator's line went out as a
    // log line just before it.
    void WriteEvent(const DialogEvent& event);

    void Pause(Clock::duration wait);

    static std::chrono::milliseconds Millis(Clock::duration wait);

    // How a programming sequence or a verification ended.
    ExitCode Outcome(const std::optional<DialogEvent>& end, const char* step);

    static std::string RefusalCause(const DialogEvent& refusal);

    std::string VerifyFailureCause(const DialogEvent& verdict) const;

    static std::string NoReplyCause(std::uintptr_t command);

    std::string LinkFailure() const;

    static std::string Seconds(double seconds);

    ExitCode Fail(ExitCode code, const std::string& cause);

    // A stop signal came since the session began.
    bool StopAsked() const;
    // Ends the command at a stop signal: the engine stopped, the cause told.
    ExitCode Interrupted(const char* when);

    const DeviceOptions& m_options;
    JsonLines* const m_json;  // with --json
    const LinkTarget m_target;
    const HexSource* m_source;  // flash and verify: the file as read
    const HexCheck* m_file;     // and as checked, before connecting
    const unsigned m_stopsBefore;
    bool m_interrupted = false;
    std::string m_cause;
    std::array<bool, CMD_RUN_APP + 1> m_awaited{};
    std::array<RequestOutcome, CMD_RUN_APP + 1> m_outcome{};
    std::vector<DialogEvent> m_events;  // the step's, in order
    std::optional<std::vector<int>> m_version;
    std::optional<std::uint16_t> m_deviceCrc;
    bool m_alreadyHeld = false;
    bool m_inProgram = false;
    std::optional<Clock::time_point> m_passStart;
    std::optional<Clock::time_point> m_passEnd;
    std::optional<Clock::time_point> m_lastProgress;
    TerminalFrontEnd m_ui;
    // Before the dialog: its worker calls the trace until the dialog's
    // engine stops it, after every member declared later is gone.
    std::mutex m_traceLock;
    CQuillonDlg m_dlg;
    platform::FileChooser m_previousChooser;
};

}  // namespace quillon::cli
