// The window program's arguments, read before any window exists.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/process.h"
#include "ui/command_line.h"

namespace quillon {
namespace {

// Every row goes through ParseCommandLine with string streams in place of the console. An empty
// exitCode means the program may go on to its window; --help and --version give 0, and a refused
// argument gives 2.
TEST(QuillonCommandLine, OptionsAndExitCodes) {
    // An empty out or err checks nothing, because find("") matches at 0 in whatever was printed.
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exitCode;
        const char* out;  // expected somewhere in stdout
        const char* err;  // expected somewhere in stderr
        std::optional<LinkKind> link;
    } cases[] = {
        {{}, std::nullopt, "", "", std::nullopt},
        {{"--help"}, 0, "--link", "", std::nullopt},
        {{"--version"},
         0,
         "quillon 1.0.0\nCopyright 2026 The Quillon developers\nLicensed under the Apache License, "
         "Version 2.0: https://www.apache.org/licenses/LICENSE-2.0\n",
         "",
         std::nullopt},
        {{"--link", "usb"}, std::nullopt, "", "", LINK_USB_HID},
        {{"--link", "serial:/dev/ttyUSB0@57600"}, std::nullopt, "", "", LINK_SERIAL},
        {{"--link=udp:127.0.0.1:7000"}, std::nullopt, "", "", LINK_UDP},
        {{"--link", "floppy:0"}, 2, "", "quillon: bad link 'floppy:0'", std::nullopt},
        {{"--link"}, 2, "", "--link", std::nullopt},
        {{"--frobnicate"}, 2, "", "--frobnicate", std::nullopt},
        {{"file.hex"}, 2, "", "file.hex", std::nullopt},
    };
    for (const Case& c : cases) {
        // The program's name takes argv[0], as in main, so {"--link", "usb"} arrives as three
        // arguments.
        std::vector<const char*> argv{"quillon"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        std::ostringstream err;
        const CommandLine parsed =
            ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
        // Only the first argument is shown, so the rows that pass --link and its value separately
        // share a label.
        const std::string label = argv.size() > 1 ? argv[1] : "(none)";
        EXPECT_EQ(parsed.exitCode, c.exitCode) << label;
        EXPECT_NE(out.str().find(c.out), std::string::npos) << label << ": " << out.str();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << label << ": " << err.str();
        // Presence is compared before the kind, so a link missing on one side fails here and an
        // empty optional is never dereferenced.
        EXPECT_EQ(parsed.link.has_value(), c.link.has_value()) << label;
        if (parsed.link && c.link) {
            EXPECT_EQ(parsed.link->kind, *c.link) << label;
        }
    }
}

// --lang, then QUILLON_LANG; neither leaves the choice to the window's saved one.
TEST(QuillonCommandLine, Language) {
    // language is the one in force after parsing. A refused "fr" still counts as asked for, but
    // leaves the default "es" in place.
    struct Case {
        const char* variable;  // QUILLON_LANG, null for unset
        std::vector<const char*> args;
        std::optional<int> exitCode;
        bool asked;
        const char* language;
        const char* err;
    } cases[] = {
        {nullptr, {}, std::nullopt, false, "es", ""},
        {nullptr, {"--lang", "en"}, std::nullopt, true, "en", ""},
        {"en", {}, std::nullopt, true, "en", ""},
        {"en", {"--lang=es"}, std::nullopt, true, "es", ""},
        {"", {}, std::nullopt, false, "es", ""},
        {nullptr, {"--lang", "fr"}, 2, true, "es", "quillon: --lang: no catalogue for"},
        {"fr", {}, 2, true, "es", "quillon: QUILLON_LANG: no catalogue for"},
    };
    for (const Case& c : cases) {
        std::string error;
        // The language belongs to the whole process: without this reset the "en" of the second row
        // would still be in force when the third is parsed.
        i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error);
        // Null removes the variable while "" sets it empty; the rows expect both to count as not
        // asked.
        ASSERT_TRUE(platform::SetEnvironment(
            i18n::LANGUAGE_VARIABLE,
            c.variable != nullptr ? std::optional<std::string>(c.variable) : std::nullopt));
        std::vector<const char*> argv{"quillon"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        std::ostringstream err;
        const CommandLine parsed =
            ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
        // The last argument is the language itself or --lang=es, so a failure reads "(unset) en",
        // for example.
        const std::string label = std::string(c.variable ? c.variable : "(unset)") + " " +
                                  (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(parsed.exitCode, c.exitCode) << label;
        EXPECT_EQ(parsed.languageAsked, c.asked) << label;
        EXPECT_EQ(i18n::CurrentLanguage(), c.language) << label;
        EXPECT_NE(err.str().find(c.err), std::string::npos) << label << ": " << err.str();
    }
    // Later tests in this process would otherwise inherit the last row's "fr".
    ASSERT_TRUE(platform::SetEnvironment(i18n::LANGUAGE_VARIABLE, std::nullopt));
    std::string error;
    i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error);
}

}  // namespace
}  // namespace quillon
