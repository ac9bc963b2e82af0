// The engine's requests, retries and dispatch, stepped by hand with a fake
// tick, over a device on the virtual HID bus that the test plays itself.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hex/hex_check.h"
#include "platform/clock.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#include "support/frame.h"
#ifndef _WIN32
#include "support/pty_pair.h"  // the serial case: a pseudo-terminal
#endif
#include "support/temp_file.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Frame;
using Clock = std::chrono::steady_clock;

const platform::HidInterfaceInfo kTessel{"/dev/hidraw5", 0x04D8, 0x003C, "", "", ""};

// The body (command and payload) of a stuffed frame.
Bytes Body(std::span<const std::uint8_t> wire) {
    FrameDecoder decoder;
    bool escape = false;
    decoder.Decode(escape, wire.data(), wire.size());
    EXPECT_TRUE(decoder.Complete());
    const auto held = decoder.Held();
    return {held.begin(), held.end() - 2};
}

// A HEX file of `records` data records of `size` bytes each, in the window.
std::string DataRecords(int records, int size) {
    std::string text = ":020000041D00DD\n";
    char line[600];
    for (int r = 0; r < records; ++r) {
        const int address = r * size;
        int n = std::snprintf(line, sizeof line, ":%02X%04X00", size, address & 0xFFFF);
        for (int i = 0; i < size; ++i) {
            n += std::snprintf(line + n, sizeof line - n, "%02X", (r + i) & 0xFF);
        }
        std::snprintf(line + n, sizeof line - n, "00\n");  // checksum not checked
        text += line;
    }
    return text + ":00000001FF\n";
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetTickSource([this] { return tick; });
        bus.Plug(kTessel);
        engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
        ASSERT_TRUE(engine.IsLinkOpen(LINK_USB_HID));
        engine.SetTargetWindow(window.Handle());
        while (window.Take()) {  // the bus's arrival notice
        }
    }
    void TearDown() override { platform::SetTickSource({}); }

    std::size_t Sent() const { return bus.WrittenReports(kTessel.path).size(); }
    void Reply(const Bytes& wire) { bus.SendInputReport(kTessel.path, wire); }
    // A receive step that finds a report waiting, so it does not wait 100 ms.
    void ReceiveWithInput(const Bytes& wire) {
        Reply(wire);
        engine.ReceiveStep();
    }
    bool OpenHex(const std::string& text) {
        file = std::make_unique<test::TempFile>(text);
        chooser.Confirm(file->Path());
        return engine.OpenHexFile();
    }

    std::uint32_t tick = 1000;
    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingFileChooser chooser;
    platform::RecordingTarget window;
    std::unique_ptr<test::TempFile> file;
    CBootProtocol engine;
};

TEST_F(EngineTest, SilentDeviceGetsEverySendThenOneNoReply) {
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 30, 200));
    std::vector<std::uint32_t> sendTicks;
    std::int32_t position = -1;
    std::int32_t range = -1;
    for (; tick < 1000 + 31 * 201 && sendTicks.size() < 30; ++tick) {
        const std::size_t before = Sent();
        engine.RetryStep();
        if (Sent() != before) {
            sendTicks.push_back(tick);
            engine.GetProgress(position, range);
            EXPECT_EQ(position, static_cast<std::int32_t>(sendTicks.size()));
            EXPECT_EQ(range, 30);
        }
    }
    ASSERT_EQ(sendTicks.size(), 30u);
    for (std::size_t i = 1; i < sendTicks.size(); ++i) {
        EXPECT_EQ(sendTicks[i] - sendTicks[i - 1], 201u) << "strictly after the 200 ms deadline";
    }

    // The last send waits its 200 ms as the others did.
    for (tick = sendTicks.back() + 1; tick <= sendTicks.back() + 200; tick += 199) {
        engine.RetryStep();
        ReceiveWithInput({});
        EXPECT_FALSE(window.Take()) << "no no-reply " << tick - sendTicks.back() << " ms after";
    }
    tick = sendTicks.back() + 201;
    engine.RetryStep();
    ReceiveWithInput({});
    const auto message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_BOOT_NO_REPLY);
    EXPECT_EQ(message->wParam, CMD_READ_VERSION);
    EXPECT_TRUE(message->payload.empty());

    // Nothing more: no send, no second no-reply.
    for (int i = 0; i < 1000; ++i, ++tick) {
        engine.RetryStep();
    }
    ReceiveWithInput({});
    EXPECT_EQ(Sent(), 30u);
    EXPECT_FALSE(window.Take());
}

