// quillon-cli: the loader from a terminal, for scripts and production lines.

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/record_flash.h"
#include "cli/records_spool.h"
#include "hex/unit_serial.h"
#include "i18n/catalogue.h"
#include "platform/stop_signal.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "quillon/version.h"
#include "records/flash_record.h"
#include "records/spool.h"

namespace {

// Turns a command line into an exit code. main converts the arguments and hands them to Main,
// which declares the commands on a CLI11 App with their options bound to local variables, parses,
// and dispatches through one lambda that first refuses combinations the parser does not judge. The
// helpers before Main lay out the help texts and check option values during the parse. The order
// matters: parse, then the JSON writer and the stop signals, then the command, then the result
// line, and StopHandled last.
constexpr const char* kDescription =
    "Loads firmware into a Tessel device through its bootloader, from a terminal.";
// MainHelp appends this text as it stands, without passing it through Rows, so the line breaks
// here are the ones a terminal shows. The numbers repeat ExitCode by hand: a code added or changed
// there needs its words here too, as nothing in this code ties the two together.
constexpr const char* kExitCodes =
    "Exit codes: 0 success (flash and verify: only after \"Verificación correcta\"),\n"
    "1 \"Falla en verificación\", 2 bad arguments, a file that does not open, or\n"
    "(flash, verify) a file the loader would not send or verify as written,\n"
    "3 the link did not open, 4 \"No se obtuvo respuesta del Tessel\",\n"
    "5 the device went away during the command (\"Tessel desconectado\"),\n"
    "6 flash --record: flashed, but the record waits in the spool; records: the\n"
    "records could not be read, or (spool --send) some still wait,\n"
    "8 stopped by SIGINT, SIGTERM or SIGHUP (Ctrl+C, Ctrl+Break, the console\n"
    "closing): the device may be left erased and partly programmed.\n"
    "check: 0 programmed and verified whole, 1 programmed but not all verified,\n"
    "2 refused. station: 0 when every device was verified (or, with --if-changed,\n"
    "unchanged); else the most severe outcome's code, in this order: 1\n"
    "verify_failed, 5 device_lost, 4 no_reply, 7 crashed, timeout or stopped\n"
    "(its process), 8 interrupted, 7 not_started (a fixture never flashed),\n"
    "3 link_failed, 2 refused; 6 when all were flashed but some records wait\n"
    "in the spool.\n"
    "Every failure also writes one line on stderr naming its cause.";
// This string and the next are key and heading at once: Main stores them with sub->group(), and
// MainHelp selects the commands by comparing with them and prints them above the rows. A command
// whose group is neither string would be missing from the main help.
constexpr const char* kDeviceGroup = "Commands that talk to the device";
constexpr const char* kOfflineGroup = "Offline commands";
constexpr const char* kGlobalHeading = "Global options (before or after the command):";
// The widest line, in characters, that Rows lets a wrapped description reach. The usage lines, the
// headings and the exit codes are not wrapped by it.
constexpr std::size_t kHelpWidth = 79;

// "NAME  description" rows, the descriptions in one column and wrapped at
// word boundaries under it.
std::string Rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t left = 0;
    for (const auto& [name, text] : rows) {
        left = std::max(left, name.size());
    }
    // Two spaces before the longest name and two after it. With the names --run (5) and
    // --if-changed (12), left is 12 and column is 16, so --run is padded with 16 - 2 - 5 = 9
    // spaces. No name is longer than left, so that subtraction gives at least 2 and cannot wrap
    // around.
    const std::size_t column = 2 + left + 2;
    std::string out;
    for (const auto& [name, text] : rows) {
        std::string line = "  " + name + std::string(column - 2 - name.size(), ' ');
        std::size_t width = column;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(' ', at);
            end = end == std::string::npos ? text.size() : end;
            const std::string word = text.substr(at, end - at);
            // width > column means the line already holds a word. Without that test a word too
            // long for the column would push out an empty row first; as it is, such a word stands
            // alone and runs past the edge unbroken. At width 70 a word of 8 still fits (70 + 1 +
            // 8 = 79), and one of 9 moves to the next line.
            if (width > column && width + 1 + word.size() > kHelpWidth) {
                out += line + "\n";
                line = std::string(column, ' ');
                width = column;
            }
            if (width > column) {
                line += ' ';
                ++width;
            }
            line += word;
            width += word.size();
            // Steps over the space. After the last word end is text.size(), so at becomes one more
            // than the size and the loop ends; this is why the condition is a less-than and not an
            // inequality.
            at = end + 1;
        }
        out += line + "\n";
    }
    return out;
}

// A purely positional argument gives its bare name, as FILE.hex does. Anything with dashes gives
// all its spellings joined by commas, then its value's type name when it can take a value:
// --record, which takes none or one, reads "--record [URL]", while a flag such as --run has a
// maximum of 0 and reads as its name alone.
std::string OptionName(const CLI::Option* opt) {
    std::string name = opt->get_positional() && !opt->nonpositional() ? opt->get_name(true)
                                                                      : opt->get_name(false, true);
    if (opt->nonpositional() && opt->get_expected_max() > 0) {
        name += " " + opt->get_type_name();
    }
    return name;
}

