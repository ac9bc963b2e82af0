/*
 * Checks the text form of a link in both directions: ParseLinkUri turns a URI into a target or an
 * error text, and UsbLinkUri writes a URI for a USB device. Tables of cases drive the parser,
 * first with accepted forms and their defaults, then with rejected ones matched by a piece of the
 * error text. The USB fields for serial and path get tables of their own because they carry
 * percent-escaped bytes. The last test joins the two functions, feeding what UsbLinkUri writes
 * back into ParseLinkUri.
 */
#include <gtest/gtest.h>

#include "links/link_uri.h"

namespace quillon {
namespace {

// The short forms pin the defaults: ids 04D8:003C, 115200 baud, port 6234, and a fixed address for
// a bare "udp". Ids may have fewer than four digits and either letter case, so "4d8:3C" gives
// 0x04D8 and 0x003C.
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
        // ASSERT and not EXPECT, because the lines below dereference the target. A rejected URI
        // therefore ends the whole test, and later rows don't run.
        ASSERT_TRUE(target) << c.uri << ": " << error;
        EXPECT_EQ(target->kind, c.kind) << c.uri;
        // Only the columns belonging to the row's kind are compared; the values in the others are
        // filler.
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

// Covers both edges of the port range, where 0 and 65536 fail, and a baud rate that is a number
// but not an accepted one, 1234. The host name ends in .invalid, a top-level domain reserved never
// to resolve, so that row doesn't depend on the network it runs in.
TEST(LinkUri, RejectedWithAReason) {
    struct Case {
        const char* uri;
        const char* reason;
    } cases[] = {
        {"", "unknown link kind"},
        {"bluetooth:aa", "unknown link kind"},
        {"usb:04D8", "VVVV:PPPP"},
        {"usb:04D8:003C:1", "not serial=TEXT or path=PATH"},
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
        // The reason is a fragment of the message, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.uri << ": " << error;
        EXPECT_NE(error.find(LINK_URI_FORMS), std::string::npos) << "shows the accepted forms";
    }
}

// The fields that pick one USB device: each value as it must come out, ids
// as given or the Tessel's.
TEST(LinkUri, UsbDeviceFields) {
    using Text = std::optional<std::string>;
    // An empty {} in the last two columns means the field was not given, which is different from
    // an empty string. The rows also fix the order of parsing: fields are split at ':' before
    // escapes are decoded, so "%3Apath=x" stays one serial, ":path=x". Within a field the first
    // '=' ends the key, so "serial=path=x" gives the serial "path=x".
    struct Case {
        const char* uri;
        std::int32_t vendor, product;
        Text serial, path;
    } cases[] = {
        {"usb:serial=T-0042", 0x04D8, 0x003C, "T-0042", {}},
        {"usb:path=/dev/hidraw3", 0x04D8, 0x003C, {}, "/dev/hidraw3"},
        {"usb:04D8:003C:serial=T-0042", 0x04D8, 0x003C, "T-0042", {}},
        {"usb:1234:ABCD:serial=T-0042:path=/dev/hidraw3", 0x1234, 0xABCD, "T-0042", "/dev/hidraw3"},
        {"usb:path=/dev/hidraw3:serial=T-0042", 0x04D8, 0x003C, "T-0042", "/dev/hidraw3"},
        {R"(usb:path=\\?\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         0x04D8,
         0x003C,
         {},
         R"(\\?\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"},
        // '=' and quotes stand as themselves; ':' and '%' only as bytes.
        {"usb:serial=a=b\"c' d", 0x04D8, 0x003C, "a=b\"c' d", {}},
        {"usb:serial=path=x", 0x04D8, 0x003C, "path=x", {}},
        {"usb:serial=A%3AB%25C%3a%41", 0x04D8, 0x003C, "A:B%C:A", {}},
        {"usb:serial=%3Apath=x", 0x04D8, 0x003C, ":path=x", {}},
        {"usb:serial=%C3%B1u", 0x04D8, 0x003C, "\xC3\xB1u", {}},
        {"usb:serial=\xC3\xB1u", 0x04D8, 0x003C, "\xC3\xB1u", {}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto target = ParseLinkUri(c.uri, &error);
        ASSERT_TRUE(target) << c.uri << ": " << error;
        EXPECT_EQ(target->kind, LINK_USB_HID) << c.uri;
        EXPECT_EQ(target->vendorId, c.vendor) << c.uri;
        EXPECT_EQ(target->productId, c.product) << c.uri;
        // Compares optionals, so a field that is set when the URI didn't name it fails here too.
        EXPECT_EQ(target->usbSerial, c.serial) << c.uri;
        EXPECT_EQ(target->usbPath, c.path) << c.uri;
    }
    // The error pointer may be null, at least when the URI is accepted. Ids alone must leave both
    // fields unset, so that neither narrows the choice of device.
    const auto plain = ParseLinkUri("usb:04D8:003C", nullptr);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->usbSerial);
    EXPECT_FALSE(plain->usbPath);
}

// Keys are case-sensitive, and a repeated key is an error even when both values are equal. A
// trailing ':' counts as one more field, an empty one. An escape needs two hex digits and may not
// be zero: in "%%41" the first '%' is followed by "%4", which is no hex pair.
TEST(LinkUri, UsbDeviceFieldsRejected) {
    struct Case {
        const char* uri;
        const char* reason;
    } cases[] = {
        {"usb:serial=", "empty serial="},
        {"usb:04D8:003C:serial=", "empty serial="},
        {"usb:path=", "empty path="},
        {"usb:serial=T-0042:path=", "empty path="},
        {"usb:serial=a:b", "'b' is not serial=TEXT or path=PATH"},
        {"usb:serial=a:serial=b", "serial= is given twice"},
        {"usb:path=/a:path=/a", "path= is given twice"},
        {"usb:Serial=a", "'Serial=a' is not serial=TEXT"},
        {"usb:name=a", "'name=a' is not serial=TEXT"},
        {"usb:serial=a:", "'' is not serial=TEXT"},
        {"usb:serial=a:04D8:003C", "the ids, VVVV:PPPP, come first"},
        {"usb:04D8:serial=a", "VVVV:PPPP"},
        {"usb:", "VVVV:PPPP"},
        {"usb:serial=100%", "'%' starts a byte"},
        {"usb:serial=%4", "'%' starts a byte"},
        {"usb:serial=%zz", "'%' starts a byte"},
        {"usb:path=%00", "'%' starts a byte"},
        {"usb:serial=%%41", "'%' starts a byte"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseLinkUri(c.uri, &error)) << c.uri;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.uri << ": " << error;
    }
}

// Whatever a device reports, the URI written for it reads back as exactly
// that, and is one word of printable ASCII.
TEST(LinkUri, UsbUriRoundTrips) {
    // Holds the characters that mean something in a URI, text that looks like an escape or a
    // field, white space, control bytes and UTF-8. "%41" must return as three characters: its '%'
    // is written as %25, giving "%2541", and one round of decoding restores "%41". Decoding twice
    // would yield "A".
    const std::string hostile[] = {
        "T-0042",
        "a:b",
        "%",
        "%41",
        "%3A",
        ":serial=x",
        "x:path=/dev/hidraw0",
        "=",
        "\"quoted\" 'and' spaced",
        " lead and trail ",
        "tab\tnew\nline\r",
        "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x94\x8C",
        "\x7F\x01",
        "/dev/hidraw3",
        R"(\\?\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
        "DevSrvsID:4294968588",
    };
    // Pairs each value with each, 16 by 16, so a serial such as "x:path=/dev/hidraw0" is also
    // tried beside a real path that it must not replace.
    for (const std::string& serial : hostile) {
        for (const std::string& path : hostile) {
            const std::string uri = UsbLinkUri(0x04D8, 0x003C, serial, path);
            std::string error;
            const auto target = ParseLinkUri(uri, &error);
            ASSERT_TRUE(target) << uri << ": " << error;
            EXPECT_EQ(target->usbSerial, serial) << uri;
            EXPECT_EQ(target->usbPath, path) << uri;
            for (const char c : uri) {
                // Shuts out space and DEL along with the control bytes. Bytes from 0x80 up fail as
                // well, whether char is signed, where they are negative, or unsigned, where they
                // exceed 0x7F.
                EXPECT_TRUE(c > 0x20 && c < 0x7F) << uri;
            }
        }
    }
    // Ids are padded to four uppercase digits, and a serial or path left out writes no field at
    // all.
    EXPECT_EQ(UsbLinkUri(0x4D8, 0x3C), "usb:04D8:003C");
    EXPECT_EQ(UsbLinkUri(0xABCD, 0x1, "T-0042"), "usb:ABCD:0001:serial=T-0042");
    EXPECT_EQ(UsbLinkUri(0x4D8, 0x3C, {}, "/dev/hidraw3"), "usb:04D8:003C:path=/dev/hidraw3");
    // ':' becomes %3A, '%' becomes %25 and the space %20, while letters stand as they are. The '/'
    // in the path above is not escaped either.
    EXPECT_EQ(UsbLinkUri(0x4D8, 0x3C, "a:b%c d"), "usb:04D8:003C:serial=a%3Ab%25c%20d");
}

}  // namespace
}  // namespace quillon
