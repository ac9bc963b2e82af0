// The connection's system calls on POSIX sockets.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "web/socket_stream.h"

namespace quillon::web {

namespace {

// True also when poll reports an error or a hang-up, which it does unasked; the recv or send that
// follows then returns the failure. A time-out gives false, but a signal is not taken for one.
bool Wait(socket_t sock, short events, int milliseconds) {
    pollfd entry{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

}  // namespace

bool WaitReadable(socket_t sock, int milliseconds) {
    return Wait(sock, POLLIN, milliseconds);
}

bool WaitWritable(socket_t sock, int milliseconds) {
    return Wait(sock, POLLOUT, milliseconds);
}

// Retrying after a signal means that a negative result is a failure of the socket itself, while 0
// stays the peer's orderly end.
long ReceiveSome(socket_t sock, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(sock, buffer, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(got);
    }
}

long SendSome(socket_t sock, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL: a browser that went away fails the write rather than
        // raising SIGPIPE.
        const ssize_t sent = ::send(sock, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(sent);
    }
}

bool SocketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    // Goes in as the room available and comes back as the address's real size, which getnameinfo
    // needs to tell IPv4 from IPv6.
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) {
        return false;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid a name lookup and give the port as digits, which from_chars can
    // read.
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    ip = host;
    const char* end = service + std::strlen(service);
    // True only if the digits run to the end. ip is already assigned by then, so a caller must
    // discard both on false, as SocketStream does.
    return std::from_chars(service, end, port).ptr == end;
}

void Refuse(socket_t sock) {
    // Sent without its terminating NUL, hence the size less one.
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ShutdownAndClose(sock);
}

void ShutdownAndClose(socket_t sock) {
    (void)::shutdown(sock, SHUT_RDWR);
    (void)::close(sock);
}

}  // namespace quillon::web
