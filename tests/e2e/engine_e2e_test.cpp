// The engine with its real worker thread against the simulated Tessel, over
// UDP on loopback, a pseudo-terminal pair and the virtual HID bus: erase, a
// programming pass and the CRC check, as the window runs them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#ifndef _WIN32
#include "sim/pty_transport.h"
#endif
#include "sim/tessel_device.h"
#include "sim/udp_transport.h"
#include "sim/virtual_hid_transport.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

enum class Transport { Udp, Pty, Hid };

const char* Name(Transport t) {
    return t == Transport::Udp ? "udp" : t == Transport::Pty ? "pty" : "hid";
}

// A simulated device on one transport, served on a thread of its own (the
// HID transport has its own).
class SimulatedTessel {
  public:
    SimulatedTessel(Transport transport, const sim::TesselOptions& options,
                    platform::VirtualHidBus& bus)
        : m_device(options), m_transport(transport) {
        std::string error;
        switch (transport) {
            case Transport::Udp:
                m_udp = std::make_unique<sim::CUdpTransport>(m_device);
                m_ok = m_udp->Open("127.0.0.1", 0, &error);
                if (m_ok) {
                    m_thread = std::thread([this] { m_udp->Run(m_stop); });
                }
                break;
            case Transport::Pty:
#ifndef _WIN32
                m_pty = std::make_unique<sim::CPtyTransport>(m_device);
                m_ok = m_pty->Open(&error);
                if (m_ok) {
                    m_thread = std::thread([this] { m_pty->Run(m_stop); });
                }
#endif
                break;
            case Transport::Hid:
                m_hid = std::make_unique<sim::CVirtualHidTransport>(bus, m_device);
                m_ok = true;
                break;
        }
        EXPECT_TRUE(m_ok) << error;
    }
    ~SimulatedTessel() {
        Stop();
    }

    // Stops serving. The device may be looked at only after this, and after
    // the engine's worker has stopped: until then both threads touch it.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    bool Ok() const {
        return m_ok;
    }
    sim::CTesselDevice& Device() {
        return m_device;
    }

    // Opens the engine's link to this device.
    void Connect(CBootProtocol& engine, platform::WindowHandle window) {
        switch (m_transport) {
            case Transport::Udp: {
                std::uint32_t loopback = 0;
                ASSERT_TRUE(platform::ResolveIpv4("127.0.0.1", loopback));
                engine.OpenLink(LINK_UDP, 0, 0, 0, 0, m_udp->Port(), loopback, window);
                break;
            }
            case Transport::Pty:
#ifndef _WIN32
                engine.OpenSerialPath(m_pty->SlavePath(), 115200);
#endif
                break;
            case Transport::Hid:
                engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window);
                break;
        }
    }

  private:
    sim::CTesselDevice m_device;
    Transport m_transport;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<sim::CUdpTransport> m_udp;
#ifndef _WIN32
    std::unique_ptr<sim::CPtyTransport> m_pty;
#endif
    std::unique_ptr<sim::CVirtualHidTransport> m_hid;
    std::thread m_thread;
    bool m_ok = false;
};

class EngineEndToEnd : public ::testing::TestWithParam<Transport> {
  protected:
    // Issues a request and waits for what the worker posts about it.
    std::optional<platform::WindowMessage> Ask(std::uint8_t command, std::uint16_t sends,
                                               std::uint16_t timeOut) {
        EXPECT_TRUE(engine.SendRequest(command, sends, timeOut));
        return window.Take(60s);
    }
    static bool IsReply(const std::optional<platform::WindowMessage>& m, std::uint8_t command) {
        return m && m->message == WM_BOOT_REPLY && m->wParam == command;
    }

    // Erase, program, verify. Returns the device's CRC against the image's.
    void Flash(SimulatedTessel& tessel, const std::string& hex, std::uint16_t sends,
               std::uint16_t timeOut) {
        ASSERT_TRUE(tessel.Ok());
        file = std::make_unique<test::TempFile>(hex);
        chooser.Confirm(file->Path());
        ASSERT_TRUE(engine.OpenHexFile());
        tessel.Connect(engine, window.Handle());
        ASSERT_TRUE(engine.IsLinkOpen(engine.ActiveLink()));
        engine.StartThread(window.Handle());

        ASSERT_TRUE(IsReply(Ask(CMD_ERASE, sends, timeOut), CMD_ERASE));
        ASSERT_TRUE(IsReply(Ask(CMD_PROGRAM, sends, timeOut), CMD_PROGRAM));
        const auto crc = Ask(CMD_READ_CRC, sends, timeOut);
        ASSERT_TRUE(IsReply(crc, CMD_READ_CRC));
        const std::uint16_t deviceCrc =
            static_cast<std::uint16_t>(crc->payload[0] | crc->payload[1] << 8);
        EXPECT_EQ(deviceCrc, engine.GetImageCrc());
        EXPECT_FALSE(window.Take()) << "one message per request";
        engine.StopThread();
        tessel.Stop();

        // GetImageCrc left the tool's image of the file: the device holds the same.
        const auto image = FlashImage();
        const auto flash = tessel.Device().Flash();
        ASSERT_EQ(image.size(), flash.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }

    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingFileChooser chooser;
    platform::RecordingTarget window;
    std::unique_ptr<test::TempFile> file;
    CBootProtocol engine;
};

TEST_P(EngineEndToEnd, FlashesAndVerifies) {
    SimulatedTessel tessel(GetParam(), {}, bus);
    Flash(tessel, test::RandomHexFile(7, 600, 48), PROGRAM_SENDS, PROGRAM_TIMEOUT_MS);
    EXPECT_GT(tessel.Device().RequestsSeen(CMD_PROGRAM), 30u);
}

TEST_P(EngineEndToEnd, RetriesAbsorbFaults) {
    sim::TesselOptions faults;
    faults.dropRequests = 0.1;
    faults.dropReplies = 0.1;
    faults.corrupt = 0.1;
    // Split replies come apart in their 0xFF-filled reports on HID: that is
    // corruption there, already covered.
    faults.split = GetParam() != Transport::Hid;
    faults.seed = 42;
    SimulatedTessel tessel(GetParam(), faults, bus);
    Flash(tessel, test::RandomHexFile(11, 400, 16), 12, 100);
    EXPECT_GT(tessel.Device().RequestsDropped(), 0u) << "the faults did happen";
}

TEST_P(EngineEndToEnd, SilentDeviceGivesNoReply) {
    sim::TesselOptions silent;
    silent.silent = true;
    SimulatedTessel tessel(GetParam(), silent, bus);
    ASSERT_TRUE(tessel.Ok());
    tessel.Connect(engine, window.Handle());
    engine.StartThread(window.Handle());
    const auto message = Ask(CMD_READ_VERSION, 3, 50);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_BOOT_NO_REPLY);
    EXPECT_EQ(message->wParam, CMD_READ_VERSION);
    engine.StopThread();
    tessel.Stop();
    EXPECT_EQ(tessel.Device().RequestsSeen(CMD_READ_VERSION), 3u);
}

INSTANTIATE_TEST_SUITE_P(Links, EngineEndToEnd,
#ifdef _WIN32
                         // No pseudo-terminals on Windows; the serial link is
                         // tried against the Linux simulator instead.
                         ::testing::Values(Transport::Udp, Transport::Hid),
#else
                         ::testing::Values(Transport::Udp, Transport::Pty, Transport::Hid),
#endif
                         [](const auto& p) { return std::string(Name(p.param)); });

}  // namespace
}  // namespace quillon
