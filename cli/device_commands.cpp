// The commands that talk to a device. Each drives the window logic the way an
// operator drives the window: Connect, then Open HEX and Program, or one of
// the steps the window logic keeps for the terminal (verify, erase, start,
// probe). Each step's outcome, and so the exit code and the failure line, is
// read from the events the window logic raises for that step.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/terminal_front_end.h"
#include "hex/hex_check.h"
#include "hex/hex_image.h"
#include "links/link_uri.h"
#include "platform/file_chooser.h"
#include "ui/dialog_events.h"
#include "ui/quillon_dlg.h"

namespace quillon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = DialogEventKind;
using Kinds = std::initializer_list<Kind>;

// Long enough for any request's sends (30 x 200 ms for the version, 3 x 5 s
// for erase and CRC) to run out; the engine always ends a request in a reply
// or a no-reply, so this only bounds a step that never ends.
constexpr auto kStepWait = 60s;
constexpr auto kPassWait = 24h;  // a programming pass: as long as the device keeps answering
constexpr auto kRetryPause = 500ms;
// --wait beyond this is as good as for ever, and keeps the deadline's sum in range.
constexpr double kLongestWaitSeconds = 1e9;

// How each step can end. The link going away ends every step.
constexpr Kinds kConnectEnds = {Kind::CONNECTED, Kind::NO_REPLY, Kind::DEVICE_LOST};
constexpr Kinds kProgramEnds = {
    Kind::VERIFIED,       Kind::VERIFY_FAILED,        Kind::NO_REPLY,
    Kind::DEVICE_LOST,    Kind::DISCONNECTED,         Kind::FILE_FAILED,
    Kind::FILE_DAMAGED,   Kind::FILE_WITHOUT_RECORDS, Kind::FILE_WITHOUT_VERIFIABLE_DATA,
    Kind::NO_RECORDS_SENT};
constexpr Kinds kVerifyEnds = {Kind::VERIFIED, Kind::VERIFY_FAILED, Kind::NO_REPLY,
                               Kind::DEVICE_LOST, Kind::DISCONNECTED};
constexpr Kinds kEraseEnds = {Kind::ERASED, Kind::NO_REPLY, Kind::DEVICE_LOST, Kind::DISCONNECTED};
constexpr Kinds kProbeEnds = {Kind::PROBED, Kind::NO_REPLY, Kind::DEVICE_LOST, Kind::DISCONNECTED};
constexpr Kinds kStartEnds = {Kind::START_SENT, Kind::DEVICE_LOST, Kind::DISCONNECTED};

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

const char* RequestName(std::uintptr_t command) {
    switch (command) {
        case CMD_READ_VERSION:
            return "version";
        case CMD_ERASE:
            return "erase";
        case CMD_PROGRAM:
            return "program";
        case CMD_READ_CRC:
            return "read-CRC";
        default:
            return "start";
    }
}

int SendsOf(std::uintptr_t command) {
    switch (command) {
        case CMD_READ_VERSION:
            return VERSION_SENDS;
        case CMD_ERASE:
            return ERASE_SENDS;
        case CMD_PROGRAM:
            return PROGRAM_SENDS;
        case CMD_READ_CRC:
            return READ_CRC_SENDS;
        default:
            return RUN_APP_SENDS;
    }
}

bool IsLoss(Kind kind) {
    return kind == Kind::DEVICE_LOST || kind == Kind::DISCONNECTED;
}

TerminalOptions TerminalFor(const DeviceOptions& options) {
    TerminalOptions terminal{options.quiet, options.stderrTerminal, {}};
    if (JsonLines* json = options.jsonLines) {
        terminal.lineSink = [json](const std::string& line) {
            json->Write("log", {{"line", line}});
        };
    }
    return terminal;
}

