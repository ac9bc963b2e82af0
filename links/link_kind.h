#pragma once

#include <cstdint>

namespace quillon {

// Names a link. Any other value names no link: nothing opens, nothing is open.
using LinkKind = std::int32_t;
inline constexpr LinkKind LINK_USB_HID = 0;
inline constexpr LinkKind LINK_SERIAL = 1;
inline constexpr LinkKind LINK_UDP = 2;

}  // namespace quillon
