#include "links/link_uri.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/udp_socket.h"

namespace quillon {
namespace {

constexpr std::uint32_t kBaudRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                        57600, 115200, 230400, 460800, 921600};

template <typename T>
bool ParseNumber(std::string_view text, int base, T max, T& value) {
    if (text.empty()) {
        return false;
    }
    unsigned long long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    if (ec != std::errc{} || end != text.data() + text.size() || parsed > max) {
        return false;
    }
    value = static_cast<T>(parsed);
    return true;
}

std::optional<LinkTarget> Fail(std::string* error, std::string_view uri, const std::string& why) {
    if (error != nullptr) {
        *error = "bad link '" + std::string(uri) + "': " + why + " (use " + LINK_URI_FORMS + ")";
    }
    return std::nullopt;
}

}  // namespace

std::optional<LinkTarget> ParseLinkUri(std::string_view uri, std::string* error) {
    LinkTarget target;
    const std::size_t colon = uri.find(':');
    const std::string_view scheme = uri.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view{} : uri.substr(colon + 1);
    const bool hasRest = colon != std::string_view::npos;

    if (scheme == "usb") {
        target.kind = LINK_USB_HID;
        if (!hasRest) {
            return target;
        }
        const std::size_t sep = rest.find(':');
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        if (sep == std::string_view::npos || rest.size() - sep - 1 > 4 || sep > 4 ||
            !ParseNumber<std::uint16_t>(rest.substr(0, sep), 16, 0xFFFF, vid) ||
            !ParseNumber<std::uint16_t>(rest.substr(sep + 1), 16, 0xFFFF, pid)) {
            return Fail(error, uri, "USB ids are two hex numbers of up to 4 digits, VVVV:PPPP");
        }
        target.vendorId = vid;
        target.productId = pid;
        return target;
    }

    if (scheme == "serial") {
        target.kind = LINK_SERIAL;
        std::string_view path = rest;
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
        if (!platform::ResolveIpv4(target.udpHost, target.ipv4Address)) {
            return Fail(error, uri,
                        "cannot find the IPv4 address of host '" + target.udpHost + "'");
        }
        return target;
    }

    return Fail(error, uri, "unknown link kind '" + std::string(scheme) + "'");
}

}  // namespace quillon
