// Stop signals on POSIX: each stop is counted and named instead of ending
// the process, and a reader that went away makes a write fail instead.

#include "platform/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillon::platform {
namespace {

TEST(StopSignals, EachStopIsCountedAndNamedAndSigpipeIsNone) {
    EXPECT_STREQ(LastStopName(), "") << "nothing came yet";
    EXPECT_FALSE(LastStopIsUrgent());
    const std::atomic<bool>& stop = CatchStopSignals();
    EXPECT_FALSE(stop.load());
    const unsigned before = StopRequests();
    const struct {
        int signal;
        const char* name;
        bool urgent;
    } cases[] = {
        {SIGINT, "SIGINT", false},  {SIGHUP, "SIGHUP", true},  {SIGINT, "SIGINT", false},
        {SIGTERM, "SIGTERM", true}, {SIGINT, "SIGINT", false},
    };
    unsigned count = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(raise(c.signal), 0);
        ++count;
        EXPECT_TRUE(stop.load()) << c.name;
        EXPECT_EQ(StopRequests() - before, count) << c.name;
        EXPECT_STREQ(LastStopName(), c.name);
        EXPECT_EQ(LastStopIsUrgent(), c.urgent) << c.name;
        // A broken pipe is not a stop: it leaves the count and the last
        // stop as they were.
        ASSERT_EQ(raise(SIGPIPE), 0);
        EXPECT_EQ(StopRequests() - before, count) << "SIGPIPE after " << c.name;
        EXPECT_STREQ(LastStopName(), c.name) << "SIGPIPE";
    }
}

TEST(StopSignals, AWriteToAPipeWithoutAReaderFails) {
    (void)CatchStopSignals();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const char byte = 'x';
    errno = 0;
    EXPECT_EQ(write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(ends[1]);
}

}  // namespace
}  // namespace quillon::platform
