// UDP on POSIX sockets.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/udp_socket.h"

namespace quillon::platform {

bool ResolveIpv4(const std::string& host, std::uint32_t& ipv4Network) {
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
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    m_bound = false;
    return m_fd >= 0;
}

bool UdpSocket::SetReceiveTimeout(std::uint32_t milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::Bind(std::uint32_t ipv4Network, std::uint16_t port, int* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ipv4Network;
    // No SO_REUSEADDR: on Linux it would let a second listener share the
    // port, and a busy port is exactly what the caller wants to hear about.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) {
            *error = m_fd < 0 ? EBADF : errno;
        }
        return false;
    }
    m_bound = false;  // HasLocalAddress asks the system again
    return true;
}

std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool UdpSocket::SendTo(const std::uint8_t* data, std::size_t count, const Ipv4SocketAddress& to) {
    sockaddr_in address{};
    static_assert(sizeof address == sizeof to);
    std::memcpy(&address, &to, sizeof address);
    address.sin_family = AF_INET;
    return sendto(m_fd, data, count, 0, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(count);
}

bool UdpSocket::Connect(const Ipv4SocketAddress& peer, int* error) {
    sockaddr_in address{};
    static_assert(sizeof address == sizeof peer);
    std::memcpy(&address, &peer, sizeof address);
    address.sin_family = AF_INET;
    if (m_fd < 0 ||
        connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) {
            *error = m_fd < 0 ? EBADF : errno;
        }
        return false;
    }
    return true;
}

bool UdpSocket::Send(const std::uint8_t* data, std::size_t count) {
    if (m_fd < 0) {
        return false;
    }
    // Linux hands a connected socket's port-unreachable notice for an earlier
    // datagram to the next call, a send included, which then fails without
    // sending. The notice goes with that failure, so the second try is the
    // real one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t sent = send(m_fd, data, count, 0);
        if (sent >= 0 || errno != ECONNREFUSED) {
            return sent == static_cast<ssize_t>(count);
        }
    }
    return false;
}

bool UdpSocket::HasLocalAddress() {
    if (!m_bound) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        m_bound = getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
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
    // Unbound, nothing can arrive; Windows fails such a read at once, and so do we.
    if (m_fd < 0 || !HasLocalAddress()) {
        return 0;
    }
    // SO_RCVTIMEO rounds up to whole scheduler ticks on Linux; poll keeps the wait short.
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) {
        return 0;
    }
    sockaddr_in from{};
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(m_fd, &message, MSG_DONTWAIT);
    // Linux cuts a datagram that does not fit and says so; it is dropped
    // whole rather than handed up cut. ECONNREFUSED (a port-unreachable
    // notice to a connected socket) leaves the socket as good as before.
    if (n < 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        return 0;
    }
    fromIpv4Network = from.sin_addr.s_addr;
    fromPort = ntohs(from.sin_port);
    return static_cast<std::size_t>(n);
}

bool UdpSocket::IsOpen() const {
    return m_fd >= 0;
}

void UdpSocket::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        m_bound = false;
    }
}

}  // namespace quillon::platform
