// The commands that talk to a device. Each drives the window logic the way an
// operator drives the window: Connect, then Open HEX and Program, and reads
// the outcome from the lines the window writes.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

class Session {
  public:
    Session(const DeviceOptions& options, const LinkTarget& target)
        : m_options(options), m_ui({options.quiet, options.progressBar}), m_dlg(m_ui, target) {
        m_previousChooser = platform::SetFileChooser(
            [this](const platform::OpenFileRequest&) { return std::optional(m_options.file); });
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

    ExitCode Connect() {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(m_options.waitSeconds));
        for (;;) {
            const std::size_t seen = m_ui.Lines().size();
            m_dlg.OnConnect();
            ExitCode failure = EXIT_LINK_FAILED;
            if (m_dlg.Protocol().IsLinkOpen(m_dlg.LinkKindInUse())) {
                Until([&] { return m_dlg.Connected() || SawSince(seen, lines::NO_REPLY); },
                      kStepWait);
                if (m_dlg.Connected()) {
                    return EXIT_OK;
                }
                failure = EXIT_NO_REPLY;
            }
            if (Clock::now() >= deadline) {
                return failure;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }

    ExitCode OpenFile() {
        const std::size_t seen = m_ui.Lines().size();
        m_dlg.OnOpenHex();
        return SawSince(seen, lines::HEX_OPENED) ? EXIT_OK : EXIT_BAD_INPUT;
    }

    ExitCode Program() {
        const std::size_t seen = m_ui.Lines().size();
        m_dlg.OnProgram();
        // A removal notice disconnects without ending the sequence, so the
        // wait ends on that too.
        Until([&] { return !m_dlg.Programming() || Lost(); }, kPassWait);
        return Outcome(seen);
    }

    ExitCode Verify() {
        const std::size_t seen = m_ui.Lines().size();
        m_dlg.AppendConsoleLine(lines::VERIFYING);
        m_dlg.Protocol().SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
        Until([&] { return Outcome(seen) != EXIT_BAD_INPUT || Lost(); }, kStepWait);
        return Outcome(seen);
    }

    ExitCode Erase() {
        const std::size_t seen = m_ui.Lines().size();
        m_dlg.AppendConsoleLine(lines::ERASING);
        m_dlg.Protocol().SendRequest(CMD_ERASE, ERASE_SENDS, ERASE_TIMEOUT_MS);
        Until(
            [&] {
                return SawSince(seen, lines::ERASED) || SawSince(seen, lines::NO_REPLY) || Lost();
            },
            kStepWait);
        if (SawSince(seen, lines::ERASED)) {
            return EXIT_OK;
        }
        return Lost() ? EXIT_DEVICE_LOST : EXIT_NO_REPLY;
    }

    // Run-app gets no reply: it is sent once, and done when it has gone out.
    ExitCode RunApp() {
        m_dlg.Protocol().SendRequest(CMD_RUN_APP, 1, 100);
        Until([&] { return m_dlg.Protocol().SendsLeft() == 0 || Lost(); }, kStepWait);
        return Lost() ? EXIT_DEVICE_LOST : EXIT_OK;
    }

  private:
    bool SawSince(std::size_t from, const char* line) const {
        const auto& all = m_ui.Lines();
        return std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), line) !=
               all.end();
    }

    // The link is gone: a removal notice disconnected, or a reconnection
    // found no device.
    bool Lost() const { return !m_dlg.Protocol().IsLinkOpen(m_dlg.LinkKindInUse()); }

    // How a sequence ended; EXIT_BAD_INPUT while it has not.
    ExitCode Outcome(std::size_t seen) const {
        if (SawSince(seen, lines::VERIFIED)) {
            return EXIT_OK;
        }
        if (SawSince(seen, lines::VERIFY_FAILED)) {
            return EXIT_VERIFY_FAILED;
        }
        if (SawSince(seen, lines::NO_REPLY)) {
            return EXIT_NO_REPLY;
        }
        if (Lost()) {
            return EXIT_DEVICE_LOST;
        }
        return EXIT_BAD_INPUT;  // also: the file gave no record to send
    }

    void Until(const std::function<bool()>& done, Clock::duration wait) {
        m_ui.Pump(m_dlg, done, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }

    const DeviceOptions& m_options;
    TerminalFrontEnd m_ui;
    CQuillonDlg m_dlg;
    platform::FileChooser m_previousChooser;
    std::mutex m_traceLock;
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
    if (command == DeviceCommand::Flash || command == DeviceCommand::Verify) {
        const HexCheck check = CheckHexFile(options.file);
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
    }

    Session session(options, *target);
    if (const ExitCode connected = session.Connect(); connected != EXIT_OK) {
        return connected;
    }
    switch (command) {
        case DeviceCommand::Version:
            return EXIT_OK;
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
