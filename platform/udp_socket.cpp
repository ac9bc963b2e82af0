#include "platform/udp_socket.h"

#include <cstring>

namespace quillon::platform {

Ipv4SocketAddress MakeIpv4SocketAddress(std::uint16_t port, std::uint32_t ipv4Network) {
    Ipv4SocketAddress a;
    a.family = 2;  // AF_INET, the same number on every system we build for
    a.port = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF)};
    std::memcpy(a.address.data(), &ipv4Network, 4);
    return a;
}

}  // namespace quillon::platform
