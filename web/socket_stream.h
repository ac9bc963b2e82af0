#pragma once
// One accepted connection as the HTTP library reads and writes it, with the
// server's bounds kept here rather than trusted to the library: a request's
// line and headers have a byte budget and a deadline (the library bounds a
// header's length, not how many come or how slowly), and a write that the
// client does not take within the write time-out fails, so that a browser
// that stops reading is dropped. One file per platform backs it.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillon::web {

struct StreamBounds {
    std::size_t readBudget = 0;                 // bytes the request may take in all
    std::chrono::milliseconds readDeadline{0};  // from the connection on, to read them in
    std::chrono::milliseconds writeTimeout{0};  // for each write to make headway
};

class SocketStream final : public httplib::Stream {
  public:
    SocketStream(socket_t sock, const StreamBounds& bounds);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_sock; }

  private:
    int MillisecondsLeft() const;

    socket_t m_sock;
    StreamBounds m_bounds;
    std::chrono::steady_clock::time_point m_deadline;
    std::size_t m_read = 0;
    // Read ahead: the library takes a request's head a byte at a time.
    std::vector<char> m_buffer;
    std::size_t m_at = 0;
};

// Waits up to `milliseconds` for the socket to have data (or its end).
bool WaitReadable(socket_t sock, int milliseconds);
bool WaitWritable(socket_t sock, int milliseconds);
// The connection refused for want of room: a short 503 if the socket takes
// it at once, then closed. Never waits.
void Refuse(socket_t sock);
void ShutdownAndClose(socket_t sock);
// One recv or send: bytes moved, 0 at the peer's end, negative on error.
long ReceiveSome(socket_t sock, char* buffer, std::size_t size);
long SendSome(socket_t sock, const char* data, std::size_t size);
// The peer's (or the local) numeric address and port.
bool SocketAddress(socket_t sock, bool peer, std::string& ip, int& port);

}  // namespace quillon::web
