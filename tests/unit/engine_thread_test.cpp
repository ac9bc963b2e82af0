// The worker thread itself, with real time, against a device on the virtual
// HID bus that answers every version request.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#include "protocol/crc16.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const platform::HidInterfaceInfo kTessel{"/dev/hidraw6", 0x04D8, 0x003C, "", "", ""};

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The version reply for 1.2, whatever was asked.
        const std::vector<std::uint8_t> reply{0x01, 0x10, 0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04};
        bus.Plug(kTessel, [this, reply](std::span<const std::uint8_t>) {
            if (answering) {
                bus.SendInputReport(kTessel.path, reply);
            }
        });
        engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
        ASSERT_TRUE(engine.IsLinkOpen(LINK_USB_HID));
        while (window.Take()) {
        }
    }

    std::atomic<bool> answering{true};
    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingTarget window;
    CBootProtocol engine;
};

TEST_F(WorkerTest, AnswersArriveAsPostedMessages) {
    engine.StartThread(window.Handle());
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, VERSION_SENDS, VERSION_TIMEOUT_MS));
    const auto reply = window.Take(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message, WM_BOOT_REPLY);
    EXPECT_EQ(reply->wParam, CMD_READ_VERSION);
    EXPECT_EQ(reply->payload, (std::vector<std::uint8_t>{1, 2, 0x43, 0x24}));

    // A silent device: sends run out and one no-reply follows.
    answering = false;
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 2, 50));
    const auto noReply = window.Take(5s);
    ASSERT_TRUE(noReply);
    EXPECT_EQ(noReply->message, WM_BOOT_NO_REPLY);
    EXPECT_EQ(noReply->wParam, CMD_ERASE);
    engine.StopThread();
    EXPECT_EQ(bus.WrittenReports(kTessel.path).size(), 3u);
}

TEST_F(WorkerTest, StartAndStop) {
    auto start = Clock::now();
    engine.StopThread();
    EXPECT_LT(Clock::now() - start, 100ms) << "no worker: returns at once";

    engine.StartThread(window.Handle());
    EXPECT_TRUE(engine.IsThreadRunning());

    // A second start only changes where messages go.
    platform::RecordingTarget other;
    engine.StartThread(other.Handle());
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 3, 200));
    EXPECT_TRUE(other.Take(5s));
    EXPECT_FALSE(window.Take());

    // The worker says when it has left its loop, and is joined then, not
    // after the whole 1000 ms grace.
    start = Clock::now();
    engine.StopThread();
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_FALSE(engine.IsThreadRunning());

    // A stopped worker leaves the request state as it was: what was still to
    // be sent goes out once a worker runs again.
    answering = false;
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 1, 50));
    const std::size_t before = bus.WrittenReports(kTessel.path).size();
    engine.StartThread(window.Handle());
    const auto noReply = window.Take(5s);
    ASSERT_TRUE(noReply);
    EXPECT_EQ(noReply->wParam, CMD_ERASE);
    EXPECT_EQ(bus.WrittenReports(kTessel.path).size(), before + 1);
}

// quillon-cli's run polls the sends left from its own thread until the
// worker has sent the request; under ThreadSanitizer an unguarded read shows.
TEST_F(WorkerTest, SendsLeftIsPolledWhileTheWorkerSends) {
    answering = false;
    engine.StartThread(window.Handle());
    for (int request = 1; request <= 3; ++request) {
        ASSERT_TRUE(engine.SendRequest(CMD_RUN_APP, 2, 20));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while ((engine.SendsLeft() != 0 || engine.CurrentCommand() != CMD_RUN_APP) &&
               Clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(engine.SendsLeft(), 0) << "request " << request;
    }
    engine.StopThread();
    EXPECT_EQ(bus.WrittenReports(kTessel.path).size(), 6u);
}

TEST_F(WorkerTest, DestroyingTheEngineStopsTheWorker) {
    auto engine2 = std::make_unique<CBootProtocol>();
    engine2->OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    engine2->StartThread(window.Handle());
    ASSERT_TRUE(engine2->SendRequest(CMD_READ_VERSION, 30, 200));
    engine2.reset();  // stops the worker, then closes the link
    EXPECT_EQ(bus.OpenConnections(kTessel.path), 1) << "only the fixture's engine holds it";
}

}  // namespace
}  // namespace quillon
