// quillon-cli's device commands in-process against devices that answer
// at awkward moments, over the virtual HID bus.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/terminal_front_end.h"
#include "links/link_uri.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/commands.h"
#include "sim/tessel_device.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/dev/hidraw-awkward0";

// The simulated Tessel on the bus with some replies held back. With
// `lastVersionLate`, of every VERSION_SENDS version requests in a row only
// the last is answered, and `lateBy` after it came. A start request is
// answered, though it wants no reply, with a copy of the last version reply
// every `lateBy` from then on, as stray frames would come.
class AwkwardTessel {
  public:
    AwkwardTessel(platform::VirtualHidBus& bus, bool lastVersionLate,
                  std::chrono::milliseconds lateBy)
        : m_bus(bus), m_lastVersionLate(lastVersionLate), m_lateBy(lateBy) {
        platform::HidInterfaceInfo info;
        info.path = kPath;
        info.vendorId = static_cast<std::uint16_t>(TESSEL_VENDOR_ID);
        info.productId = static_cast<std::uint16_t>(TESSEL_PRODUCT_ID);
        m_late = std::thread([this] { SendLate(); });
        bus.Plug(info, [this](std::span<const std::uint8_t> report) { OnReport(report); });
    }
    ~AwkwardTessel() {
        m_bus.Unplug(kPath);
        {
            std::lock_guard guard(m_lock);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_late.join();
    }
    AwkwardTessel(const AwkwardTessel&) = delete;
    AwkwardTessel& operator=(const AwkwardTessel&) = delete;

    std::uint64_t Seen(std::uint8_t command) {
        std::lock_guard guard(m_lock);
        return m_device.RequestsSeen(command);
    }

  private:
    void OnReport(std::span<const std::uint8_t> report) {
        std::lock_guard guard(m_lock);
        const std::uint64_t versions = m_device.RequestsSeen(sim::TESSEL_READ_VERSION);
        const std::uint64_t starts = m_device.RequestsSeen(sim::TESSEL_RUN_APP);
        auto exchanges = m_device.Receive(report.subspan(1));  // byte 0: the report id
        const std::uint64_t version = m_device.RequestsSeen(sim::TESSEL_READ_VERSION);
        const bool isVersion = version > versions;
        const bool last = version % VERSION_SENDS == 0;
        if (isVersion && m_lastVersionLate && !last) {
            return;
        }
        if ((isVersion && m_lastVersionLate) ||
            m_device.RequestsSeen(sim::TESSEL_RUN_APP) > starts) {
            // The device takes its time over this one.
            m_due = std::chrono::steady_clock::now() + m_lateBy;
            m_held.emplace();
            for (const sim::TesselExchange& exchange : exchanges) {
                for (const sim::Bytes& piece : exchange.reply) {
                    m_held->insert(m_held->end(), piece.begin(), piece.end());
                }
            }
            // A start request has no reply of its own: the device answers
            // it with a frame nobody asked for, as a stray reply would come.
            if (m_held->empty()) {
                m_held = m_lastVersionReply;
                m_strays = true;
            }
            m_changed.notify_all();
            return;
        }
        for (const sim::TesselExchange& exchange : exchanges) {
            for (const sim::Bytes& piece : exchange.reply) {
                Send(piece);
                if (isVersion) {
                    m_lastVersionReply = piece;
                }
            }
        }
    }

    void SendLate() {
        std::unique_lock guard(m_lock);
        while (!m_stopping) {
            if (!m_held) {
                m_changed.wait(guard);
            } else if (!m_changed.wait_until(guard, m_due, [this] { return m_stopping; })) {
                Send(*m_held);
                m_lastVersionReply = *m_held;
                if (m_strays) {
                    m_due += m_lateBy;
                } else {
                    m_held.reset();
                }
            }
        }
    }

    void Send(std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += platform::HID_PAYLOAD_SIZE) {
            m_bus.SendInputReport(
                kPath, bytes.subspan(at, std::min(platform::HID_PAYLOAD_SIZE, bytes.size() - at)));
        }
    }

    platform::VirtualHidBus& m_bus;
    const bool m_lastVersionLate;
    const std::chrono::milliseconds m_lateBy;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_strays = false;
    sim::CTesselDevice m_device;
    std::optional<sim::Bytes> m_held;
    sim::Bytes m_lastVersionReply;
    std::chrono::steady_clock::time_point m_due;
    std::thread m_late;
};

