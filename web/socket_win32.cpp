// The connection's system calls on Windows Sockets 2 (started by the HTTP
// library itself).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "web/socket_stream.h"

namespace quillon::web {

namespace {

// Winsock takes lengths as int. A larger size is cut to INT_MAX, not refused, so callers must go
// by the count returned, as SocketStream::write does in its loop.
int Chunk(std::size_t size) {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

bool Wait(socket_t sock, short events, int milliseconds) {
    WSAPOLLFD entry{sock, events, 0};
    // WSAPoll gives 0 on a time-out and a negative value on an error; both read as not ready.
    return ::WSAPoll(&entry, 1, milliseconds) > 0;
}

}  // namespace

bool WaitReadable(socket_t sock, int milliseconds) {
    return Wait(sock, POLLRDNORM, milliseconds);
}

bool WaitWritable(socket_t sock, int milliseconds) {
    return Wait(sock, POLLWRNORM, milliseconds);
}

long ReceiveSome(socket_t sock, char* buffer, std::size_t size) {
    // SOCKET_ERROR is -1, so the result already has the form callers expect: a count, 0 at the
    // peer's end, or negative.
    return ::recv(sock, buffer, Chunk(size), 0);
}

long SendSome(socket_t sock, const char* data, std::size_t size) {
    return ::send(sock, data, Chunk(size), 0);
}

bool SocketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    // In and out: the room in address before the call, the size used after it, passed on to
    // getnameinfo.
    int length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) {
        return false;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    ip = host;
    const char* end = service + std::strlen(service);
    // Anything left over after the digits makes this false, with ip already overwritten.
    return std::from_chars(service, end, port).ptr == end;
}

void Refuse(socket_t sock) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // A fresh connection's send buffer is empty: this short answer goes
    // without waiting.
    (void)::send(sock, kBusy, static_cast<int>(sizeof kBusy - 1), 0);
    // The socket is closed whether or not the answer went out, so the caller must not use it
    // again.
    ShutdownAndClose(sock);
}

// A Winsock handle is released with closesocket, not close. Shutting down both directions first
// ends the connection itself.
void ShutdownAndClose(socket_t sock) {
    (void)::shutdown(sock, SD_BOTH);
    (void)::closesocket(sock);
}

}  // namespace quillon::web
