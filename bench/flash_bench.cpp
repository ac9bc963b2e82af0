// Flashes a generated image through the engine and its worker thread to the
// simulated Tessel, in this process, and prints the programming pass's rate
// and its ratio to the link-bound minimum: on a paced HID link, for each
// chunk, the reports its frame takes plus one for the reply, each one report
// interval long; on a paced serial line, every byte of each request and its
// reply, each ten bit times long.
//
// Usage: quillon-flash-bench --transport udp|hid|pty [--report-interval-ms N]
//                            [--baud N] [--bytes N]

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "platform/file_chooser.h"
#include "platform/udp_socket.h"
#include "platform/virtual/recording_target.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "protocol/boot_protocol.h"
#include "sim/pty_transport.h"
#include "sim/tessel_device.h"
#include "sim/udp_transport.h"
#include "sim/virtual_hid_transport.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

std::string WriteImage(std::size_t bytes) {
    std::string path =
        (std::filesystem::temp_directory_path() / "quillon-flash-bench.hex").string();
    std::ofstream out(path);
    std::mt19937 rng(3);
    char line[64];
    for (std::size_t offset = 0; offset < bytes; offset += 16) {
        const std::size_t address = 0x1D000000 + offset;
        if ((address & 0xFFFF) == 0) {
            const unsigned upper = static_cast<unsigned>(address >> 16);
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper,
                          (0x100 - ((6 + (upper >> 8) + (upper & 0xFF)) & 0xFF)) & 0xFF);
            out << line;
        }
        int n =
            std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(address & 0xFFFF));
        for (int i = 0; i < 16; ++i) {
            n += std::snprintf(line + n, sizeof line - n, "%02X",
                               static_cast<unsigned>(rng() & 0xFF));
        }
        std::snprintf(line + n, sizeof line - n, "00\n");  // the checksum is not read
        out << line;
    }
    out << ":00000001FF\n";
    return path;
}

bool Expect(platform::RecordingTarget& window, std::uint8_t command) {
    const auto m = window.Take(std::chrono::minutes(5));
    return m && m->message == WM_BOOT_REPLY && m->wParam == command;
}

}  // namespace

