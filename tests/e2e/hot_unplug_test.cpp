// The device pulled out at seeded moments of a flash from the terminal
// (erase, mid-programming, verification), and a HEX file rewritten while the
// window logic programs it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "cli/commands.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/commands.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "support/bus_frames.h"
#include "support/hex_text.h"
#include "support/recording_front_end.h"
#include "support/temp_file.h"
#include "ui/quillon_dlg.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FramesOf;

struct Moment {
    const char* step;
    std::uint8_t command;
    int maxFrames;  // unplug after a random number of its frames, 1 to this
};

TEST(HotUnplug, CliFlashEndsWithTheDeviceLost) {
    // Replies come 100 ms late, so that an unplug within 80 ms of a request
    // lands before its answer.
    const sim::LinkPacing pacing{.delayMs = 100, .reportIntervalMs = 1};
    const test::TempFile hex(test::RandomHexFile(3, 600, 16));
    const Moment moments[] = {{"erase", CMD_ERASE, 1},
                              {"programming", CMD_PROGRAM, 20},
                              {"verification", CMD_READ_CRC, 1}};
    for (const unsigned seed : {11u, 12u}) {
        for (const Moment& m : moments) {
            SCOPED_TRACE(std::string(m.step) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            const int frames = 1 + static_cast<int>(rng() % static_cast<unsigned>(m.maxFrames));
            const auto after = std::chrono::milliseconds(rng() % 80);

            platform::VirtualHidBus bus;
            sim::CTesselDevice device;
            auto transport = std::make_unique<sim::CVirtualHidTransport>(bus, device, pacing);
            std::atomic<bool> unplugged{false};
            std::atomic<bool> finished{false};
            std::thread unplug([&] {
                while (!finished.load() && FramesOf(bus, m.command) < frames) {
                    std::this_thread::sleep_for(2ms);
                }
                std::this_thread::sleep_for(after);
                if (!finished.load()) {
                    transport.reset();
                    unplugged.store(true);
                }
            });
            cli::DeviceOptions options;
            options.file = hex.Path();
            options.quiet = true;
            const auto start = Clock::now();
            const cli::ExitCode code = cli::RunDeviceCommand(cli::DeviceCommand::Flash, options);
            finished.store(true);
            unplug.join();
            ASSERT_TRUE(unplugged.load()) << "the flash ended before the moment, exit " << code;
            EXPECT_EQ(code, cli::EXIT_DEVICE_LOST);
            EXPECT_LT(Clock::now() - start, 30s) << "ended promptly, without hanging";
        }
    }
}

// The window logic on the bus, with a file that is rewritten in the middle
// of the programming pass. The device then holds what the pass read; the
// verification builds the image from what the file now says.
TEST(FileChangedDuringARun, NeverVerifiesCorrect) {
    const std::string original = test::RandomHexFile(7, 1500, 16);
    const struct {
        const char* what;
        std::string rewritten;
    } cases[] = {
        {"emptied", ""},
        {"cut to its first half", original.substr(0, original.find('\n', original.size() / 2) + 1)},
        {"another program", test::RandomHexFile(8, 1500, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::VirtualHidBus bus;
        sim::CTesselDevice device;
        sim::CVirtualHidTransport transport(bus, device, {.reportIntervalMs = 1});
        const test::TempFile hex(original);
        platform::RecordingFileChooser chooser;
        test::RecordingFrontEnd ui;
        CQuillonDlg dlg(ui);
        dlg.OnInitDialog();
        dlg.OnConnect();
        ASSERT_TRUE(ui.Pump(dlg, [&] { return dlg.Connected(); }));
        chooser.Confirm(hex.Path());
        dlg.OnOpenHex();
        dlg.OnProgram();
        // A few chunks in: the pass has read the start of the file, not its end.
        ASSERT_TRUE(ui.Pump(
            dlg, [&] { return FramesOf(bus, CMD_PROGRAM) >= 3; }, 60s))
            << ui.Log();
        ASSERT_EQ(ui.Log().find(lines::PROGRAMMED), std::string::npos) << "the pass ended first";
        // Rewritten in place, as a build tool does: the loader's open file sees it.
        std::ofstream(hex.Path(), std::ios::binary | std::ios::trunc) << c.rewritten;

        ASSERT_TRUE(ui.Pump(
            dlg, [&] { return !dlg.Programming(); }, 60s))
            << ui.Log();
        const std::vector<std::string> lines = ui.Lines();
        EXPECT_EQ(lines.back(), lines::VERIFY_FAILED) << ui.Log();
        dlg.OnConnect();  // disconnect before the device goes
    }
}

}  // namespace
}  // namespace quillon