class Session : public DialogEvents {
  public:
    Session(const DeviceOptions& options, const LinkTarget& target, const HexCheck* file)
        : m_options(options),
          m_json(options.jsonLines),
          m_target(target),
          m_file(file),
          m_ui(TerminalFor(options)),
          m_dlg(m_ui, target) {
        m_ui.SetProgressSource([this] { return PassProgress(); });
        m_previousChooser = platform::SetFileChooser(
            [this](const platform::OpenFileRequest&) { return std::optional(m_options.file); });
        m_ui.SetMessageFilter([this](const platform::WindowMessage& m) { return Admit(m); });
        m_dlg.SetEvents(this);
        m_dlg.OnInitDialog();
        if (options.verbose) {
            m_dlg.Protocol().SetFrameTrace([this](bool sent, std::span<const std::uint8_t> frame) {
                std::lock_guard guard(m_traceLock);
                std::fprintf(stderr, "%s", sent ? "-> " : "<- ");
                for (std::uint8_t b : frame) {
                    std::fprintf(stderr, "%02X ", b);
                }
                std::fprintf(stderr, "\n");
            });
        }
    }
    ~Session() override {
        m_dlg.SetEvents(nullptr);
        platform::SetFileChooser(std::move(m_previousChooser));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // DialogEvents: the window thread, which is this one.
    void OnDialogEvent(const DialogEvent& event) override {
        m_events.push_back(event);
        if (event.kind == Kind::VERIFIED || event.kind == Kind::VERIFY_FAILED ||
            event.kind == Kind::PROBED) {
            m_deviceCrc = event.deviceCrc;
            m_alreadyHeld = event.kind == Kind::PROBED && event.same;
            if (m_options.verbose) {
                std::lock_guard guard(m_traceLock);
                std::fprintf(stderr, "%s: file CRC %s, device CRC %s\n",
                             event.kind == Kind::PROBED ? "probe" : "verify",
                             Hex(event.fileCrc, 4).c_str(), Hex(event.deviceCrc, 4).c_str());
            }
        }
        // The pass runs from the erase's end to the last chunk's reply.
        if (m_inProgram && event.kind == Kind::ERASED) {
            m_passStart = Clock::now();
        } else if (m_passStart && !m_passEnd && event.kind == Kind::PROGRAMMED) {
            m_passEnd = Clock::now();
        }
        if (m_json != nullptr) {
            WriteEvent(event);
        }
    }

    // While a programming pass runs: its data bytes so far, for the bar and
    // the progress lines.
    std::optional<ByteProgress> PassProgress() const {
        if (!m_passStart || m_passEnd || m_file == nullptr) {
            return std::nullopt;
        }
        const TransferFigures figures = m_dlg.Protocol().GetTransferFigures();
        return ByteProgress{figures.bytesProgrammed, m_file->dataBytes,
                            std::chrono::duration<double>(Clock::now() - *m_passStart).count()};
    }

    // The pass's own time, once it has ended.
    std::optional<double> PassSeconds() const {
        if (!m_passStart || !m_passEnd) {
            return std::nullopt;
        }
        return std::chrono::duration<double>(*m_passEnd - *m_passStart).count();
    }

    void Report(DeviceResult& result) const {
        const CBootProtocol& engine = m_dlg.Protocol();
        result.devicePath = engine.OpenedDevicePath();
        result.deviceSerial = engine.OpenedDeviceSerial();
        result.connected = m_version.has_value();
        if (m_version) {
            result.versionMajor = (*m_version)[0];
            result.versionMinor = (*m_version)[1];
        }
        result.crcRead = m_deviceCrc.has_value();
        result.deviceCrc = m_deviceCrc.value_or(0);
        result.alreadyHeld = m_alreadyHeld;
        result.fileDataBytes = m_file != nullptr ? m_file->dataBytes : 0;
        const TransferFigures figures = engine.GetTransferFigures();
        result.bytesProgrammed = figures.bytesProgrammed;
        result.programRequests = figures.programRequests;
        result.resends = figures.resends;
        result.passBegan = m_passStart.has_value();
        result.passSeconds = PassSeconds().value_or(-1);
    }

    // One deadline, --wait from now, covers opening the link and the
    // version reply together; without --wait one Connect, all its sends.
    ExitCode Connect() {
        const bool waiting = m_options.waitSeconds > 0;
        const Clock::time_point deadline =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                std::min(m_options.waitSeconds, kLongestWaitSeconds)));
        if (waiting) {
            m_ui.Status("waiting for the Tessel...");
        }
        ExitCode failure = EXIT_LINK_FAILED;
        std::string cause;
        for (;;) {
            Await({CMD_READ_VERSION});
            m_dlg.OnConnect();
            if (Find({Kind::LINK_OPENED})) {
                const Clock::duration wait = waiting ? deadline - Clock::now() : kStepWait;
                const std::optional<DialogEvent> end = Until(kConnectEnds, wait);
                if (end && end->kind == Kind::CONNECTED) {
                    m_version = std::vector<int>{end->major, end->minor};
                    m_ui.ClearStatus();
                    return EXIT_OK;
                }
                failure = EXIT_NO_REPLY;
                if (end && end->kind == Kind::NO_REPLY) {
                    cause = NoReplyCause(end->command);
                } else if (end || Lost()) {
                    // A removal notice came while the version was awaited.
                    failure = EXIT_DEVICE_LOST;
                    cause = "the link to the Tessel was lost while connecting";
                } else {
                    // The time ran out with the request still going: it is
                    // called off as the window's Disconnect would, and what
                    // the worker posted last goes with it.
                    m_dlg.Protocol().StopThread();
                    m_dlg.Protocol().CloseLink();
                    m_ui.DiscardQueued();
                    cause = waiting ? "no reply from the Tessel to the version request within " +
                                          Seconds(m_options.waitSeconds)
                                    : "no reply from the Tessel to the version request";
                    break;
                }
            } else {
                failure = EXIT_LINK_FAILED;
                cause = LinkFailure();
            }
            if (Clock::now() >= deadline) {
                break;
            }
            Pause(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
        }
        m_ui.ClearStatus();
        return Fail(failure, cause);
    }

