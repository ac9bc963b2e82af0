// The receive side: a byte stream, cut into reads of lengths the input
// chooses, through the engine's decoder (DecodeBytes, then TakeFrame, as the
// worker's receive step does) and through a bare FrameDecoder (which, like the
// simulated device, goes on with the bytes after a frame). Both are checked
// against a plain model of the decoder, and against the rules any decoder
// must keep: nothing held past the receive buffer, a completion only for a
// frame whose CRC is good, at most one per call, a taken frame never again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/boot_protocol.h"
#include "protocol/frame_codec.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using quillon::fuzz::Bytes;

// The decoder as a list of rules, on a growable buffer.
struct ModelDecoder {
    Bytes held;
    bool escape = false;
    bool complete = false;

    std::size_t Decode(const std::uint8_t* data, std::size_t count) {
        std::size_t used = 0;
        while (used < count && !complete) {
            const std::uint8_t b = data[used++];
            if (held.size() >= 1022) {
                held.clear();
            }
            if (escape) {
                held.push_back(b);
                escape = false;
            } else if (b == SOH) {
                held.clear();
            } else if (b == DLE) {
                escape = true;
            } else if (b == EOT) {
                if (held.size() >= 3) {
                    const std::size_t n = held.size() - 2;
                    const std::uint16_t got =
                        static_cast<std::uint16_t>(held[n] | (held[n + 1] << 8));
                    complete = got == fuzz::TableCrc16(held.data(), n);
                }
            } else {
                held.push_back(b);
            }
        }
        return used;
    }
    void Take() {
        complete = false;
        held.clear();
    }
};

void CheckCompleted(std::span<const std::uint8_t> frame) {
    FUZZ_CHECK(frame.size() >= MIN_FRAME_LENGTH);
    FUZZ_CHECK(frame.size() < RX_LENGTH_BOUND);
    const std::size_t n = frame.size() - 2;
    const std::uint16_t got = static_cast<std::uint16_t>(frame[n] | (frame[n + 1] << 8));
    FUZZ_CHECK(got == fuzz::SlowCrc16(frame.data(), n));
}

bool Same(std::span<const std::uint8_t> a, const Bytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Completions of one call: the frame ends on the last byte consumed, which is
// an EOT, and no earlier prefix of the call's bytes completes one.
void CheckOneCompletionPerCall(const std::uint8_t* data, std::size_t used, bool complete) {
    if (complete) {
        FUZZ_CHECK(used > 0 && data[used - 1] == EOT);
    }
}

CBootProtocol& Engine() {
    static CBootProtocol engine;
    return engine;
}

// The engine's decoder state is process-wide in part (the escape flag), so
// each input first brings it to a known start: no frame, nothing held, no
// escape pending.
void ResetEngine(CBootProtocol& engine) {
    if (engine.FrameComplete()) {
        engine.TakeFrame();
    }
    static const std::uint8_t kReset[] = {0x00, SOH};
    engine.DecodeBytes(kReset, sizeof kReset);
    FUZZ_CHECK(!engine.FrameComplete() && engine.ReceivedFrame().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Byte 0: how many of the following bytes give read lengths (0 to 15);
    // they are used in turn, over and over.
    const std::size_t cutCount = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::uint8_t* cuts = data + 1;
    const std::uint8_t* stream = data + 1 + cutCount;
    const std::size_t streamSize = size - 1 - cutCount;
    // A length of 0 makes an empty read followed by a read of one byte, so
    // that every stream is used up.
    const auto cutAt = [&](std::size_t i) -> std::size_t {
        return cutCount == 0 ? LINK_READ_CAPACITY : cuts[i % cutCount];
    };

    // The engine: each read decoded, the bytes after a completed frame dropped.
    CBootProtocol& engine = Engine();
    ResetEngine(engine);
    ModelDecoder engineModel;
    std::size_t pos = 0;
    for (std::size_t read = 0; pos < streamSize; ++read) {
        if (cutAt(read) == 0) {
            engine.DecodeBytes(stream + pos, 0);
            FUZZ_CHECK(!engine.FrameComplete());
        }
        const std::size_t length =
            std::min(std::max<std::size_t>(cutAt(read), 1), streamSize - pos);
        engine.DecodeBytes(stream + pos, static_cast<std::uint16_t>(length));
        const std::size_t used = engineModel.Decode(stream + pos, length);
        CheckOneCompletionPerCall(stream + pos, used, engine.FrameComplete());
        FUZZ_CHECK(engine.ReceivedFrame().size() < RX_LENGTH_BOUND + 1u);
        FUZZ_CHECK(engine.FrameComplete() == engineModel.complete);
        FUZZ_CHECK(Same(engine.ReceivedFrame(), engineModel.held));
        if (engine.FrameComplete()) {
            const std::span<const std::uint8_t> frame = engine.TakeFrame();
            CheckCompleted(frame);
            engineModel.Take();
            FUZZ_CHECK(!engine.FrameComplete() && engine.ReceivedFrame().empty());
            // A stray EOT right after must not hand the same frame on again.
            static const std::uint8_t kEot = EOT;
            engine.DecodeBytes(&kEot, 1);
            engineModel.Decode(&kEot, 1);
            FUZZ_CHECK(!engine.FrameComplete());
        }
        pos += length;
    }

    // A bare decoder, every byte used: a frame is taken, then decoding goes on.
    FrameDecoder decoder;
    bool escape = false;
    ModelDecoder model;
    pos = 0;
    for (std::size_t read = 0; pos < streamSize; ++read) {
        if (cutAt(read) == 0) {
            FUZZ_CHECK(decoder.Decode(escape, stream + pos, 0) == 0);
        }
        const std::size_t length =
            std::min(std::max<std::size_t>(cutAt(read), 1), streamSize - pos);
        std::size_t done = 0;
        do {
            const std::size_t used = decoder.Decode(escape, stream + pos + done, length - done);
            const std::size_t modelUsed = model.Decode(stream + pos + done, length - done);
            FUZZ_CHECK(used == modelUsed);
            CheckOneCompletionPerCall(stream + pos + done, used, decoder.Complete());
            FUZZ_CHECK(decoder.Length() < RX_LENGTH_BOUND + 1u);
            FUZZ_CHECK(escape == model.escape);
            FUZZ_CHECK(decoder.Complete() == model.complete);
            FUZZ_CHECK(Same(decoder.Held(), model.held));
            if (decoder.Complete()) {
                CheckCompleted(decoder.Take());
                model.Take();
            } else {
                FUZZ_CHECK(used == length - done);
            }
            done += used;
        } while (done < length);
        pos += length;
    }
    return 0;
}
