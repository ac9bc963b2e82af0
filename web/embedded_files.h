#pragma once
// The pages' files, built into the program (web/embed_files.cmake): a
// server that reads nothing from disk serves nothing it was not built with,
// whatever path a request names.

#include <cstddef>
#include <span>
#include <string_view>

namespace quillon::web {

struct EmbeddedFile {
    const char* name;  // its path under web/page/, e.g. "station.js"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;

    std::string_view Bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

std::span<const EmbeddedFile> EmbeddedFiles();
// The file of that name, or nullptr.
const EmbeddedFile* FindEmbedded(std::string_view name);

}  // namespace quillon::web
