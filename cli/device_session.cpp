/*
 * Runs device steps one at a time by calling the dialog's own handlers and reading how each ended
 * from the events the dialog raises. A step clears the event list with Await and calls a handler.
 * Where the outcome arrives later, Until pumps the message loop until a fitting event, a lost
 * link, a stop signal or the time limit ends the wait. OnDialogEvent collects the events and times
 * the programming pass, while Admit screens the worker's messages before the dialog sees them.
 * Failures leave through Fail, which keeps one cause sentence for the terminal, the JSON result
 * and Report. Connect has to succeed first, since the later device steps use the link it leaves
 * open.
 */
#include "cli/device_session.h"

#include <algorithm>
#include <cstdio>

#include "hex/hex_image.h"
#include "i18n/catalogue.h"
#include "platform/stop_signal.h"
#include "platform/utf8.h"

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
// The gap between two connection attempts; Connect shortens it when less time is left.
constexpr auto kRetryPause = 500ms;
// --wait beyond this is as good as for ever, and keeps the deadline's sum in range.
constexpr double kLongestWaitSeconds = 1e9;

// How each step can end. The link going away ends every step.
constexpr Kinds kConnectEnds = {Kind::CONNECTED, Kind::NO_REPLY, Kind::DEVICE_LOST};
// ERASED and PROGRAMMED are left out on purpose: they are stages inside the sequence, and listing
// either would make Until return before the CRC verdict. Any kind added here also needs a place in
// Outcome, which treats what it does not recognise as a refused file.
constexpr Kinds kProgramEnds = {
    Kind::VERIFIED,       Kind::VERIFY_FAILED,        Kind::NO_REPLY,
    Kind::DEVICE_LOST,    Kind::DISCONNECTED,         Kind::FILE_FAILED,
    Kind::FILE_DAMAGED,   Kind::FILE_WITHOUT_RECORDS, Kind::FILE_WITHOUT_VERIFIABLE_DATA,
    Kind::NO_RECORDS_SENT};
constexpr Kinds kVerifyEnds = {Kind::VERIFIED, Kind::VERIFY_FAILED, Kind::NO_REPLY,
                               Kind::DEVICE_LOST, Kind::DISCONNECTED};
constexpr Kinds kEraseEnds = {Kind::ERASED, Kind::NO_REPLY, Kind::DEVICE_LOST, Kind::DISCONNECTED};
constexpr Kinds kProbeEnds = {Kind::PROBED, Kind::NO_REPLY, Kind::DEVICE_LOST, Kind::DISCONNECTED};
// There is no NO_REPLY here because the start request is not answered; the step is over once the
// request has gone out.
constexpr Kinds kStartEnds = {Kind::START_SENT, Kind::DEVICE_LOST, Kind::DISCONNECTED};

// The digits argument is a minimum width, padded with zeros: Hex(0x1A2, 4) gives "0x01A2", and a
// value needing more digits is printed in full. The buffer has room for the eight digits a 32-bit
// value can need.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A code outside the four cases is named as the start request, and SendsOf makes the same choice,
// so a new command needs a case in both.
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
        // The sink keeps the bare JsonLines pointer, so the writer has to outlive the front end
        // that holds these options. Without a writer the sink stays empty.
        terminal.lineSink = [json](const std::string& line) {
            // The code first: a script matches on it, whatever the language.
            json->Write("log", {{"code", i18n::CodeOfLine(line)}, {"line", line}});
        };
    }
    return terminal;
}

}  // namespace

