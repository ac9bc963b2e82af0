// UDP on Windows Sockets 2.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/udp_socket.h"

namespace quillon::platform {
namespace {

constexpr WORD kWinsockVersion = 0x0202;

SOCKET Native(std::uintptr_t s) {
    return static_cast<SOCKET>(s);
}

// Balanced start and end of Windows Sockets around a single call.
class ScopedWinsock {
  public:
    ScopedWinsock() { m_started = WSAStartup(kWinsockVersion, &m_data) == 0; }
    ~ScopedWinsock() {
        if (m_started) {
            WSACleanup();
        }
    }
    ScopedWinsock(const ScopedWinsock&) = delete;
    ScopedWinsock& operator=(const ScopedWinsock&) = delete;

  private:
    WSADATA m_data{};
    bool m_started = false;
};

}  // namespace

bool ResolveIpv4(const std::string& host, std::uint32_t& ipv4Network) {
    const ScopedWinsock winsock;
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        ipv4Network = parsed.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    ipv4Network = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

bool UdpSocket::Create() {
    Close();
    WSADATA data{};
    // A failed start-up is not reported by itself: the socket call fails.
    const bool started = WSAStartup(kWinsockVersion, &data) == 0;
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        if (started) {
            WSACleanup();
        }
        return false;
    }
    m_socket = static_cast<std::uintptr_t>(s);
    m_bound = false;
    return true;
}

bool UdpSocket::IsOpen() const {
    return Native(m_socket) != INVALID_SOCKET;
}

bool UdpSocket::SetReceiveTimeout(std::uint32_t milliseconds) {
    const DWORD value = milliseconds;
    return setsockopt(Native(m_socket), SOL_SOCKET, SO_RCVTIMEO,
                      reinterpret_cast<const char*>(&value), sizeof value) != SOCKET_ERROR;
}

bool UdpSocket::Bind(std::uint32_t ipv4Network, std::uint16_t port, int* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ipv4Network;
    // SO_EXCLUSIVEADDRUSE: no other program can take the port from under us.
    const BOOL exclusive = TRUE;
    if (IsOpen()) {
        setsockopt(Native(m_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    }
    if (!IsOpen() || bind(Native(m_socket), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == SOCKET_ERROR) {
        if (error != nullptr) {
            *error = IsOpen() ? WSAGetLastError() : WSAENOTSOCK;
        }
        return false;
    }
    m_bound = false;  // HasLocalAddress asks the system again
    return true;
}

std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_in local{};
    int size = sizeof local;
    if (!IsOpen() ||
        getsockname(Native(m_socket), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool UdpSocket::SendTo(const std::uint8_t* data, std::size_t count, const Ipv4SocketAddress& to) {
    if (!IsOpen() || count > 0x7FFFFFFF) {
        return false;
    }
    sockaddr_in address{};
    static_assert(sizeof address == sizeof to);
    std::memcpy(&address, &to, sizeof address);
    address.sin_family = AF_INET;
    return sendto(Native(m_socket), reinterpret_cast<const char*>(data), static_cast<int>(count), 0,
                  reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<int>(count);
}

bool UdpSocket::Connect(const Ipv4SocketAddress& peer, int* error) {
    sockaddr_in address{};
    static_assert(sizeof address == sizeof peer);
    std::memcpy(&address, &peer, sizeof address);
    address.sin_family = AF_INET;
    if (!IsOpen() || connect(Native(m_socket), reinterpret_cast<const sockaddr*>(&address),
                             sizeof address) == SOCKET_ERROR) {
        if (error != nullptr) {
            *error = IsOpen() ? WSAGetLastError() : WSAENOTSOCK;
        }
        return false;
    }
    return true;
}

bool UdpSocket::Send(const std::uint8_t* data, std::size_t count) {
    if (!IsOpen() || count > 0x7FFFFFFF) {
        return false;
    }
    // A port-unreachable notice for an earlier datagram can fail the next
    // call, a send included (WSAECONNRESET; WSAECONNREFUSED under Wine); the
    // notice goes with that failure, so the second try is the real one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int sent =
            send(Native(m_socket), reinterpret_cast<const char*>(data), static_cast<int>(count), 0);
        if (sent != SOCKET_ERROR) {
            return sent == static_cast<int>(count);
        }
        const int error = WSAGetLastError();
        if (error != WSAECONNRESET && error != WSAECONNREFUSED) {
            return false;
        }
    }
    return false;
}

bool UdpSocket::HasLocalAddress() {
    if (!m_bound) {
        sockaddr_in local{};
        int size = sizeof local;
        m_bound = getsockname(Native(m_socket), reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                  local.sin_port != 0;
    }
    return m_bound;
}

std::size_t UdpSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, int waitMs,
                                   std::uint32_t& fromIpv4Network) {
    std::uint16_t fromPort = 0;
    return ReceiveFrom(buffer, capacity, waitMs, fromIpv4Network, fromPort);
}

std::size_t UdpSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, int waitMs,
                                   std::uint32_t& fromIpv4Network, std::uint16_t& fromPort) {
    // Unbound, recvfrom fails at once (WSAEINVAL); so does this.
    if (!IsOpen() || !HasLocalAddress()) {
        return 0;
    }
    // select bounds the wait even where the socket's own time-out is longer.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(m_socket), &readable);
    timeval wait{};
    wait.tv_sec = waitMs / 1000;
    wait.tv_usec = (waitMs % 1000) * 1000;
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
        return 0;
    }
    sockaddr_in from{};
    int fromSize = sizeof from;
    const int room = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    const int n = recvfrom(Native(m_socket), reinterpret_cast<char*>(buffer), room, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromSize);
    // SOCKET_ERROR covers a datagram longer than the buffer (WSAEMSGSIZE: the
    // system has dropped the rest, so it is dropped whole) and the port
    // unreachable notices Windows hands to a UDP socket (WSAECONNRESET;
    // WSAECONNREFUSED under Wine), after which the socket is as good as before.
    if (n == SOCKET_ERROR) {
        return 0;
    }
    fromIpv4Network = from.sin_addr.s_addr;
    fromPort = ntohs(from.sin_port);
    return static_cast<std::size_t>(n);
}

void UdpSocket::Close() {
    if (IsOpen()) {
        closesocket(Native(m_socket));
        WSACleanup();
        m_socket = static_cast<std::uintptr_t>(INVALID_SOCKET);
        m_bound = false;
    }
}

}  // namespace quillon::platform
