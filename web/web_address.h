#pragma once
// Addresses, URLs and control tokens of the pages: what a command reads and
// prints about a page before and beside serving it. No HTTP library here.

#include <string>
#include <string_view>

namespace quillon::web {

// [ADDRESS:]PORT as an operator writes it: 8080, 0 (any free port),
// 0.0.0.0:8080, station-3:8080, [::1]:8080. Without an address, 127.0.0.1:
// only this machine.
bool ParseListenAddress(std::string_view text, std::string& address, int& port, std::string* error);

// The URL a browser on this machine opens for a server on `address`:`port`:
// 127.0.0.1 for one that listens on every address, an IPv6 one in brackets.
std::string BrowserUrl(const std::string& address, int port);

// 127.0.0.0/8 and ::1, also as an IPv4-mapped IPv6 address.
bool IsLoopbackAddress(std::string_view address);
// A Host header that names this machine's loopback: localhost, a loopback
// address, with or without a port. A page asked for under any other name
// may come from a site that rebinds its name to 127.0.0.1.
bool IsLoopbackHost(std::string_view host);
// Compares every byte whatever the first difference, so that the time
// taken tells nothing of how much of a guess was right.
bool TokenEquals(std::string_view given, std::string_view expected);
// 128 bits from the operating system, as 32 hex digits; empty when the
// system gave none.
std::string NewToken();

}  // namespace quillon::web