int Main(int argc, char** argv) {
    CLI::App app{"Flashes a generated image through the engine to the simulated Tessel"};
    std::string transport = "udp";
    std::uint32_t interval = 0;
    std::uint32_t baud = 0;
    std::size_t bytes = 1 << 20;
    app.add_option("--transport", transport, "udp, hid, or pty (a serial port)")
        ->check(CLI::IsMember({"udp", "hid", "pty"}));
    CLI::Option* report =
        app.add_option("--report-interval-ms", interval, "pace the device as a HID endpoint");
    app.add_option("--baud", baud, "pace the device as a serial line at this rate")
        ->excludes(report);
    app.add_option("--bytes", bytes, "image size");
    CLI11_PARSE(app, argc, argv);

    const std::string hex = WriteImage(bytes);
    // A copy each time the dialog is asked; the path itself must stay.
    platform::SetFileChooser([&hex](const platform::OpenFileRequest&) {
        return hex;  // NOLINT(performance-no-automatic-move): hex is captured, not a local
    });
    platform::VirtualHidBus bus;
    platform::RecordingTarget window;
    sim::CTesselDevice device;
    sim::LinkPacing pacing;
    pacing.reportIntervalMs = interval;
    pacing.baud = baud;
    std::atomic<bool> stop{false};
    std::unique_ptr<sim::CUdpTransport> udp;
    std::unique_ptr<sim::CVirtualHidTransport> hid;
    std::unique_ptr<sim::CPtyTransport> pty;
    std::thread server;

    CBootProtocol engine;
    if (!engine.OpenHexFile()) {
        std::fprintf(stderr, "cannot open %s\n", hex.c_str());
        return 2;
    }
    // The link-bound minimum, from the frames the pass will send and the
    // replies a device of its own gives them.
    std::uint64_t reports = 0;
    std::uint64_t wireBytes = 0;
    std::size_t chunks = 0;
    sim::CTesselDevice shadow;
    const auto Exchange = [&shadow, &wireBytes](std::span<const std::uint8_t> frame) {
        for (const sim::TesselExchange& e : shadow.Receive(frame)) {
            wireBytes += e.requestWireBytes;
            for (const auto& piece : e.reply) {
                wireBytes += piece.size();
            }
        }
    };
    engine.SendRequest(CMD_ERASE, 3, 5000);
    Exchange(engine.TransmitFrame());
    wireBytes = 0;
    for (bool built = engine.SendRequest(CMD_PROGRAM, 3, 500); built;
         built = engine.SendNextProgramChunk()) {
        reports += (engine.TransmitFrame().size() + 63) / 64 + 1;
        Exchange(engine.TransmitFrame());
        ++chunks;
    }

    if (transport == "udp") {
        udp = std::make_unique<sim::CUdpTransport>(device, pacing);
        std::string error;
        if (!udp->Open("127.0.0.1", 0, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        server = std::thread([&] { udp->Run(stop); });
        std::uint32_t loopback = 0;
        platform::ResolveIpv4("127.0.0.1", loopback);
        engine.OpenLink(LINK_UDP, 0, 0, 0, 0, udp->Port(), loopback, window.Handle());
    } else if (transport == "pty") {
        pty = std::make_unique<sim::CPtyTransport>(device, pacing);
        std::string error;
        if (!pty->Open(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        server = std::thread([&] { pty->Run(stop); });
        // An unpaced pseudo-terminal moves bytes at whatever rate it is set to.
        engine.OpenSerialPath(pty->SlavePath(), baud > 0 ? baud : 115200);
        if (!engine.IsLinkOpen(LINK_SERIAL)) {
            std::fprintf(stderr, "cannot open %s\n", pty->SlavePath().c_str());
            stop = true;
            server.join();
            return 2;
        }
    } else {
        hid = std::make_unique<sim::CVirtualHidTransport>(bus, device, pacing);
        engine.OpenLink(LINK_USB_HID, 0, 0, 0x04D8, 0x003C, 0, 0, window.Handle());
    }
    engine.StartThread(window.Handle());
    window.Take();  // the bus's arrival notice, if any

    int result = 0;
    engine.SendRequest(CMD_ERASE, 3, 5000);
    if (!Expect(window, CMD_ERASE)) {
        result = 1;
    }
    const auto start = Clock::now();
    engine.SendRequest(CMD_PROGRAM, 3, 500);
    if (result == 0 && !Expect(window, CMD_PROGRAM)) {
        result = 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    engine.StopThread();
    stop = true;
    if (server.joinable()) {
        server.join();
    }
    std::filesystem::remove(hex);
    if (result != 0) {
        std::fprintf(stderr, "the programming pass did not complete\n");
        return result;
    }

    const double kbps = static_cast<double>(bytes) / 1024.0 / seconds;
    if (baud > 0) {
        std::printf("%-4s %u baud: ", transport.c_str(), baud);
    } else {
        std::printf("%-4s interval %u ms: ", transport.c_str(), interval);
    }
    std::printf("%zu chunks, %.3f s, %.1f KB/s", chunks, seconds, kbps);
    std::printf(" (device took %llu)",
                static_cast<unsigned long long>(device.RequestsSeen(CMD_PROGRAM)));
    double minimum = 0;
    if (interval > 0) {
        minimum = static_cast<double>(reports * interval) / 1000.0;
    } else if (baud > 0) {
        // Start, eight data bits and stop: ten bit times a byte.
        minimum = static_cast<double>(wireBytes * 10) / static_cast<double>(baud);
    }
    if (minimum > 0) {
        std::printf(", minimum %.3f s, ratio %.3f", minimum, seconds / minimum);
    }
    std::printf("\n");
    return 0;
}

// Whatever escapes (an allocation that fails, say) ends the program with a
// line and a code of its own rather than an abort.
int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flash_bench: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "flash_bench: unexpected error\n");
    }
    return 1;
}