// The options are held by reference and the source by pointer, so both must outlive the session;
// the target is copied. m_ui is declared before m_dlg in the class and is therefore already built
// when the dialog receives it.
DeviceSession::DeviceSession(const DeviceOptions& options, const LinkTarget& target,
                             const HexSource* source)
    : m_options(options),
      m_json(options.jsonLines),
      m_target(target),
      m_source(source),
      m_file(source != nullptr ? &source->check : nullptr),
      m_stopsBefore(platform::StopRequests()),
      m_ui(TerminalFor(options)),
      m_dlg(m_ui, target) {
    m_ui.SetProgressSource([this] { return PassProgress(); });
    // Stands in for the file dialog: when OnOpenHex asks for a file, this lambda answers. The
    // chooser is set for the whole process, so the previous one is kept and put back by the
    // destructor, and sessions that overlap would have to end in reverse order.
    m_previousChooser = platform::SetFileChooser(
        [this](const platform::OpenFileRequest&) -> std::optional<std::string> {
            if (m_source == nullptr) {
                return std::nullopt;
            }
            return m_source->PinnedPath();
        });
    // The filter and the event sink are installed before OnInitDialog, so whatever that call sets
    // off already passes through them.
    m_ui.SetMessageFilter([this](const platform::WindowMessage& m) { return Admit(m); });
    m_dlg.SetEvents(this);
    m_dlg.OnInitDialog();
    if (options.verbose) {
        m_dlg.Protocol().SetFrameTrace([this](bool sent, std::span<const std::uint8_t> frame) {
            // Held for the whole frame, because the frame is printed byte by byte and the trace
            // also runs on the engine's worker. The CRC line in OnDialogEvent takes the same lock,
            // so it cannot land in the middle of a frame.
            std::lock_guard guard(m_traceLock);
            platform::Print(stderr, "%s", sent ? "-> " : "<- ");
            for (std::uint8_t b : frame) {
                platform::Print(stderr, "%02X ", b);
            }
            platform::Print(stderr, "\n");
        });
    }
}

DeviceSession::~DeviceSession() {
    // The dialog member is destroyed after this body has run. Detaching first keeps anything it
    // raises on the way down from reaching an object that is being taken apart.
    m_dlg.SetEvents(nullptr);
    // The installed chooser captured this session, so it must not stay registered beyond it.
    platform::SetFileChooser(std::move(m_previousChooser));
}

void DeviceSession::OnDialogEvent(const DialogEvent& event) {
    // Stored in order of arrival, since Find returns the earliest match.
    m_events.push_back(event);
    if (event.kind == Kind::VERIFIED || event.kind == Kind::VERIFY_FAILED ||
        event.kind == Kind::PROBED) {
        // The latest CRC reading wins: after a probe that found a difference, the verification at
        // the end of the programming replaces its value.
        m_deviceCrc = event.deviceCrc;
        // True only for a matching probe. A later verification verdict sets it back to false, so a
        // file that had to be programmed is not reported as already held.
        m_alreadyHeld = event.kind == Kind::PROBED && event.same;
        if (m_options.verbose) {
            std::lock_guard guard(m_traceLock);
            platform::Print(stderr, "%s: file CRC %s, device CRC %s\n",
                            event.kind == Kind::PROBED ? "probe" : "verify",
                            Hex(event.fileCrc, 4).c_str(), Hex(event.deviceCrc, 4).c_str());
        }
    }
    // The pass runs from the erase's end to the last chunk's reply.
    if (m_inProgram && event.kind == Kind::ERASED) {
        // The m_inProgram test matters because a plain Erase raises ERASED too, and that must not
        // start the pass clock.
        m_passStart = Clock::now();
    } else if (m_passStart && !m_passEnd && event.kind == Kind::PROGRAMMED) {
        // Only the first PROGRAMMED after the start counts, so the measured time excludes the CRC
        // check that follows.
        m_passEnd = Clock::now();
    }
    if (m_json != nullptr) {
        WriteEvent(event);
    }
}

// Gives nothing before the erase has ended and nothing after the last chunk, so progress shows
// only while data is being sent. The total is the checked file's data byte count.
std::optional<ByteProgress> DeviceSession::PassProgress() const {
    if (!m_passStart || m_passEnd || m_file == nullptr) {
        return std::nullopt;
    }
    const TransferFigures figures = m_dlg.Protocol().GetTransferFigures();
    return ByteProgress{figures.bytesProgrammed, m_file->dataBytes,
                        std::chrono::duration<double>(Clock::now() - *m_passStart).count()};
}

std::optional<double> DeviceSession::PassSeconds() const {
    if (!m_passStart || !m_passEnd) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(*m_passEnd - *m_passStart).count();
}

// Fills in what the session learnt and leaves the file fields that the caller set before
// connecting, such as its size and range. It may be called after a failed step, when whatever was
// not reached shows as absent.
void DeviceSession::Report(DeviceResult& result) const {
    const CBootProtocol& engine = m_dlg.Protocol();
    result.devicePath = engine.OpenedDevicePath();
    result.deviceSerial = engine.OpenedDeviceSerial();
    result.connected = m_version.has_value();
    if (m_version) {
        result.versionMajor = (*m_version)[0];
        result.versionMinor = (*m_version)[1];
    }
    // Kept as a separate flag because 0 is a possible CRC; deviceCrc alone could not tell a
    // reading of 0 from no reading.
    result.crcRead = m_deviceCrc.has_value();
    result.deviceCrc = m_deviceCrc.value_or(0);
    result.alreadyHeld = m_alreadyHeld;
    result.fileDataBytes = m_file != nullptr ? m_file->dataBytes : 0;
    const TransferFigures figures = engine.GetTransferFigures();
    result.bytesProgrammed = figures.bytesProgrammed;
    result.programRequests = figures.programRequests;
    result.resends = figures.resends;
    result.passBegan = m_passStart.has_value();
    // A negative time means that the pass did not run to its end, including when it never began.
    result.passSeconds = PassSeconds().value_or(-1);
    result.interrupted = m_interrupted;
    result.cause = m_cause;
}

