// The station's bookkeeping without children: devices on the virtual HID
// bus arrive and leave, a scripted runner plays the flashes, and the tests
// watch what the station starts, when it ends, and what it counts.

#include "cli/station/station.h"

#include <gtest/gtest.h>
#include <csignal>

#include <atomic>
#include <mutex>
#include <thread>

#include "cli/exit_codes.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "support/wait.h"

namespace quillon::cli::station {
namespace {

using test::WaitUntil;

// Plays the flashes without doing any: Start only notes the run, which stays open until the test
// calls Finish or the station calls Stop on it. Both ways report the end through the sink handed
// to Start. The test's thread and the station's both use the runner, hence the lock.
class ScriptedRunner : public FlashRunner {
  public:
    class Run : public FlashRun {
      public:
        explicit Run(ScriptedRunner& owner, int id) : m_owner(owner), m_id(id) {}
        void Stop() override { m_owner.Stopped(m_id); }

      private:
        ScriptedRunner& m_owner;
        int m_id;
    };

    std::unique_ptr<FlashRun> Start(int id, const DeviceTag& device, const std::string&,
                                    RunSink& sink) override {
        std::lock_guard guard(m_lock);
        // One sink serves all runs, as each Start overwrites it, so a runner suits one station at
        // a time.
        m_sink = &sink;
        m_started.emplace_back(id, device);
        m_running.push_back(id);
        m_mostAtOnce = std::max(m_mostAtOnce, m_running.size());
        return std::make_unique<Run>(*this, id);
    }

    // Ends the run of the n-th device started, verified or with `code`.
    void Finish(std::size_t n, int code = EXIT_OK) {
        RunSink* sink = nullptr;
        int id = 0;
        {
            std::lock_guard guard(m_lock);
            // `n` counts starts from 0, and at() throws when that run has not begun, so tests wait
            // on Started() first.
            id = m_started.at(n).first;
            sink = m_sink;
            // The run leaves the list before the station hears of its end, so a start which that
            // end sets off is not counted as running beside it. Otherwise MostAtOnce could read 3
            // under a cap of 2.
            m_running.erase(std::remove(m_running.begin(), m_running.end(), id), m_running.end());
        }
        // An erase goes ahead of the result because Classify, as its table below shows, calls an
        // ok result without one "unchanged" and not "verified". The lock is released by now: a
        // sink call that led back into the runner would block on it.
        sink->Line(id, Json{{"schema", 1}, {"event", "erase"}, {"t", 0.1}});
        RunEnd end;
        end.exited = true;
        end.exitCode = code;
        end.result =
            Json{{"schema", 1}, {"event", "result"}, {"ok", code == EXIT_OK}, {"exit_code", code}};
        sink->Ended(id, std::move(end));
    }

    std::size_t Started() {
        std::lock_guard guard(m_lock);
        return m_started.size();
    }
    DeviceTag Device(std::size_t n) {
        std::lock_guard guard(m_lock);
        return m_started.at(n).second;
    }
    std::size_t MostAtOnce() {
        std::lock_guard guard(m_lock);
        return m_mostAtOnce;
    }
    std::size_t StopCalls() { return m_stops.load(); }

  private:
    // Runs inside the Stop call itself. Each call is counted, but only a run still open is ended,
    // so a Stop that comes after Finish brings no second end.
    void Stopped(int id) {
        ++m_stops;
        RunSink* sink = nullptr;
        {
            std::lock_guard guard(m_lock);
            if (std::find(m_running.begin(), m_running.end(), id) == m_running.end()) {
                return;
            }
            m_running.erase(std::remove(m_running.begin(), m_running.end(), id), m_running.end());
            sink = m_sink;
        }
        RunEnd end;
        end.stopped = true;
        end.signalled = true;
        end.exitCode = 9;
        sink->Ended(id, std::move(end));
    }