    ExitCode Version() {
        // Quiet drops the operator's lines, but the version is what was asked for.
        // With --json the connect line has it.
        if (m_options.quiet && m_version && m_json == nullptr) {
            std::printf("%s\n", FormatInserts(lines::VERSION_TEMPLATE, *m_version).c_str());
            std::fflush(stdout);
        }
        return EXIT_OK;
    }

    ExitCode OpenFile() {
        Await({});
        m_dlg.OnOpenHex();
        if (Find({Kind::FILE_OPENED})) {
            return EXIT_OK;
        }
        return Fail(EXIT_BAD_INPUT, "cannot read " + m_options.file);
    }

    ExitCode Program() {
        Await({CMD_ERASE, CMD_PROGRAM, CMD_READ_CRC});
        m_inProgram = true;
        m_dlg.OnProgram();
        const std::optional<DialogEvent> end = Until(kProgramEnds, kPassWait);
        m_inProgram = false;
        return Outcome(end, "programming");
    }

    ExitCode Verify() {
        Await({CMD_READ_CRC});
        m_dlg.OnVerify();
        return Outcome(Until(kVerifyEnds, kStepWait), "verification");
    }

    ExitCode Erase() {
        Await({CMD_ERASE});
        m_dlg.OnErase();
        const std::optional<DialogEvent> end = Until(kEraseEnds, kStepWait);
        if (end && end->kind == Kind::ERASED) {
            return EXIT_OK;
        }
        if (end && end->kind == Kind::NO_REPLY) {
            return Fail(EXIT_NO_REPLY, NoReplyCause(end->command));
        }
        if (end || Lost()) {
            return Fail(EXIT_DEVICE_LOST, "the link to the Tessel was lost during the erase");
        }
        return Fail(EXIT_NO_REPLY, "no reply from the Tessel to the erase request");
    }

    // Asks the device for its CRC over the file's verification range before
    // anything is erased; `holds` when it equals the file's own, in which
    // case the window logic has said so in the log.
    ExitCode ProbeDevice(bool& holds) {
        holds = false;
        Await({CMD_READ_CRC});
        m_dlg.OnProbe();
        const std::optional<DialogEvent> end = Until(kProbeEnds, kStepWait);
        if (end && end->kind == Kind::PROBED) {
            holds = end->same;
            return EXIT_OK;
        }
        if (end && end->kind == Kind::NO_REPLY) {
            return Fail(EXIT_NO_REPLY, NoReplyCause(end->command));
        }
        if (end || Lost()) {
            return Fail(EXIT_DEVICE_LOST, "the link to the Tessel was lost while reading its CRC");
        }
        return Fail(EXIT_NO_REPLY, "no reply from the Tessel to the read-CRC request");
    }

