#pragma once
// The byte stream in UDP datagrams to and from one IPv4 address and port:
// each write is one datagram, each read takes at most one, waiting 10 ms.

#include <cstdint>

#include "platform/udp_socket.h"

namespace quillon {

inline constexpr std::uint32_t UDP_READ_WAIT_MS = 10;

class CUdpLink {
  public:
    CUdpLink() = default;
    ~CUdpLink() { Close(); }
    CUdpLink(const CUdpLink&) = delete;
    CUdpLink& operator=(const CUdpLink&) = delete;

    // udpPort in host order; ipv4Address in network order, kept as it is.
    bool Open(std::uint16_t udpPort, std::uint32_t ipv4Address);
    bool IsOpen() const { return m_socket.IsOpen(); }
    void Close();
    bool Write(const std::uint8_t* bytes, std::int32_t count);
    // One datagram from the device's address and port, or 0 (none within
    // 10 ms, one longer than capacity, one from anywhere else, a notice that
    // nothing listens at the device's port).
    std::uint16_t Read(std::uint8_t* buffer, std::int32_t capacity);

    const platform::Ipv4SocketAddress& Destination() const { return m_destination; }

  private:
    platform::UdpSocket m_socket;
    platform::Ipv4SocketAddress m_destination;
    bool m_connected = false;
};

}  // namespace quillon
