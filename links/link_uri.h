#pragma once
// Link URIs, shared by the window, the terminal and the simulator:
//   usb                 the Tessel's ids, 04D8:003C
//   usb:VVVV:PPPP       other ids, in hex
//   serial:PATH[@BAUD]  a serial port by path (115200 baud by default)
//   udp:HOST[:PORT]     a device on the network (port 6234 by default)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/link_kind.h"

namespace quillon {

inline constexpr std::int32_t TESSEL_VENDOR_ID = 0x04D8;
inline constexpr std::int32_t TESSEL_PRODUCT_ID = 0x003C;
inline constexpr std::uint32_t DEFAULT_SERIAL_BAUD = 115200;
inline constexpr std::uint16_t DEFAULT_UDP_PORT = 6234;
inline constexpr const char* DEFAULT_UDP_HOST = "192.168.1.11";

inline constexpr const char* LINK_URI_FORMS =
    "usb, usb:VVVV:PPPP, serial:PATH[@BAUD] or udp:HOST[:PORT]";

struct LinkTarget {
    LinkKind kind = LINK_USB_HID;
    std::int32_t vendorId = TESSEL_VENDOR_ID;
    std::int32_t productId = TESSEL_PRODUCT_ID;
    std::string serialPath;
    std::uint32_t baudRate = DEFAULT_SERIAL_BAUD;
    std::string udpHost = DEFAULT_UDP_HOST;
    std::uint32_t ipv4Address = 0;  // network byte order, resolved from udpHost
    std::uint16_t udpPort = DEFAULT_UDP_PORT;
};

// Nothing, with a message naming what is wrong and the accepted forms in
// *error, when the text is not a link URI (or its host cannot be resolved).
std::optional<LinkTarget> ParseLinkUri(std::string_view uri, std::string* error);

}  // namespace quillon
