/*
 * Turns the text an operator or a browser supplies about a page's address into checked values, and
 * makes and compares the control tokens. The functions keep no state between calls. A listen
 * address is split into host and port for the server and turned back into a URL to open, while the
 * loopback checks judge a peer address or a Host header by its text alone, without resolving a
 * name.
 */
#include "web/web_address.h"

#include <charconv>

#include "platform/random.h"

namespace quillon::web {

bool ParseListenAddress(std::string_view text, std::string& address, int& port,
                        std::string* error) {
    // Text without a colon is all port, so "8080" keeps this default host. The outputs are
    // assigned only after the port has passed, so a failure leaves address and port untouched.
    std::string_view host = "127.0.0.1";
    std::string_view number = text;
    if (text.starts_with('[')) {
        const std::size_t end = text.find("]:");
        if (end == std::string_view::npos || end == 1) {
            *error = "write an IPv6 address as [ADDRESS]:PORT, e.g. [::1]:8080";
            return false;
        }
        host = text.substr(1, end - 1);
        number = text.substr(end + 2);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            *error = "write an IPv6 address in brackets, e.g. [::1]:8080";
            return false;
        }
        host = text.substr(0, colon);
        number = text.substr(colon + 1);
        if (host.empty()) {
            *error = "no address before the ':'";
            return false;
        }
    }
    // Requiring stop to equal end rejects trailing characters such as "80x". A number too large
    // for unsigned fails in from_chars, and 70000 parses but fails the range check.
    unsigned value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, failed] = std::from_chars(number.data(), end, value);
    if (number.empty() || failed != std::errc() || stop != end || value > 65535) {
        *error = "the port is a number from 0 (any free one) to 65535";
        return false;
    }
    address = std::string(host);
    port = static_cast<int>(value);
    return true;
}

namespace {

// Four decimal numbers of 0 to 255, the first 127; nothing else (a host
// name may begin with "127.").
bool IsLoopbackIpv4(std::string_view address) {
    int octets = 0;
    while (octets < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Reading up to four digits lets an overlong group be seen and refused, while value stays
        // at 9999 or less and cannot overflow.
        while (digits < address.size() && digits < 4 && address[digits] >= '0' &&
               address[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(address[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (octets == 0 && value != 127)) {
            return false;
        }
        address.remove_prefix(digits);
        ++octets;
        if (octets < 4) {
            if (!address.starts_with('.')) {
                return false;
            }
            address.remove_prefix(1);
        }
    }
    return address.empty();
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
    if (address.starts_with("::ffff:")) {
        address.remove_prefix(7);
    }
    return address == "::1" || IsLoopbackIpv4(address);
}

bool IsLoopbackHost(std::string_view host) {
    if (host.starts_with('[')) {
        const std::size_t end = host.find(']');
        if (end == std::string_view::npos) {
            return false;
        }
        // "[::1]:8080" becomes "::1" here; the brackets keep the address's own colons apart from
        // the port's.
        host = host.substr(1, end - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return host == "localhost" || IsLoopbackAddress(host);
}

bool TokenEquals(std::string_view given, std::string_view expected) {
    // The length is no secret (every token is 32 digits, or the
    // operator's own); the bytes are.
    unsigned difference = given.size() == expected.size() ? 0U : 1U;
    // The loop's length depends on expected alone. A shorter given is padded with zero bytes, and
    // a longer one has already set difference.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(g) ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected token matches nothing, not even an empty given.
    return difference == 0 && !expected.empty();
}

std::string NewToken() {
    unsigned char bytes[16];
    if (!platform::SecureRandom(bytes, sizeof bytes)) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High digit first: byte 0x3F adds "3" and then "f".
        token += kDigits[b >> 4];
        token += kDigits[b & 0xF];
    }
    return token;
}

std::string BrowserUrl(const std::string& address, int port) {
    std::string host = address;
    if (address == "0.0.0.0" || address == "::" || address.empty()) {
        host = "127.0.0.1";
    } else if (address.find(':') != std::string::npos) {
        host = "[" + address + "]";
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace quillon::web
