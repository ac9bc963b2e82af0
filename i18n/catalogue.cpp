#include "i18n/catalogue.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "i18n/embedded_catalogues.h"
#include "i18n/po_file.h"

namespace quillon::i18n {
namespace {

struct Translation {
    std::string source;
    std::string text;
};

struct Catalogue {
    std::string language;
    std::map<std::string, Translation, std::less<>> byCode;
};

// Catalogues are read when first asked for and kept for the program's life,
// so that a text handed out stays valid whatever language comes next.
std::mutex g_loadLock;
std::map<std::string, std::unique_ptr<Catalogue>, std::less<>> g_loaded;
// Null: Spanish, the texts as written in messages.h.
std::atomic<const Catalogue*> g_current{nullptr};

std::string Normalised(std::string_view name) {
    const std::size_t end = name.find_first_of("_-.@");
    std::string primary(name.substr(0, end));
    for (char& c : primary) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return primary;
}

const Catalogue* Load(const std::string& language, std::string* error) {
    std::lock_guard guard(g_loadLock);
    if (auto found = g_loaded.find(language); found != g_loaded.end()) {
        return found->second.get();
    }
    for (const EmbeddedCatalogue& embedded : EmbeddedCatalogues()) {
        if (language != embedded.language) {
            continue;
        }
        PoFile file;
        std::string why;
        if (!ParsePo(embedded.text, &file, &why)) {
            *error = "the catalogue po/";
            *error += language;
            *error += ".po does not read: ";
            *error += why;
            return nullptr;
        }
        auto catalogue = std::make_unique<Catalogue>();
        catalogue->language = language;
        for (PoEntry& entry : file.entries) {
            if (!entry.fuzzy && !entry.str.empty()) {
                catalogue->byCode[entry.context] = {std::move(entry.id), std::move(entry.str)};
            }
        }
        return (g_loaded[language] = std::move(catalogue)).get();
    }
    std::string names;
    for (const std::string& known : Languages()) {
        names += (names.empty() ? "" : ", ") + known;
    }
    *error = "no catalogue for the language '" + std::string(language) + "'; the languages are " +
             names + " (" + DEFAULT_LANGUAGE + " by default)";
    return nullptr;
}

// `line` against `format`, whose inserts each stand for a decimal number.
bool MatchesTemplate(std::string_view format, std::string_view line) {
    std::size_t l = 0;
    for (std::size_t f = 0; f < format.size();) {
        if (InsertAt(format, f) != 0) {
            std::size_t digits = l < line.size() && line[l] == '-' ? l + 1 : l;
            const std::size_t first = digits;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
                ++digits;
            }
            if (digits == first) {
                return false;
            }
            l = digits;
            f += INSERT_LENGTH;
            continue;
        }
        if (l >= line.size() || line[l] != format[f]) {
            return false;
        }
        ++l;
        ++f;
    }
    return l == line.size();
}

}  // namespace

int InsertAt(std::string_view text, std::size_t at) {
    if (at + INSERT_LENGTH > text.size() || text[at] != '%' || text[at + 1] < '1' ||
        text[at + 1] > '9' || text.substr(at + 2, 3) != "!d!") {
        return 0;
    }
    return text[at + 1] - '0';
}

std::vector<std::string> Languages() {
    std::vector<std::string> names{DEFAULT_LANGUAGE};
    for (const EmbeddedCatalogue& embedded : EmbeddedCatalogues()) {
        names.emplace_back(embedded.language);
    }
    return names;
}

bool SetLanguage(std::string_view name, std::string* error) {
    const std::string language = Normalised(name);
    if (language == DEFAULT_LANGUAGE) {
        g_current.store(nullptr);
        return true;
    }
    const Catalogue* catalogue = Load(language, error);
    if (catalogue == nullptr) {
        return false;
    }
    g_current.store(catalogue);
    return true;
}

std::string CurrentLanguage() {
    const Catalogue* current = g_current.load();
    return current == nullptr ? DEFAULT_LANGUAGE : current->language;
}

std::optional<std::string> AskedLanguage(const std::optional<std::string>& option,
                                         std::string* where) {
    where->clear();
    if (option) {
        *where = "--lang";
        return option;
    }
    const char* variable = std::getenv(LANGUAGE_VARIABLE);
    if (variable != nullptr && *variable != '\0') {
        *where = LANGUAGE_VARIABLE;
        return std::string(variable);
    }
    return std::nullopt;
}

bool ApplyAskedLanguage(const std::optional<std::string>& option, std::string* error) {
    std::string where;
    const std::optional<std::string> asked = AskedLanguage(option, &where);
    if (!asked) {
        return true;
    }
    std::string why;
    if (!SetLanguage(*asked, &why)) {
        *error = where + ": " + why;
        return false;
    }
    return true;
}

const char* Text(const Message& message) {
    const Catalogue* current = g_current.load();
    if (current == nullptr) {
        return message.source;
    }
    const auto found = current->byCode.find(std::string_view(message.code));
    if (found == current->byCode.end() || found->second.source != message.source) {
        return message.source;
    }
    return found->second.text.c_str();
}

std::string_view CodeOfLine(std::string_view line) {
    for (const Message& message : Messages()) {
        if (message.kind == MessageKind::LINE && MatchesTemplate(Text(message), line)) {
            return message.code;
        }
    }
    return {};
}

}  // namespace quillon::i18n
