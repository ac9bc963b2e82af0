#pragma once
// The language the programs speak. Spanish, the operator's language, unless
// the command line (--lang) or QUILLON_LANG asks for another; each other
// language is a gettext catalogue (po/LANG.po) compiled into the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/messages.h"

namespace quillon::i18n {

inline constexpr const char* DEFAULT_LANGUAGE = "es";
inline constexpr const char* LANGUAGE_VARIABLE = "QUILLON_LANG";

// "es" first, then one name for each compiled catalogue.
std::vector<std::string> Languages();

// "en", "en_GB", "en-US", "en_US.UTF-8" all name English. False, with the
// reason, for a language that has no catalogue; the language stays as it was.
bool SetLanguage(std::string_view name, std::string* error);
std::string CurrentLanguage();

// --lang's value when given, else QUILLON_LANG's when set and not empty;
// `where` tells which of the two was read. Nothing when neither asks.
std::optional<std::string> AskedLanguage(const std::optional<std::string>& option,
                                         std::string* where);

// Sets the language that --lang or QUILLON_LANG asks for, if either does.
// False, with the reason naming the one that asked, for a language that has
// no catalogue.
bool ApplyAskedLanguage(const std::optional<std::string>& option, std::string* error);

// The message in the current language. A message the catalogue has no
// translation for, or one whose translation was made for an older source
// text, is shown in Spanish. The text lives as long as the program.
const char* Text(const Message& message);

// The number N of the insert %N!d! (N from 1 to 9) that starts at `at` of
// a message's text, or 0 where none does. An insert is five characters long.
int InsertAt(std::string_view text, std::size_t at);
inline constexpr std::size_t INSERT_LENGTH = 5;

// The code of the operator's log line `line` in the current language, with
// the numbers a template inserts; empty for a line that is none of them.
std::string_view CodeOfLine(std::string_view line);

}  // namespace quillon::i18n
