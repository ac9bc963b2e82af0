/*
 * Formats text in a measuring and a filling pass, then hands it to WriteText.
 */
#include "platform/utf8.h"

namespace quillon::platform {

void Print(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    // The measuring pass uses up its list, so the filling one needs a copy.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (size > 0) {
        // One more for the closing NUL: "abc" takes 4 bytes, then is cut to 3.
        text.resize(static_cast<std::size_t>(size) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(size));
    }
    va_end(again);
    WriteText(stream, text);
}

}  // namespace quillon::platform
