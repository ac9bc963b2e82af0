// The loader against a device that answers with garbage: random bytes,
// oversized reports, stray EOTs and DLEs, good frames with the wrong code,
// old replies played back, floods. Every flash must end in a line the loader
// defines, within the time its sends allow, with success only when the
// device really holds the file; and the loader's memory must stay flat.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "cli/commands.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "soak/hex_generator.h"
#include "support/temp_file.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLON_SANITIZED 1
#endif
#endif

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool FlashHoldsTheFile(const sim::CTesselDevice& device, const soak::GeneratedHex& hex) {
    const std::uint64_t from = std::max<std::uint64_t>(hex.start, soak::WINDOW_BASE);
    const std::uint64_t to =
        std::min<std::uint64_t>(std::uint64_t{hex.start} + hex.length,
                                std::uint64_t{soak::WINDOW_BASE} + soak::WINDOW_SIZE);
    for (std::uint64_t a = from; a < to; ++a) {
        if (device.Flash()[a - soak::WINDOW_BASE] != hex.flash[a - soak::WINDOW_BASE]) {
            return false;
        }
    }
    return true;
}

TEST(HostileDevice, EveryFlashEndsHonestlyAndMemoryStaysFlat) {
    platform::VirtualHidBus bus;
    std::mt19937_64 random(2024);
    int outcomes[6] = {};
    long settled = 0;
    constexpr int kRuns = 8;
    for (int run = 0; run < kRuns; ++run) {
        const soak::GeneratedHex hex = soak::GenerateHex(random, {.maxDataBytes = 1024});
        const test::TempFile file(hex.text);
        cli::DeviceOptions options;
        options.file = file.Path();
        options.quiet = true;

        // A third of the devices also store a byte wrong now and then.
        sim::CTesselDevice device(
            {.corruptFlash = run % 3 == 0 ? 0.3 : 0.0, .hostile = true, .seed = 100u + run});
        const auto began = Clock::now();
        cli::ExitCode code;
        {
            sim::CVirtualHidTransport transport(bus, device);
            code = cli::RunDeviceCommand(cli::DeviceCommand::Flash, options);
        }
        const auto took = Clock::now() - began;
        const std::string what = "run " + std::to_string(run) + ", " + hex.features;
        ASSERT_TRUE(code == cli::EXIT_OK || code == cli::EXIT_VERIFY_FAILED ||
                    code == cli::EXIT_NO_REPLY)
            << what << ": exit " << code;
        ++outcomes[code];
        if (code == cli::EXIT_OK) {
            EXPECT_TRUE(FlashHoldsTheFile(device, hex)) << what << ": a false success";
        }
        // Version 30 x 200 ms, erase and CRC 3 x 5 s, a few chunks of 3 x
        // 500 ms, the worker's stop: well under a minute even when loaded.
        EXPECT_LT(took, 90s) << what;
        if (run == 1) {
            settled = ResidentKiB();  // after the first runs have touched every buffer
        }
    }
    std::printf("hostile device: %d verified, %d failed verification, %d without reply\n",
                outcomes[cli::EXIT_OK], outcomes[cli::EXIT_VERIFY_FAILED],
                outcomes[cli::EXIT_NO_REPLY]);
#ifndef QUILLON_SANITIZED
    EXPECT_LT(ResidentKiB() - settled, 4096) << "resident memory grew over the runs";
#else
    (void)settled;  // a sanitizer's own bookkeeping grows the resident set
#endif
}

}  // namespace
}  // namespace quillon
