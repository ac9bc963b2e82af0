#include "web/http_server.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/random.h"
#include "web/embedded_files.h"
#include "web/socket_stream.h"

namespace quillon::web {
namespace {

// Set on the listening thread while a connection the queue has no room for
// is handed over: it is refused rather than served.
thread_local bool t_refusing = false;

// httplib's own pool queues without end; this one holds at most `capacity`
// connections waiting, and refuses the next one there and then.
class BoundedQueue : public httplib::TaskQueue {
  public:
    // The workers start in the constructor's body, when the lock, the queue and the flag they use
    // are already initialized.
    BoundedQueue(unsigned threads, unsigned capacity) : m_capacity(capacity) {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    ~BoundedQueue() override { Close(); }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Only waiting jobs count towards the capacity, since a worker takes its job out before
    // running it. With 4 threads and a capacity of 2, four connections can be served and two wait;
    // the seventh is refused. The refusal runs after the lock is released, so workers can go on
    // taking jobs meanwhile.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard guard(m_lock);
            if (!m_shutdown && m_jobs.size() < m_capacity) {
                m_jobs.push_back(std::move(fn));
                m_ready.notify_one();
                return;
            }
        }
        RunRefusing(fn);
    }

    void shutdown() override { Close(); }

  private:
    // Reached from both shutdown() and the destructor; the flag makes the second call return, so
    // no thread is joined twice. The joins come after the lock is released, because the workers
    // need it to empty the queue.
    void Close() {
        {
            std::lock_guard guard(m_lock);
            if (m_shutdown) {
                return;
            }
            m_shutdown = true;
        }
        m_ready.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }

    // The job runs to its end on the calling thread, so process_and_close_socket sees this
    // thread's flag and no other connection is affected.
    static void RunRefusing(const std::function<void()>& fn) {
        t_refusing = true;
        fn();
        t_refusing = false;
    }

    void Work() {
        for (;;) {
            std::function<void()> fn;
            bool refuse = false;
            {
                std::unique_lock lock(m_lock);
                m_ready.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
                // After the wait, an empty queue can only mean shutdown. A worker leaves only
                // then, so jobs left at shutdown are still run and their sockets closed.
                if (m_jobs.empty()) {
                    return;
                }
                fn = std::move(m_jobs.front());
                m_jobs.pop_front();
                // Connections still waiting when the server stops are closed,
                // not served.
                refuse = m_shutdown;
            }
            if (refuse) {
                RunRefusing(fn);
            } else {
                fn();
            }
        }
    }

    const std::size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_shutdown = false;
};

// The library reads a route as a regular expression, so special characters are escaped to match
// only themselves: "/station.js" becomes "/station\.js", which does not match "/stationxjs".
std::string PathPattern(std::string_view path) {
    std::string pattern;
    for (const char c : path) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

}  // namespace

// The library's connection handling, with the stream bounded as
// socket_stream.h says and one request a connection: a page makes few, and
// a connection kept open between them would hold a thread.
class BoundedServer : public httplib::Server {
  public:
    explicit BoundedServer(const ServerLimits& limits) : m_limits(limits) {}
    // Atomic because the listening thread, and workers emptying the queue at shutdown, add to it
    // while Refused() may read it from another thread.
    std::atomic<std::size_t> refused{0};

  private:
    bool process_and_close_socket(socket_t sock) override {
        if (t_refusing) {
            ++refused;
            Refuse(sock);
            return true;
        }
        // The bounds are built anew for each connection, so one client's reading does not use up
        // another's budget.
        StreamBounds bounds;
        bounds.readBudget = m_limits.maxRequest;
        bounds.readDeadline = m_limits.readDeadline;
        bounds.writeTimeout = m_limits.writeTimeout;
        SocketStream stream(sock, bounds);
        bool closed = false;
        // The true tells the library to close after this response. What it reports in closed is
        // not needed, as the socket is closed below in either case.
        const bool served = stream.is_readable() && process_request(stream, true, closed, nullptr);
        ShutdownAndClose(sock);
        return served;
    }

