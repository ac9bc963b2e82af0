// The operator's texts and their catalogues: the Spanish lines stay as the
// operator has always read them, every text has its English, and the files
// translators edit are the ones the programs carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/po_file.h"
#include "platform/process.h"

namespace quillon::i18n {
namespace {

// Puts the default language back, whatever a test set.
class CatalogueTest : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT has ended a test early. The language belongs to the process
    // and not to the fixture, so without this step one test's choice would leak into the next. The
    // environment is not restored here.
    void TearDown() override {
        std::string error;
        ASSERT_TRUE(SetLanguage(DEFAULT_LANGUAGE, &error));
    }
    // An ASSERT here returns from Speak alone. The calling test goes on in whatever language was
    // in force before, so read its later failures with that in mind.
    static void Speak(const char* language) {
        std::string error;
        ASSERT_TRUE(SetLanguage(language, &error)) << error;
    }
};

// Sets (or, for null, clears) an environment variable.
void SetVariable(const char* name, const char* value) {
    // Null and "" stay distinct: null becomes an empty optional, while "" is passed on as an empty
    // value. The test of the option and the variable needs both.
    ASSERT_TRUE(platform::SetEnvironment(
        name, value != nullptr ? std::optional<std::string>(value) : std::nullopt));
}

// Returns a value, so its checks have to be EXPECT: gtest's ASSERT macros compile only in
// functions returning void. After a failure the caller still gets the PoFile, filled as far as
// ParsePo took it.
PoFile ReadPo(const std::string& name) {
    // Binary mode hands ParsePo the line ends as they stand in the file, on Windows too.
    std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/po/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    PoFile file;
    std::string error;
    // Copying through rdbuf() leaves the flags of `in` alone, so what this catches is a file that
    // did not open: that sets failbit without eofbit.
    EXPECT_TRUE(in.good() || in.eof()) << name;
    EXPECT_TRUE(ParsePo(text.str(), &file, &error)) << name << ": " << error;
    return file;
}

// The placeholders a text carries, in order of their numbers.
std::multiset<std::string> Inserts(const std::string& text) {
    // A multiset, so that two texts compare equal when the same placeholders stand in another
    // order, while one that is dropped or repeated still shows.
    std::multiset<std::string> found;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        // Five characters are exactly one placeholder with a one-digit number and a one-letter
        // format: "%1!d!.%2!d!" gives "%1!d!" and "%2!d!". A longer placeholder would be cut
        // short. Near the end of the text substr returns what is left.
        found.insert(text.substr(at, 5));
    }
    return found;
}

TEST_F(CatalogueTest, SpanishIsTheDefaultAndUnchanged) {
    // Word for word what the operator has always read: a change here changes
    // what every bench and every script that reads the lines sees.
    const std::map<std::string, std::string> spanish = {
        {"power_cycle", "Apague el Tessel y vuelva a ingresar en modo bootloader"},
        {"connected", "Tessel conectado"},
        {"version", "Bootloader Firmware Version: %1!d!.%2!d!"},
        {"hex_opened", "Archivo Hex abierto correctamente"},
        {"hex_failed", "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente"},
        {"erasing", "Borrando memoria"},
        {"erased", "Memoria borrada"},
        {"programming", "Inicio de programación"},
        {"programmed", "Programación completa"},
        {"verifying", "Inicio de verificación"},
        {"verify_ok", "Verificación correcta"},
        {"verify_failed", "Falla en verificación"},
        {"no_reply", "No se obtuvo respuesta del Tessel"},
        {"disconnected", "Tessel desconectado"},
        {"no_records", "El archivo Hex no contiene registros"},
        {"hex_damaged", "Archivo Hex dañado en la línea %1!d!, no se programó el Tessel"},
        {"nothing_to_verify",
         "El archivo Hex no contiene datos verificables, no se programó el Tessel"},
        {"already_held", "El Tessel ya contiene este archivo, no se programó"},
        {"button_connect", "Conectar"},
        {"button_disconnect", "Desconectar"},
        {"button_open_hex", "Abrir archivo Hex"},
        {"button_program", "Programar"},
        {"box_not_connected", "Tessel no conectado"},
        {"box_com_open_failed", "Not able to open com port!"},
        {"box_com_settings_failed", "Error in setting the COM port!"},
        {"box_socket_failed", "Socket creation failed!"},
        {"box_socket_caption", "Socket Error"},
        {"box_timeout_failed", "Failed to set the receive time out!"},
        {"menu_language", "Idioma"},
    };
    // Nothing in this test picks a language first, so this sees the default itself.
    EXPECT_EQ(CurrentLanguage(), "es");
    std::map<std::string, std::string> shown;
    for (const Message& message : Messages()) {
        // emplace keeps the first text and returns false for a repeated code. The comparison of
        // the maps below could not notice the second message.
        EXPECT_TRUE(shown.emplace(message.code, Text(message)).second)
            << "two messages share the code " << message.code;
    }
    // Comparing whole maps makes a missing, an added and a reworded message fail alike. The order
    // of Messages() plays no part.
    EXPECT_EQ(shown, spanish);
}