TEST_F(EngineTest, ReplyDuringTheSecondTimeOutStopsTheSends) {
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 3, 5000));
    engine.RetryStep();
    tick += 5001;
    engine.RetryStep();
    ASSERT_EQ(Sent(), 2u);
    tick += 100;
    ReceiveWithInput(Frame({CMD_ERASE}));

    std::int32_t position = 0;
    std::int32_t range = 0;
    engine.GetProgress(position, range);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(range, 3);
    for (int i = 0; i < 3; ++i) {
        tick += 6000;
        engine.RetryStep();
    }
    EXPECT_EQ(Sent(), 2u);
    const auto message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_BOOT_REPLY);
    EXPECT_EQ(message->wParam, CMD_ERASE);
    EXPECT_EQ(message->payload, (Bytes{0x42, 0x20})) << "just the CRC bytes";
    EXPECT_FALSE(window.Take());
}

TEST_F(EngineTest, TickWrapDoesNotBringAResendForward) {
    tick = 0xFFFFFF00;
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 3, 5000));
    engine.RetryStep();
    tick += 1;
    engine.RetryStep();
    EXPECT_EQ(Sent(), 1u);
    tick = 0xFFFFFF00 + 5001;  // past the deadline, across the wrap
    engine.RetryStep();
    EXPECT_EQ(Sent(), 2u);
}

TEST_F(EngineTest, RequestBodies) {
    struct Case {
        std::uint8_t command;
        bool built;
        Bytes body;
    } cases[] = {
        {CMD_READ_VERSION, true, {0x01}},
        {CMD_ERASE, true, {0x02}},
        {CMD_RUN_APP, true, {0x05}},
        {0, false, {}},
        {6, false, {}},
        {CMD_PROGRAM, false, {}},  // no file open
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine.SendRequest(c.command, 3, 100), c.built) << int{c.command};
        EXPECT_EQ(engine.CurrentCommand(), c.command);
        if (c.built) {
            EXPECT_EQ(Body(engine.TransmitFrame()), c.body) << int{c.command};
        } else {
            EXPECT_TRUE(engine.TransmitFrame().empty()) << int{c.command};
            EXPECT_EQ(engine.SendsLeft(), 3) << "a failed build keeps the sends it found";
        }
    }

    ASSERT_TRUE(OpenHex(":020000041D00DD\n:010013005597\n:00000001FF\n"));
    ASSERT_TRUE(engine.SendRequest(CMD_READ_CRC, 3, 5000));
    EXPECT_EQ(Body(engine.TransmitFrame()),
              (Bytes{0x04, 0x10, 0x00, 0x00, 0x9D, 0x04, 0x00, 0x00, 0x00, 0x6F, 0x8D}));
    EXPECT_EQ(engine.GetImageCrc(), 0x8D6F);
}

TEST_F(EngineTest, ProgressBeforeAnyRequestIsLeftAlone) {
    std::int32_t position = 17;
    std::int32_t range = 23;
    engine.GetProgress(position, range);
    EXPECT_EQ(position, 17);
    EXPECT_EQ(range, 23);
}

TEST_F(EngineTest, ChunksHoldWholeRecordsUpTo256Bytes) {
    struct Case {
        int records;
        int size;
        std::vector<std::size_t> bodies;
    } cases[] = {
        // Command byte and the address record, then records until 256 is
        // reached: 16-byte records go 13 to a full chunk (1 + 13 x 21 = 274),
        // 32-byte ones 7 (1 + 7 x 37 = 260).
        {30, 16, {1 + 7 + 12 * 21, 1 + 13 * 21, 1 + 5 * 21 + 5}},
        {14, 32, {1 + 7 + 7 * 37, 1 + 7 * 37, 1 + 5}},
        {3, 16, {1 + 7 + 3 * 21 + 5}},  // under 255 bytes: one chunk
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(OpenHex(DataRecords(c.records, c.size)));
        std::vector<std::size_t> bodies;
        for (bool built = engine.SendRequest(CMD_PROGRAM, 3, 500); built;
             built = engine.SendNextProgramChunk()) {
            const Bytes body = Body(engine.TransmitFrame());
            EXPECT_EQ(body[0], CMD_PROGRAM);
            bodies.push_back(body.size());
        }
        EXPECT_EQ(bodies, c.bodies) << c.records << " records of " << c.size;
    }
}

