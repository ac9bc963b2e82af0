#pragma once
// An IPv4 datagram socket, unbound until its first send, an explicit Bind
// (the simulator listens on a fixed port) or a Connect (the link to a
// device).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::platform {

// The 16-byte IPv4 socket address as it goes to the system: family, port and
// address in network byte order, 8 bytes of zero.
struct Ipv4SocketAddress {
    std::uint16_t family = 0;
    std::array<std::uint8_t, 2> port{};
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 8> zero{};
};
static_assert(sizeof(Ipv4SocketAddress) == 16);

// Fills the address: family AF_INET, port in host order turned to network
// order, ipv4 already in network order stored unchanged.
Ipv4SocketAddress MakeIpv4SocketAddress(std::uint16_t port, std::uint32_t ipv4Network);

// The IPv4 address in network byte order of a dotted quad or a host name.
bool ResolveIpv4(const std::string& host, std::uint32_t& ipv4Network);

class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // On Windows each Create starts Windows Sockets and each Close of a
    // created socket ends them, so the two stay balanced.
    bool Create();
    // Binds to the address (network order; 0 is any) and port (0: one the
    // system picks, which LocalPort then tells). On failure the errno value
    // goes to *error when given.
    bool Bind(std::uint32_t ipv4Network, std::uint16_t port, int* error = nullptr);
    // The bound port in host order; 0 while the socket has none.
    std::uint16_t LocalPort() const;
    // The system's own receive time-out; reads also bound their wait themselves.
    bool SetReceiveTimeout(std::uint32_t milliseconds);
    bool SendTo(const std::uint8_t* data, std::size_t count, const Ipv4SocketAddress& to);
    // Takes this one peer, on a port the system picks if none is bound: the
    // system then drops every datagram from another address or port. On
    // failure the errno value goes to *error when given; the socket may be
    // bound all the same.
    bool Connect(const Ipv4SocketAddress& peer, int* error = nullptr);
    // One datagram to the connected peer.
    bool Send(const std::uint8_t* data, std::size_t count);
    // One datagram into buffer: its size, or 0 when none came within waitMs,
    // when it was longer than capacity (it is dropped whole), on error, and at
    // once while the socket has no local address yet (nothing sent so far).
    // On a connected socket, the notice that an earlier datagram found no
    // listener (port unreachable) reads as nothing, and is gone once read.
    // The sender's IPv4 address, network order, goes to fromIpv4Network.
    std::size_t ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, int waitMs,
                            std::uint32_t& fromIpv4Network);
    // The same, also giving the sender's port in host order, so that a
    // listener can answer whoever asked (MakeIpv4SocketAddress, then SendTo).
    std::size_t ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, int waitMs,
                            std::uint32_t& fromIpv4Network, std::uint16_t& fromPort);
    void Close();
    bool IsOpen() const;

  private:
    bool HasLocalAddress();

#ifdef _WIN32
    std::uintptr_t m_socket = ~std::uintptr_t{0};  // SOCKET; INVALID_SOCKET while closed
#else
    int m_fd = -1;
#endif
    bool m_bound = false;
};

}  // namespace quillon::platform