TEST_F(CatalogueTest, EveryTextHasItsEnglish) {
    const PoFile english = ReadPo("en.po");
    // The line feed belongs to the search: "Language: en_GB" must not pass for "en".
    EXPECT_NE(english.header.find("Language: en\n"), std::string::npos);
    EXPECT_NE(english.header.find("charset=UTF-8"), std::string::npos);
    // The pointers refer to elements of english.entries, so `english` has to outlive this map and
    // stay unchanged.
    std::map<std::string, const PoEntry*> byCode;
    for (const PoEntry& entry : english.entries) {
        EXPECT_TRUE(byCode.emplace(entry.context, &entry).second) << "twice: " << entry.context;
    }
    Speak("en");
    for (const Message& message : Messages()) {
        SCOPED_TRACE(message.code);
        const auto found = byCode.find(message.code);
        // Has to be ASSERT, since the next line dereferences `found`. It ends the whole test, so
        // the messages after the first missing one go unchecked in that run.
        ASSERT_NE(found, byCode.end()) << "not in po/en.po";
        const PoEntry& entry = *found->second;
        EXPECT_EQ(entry.id, message.source) << "po/en.po translates an older text";
        EXPECT_FALSE(entry.fuzzy);
        EXPECT_FALSE(entry.str.empty());
        // A translation may move its placeholders but not change them: "%2!d! / %1!d!" matches
        // "%1!d!.%2!d!", while "%1!s!" in place of "%1!d!" does not.
        EXPECT_EQ(Inserts(entry.str), Inserts(entry.id));
        // What the program shows is the file's translation.
        EXPECT_EQ(Text(message), entry.str);
        // What is left in the map after the loop are entries that match no message. `entry` refers
        // to the PoFile and not to the map's node, so erasing does not invalidate it.
        byCode.erase(found);
    }
    for (const auto& [code, entry] : byCode) {
        ADD_FAILURE() << "po/en.po translates " << code << ", which no program shows";
    }
}

TEST_F(CatalogueTest, TheTemplateListsEveryText) {
    const PoFile pot = ReadPo("quillon.pot");
    // Vectors and not maps: the template must also keep the order of Messages(), and a repeated
    // entry counts as a difference.
    std::vector<std::pair<std::string, std::string>> listed;
    for (const PoEntry& entry : pot.entries) {
        EXPECT_TRUE(entry.str.empty()) << entry.context;
        listed.emplace_back(entry.context, entry.id);
    }
    std::vector<std::pair<std::string, std::string>> shown;
    for (const Message& message : Messages()) {
        shown.emplace_back(message.code, message.source);
    }
    EXPECT_EQ(listed, shown) << "po/quillon.pot is not the list of messages.h";
}

