#include "web/station_page.h"

#include <charconv>
#include <memory>
#include <thread>

#include "web/embedded_files.h"

namespace quillon::web {
namespace {

// Where the page's HTML takes the token (web/page/station.html).
constexpr std::string_view kTokenMark = "@CONTROL_TOKEN@";
constexpr std::chrono::milliseconds kWaitSlice{250};

std::string JsonAnswer(bool ok, std::string_view error = {}) {
    return ok ? std::string("{\"ok\":true}\n")
              : "{\"ok\":false,\"error\":\"" + std::string(error) + "\"}\n";
}

// Unique to this run, so that a page left open from an earlier run on the
// same port starts over rather than continue from a stranger's id.
std::string StreamName() {
    std::string name = NewToken().substr(0, 12);
    if (name.empty()) {
        name = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                              std::chrono::microseconds(1));
    }
    return name;
}

}  // namespace

struct StationPage::Cursor {
    std::uint64_t last = 0;
    bool first = true;
    bool foreign = false;  // its Last-Event-ID came from another run
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
};

bool PageCarriesToken(std::string_view peer, std::string_view host) {
    return IsLoopbackAddress(peer) && IsLoopbackHost(host);
}

StationPage::StationPage(StationPageOptions options)
    : m_options(std::move(options)),
      m_stream(StreamName()),
      m_hub(m_options.endedKept),
      m_server(m_options.limits) {
    m_server.Get("/",
                 [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
    m_server.ServeEmbedded("/station.js", "station.js");
    m_server.ServeEmbedded("/station.css", "station.css");
    m_server.Get("/events",
                 [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    m_server.Post("/control/finish", [this](const httplib::Request& req, httplib::Response& res) {
        Control(req, res, 1);
    });
    m_server.Post("/control/stop", [this](const httplib::Request& req, httplib::Response& res) {
        Control(req, res, 2);
    });
}

StationPage::~StationPage() {
    Finish(std::chrono::milliseconds(0));
}

bool StationPage::Start(std::string* error) {
    if (m_options.token.empty()) {
        *error = "no control token";
        return false;
    }
    return m_server.Start(m_options.address, m_options.port, error);
}

void StationPage::Finish(std::chrono::milliseconds grace) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_hub.Close();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (m_streams.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_server.Stop();
}

void StationPage::Page(const httplib::Request& req, httplib::Response& res) const {
    const EmbeddedFile* file = FindEmbedded("station.html");
    if (file == nullptr) {
        res.status = 404;
        return;
    }
    std::string html(file->Bytes());
    const std::string token = PageCarriesToken(req.remote_addr, req.get_header_value("Host"))
                                  ? m_options.token
                                  : std::string();
    if (const std::size_t at = html.find(kTokenMark); at != std::string::npos) {
        html.replace(at, kTokenMark.size(), token);
    }
    res.set_content(html, file->contentType);
}

void StationPage::Events(const httplib::Request& req, httplib::Response& res) {
    auto cursor = std::make_shared<Cursor>();
    // "RUN.N": the run's name and the last event the browser holds.
    const std::string lastId = req.get_header_value("Last-Event-ID");
    if (!lastId.empty()) {
        const std::size_t dot = lastId.rfind('.');
        std::uint64_t last = 0;
        const char* end = lastId.data() + lastId.size();
        if (dot != std::string::npos && lastId.compare(0, dot, m_stream) == 0 &&
            std::from_chars(lastId.data() + dot + 1, end, last).ptr == end) {
            cursor->last = last;
        } else {
            cursor->foreign = true;
        }
    }
    ++m_streams;
    // Exactly this type, no charset (the stream is UTF-8 by definition):
    // the library compresses any other text, and a compressor holds the
    // events back until it has enough.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) { return Pump(*cursor, sink); },
        [this](bool) { --m_streams; });
}

// One turn of a page's stream: what it lacks, else a wait for more. On an
// HTTP thread; the hub's lock is held only to copy the events out.
bool StationPage::Pump(Cursor& cursor, httplib::DataSink& sink) {
    const HubReplay replay = m_hub.After(cursor.last);
    std::string text;
    if (cursor.first) {
        text += "retry: 2000\n\n";
    }
    if (replay.reset || (cursor.first && cursor.foreign)) {
        text += "event: reset\ndata: \n\n";
    }
    cursor.first = false;
    for (const HubEvent& event : replay.events) {
        text +=
            "id: " + m_stream + "." + std::to_string(event.id) + "\ndata: " + event.data + "\n\n";
        cursor.last = event.id;
    }
    if (replay.closed) {
        text += "event: end\ndata: \n\n";
    }
    const auto now = std::chrono::steady_clock::now();
    if (text.empty() && now - cursor.lastWrite >= m_options.keepAlive) {
        text = ":\n\n";
    }
    if (!text.empty()) {
        if (!sink.write(text.data(), text.size())) {
            return false;
        }
        cursor.lastWrite = now;
    }
    if (replay.closed) {
        sink.done();
        return true;
    }
    if (m_server.Stopping()) {
        return false;
    }
    if (replay.events.empty()) {
        m_hub.WaitAfter(cursor.last, std::min(kWaitSlice, m_options.keepAlive));
    }
    return true;
}

void StationPage::Control(const httplib::Request& req, httplib::Response& res, unsigned presses) {
    // A browser sends Origin with every cross-site POST: one from another
    // site is refused even should it hold the token.
    const std::string origin = req.get_header_value("Origin");
    const bool sameOrigin = origin.empty() || origin == "http://" + req.get_header_value("Host");
    if (!sameOrigin || !TokenEquals(req.get_header_value("X-Quillon-Token"), m_options.token)) {
        res.status = 403;
        res.set_content(JsonAnswer(false, "wrong or missing control token"),
                        "application/json; charset=utf-8");
        return;
    }
    m_stops += presses;
    res.set_content(JsonAnswer(true), "application/json; charset=utf-8");
}

}  // namespace quillon::web
