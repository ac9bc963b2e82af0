#pragma once
// The station's live page: GET / (the page), its script and style, GET
// /events (the station's own JSON Lines as Server-Sent Events, each with
// its id, so that a page opened late or reconnecting is brought up to
// date), and the two controls, POST /control/finish ("finish what runs,
// start no more") and POST /control/stop ("stop now"), which count as one
// and as two Ctrl-C. A control takes the token in the X-Quillon-Token
// header; the page carries it only for a browser on this machine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/event_hub.h"
#include "web/http_server.h"
#include "web/web_module.h"

namespace quillon::web {

// Whether a page asked for by a client at `peer` under the Host `host`
// carries the token: only on this machine, and only under a loopback name.
bool PageCarriesToken(std::string_view peer, std::string_view host);

class StationPage {
  public:
    explicit StationPage(StationPageOptions options);
    ~StationPage();
    StationPage(const StationPage&) = delete;
    StationPage& operator=(const StationPage&) = delete;

    bool Start(std::string* error);
    int Port() const { return m_server.Port(); }

    // One line of the station's stream. Any thread; never waits on a browser.
    void Publish(std::string_view line) { m_hub.Publish(line); }
    // The stream has ended: open pages get the rest (and the end) for at
    // most `grace`, then the server stops.
    void Finish(std::chrono::milliseconds grace);

    // The controls pressed so far, as Ctrl-C presses: finish 1, stop 2.
    unsigned StopRequests() const { return m_stops.load(); }
    const EventHub& Hub() const { return m_hub; }
    // Event streams open now.
    unsigned Streams() const { return m_streams.load(); }

  private:
    struct Cursor;
    void Page(const httplib::Request& req, httplib::Response& res) const;
    void Events(const httplib::Request& req, httplib::Response& res);
    bool Pump(Cursor& cursor, httplib::DataSink& sink);
    void Control(const httplib::Request& req, httplib::Response& res, unsigned presses);

    StationPageOptions m_options;
    std::string m_stream;  // this run's name in event ids
    EventHub m_hub;
    std::atomic<unsigned> m_stops{0};
    std::atomic<unsigned> m_streams{0};
    HttpServer m_server;  // last: its threads end before the rest goes
    bool m_finished = false;
};

}  // namespace quillon::web