// The reader takes pieces of up to 999 characters as records, far beyond
// Intel HEX's own limit. A chunk always reads a second record after its
// first, and each must reach the device whole: neither consumed for want of
// room in the body, nor left unsent because its frame, every byte escaped,
// outgrew the transmit buffer.
TEST_F(EngineTest, LongestRecordsAllGoOutWhole) {
    const auto record = [](int bytes, const char* pair) {
        std::string text = ":";
        for (int i = 0; i < bytes; ++i) {
            text += pair;
        }
        return text;
    };
    struct Case {
        std::string text;
        std::size_t body;
    } cases[] = {
        // One line of 1998 characters: two pieces of 999, two records of 499.
        {record(499, "AB") + record(499, "CD") + "\n", 1 + 499 + 499},
        {record(498, "10") + "\n" + record(499, "10") + "\n", 1 + 498 + 499},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(OpenHex(c.text));
        std::vector<std::size_t> bodies;
        for (bool built = engine.SendRequest(CMD_PROGRAM, 3, 500); built;
             built = engine.SendNextProgramChunk()) {
            ASSERT_LE(engine.TransmitFrame().size(), TRANSMIT_BUFFER_SIZE);
            bodies.push_back(Body(engine.TransmitFrame()).size());
        }
        // The line end left after the last piece closes the pass.
        EXPECT_EQ(bodies, std::vector<std::size_t>{c.body});
    }
}

TEST_F(EngineTest, RejectedFirstLineSendsNothing) {
    ASSERT_TRUE(OpenHex("not a record\n:0100000055AA\n"));
    EXPECT_FALSE(engine.SendRequest(CMD_PROGRAM, 3, 500));
    engine.RetryStep();
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(EngineTest, ProgrammingPassChainsItsChunks) {
    ASSERT_TRUE(OpenHex(DataRecords(30, 16)));
    ASSERT_TRUE(engine.SendRequest(CMD_PROGRAM, 3, 500));
    std::int32_t position = 0;
    std::int32_t range = 0;
    for (int chunk = 1; chunk <= 3; ++chunk) {
        const std::size_t before = Sent();
        engine.RetryStep();
        ASSERT_GT(Sent(), before) << "chunk " << chunk << " goes out in the same cycle";
        ReceiveWithInput(Frame({CMD_PROGRAM}));
        if (chunk < 3) {
            EXPECT_FALSE(window.Take()) << "the window hears only of the end";
        }
        engine.GetProgress(position, range);
    }
    EXPECT_EQ(position, 32);
    EXPECT_EQ(range, 33);
    const auto end = window.Take();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, WM_BOOT_REPLY);
    EXPECT_EQ(end->wParam, CMD_PROGRAM);

    // The next pass starts at the first line again.
    ASSERT_TRUE(engine.SendRequest(CMD_PROGRAM, 3, 500));
    engine.GetProgress(position, range);
    EXPECT_EQ(position, 13);
}

TEST_F(EngineTest, RepliesAreDispatchedByTheirOwnCode) {
    // A version reply settles the version request and is posted with its payload.
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 3, 200));
    engine.RetryStep();
    ReceiveWithInput(Frame({CMD_READ_VERSION, 1, 2}));
    auto message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->wParam, CMD_READ_VERSION);
    EXPECT_EQ(message->payload, (Bytes{1, 2, 0x43, 0x24}));
    EXPECT_EQ(engine.SendsLeft(), 0);

    // Run-app's code settles a run-app request and posts nothing.
    ASSERT_TRUE(engine.SendRequest(CMD_RUN_APP, 3, 5000));
    engine.RetryStep();
    ReceiveWithInput(Frame({CMD_RUN_APP}));
    EXPECT_FALSE(window.Take());
    for (int i = 0; i < 4; ++i) {
        tick += 6000;
        engine.RetryStep();
        ReceiveWithInput({});
    }
    EXPECT_FALSE(window.Take()) << "settled: no resend, no no-reply";

    // Two frames in one read: the first is taken, the second is lost.
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 3, 200));
    Bytes two = Frame({CMD_READ_VERSION, 1, 2});
    const Bytes crcReply = Frame({CMD_READ_CRC, 0x34, 0x12});
    two.insert(two.end(), crcReply.begin(), crcReply.end());
    ReceiveWithInput(two);
    ReceiveWithInput({});
    message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->wParam, CMD_READ_VERSION);
    EXPECT_FALSE(window.Take());

    // A stray EOT after a reply does not replay it.
    ASSERT_TRUE(engine.SendRequest(CMD_READ_CRC, 3, 5000));
    ReceiveWithInput(Frame({CMD_READ_CRC, 0x34, 0x12}));
    message = window.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload[0], 0x34);
    EXPECT_EQ(message->payload[1], 0x12);
    ReceiveWithInput({EOT});
    EXPECT_FALSE(window.Take());
}

