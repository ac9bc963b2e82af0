/*
 * Turns the text of a link URI into a filled-in LinkTarget, and writes USB ids and fields back as
 * such text. ParseLinkUri cuts the text at its first colon, and the scheme in front picks the
 * branch that reads the rest; what the text leaves out keeps the defaults of LinkTarget. The USB
 * helpers hand their reason back through why, and Fail wraps it into the full message. DecodeValue
 * has to undo what AppendValue writes, so a change to the escaping in one needs its match in the
 * other.
 */
#include "links/link_uri.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/udp_socket.h"

namespace quillon {
namespace {

// The rates accepted after '@'. The error message in ParseLinkUri spells out the same list, so the
// two must change together.
constexpr std::uint32_t kBaudRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                        57600, 115200, 230400, 460800, 921600};

// Takes the whole text as one number from 0 to max and leaves value alone on failure. from_chars
// skips no spaces and takes no sign here and no 0x prefix: "0x4D8" in base 16 stops at the x, so
// end falls short of the text and the number is refused.
template <typename T>
bool ParseNumber(std::string_view text, int base, T max, T& value) {
    if (text.empty()) {
        return false;
    }
    // Parsed wider than a 16-bit T so that the test against max sees the true number: 65536 is
    // refused for a port instead of being cut to 0 by the cast.
    unsigned long long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    if (ec != std::errc{} || end != text.data() + text.size() || parsed > max) {
        return false;
    }
    value = static_cast<T>(parsed);
    return true;
}

// Gives the callers one return for every refusal; with a null error the reason is dropped and only
// the empty result tells.
std::optional<LinkTarget> Fail(std::string* error, std::string_view uri, const std::string& why) {
    if (error != nullptr) {
        *error = "bad link '" + std::string(uri) + "': " + why + " (use " + LINK_URI_FORMS + ")";
    }
    return std::nullopt;
}

// Takes letters of either case; -1 marks a character that is no hex digit, which 0 could not do.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A field's value with its %XX turned back into bytes; nothing, with the
// reason in why, when it is empty or a '%' starts no byte.
std::optional<std::string> DecodeValue(std::string_view name, std::string_view value,
                                       std::string& why) {
    if (value.empty()) {
        why = "an empty " + std::string(name) + "= names no device: give the " +
              (name == "serial" ? "serial number" : "interface's path") + " or leave " +
              std::string(name) + "= out";
        return std::nullopt;
    }
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded += value[i];
            continue;
        }
        // A digit missing at the end of the value counts as a bad one, so "%3" fails just as "%3G"
        // does. For "%3A" the digits are 3 and 10, and 3 * 16 + 10 = 58 is the colon.
        const int high = i + 1 < value.size() ? HexDigit(value[i + 1]) : -1;
        const int low = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            why = "in " + std::string(name) +
                  "= a '%' starts a byte in hex, %01 to %FF: write '%' as %25 and ':' as %3A";
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step then leaves the '%' behind.
        i += 2;
    }
    return decoded;
}

// What follows "usb:": the ids, VVVV:PPPP, unless the first field is a
// name=value one, then serial= and path= in any order, once each.
bool ParseUsbFields(std::string_view rest, LinkTarget& target, std::string& why) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t colon = rest.find(':', start);
        // After the last colon the length runs past the end and substr cuts it to what is left. At
        // least one field is stored even for an empty rest, so fields[0] can be read; "usb:" gives
        // one empty field and fails as ids.
        fields.push_back(rest.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    std::size_t next = 0;
    if (fields[0].find('=') == std::string_view::npos) {
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        // The count is tested first because it guards fields[1]. The lengths need their own test,
        // since "004D8" would pass the limit on the value.
        if (fields.size() < 2 || fields[0].size() > 4 || fields[1].size() > 4 ||
            !ParseNumber<std::uint16_t>(fields[0], 16, 0xFFFF, vid) ||
            !ParseNumber<std::uint16_t>(fields[1], 16, 0xFFFF, pid)) {
            why = "USB ids are two hex numbers of up to 4 digits, VVVV:PPPP";
            return false;
        }
        target.vendorId = vid;
        target.productId = pid;
        next = 2;
    }
    for (; next < fields.size(); ++next) {
        const std::string_view field = fields[next];
        const std::size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        std::optional<std::string>* slot = nullptr;
        // Without a '=' the name is the whole field, so a bare "serial" would match if equals were
        // not tested too.
        if (equals != std::string_view::npos && name == "serial") {
            slot = &target.usbSerial;
        } else if (equals != std::string_view::npos && name == "path") {
            slot = &target.usbPath;
        } else {
            // Built by appending, never as "literal" + std::string: GCC 12's
            // -O3 takes the literal's insertion at the front of a temporary
            // for a copy that may overlap itself, and warns (-Wrestrict)
            // where no overlap can be. The same holds wherever a literal
            // would be put in front of a temporary string.
            std::string message(1, '\'');
            message.append(field).append(
                "' is not serial=TEXT or path=PATH (the ids, VVVV:PPPP, come first)");
            why = std::move(message);
            return false;
        }
        // An empty value is refused before it is stored, so a filled slot means that the field was
        // already given.
        if (slot->has_value()) {
            why = std::string(name) + "= is given twice";
            return false;
        }
        *slot = DecodeValue(name, field.substr(equals + 1), why);
        if (!slot->has_value()) {
            return false;
        }
    }
    return true;
}

