// tessel-sim: a simulated Tessel bootloader on UDP, a pseudo-terminal or a
// uhid HID device, with fault injection, to try and test the loader without
// hardware.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "i18n/catalogue.h"
#include "links/link_uri.h"
#include "platform/stop_signal.h"
#include "platform/utf8.h"
#include "quillon/version.h"
#include "sim/flash_dump.h"
#include "sim/tessel_device.h"
#include "sim/udp_transport.h"
#ifndef _WIN32
#include "sim/pty_transport.h"
#include "sim/uhid_transport.h"
#endif

namespace {

using namespace quillon::sim;

// Scripts tell a bad command line or an unusable port or file by this code.
constexpr int kExitBadInput = 2;

constexpr const char* kDescription =
    "A simulated Tessel bootloader. It answers the loader's requests over UDP, on a "
    "pseudo-terminal or as a HID device of the running kernel (uhid), keeps a 5 MiB flash in "
    "memory, and can drop, corrupt, split or delay its replies. It runs until SIGINT or SIGTERM.";

#ifdef _WIN32
// Pseudo-terminals and uhid are Linux's: on Windows the device serves UDP.
constexpr const char* kUsage = "Usage: tessel-sim --udp HOST:PORT [OPTIONS]; see tessel-sim --help";
#else
// Shown under a refused command line from two places in Main, the parser's failure message and the
// check of --udp, so it must stay in step with the transport options in AddOptions.
constexpr const char* kUsage =
    "Usage: tessel-sim (--udp HOST:PORT | --pty | --uhid) [OPTIONS]; see tessel-sim --help";
#endif

struct Arguments {
    std::string udp;
    std::optional<std::string> language;
    bool pty = false;
    bool uhid = false;
#ifndef _WIN32
    std::string serial = SIM_UHID_SERIAL;
#endif
    unsigned versionMajor = 1;
    unsigned versionMinor = 2;
    TesselOptions device;
    LinkPacing pacing;
    std::string dump;
};

// An hour: a longer pause per reply or report would only look like a hang,
// and keeps the pacer's sums far inside the clock's range.
constexpr std::uint64_t kMostMilliseconds = 3600000;

// A whole number from `low` to `high`, and a chance from 0 to 1, with
// messages that name what is allowed (CLI11's own ranges print their bounds
// as doubles, and PositiveNumber's the largest double in full).
CLI::Validator WholeNumber(const char* what, std::uint64_t low, std::uint64_t high) {
    return CLI::Validator(
        [what, low, high](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error != std::errc() || stop != end || value < low || value > high) {
                return "'" + text + "' is not allowed; give " + what + ", a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high);
            }
            return {};
        },
        "");
}

CLI::Validator Chance() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = -1;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // NaN compares false with both bounds: it is refused by name.
            if (error != std::errc() || stop != end || !(value >= 0 && value <= 1)) {
                return "'" + text + "' is not allowed; give a chance from 0 (never) to 1 " +
                       "(always), e.g. 0.1";
            }
            return {};
        },
        "");
}

