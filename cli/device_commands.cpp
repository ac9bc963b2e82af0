// The commands that talk to a device. Each drives the window logic the way an
// operator drives the window: Connect, then Open HEX and Program, and reads
// the outcome from the replies and no-replies the window is handed, each
// step from those of its own requests.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/terminal_front_end.h"
#include "hex/hex_check.h"
#include "hex/hex_image.h"
#include "links/link_uri.h"
#include "platform/file_chooser.h"
#include "ui/quillon_dlg.h"

namespace quillon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any request's sends (30 x 200 ms for the version, 3 x 5 s
// for erase and CRC) to run out; the engine always ends a request in a reply
// or a no-reply, so this only bounds a step that never ends.
constexpr auto kStepWait = 60s;
constexpr auto kPassWait = 24h;  // a programming pass: as long as the device keeps answering
constexpr auto kRetryPause = 500ms;
// flash --if-changed, when the device's CRC over the file's range is the file's.
constexpr const char* kAlreadyHeld = "El Tessel ya contiene este archivo, no se programó";
// --wait beyond this is as good as for ever, and keeps the deadline's sum in range.
constexpr double kLongestWaitSeconds = 1e9;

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
            return 1;
    }
}

class Session {
  public:
    Session(const DeviceOptions& options, const LinkTarget& target, const HexCheck* file)
        : m_options(options),
          m_target(target),
          m_file(file),
          m_ui({options.quiet, options.stderrTerminal}),
          m_dlg(m_ui, target) {
        m_previousChooser = platform::SetFileChooser(
            [this](const platform::OpenFileRequest&) { return std::optional(m_options.file); });
        m_ui.SetMessageFilter([this](const platform::WindowMessage& m) { return Admit(m); });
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
    ~Session() { platform::SetFileChooser(std::move(m_previousChooser)); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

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
            if (!Lost()) {
                const Clock::duration wait = waiting ? deadline - Clock::now() : kStepWait;
                Until([&] { return m_dlg.Connected() || Unanswered() || Lost(); }, wait);
                if (m_dlg.Connected()) {
                    m_ui.ClearStatus();
                    return EXIT_OK;
                }
                failure = EXIT_NO_REPLY;
                if (Lost()) {
                    // A removal notice came while the version was awaited.
                    failure = EXIT_DEVICE_LOST;
                    cause = "the link to the Tessel was lost while connecting";
                } else if (!Unanswered()) {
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
                } else {
                    cause = NoReplyCause();
                }
            } else {
                failure = EXIT_LINK_FAILED;
                cause = LinkFailure();
            }
            if (Clock::now() >= deadline) {
                break;
            }
            Until([] { return false; },
                  std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
        }
        m_ui.ClearStatus();
        return Fail(failure, cause);
    }

    ExitCode Version() {
        // Quiet drops the operator's lines, but the version is what was asked for.
        if (m_options.quiet && m_version) {
            std::printf("%s\n", FormatInserts(lines::VERSION_TEMPLATE, *m_version).c_str());
            std::fflush(stdout);
        }
        return EXIT_OK;
    }

    ExitCode OpenFile() {
        const std::size_t seen = m_ui.Lines().size();
        m_dlg.OnOpenHex();
        if (SawSince(seen, lines::HEX_OPENED)) {
            return EXIT_OK;
        }
        return Fail(EXIT_BAD_INPUT, "cannot read " + m_options.file);
    }

    ExitCode Program() {
        const std::size_t seen = m_ui.Lines().size();
        Await({CMD_ERASE, CMD_PROGRAM, CMD_READ_CRC});
        m_dlg.OnProgram();
        // A removal notice disconnects without ending the sequence, so the
        // wait ends on that too.
        Until([&] { return !m_dlg.Programming() || Lost(); }, kPassWait);
        return Outcome(seen, "programming");
    }

    ExitCode Verify() {
        const std::size_t seen = m_ui.Lines().size();
        Await({CMD_READ_CRC});
        m_dlg.AppendConsoleLine(lines::VERIFYING);
        m_dlg.Protocol().SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
        Until([&] { return Settled() || Lost(); }, kStepWait);
        return Outcome(seen, "verification");
    }

    ExitCode Erase() {
        Await({CMD_ERASE});
        m_dlg.AppendConsoleLine(lines::ERASING);
        m_dlg.Protocol().SendRequest(CMD_ERASE, ERASE_SENDS, ERASE_TIMEOUT_MS);
        Until([&] { return Settled() || Lost(); }, kStepWait);
        if (m_outcome[CMD_ERASE] == REPLIED) {
            return EXIT_OK;
        }
        if (Unanswered()) {
            return Fail(EXIT_NO_REPLY, NoReplyCause());
        }
        return Fail(Lost() ? EXIT_DEVICE_LOST : EXIT_NO_REPLY,
                    Lost() ? "the link to the Tessel was lost during the erase"
                           : "no reply from the Tessel to the erase request");
    }

    // Asks the device for its CRC over the file's verification range before
    // anything is erased; `holds` when it equals the file's own.
    ExitCode ProbeDevice(bool& holds) {
        holds = false;
        Await({CMD_READ_CRC});
        m_deviceCrc.reset();
        m_probing = true;
        m_dlg.Protocol().SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
        Until([&] { return Settled() || Lost(); }, kStepWait);
        m_probing = false;
        if (m_outcome[CMD_READ_CRC] == REPLIED) {
            holds = m_deviceCrc && *m_deviceCrc == m_dlg.Protocol().GetImageCrc();
            return EXIT_OK;
        }
        if (Unanswered()) {
            return Fail(EXIT_NO_REPLY, NoReplyCause());
        }
        return Fail(EXIT_DEVICE_LOST, "the link to the Tessel was lost while reading its CRC");
    }

    void Log(const char* line) { m_dlg.AppendConsoleLine(line); }

    // Run-app gets no reply: it is sent once, and done when it has gone out.
    ExitCode RunApp() {
        Await({});
        m_dlg.Protocol().SendRequest(CMD_RUN_APP, 1, 100);
        Until([&] { return m_dlg.Protocol().SendsLeft() == 0 || Lost(); }, kStepWait);
        if (Lost()) {
            return Fail(EXIT_DEVICE_LOST,
                        "the link to the Tessel was lost before the start request went out");
        }
        m_ui.Say("Start request sent to the Tessel");
        return EXIT_OK;
    }

  private:
    enum RequestOutcome { PENDING, REPLIED, NO_REPLY };

    // The step's requests from now on: their outcomes start afresh.
    void Await(std::initializer_list<std::uint8_t> commands) {
        m_awaited.fill(false);
        for (std::uint8_t command : commands) {
            m_awaited[command] = true;
            m_outcome[command] = PENDING;
        }
        m_lastNoReply.reset();
    }

    // Sees each reply and no-reply before the window does, and keeps each
    // step's outcome to its own requests. The engine never reports a
    // no-reply for a request it dispatched a reply to, so a no-reply of an
    // awaited request still pending is the step's own.
    bool Admit(const platform::WindowMessage& m) {
        const std::uintptr_t command = m.wParam;
        if (command >= m_outcome.size()) {
            return true;
        }
        if (m.message == WM_BOOT_REPLY) {
            m_outcome[command] = REPLIED;
            if (m.payload.size() >= 2) {
                if (command == CMD_READ_CRC) {
                    m_deviceCrc = static_cast<std::uint16_t>(m.payload[0] + 256 * m.payload[1]);
                } else if (command == CMD_READ_VERSION) {
                    m_version = std::vector<int>{static_cast<std::int8_t>(m.payload[0]),
                                                 static_cast<std::int8_t>(m.payload[1])};
                }
            }
            // The window would take the probe's CRC for a verification.
            return !(m_probing && command == CMD_READ_CRC);
        }
        if (m.message == WM_BOOT_NO_REPLY) {
            const bool own = m_awaited[command] && m_outcome[command] == PENDING;
            if (!own) {
                return false;
            }
            m_outcome[command] = NO_REPLY;
            m_lastNoReply = command;
        }
        return true;
    }

    // Every awaited request has its outcome, or one of them went unanswered.
    bool Settled() const {
        if (Unanswered()) {
            return true;
        }
        for (std::size_t c = 0; c < m_outcome.size(); ++c) {
            if (m_awaited[c] && m_outcome[c] == PENDING) {
                return false;
            }
        }
        return true;
    }
    bool Unanswered() const { return m_lastNoReply.has_value(); }

    bool SawSince(std::size_t from, const char* line) const {
        const auto& all = m_ui.Lines();
        return std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), line) !=
               all.end();
    }

    // The link is gone: a removal notice disconnected, or a reconnection
    // found no device.
    bool Lost() const { return !m_dlg.Protocol().IsLinkOpen(m_dlg.LinkKindInUse()); }

    // How a programming pass or a verification ended. The verdict lines come
    // only from a read-CRC reply, which only this step's request can draw.
    ExitCode Outcome(std::size_t seen, const char* step) {
        if (SawSince(seen, lines::VERIFIED)) {
            return EXIT_OK;
        }
        if (SawSince(seen, lines::VERIFY_FAILED)) {
            return Fail(EXIT_VERIFY_FAILED, VerifyFailureCause());
        }
        if (Unanswered()) {
            return Fail(EXIT_NO_REPLY, NoReplyCause());
        }
        if (Lost()) {
            return Fail(EXIT_DEVICE_LOST,
                        std::string("the link to the Tessel was lost during the ") + step);
        }
        // The window refused the file, or found no record to send.
        const auto& all = m_ui.Lines();
        std::string why = all.size() > seen ? all.back() : std::string("no outcome");
        return Fail(EXIT_BAD_INPUT, m_options.file + ": not programmed: " + why);
    }

    std::string VerifyFailureCause() const {
        std::string cause = "verification failed: device CRC ";
        cause += m_deviceCrc ? Hex(*m_deviceCrc, 4) : std::string("unknown");
        if (m_file != nullptr) {
            cause += ", file CRC " + Hex(m_file->crc, 4) + " over " + Hex(m_file->start, 8) + "+" +
                     Hex(m_file->length, 4);
            if (m_deviceCrc && *m_deviceCrc == m_file->crc) {
                cause += "; the file changed after it was read";
            }
        }
        return cause;
    }

    std::string NoReplyCause() const {
        const std::uintptr_t command = m_lastNoReply.value_or(CMD_READ_VERSION);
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
        return code;
    }

    void Until(const std::function<bool()>& done, Clock::duration wait) {
        m_ui.Pump(m_dlg, done,
                  std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
    }

    const DeviceOptions& m_options;
    const LinkTarget m_target;
    const HexCheck* m_file;  // flash and verify: the file as checked before connecting
    std::array<bool, CMD_RUN_APP + 1> m_awaited{};
    std::array<RequestOutcome, CMD_RUN_APP + 1> m_outcome{};
    std::optional<std::uintptr_t> m_lastNoReply;
    std::optional<std::uint16_t> m_deviceCrc;
    std::optional<std::vector<int>> m_version;
    bool m_probing = false;  // --if-changed: the read-CRC reply is the session's own
    TerminalFrontEnd m_ui;
    // Before the dialog: its worker calls the trace until the dialog's
    // engine stops it, after every member declared later is gone.
    std::mutex m_traceLock;
    CQuillonDlg m_dlg;
    platform::FileChooser m_previousChooser;
};

}  // namespace

