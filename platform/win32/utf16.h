#pragma once
// UTF-8, the program's text, to and from UTF-16, the system's. Bytes that are
// not UTF-8 become U+FFFD rather than failing the call.

#include <string>
#include <string_view>

namespace quillon::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace quillon::platform