// Writes a byte as %XX where the parser needs it (':' splits fields, '%'
// starts a byte), where a reader would lose it (spaces, control
// characters), and above 0x7F: a Windows console shows UTF-8 in its own code
// page and hands arguments over in it, so only ASCII survives a copy there.
void AppendValue(std::string& uri, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : value) {
        // Where char is signed, a byte above 0x7F would be negative and its shifted value would
        // index outside kHex. A colon, 0x3A, gives the digits 3 and A.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ':' || c == '%' || byte <= 0x20 || byte >= 0x7F) {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        } else {
            uri += c;
        }
    }
}

}  // namespace

std::optional<LinkTarget> ParseLinkUri(std::string_view uri, std::string* error) {
    LinkTarget target;
    const std::size_t colon = uri.find(':');
    const std::string_view scheme = uri.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view{} : uri.substr(colon + 1);
    // Tells "udp", which takes the default host and port, from "udp:", whose empty host is
    // refused; rest is empty for both.
    const bool hasRest = colon != std::string_view::npos;

    if (scheme == "usb") {
        target.kind = LINK_USB_HID;
        if (!hasRest) {
            return target;
        }
        std::string why;
        if (!ParseUsbFields(rest, target, why)) {
            return Fail(error, uri, why);
        }
        return target;
    }

    if (scheme == "serial") {
        target.kind = LINK_SERIAL;
        std::string_view path = rest;
        // Searched from the end, so a path may itself hold '@' if a rate follows: "/dev/a@b@9600"
        // is the path "/dev/a@b" at 9600.
        const std::size_t at = rest.rfind('@');
        if (at != std::string_view::npos) {
            path = rest.substr(0, at);
            std::uint32_t baud = 0;
            bool known = ParseNumber<std::uint32_t>(rest.substr(at + 1), 10, 0xFFFFFFFF, baud);
            known = known && std::find(std::begin(kBaudRates), std::end(kBaudRates), baud) !=
                                 std::end(kBaudRates);
            if (!known) {
                return Fail(error, uri,
                            "the baud rate must be one of 1200, 2400, 4800, 9600, 19200, 38400, "
                            "57600, 115200, 230400, 460800, 921600");
            }
            target.baudRate = baud;
        }
        // Catches "serial", "serial:" and "serial:@9600" alike.
        if (path.empty()) {
            return Fail(error, uri, "a serial link needs the port's path");
        }
        target.serialPath = std::string(path);
        return target;
    }

    if (scheme == "udp") {
        target.kind = LINK_UDP;
        if (hasRest) {
            std::string_view host = rest;
            const std::size_t portColon = rest.rfind(':');
            if (portColon != std::string_view::npos) {
                host = rest.substr(0, portColon);
                // The port is written straight into target, which is thrown away on failure.
                // ParseNumber lets 0 through, hence the separate test.
                if (!ParseNumber<std::uint16_t>(rest.substr(portColon + 1), 10, 0xFFFF,
                                                target.udpPort) ||
                    target.udpPort == 0) {
                    return Fail(error, uri, "the UDP port must be a number from 1 to 65535");
                }
            }
            if (host.empty()) {
                return Fail(error, uri, "a UDP link needs the device's host");
            }
            target.udpHost = std::string(host);
        }
        // Done for the default host as well, so a UDP target is returned only once its host has
        // been resolved.
        if (!platform::ResolveIpv4(target.udpHost, target.ipv4Address)) {
            return Fail(error, uri,
                        "cannot find the IPv4 address of host '" + target.udpHost + "'");
        }
        return target;
    }

    return Fail(error, uri, "unknown link kind '" + std::string(scheme) + "'");
}

std::string UsbLinkUri(std::uint16_t vendorId, std::uint16_t productId, std::string_view serial,
                       std::string_view path) {
    // "usb:04D8:003C" takes 13 characters and a NUL; 16-bit ids cannot need more than 4 digits
    // each.
    char ids[16];
    (void)std::snprintf(ids, sizeof ids, "usb:%04X:%04X", static_cast<unsigned>(vendorId),
                        static_cast<unsigned>(productId));
    std::string uri = ids;
    // An empty value must not be written, as DecodeValue refuses a field with nothing after its
    // '='.
    if (!serial.empty()) {
        uri += ":serial=";
        AppendValue(uri, serial);
    }
    if (!path.empty()) {
        uri += ":path=";
        AppendValue(uri, path);
    }
    return uri;
}

}  // namespace quillon