// How a command is written: its name, its arguments, its flags.
// `compact`: more than one optional flag reads as [OPTIONS], so that the
// overview's column stays narrow.
std::string CommandUsage(const CLI::App* sub, bool compact = false) {
    // Required arguments go straight into the usage and optional ones are gathered apart, so the
    // required come first whatever order they were declared in. For crc, the full form is "crc
    // FILE.hex" followed by --unit-serial and --unit-number in brackets, and the compact form is
    // "crc FILE.hex [OPTIONS]". With a single optional, as in "devices [--all]", both forms are
    // the same.
    std::string usage = sub->get_name();
    std::string optional;
    int optionals = 0;
    for (const CLI::Option* opt : sub->get_options()) {
        if (opt == sub->get_help_ptr() || opt->get_group().empty()) {
            continue;  // --help, and the options kept for the station's children
        }
        const std::string name = OptionName(opt);
        if (opt->get_required()) {
            usage += " " + name;
        } else {
            optional += " [" + name + "]";
            ++optionals;
        }
    }
    return usage + (compact && optionals > 1 ? std::string(" [OPTIONS]") : optional);
}

// The command's own options first, then --help and --version.
std::string OptionRows(const CLI::App* app, bool withHelp = true) {
    // Two lists keep the declaration order within each part while moving --help and --version to
    // the end, although CLI11 holds them first. withHelp is false just for the global options
    // under a command's help; --version still appears there.
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::pair<std::string, std::string>> last;
    for (const CLI::Option* opt : app->get_options()) {
        const bool general = opt == app->get_help_ptr() || opt == app->get_version_ptr();
        if ((opt == app->get_help_ptr() && !withHelp) || opt->get_group().empty()) {
            continue;  // the command's own --help is listed already; a hidden one never
        }
        (general ? last : rows).emplace_back(OptionName(opt), opt->get_description());
    }
    rows.insert(rows.end(), last.begin(), last.end());
    return Rows(rows);
}

std::string MainHelp(const CLI::App* app) {
    // The usage line is written by hand and names only some of the global options, while the rows
    // below it come from the App. A new global option therefore shows up in the rows by itself,
    // but in this line only when added here.
    std::string out =
        "Usage: quillon-cli [--link URI] [--wait SECONDS] [-q] [-v] [--json] COMMAND\n\n";
    out += std::string(kDescription) + "\n\n" + kGlobalHeading + "\n" + OptionRows(app);
    for (const char* group : {kDeviceGroup, kOfflineGroup}) {
        std::vector<std::pair<std::string, std::string>> rows;
        // The empty filter asks CLI11 for all declared subcommands. Called with no argument,
        // get_subcommands() returns the ones that were parsed, which is what Main relies on after
        // the parse; mixing the two up would leave the help without commands.
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (sub->get_group() == group) {
                rows.emplace_back(CommandUsage(sub, true), sub->get_description());
            }
        }
        out += "\n" + std::string(group) + ":\n" + Rows(rows);
    }
    return out + "\n" + kExitCodes + "\n";
}

std::string CommandHelp(const CLI::App* sub) {
    const CLI::App* app = sub->get_parent();
    // Starts with the command's own usage and puts each parent's name in front while climbing. For
    // spool the path begins as "spool ...", becomes "records spool ...", and the climb stops at
    // the program itself, the one App without a parent. app then points at the program, which the
    // last line needs to list the global options.
    std::string path = CommandUsage(sub);
    while (app->get_parent() != nullptr) {  // records spool: the command's path
        path.insert(0, app->get_name() + " ");
        app = app->get_parent();
    }
    std::string out = "Usage: quillon-cli [GLOBAL OPTIONS] " + path + "\n\n" +
                      sub->get_description() + "\n\nOptions:\n" + OptionRows(sub);
    // Filled for a command with commands of its own, such as records; for the others the list
    // stays empty and the heading is left out.
    std::vector<std::pair<std::string, std::string>> commands;
    for (const CLI::App* nested : sub->get_subcommands({})) {
        commands.emplace_back(CommandUsage(nested, true), nested->get_description());
    }
    if (!commands.empty()) {
        out += "\nCommands:\n" + Rows(commands);
    }
    return out + "\n" + kGlobalHeading + "\n" + OptionRows(app, false);
}

// Names the top-level commands in the order they were declared, for the two messages about a
// missing or unknown command. Those nested under records are not among them.
std::string CommandList(const CLI::App& app) {
    std::string list;
    for (const CLI::App* sub : app.get_subcommands({})) {
        list += (list.empty() ? "" : ", ") + sub->get_name();
    }
    return list;
}

// The first word on the command line that is neither an option nor the
// value of one: what was meant as the command.
std::string FirstWord(const std::vector<std::string>& words) {
    // Correct only for the words CLI11 left over, which is what Main passes: a value that an
    // option took is no longer among them. For "--link usb flsh a.hex" the parser keeps usb, the
    // words are flsh and a.hex, and the answer is flsh. An empty answer means that no such word
    // was left.
    for (const std::string& word : words) {
        if (!word.empty() && word[0] != '-') {
            return word;
        }
    }
    return {};
}

