// quillon-cli's device commands in-process, over the virtual HID bus with the
// simulated Tessel: the default usb link, and a device unplugged mid-flash.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/commands.h"
#include "cli/json_lines.h"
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

// A device command run as `quillon-cli --json` runs it: its JSON Lines in a
// file, closed by the result with the code the process would exit with.
struct JsonRun {
    cli::ExitCode code = cli::EXIT_OK;
    std::string lines;
    std::string path;
    std::string err;  // stderr
};

const char* CommandName(cli::DeviceCommand command) {
    switch (command) {
        case cli::DeviceCommand::Flash:
            return "flash";
        case cli::DeviceCommand::Version:
            return "version";
        case cli::DeviceCommand::Verify:
            return "verify";
        case cli::DeviceCommand::Erase:
            return "erase";
        case cli::DeviceCommand::Run:
            return "run";
    }
    return "";
}

JsonRun RunWithJson(cli::DeviceCommand command, cli::DeviceOptions options,
                    const test::TempFile& out, cli::DeviceResult* found = nullptr) {
    JsonRun run;
    run.path = out.Path();
    std::FILE* file = std::fopen(out.Path().c_str(), "w");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << out.Path();
        return run;
    }
    cli::JsonLines json(file);
    options.json = true;
    options.jsonLines = &json;
    testing::internal::CaptureStderr();
    run.code = cli::RunDeviceCommand(command, options, found);
    json.WriteResult(CommandName(command), run.code);
    run.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::fclose(file), 0);
    std::ifstream in(out.Path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.lines = text.str();
    return run;
}

// Every line is schema 1 as docs/json.md writes it down, and the result
// says what the exit code says.
void ExpectResultAgrees(const JsonRun& run, const char* what) {
    std::istringstream in(run.lines);
    std::vector<cli::Json> objects;
    for (std::string line; std::getline(in, line);) {
        objects.push_back(cli::Json::parse(line));
    }
    ASSERT_FALSE(objects.empty()) << what;
    const cli::Json& result = objects.back();
    EXPECT_EQ(result["event"], "result") << what;
    EXPECT_EQ(result["exit_code"], static_cast<int>(run.code)) << what;
    EXPECT_EQ(result["ok"], run.code == cli::EXIT_OK) << what;
    EXPECT_EQ(result.contains("error"), run.code != cli::EXIT_OK) << what;
#ifdef QUILLON_SOURCE_DIR  // the Linux build: Debian's python3-jsonschema is there
    const std::string validate = std::string("/usr/bin/python3 ") + QUILLON_SOURCE_DIR +
                                 "/tests/json/validate_json_lines.py --exit-code " +
                                 std::to_string(run.code) + " " + run.path;
    EXPECT_EQ(std::system(validate.c_str()), 0) << what << ":\n" << run.lines;
#endif
}

// The exit code and the result line agree, for each way a command can end.
TEST_F(DeviceCommandsTest, TheResultLineAgreesWithTheExitCode) {
    const test::TempFile hex(test::RandomHexFile(5, 200, 32));
    const test::TempFile damaged(":0400000001020304F0\n:00000001FF\n");
    struct Case {
        const char* what;
        cli::DeviceCommand command;
        std::optional<sim::TesselOptions> device;  // none: nothing on the bus
        const std::string& file;
        cli::ExitCode code;
        const char* error;  // the start of the result's error
    } cases[] = {
        {"success", cli::DeviceCommand::Flash, sim::TesselOptions{}, hex.Path(), cli::EXIT_OK, ""},
        {"verification failure", cli::DeviceCommand::Flash, sim::TesselOptions{.wrongCrc = true},
         hex.Path(), cli::EXIT_VERIFY_FAILED, "verification failed: device CRC 0x"},
        {"no reply", cli::DeviceCommand::Version, sim::TesselOptions{.silent = true}, hex.Path(),
         cli::EXIT_NO_REPLY, "no reply from the Tessel to the version request (30 sends)"},
        {"link failure", cli::DeviceCommand::Verify, std::nullopt, hex.Path(),
         cli::EXIT_LINK_FAILED, "cannot open the link usb"},
        {"refused file", cli::DeviceCommand::Flash, sim::TesselOptions{}, damaged.Path(),
         cli::EXIT_BAD_INPUT, ""},
    };
    for (const Case& c : cases) {
        std::optional<sim::CTesselDevice> device;
        std::optional<sim::CVirtualHidTransport> transport;
        if (c.device) {
            transport.emplace(bus, device.emplace(*c.device));
        }
        const test::TempFile out("", ".jsonl");
        const JsonRun run = RunWithJson(c.command, Options(c.file), out);
        EXPECT_EQ(run.code, c.code) << c.what;
        ExpectResultAgrees(run, c.what);
        const cli::Json result =
            cli::Json::parse(run.lines.substr(run.lines.rfind('\n', run.lines.size() - 2) + 1));
        if (c.code != cli::EXIT_OK) {
            EXPECT_EQ(result.value("error", "").rfind(c.error, 0), 0u)
                << c.what << ": " << result.value("error", "");
        } else {
            EXPECT_EQ(result["path"], sim::SIM_HID_PATH);
            EXPECT_EQ(result["serial"], sim::SIM_HID_SERIAL);
            EXPECT_EQ(result["file_crc"], result["device_crc"]);
            EXPECT_EQ(result["bytes"], CheckHexFile(hex.Path()).dataBytes);
        }
    }
}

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
    const test::TempFile out("", ".jsonl");
    const JsonRun run = RunWithJson(cli::DeviceCommand::Flash, Options(hex.Path()), out, &result);
    const cli::ExitCode code = run.code;
    const std::string& cause = run.err;
    finished.store(true);
    unplug.join();
    ASSERT_TRUE(midProgramming) << "no programming in a minute";
    ASSERT_TRUE(unplugged.load()) << "the flash ended before the unplug, exit " << code;
    EXPECT_EQ(code, cli::EXIT_DEVICE_LOST);
    // The cause, then the summary of what the device was given before it went.
    EXPECT_EQ(cause.substr(0, cause.find('\n') + 1),
              "quillon-cli: the link to the Tessel was lost during the programming\n");
    EXPECT_NE(cause.find("\nflash failed after "), std::string::npos) << cause;
    EXPECT_EQ(result.devicePath, sim::SIM_HID_PATH) << "named after it went away";
    EXPECT_GT(result.programRequests, 0u);
    EXPECT_LT(result.bytesProgrammed, CheckHexFile(hex.Path()).dataBytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended promptly, without hanging";
    // The last of the outcomes whose result line must agree with the exit code.
    ExpectResultAgrees(run, "device lost");
}

