#pragma once
// A UDP socket bound on a loopback address, playing the device. Built on the
// platform's own socket, so that it runs wherever the links do.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/udp_socket.h"

#ifndef _WIN32
#include <netinet/in.h>
#endif

namespace quillon::test {

class UdpPeer {
  public:
    explicit UdpPeer(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        m_ok = platform::ResolveIpv4(address, m_address) && m_socket.Create() &&
               m_socket.Bind(m_address, port);
    }

    bool Ok() const { return m_ok; }
    std::uint16_t Port() const { return m_socket.LocalPort(); }
    std::uint32_t AddressNetwork() const { return m_address; }

    // One datagram, or nothing within the wait; remembers who sent it.
    std::vector<std::uint8_t> Receive(int waitMs = 2000) {
        std::vector<std::uint8_t> buffer(65536);
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        const std::size_t n =
            m_socket.ReceiveFrom(buffer.data(), buffer.size(), waitMs, from, fromPort);
        buffer.resize(n);
        if (n > 0) {
            m_lastSender = platform::MakeIpv4SocketAddress(fromPort, from);
        }
        return buffer;
    }

    bool SendTo(const platform::Ipv4SocketAddress& to, const std::vector<std::uint8_t>& data) {
        return m_socket.SendTo(data.data(), data.size(), to);
    }
#ifndef _WIN32
    bool SendTo(const sockaddr_in& to, const std::vector<std::uint8_t>& data) {
        platform::Ipv4SocketAddress a;
        std::memcpy(static_cast<void*>(&a), &to, sizeof a);
        return SendTo(a, data);
    }
#endif
    bool Reply(const std::vector<std::uint8_t>& data) {
        return SendTo(m_lastSender, data);
    }
    const platform::Ipv4SocketAddress& LastSender() const {
        return m_lastSender;
    }

  private:
    platform::UdpSocket m_socket;
    std::uint32_t m_address = 0;
    bool m_ok = false;
    platform::Ipv4SocketAddress m_lastSender{};
};

}  // namespace quillon::test
