// quillon-cli's device commands in-process, over the virtual HID bus with the
// simulated Tessel: the default usb link, and a device unplugged mid-flash.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/commands.h"
#include "hex/hex_check.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "support/bus_frames.h"
#include "support/hex_text.h"
#include "support/temp_file.h"
#include "support/wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class DeviceCommandsTest : public ::testing::Test {
  protected:
    cli::DeviceOptions Options(const std::string& file) {
        cli::DeviceOptions options;
        options.file = file;
        options.quiet = true;
        return options;
    }
    platform::VirtualHidBus bus;
};

TEST_F(DeviceCommandsTest, OutcomesOverUsb) {
    const test::TempFile hex(test::RandomHexFile(5, 200, 32));
    struct Case {
        const char* what;
        cli::DeviceCommand command;
        sim::TesselOptions device;
        cli::ExitCode code;
    } cases[] = {
        {"flash", cli::DeviceCommand::Flash, {}, cli::EXIT_OK},
        {"flash, wrong CRC",
         cli::DeviceCommand::Flash,
         {.wrongCrc = true},
         cli::EXIT_VERIFY_FAILED},
        {"verify an erased device", cli::DeviceCommand::Verify, {}, cli::EXIT_VERIFY_FAILED},
        {"erase", cli::DeviceCommand::Erase, {}, cli::EXIT_OK},
        {"version", cli::DeviceCommand::Version, {}, cli::EXIT_OK},
    };
    for (const Case& c : cases) {
        sim::CTesselDevice device(c.device);
        sim::CVirtualHidTransport transport(bus, device);
        EXPECT_EQ(cli::RunDeviceCommand(c.command, Options(hex.Path())), c.code) << c.what;
    }

    // A file that opens but yields no record: refused before the device is
    // erased for nothing.
    const test::TempFile noRecords("not a HEX record\n");
    {
        sim::CTesselDevice device;
        sim::CVirtualHidTransport transport(bus, device);
        EXPECT_EQ(cli::RunDeviceCommand(cli::DeviceCommand::Flash, Options(noRecords.Path())),
                  cli::EXIT_BAD_INPUT);
        EXPECT_EQ(device.RequestsSeen(sim::TESSEL_ERASE), 0u);
    }

    // No device on the bus: the link does not open.
    EXPECT_EQ(cli::RunDeviceCommand(cli::DeviceCommand::Version, Options("")),
              cli::EXIT_LINK_FAILED);
}

// What a command found besides its exit code: the device by its path and
// serial number, and what a flash programmed; and flash --if-changed on a
// device that already holds the file erases nothing.
TEST_F(DeviceCommandsTest, ResultsNameTheDeviceAndWhatWasProgrammed) {
    const test::TempFile hex(test::RandomHexFile(7, 300, 32));
    const std::uint64_t dataBytes = CheckHexFile(hex.Path()).dataBytes;
    ASSERT_GT(dataBytes, 0u);
    sim::CTesselDevice device;
    sim::CVirtualHidTransport transport(bus, device);
    cli::DeviceOptions options = Options(hex.Path());

    cli::DeviceResult flashed;
    ASSERT_EQ(cli::RunDeviceCommand(cli::DeviceCommand::Flash, options, &flashed), cli::EXIT_OK);
    EXPECT_EQ(flashed.devicePath, sim::SIM_HID_PATH);
    EXPECT_EQ(flashed.deviceSerial, sim::SIM_HID_SERIAL);
    EXPECT_TRUE(flashed.connected);
    EXPECT_TRUE(flashed.crcRead);
    EXPECT_FALSE(flashed.alreadyHeld);
    EXPECT_EQ(flashed.fileDataBytes, dataBytes);
    EXPECT_EQ(flashed.bytesProgrammed, dataBytes) << "every chunk acknowledged";
    EXPECT_EQ(flashed.programRequests, device.RequestsSeen(sim::TESSEL_PROGRAM));

    options.ifChanged = true;
    cli::DeviceResult again;
    EXPECT_EQ(cli::RunDeviceCommand(cli::DeviceCommand::Flash, options, &again), cli::EXIT_OK);
    EXPECT_TRUE(again.alreadyHeld);
    EXPECT_EQ(again.deviceCrc, flashed.deviceCrc);
    EXPECT_EQ(again.bytesProgrammed, 0u);
    EXPECT_EQ(device.RequestsSeen(sim::TESSEL_ERASE), 1u) << "nothing erased the second time";

    // A refused file: no device touched, nothing named.
    cli::DeviceResult refused;
    EXPECT_EQ(
        cli::RunDeviceCommand(cli::DeviceCommand::Flash, Options("/nonexistent.hex"), &refused),
        cli::EXIT_BAD_INPUT);
    EXPECT_EQ(refused.devicePath, "");
}

TEST_F(DeviceCommandsTest, UnpluggedDuringAFlash) {
    // Paced so that the pass lasts well over the moment of the unplug.
    const test::TempFile hex(test::RandomHexFile(9, 4000, 0));
    sim::CTesselDevice device;
    auto transport = std::make_unique<sim::CVirtualHidTransport>(
        bus, device, sim::LinkPacing{.reportIntervalMs = 2});
    std::atomic<bool> finished{false};
    std::atomic<bool> unplugged{false};
    bool midProgramming = false;
    std::thread unplug([&] {
        // A few chunks have gone out and most are still to come. Unplugged
        // even when the wait fails, so that the flash cannot hang the test.
        midProgramming = test::WaitUntil(
            [&] { return finished.load() || test::FramesOf(bus, sim::TESSEL_PROGRAM) >= 5; }, 60s);
        if (!finished.load()) {
            transport.reset();  // unplugs the device
            unplugged.store(true);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    cli::DeviceResult result;
    testing::internal::CaptureStderr();
    const cli::ExitCode code =
        cli::RunDeviceCommand(cli::DeviceCommand::Flash, Options(hex.Path()), &result);
    const std::string cause = testing::internal::GetCapturedStderr();
    finished.store(true);
    unplug.join();
    ASSERT_TRUE(midProgramming) << "no programming in a minute";
    ASSERT_TRUE(unplugged.load()) << "the flash ended before the unplug, exit " << code;
    EXPECT_EQ(code, cli::EXIT_DEVICE_LOST);
    EXPECT_EQ(cause, "quillon-cli: the link to the Tessel was lost during the programming\n");
    EXPECT_EQ(result.devicePath, sim::SIM_HID_PATH) << "named after it went away";
    EXPECT_GT(result.programRequests, 0u);
    EXPECT_LT(result.bytesProgrammed, CheckHexFile(hex.Path()).dataBytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended promptly, without hanging";
}

}  // namespace
}  // namespace quillon
