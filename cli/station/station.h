#pragma once
// quillon-cli station: flashes every device it is given or that arrives, one
// child process per device (the engine is one per process), and keeps a row
// for each. The children are started through a FlashRunner, so that the
// station's bookkeeping (arrivals, removals, --parallel, --count, Ctrl-C,
// the summary) runs in tests without any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_lines.h"
#include "platform/hid.h"
#include "platform/window_message.h"

namespace quillon::cli::station {

// Which device a row, a child and every line re-emitted for it belong to.
struct DeviceTag {
    std::string link;  // the URI the child was given
    std::string path;  // HID path; empty when the link has none
    std::string serial;
};
Json TagJson(const DeviceTag& tag);

// How one child's run ended, as its runner saw it.
struct RunEnd {
    bool started = true;     // false: the process could not be started (error says why)
    bool exited = false;     // it ended by itself: exitCode is its code
    bool signalled = false;  // it was ended by a signal (exitCode: the signal)
    int exitCode = 0;
    bool timedOut = false;       // killed for running past --timeout
    bool stopped = false;        // killed after the stop's grace (a second Ctrl-C)
    bool askedToStop = false;    // asked to stop in order (SIGTERM, or its stop event)
    std::optional<Json> result;  // its `result` line, when it wrote one
    std::string errorText;       // the last line it wrote on stderr, or why it did not start
};

// Where a runner reports, from any thread: each JSON object the child wrote,
// then exactly one end.
class RunSink {
  public:
    virtual ~RunSink() = default;
    virtual void Line(int id, Json&& line) = 0;
    virtual void Ended(int id, RunEnd&& end) = 0;
};

class FlashRun {
  public:
    virtual ~FlashRun() = default;  // waits for the run's end to be reported
    // Asks the run to stop in order (so that it records how far it got),
    // and ends it after a grace if it has not; its end is still reported.
    virtual void Stop() = 0;
};

class FlashRunner {
  public:
    virtual ~FlashRunner() = default;
    // Starts the flash of one device as the attempt `attemptId`; reports go
    // to `sink` under `id`.
    virtual std::unique_ptr<FlashRun> Start(int id, const DeviceTag& device,
                                            const std::string& attemptId, RunSink& sink) = 0;
};

enum class RowState { Waiting, Connecting, Erasing, Programming, Verifying, Done, Failed };
const char* StateName(RowState state);

struct Row {
    int id = 0;
    DeviceTag device;
    RowState state = RowState::Waiting;
    std::uint64_t bytes = 0;  // of the programming pass
    std::uint64_t totalBytes = 0;
    double rate = 0;                  // bytes a second, once programming
    std::optional<double> startedAt;  // station seconds
    std::optional<double> eraseAt;
    std::optional<double> endedAt;
    // The attempt's record id, and when it started (UTC), once started.
    std::string attemptId;
    std::string startedUtc;
    // Once ended: the outcome's name (cli/outcomes.h), and the exit code it
    // counts as.
    std::string outcome;
    int exitCode = 0;
    std::string error;
    // Where the child's record went ("stored", "spooled", "lost"); empty
    // without --record or when it told nothing.
    std::string recorded;
    bool RecordWaits() const { return recorded == "spooled" || recorded == "lost"; }
    bool Ok() const { return state == RowState::Done; }
    bool Active() const { return state != RowState::Done && state != RowState::Failed; }
};

struct Summary {
    int started = 0;  // devices that ended, also those never started (not_started)
    int flashed = 0;  // verified
    int unchanged = 0;
    int failed = 0;
    int notRecorded = 0;                // flashed, but the record waits in the spool (or is lost)
    std::map<std::string, int> causes;  // failure outcome -> how many
    // The most severe failure's code (cli/outcomes.h); EXIT_NOT_RECORDED
    // when all were flashed but some records wait; 0 otherwise.
    int exitCode = 0;
    std::string error;  // a sentence naming the failures; empty when none
};

// What the operator sees; every call on the station's thread.
class StationView {
  public:
    virtual ~StationView() = default;
    virtual void Found(const Row&) {}
    virtual void Started(const Row&) {}
    virtual void ChildLine(const Row&, const Json& /*line*/) {}
    virtual void Finished(const Row&) {}
    virtual void Removed(const Row&) {}
    virtual void Tick(const std::vector<Row>&) {}  // often; redraw when due
    virtual void End(const std::vector<Row>&, const Summary&) {}
    // A word to the operator, e.g. what a Ctrl-C does now.
    virtual void Note(const std::string&) {}
};

struct StationOptions {
    std::vector<std::string> links;  // empty: watch usb
    unsigned parallel = 0;           // 0: no cap
    unsigned count = 0;              // 0: until stopped (watching) or all fixtures done
};

// The station's own clock and stop requests, so that tests can drive them.
struct StationHooks {
    std::function<double()> seconds;         // since the station started
    std::function<unsigned()> stopRequests;  // Ctrl-C count since the start (2: stop now)
    // Each row as it ends, also a fixture never started: where the station
    // keeps the record its child could not.
    std::function<void(const Row&)> ended;
    // A new attempt's record id.
    std::function<std::string()> newAttemptId;
};

// How long a flash asked to stop has to end by itself (its store call has
// a bound of its own below this) before it is killed.
inline constexpr double STOP_GRACE_SECONDS = 20;

// A device found on the HID bus that a watching link selects.
struct WatchIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};
// The watching forms, usb and usb:VVVV:PPPP (a USB link that names no one
// device); nothing for any other link.
std::optional<WatchIds> WatchedIds(const std::string& link);
// Every link parses, and no two name the same fixture (after resolving host
// names and paths): false, with the reason, otherwise.
bool CheckStationLinks(const std::vector<std::string>& links, std::string* error);
// The link that selects one interface: usb:VVVV:PPPP:path=PATH.
std::string PathLink(const WatchIds& ids, const std::string& path);
// A run's end as a row's outcome, exit code and error.
void Classify(const RunEnd& end, double timeoutSeconds, Row& row);