    // Run-app gets no reply: it is sent once, and done when it has gone out.
    ExitCode RunApp() {
        Await({});
        m_dlg.OnRunApp();
        const std::optional<DialogEvent> end = Until(kStartEnds, kStepWait);
        if (end && end->kind == Kind::START_SENT) {
            m_ui.Say("Start request sent to the Tessel");
            return EXIT_OK;
        }
        if (end || Lost()) {
            return Fail(EXIT_DEVICE_LOST,
                        "the link to the Tessel was lost before the start request went out");
        }
        return Fail(EXIT_NO_REPLY, "the start request did not go out to the Tessel");
    }

  private:
    enum RequestOutcome { PENDING, REPLIED, NO_REPLY };

    // A step begins: the events from now on are its own, and so are the
    // outcomes of its requests.
    void Await(std::initializer_list<std::uint8_t> commands) {
        m_events.clear();
        m_awaited.fill(false);
        for (std::uint8_t command : commands) {
            m_awaited[command] = true;
            m_outcome[command] = PENDING;
        }
    }

    // Sees each reply and no-reply before the window does, and keeps a
    // no-reply that a step before left behind from the window, which would
    // log it, and raise its event, against this step. The engine never
    // reports a no-reply for a request it dispatched a reply to, so a
    // no-reply of an awaited request still pending is the step's own.
    bool Admit(const platform::WindowMessage& m) {
        const std::uintptr_t command = m.wParam;
        if (command >= m_outcome.size()) {
            return true;
        }
        if (m.message == WM_BOOT_REPLY) {
            m_outcome[command] = REPLIED;
        } else if (m.message == WM_BOOT_NO_REPLY) {
            if (!m_awaited[command] || m_outcome[command] != PENDING) {
                return false;
            }
            m_outcome[command] = NO_REPLY;
        }
        return true;
    }

    // The step's first event of these kinds, if one has come.
    std::optional<DialogEvent> Find(Kinds kinds) const {
        const auto it = std::find_if(m_events.begin(), m_events.end(), [kinds](const auto& e) {
            return std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end();
        });
        return it == m_events.end() ? std::nullopt : std::optional(*it);
    }

    // The link is gone: a removal notice disconnected, or a reconnection
    // found no device. Engine state, for a wait that must end even if no
    // event says so.
    bool Lost() const { return !m_dlg.Protocol().IsLinkOpen(m_dlg.LinkKindInUse()); }

    // Runs the event loop until one of the kinds comes, the link is gone or
    // the time is up; the event that ended the step, if any.
    std::optional<DialogEvent> Until(Kinds kinds, Clock::duration wait) {
        m_ui.Pump(
            m_dlg,
            [&] {
                WriteProgress();
                return Find(kinds) || Lost();
            },
            Millis(wait));
        return Find(kinds);
    }

    // A progress line while the pass runs, as often as the writer allows.
    void WriteProgress() {
        if (m_json == nullptr || !m_passStart || m_passEnd) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (m_lastProgress && now - *m_lastProgress < JsonLines::PROGRESS_INTERVAL) {
            return;
        }
        const TransferFigures figures = m_dlg.Protocol().GetTransferFigures();
        if (m_json->WriteProgress({{"bytes", figures.bytesProgrammed},
                                   {"total_bytes", m_file != nullptr ? m_file->dataBytes : 0},
                                   {"requests", figures.programRequests},
                                   {"resends", figures.resends}})) {
            m_lastProgress = now;
        }
    }