    std::mutex m_lock;
    RunSink* m_sink = nullptr;
    // Never shrinks, so an index keeps naming the same run after that run has ended.
    std::vector<std::pair<int, DeviceTag>> m_started;
    std::vector<int> m_running;
    std::size_t m_mostAtOnce = 0;
    std::atomic<std::size_t> m_stops{0};
};

// 04D8:003C are the ids a bare "usb" link watches, so the station picks such a device up and
// passes over the mouse.
platform::HidInterfaceInfo Tessel(const std::string& path, const std::string& serial) {
    return {path, 0x04D8, 0x003C, "Maker", "Tessel Bootloader", serial};
}

// The station on a thread of its own, as the command runs it on the main one.
class StationTest : public ::testing::Test {
  protected:
    void Begin(StationOptions options, double timeout = 600) {
        const auto start = std::chrono::steady_clock::now();
        // The clock counts seconds from Begin, and the stop hook hands over the number of Ctrl-C
        // presses the test has set.
        StationHooks hooks{
            [start] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                    .count();
            },
            [this] { return m_stops.load(); }, nullptr, nullptr};
        m_station = std::make_unique<Station>(std::move(options), m_runner, m_view, hooks, timeout);
        // The summary is written before the flag goes up, and End joins the thread before reading
        // it, so the two threads do not touch it at once.
        m_thread = std::thread([this] {
            m_summary = m_station->Run();
            m_done = true;
        });
    }
    Summary End() {
        EXPECT_TRUE(WaitUntil([this] { return m_done.load(); }));
        m_thread.join();
        return m_summary;
    }
    // Returns once the station has handled everything that happened before
    // the call and has started what it was going to start: three passes of
    // its loop later, as a report handled late in one pass starts its flash
    // at the top of the next (and, with `rescan`, after a scan of its own).
    void Settle(bool rescan = false) {
        const std::uint64_t scans = m_station->Scans();
        if (rescan) {
            ASSERT_TRUE(WaitUntil([&] { return m_station->Scans() > scans; }));
        }
        // Read after the scan, so the three passes count from there: at 10 the wait is for 13. The
        // count stands still once Run has returned, hence m_done ends the wait too. The scan wait
        // has no such way out, so `rescan` needs a station that is still running.
        const std::uint64_t passes = m_station->Passes();
        ASSERT_TRUE(WaitUntil([&] { return m_station->Passes() >= passes + 3 || m_done; }));
    }
    void TearDown() override {
        if (m_thread.joinable()) {
            // The thread is still joinable here when a test returned early, as a failed ASSERT
            // makes it; destroying it unjoined would end the whole program. It takes two presses,
            // since one would leave the station waiting for runs that nobody finishes any more.
            m_stops = 2;
            m_thread.join();
        }
    }

    platform::VirtualHidBus m_bus;
    ScriptedRunner m_runner;
    StationView m_view;
    std::atomic<unsigned> m_stops{0};
    std::unique_ptr<Station> m_station;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    Summary m_summary;
};

TEST_F(StationTest, FlashesEachArrivalOnceUntilItIsReplugged) {
    m_bus.Plug(Tessel("/dev/hidraw1", "T-1"));
    m_bus.Plug({"/dev/hidraw9", 0x046D, 0xC077, "Mouse", "Mouse", ""});  // not a Tessel
    // The options are the links, the cap on runs at once and the number of flashes to start; 0
    // sets no limit for either number.
    Begin(StationOptions{{"usb"}, 0, 3});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 1; }));
    EXPECT_EQ(m_runner.Device(0).link, "usb:04D8:003C:path=/dev/hidraw1");
    EXPECT_EQ(m_runner.Device(0).serial, "T-1");
    m_runner.Finish(0);

    m_bus.Plug(Tessel("/dev/hidraw2", "T-2"));
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 2; }));
    EXPECT_EQ(m_runner.Device(1).path, "/dev/hidraw2");
    m_runner.Finish(1, EXIT_NO_REPLY);
    // Both stay plugged in: another notice and a rescan start neither again.
    m_bus.Plug(Tessel("/dev/hidraw3", "T-3"));
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 3; }));
    // Starts are kept in order, so finding hidraw3 third shows that neither earlier device was
    // started again in between.
    EXPECT_EQ(m_runner.Device(2).path, "/dev/hidraw3");

    // Unplugged and plugged in again: a new device to the station.
    m_bus.Unplug("/dev/hidraw1");
    m_bus.Plug(Tessel("/dev/hidraw1", "T-1"));
    // The third run is still open, which keeps the station looping for this scan. Only once the
    // replug has been seen does a count of 3 prove the limit.
    Settle(/*rescan=*/true);
    EXPECT_EQ(m_runner.Started(), 3u) << "--count 3 starts no fourth";
    m_runner.Finish(2);
    const Summary summary = End();
    EXPECT_EQ(summary.started, 3);
    EXPECT_EQ(summary.flashed, 2);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.causes.at("no_reply"), 1);
    EXPECT_EQ(summary.exitCode, EXIT_NO_REPLY);
}

