#include <gtest/gtest.h>

#include "links/link_uri.h"

namespace quillon {
namespace {

TEST(LinkUri, AcceptedForms) {
    struct Case {
        const char* uri;
        LinkKind kind;
        std::int32_t vendor, product;
        const char* serialPath;
        std::uint32_t baud;
        std::uint32_t address;  // network order, as the bytes go on the wire
        std::uint16_t port;
    } cases[] = {
        {"usb", LINK_USB_HID, 0x04D8, 0x003C, "", 115200, 0, 6234},
        {"usb:1234:abcd", LINK_USB_HID, 0x1234, 0xABCD, "", 115200, 0, 6234},
        {"usb:4d8:3C", LINK_USB_HID, 0x04D8, 0x003C, "", 115200, 0, 6234},
        {"serial:/dev/ttyUSB0", LINK_SERIAL, 0x04D8, 0x003C, "/dev/ttyUSB0", 115200, 0, 6234},
        {"serial:/dev/pts/3@9600", LINK_SERIAL, 0x04D8, 0x003C, "/dev/pts/3", 9600, 0, 6234},
        {"udp:127.0.0.1", LINK_UDP, 0x04D8, 0x003C, "", 115200, 0x0100007F, 6234},
        {"udp:10.1.2.3:7000", LINK_UDP, 0x04D8, 0x003C, "", 115200, 0x0302010A, 7000},
        {"udp:localhost:1", LINK_UDP, 0x04D8, 0x003C, "", 115200, 0x0100007F, 1},
        {"udp", LINK_UDP, 0x04D8, 0x003C, "", 115200, 0x0B01A8C0, 6234},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto target = ParseLinkUri(c.uri, &error);
        ASSERT_TRUE(target) << c.uri << ": " << error;
        EXPECT_EQ(target->kind, c.kind) << c.uri;
        if (c.kind == LINK_USB_HID) {
            EXPECT_EQ(target->vendorId, c.vendor) << c.uri;
            EXPECT_EQ(target->productId, c.product) << c.uri;
        }
        if (c.kind == LINK_SERIAL) {
            EXPECT_EQ(target->serialPath, c.serialPath) << c.uri;
            EXPECT_EQ(target->baudRate, c.baud) << c.uri;
        }
        if (c.kind == LINK_UDP) {
            EXPECT_EQ(target->ipv4Address, c.address) << c.uri;
            EXPECT_EQ(target->udpPort, c.port) << c.uri;
        }
    }
}

TEST(LinkUri, RejectedWithAReason) {
    struct Case {
        const char* uri;
        const char* reason;
    } cases[] = {
        {"", "unknown link kind"},
        {"bluetooth:aa", "unknown link kind"},
        {"usb:04D8", "VVVV:PPPP"},
        {"usb:04D8:003C:1", "VVVV:PPPP"},
        {"usb:12345:0001", "VVVV:PPPP"},
        {"usb:zz:0001", "VVVV:PPPP"},
        {"serial:", "path"},
        {"serial:/dev/ttyS0@", "baud rate"},
        {"serial:/dev/ttyS0@1234", "baud rate"},
        {"serial:/dev/ttyS0@fast", "baud rate"},
        {"udp:", "host"},
        {"udp:127.0.0.1:0", "port"},
        {"udp:127.0.0.1:65536", "port"},
        {"udp:127.0.0.1:x", "port"},
        {"udp:no-such-host.invalid", "cannot find"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseLinkUri(c.uri, &error)) << c.uri;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.uri << ": " << error;
        EXPECT_NE(error.find("usb:VVVV:PPPP"), std::string::npos) << "shows the accepted forms";
    }
}

}  // namespace
}  // namespace quillon
