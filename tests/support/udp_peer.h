#pragma once
// A UDP socket bound on a loopback address, playing the device.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::test {

class UdpPeer {
  public:
    explicit UdpPeer(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t size = sizeof m_local;
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_local), &size);
            m_ok = true;
        }
    }
    ~UdpPeer() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool Ok() const { return m_ok; }
    std::uint16_t Port() const { return ntohs(m_local.sin_port); }
    std::uint32_t AddressNetwork() const { return m_local.sin_addr.s_addr; }

    // One datagram, or nothing within the wait; remembers who sent it.
    std::vector<std::uint8_t> Receive(int waitMs = 2000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) {
            return {};
        }
        std::vector<std::uint8_t> buffer(65536);
        socklen_t size = sizeof m_lastSender;
        const ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&m_lastSender), &size);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

    bool SendTo(const sockaddr_in& to, const std::vector<std::uint8_t>& data) {
        return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(data.size());
    }
    bool Reply(const std::vector<std::uint8_t>& data) { return SendTo(m_lastSender, data); }
    const sockaddr_in& LastSender() const { return m_lastSender; }

  private:
    int m_fd = -1;
    bool m_ok = false;
    sockaddr_in m_local{};
    sockaddr_in m_lastSender{};
};

}  // namespace quillon::test