TEST_F(StationTest, AReplugIsFlashedAgain) {
    m_bus.Plug(Tessel("/dev/hidraw1", "T-1"));
    Begin(StationOptions{{"usb"}, 0, 2});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 1; }));
    m_runner.Finish(0);
    // There is no wait between the two calls: a station that only compared scans could find the
    // same path before and after, and miss the replug.
    m_bus.Unplug("/dev/hidraw1");
    m_bus.Plug(Tessel("/dev/hidraw1", "T-1"));
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 2; }));
    EXPECT_EQ(m_runner.Device(1).path, "/dev/hidraw1");
    m_runner.Finish(1);
    EXPECT_EQ(End().flashed, 2);
}

TEST_F(StationTest, ParallelCapsTheRunsAtOnce) {
    for (int i = 0; i < 4; ++i) {
        m_bus.Plug(Tessel("/dev/hidraw" + std::to_string(i), "T"));
    }
    Begin(StationOptions{{"usb"}, 2, 4});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 2; }));
    // Gives a third run the time to start if the cap did not hold; without it the check could pass
    // too early.
    Settle();
    EXPECT_EQ(m_runner.Started(), 2u);
    for (std::size_t n = 0; n < 4; ++n) {
        // The third and fourth runs begin only when an earlier Finish has freed a place.
        ASSERT_TRUE(WaitUntil([&] { return m_runner.Started() > n; }));
        m_runner.Finish(n);
    }
    EXPECT_EQ(End().flashed, 4);
    EXPECT_EQ(m_runner.MostAtOnce(), 2u);
}

TEST_F(StationTest, CtrlCOnceLetsTheRunningFinishAndTwiceStopsThem) {
    for (int i = 0; i < 3; ++i) {
        m_bus.Plug(Tessel("/dev/hidraw" + std::to_string(i), "T"));
    }
    Begin(StationOptions{{"usb"}, 2, 0});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 2; }));
    // The press comes before Finish, or the freed place could go to the third device.
    m_stops = 1;
    m_runner.Finish(0);
    Settle();
    EXPECT_EQ(m_runner.Started(), 2u) << "no flash starts after Ctrl-C";
    EXPECT_EQ(m_runner.StopCalls(), 0u);
    // Run 0 has already ended, so the second press finds a single run to stop.
    m_stops = 2;
    const Summary summary = End();
    EXPECT_EQ(m_runner.StopCalls(), 1u);
    EXPECT_EQ(summary.flashed, 1);
    EXPECT_EQ(summary.causes.at("stopped"), 1);
    // The third never had its turn: it counts, and is told.
    EXPECT_EQ(summary.causes.at("not_started"), 1);
    // One flashed, one stopped and one not started make 3, although the runner itself saw only two
    // starts.
    EXPECT_EQ(summary.started, 3);
    EXPECT_EQ(summary.exitCode, EXIT_CHILD_FAILED);
}

TEST_F(StationTest, TheWorstFailureGivesTheCodeWhateverEndedFirst) {
    Begin(StationOptions{{"udp:127.0.0.1:7001", "udp:127.0.0.1:7002", "udp:127.0.0.1:7003"}, 0, 0});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 3; }));
    m_runner.Finish(0, EXIT_NOT_RECORDED);
    // Settling between the ends fixes the order in which the station learns of them. The worst
    // comes last, so a station that kept the first code it met would fail here.
    Settle();
    m_runner.Finish(1, EXIT_NO_REPLY);
    Settle();
    m_runner.Finish(2, EXIT_VERIFY_FAILED);
    const Summary summary = End();
    EXPECT_EQ(summary.flashed, 1) << "flashed, only its record waits";
    EXPECT_EQ(summary.notRecorded, 1);
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(summary.exitCode, EXIT_VERIFY_FAILED);
    EXPECT_NE(summary.error.find("udp:127.0.0.1:7003"), std::string::npos) << summary.error;
}

TEST_F(StationTest, RecordsWaitingAloneGiveTheirOwnCode) {
    Begin(StationOptions{{"udp:127.0.0.1:7001", "udp:127.0.0.1:7002"}, 0, 0});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 2; }));
    m_runner.Finish(0, EXIT_NOT_RECORDED);
    m_runner.Finish(1);
    const Summary summary = End();
    EXPECT_EQ(summary.flashed, 2);
    EXPECT_EQ(summary.failed, 0);
    // A waiting record is no failed flash, yet the station must not end with EXIT_OK while one
    // waits.
    EXPECT_EQ(summary.exitCode, EXIT_NOT_RECORDED);
}

