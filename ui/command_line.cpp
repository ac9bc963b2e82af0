/*
 * Turns the arguments into a CommandLine in three stages: CLI11 parses, the language is applied,
 * then the link URI is read. The first stage that fails writes its reason to `err`, sets exitCode
 * and returns, so later stages never run. Help and version text leave during parsing, before
 * --lang takes effect.
 */
#include "ui/command_line.h"

#include <CLI/CLI.hpp>
#include <string>

#include "i18n/catalogue.h"
#include "quillon/version.h"

namespace quillon {
namespace {

constexpr int kBadArguments = 2;
constexpr const char* kDescription =
    "The operator's window: connect to a Tessel, open an Intel HEX file and program it.";

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    CLI::App app{kDescription, "quillon"};
    // Options are --long and -s everywhere: on Windows a path may begin with
    // '/' (under Wine, or a drive-relative one) and is not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version",
                         std::string("quillon ") + QUILLON_VERSION + "\n" + QUILLON_LICENSE_LINES);
    std::string uri;
    const CLI::Option* linkOption =
        app.add_option("--link", uri,
                       std::string("The device's link: ") + LINK_URI_FORMS + "; usb by default")
            ->type_name("URI");

    // Optional, so that an absent --lang stays distinct from one given a value.
    std::optional<std::string> language;
    app.add_option("--lang", language,
                   "The operator's language: es (the default) or en; also QUILLON_LANG, which "
                   "--lang overrides. Without either, the language last chosen in the window's "
                   "menu")
        ->type_name("LANG");

    CommandLine result;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // CLI::Success derives from ParseError, so this handler must come first; otherwise --help
        // would end with 2.
        result.exitCode = app.exit(e, out, err);
        return result;
    } catch (const CLI::ParseError& e) {
        // Called only to print: CLI11's own error code is dropped for kBadArguments.
        app.exit(e, out, err);
        result.exitCode = kBadArguments;
        return result;
    }
    std::string where;
    result.languageAsked = i18n::AskedLanguage(language, &where).has_value();
    if (std::string error; !i18n::ApplyAskedLanguage(language, &error)) {
        err << "quillon: " << error << '\n';
        result.exitCode = kBadArguments;
        return result;
    }
    // Counts uses instead of testing `uri` for emptiness: `--link ""` reaches the parser, not the
    // USB default.
    if (linkOption->count() > 0) {
        std::string error;
        result.link = ParseLinkUri(uri, &error);
        if (!result.link) {
            err << "quillon: " << error << '\n';
            result.exitCode = kBadArguments;
        }
    }
    return result;
}

}  // namespace quillon