    ServerLimits m_limits;
};

// The policy starts from 'none' and opens scripts, styles, images and connections to the page's
// own origin only. Inline scripts and styles are therefore blocked and must be put in files of
// their own.
const httplib::Headers& SecurityHeaders() {
    static const httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

HttpServer::HttpServer(const ServerLimits& limits)
    : m_limits(limits), m_server(std::make_unique<BoundedServer>(limits)) {
    // The library calls this when it begins to listen and owns the queue it gets. The lambda reads
    // m_limits through this, so the HttpServer must outlive the listening.
    m_server->new_task_queue = [this] {
        return new BoundedQueue(m_limits.threads, m_limits.queue);
    };
    m_server->set_default_headers(SecurityHeaders());
    m_server->set_payload_max_length(m_limits.maxBody);
    m_server->set_keep_alive_max_count(1);
    // Cut to whole seconds, but at least one: 2500 ms gives 2 s, 400 ms gives 1 s. The
    // SocketStream gets the same limit unrounded.
    m_server->set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(
        std::max(m_limits.writeTimeout, std::chrono::milliseconds(1000))));
    // A body without a length would be read until the client closes (or
    // the deadline): a request that sends one is answered at once.
    m_server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const bool sendsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
        // A chunked body marks its own end, so it passes without a length. Handled ends the
        // routing here, and no registered handler sees the request.
        if (sendsBody && !req.has_header("Content-Length") &&
            req.get_header_value("Transfer-Encoding") != "chunked") {
            res.status = 411;
            res.set_content("411\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A short body for every error that a handler left without one, so
    // that no library page names itself; the library calls this for every
    // status from 400 on, a handler's own reason included.
    m_server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        }
    });
    // The exception's text is kept out of the answer. The body set here is not empty, so the error
    // handler leaves it alone.
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.set_content("500\n", "text/plain; charset=utf-8");
        });
}

// The thread must be joined before the members go: it uses m_server, and destroying a joinable
// std::thread ends the program.
HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Get(std::string_view path, Handler handler) {
    m_server->Get(PathPattern(path), std::move(handler));
}

void HttpServer::Post(std::string_view path, Handler handler) {
    m_server->Post(PathPattern(path), std::move(handler));
}

// The name is looked up once, at registration, and the handler keeps the pointer, so the entry
// must stay in place while the server runs. An unknown name adds no route.
void HttpServer::ServeEmbedded(std::string_view path, std::string_view name) {
    const EmbeddedFile* file = FindEmbedded(name);
    if (file == nullptr) {
        return;
    }
    Get(path, [file](const httplib::Request&, httplib::Response& res) {
        res.set_content(file->data == nullptr ? "" : std::string(file->Bytes()), file->contentType);
    });
}

// Binding happens on the caller's thread, so a failure can be returned at once. On success m_port
// holds the real port, also when 0 asked for any free one. On failure no thread is started and
// error, which must not be null, is filled in.
bool HttpServer::Start(const std::string& address, int port, std::string* error) {
    int bound = -1;
    if (port == 0) {
        bound = m_server->bind_to_any_port(address);
    } else if (m_server->bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) +
                 " (the address is not this machine's, or the port is taken)";
        return false;
    }
    m_port = bound;
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        // Lets Stop() leave its wait when the loop has ended by itself, since is_running() would
        // then stay false.
        m_listenEnded = true;
    });
    return true;
}

// May be called again, or without a Start: the thread is then not joinable and only the flag is
// set.
void HttpServer::Stop() {
    m_stopping = true;
    if (m_thread.joinable()) {
        // The library's stop may come before its listening loop started:
        // it then has nothing to stop, and the loop would run on.
        while (!m_server->is_running() && !m_listenEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_server->stop();
        m_thread.join();
    }
}

std::size_t HttpServer::Refused() const {
    return m_server->refused.load();
}

// Compares whole names, case included. The loop variable is a reference, so the returned pointer
// is to the table's own entry.
const EmbeddedFile* FindEmbedded(std::string_view name) {
    for (const EmbeddedFile& file : EmbeddedFiles()) {
        if (name == file.name) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace quillon::web
