/*
 * Copies arguments and environment values into strings of its own, and passes paths and text on as
 * the bytes they are.
 */
#include <cstdlib>

#include "platform/utf8.h"

namespace quillon::platform {

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        m_values.emplace_back(argv[i]);
    }
    // Pointers are taken only once m_values has stopped growing: a reallocation moves the strings,
    // and a short one may keep its characters inside the object, so an earlier pointer would
    // dangle.
    for (std::string& value : m_values) {
        m_pointers.push_back(value.data());
    }
    m_pointers.push_back(nullptr);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::filesystem::path PathFromUtf8(std::string_view path) {
    return std::filesystem::path(path);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}

std::optional<std::string> EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void WriteText(std::FILE* stream, std::string_view text) {
    // As printf would: a line that cannot be written is not the run's failure.
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

}  // namespace quillon::platform
