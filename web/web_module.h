#pragma once
// The pages as a command sees them: what it tells a page and asks of it, in
// types that need no HTTP library. On Linux the server and its HTTP library
// (with the TLS and compression libraries that come with it) live in a
// module of their own, loaded only when a command serves a page, so that
// every other command starts without them; on Windows they are built in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/flash_record.h"
#include "web/event_hub.h"
#include "web/server_limits.h"

namespace quillon::web {

struct StationPageOptions {
    std::string address = "127.0.0.1";  // this machine alone unless the operator says otherwise
    int port = 0;                       // 0: any free one
    std::string token;                  // the controls' token, never empty
    ServerLimits limits;
    std::size_t endedKept = EventHub::DEFAULT_ENDED_KEPT;
    // How often an idle stream gets a comment, so that a connection a
    // browser dropped without a word is found and its thread freed.
    std::chrono::milliseconds keepAlive{15000};
};

// The most records one answer lists: a page holds a unit's history, a
// batch's latest, never a whole store.
inline constexpr std::uint64_t MOST_LISTED = 1000;

// One question of the page, its parameters read and checked.
struct RecordsQuery {
    records::RecordFilter filter;          // ready for a store (records::PrepareFilter)
    std::optional<records::SummaryBy> by;  // a summary; none: a listing
};

enum class AnswerKind {
    ANSWERED,    // 200
    REFUSED,     // 400: the question will not do
    UNANSWERED,  // 503: the store did not answer, or not in time
};

struct QueryAnswer {
    AnswerKind kind = AnswerKind::ANSWERED;
    std::string lines;  // JSON Lines, the result last
};

struct DashboardOptions {
    std::string address = "127.0.0.1";  // this machine alone unless the operator says otherwise
    int port = 0;                       // 0: any free one
    ServerLimits limits;
    // Answers a question as the command line would, from the HTTP threads,
    // several at once: each call reaches the store on its own.
    std::function<QueryAnswer(const RecordsQuery&)> answer;
    // The lines of a question refused before it reached the store, as the
    // command line writes them for the same mistake.
    std::function<std::string(const std::string& error)> refusal;
};

// A station's live page, serving from Start until it goes.
class LiveStationPage {
  public:
    virtual ~LiveStationPage() = default;
    virtual bool Start(std::string* error) = 0;
    virtual int Port() const = 0;
    // One line of the station's JSON stream; never waits on a browser.
    virtual void Publish(std::string_view line) = 0;
    // The stream's end: each open stream is given up to `grace` to take it.
    virtual void Finish(std::chrono::milliseconds grace) = 0;
    // Presses of the page's controls that were let through, since the start.
    virtual unsigned StopRequests() const = 0;
};

// The records dashboard, serving from Start until Stop.
class LiveDashboard {
  public:
    virtual ~LiveDashboard() = default;
    virtual bool Start(std::string* error) = 0;
    virtual int Port() const = 0;
    virtual void Stop() = 0;
};

struct WebModule {
    std::unique_ptr<LiveStationPage> (*stationPage)(StationPageOptions options);
    std::unique_ptr<LiveDashboard> (*dashboard)(DashboardOptions options);
};

// The pages' module, loaded on the first call and kept for the program's
// life; null, with the reason, when it cannot be loaded.
const WebModule* LoadWebModule(std::string* error);

}  // namespace quillon::web

// The one symbol the module gives.
extern "C" const quillon::web::WebModule* quillon_web_module();
