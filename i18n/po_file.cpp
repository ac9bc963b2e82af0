#include "i18n/po_file.h"

namespace quillon::i18n {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A quoted C string, as a .po writes it; false for anything else.
bool Unquote(std::string_view quoted, std::string* out) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return false;
    }
    quoted = quoted.substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') {
            return false;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == quoted.size()) {
            return false;
        }
        switch (quoted[i]) {
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            case 'r':
                *out += '\r';
                break;
            case '"':
            case '\\':
                *out += quoted[i];
                break;
            default:
                return false;
        }
    }
    return true;
}

enum class Field { NONE, CONTEXT, ID, STR };

}  // namespace

bool ParsePo(std::string_view text, PoFile* file, std::string* error) {
    *file = PoFile{};
    PoEntry entry;
    bool flaggedFuzzy = false;
    bool haveId = false;
    bool haveStr = false;
    Field field = Field::NONE;
    int lineNumber = 0;

    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(lineNumber) + ": " + why;
        return false;
    };
    // An entry ends where the next begins (its comments or its msgctxt or
    // msgid) and at the end of the file.
    auto finish = [&]() -> bool {
        if (!haveId && entry.context.empty()) {
            return true;
        }
        if (!haveStr) {
            return fail("an entry with no msgstr");
        }
        if (entry.id.empty() && entry.context.empty()) {
            file->header = entry.str;
        } else {
            file->entries.push_back(std::move(entry));
        }
        entry = PoEntry{};
        haveId = haveStr = false;
        field = Field::NONE;
        return true;
    };

    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = Trim(text.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        if (line.empty()) {
            continue;
        }
        if (line.front() == '#') {
            if (haveStr && !finish()) {
                return false;
            }
            // "#~" keeps an obsolete entry, which no longer counts.
            if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos) {
                flaggedFuzzy = true;
            }
            continue;
        }
        std::string_view rest;
        if (line.front() == '"') {
            rest = line;
        } else {
            const std::size_t space = line.find_first_of(" \t");
            const std::string_view keyword = line.substr(0, space);
            rest = space == std::string_view::npos ? std::string_view{} : Trim(line.substr(space));
            if (keyword == "msgctxt" || keyword == "msgid") {
                if (haveStr && !finish()) {
                    return false;
                }
                if (keyword == "msgid" ? haveId : (haveId || !entry.context.empty())) {
                    return fail("a second " + std::string(keyword) + " in one entry");
                }
                entry.fuzzy = entry.fuzzy || flaggedFuzzy;
                flaggedFuzzy = false;
                if (keyword == "msgid") {
                    haveId = true;
                    entry.line = lineNumber;
                    field = Field::ID;
                } else {
                    field = Field::CONTEXT;
                }
            } else if (keyword == "msgstr") {
                if (!haveId || haveStr) {
                    return fail("a msgstr with no msgid before it");
                }
                haveStr = true;
                field = Field::STR;
            } else if (keyword == "msgid_plural" || keyword.starts_with("msgstr[")) {
                return fail("plural forms are not used in these catalogues");
            } else {
                return fail("unknown keyword '" + std::string(keyword) + "'");
            }
        }
        std::string* target = field == Field::CONTEXT ? &entry.context
                              : field == Field::ID    ? &entry.id
                              : field == Field::STR   ? &entry.str
                                                      : nullptr;
        if (target == nullptr) {
            return fail("a string that belongs to no keyword");
        }
        if (!Unquote(rest, target)) {
            return fail("not a quoted string, or an escape this reader does not know");
        }
    }
    if (haveId && !haveStr) {
        return fail("the last entry has no msgstr");
    }
    return finish();
}

}  // namespace quillon::i18n