TEST_F(StationTest, ADeviceUnpluggedBeforeItsTurnLeaves) {
    m_bus.Plug(Tessel("/dev/hidraw1", "T-1"));
    m_bus.Plug(Tessel("/dev/hidraw2", "T-2"));
    Begin(StationOptions{{"usb"}, 1, 0});
    ASSERT_TRUE(WaitUntil([this] { return m_runner.Started() == 1; }));
    m_bus.Unplug("/dev/hidraw2");
    // The station has to see the unplug before Finish frees the only place, or it could still
    // start T-2.
    Settle();
    m_runner.Finish(0);
    Settle();
    EXPECT_EQ(m_runner.Started(), 1u);
    // A watch without a count goes on until it is told to stop, and with nothing running one press
    // is enough. T-2 left while it waited, so it is not counted, unlike the device in the Ctrl-C
    // test that was still plugged in.
    m_stops = 1;
    const Summary summary = End();
    EXPECT_EQ(summary.started, 1);
    EXPECT_EQ(summary.exitCode, EXIT_OK);
}

// Gives Classify hand-made ends that combine what the child reported, how its process ended and
// whether an erase was seen. The exit code and the result have to agree: an ok result with code 1
// is "verify_failed", and a failed result with code 0 is "crashed".
TEST(StationClassify, EachEndHasItsOutcomeAndCode) {
    const Json ok = {{"ok", true}, {"exit_code", 0}};
    const Json noReply = {{"ok", false}, {"exit_code", 4}, {"error", "no reply"}};
    // This child says it is not ok because its record was not stored, but its outcome is
    // "verified", so the row must come out as flashed with code 0.
    const Json spooled = {{"ok", false},
                          {"exit_code", 6},
                          {"outcome", "verified"},
                          {"recorded", "spooled"},
                          {"error", "the record of this flash was not stored"}};
    const Json interrupted = {{"ok", false},
                              {"exit_code", 8},
                              {"outcome", "interrupted"},
                              {"error", "stopped by SIGTERM"}};
    const auto make = [](auto change) {
        RunEnd end;
        end.exited = true;
        change(end);
        return end;
    };
    const struct {
        const char* name;
        RunEnd end;
        // Whether an erase was seen, which alone tells "verified" from "unchanged" in the first
        // two cases.
        bool erased;
        std::string outcome;
        int code;
    } cases[] = {
        {"verified", make([&](RunEnd& e) { e.result = ok; }), true, "verified", 0},
        {"unchanged", make([&](RunEnd& e) { e.result = ok; }), false, "unchanged", 0},
        {"no reply", make([&](RunEnd& e) { e.result = noReply, e.exitCode = 4; }), false,
         "no_reply", 4},
        {"flashed, record spooled", make([&](RunEnd& e) { e.result = spooled, e.exitCode = 6; }),
         true, "verified", 0},
        {"flashed, record spooled, older child",
         make([&](RunEnd& e) { e.result = ok, e.exitCode = 6; }), true, "verified", 0},
        {"interrupted", make([&](RunEnd& e) { e.result = interrupted, e.exitCode = 8; }), true,
         "interrupted", EXIT_INTERRUPTED},
        {"ok result, failing code", make([&](RunEnd& e) { e.result = ok, e.exitCode = 1; }), true,
         "verify_failed", 1},
        {"failed result, code 0", make([&](RunEnd& e) { e.result = noReply; }), false, "crashed",
         EXIT_CHILD_FAILED},
        {"stopped after the grace", make([](RunEnd& e) { e.stopped = true, e.signalled = true; }),
         true, "stopped", EXIT_CHILD_FAILED},
        {"timeout", make([](RunEnd& e) { e.timedOut = true, e.signalled = true; }), true, "timeout",
         EXIT_CHILD_FAILED},
        {"crash", make([](RunEnd& e) { e.signalled = true, e.exitCode = 11; }), true, "crashed",
         EXIT_CHILD_FAILED},
        // Stopped before its handler was in place, by the stop's own signal;
        // another signal after the stop is still a crash.
        {"stopped as it started",
         make([](RunEnd& e) { e.askedToStop = true, e.signalled = true, e.exitCode = SIGTERM; }),
         false, "interrupted", EXIT_INTERRUPTED},
        {"crash after the stop",
         make([](RunEnd& e) { e.askedToStop = true, e.signalled = true, e.exitCode = 11; }), true,
         "crashed", EXIT_CHILD_FAILED},
        {"no result", make([](RunEnd& e) { e.exitCode = 0; }), false, "crashed", EXIT_CHILD_FAILED},
        {"not started", make([](RunEnd& e) { e.started = false; }), false, "not_started",
         EXIT_CHILD_FAILED},
    };
    for (const auto& c : cases) {
        Row row;
        if (c.erased) {
            row.eraseAt = 0.5;
        }
        Classify(c.end, 600, row);
        EXPECT_EQ(row.outcome, c.outcome) << c.name;
        EXPECT_EQ(row.exitCode, c.code) << c.name;
        EXPECT_EQ(row.Ok(), c.code == 0) << c.name;
        EXPECT_EQ(row.error.empty(), c.code == 0) << c.name;
        // Goes by the child's exit code and not the row's, since a flashed row whose record waits
        // has code 0 itself.
        EXPECT_EQ(row.RecordWaits(), c.end.exitCode == EXIT_NOT_RECORDED) << c.name;
    }
}