// A whole number from `low` to `high`, with a message that names both (CLI11's
// own names a range up to the largest double, and takes -1 for the largest
// unsigned number).
CLI::Validator WholeNumber(const char* what, unsigned long long low, unsigned long long high) {
    // Returns the sentence that refuses the text, or an empty string to accept it, as CLI11
    // expects of a validator. The lambda keeps the pointer what and not a copy of its text, so
    // callers must pass a string that outlives the App, such as a literal. The empty description
    // at the end keeps the help's type name at "N", since CLI11 appends a validator's description
    // to it.
    return CLI::Validator(
        [what, low, high](std::string& text) -> std::string {
            unsigned long long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // Each test catches another kind of text. from_chars reports an error for an empty
            // string, for a sign such as the one in "-1", and for a number beyond 64 bits; stop !=
            // end refuses "10x", where it reads 10 and stops at the x; the last two hold the
            // range, both ends included.
            if (error != std::errc() || stop != end || value < low || value > high) {
                return "'" + text + "' is not " + what + ": it takes a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high);
            }
            return {};
        },
        "");
}

CLI::Validator WholeNumberFromOne() {
    // Refuses 0 as well, so --parallel 0, --count 0 and --latest 0 end as bad arguments before any
    // command sees them.
    return WholeNumber("a count", 1, 1000000);
}

// Seconds: positive or (with `zero`) not negative, finite, and at most
// `most`, so that a deadline made of it stays in the clock's range.
// --unit-serial ADDRESS[+ROOM]:FORMAT, read as the flash will read it.
CLI::Validator UnitSerialCheck() {
    // Parses the format only to learn whether it is well formed and drops the parsed value; the
    // option keeps its text. Main parses the same text again with the same function once the
    // command is known, and relies on this check having passed.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            return quillon::ParseUnitSerial(text, &error) ? std::string() : error;
        },
        "");
}

CLI::Validator CounterNameCheck() {
    // The function's answer already has the validator's form: an empty string accepts the name,
    // anything else is the message shown.
    return CLI::Validator(
        [](std::string& text) -> std::string { return quillon::records::CounterNameProblem(text); },
        "");
}

CLI::Validator SecondsCheck(bool zero, double most) {
    return CLI::Validator(
        [zero, most](std::string& text) -> std::string {
            double seconds = -1;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, seconds);
            // from_chars reads "inf" and "nan" as valid doubles, so isfinite has to refuse them; a
            // NaN would otherwise pass all the comparisons after it, as each is false for it. An
            // exponent is accepted, so "1e3" means 1000 seconds. With zero false, as for
            // --timeout, "0" is refused; with zero true, as for --wait, it passes.
            if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds < 0 ||
                (!zero && seconds == 0) || seconds > most) {
                char range[64];
                // Builds the range for the message from the same two values that the test uses:
                // --timeout's reads "more than 0 to 10000000" and --wait's "0 to 1000000000".
                std::snprintf(range, sizeof range, "%s to %.0f", zero ? "0" : "more than 0", most);
                return "'" + text + "' is not a number of seconds: it takes " + range +
                       ", e.g. 10 or 2.5";
            }
            return {};
        },
        "");
}

int UnknownCommand(const CLI::App& app, const std::string& word) {
    quillon::platform::Print(stderr, "quillon-cli: unknown command '%s'; the commands are %s\n",
                             word.c_str(), CommandList(app).c_str());
    return quillon::cli::EXIT_BAD_INPUT;
}

// CLI11's own words (help, version, a parse error), through the same writer
// as every other line.
int ExitWithCli11(const CLI::App& app, const CLI::Error& e) {
    // CLI11 writes to C++ streams, so its text is collected in two of them and then sent out
    // through WriteText. For --help and --version the text lands in out and the code is 0; for a
    // parse error it lands in err, and the code is a number of CLI11's own that has no place in
    // ExitCode, which is why Main drops it in that case.
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    quillon::platform::WriteText(stdout, out.str());
    quillon::platform::WriteText(stderr, err.str());
    return code;
}

}  // namespace