// The device answered the last send, a little late but within its time-out:
// the reply is the one outcome the window hears of.
TEST_F(EngineTest, ReplyWithinTheLastTimeOutIsTheOnlyOutcome) {
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 2, 100));
    engine.RetryStep();
    tick += 101;
    engine.RetryStep();
    ASSERT_EQ(Sent(), 2u);
    const std::uint32_t lastSend = tick;
    tick = lastSend + 1;
    engine.RetryStep();
    ReceiveWithInput({});
    EXPECT_FALSE(window.Take()) << "the last send's time-out has only begun";

    tick = lastSend + 100;
    engine.RetryStep();
    ReceiveWithInput(Frame({CMD_ERASE}));
    for (int i = 0; i < 3; ++i) {
        tick += 1000;
        engine.RetryStep();
        ReceiveWithInput({});
    }
    const auto reply = window.Take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message, WM_BOOT_REPLY);
    EXPECT_EQ(reply->wParam, CMD_ERASE);
    EXPECT_FALSE(window.Take()) << "no no-reply for a request that was answered";
    EXPECT_EQ(Sent(), 2u);
}

// Once the no-reply is raised the request is over, and the window has
// logged the failure and left programming. A reply that comes after it must
// not move the run on: no post, and above all no next chunk.
TEST_F(EngineTest, ReplyAfterTheNoReplyIsNoise) {
    ASSERT_TRUE(OpenHex(DataRecords(30, 16)));  // three chunks
    struct Case {
        std::uint8_t command;
        Bytes reply;
    } cases[] = {
        {CMD_READ_VERSION, {CMD_READ_VERSION, 1, 2}},
        {CMD_ERASE, {CMD_ERASE}},
        {CMD_PROGRAM, {CMD_PROGRAM}},
        {CMD_READ_CRC, {CMD_READ_CRC, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.SendRequest(c.command, 1, 100)) << int{c.command};
        engine.RetryStep();
        tick += 101;
        engine.RetryStep();  // the time-out of the only send is over
        const std::size_t sent = Sent();
        ReceiveWithInput(Frame(c.reply));  // in the very cycle that reports it
        ReceiveWithInput(Frame(c.reply));
        for (int i = 0; i < 3; ++i) {
            tick += 1000;
            engine.RetryStep();
        }
        const auto noReply = window.Take();
        ASSERT_TRUE(noReply) << int{c.command};
        EXPECT_EQ(noReply->message, WM_BOOT_NO_REPLY) << int{c.command};
        EXPECT_EQ(noReply->wParam, c.command);
        EXPECT_FALSE(window.Take()) << int{c.command} << ": the late replies are not posted";
        EXPECT_EQ(Sent(), sent) << int{c.command} << ": nothing more goes out";
    }
}

// A no-reply raised but not yet reported belongs to its request; a request
// made in between supersedes it.
TEST_F(EngineTest, NewRequestSupersedesAnUnreportedNoReply) {
    ASSERT_TRUE(engine.SendRequest(CMD_ERASE, 1, 100));
    engine.RetryStep();
    tick += 101;
    engine.RetryStep();
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 3, 100));
    ReceiveWithInput({});
    EXPECT_FALSE(window.Take()) << "neither the erase's no-reply nor one for the version";
    engine.RetryStep();
    ReceiveWithInput(Frame({CMD_READ_VERSION, 1, 2}));
    const auto reply = window.Take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message, WM_BOOT_REPLY);
    EXPECT_EQ(reply->wParam, CMD_READ_VERSION);
}

TEST_F(EngineTest, NoReplyForRunAppIsNotPosted) {
    ASSERT_TRUE(engine.SendRequest(CMD_RUN_APP, 1, 100));
    engine.RetryStep();
    tick += 101;
    engine.RetryStep();
    ReceiveWithInput({});
    EXPECT_FALSE(window.Take());
}