TEST(StationLinks, OnlyThePlainUsbFormsAreWatched) {
    EXPECT_TRUE(WatchedIds("usb"));
    const std::optional<WatchIds> ids = WatchedIds("usb:1234:ABCD");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->vendorId, 0x1234);
    EXPECT_EQ(ids->productId, 0xABCD);
    // None of these is a watch: some name one device by path or serial, some use another
    // transport, one lacks the product id, and 003G holds a letter that is no hex digit.
    for (const char* fixture :
         {"usb:04D8:003C:path=/dev/hidraw0", "usb:04D8:003C:serial=T-1", "udp:127.0.0.1:6234",
          "serial:/dev/ttyUSB0", "usb:04D8", "usb:04D8:003G", "usbx"}) {
        EXPECT_FALSE(WatchedIds(fixture)) << fixture;
    }
    // The ids of a watch and the path of a found device make a link to that device alone, one that
    // WatchedIds refuses.
    EXPECT_EQ(PathLink(*ids, "/dev/hidraw3"), "usb:1234:ABCD:path=/dev/hidraw3");
    // The link parser's forms, all of them: short ids watch as well.
    const std::optional<WatchIds> shortIds = WatchedIds("usb:4D8:3C");
    ASSERT_TRUE(shortIds);
    EXPECT_EQ(shortIds->vendorId, 0x04D8);
    EXPECT_EQ(shortIds->productId, 0x003C);
}

TEST(StationLinks, EveryLinkReadsAndNoFixtureTwice) {
    const struct {
        std::vector<std::string> links;
        const char* refusal;  // a piece of the reason; null: accepted
    } cases[] = {
        {{"udp:127.0.0.1:7021", "udp:127.0.0.1:7022", "usb"}, nullptr},
        {{"udp:127.0.0.1:7021", "udp:127.0.0.1:7021"}, "same fixture"},
        {{"udp:localhost:7021", "udp:127.0.0.1:7021"}, "same fixture"},
        {{"udp:127.0.0.1", "udp:127.0.0.1:6234"}, "same fixture"},
        {{"usb", "usb:04D8:003C"}, "same fixture"},
        {{"usb:04D8:003C:path=/dev/hidraw1", "usb:04d8:003c:path=/DEV/HIDRAW1"}, "same fixture"},
        {{"usb", "usb:04D8:003C:path=/dev/hidraw1"}, "the watch for USB 04D8:003C"},
        {{"usb:1234:0001", "usb:04D8:003C:path=/dev/hidraw1"}, nullptr},
        {{"serial:/dev/../dev/ttyS0", "serial:/dev/ttyS0@9600"}, "same fixture"},
        {{"udp:127.0.0.1:7021,udp:127.0.0.1:7022"}, "--link udp:127.0.0.1:7021,"},
        {{"usb", "nonsense"}, "--link nonsense"},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = CheckStationLinks(c.links, &error);
        EXPECT_EQ(ok, c.refusal == nullptr) << c.links.front() << ": " << error;
        if (c.refusal != nullptr) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace quillon::cli::station