// The parser writes into this function's local variables through references, and the dispatching
// lambda reads them the same way, so they are declared here and live until the command has
// returned. Returning early is for help, version and command lines that do not parse; a command
// that ran goes through the single exit at the end.
int Main(int argc, char** argv) {
    using namespace quillon::cli;
    // Every JSON line's time counts from here, before the arguments are read.
    const JsonLines::Clock::time_point started = JsonLines::Clock::now();

    CLI::App app{kDescription, "quillon-cli"};
    // Options are --long and -s everywhere: on Windows a path may begin with
    // '/' (under Wine, or a drive-relative one) and is not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag(
        "--version", std::string("quillon-cli ") + QUILLON_VERSION + "\n" + QUILLON_LICENSE_LINES,
        "Print the version and exit");
    app.set_help_flag("-h,--help", "Print the help and exit");
    // Exactly one command, neither none nor two. This is what lets several commands bind the same
    // variable, as flash and verify do with device.file, since only the options of the one that
    // was given are filled in.
    app.require_subcommand(1);
    // Set before the commands are added: they take both from the program.
    app.formatter_fn([](const CLI::App* shown, const std::string&, CLI::AppFormatMode) {
        return shown->get_parent() == nullptr ? MainHelp(shown) : CommandHelp(shown);
    });
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("quillon-cli: ") + e.what() + "\n";
    });

    DeviceOptions device;
    // Each --link takes one word, so that a file or another option may follow
    // it; more than one only for station.
    std::vector<std::string> globalLinks;
    app.add_option("--link", globalLinks,
                   "The device's link: usb (default) or usb:VVVV:PPPP, each optionally followed "
                   "by :serial=TEXT and/or :path=PATH to pick one device (':' and '%' in them "
                   "as %3A and %25; `devices` prints the URI of each), serial:PATH[@BAUD] or "
                   "udp:HOST[:PORT]")
        ->type_name("URI")
        ->allow_extra_args(false);
    // The upper bound keeps deadlines computable: 1e9 seconds are 1e18 nanoseconds, below the
    // roughly 9.22e18 that a signed 64-bit count can hold.
    app.add_option("--wait", device.waitSeconds,
                   "Wait up to SECONDS in all for the link to open and the device to answer")
        ->type_name("SECONDS")
        ->check(SecondsCheck(true, 1e9));
    app.add_flag("--quiet,-q", device.quiet,
                 "Print only the line naming a failure (version still prints the version)");
    app.add_flag("--verbose,-v", device.verbose,
                 "Also print on stderr every frame sent (->) and received (<-), and both CRCs when "
                 "the device gives its own");
    std::optional<std::string> language;
    app.add_option("--lang", language,
                   "The language of the operator's lines: es (the default) or en; also "
                   "QUILLON_LANG, which --lang overrides")
        ->type_name("LANG");
    app.add_flag("--json", device.json,
                 "Write JSON Lines on stdout instead of text: one object a line, the last one "
                 "the result (docs/json.md); errors still go to stderr");

    CLI::App* flash =
        app.add_subcommand("flash", "Erase, program and verify the device with a HEX file");
    flash->add_option("FILE.hex", device.file, "Intel HEX file")->required();
    flash->add_flag("--run", device.run, "Start the new firmware once it is verified");
    flash->add_flag("--if-changed", device.ifChanged,
                    "First ask the device for its CRC over the file's range; when it is the "
                    "file's, erase and program nothing");
    std::string recordUrl;
    RecordOptions recordOptions;
    // The returned pointer is kept because the text alone cannot tell two cases apart: recordUrl
    // is empty both without --record and with a bare --record. record->count() says whether the
    // option was given, and the empty text then selects DefaultRecordUrl().
    CLI::Option* record =
        flash
            ->add_option("--record", recordUrl,
                         "Store a record of the attempt, whatever its outcome, in "
                         "sqlite:PATH or postgresql://HOST/DATABASE (default: "
                         "$QUILLON_RECORD_URL, else sqlite:quillon-records.sqlite); the store "
                         "is checked before the device is touched")
            ->expected(0, 1)
            ->type_name("[URL]");
    flash->add_flag("--record-offline-ok", recordOptions.offlineOk,
                    "With --record: flash even when the store cannot be reached, and keep the "
                    "record in the spool");
    std::optional<std::string> unitSerial;
    flash
        ->add_option("--unit-serial", unitSerial,
                     "With --record: write a serial number of the unit's own into program flash "
                     "at ADDRESS (and ROOM bytes on), as part of the image: a number taken from "
                     "the store's counter (--unit-counter), as u32le, u32be, or text from a "
                     "template such as TSL-{n:06}")
        ->type_name("ADDRESS[+ROOM]:FORMAT")
        ->check(UnitSerialCheck());
    flash
        ->add_option("--unit-counter", recordOptions.unitCounter,
                     "The counter --unit-serial takes numbers from (unit); start it once with "
                     "records counter NAME --start N")
        ->type_name("NAME")
        ->check(CounterNameCheck());
    flash
        ->add_option("--unit", recordOptions.unitText,
                     "With --record: the operator's own name for the unit (a label, a "
                     "barcode), kept in the record as given")
        ->type_name("TEXT");
    flash
        ->add_option("--batch", recordOptions.batch, "With --record: the batch, kept in the record")
        ->type_name("TEXT");
    // A station's children: the attempt's id, the fixture's name, and the
    // station's pinned copy of the file with its digest. Not for people.
    flash->add_option("--fixture", recordOptions.fixture)->group("");
    flash->add_option("--attempt-id", recordOptions.attemptId)->group("");
    flash->add_option("--from-copy", device.fromCopy)->group("");
    flash->add_option("--sha256", device.sha256)->group("");
    CLI::App* version = app.add_subcommand("version", "Connect and print the bootloader's version");
    CLI::App* verify = app.add_subcommand("verify", "Compare the device's CRC with a HEX file's");
    verify->add_option("FILE.hex", device.file, "Intel HEX file")->required();
    CLI::App* erase = app.add_subcommand("erase", "Erase the device's program memory");
    CLI::App* run = app.add_subcommand("run", "Start the application on the device");

    StationCommandOptions stationOptions;
    CLI::App* station = app.add_subcommand(
        "station",
        "Flash every device given with --link, or every Tessel present and arriving (usb), "
        "one process per device, with a live table and a summary");
    station->add_option("FILE.hex", stationOptions.file, "Intel HEX file")->required();
    // station has a --link of its own besides the global one. Written after the word station it
    // lands in stationOptions.links, written before it in globalLinks; the dispatch joins the two.
    station
        ->add_option("--link", stationOptions.links,
                     "A device to flash once, or usb / usb:VVVV:PPPP to watch for; again "
                     "for more. NAME=URI names a device's fixture for its records")
        ->type_name("URI")
        ->allow_extra_args(false);
    station->add_option("--parallel", stationOptions.parallel, "At most N flashes at once")
        ->type_name("N")
        ->check(WholeNumberFromOne());
    station->add_option("--count", stationOptions.count, "End after N devices have finished")
        ->type_name("N")
        ->check(WholeNumberFromOne());
    station->add_flag("--if-changed", stationOptions.ifChanged,
                      "Skip a device that already holds the file");
    station
        ->add_option("--timeout", stationOptions.timeoutSeconds,
                     "Stop a device's flash after SECONDS and count it failed (600)")
        ->type_name("SECONDS")
        ->check(SecondsCheck(false, 1e7));
    std::string stationRecord;
    CLI::Option* stationRecordOption =
        station
            ->add_option("--record", stationRecord,
                         "Keep a record of every device's attempt, whatever its outcome (as "
                         "flash --record; the children get the URL through their environment)")
            ->type_name("[URL]")
            ->expected(0, 1);
    station->add_flag("--record-offline-ok", stationOptions.recordOfflineOk,
                      "With --record: go on when the store cannot be reached, and keep the "
                      "records in the spool");
    station
        ->add_option("--unit-serial", stationOptions.unitSerial,
                     "With --record: write each unit's own serial number into it, as flash "
                     "--unit-serial does, each child taking its number from the counter")
        ->type_name("ADDRESS[+ROOM]:FORMAT")
        ->check(UnitSerialCheck());
    station
        ->add_option("--unit-counter", stationOptions.unitCounter,
                     "The counter --unit-serial takes numbers from (unit)")
        ->type_name("NAME")
        ->check(CounterNameCheck());
    station
        ->add_option("--batch", stationOptions.batch,
                     "With --record: the batch its records name (default: the run's start time "
                     "and this host)")
        ->type_name("TEXT");
    station
        ->add_option("--http", stationOptions.http,
                     "Serve a live page of the station, with controls to finish or stop it, on "
                     "PORT (0: any free one) of ADDRESS (default 127.0.0.1: this machine only); "
                     "the URL and the controls' token ($QUILLON_HTTP_TOKEN, else a new one) go "
                     "to stderr")
        ->type_name("[ADDRESS:]PORT");

    std::string crcPath;
    CLI::App* crc = app.add_subcommand(
        "crc", "Print the verification range and CRC-16 of a HEX file's flash image");
    crc->add_option("FILE.hex", crcPath, "Intel HEX file")->required();

    std::string checkPath;
    CLI::App* check = app.add_subcommand(
        "check",
        "Report what the loader will do with a HEX file; exit 0 programmed and verified whole, "
        "1 programmed but not all verified (boot flash, configuration words), 2 refused");
    check->add_option("FILE.hex", checkPath, "Intel HEX file")->required();

    std::string framesPath;
    CLI::App* frames = app.add_subcommand(
        "frames", "Print the wire frame of every program chunk of a HEX file, one a line");
    frames->add_option("FILE.hex", framesPath, "Intel HEX file")->required();

    // The offline commands show the image a unit would get.
    std::optional<std::string> dryUnitSerial;
    std::optional<std::uint64_t> dryUnitNumber;
    // The three commands share one pair of variables, which works because only one of them can be
    // given. That the two options must come together is not checked here but in the dispatch,
    // where the failure also reaches the JSON result.
    for (CLI::App* offline : {crc, check, frames}) {
        offline
            ->add_option("--unit-serial", dryUnitSerial,
                         "Show the image with this unit serial number written in, as flash "
                         "--unit-serial writes it, made of --unit-number")
            ->type_name("ADDRESS[+ROOM]:FORMAT")
            ->check(UnitSerialCheck());
        offline->add_option("--unit-number", dryUnitNumber, "The number --unit-serial writes")
            ->type_name("N")
            ->check(WholeNumber("a unit number", 0, std::numeric_limits<std::uint64_t>::max()));
    }

    bool allDevices = false;
    CLI::App* devices = app.add_subcommand(
        "devices", "List the present HID interfaces with the Tessel's ids (04D8:003C)");
    devices->add_flag("--all", allDevices, "List every HID interface");

    std::string recordsUrl;
    quillon::records::RecordFilter recordsFilter;
    CLI::App* records = app.add_subcommand("records", "List the flash records a store keeps");
    records
        ->add_option("--record", recordsUrl,
                     "The store: sqlite:PATH or postgresql://HOST/DATABASE (default: "
                     "$QUILLON_RECORD_URL, else sqlite:quillon-records.sqlite)")
        ->type_name("URL");
    records->add_option("--serial", recordsFilter.serial, "Only this device serial")
        ->type_name("TEXT");
    records
        ->add_option(
            "--since", recordsFilter.since,
            "Only those started at or after TIME: a UTC date or date-time, e.g. 2026-12-16 "
            "or 2026-12-16T08:30")
        ->type_name("TIME");
    records->add_option("--until", recordsFilter.until, "Only those started before TIME")
        ->type_name("TIME");
    records
        ->add_option("--result", recordsFilter.result,
                     "Only this outcome, or failed: every outcome but verified and unchanged")
        ->type_name("OUTCOME");
    records
        ->add_option("--unit-serial", recordsFilter.unitSerial,
                     "Only the unit of this serial number")
        ->type_name("TEXT");
    records->add_option("--unit", recordsFilter.unitText, "Only the unit the operator named so")
        ->type_name("TEXT");
    records->add_option("--host", recordsFilter.host, "Only those of this host")->type_name("NAME");
    records->add_option("--batch", recordsFilter.batch, "Only this batch")->type_name("TEXT");
    records->add_option("--fixture", recordsFilter.fixture, "Only this fixture")->type_name("NAME");
    records->add_option("--sha256", recordsFilter.fileSha256, "Only this file, by its SHA-256")
        ->type_name("HEX");
    records
        ->add_option("--find", recordsFilter.find,
                     "Only those whose device serial, unit serial, unit or batch is TEXT")
        ->type_name("TEXT");
    records->add_option("--latest", recordsFilter.latest, "Only the N latest, newest first")
        ->type_name("N")
        ->check(WholeNumberFromOne());
    bool spoolSend = false;
    // Apart from recordsUrl on purpose: in "records spool --record URL" the option belongs to
    // spool and narrows what is sent, whereas summary, export, serve and counter declare no
    // --record, so theirs falls through to records and names the store to open.
    std::optional<std::string> spoolUrl;
    CLI::App* spool = records->add_subcommand(
        "spool", "List the records that wait in the spool, by store, or send them");
    spool->add_flag("--send", spoolSend,
                    "Send them to their stores (the password from PGPASSWORD, PGPASSFILE or "
                    "PGSERVICE)");
    spool->add_option("--record", spoolUrl, "With --send: only those for this store")
        ->type_name("URL");
    bool exportCsv = false;
    CLI::App* exportRecords = records->add_subcommand(
        "export", "Write the records, as records lists them, as a table for a spreadsheet");
    exportRecords
        ->add_flag("--csv", exportCsv,
                   "As CSV: a header of the column names, then one row a record (RFC 4180)")
        ->required();
    std::string summaryBy = "day";
    CLI::App* summaryRecords = records->add_subcommand(
        "summary",
        "For each day, hour, file, host, batch or fixture: attempts, units, first-pass yield, "
        "failures by outcome and the median flash time");
    summaryRecords
        ->add_option("--by", summaryBy,
                     "Group by day (default), hour, file, host, batch or fixture")
        ->type_name("GROUP");
    std::string serveHttp;
    CLI::App* serveRecords = records->add_subcommand(
        "serve",
        "Serve a read-only dashboard of the records until Ctrl-C: yield and attempts by hour "
        "and day, failures by cause, the latest attempts, a unit's or batch's history");
    serveRecords
        ->add_option("--http", serveHttp,
                     "On PORT (0: any free one) of ADDRESS (default 127.0.0.1: this machine "
                     "only); the URL goes to stderr")
        ->type_name("[ADDRESS:]PORT")
        ->required();
    std::string counterName;
    std::optional<std::uint64_t> counterStart;
    CLI::App* counter = records->add_subcommand(
        "counter", "Show the unit number a counter hands out next, or start it with --start");
    counter->add_option("NAME", counterName, "The counter's name")->required();
    counter
        ->add_option("--start", counterStart,
                     "Start the counter at N, or move it on to N; never back, so that no "
                     "number is handed out twice")
        ->type_name("N")
        ->check(WholeNumber("a unit number", 0, std::numeric_limits<std::int64_t>::max()));
    // None or one: records alone lists the records, and a nested command does something else with
    // the store or the spool. In both cases records->parsed() is true, which decides the order of
    // the tests in the dispatch.
    records->require_subcommand(0, 1);

    std::string helpTopic;
    CLI::App* help = app.add_subcommand("help", "Print the help, or a command's");
    help->add_option("COMMAND", helpTopic, "The command to explain");

    for (CLI::App* sub : app.get_subcommands({})) {
        sub->fallthrough();  // the global options may also follow the command
        for (CLI::App* nested : sub->get_subcommands({})) {
            // An option unknown to a nested command passes up one level at a time, so both levels
            // need this. In "records summary --batch B --json", --batch is taken by records and
            // --json goes on from there to the program.
            nested->fallthrough();
        }
        // Compared by pointer, with everything not named falling under the offline heading. A new
        // command for the device has to be added here, to the condition for catching stop signals
        // and to deviceCommands or a branch of its own in the dispatch; missing the first would
        // only misplace it in the help.
        sub->group(sub == flash || sub == version || sub == verify || sub == erase || sub == run ||
                           sub == station
                       ? kDeviceGroup
                       : kOfflineGroup);
    }

    try {
        // Runs the validators and fills the bound variables, or throws. CLI::Success, thrown for
        // --help and --version, is itself a ParseError, so its handler has to stand first or
        // asking for help would exit with 2.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return ExitWithCli11(app, e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // A word that names no command is taken by no command, and left over.
        if (app.get_subcommands().empty()) {
            // Tried before the kind of error is looked at, because a misspelt command surfaces as
            // a missing one. "quillon-cli flsh a.hex" is answered with the unknown word and the
            // list of commands; with no word left over, a RequiredError at this point means that
            // no command was given at all.
            if (const std::string word = FirstWord(app.remaining()); !word.empty()) {
                return UnknownCommand(app, word);
            }
            if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
                quillon::platform::Print(stderr,
                                         "quillon-cli: no command given; the commands are %s\n",
                                         CommandList(app).c_str());
                return EXIT_BAD_INPUT;
            }
        }
        // The message is printed, but its code is ignored in favour of EXIT_BAD_INPUT, so that
        // scripts see the documented 2 for any command line that does not parse.
        ExitWithCli11(app, e);
        return EXIT_BAD_INPUT;
    }

    if (help->parsed()) {
        if (helpTopic.empty()) {
            quillon::platform::WriteText(stdout, MainHelp(&app));
            return EXIT_OK;
        }
        // Looks at top-level commands only, so "help records" prints that command's help, nested
        // commands listed, while "help spool" is answered as an unknown command. Help returns
        // before the language is applied and before the JSON writer exists.
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == helpTopic) {
                quillon::platform::WriteText(stdout, CommandHelp(sub));
                return EXIT_OK;
            }
        }
        return UnknownCommand(app, helpTopic);
    }

    device.stderrTerminal = quillon::platform::IsTerminal(stderr);
    // Built in any case, but passed on only with --json: a null jsonLines is how Fail and the
    // commands know that text is wanted. It gets the time taken at the top of this function, so
    // that the parse counts in each line's t.
    JsonLines json(stdout, started);
    JsonLines* jsonLines = device.json ? &json : nullptr;
    device.jsonLines = jsonLines;
    // Commands that RunDeviceCommand handles. station is left out since it has its own options and
    // its own function, and a flash with --record is taken by an earlier branch.
    const std::pair<CLI::App*, DeviceCommand> deviceCommands[] = {{flash, DeviceCommand::Flash},
                                                                  {version, DeviceCommand::Version},
                                                                  {verify, DeviceCommand::Verify},
                                                                  {erase, DeviceCommand::Erase},
                                                                  {run, DeviceCommand::Run}};
    // A stop signal ends a device command at its next wait, with its record
    // and its result, rather than the process mid-write.
    if (flash->parsed() || version->parsed() || verify->parsed() || erase->parsed() ||
        run->parsed() || station->parsed()) {
        (void)quillon::platform::CatchStopSignals();
    }
    if (!globalLinks.empty()) {
        device.linkUri = globalLinks.front();
    }
    // Returns the exit code and does not write the result itself, so each path, refusals included,
    // ends in the one WriteResult call below. Refusals go through Fail, which prints the sentence
    // on stderr and keeps it as the result's error. The checks of option combinations come before
    // any call that runs a command.
    const auto runCommand = [&]() -> ExitCode {
        std::string why;
        // Done here and not straight after the parse, so that a language that is refused fails
        // like any other bad argument, with a JSON result when one was asked for.
        if (!quillon::i18n::ApplyAskedLanguage(language, &why)) {
            return Fail(jsonLines, EXIT_BAD_INPUT, why);
        }
        if (globalLinks.size() > 1 && !station->parsed()) {
            const std::vector<CLI::App*> parsed = app.get_subcommands();
            return Fail(
                jsonLines, EXIT_BAD_INPUT,
                "--link given " + std::to_string(globalLinks.size()) + " times: " +
                    (parsed.empty() ? std::string("the command") : parsed.front()->get_name()) +
                    " talks to one device; only station takes several");
        }
        if (flash->parsed() && unitSerial) {
            if (record->count() == 0) {
                return Fail(jsonLines, EXIT_BAD_INPUT,
                            "--unit-serial needs --record: the numbers come from a counter in "
                            "the store, which keeps which unit got each");
            }
            if (device.ifChanged) {
                return Fail(jsonLines, EXIT_BAD_INPUT,
                            "--if-changed and --unit-serial together: each unit's image holds "
                            "its own number, and the device cannot tell which it holds");
            }
            recordOptions.unitSerial = quillon::ParseUnitSerial(*unitSerial, &why);
        }
        // The counter is asked for by count() because, unlike the two optionals, its value is not
        // what tells whether it was given. The name in the string must match the declaration:
        // CLI11 throws for an option it does not know, and the command would then fail with that
        // message.
        if (flash->parsed() && record->count() == 0 &&
            (recordOptions.unitText || recordOptions.batch || flash->count("--unit-counter") > 0)) {
            return Fail(jsonLines, EXIT_BAD_INPUT,
                        "--unit, --batch and --unit-counter go into the record: give --record");
        }
        std::optional<UnitStamp> dryStamp;
        if ((crc->parsed() || check->parsed() || frames->parsed()) &&
            (dryUnitSerial || dryUnitNumber)) {
            // Either both or neither: one alone reaches this point through the condition above and
            // is refused, as a format has no number to write and a number has no place to go.
            if (!dryUnitSerial || !dryUnitNumber) {
                return Fail(jsonLines, EXIT_BAD_INPUT,
                            "--unit-serial and --unit-number go together here: no number is "
                            "taken from a store for a look at the image");
            }
            // The dereference rests on UnitSerialCheck, which has already accepted this same text
            // during the parse. An option bound to dryUnitSerial without that check would make it
            // undefined for a malformed format.
            dryStamp = UnitStamp{*quillon::ParseUnitSerial(*dryUnitSerial, &why), *dryUnitNumber};
        }
        // Points into dryStamp, so both must stay in this scope until RunCrc, RunCheck or
        // RunFrames returns. Null means that the file is looked at without a serial number.
        const UnitStamp* stamp = dryStamp ? &*dryStamp : nullptr;
        // Must come before the loop over deviceCommands: flash is listed there too, and would
        // otherwise run as a plain flash without its record.
        if (flash->parsed() && record->count() > 0) {
            recordOptions.url = recordUrl.empty() ? DefaultRecordUrl() : recordUrl;
            return RunRecordedFlash(device, recordOptions, QUILLON_VERSION);
        }
        // The nested commands are tested before records itself. In "records spool" both are
        // parsed, so testing records first would list the records and never reach the spool.
        if (spool->parsed()) {
            std::string error;
            const std::string spoolPath = quillon::records::DefaultSpoolPath(&error);
            if (spoolPath.empty()) {
                return Fail(jsonLines, EXIT_NOT_RECORDED, "no spool: " + error);
            }
            return spoolSend ? RunSpoolSend(spoolPath, spoolUrl, stdout, jsonLines)
                             : RunSpoolList(spoolPath, stdout, jsonLines);
        }
        if (summaryRecords->parsed()) {
            return RunRecordsSummary(recordsUrl.empty() ? DefaultRecordUrl() : recordsUrl,
                                     recordsFilter, summaryBy, stdout, jsonLines);
        }
        if (serveRecords->parsed()) {
            // Compared with a default-made filter, so any filter option given to records is
            // noticed, wherever it stood on the line. A new field of RecordFilter is covered as
            // long as its comparison includes it.
            if (!(recordsFilter == quillon::records::RecordFilter{})) {
                return Fail(jsonLines, EXIT_BAD_INPUT,
                            "records serve takes no filter: the page asks for its own");
            }
            return RunRecordsServe(recordsUrl.empty() ? DefaultRecordUrl() : recordsUrl, serveHttp,
                                   stderr, jsonLines);
        }
        if (exportRecords->parsed()) {
            // CSV and JSON Lines would both go to stdout and leave a stream that neither kind of
            // reader could parse.
            if (jsonLines != nullptr) {
                return Fail(jsonLines, EXIT_BAD_INPUT,
                            "records export writes CSV; for JSON Lines, records --json");
            }
            return RunRecordsExport(recordsUrl.empty() ? DefaultRecordUrl() : recordsUrl,
                                    recordsFilter, stdout);
        }
        if (counter->parsed()) {
            return RunRecordsCounter(recordsUrl.empty() ? DefaultRecordUrl() : recordsUrl,
                                     counterName, counterStart, stdout, jsonLines);
        }
        if (records->parsed()) {
            return RunRecords(recordsUrl.empty() ? DefaultRecordUrl() : recordsUrl, recordsFilter,
                              stdout, jsonLines);
        }
        for (const auto& [sub, command] : deviceCommands) {
            if (sub->parsed()) {
                return RunDeviceCommand(command, device);
            }
        }
        if (station->parsed()) {
            // Global links go in front, so the order matches the command line: "--link A station
            // --link B" gives A, then B. Here several global links are allowed, the check above
            // having refused them for every other command.
            stationOptions.links.insert(stationOptions.links.begin(), globalLinks.begin(),
                                        globalLinks.end());
            // As with flash, count() tells a bare --record from none; without it
            // stationOptions.record keeps its initial value.
            if (stationRecordOption->count() > 0) {
                stationOptions.record = stationRecord.empty() ? DefaultRecordUrl() : stationRecord;
            }
            stationOptions.jsonLines = jsonLines;
            stationOptions.quiet = device.quiet;
            return RunStation(stationOptions);
        }
        if (crc->parsed()) {
            return RunCrc(crcPath, jsonLines, stamp);
        }
        if (check->parsed()) {
            return RunCheck(checkPath, jsonLines, stamp);
        }
        if (frames->parsed()) {
            return RunFrames(framesPath, jsonLines, stamp);
        }
        if (devices->parsed()) {
            return RunDevices(quillon::platform::Hid(), allDevices, stdout, stderr, jsonLines);
        }
        // Reached only by a command that is declared but has no branch above. It prints no
        // sentence, so with --json the result would carry the general text "the command failed
        // with exit code 2".
        return EXIT_BAD_INPUT;
    };
    ExitCode code = EXIT_BAD_INPUT;
    try {
        // An exception from a command becomes an ordinary failure: its text goes to stderr and
        // into the result, and the code is 2. Without this, it would pass straight to main and the
        // JSON output would end without a result line.
        code = runCommand();
    } catch (const std::exception& e) {
        code = Fail(jsonLines, EXIT_BAD_INPUT, e.what());
    }
    // The result closes every command's output, a failed one's too, with the
    // code the process exits with.
    if (jsonLines != nullptr) {
        // Holds the top-level command alone, so "records spool --send" is reported as "records".
        // The name is written together with the code this function returns, which keeps the JSON
        // result and the process's exit code the same.
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        json.WriteResult(parsed.empty() ? "" : parsed.front()->get_name(), code);
    }
    // Its record and its result are out: a console that is closing may end
    // the process now.
    quillon::platform::StopHandled();
    return code;
}

// Whatever escapes (an allocation that fails, say) ends the program with a
// line and a code of its own rather than an abort.
int main(int argc, char** argv) {
    // Also covers what lies outside Main's own handlers: converting the arguments and declaring
    // the options, where CLI11 throws for a name used twice, for example. The converted arguments
    // live in this block, so they outlast the call to Main that reads them.
    try {
        quillon::platform::Utf8Arguments arguments(argc, argv);
        return Main(arguments.Count(), arguments.Values());
    } catch (const std::exception& e) {
        quillon::platform::Print(stderr, "quillon-cli: %s\n", e.what());
    } catch (...) {
        quillon::platform::Print(stderr, "quillon-cli: unexpected error\n");
    }
    // The same number as EXIT_BAD_INPUT. Only the two handlers lead here; when nothing is thrown,
    // the code from Main has already been returned.
    return 2;
}