    // The JSON line of a step's outcome; the operator's line went out as a
    // log line just before it.
    void WriteEvent(const DialogEvent& event) {
        const CBootProtocol& engine = m_dlg.Protocol();
        const auto textOrNull = [](const std::string& text) {
            return text.empty() ? Json(nullptr) : Json(text);
        };
        switch (event.kind) {
            case Kind::LINK_OPENED:
                m_json->Write("link", {{"uri", m_options.linkUri},
                                       {"ok", true},
                                       {"path", textOrNull(engine.OpenedDevicePath())},
                                       {"serial", textOrNull(engine.OpenedDeviceSerial())}});
                break;
            case Kind::LINK_FAILED:
                m_json->Write("link", {{"uri", m_options.linkUri},
                                       {"ok", false},
                                       {"path", nullptr},
                                       {"serial", nullptr},
                                       {"error", LinkFailure()}});
                break;
            case Kind::CONNECTED:
                m_json->Write("connect", {{"version", std::to_string(event.major) + "." +
                                                          std::to_string(event.minor)},
                                          {"major", event.major},
                                          {"minor", event.minor}});
                break;
            case Kind::FILE_OPENED:
                if (m_file != nullptr) {
                    int error = 0;
                    if (std::optional<Json> fields =
                            FileEventFields(m_options.file, *m_file, &error)) {
                        m_json->Write("file", *fields);
                    }
                }
                break;
            case Kind::ERASED:
                m_json->Write("erase");
                break;
            case Kind::VERIFIED:
            case Kind::VERIFY_FAILED:
                m_json->Write("verify", {{"ok", event.kind == Kind::VERIFIED},
                                         {"file_crc", event.fileCrc},
                                         {"device_crc", event.deviceCrc}});
                break;
            default:
                break;
        }
    }

    void Pause(Clock::duration wait) {
        m_ui.Pump(
            m_dlg, [] { return false; }, Millis(wait));
    }

    static std::chrono::milliseconds Millis(Clock::duration wait) {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }

    // How a programming sequence or a verification ended.
    ExitCode Outcome(const std::optional<DialogEvent>& end, const char* step) {
        if (!end) {
            if (Lost()) {
                return Fail(EXIT_DEVICE_LOST,
                            std::string("the link to the Tessel was lost during the ") + step);
            }
            return Fail(EXIT_NO_REPLY, std::string("no outcome of the ") + step + " in time");
        }
        switch (end->kind) {
            case Kind::VERIFIED:
                return EXIT_OK;
            case Kind::VERIFY_FAILED:
                return Fail(EXIT_VERIFY_FAILED, VerifyFailureCause(*end));
            case Kind::NO_REPLY:
                return Fail(EXIT_NO_REPLY, NoReplyCause(end->command));
            default:
                break;
        }
        if (IsLoss(end->kind)) {
            return Fail(EXIT_DEVICE_LOST,
                        std::string("the link to the Tessel was lost during the ") + step);
        }
        // The window refused the file, or found no record to send.
        return Fail(EXIT_BAD_INPUT, m_options.file + ": not programmed: " + RefusalCause(*end));
    }

    static std::string RefusalCause(const DialogEvent& refusal) {
        switch (refusal.kind) {
            case Kind::FILE_FAILED:
                return "it no longer opens";
            case Kind::NO_RECORDS_SENT:
                return "the programming pass found no record to send after the erase";
            default:
                break;
        }
        if (refusal.line > 0) {
            return "line " + std::to_string(refusal.line) + ": " + refusal.text;
        }
        return refusal.text;
    }

    std::string VerifyFailureCause(const DialogEvent& verdict) const {
        std::string cause = "verification failed: device CRC " + Hex(verdict.deviceCrc, 4);
        if (m_file != nullptr) {
            cause += ", file CRC " + Hex(m_file->crc, 4) + " over " + Hex(m_file->start, 8) + "+" +
                     Hex(m_file->length, 4);
            if (!verdict.fileSteady || verdict.fileCrc != m_file->crc) {
                cause += "; the file changed after it was read";
            }
        } else {
            cause += ", file CRC " + Hex(verdict.fileCrc, 4);
        }
        return cause;
    }

    static std::string NoReplyCause(std::uintptr_t command) {
        return std::string("no reply from the Tessel to the ") + RequestName(command) +
               " request (" + std::to_string(SendsOf(command)) + " sends)";
    }

    std::string LinkFailure() const {
        const CSerialLink& serial = m_dlg.Protocol().SerialLink();
        if (m_target.kind == LINK_SERIAL &&
            serial.LastOpenFailure() != platform::SerialFailure::NONE) {
            return "cannot open " + serial.LastOpenFailurePath() + ": " +
                   serial.LastOpenFailureText();
        }
        std::string cause = "cannot open the link " + m_options.linkUri;
        if (!m_ui.LastBox().empty()) {
            cause += ": " + m_ui.LastBox();
        }
        return cause;
    }

    static std::string Seconds(double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", seconds);
        return text;
    }