ExitCode RunDeviceCommand(DeviceCommand command, const DeviceOptions& options) {
    std::string error;
    const std::optional<LinkTarget> target = ParseLinkUri(options.linkUri, &error);
    if (!target) {
        std::fprintf(stderr, "quillon-cli: %s\n", error.c_str());
        return EXIT_BAD_INPUT;
    }
    // A file that will not do is found out before the device is touched: one
    // that does not open, and one the loader would send or verify otherwise
    // than it is written, which would erase the device for nothing or end
    // in a verification that proves little.
    std::optional<HexCheck> file;
    if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
        const HexCheck& check = file.emplace(CheckHexFile(options.file));
        if (!check.opened) {
            std::fprintf(stderr, "quillon-cli: cannot open %s: %s\n", options.file.c_str(),
                         std::strerror(check.openError));
            return EXIT_BAD_INPUT;
        }
        if (const HexFinding* damage = check.FirstDamage()) {
            std::fprintf(
                stderr, "quillon-cli: %s: %s%s (quillon-cli check lists all)\n",
                options.file.c_str(),
                damage->line > 0 ? ("line " + std::to_string(damage->line) + ": ").c_str() : "",
                damage->text.c_str());
            return EXIT_BAD_INPUT;
        }
        // The device takes boot flash and configuration words too, but its
        // CRC covers program flash only: say so once, so that a success is not
        // read as covering them.
        if (check.unverifiedBytes > 0 && !options.quiet) {
            std::fprintf(stderr,
                         "quillon-cli: warning: %s: %llu bytes at 0x%08X..0x%08X (boot flash, "
                         "configuration words) are %snot verified\n",
                         options.file.c_str(),
                         static_cast<unsigned long long>(check.unverifiedBytes),
                         static_cast<unsigned>(check.unverifiedLow),
                         static_cast<unsigned>(check.unverifiedHigh - 1),
                         command == DeviceCommand::Flash ? "sent but " : "");
        }
    }

    Session session(options, *target, file ? &*file : nullptr);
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
                    session.Log(kAlreadyHeld);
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

}  // namespace quillon::cli
