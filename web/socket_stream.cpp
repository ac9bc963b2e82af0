/*
 * Feeds the HTTP library from one socket while holding the request to a byte budget and a
 * deadline. A read is served from m_buffer, and only when that is used up does it check both
 * bounds and receive more. m_read counts what came from the socket and m_at what was handed on
 * from the buffer. Writes go straight to the socket.
 */
#include "web/socket_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace quillon::web {

namespace {

constexpr std::size_t kReadAhead = 4096;

}  // namespace

SocketStream::SocketStream(socket_t sock, const StreamBounds& bounds)
    : m_sock(sock),
      m_bounds(bounds),
      m_deadline(std::chrono::steady_clock::now() + bounds.readDeadline) {}

int SocketStream::MillisecondsLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    // Never negative: poll would take a negative time-out as a wait without end.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

bool SocketStream::is_readable() const {
    // Bytes already received stay readable after the deadline or the budget has run out.
    if (m_at < m_buffer.size()) {
        return true;
    }
    const int left = MillisecondsLeft();
    return left > 0 && m_read < m_bounds.readBudget && WaitReadable(m_sock, left);
}

bool SocketStream::is_writable() const {
    return WaitWritable(m_sock, static_cast<int>(m_bounds.writeTimeout.count()));
}

ssize_t SocketStream::read(char* ptr, size_t size) {
    if (m_at == m_buffer.size()) {
        // Past the budget the request is cut short, and the library answers
        // it as a bad one.
        const std::size_t room = m_bounds.readBudget - std::min(m_read, m_bounds.readBudget);
        if (room == 0 || !is_readable()) {
            return -1;
        }
        m_buffer.resize(std::min(kReadAhead, room));
        const long got = ReceiveSome(m_sock, m_buffer.data(), m_buffer.size());
        if (got <= 0) {
            // The buffer was resized before the receive; left as it is, the next read would hand
            // out its zero bytes as data.
            m_buffer.clear();
            m_at = 0;
            return got < 0 ? -1 : 0;
        }
        m_buffer.resize(static_cast<std::size_t>(got));
        m_at = 0;
        m_read += static_cast<std::size_t>(got);
    }
    const std::size_t taken = std::min(size, m_buffer.size() - m_at);
    std::memcpy(ptr, m_buffer.data() + m_at, taken);
    m_at += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
    std::size_t sent = 0;
    // A send may take only part, so the rest is offered again, each time with a fresh write
    // time-out. The result is the full size or -1, even if some bytes went out.
    while (sent < size) {
        if (!is_writable()) {
            return -1;
        }
        const long n = SendSome(m_sock, ptr + sent, size - sent);
        if (n < 0) {
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    if (!SocketAddress(m_sock, true, ip, port)) {
        ip.clear();
        port = 0;
    }
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
    if (!SocketAddress(m_sock, false, ip, port)) {
        ip.clear();
        port = 0;
    }
}

}  // namespace quillon::web
