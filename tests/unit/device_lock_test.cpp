// One process per device node: the lock the HID backing takes on a hidraw
// node, tried on a plain file against another process and a second open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/posix/fd_io.h"
#include "platform/process.h"

namespace quillon::platform {
namespace {

class DeviceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/quillon-lock-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_node = m_folder + "/hidraw9";
        const int fd = open(m_node.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
        }
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        unlink(m_node.c_str());
        rmdir(m_folder.c_str());
    }

    int Lock(int* error) const { return posix::LockDeviceNode(m_node, error); }

    std::string m_folder;
    std::string m_node;
};

// Waits for the child to say "locked", or to end.
bool ChildHoldsTheLock(Process& child) {
    std::string seen;
    char buffer[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           seen.find("locked\n") == std::string::npos) {
        ProcessStream stream = ProcessStream::Output;
        const long got = child.Read(buffer, sizeof buffer, 1000, &stream);
        if (got < 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen.find("locked\n") != std::string::npos;
}

TEST_F(DeviceLockTest, ASecondHolderIsRefusedWithEbusyUntilTheFirstIsGone) {
    std::string error;
    // Held by another process: refused, and free again once it has ended.
    {
        std::unique_ptr<Process> other = StartProcess({PROCESS_CHILD, "lock", m_node}, &error);
        ASSERT_NE(other, nullptr) << error;
        ASSERT_TRUE(ChildHoldsTheLock(*other));
        int reason = 0;
        EXPECT_EQ(Lock(&reason), -1);
        EXPECT_EQ(reason, EBUSY);
        other->Kill();
        ASSERT_TRUE(other->Wait(30000));
    }
    int reason = 0;
    const int held = Lock(&reason);
    ASSERT_GE(held, 0) << "the lock ends with its holder: " << reason;

    // Held by this process: a second open of the node is refused too, and
    // so is another process.
    int again = 0;
    EXPECT_EQ(Lock(&again), -1);
    EXPECT_EQ(again, EBUSY);
    std::unique_ptr<Process> other = StartProcess({PROCESS_CHILD, "lock", m_node}, &error);
    ASSERT_NE(other, nullptr) << error;
    const std::optional<ProcessExit> exit = other->Wait(30000);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 5) << "the child took a lock this process holds";

    close(held);
    const int next = Lock(&reason);
    EXPECT_GE(next, 0) << "free once closed: " << reason;
    close(next);
}

TEST_F(DeviceLockTest, ANodeThatCannotBeOpenedGivesItsOwnReason) {
    int reason = 0;
    EXPECT_EQ(posix::LockDeviceNode(m_folder + "/hidraw-gone", &reason), -1);
    EXPECT_EQ(reason, ENOENT);
}

}  // namespace
}  // namespace quillon::platform
