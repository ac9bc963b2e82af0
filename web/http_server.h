#pragma once
// The embedded HTTP server the pages are served from, safe to leave running
// beside a station: a fixed number of threads and a bounded queue (a
// connection beyond both is refused at once), bounded requests, time-outs
// for slow or silent clients, security headers on every answer, and only
// routes the program registered, each from memory: no path ever reaches
// the disk. Routes are registered by whoever serves (the station's page,
// a records dashboard), before Start.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quillon::web {

struct ServerLimits {
    unsigned threads = 8;  // requests served at once; a page's event stream holds one
    unsigned queue = 8;    // connections waiting for a thread; one more is refused
    std::size_t maxBody = 4096;
    // The request line and headers, and the body, in all.
    std::size_t maxRequest = std::size_t{32} * 1024;
    // From the connection on, for the whole request to arrive.
    std::chrono::milliseconds readDeadline{10000};
    // For a write to make headway: a client that stops reading is dropped.
    std::chrono::milliseconds writeTimeout{5000};
};

class BoundedServer;

class HttpServer {
  public:
    using Handler = httplib::Server::Handler;

    explicit HttpServer(const ServerLimits& limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // `path` is matched whole, as written.
    void Get(std::string_view path, Handler handler);
    void Post(std::string_view path, Handler handler);
    // Serves the embedded file `name` (web/page/NAME) at `path`.
    void ServeEmbedded(std::string_view path, std::string_view name);

    // Binds to `address` (a numeric IPv4 or IPv6 address or a host name)
    // and `port` (0: any free one), and serves on a thread of its own.
    bool Start(const std::string& address, int port, std::string* error);
    int Port() const { return m_port; }
    // Ends every connection (a page's stream at its next wait) and joins
    // the threads.
    void Stop();
    bool Stopping() const { return m_stopping.load(); }
    // Connections refused for want of room, since the start.
    std::size_t Refused() const;

  private:
    ServerLimits m_limits;
    std::unique_ptr<BoundedServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_listenEnded{false};
};

// [ADDRESS:]PORT as an operator writes it: 8080, 0 (any free port),
// 0.0.0.0:8080, station-3:8080, [::1]:8080. Without an address, 127.0.0.1:
// only this machine.
bool ParseListenAddress(std::string_view text, std::string& address, int& port, std::string* error);

// The URL a browser on this machine opens for a server on `address`:`port`:
// 127.0.0.1 for one that listens on every address, an IPv6 one in brackets.
std::string BrowserUrl(const std::string& address, int port);

// The headers every answer carries: no script, style or image but the
// page's own, no framing, no sniffing, nothing cached (a page may carry the
// control token, and the data is live).
const httplib::Headers& SecurityHeaders();

// 127.0.0.0/8 and ::1, also as an IPv4-mapped IPv6 address.
bool IsLoopbackAddress(std::string_view address);
// A Host header that names this machine's loopback: localhost, a loopback
// address, with or without a port. A page asked for under any other name
// may come from a site that rebinds its name to 127.0.0.1.
bool IsLoopbackHost(std::string_view host);
// Compares every byte whatever the first difference, so that the time
// taken tells nothing of how much of a guess was right.
bool TokenEquals(std::string_view given, std::string_view expected);
// 128 bits from the operating system, as 32 hex digits; empty when the
// system gave none.
std::string NewToken();

}  // namespace quillon::web