// Tries to open the link and read the version until it succeeds or the deadline passes. With no
// wait the deadline is the present moment, so the check at the foot of the loop ends it after one
// failed attempt. When time runs out, the exit code and cause are those of the last attempt.
ExitCode DeviceSession::Connect() {
    const bool waiting = m_options.waitSeconds > 0;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           std::min(m_options.waitSeconds, kLongestWaitSeconds)));
    if (waiting) {
        m_ui.Status("waiting for the Tessel...");
    }
    ExitCode failure = EXIT_LINK_FAILED;
    std::string cause;
    for (;;) {
        // Checked on every round because Pause returns early at a stop signal without saying so.
        if (StopAsked()) {
            m_ui.ClearStatus();
            return Interrupted("before the device answered; nothing was erased");
        }
        // Repeated for each attempt, so that a NO_REPLY from the previous one is not taken for the
        // outcome of this one.
        Await({CMD_READ_VERSION});
        m_dlg.OnConnect();
        // Looked up without pumping, so this relies on OnConnect raising LINK_OPENED before it
        // returns.
        if (Find({Kind::LINK_OPENED})) {
            // The time left can already be negative here; Millis turns that into zero.
            const Clock::duration wait = waiting ? deadline - Clock::now() : kStepWait;
            const std::optional<DialogEvent> end = Until(kConnectEnds, wait);
            if (!end && StopAsked()) {
                m_ui.ClearStatus();
                return Interrupted("before the device answered; nothing was erased");
            }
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
        // With 200 ms left the pause is 200 ms instead of 500, and the loop still goes round once
        // more for a final attempt.
        Pause(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
    }
    m_ui.ClearStatus();
    return Fail(failure, cause);
}

// Sends nothing: Connect has already read the version, and this only decides whether it still has
// to be printed.
ExitCode DeviceSession::Version() {
    // Quiet drops the operator's lines, but the version is what was asked for.
    // With --json the connect line has it.
    if (m_options.quiet && m_version && m_json == nullptr) {
        platform::Print(stdout, "%s\n",
                        FormatInserts(i18n::Text(i18n::msg::VERSION), *m_version).c_str());
    }
    return EXIT_OK;
}

ExitCode DeviceSession::OpenFile() {
    Await({});
    m_dlg.OnOpenHex();
    // No event loop runs here, so OnOpenHex has to raise FILE_OPENED before it returns. Anything
    // else counts as an unreadable file.
    if (Find({Kind::FILE_OPENED})) {
        return EXIT_OK;
    }
    return Fail(EXIT_BAD_INPUT, "cannot read " + m_options.file);
}

// One OnProgram call covers erasing, sending the records and reading the CRC back, which is why
// all three requests are awaited together.
ExitCode DeviceSession::Program() {
    Await({CMD_ERASE, CMD_PROGRAM, CMD_READ_CRC});
    // Set before the handler runs and cleared once the wait is over, so that only an erase
    // belonging to this sequence starts the pass clock.
    m_inProgram = true;
    m_dlg.OnProgram();
    const std::optional<DialogEvent> end = Until(kProgramEnds, kPassWait);
    m_inProgram = false;
    // An ending that did arrive takes precedence over a stop signal: a pass verified just as the
    // signal came is still reported as verified. The other steps test in the same order.
    if (!end && StopAsked()) {
        // m_passStart is set when ERASED arrives, so it tells whether the stop fell during the
        // erase or after it.
        return Interrupted(m_passStart ? "during the programming; the device is left erased and "
                                         "partly programmed"
                                       : "during the erase; the device may be left erased");
    }
    return Outcome(end, "programming");
}

ExitCode DeviceSession::Verify() {
    Await({CMD_READ_CRC});
    m_dlg.OnVerify();
    const std::optional<DialogEvent> end = Until(kVerifyEnds, kStepWait);
    if (!end && StopAsked()) {
        return Interrupted("during the verification");
    }
    return Outcome(end, "verification");
}

// Sorts out its own endings instead of using Outcome, which has no case for ERASED and would
// report it as a refused file.
ExitCode DeviceSession::Erase() {
    Await({CMD_ERASE});
    m_dlg.OnErase();
    const std::optional<DialogEvent> end = Until(kEraseEnds, kStepWait);
    if (!end && StopAsked()) {
        return Interrupted("during the erase; the device may be left erased");
    }
    if (end && end->kind == Kind::ERASED) {
        return EXIT_OK;
    }
    if (end && end->kind == Kind::NO_REPLY) {
        return Fail(EXIT_NO_REPLY, NoReplyCause(end->command));
    }
    // An event that gets this far can only be DEVICE_LOST or DISCONNECTED. Lost() covers a link
    // that went away without an event.
    if (end || Lost()) {
        return Fail(EXIT_DEVICE_LOST, "the link to the Tessel was lost during the erase");
    }
    return Fail(EXIT_NO_REPLY, "no reply from the Tessel to the erase request");
}

ExitCode DeviceSession::ProbeDevice(bool& holds) {
    // Cleared first, so a probe that fails leaves it false.
    holds = false;
    Await({CMD_READ_CRC});
    m_dlg.OnProbe();
    const std::optional<DialogEvent> end = Until(kProbeEnds, kStepWait);
    if (!end && StopAsked()) {
        return Interrupted("while reading the device's CRC; nothing was erased");
    }
    if (end && end->kind == Kind::PROBED) {
        // A difference is also a successful probe: the result is EXIT_OK with holds false, and the
        // flash command then goes on to program.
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

ExitCode DeviceSession::RunApp() {
    // No request is listed because none will be answered; the call is still needed to drop the
    // previous step's events.
    Await({});
    m_dlg.OnRunApp();
    const std::optional<DialogEvent> end = Until(kStartEnds, kStepWait);
    if (!end && StopAsked()) {
        return Interrupted("before the start request went out");
    }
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

// Must run before the step's handler, or events raised by that handler would be cleared with the
// old ones. Each command indexes arrays of CMD_RUN_APP + 1 entries without a check, so it must not
// exceed CMD_RUN_APP.
void DeviceSession::Await(std::initializer_list<std::uint8_t> commands) {
    m_events.clear();
    m_awaited.fill(false);
    for (std::uint8_t command : commands) {
        m_awaited[command] = true;
        m_outcome[command] = PENDING;
    }
}

// Returning false withholds the message from the window. For example, after Await({CMD_ERASE}) a
// no-reply to the erase passes and marks it NO_REPLY; a second one finds it no longer PENDING and
// is dropped. A no-reply to a command the step does not await is dropped as well.
bool DeviceSession::Admit(const platform::WindowMessage& m) {
    const std::uintptr_t command = m.wParam;
    // This guards the array accesses below; a message whose wParam is not one of the known
    // commands goes through unjudged.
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

// The order of events decides, not the order of kinds: with ERASED, NO_REPLY, DISCONNECTED
// recorded, a search for kProgramEnds gives NO_REPLY. The result is a copy, so it stays valid when
// the next Await clears the list.
std::optional<DialogEvent> DeviceSession::Find(Kinds kinds) const {
    const auto it = std::find_if(m_events.begin(), m_events.end(), [kinds](const auto& e) {
        return std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end();
    });
    return it == m_events.end() ? std::nullopt : std::optional(*it);
}

// An empty result has three possible reasons: a stop signal, a lost link or the time limit.
// Callers tell them apart by asking StopAsked first and then Lost. An event raised by the handler
// before the wait began is found too, since the search covers the whole step.
std::optional<DialogEvent> DeviceSession::Until(Kinds kinds, Clock::duration wait) {
    m_ui.Pump(
        m_dlg,
        [&] {
            // The wait condition doubles as the timer for progress lines, so it has an effect each
            // time it is evaluated.
            WriteProgress();
            return Find(kinds) || Lost() || StopAsked();
        },
        Millis(wait));
    return Find(kinds);
}

void DeviceSession::WriteProgress() {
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
        // Moved on only when the writer took the line; a declined one is tried again at the next
        // evaluation instead of waiting out another interval.
        m_lastProgress = now;
    }
}

// The caller has already checked that m_json is set. Kinds without a case, such as PROBED,
// PROGRAMMED and NO_REPLY, get no line of their own here.
void DeviceSession::WriteEvent(const DialogEvent& event) {
    const CBootProtocol& engine = m_dlg.Protocol();
    // Writes null where the engine has no path or serial to give, so a reader of the JSON need not
    // treat an empty string as a special value.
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
            if (m_source != nullptr) {
                m_json->Write("file", FileEventFields(m_source->path, m_source->size,
                                                      m_source->sha256, m_source->check));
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

// Pumps instead of sleeping, so window messages are still handled and a stop signal cuts the pause
// short.
void DeviceSession::Pause(Clock::duration wait) {
    m_ui.Pump(
        m_dlg, [this] { return StopAsked(); }, Millis(wait));
}

bool DeviceSession::StopAsked() const {
    return platform::StopRequests() != m_stopsBefore;
}

// The argument completes the sentence "stopped by ... ", so it should begin in lower case and say
// what state the device is left in.
ExitCode DeviceSession::Interrupted(const char* when) {
    // Called off as the window's Disconnect would: no request goes on once
    // the command has said it stopped.
    m_dlg.Protocol().StopThread();
    m_dlg.Protocol().CloseLink();
    // Comes last because the worker may add to the queue until it has been stopped.
    m_ui.DiscardQueued();
    m_interrupted = true;
    return Fail(EXIT_INTERRUPTED,
                std::string("stopped by ") + platform::LastStopName() + " " + when);
}

std::chrono::milliseconds DeviceSession::Millis(Clock::duration wait) {
    // A deadline already passed gives a negative duration, which becomes 0 ms. Fractions are cut
    // off, so 1.9 ms becomes 1 ms.
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

// Shared by Program and Verify; the step name is placed after "the" in the failure sentences.
ExitCode DeviceSession::Outcome(const std::optional<DialogEvent>& end, const char* step) {
    // Has to come before the switch, which dereferences the event. With the link still open, the
    // missing event means that the time ran out.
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

std::string DeviceSession::RefusalCause(const DialogEvent& refusal) {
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

// With a checked file, the message shows the CRC and range found before connecting, for example
// "over 0x1D000000+0x0200" for start and length.
std::string DeviceSession::VerifyFailureCause(const DialogEvent& verdict) const {
    std::string cause = "verification failed: device CRC " + Hex(verdict.deviceCrc, 4);
    if (m_file != nullptr) {
        cause += ", file CRC " + Hex(m_file->crc, 4) + " over " + Hex(m_file->start, 8) + "+" +
                 Hex(m_file->length, 4);
        // If the check before connecting gave 0x1A2B and the verdict carries 0x3C4D, the contents
        // differ between the two readings, and the message says so. A verdict marked as not steady
        // adds the same note even when the two CRCs agree.
        if (!verdict.fileSteady || verdict.fileCrc != m_file->crc) {
            cause += "; the file changed after it was read";
        }
    } else {
        cause += ", file CRC " + Hex(verdict.fileCrc, 4);
    }
    return cause;
}

std::string DeviceSession::NoReplyCause(std::uintptr_t command) {
    return std::string("no reply from the Tessel to the ") + RequestName(command) + " request (" +
           std::to_string(SendsOf(command)) + " sends)";
}

// For a serial link with a recorded open failure, the path and system reason are used. In other
// cases the link is named as the user gave it, followed by the last message box text if there is
// one.
std::string DeviceSession::LinkFailure() const {
    const CSerialLink& serial = m_dlg.Protocol().SerialLink();
    if (m_target.kind == LINK_SERIAL && serial.LastOpenFailure() != platform::SerialFailure::NONE) {
        return "cannot open " + serial.LastOpenFailurePath() + ": " + serial.LastOpenFailureText();
    }
    std::string cause = "cannot open the link " + m_options.linkUri;
    if (!m_ui.LastBox().empty()) {
        cause += ": " + m_ui.LastBox();
    }
    return cause;
}

std::string DeviceSession::Seconds(double seconds) {
    char text[32];
    // %g drops trailing zeros: 10.0 gives "10 s" and 2.5 gives "2.5 s".
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Returns the code it was given, so a step can report and return in one statement. A second call
// would replace the cause kept for Report.
ExitCode DeviceSession::Fail(ExitCode code, const std::string& cause) {
    m_cause = cause;
    m_ui.Error(cause);
    if (m_json != nullptr) {
        m_json->SetError(cause);
    }
    return code;
}

}  // namespace quillon::cli