// Two Tessels on the bus: a link naming one by serial number or path
// programs that one, and the other hears nothing at all.
TEST_F(DeviceCommandsTest, TheLinkPicksOneDeviceOfSeveral) {
    const test::TempFile hex(test::RandomHexFile(11, 200, 32));
    struct Case {
        const char* uri;
        int chosen;  // index of the device that must be flashed, -1 for none
    } cases[] = {
        {"usb:serial=T-0002", 1},
        {"usb:04D8:003C:serial=T-0001", 0},
        {"usb:path=/dev/hidraw-b", 1},
        {"usb:serial=T-0001:path=/dev/hidraw-a", 0},
        {"usb:serial=T-0001:path=/dev/hidraw-b", -1},
        {"usb:serial=T-0003", -1},
    };
    for (const Case& c : cases) {
        sim::CTesselDevice a;
        sim::CTesselDevice b;
        sim::CVirtualHidTransport first(bus, a, {}, "/dev/hidraw-a", "T-0001");
        sim::CVirtualHidTransport second(bus, b, {}, "/dev/hidraw-b", "T-0002");
        cli::DeviceOptions options = Options(hex.Path());
        options.linkUri = c.uri;
        cli::DeviceResult found;
        testing::internal::CaptureStderr();
        const cli::ExitCode code =
            cli::RunDeviceCommand(cli::DeviceCommand::Flash, options, &found);
        const std::string err = testing::internal::GetCapturedStderr();
        sim::CTesselDevice* devices[] = {&a, &b};
        const char* paths[] = {"/dev/hidraw-a", "/dev/hidraw-b"};
        for (int i = 0; i < 2; ++i) {
            if (i == c.chosen) {
                EXPECT_EQ(devices[i]->RequestsSeen(sim::TESSEL_ERASE), 1u) << c.uri;
                EXPECT_GT(devices[i]->RequestsSeen(sim::TESSEL_PROGRAM), 0u) << c.uri;
            } else {
                EXPECT_TRUE(bus.WrittenReports(paths[i]).empty())
                    << c.uri << ": " << paths[i] << " was written to";
                for (std::uint8_t command = sim::TESSEL_READ_VERSION;
                     command <= sim::TESSEL_RUN_APP; ++command) {
                    EXPECT_EQ(devices[i]->RequestsSeen(command), 0u) << c.uri << " " << paths[i];
                }
            }
        }
        if (c.chosen < 0) {
            EXPECT_EQ(code, cli::EXIT_LINK_FAILED) << c.uri;
            EXPECT_NE(err.find("quillon-cli: cannot open the link " + std::string(c.uri) +
                               ": Tessel no conectado"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(code, cli::EXIT_OK) << c.uri << ": " << err;
            EXPECT_EQ(found.devicePath, paths[c.chosen]);
        }
    }
}

}  // namespace
}  // namespace quillon