class Station : public RunSink, public platform::MessageTarget {
  public:
    Station(StationOptions options, FlashRunner& runner, StationView& view, StationHooks hooks,
            double timeoutSeconds);
    ~Station() override;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Runs to the end (all fixtures done, --count reached, or Ctrl-C) and
    // returns the summary.
    Summary Run();
    // How many passes of Run's loop (each one handles what arrived) and how
    // many device scans have ended: what a watcher waits on to know that the
    // station has seen a change, rather than guessing a time.
    std::uint64_t Passes() const { return m_passes.load(); }
    std::uint64_t Scans() const { return m_scans.load(); }

    // RunSink: any thread.
    void Line(int id, Json&& line) override;
    void Ended(int id, RunEnd&& end) override;
    // MessageTarget: hot-plug notices, any thread.
    void Deliver(platform::WindowMessage&& message) override;

  private:
    struct Report {
        int id = 0;
        std::optional<Json> line;
        std::optional<RunEnd> end;
        std::optional<platform::WindowMessage> notice;
    };

    void Add(const DeviceTag& device);
    void Scan();
    void Forget(const std::string& path);
    bool MayStart() const;
    void StartWaiting();
    void Handle(Report&& report);
    void OnLine(Row& row, const Json& line);
    void OnEnd(Row& row, RunEnd&& end);
    void NeverStarted(Row& row);
    Row* Find(int id);
    int Running() const;
    bool Finishing() const;
    Summary Summarise() const;

    StationOptions m_options;
    FlashRunner& m_runner;
    StationView& m_view;
    StationHooks m_hooks;
    double m_timeoutSeconds;
    std::vector<WatchIds> m_watched;

    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<Report> m_reports;

    std::vector<Row> m_rows;
    std::map<int, std::unique_ptr<FlashRun>> m_runs;
    std::map<std::string, int> m_known;  // lower-case HID path -> its row
    int m_nextId = 1;
    int m_started = 0;
    int m_finished = 0;
    bool m_draining = false;  // first Ctrl-C: start no more
    bool m_killed = false;    // second Ctrl-C: the running ones stopped
    platform::WindowHandle m_window = platform::NO_WINDOW;
    platform::HidNotification m_notification = platform::NO_HID_NOTIFICATION;
    double m_lastScan = 0;
    std::atomic<std::uint64_t> m_passes{0};
    std::atomic<std::uint64_t> m_scans{0};
};

}  // namespace quillon::cli::station