cli::DeviceOptions Options(const std::string& file) {
    cli::DeviceOptions options;
    options.file = file;
    options.quiet = true;
    return options;
}

// The reply to the last version send comes after the read that followed the
// send (a HID read waits 100 ms) but before the next one ends: the engine
// reports the request answered, and then, on the next empty read, a
// no-reply. That no-reply belongs to the answered version request, not to
// the erase, programming or verification that runs by then.
TEST(CliSessionTest, ALateNoReplyIsNotBlamedOnTheNextStep) {
    platform::VirtualHidBus bus;
    const test::TempFile hex(test::RandomHexFile(3, 40, 16));
    struct Case {
        const char* what;
        cli::DeviceCommand command;
        cli::ExitCode code;
    } cases[] = {
        {"flash", cli::DeviceCommand::Flash, cli::EXIT_OK},
        {"verify the flashed device", cli::DeviceCommand::Verify, cli::EXIT_OK},
    };
    AwkwardTessel device(bus, true, 150ms);
    for (const Case& c : cases) {
        EXPECT_EQ(cli::RunDeviceCommand(c.command, Options(hex.Path())), c.code) << c.what;
    }
    EXPECT_EQ(device.Seen(sim::TESSEL_READ_VERSION), 2u * VERSION_SENDS)
        << "each command answered on the last version send";
}

// The verbose trace is called by the engine's worker until the engine stops
// it, which happens as the session ends: frames that keep coming are traced
// while the session is being taken apart, and the trace's lock must outlive
// the worker.
TEST(CliSessionTest, AFrameTracedWhileTheSessionEnds) {
    platform::VirtualHidBus bus;
    AwkwardTessel device(bus, false, 5ms);
    cli::DeviceOptions options = Options("");
    options.verbose = true;
    testing::internal::CaptureStderr();
    const cli::ExitCode code = cli::RunDeviceCommand(cli::DeviceCommand::Run, options);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, cli::EXIT_OK);
    EXPECT_EQ(device.Seen(sim::TESSEL_RUN_APP), 1u);
    EXPECT_NE(trace.find("-> 01 05"), std::string::npos) << trace;
    // The version reply that connected, and stray ones.
    std::size_t received = 0;
    for (std::size_t at = 0; (at = trace.find("<- 01 01", at)) != std::string::npos; ++at) {
        ++received;
    }
    EXPECT_GE(received, 2u) << trace;
}

// The bar counts the lines of the file: a full-window file of 16-byte
// records has over 327,000, well past 16 bits, and a percent of that
// past 32.
TEST(CliSessionTest, TheProgressBarCountsDataBytes) {
    struct Case {
        cli::ByteProgress progress;
        const char* text;
    } cases[] = {
        {{0, 200, 0.0}, "[                              ]   0%  0/200 B "},
        // No rate over the first half second: it would be the clock's noise.
        {{100, 200, 0.001}, "[###############               ]  50%  100/200 B "},
        {{95232, 190464, 1.0},
         "[###############               ]  50%  95,232/190,464 B  93.0 KiB/s  ETA 1 s "},
        {{1000, 1000000, 0.5},
         "[                              ]   0%  1,000/1,000,000 B  2.0 KiB/s  ETA 8 min 19 s "},
        {{5242880, 5242880, 2.0},
         "[##############################] 100%  5,242,880/5,242,880 B  2.50 MiB/s  ETA 0 s "},
        // More than was asked for never shows past the end.
        {{400000, 327681, 2.0},
         "[##############################] 100%  327,681/327,681 B  160.0 KiB/s  ETA 0 s "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::ProgressBarText(c.progress), c.text) << c.progress.bytes;
    }
    EXPECT_EQ(cli::ProgressBarText({5, 0, 1.0}), "");

    // The window logic's timer hands the terminal its line count; the bar
    // shows the pass's bytes from the source instead, and nothing between
    // passes.
    cli::TerminalFrontEnd bar({.quiet = false, .progressBar = true, .lineSink = {}});
    std::optional<cli::ByteProgress> pass;
    bar.SetProgressSource([&pass] { return pass; });
    testing::internal::CaptureStderr();
    bar.SetProgressRange(70000);
    bar.SetProgressPosition(35000);
    pass = cli::ByteProgress{3072, 4096, 0.25};
    bar.SetProgressPosition(35001);
    const std::string drawn = testing::internal::GetCapturedStderr();
    EXPECT_EQ(drawn.find("70000"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" 75%  3,072/4,096 B "), std::string::npos) << drawn;
}

}  // namespace
}  // namespace quillon
