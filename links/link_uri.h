#pragma once
// Link URIs, shared by the window, the terminal and the simulator:
//   usb                 the Tessel's ids, 04D8:003C
//   usb:VVVV:PPPP       other ids, in hex
//   serial:PATH[@BAUD]  a serial port by path (115200 baud by default)
//   udp:HOST[:PORT]     a device on the network (port 6234 by default)
//
// A USB link may also name one device among several with the same ids, by
// the fields serial=TEXT (its serial number string) and path=PATH (its HID
// interface: /dev/hidrawN, or \\?\hid#vid_04d8&pid_003c#... on Windows),
// after "usb" or after the ids, each at most once and in either order:
//   usb:serial=T-0042   usb:04D8:003C:serial=T-0042:path=/dev/hidraw3
// The fields are split at every ':', so a value holds none: in a value each
// %XX (two hex digits) stands for that byte, and ':' and '%' must be written
// %3A and %25. Any other byte may stand as itself or as %XX, so any serial
// number and any path has a URI; UsbLinkUri writes one in printable ASCII
// with no spaces (every other byte as %XX), which keeps it one word in a
// listing and a shell, in any console's code page. An empty value, %00, a
// stray '%', an unknown field and a field given twice are errors.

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
    "usb[:VVVV:PPPP][:serial=TEXT][:path=PATH], serial:PATH[@BAUD] or udp:HOST[:PORT]";

struct LinkTarget {
    LinkKind kind = LINK_USB_HID;
    std::int32_t vendorId = TESSEL_VENDOR_ID;
    std::int32_t productId = TESSEL_PRODUCT_ID;
    // USB only: the device whose serial number string, or whose interface
    // path, is exactly this; any when absent.
    std::optional<std::string> usbSerial;
    std::optional<std::string> usbPath;
    std::string serialPath;
    std::uint32_t baudRate = DEFAULT_SERIAL_BAUD;
    std::string udpHost = DEFAULT_UDP_HOST;
    std::uint32_t ipv4Address = 0;  // network byte order, resolved from udpHost
    std::uint16_t udpPort = DEFAULT_UDP_PORT;
};

// Nothing, with a message naming what is wrong and the accepted forms in
// *error, when the text is not a link URI (or its host cannot be resolved).
std::optional<LinkTarget> ParseLinkUri(std::string_view uri, std::string* error);

// The URI that ParseLinkUri reads back as these ids (always written as
// usb:VVVV:PPPP) and these fields; an absent or empty field is left out.
std::string UsbLinkUri(std::uint16_t vendorId, std::uint16_t productId,
                       std::string_view serial = {}, std::string_view path = {});

}  // namespace quillon