// The figures of a pass: a chunk's data bytes count once the device has
// acknowledged it, never for a chunk that went unanswered or was answered
// too late; a resend of any request counts, a first send of a chunk counts
// as a request.
TEST_F(EngineTest, TransferFiguresCountWhatTheDeviceAcknowledged) {
    // 30 records of 16 bytes in three chunks of 12, 13 and 5.
    constexpr std::uint64_t kRecord = 16;
    ASSERT_TRUE(OpenHex(DataRecords(30, 16)));
    const auto figures = [this] {
        const TransferFigures f = engine.GetTransferFigures();
        return std::vector<std::uint64_t>{f.bytesProgrammed, f.programRequests, f.resends};
    };
    const struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::uint64_t> after;  // bytes programmed, program requests, resends
    } steps[] = {
        {"first chunk sent",
         [&] {
             ASSERT_TRUE(engine.SendRequest(CMD_PROGRAM, 3, 500));
             engine.RetryStep();
         },
         {0, 1, 0}},
        {"first chunk resent",
         [&] {
             tick += 501;
             engine.RetryStep();
         },
         {0, 1, 1}},
        {"first chunk acknowledged, second sent",
         [&] {
             ReceiveWithInput(Frame({CMD_PROGRAM}));
             engine.RetryStep();
         },
         {12 * kRecord, 2, 1}},
        {"second chunk unanswered",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 tick += 501;
                 engine.RetryStep();
             }
             ReceiveWithInput({});
         },
         {12 * kRecord, 2, 3}},
        {"second chunk answered after its no-reply",
         [&] { ReceiveWithInput(Frame({CMD_PROGRAM})); },
         {12 * kRecord, 2, 3}},
        {"a read-CRC resent",
         [&] {
             ASSERT_TRUE(engine.SendRequest(CMD_READ_CRC, 3, 5000));
             engine.RetryStep();
             tick += 5001;
             engine.RetryStep();
         },
         {12 * kRecord, 2, 4}},
        {"reset", [&] { engine.ResetTransferFigures(); }, {0, 0, 0}},
        {"a whole pass, every chunk answered at once",
         [&] {
             ASSERT_TRUE(engine.SendRequest(CMD_PROGRAM, 3, 500));
             for (int chunk = 0; chunk < 3; ++chunk) {
                 engine.RetryStep();
                 ReceiveWithInput(Frame({CMD_PROGRAM}));
             }
         },
         {30 * kRecord, 3, 0}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(figures(), step.after) << step.what;
    }
    // What the check counts for the file is what a whole pass programs.
    EXPECT_EQ(CheckHexFile(file->Path()).dataBytes, 30 * kRecord);
}

// A result names the device the link reached, also once it is gone.
TEST_F(EngineTest, TheOpenedDeviceIsNamed) {
    EXPECT_EQ(engine.OpenedDevicePath(), kTessel.path);
    EXPECT_EQ(engine.OpenedDeviceSerial(), "");

    platform::HidInterfaceInfo numbered = kTessel;
    numbered.path = "/dev/hidraw7";
    numbered.serial = "TS-0042";
    bus.Unplug(kTessel.path);
    bus.Plug(numbered);
    engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    ASSERT_TRUE(engine.IsLinkOpen(LINK_USB_HID));
    bus.Unplug(numbered.path);
    engine.CloseLink();
    EXPECT_EQ(engine.OpenedDevicePath(), "/dev/hidraw7");
    EXPECT_EQ(engine.OpenedDeviceSerial(), "TS-0042");

    engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    ASSERT_FALSE(engine.IsLinkOpen(LINK_USB_HID));
    EXPECT_EQ(engine.OpenedDevicePath(), "") << "an open that found none names none";

#ifndef _WIN32
    test::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    engine.OpenSerialPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(engine.IsLinkOpen(LINK_SERIAL));
    engine.CloseLink();
    EXPECT_EQ(engine.OpenedDevicePath(), pty.SlavePath());
    EXPECT_EQ(engine.OpenedDeviceSerial(), "") << "a serial port has no serial number";
    engine.OpenSerialPath("/dev/quillon-no-such-port", 115200);
    EXPECT_EQ(engine.OpenedDevicePath(), "");
#endif
}

TEST_F(EngineTest, PostToAWindowThatIsGoneDropsTheCopy) {
    {
        platform::RecordingTarget gone;
        engine.SetTargetWindow(gone.Handle());
    }
    ASSERT_TRUE(engine.SendRequest(CMD_READ_VERSION, 1, 100));
    engine.RetryStep();
    ReceiveWithInput(Frame({CMD_READ_VERSION, 1, 2}));  // nowhere to go; freed with the message
    EXPECT_FALSE(window.Take());
}

}  // namespace
}  // namespace quillon