void AddOptions(CLI::App& app, Arguments& a) {
    CLI::Option_group* transport =
        app.add_option_group("Transport", "Where the device listens; exactly one");
    transport
        ->add_option("--udp", a.udp,
                     "Listen for datagrams on HOST:PORT, e.g. 127.0.0.1:6234; "
                     "port 0 takes a free one, and the ready line tells which")
        ->type_name("HOST:PORT");
#ifndef _WIN32
    transport->add_flag("--pty", a.pty,
                        "Play the device on a new pseudo-terminal; its slave path is the "
                        "first line printed");
    CLI::Option* uhid = transport->add_flag(
        "--uhid", a.uhid,
        "Plug in as a USB HID device 04D8:003C of the running kernel through /dev/uhid "
        "(the uhid module, root or write access); the ready line names its /dev/hidraw node");
    transport->require_option(1);
    app.add_option("--serial", a.serial, "With --uhid: the device's serial number (SIM-0001)")
        ->needs(uhid)
        ->check([](const std::string& serial) {
            return serial.size() < quillon::platform::UHID_UNIQ_CAPACITY
                       ? std::string()
                       : "at most " + std::to_string(quillon::platform::UHID_UNIQ_CAPACITY - 1) +
                             " bytes";
        });
#else
    transport->require_option(1);
#endif

    app.add_option("--version-major", a.versionMajor, "Bootloader version, major part (1)")
        ->check(WholeNumber("a version part", 0, 255));
    app.add_option("--version-minor", a.versionMinor, "Bootloader version, minor part (2)")
        ->check(WholeNumber("a version part", 0, 255));
    app.add_option("--drop-requests", a.device.dropRequests,
                   "Chance 0..1 that a request is ignored whole")
        ->check(Chance());
    app.add_option("--drop-replies", a.device.dropReplies,
                   "Chance 0..1 that a request is acted on but not answered")
        ->check(Chance());
    app.add_option("--corrupt", a.device.corrupt,
                   "Chance 0..1 that one bit of a reply flips on the way")
        ->check(Chance());
    app.add_flag("--split", a.device.split, "Send every reply in two pieces, cut at random");
    app.add_option("--delay-ms", a.pacing.delayMs, "Wait this long before each reply")
        ->check(WholeNumber("milliseconds", 0, kMostMilliseconds));
    app.add_flag("--silent", a.device.silent, "Act on requests but never answer");
    app.add_flag("--wrong-crc", a.device.wrongCrc,
                 "Answer read-CRC with a CRC that does not match");
    app.add_option("--corrupt-flash", a.device.corruptFlash,
                   "Chance 0..1, per program request, that one byte it stores is stored "
                   "wrong; read-CRC reports what was stored, so verification fails")
        ->check(Chance());
    app.add_flag("--hostile", a.device.hostile,
                 "Answer like a device gone bad: random bytes, oversized pieces, stray EOTs "
                 "and DLEs, good frames with wrong codes, old replies played back, floods, and "
                 "now and then the true reply; requests are still acted on. Drawn from --seed");
    app.add_option("--seed", a.device.seed,
                   "Seed of every random choice, so that a run repeats (1)");
    CLI::Option* report = app.add_option(
        "--report-interval-ms", a.pacing.reportIntervalMs,
        "Pace the link like a USB HID interrupt endpoint: each 64-byte report takes N ms");
    report->check(WholeNumber("milliseconds", 0, kMostMilliseconds));
    app.add_option("--baud", a.pacing.baud,
                   "Pace the link like a serial line: each byte takes 10 bit times")
        ->check(WholeNumber("bits per second", 1, std::numeric_limits<std::uint32_t>::max()))
        ->excludes(report);
    // The simulator's own lines are English whatever the language; --lang is
    // read, and checked, so that a script may give all three programs the same.
    app.add_option("--lang", a.language,
                   "The operator's language, as for quillon and quillon-cli: es (the default) or "
                   "en; also QUILLON_LANG. The simulator's own lines are English in both")
        ->type_name("LANG");
    app.add_option("--dump", a.dump,
                   "On exit, write the flash to FILE: Intel HEX when it ends in .hex, else "
                   "the raw 5 MiB")
        ->type_name("FILE");
}

// HOST:PORT, or HOST alone for the usual port.
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon divides the text, so earlier ones stay in the host: "[::1]:6234" gives
    // "[::1]" and 6234.
    const std::size_t colon = text.rfind(':');
    // With no colon, colon is npos and substr takes the whole text as the host.
    host = text.substr(0, colon);
    port = quillon::DEFAULT_UDP_PORT;
    if (colon == std::string::npos) {
        return !host.empty();
    }
    const std::string digits = text.substr(colon + 1);
    // The order matters: std::stoul throws on text without a number and lets "12x" pass as 12, so
    // it runs only on one to five digits. That leaves the range: 65535 passes, 65536 does not, and
    // 0 is allowed.
    if (host.empty() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) > 65535) {
        // host is already overwritten by now, so a caller must not use it after false.
        return false;
    }
    port = static_cast<std::uint16_t>(std::stoul(digits));
    return true;
}

void PrintSummary(const CTesselDevice& device) {
    std::uint64_t other = 0;
    for (unsigned command = 0; command < 256; ++command) {
        if (command < TESSEL_READ_VERSION || command > TESSEL_RUN_APP) {
            other += device.RequestsSeen(static_cast<std::uint8_t>(command));
        }
    }
    quillon::platform::Print(
        stdout,
        "tessel-sim: requests seen: version %llu, erase %llu, program %llu, crc %llu, run %llu, "
        "other %llu; dropped: requests %llu, replies %llu; flash corrupted %llu\n",
        static_cast<unsigned long long>(device.RequestsSeen(TESSEL_READ_VERSION)),
        static_cast<unsigned long long>(device.RequestsSeen(TESSEL_ERASE)),
        static_cast<unsigned long long>(device.RequestsSeen(TESSEL_PROGRAM)),
        static_cast<unsigned long long>(device.RequestsSeen(TESSEL_READ_CRC)),
        static_cast<unsigned long long>(device.RequestsSeen(TESSEL_RUN_APP)),
        static_cast<unsigned long long>(other),
        static_cast<unsigned long long>(device.RequestsDropped()),
        static_cast<unsigned long long>(device.RepliesDropped()),
        static_cast<unsigned long long>(device.FlashCorruptions()));
}

// The dump and the summary, once the transport has stopped serving.
int Finish(const CTesselDevice& device, const Arguments& a) {
    // An empty path means no dump was asked for. If writing fails, the summary is skipped and the
    // exit code tells the script.
    if (!a.dump.empty()) {
        std::string error;
        if (!WriteFlashDump(device.Flash(), a.dump, error)) {
            quillon::platform::Print(stderr, "tessel-sim: %s\n", error.c_str());
            return kExitBadInput;
        }
    }
    PrintSummary(device);
    return 0;
}

