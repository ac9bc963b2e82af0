// The pacer's arithmetic: transfer times, a shared link, absolute deadlines.

#include <gtest/gtest.h>

#include "sim/link_pacer.h"

namespace quillon::sim {
namespace {

using Clock = CLinkPacer::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(LinkPacer, TransferTimes) {
    struct Case {
        LinkPacing pacing;
        std::size_t bytes;
        Clock::duration time;
    } cases[] = {
        {{}, 1000, Clock::duration::zero()},
        {{.delayMs = 50}, 1000, Clock::duration::zero()},
        {{.reportIntervalMs = 1}, 0, milliseconds(0)},
        {{.reportIntervalMs = 1}, 1, milliseconds(1)},
        {{.reportIntervalMs = 1}, 64, milliseconds(1)},
        {{.reportIntervalMs = 1}, 65, milliseconds(2)},
        {{.reportIntervalMs = 8}, 1000, milliseconds(8 * 16)},
        {{.baud = 115200}, 11520, milliseconds(1000)},
        {{.baud = 9600}, 1, nanoseconds(1041667)},  // rounded up, never down to nothing
        {{.reportIntervalMs = 2, .baud = 9600}, 10, milliseconds(2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLinkPacer(c.pacing).TransferTime(c.bytes), c.time)
            << c.bytes << " bytes, " << c.pacing.reportIntervalMs << " ms, " << c.pacing.baud;
    }
}

TEST(LinkPacer, UnpacedRepliesAreDueAtOnce) {
    CLinkPacer pacer;
    for (int i = 0; i < 3; ++i) {
        const auto arrival = t0 + milliseconds(i);
        const auto done = pacer.RequestDone(arrival, 300);
        EXPECT_EQ(done, arrival);
        EXPECT_EQ(pacer.ReplyDue(done, 9), arrival);
    }
}

TEST(LinkPacer, OneExchange) {
    CLinkPacer pacer({.delayMs = 5, .reportIntervalMs = 1});
    const auto done = pacer.RequestDone(t0, 100);
    EXPECT_EQ(done, t0 + milliseconds(2));
    EXPECT_EQ(pacer.ReplyDue(done, 9), t0 + milliseconds(2 + 5 + 1));
    EXPECT_EQ(pacer.LinkFreeAt(), t0 + milliseconds(8));

    // A split reply on HID takes a report per piece.
    const std::vector<std::vector<std::uint8_t>> pieces{{1, 2, 3}, {4, 5, 6}};
    const auto next = pacer.RequestDone(t0 + milliseconds(100), 9);
    EXPECT_EQ(pacer.ReplyDue(next, pieces), t0 + milliseconds(101 + 5 + 2));
}

TEST(LinkPacer, BusyLinkQueuesRequests) {
    CLinkPacer pacer({.delayMs = 3, .baud = 10000});  // a byte a millisecond
    const auto first = pacer.RequestDone(t0, 10);
    ASSERT_EQ(pacer.ReplyDue(first, 5), t0 + milliseconds(10 + 3 + 5));

    // Sent before the first reply was out: it waits for the link.
    const auto second = pacer.RequestDone(t0 + milliseconds(4), 10);
    EXPECT_EQ(second, t0 + milliseconds(18 + 10));

    // Sent after the link fell idle: it starts when it arrives.
    const auto late = t0 + milliseconds(1000);
    EXPECT_EQ(pacer.RequestDone(late, 10), late + milliseconds(10));
}

TEST(LinkPacer, DeadlinesDoNotDrift) {
    // 1000 exchanges queued at once: each deadline follows from the one
    // before, not from when anything happened to run, so the thousandth is
    // exactly 1000 exchanges after the first.
    CLinkPacer pacer({.delayMs = 1, .baud = 115200});
    const std::size_t request = 70;
    const std::size_t reply = 9;
    const Clock::duration exchange =
        pacer.TransferTime(request) + milliseconds(1) + pacer.TransferTime(reply);
    Clock::time_point due;
    for (int i = 0; i < 1000; ++i) {
        // The transport reads each request a little later than the last.
        due = pacer.ReplyDue(pacer.RequestDone(t0 + nanoseconds(137 * i), request), reply);
    }
    EXPECT_EQ(due, t0 + 1000 * exchange);
}

TEST(LinkPacer, ReportsKeepTheFrameGridWhateverTheWritersLateness) {
    CLinkPacer pacer({.reportIntervalMs = 1});
    Clock::time_point done = pacer.RequestDone(t0, 64);
    EXPECT_EQ(done, t0 + milliseconds(1));
    // Each next report comes 0.3 ms after the previous was done (a sleep's
    // overshoot): it still goes in the next frame.
    for (int i = 2; i <= 100; ++i) {
        done = pacer.RequestDone(done + std::chrono::microseconds(300), 64);
    }
    EXPECT_EQ(done, t0 + milliseconds(100));
    // Mid-frame after an idle link: the rest of that frame, then the next.
    EXPECT_EQ(pacer.RequestDone(t0 + milliseconds(500) + std::chrono::microseconds(700), 128),
              t0 + milliseconds(502));
}

TEST(LinkPacer, FramesOfOneReportAreAnsweredInTurn) {
    CLinkPacer pacer({.delayMs = 2, .reportIntervalMs = 1});
    const auto done = pacer.RequestDone(t0, 64);
    const auto firstDue = pacer.ReplyDue(done, 9);
    EXPECT_EQ(firstDue, t0 + milliseconds(1 + 2 + 1));
    EXPECT_EQ(pacer.ReplyDue(done, 9), firstDue + milliseconds(1))
        << "the second reply waits for the link, not for a second delay";
}

}  // namespace
}  // namespace quillon::sim
