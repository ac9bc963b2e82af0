// Throughput of the CRC, the frame decoder, the image build and the HEX check.
// The image build and the check read a full-window HEX file; pass its path in
// QUILLON_BENCH_HEX (bench/run.sh generates one), or that case is skipped.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "hex/hex_check.h"
#include "hex/hex_image.h"
#include "protocol/boot_protocol.h"
#include "protocol/crc16.h"

namespace quillon {
namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(rng());
    }
    return data;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crc16(data.data(), static_cast<std::uint32_t>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(256)->Arg(FLASH_WINDOW_SIZE);

// Reply-sized frames of random bodies, stuffed, fed in reads of at most 245
// bytes as the worker does; each frame starts a read of its own, since the
// worker drops what follows a completed frame.
void BM_DecodeBytes(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t total = 0;
    std::mt19937 rng(11);
    while (total < (1u << 20)) {
        auto body = RandomBytes(2 + rng() % 250);
        body.resize(body.size() + 2);
        AppendFrameCrc(body.data(), static_cast<std::uint16_t>(body.size() - 2));
        std::vector<std::uint8_t> wire(2 * body.size() + 2);
        wire.resize(StuffFrame(body.data(), body.size(), wire.data(), wire.size()));
        total += wire.size();
        frames.push_back(std::move(wire));
    }
    CBootProtocol engine;
    std::size_t completed = 0;
    for (auto _ : state) {
        for (const auto& wire : frames) {
            for (std::size_t pos = 0; pos < wire.size(); pos += 245) {
                const std::size_t n = std::min<std::size_t>(245, wire.size() - pos);
                engine.DecodeBytes(wire.data() + pos, static_cast<std::uint16_t>(n));
            }
            completed += engine.TakeFrame().size();
        }
    }
    benchmark::DoNotOptimize(completed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_DecodeBytes);

void BM_BuildImage(benchmark::State& state) {
    const char* path = std::getenv("QUILLON_BENCH_HEX");
    CHexImage image;
    if (path == nullptr || !image.OpenPath(path)) {
        state.SkipWithError("set QUILLON_BENCH_HEX to a full-window HEX file");
        return;
    }
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(image.BuildImage(start, length, crc));
    }
    state.counters["image_bytes"] = length;
}
BENCHMARK(BM_BuildImage)->Unit(benchmark::kMillisecond);

// The check that quillon-cli crc, check, flash and the window run before the
// image build: one streaming read of the same file.
void BM_CheckHexText(benchmark::State& state) {
    const char* path = std::getenv("QUILLON_BENCH_HEX");
    if (path == nullptr || !CheckHexText(path).opened) {
        state.SkipWithError("set QUILLON_BENCH_HEX to a full-window HEX file");
        return;
    }
    std::int32_t lines = 0;
    for (auto _ : state) {
        lines = CheckHexText(path).lines;
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = lines;
}
BENCHMARK(BM_CheckHexText)->Unit(benchmark::kMillisecond);

// What quillon-cli crc and check do: the check and the image build, range
// and CRC in one reading of the file.
void BM_CheckHexFile(benchmark::State& state) {
    const char* path = std::getenv("QUILLON_BENCH_HEX");
    if (path == nullptr || !CheckHexText(path).opened) {
        state.SkipWithError("set QUILLON_BENCH_HEX to a full-window HEX file");
        return;
    }
    std::uint16_t crc = 0;
    for (auto _ : state) {
        crc = CheckHexFile(path).crc;
        benchmark::DoNotOptimize(crc);
    }
    state.counters["crc"] = crc;
}
BENCHMARK(BM_CheckHexFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