    ExitCode Fail(ExitCode code, const std::string& cause) {
        m_ui.Error(cause);
        if (m_json != nullptr) {
            m_json->SetError(cause);
        }
        return code;
    }

    const DeviceOptions& m_options;
    JsonLines* const m_json;  // with --json
    const LinkTarget m_target;
    const HexCheck* m_file;  // flash and verify: the file as checked before connecting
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

// Connect, then the command's steps; each failure has written its line.
ExitCode RunSteps(Session& session, DeviceCommand command, const DeviceOptions& options,
                  const HexCheck* file) {
    if (const ExitCode connected = session.Connect(); connected != EXIT_OK) {
        return connected;
    }
    switch (command) {
        case DeviceCommand::Version:
            return session.Version();
        case DeviceCommand::Erase:
            return session.Erase();
        case DeviceCommand::Run:
            return session.RunApp();
        case DeviceCommand::Verify:
            if (const ExitCode opened = session.OpenFile(); opened != EXIT_OK) {
                return opened;
            }
            return session.Verify();
        case DeviceCommand::Flash: {
            if (const ExitCode opened = session.OpenFile(); opened != EXIT_OK) {
                return opened;
            }
            if (options.ifChanged) {
                bool holds = false;
                if (file->unverifiedBytes > 0) {
                    // The device's CRC cannot tell whether those bytes changed.
                    if (!options.quiet) {
                        std::fprintf(stderr,
                                     "quillon-cli: --if-changed: the device's CRC does not cover "
                                     "all of %s; flashing it\n",
                                     options.file.c_str());
                    }
                } else if (const ExitCode probed = session.ProbeDevice(holds); probed != EXIT_OK) {
                    return probed;
                }
                if (holds) {
                    return options.run ? session.RunApp() : EXIT_OK;
                }
            }
            const ExitCode flashed = session.Program();
            if (flashed == EXIT_OK && options.run) {
                return session.RunApp();
            }
            return flashed;
        }
    }
    return EXIT_BAD_INPUT;
}

// The result line's fields that a device command learnt.
void FillResult(Json& fields, DeviceCommand command, const HexCheck* file,
                const DeviceResult& found) {
    if (!found.devicePath.empty()) {
        fields["path"] = found.devicePath;
    }
    if (!found.deviceSerial.empty()) {
        fields["serial"] = found.deviceSerial;
    }
    if (command == DeviceCommand::Flash) {
        fields["bytes"] = found.bytesProgrammed;
        fields["requests"] = found.programRequests;
    }
    if (found.connected) {
        fields["resends"] = found.resends;
    }
    if (command == DeviceCommand::Flash && found.passSeconds > 0) {
        // To a tenth of a byte a second: the clock says no more than that.
        fields["rate"] =
            std::round(static_cast<double>(found.bytesProgrammed) / found.passSeconds * 10) / 10;
    }
    if (file != nullptr && file->dataRecords > 0) {
        fields["file_crc"] = file->crc;
    }
    if (found.crcRead) {
        fields["device_crc"] = found.deviceCrc;
    }
    if (found.connected) {
        fields["version"] =
            std::to_string(found.versionMajor) + "." + std::to_string(found.versionMinor);
    }
}

// 1 request, 1,024 requests
std::string Counted(std::uint64_t count, const char* noun) {
    return Grouped(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string RangeText(const HexCheck& file) {
    return Hex(file.crc, 4) + " over " + Hex(file.start, 8) + "+" + Hex(file.length, 1);
}

// The line for people after flash and verify: what went to the device, how
// fast, and what the verification covered. Quiet keeps it only for a failure.
void PrintSummary(DeviceCommand command, ExitCode code, const DeviceOptions& options,
                  const HexCheck& file, const DeviceResult& found, double seconds) {
    if (options.quiet && code == EXIT_OK) {
        return;
    }
    char time[32];
    std::string line;
    if (command == DeviceCommand::Flash && found.alreadyHeld && code == EXIT_OK) {
        line = "nothing flashed: the device already holds CRC " + RangeText(file);
    } else if (command == DeviceCommand::Flash && found.passBegan) {
        const double pass = found.passSeconds > 0 ? found.passSeconds : seconds;
        std::snprintf(time, sizeof time, "%.2f s", pass);
        const std::string figures =
            Counted(found.programRequests, "request") + ", " + Counted(found.resends, "resend");
        if (code == EXIT_OK) {
            line = "flashed " + Grouped(found.bytesProgrammed) + " bytes in " + time + " (" +
                   RateText(static_cast<double>(found.bytesProgrammed) / pass) + "), " + figures +
                   "; verified CRC " + RangeText(file);
        } else {
            line = "flash failed after " + std::string(time) + ": " +
                   Grouped(found.bytesProgrammed) + " of " + Grouped(file.dataBytes) +
                   " bytes programmed, " + figures;
        }
    } else if (command == DeviceCommand::Verify && code == EXIT_OK) {
        std::snprintf(time, sizeof time, "%.2f s", seconds);
        line = "verified CRC " + RangeText(file) + " in " + time;
    } else {
        return;  // the failure's own line says all there is
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void NoteRange(DeviceResult& result, const HexCheck& file) {
    result.fileRange = file.opened && file.FirstDamage() == nullptr && file.dataRecords > 0;
    result.fileStart = file.start;
    result.fileLength = file.length;
    result.fileCrc = file.crc;
}

}  // namespace

ExitCode RunDeviceCommand(DeviceCommand command, const DeviceOptions& options,
                          DeviceResult* result) {
    const Clock::time_point started = Clock::now();
    JsonLines* const json = options.jsonLines;
    if (json != nullptr) {
        json->Result()["link"] = options.linkUri;
        if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
            json->Result()["file"] = options.file;
        }
    }
    std::string error;
    const std::optional<LinkTarget> target = ParseLinkUri(options.linkUri, &error);
    if (!target) {
        return Fail(json, EXIT_BAD_INPUT, error);
    }
    // A file that will not do is found out before the device is touched: one
    // that does not open, and one the loader would send or verify otherwise
    // than it is written, which would erase the device for nothing or end
    // in a verification that proves little.
    std::optional<HexCheck> file;
    if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
        const HexCheck& check = file.emplace(CheckHexFile(options.file));
        if (result != nullptr) {
            *result = {};
            NoteRange(*result, check);
        }
        if (!check.opened) {
            return Fail(json, EXIT_BAD_INPUT,
                        "cannot open " + options.file + ": " + std::strerror(check.openError));
        }
        if (const HexFinding* damage = check.FirstDamage()) {
            return Fail(json, EXIT_BAD_INPUT,
                        options.file + ": " +
                            (damage->line > 0 ? "line " + std::to_string(damage->line) + ": "
                                              : std::string()) +
                            damage->text + " (quillon-cli check lists all)");
        }
        // The device takes boot flash and configuration words too, but its
        // CRC covers program flash only: say so once, so that a success is not
        // read as covering them.
        if (check.unverifiedBytes > 0) {
            char span[48];
            std::snprintf(span, sizeof span, "0x%08X..0x%08X",
                          static_cast<unsigned>(check.unverifiedLow),
                          static_cast<unsigned>(check.unverifiedHigh - 1));
            const std::string warning =
                options.file + ": " + std::to_string(check.unverifiedBytes) + " bytes at " + span +
                " (boot flash, configuration words) are " +
                (command == DeviceCommand::Flash ? "sent but " : "") + "not verified";
            if (!options.quiet) {
                std::fprintf(stderr, "quillon-cli: warning: %s\n", warning.c_str());
            }
            if (json != nullptr) {
                json->Write("warning", {{"message", warning},
                                        {"bytes", check.unverifiedBytes},
                                        {"low", check.unverifiedLow},
                                        {"high", check.unverifiedHigh - 1}});
            }
        }
    }

    Session session(options, *target, file ? &*file : nullptr);
    const ExitCode code = RunSteps(session, command, options, file ? &*file : nullptr);
    DeviceResult found;
    if (file) {
        NoteRange(found, *file);
    }
    session.Report(found);
    if (json != nullptr) {
        FillResult(json->Result(), command, file ? &*file : nullptr, found);
        json->Result()["duration"] = json->Seconds();
    }
    if (file) {
        PrintSummary(command, code, options, *file, found,
                     std::chrono::duration<double>(Clock::now() - started).count());
    }
    if (result != nullptr) {
        *result = found;
    }
    return code;
}

}  // namespace quillon::cli
