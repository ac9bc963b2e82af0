#pragma once
// Reads a gettext catalogue (.po), as translators' tools write it: comments,
// flags, msgctxt, msgid and msgstr, each string possibly split over several
// quoted lines. Plural forms are not used by this program and are refused.

#include <string>
#include <string_view>
#include <vector>

namespace quillon::i18n {

struct PoEntry {
    std::string context;  // msgctxt: the message's code
    std::string id;       // msgid: the text in the source language
    std::string str;      // msgstr: the translation, empty when not yet translated
    bool fuzzy = false;   // "#, fuzzy": a guess that a translator has still to check
    int line = 0;         // where its msgid stands, from 1
};

struct PoFile {
    std::vector<PoEntry> entries;  // without the header (the entry whose msgid is empty)
    std::string header;            // the header's msgstr: Language:, Content-Type:, ...
};

// False, with the line and the reason in `error`, for a file that is not a
// catalogue this reader understands.
bool ParsePo(std::string_view text, PoFile* file, std::string* error);

}  // namespace quillon::i18n
