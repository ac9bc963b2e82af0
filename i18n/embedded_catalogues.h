#pragma once
// The po/*.po files, compiled into the program by i18n/embed_catalogues.cmake.

#include <span>
#include <string_view>

namespace quillon::i18n {

struct EmbeddedCatalogue {
    const char* language;  // the file's name without .po
    std::string_view text;
};

std::span<const EmbeddedCatalogue> EmbeddedCatalogues();

}  // namespace quillon::i18n