// For transports whose Run reports no result. Run blocks until it has seen stop, and only then is
// the flash written out, so the dump holds what the served requests left behind.
template <typename Transport>
int Serve(Transport& transport, CTesselDevice& device, const Arguments& a,
          const std::atomic<bool>& stop) {
    transport.Run(stop);
    return Finish(device, a);
}

#ifndef _WIN32
int ServeUhid(CTesselDevice& device, const Arguments& a, const std::atomic<bool>& stop) {
    CUhidTransport transport(device, a.pacing);
    std::string error;
    if (!transport.Open(a.serial, stop, &error)) {
        quillon::platform::Print(stderr, "tessel-sim: %s\n", error.c_str());
        return kExitBadInput;
    }
    quillon::platform::Print(stdout, "tessel-sim: plugged in through uhid as %s, serial %s\n",
                             transport.HidrawPath().c_str(), a.serial.c_str());
    const bool served = transport.Run(stop, &error);
    // Done even when Run has failed, so that a device lost midway still leaves its dump and
    // summary. The transport's error is printed after them.
    const int finished = Finish(device, a);
    if (!served) {
        quillon::platform::Print(stderr, "tessel-sim: %s\n", error.c_str());
        return kExitBadInput;
    }
    return finished;
}
#endif

// CLI11's own words (help, version, a parse error), through the same writer
// as every other line.
int ExitWithCli11(const CLI::App& app, const CLI::Error& e) {
    std::ostringstream out;
    std::ostringstream err;
    // Zero for --help and --version; for a parse error it is CLI11's own number, which Main
    // replaces with kExitBadInput.
    const int code = app.exit(e, out, err);
    quillon::platform::WriteText(stdout, out.str());
    quillon::platform::WriteText(stderr, err.str());
    return code;
}

}  // namespace

int Main(int argc, char** argv) {
    CLI::App app{kDescription, "tessel-sim"};
    // Options are --long and -s everywhere: on Windows a path may begin with
    // '/' (under Wine, or a drive-relative one) and is not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag(
        "--version", std::string("tessel-sim ") + QUILLON_VERSION + "\n" + QUILLON_LICENSE_LINES);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("tessel-sim: ") + e.what() + "\n" + kUsage + "\n";
    });
    Arguments a;
    AddOptions(app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return ExitWithCli11(app, e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        ExitWithCli11(app, e);
        return kExitBadInput;
    }
    if (std::string why; !quillon::i18n::ApplyAskedLanguage(a.language, &why)) {
        quillon::platform::Print(stderr, "tessel-sim: %s\n", why.c_str());
        return kExitBadInput;
    }
    a.device.versionMajor = static_cast<std::uint8_t>(a.versionMajor);
    a.device.versionMinor = static_cast<std::uint8_t>(a.versionMinor);
    CTesselDevice device(a.device);

    // Caught before the ready line: a script may signal as soon as it reads it.
    const std::atomic<bool>& stop = quillon::platform::CatchStopSignals();
    std::string error;
#ifndef _WIN32
    if (a.uhid) {
        return ServeUhid(device, a, stop);
    }
    if (a.pty) {
        CPtyTransport transport(device, a.pacing);
        if (!transport.Open(&error)) {
            quillon::platform::Print(stderr, "tessel-sim: %s\n", error.c_str());
            return kExitBadInput;
        }
        quillon::platform::Print(stdout, "%s\ntessel-sim: listening on pty %s\n",
                                 transport.SlavePath().c_str(), transport.SlavePath().c_str());
        return Serve(transport, device, a, stop);
    }
#endif
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(a.udp, host, port)) {
        quillon::platform::Print(stderr, "tessel-sim: --udp wants HOST:PORT, not '%s'\n%s\n",
                                 a.udp.c_str(), kUsage);
        return kExitBadInput;
    }
    CUdpTransport transport(device, a.pacing);
    if (!transport.Open(host, port, &error)) {
        quillon::platform::Print(stderr, "tessel-sim: %s\n", error.c_str());
        return kExitBadInput;
    }
    quillon::platform::Print(stdout, "tessel-sim: listening on udp %s:%u\n", host.c_str(),
                             static_cast<unsigned>(transport.Port()));
    return Serve(transport, device, a, stop);
}

// Whatever escapes (an allocation that fails, say) ends the program with a
// line and a code of its own rather than an abort.
int main(int argc, char** argv) {
    try {
        quillon::platform::Utf8Arguments arguments(argc, argv);
        return Main(arguments.Count(), arguments.Values());
    } catch (const std::exception& e) {
        quillon::platform::Print(stderr, "tessel-sim: %s\n", e.what());
    } catch (...) {
        quillon::platform::Print(stderr, "tessel-sim: unexpected error\n");
    }
    // Reached only from the handlers above, since the try block returns Main's code.
    return kExitBadInput;
}
