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

#include "web/server_limits.h"
#include "web/web_address.h"

namespace quillon::web {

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

// The headers every answer carries: no script, style or image but the
// page's own, no framing, no sniffing, nothing cached (a page may carry the
// control token, and the data is live).
const httplib::Headers& SecurityHeaders();

}  // namespace quillon::web