// Case, region and encoding are ignored, with either "-" or "_" before the region. The language
// part must match in full, so "english" is refused although it begins with "en".
TEST_F(CatalogueTest, LanguageNames) {
    struct Case {
        const char* name;
        bool known;
        const char* language;
    } cases[] = {
        {"en", true, "en"},       {"EN_us.UTF-8", true, "en"}, {"en-GB", true, "en"},
        {"es_MX", true, "es"},    {"fr", false, "es"},         {"", false, "es"},
        {"english", false, "es"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(SetLanguage(c.name, &error), c.known) << c.name;
        EXPECT_EQ(CurrentLanguage(), c.language) << c.name;
        if (!c.known) {
            EXPECT_NE(error.find("the languages are es, en"), std::string::npos) << error;
        }
        // A refused name leaves the language as it was, so the "es" expected of refused rows holds
        // only from the default. Without this reset, "fr" placed right after "en-GB" would find
        // "en".
        SetLanguage(DEFAULT_LANGUAGE, &error);
    }
    EXPECT_EQ(Languages(), (std::vector<std::string>{"es", "en"}));
}

TEST_F(CatalogueTest, TheOptionBeforeTheVariable) {
    std::string error;
    SetVariable(LANGUAGE_VARIABLE, "en");
    EXPECT_TRUE(ApplyAskedLanguage(std::string("es"), &error));
    EXPECT_EQ(CurrentLanguage(), "es");
    // Leaves English in force on purpose: the refusals below could not be told from a fall back to
    // the default if Spanish were current.
    EXPECT_TRUE(ApplyAskedLanguage(std::nullopt, &error));
    EXPECT_EQ(CurrentLanguage(), "en");

    SetVariable(LANGUAGE_VARIABLE, "xx");
    EXPECT_FALSE(ApplyAskedLanguage(std::nullopt, &error));
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // names the source of the bad value: the variable here, the option below.
    EXPECT_EQ(error.rfind("QUILLON_LANG: no catalogue for the language 'xx'", 0), 0u) << error;
    EXPECT_EQ(CurrentLanguage(), "en") << "a refused language changes nothing";
    // The variable still holds "xx" here, so the "--lang: " prefix also shows that a refused
    // option is reported itself.
    EXPECT_FALSE(ApplyAskedLanguage(std::string("de"), &error));
    EXPECT_EQ(error.rfind("--lang: ", 0), 0u) << error;

    // Set but empty is not set (on Windows, setting it empty clears it).
    SetVariable(LANGUAGE_VARIABLE, "");
    std::string where;
    EXPECT_FALSE(AskedLanguage(std::nullopt, &where));
    // TearDown resets the language only, so the variable has to be removed here or it would stay
    // set for later tests in this process.
    SetVariable(LANGUAGE_VARIABLE, nullptr);
}

TEST_F(CatalogueTest, CodeOfLine) {
    struct Case {
        const char* language;
        const char* line;
        const char* code;
    } cases[] = {
        {"es", "Verificación correcta", "verify_ok"},
        {"es", "Bootloader Firmware Version: 1.2", "version"},
        {"es", "Bootloader Firmware Version: -1.10", "version"},
        {"es", "Archivo Hex dañado en la línea 4096, no se programó el Tessel", "hex_damaged"},
        {"en", "Verification passed", "verify_ok"},
        {"en", "Hex file damaged at line 7, the Tessel was not programmed", "hex_damaged"},
        {"en", "No reply from the Tessel", "no_reply"},
        // None of them: a neighbour's text, a template without its number,
        // a line of the other language, a button's caption.
        {"es", "Verificación correcta.", ""},
        {"es", "Bootloader Firmware Version: .2", ""},
        {"es", "Bootloader Firmware Version: 1.2x", ""},
        {"en", "Verificación correcta", ""},
        {"es", "Conectar", ""},
        {"es", "", ""},
    };
    // CodeOfLine matches against the current language, so Speak comes first in each round. The
    // rows show that a number may have a sign and several digits, as in "-1.10", that the whole
    // line must match, and that no match gives an empty code.
    for (const Case& c : cases) {
        Speak(c.language);
        EXPECT_EQ(CodeOfLine(c.line), c.code) << c.language << ": " << c.line;
    }
    // Each language tells its lines apart, or a code would be a guess.
    for (const char* language : {"es", "en"}) {
        Speak(language);
        for (const Message& message : Messages()) {
            // Text() returns a template with its raw "%1!d!", which is not a line an operator
            // would see. Those messages are covered by the rows above, with real numbers filled
            // in.
            if (message.kind == MessageKind::LINE && Inserts(message.source).empty()) {
                EXPECT_EQ(CodeOfLine(Text(message)), message.code) << language;
            }
        }
    }
}

TEST(PoFile, ReadsWhatTranslatorsToolsWrite) {
    const char* text =
        "# translator's comment\n"
        "msgid \"\"\n"
        "msgstr \"\"\n"
        "\"Language: en\\n\"\n"
        "\n"
        "#. extracted comment\n"
        "#: ui/quillon_dlg.cpp:12\n"
        "msgctxt \"a\"\n"
        "msgid \"\"\n"
        "\"two \"\n"
        "\"lines\"\n"
        "msgstr \"say \\\"hi\\\"\\tand \\\\ \\n\"\n"
        "\n"
        "#, fuzzy, c-format\n"
        "msgctxt \"b\"\n"
        "msgid \"guess\"\n"
        "msgstr \"guessed\"\n"
        "#~ msgid \"old\"\n"
        "#~ msgstr \"gone\"\n"
        "msgctxt \"c\"\r\n"
        "msgid \"untranslated\"\r\n"
        "msgstr \"\"";
    PoFile file;
    std::string error;
    ASSERT_TRUE(ParsePo(text, &file, &error)) << error;
    // The header is the msgstr of the entry whose whole msgid is empty. Entry "a" also starts with
    // msgid "", but its continuation lines make it "two lines", so it stays an ordinary entry.
    EXPECT_EQ(file.header, "Language: en\n");
    // Three are a, b and c: the header is kept apart and the "#~" lines are passed over.
    ASSERT_EQ(file.entries.size(), 3u);
    EXPECT_EQ(file.entries[0].context, "a");
    EXPECT_EQ(file.entries[0].id, "two lines");
    EXPECT_EQ(file.entries[0].str, "say \"hi\"\tand \\ \n");
    EXPECT_EQ(file.entries[0].line, 9);
    EXPECT_FALSE(file.entries[0].fuzzy);
    EXPECT_TRUE(file.entries[1].fuzzy);
    // The fuzzy flag holds for one entry only and must not carry over from "b" to "c".
    EXPECT_FALSE(file.entries[2].fuzzy);
    // Entry "c" has CR LF line ends and no line feed after its msgstr, so the end of the text must
    // also close an entry.
    EXPECT_EQ(file.entries[2].str, "");
}

TEST(PoFile, RefusesWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"msgid \"a\"\n", "line 2: the last entry has no msgstr"},
        {"msgid \"a\"\nmsgid \"b\"\nmsgstr \"\"\n", "line 2: a second msgid"},
        {"msgstr \"a\"\n", "line 1: a msgstr with no msgid"},
        {"msgid \"a\nmsgstr \"b\"\n", "line 1: not a quoted string"},
        {"msgid \"a\\q\"\nmsgstr \"\"\n", "line 1: not a quoted string, or an escape"},
        {"msgid \"a\" \"b\"\nmsgstr \"\"\n", "line 1: not a quoted string"},
        {"msgid \"a\"\nmsgid_plural \"as\"\nmsgstr[0] \"\"\n", "line 2: plural forms"},
        {"msgid \"a\"\nmsgstr \"b\"\nmsgfoo \"c\"\n", "line 3: unknown keyword 'msgfoo'"},
        {"\"stray\"\n", "line 1: a string that belongs to no keyword"},
        {"msgid \"a\"\nmsgstr \"b\\\"\n", "line 2: not a quoted string"},
    };
    for (const Case& c : cases) {
        PoFile file;
        std::string error;
        EXPECT_FALSE(ParsePo(c.text, &file, &error)) << c.text;
        // Only the start of the message is compared, so the table can leave out its tail while
        // still fixing the line number and the kind of error.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
}

}  // namespace
}  // namespace quillon::i18n
