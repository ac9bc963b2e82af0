// The simulated device's side: request frames and chunk bodies of any shape
// into CTesselDevice, in pieces of any length. Bodies the input marks as
// framed get their CRC and stuffing here, so that the fuzzer reaches the
// device's handling of requests without first having to guess a CRC; the
// rest goes on the wire as raw bytes. Each reply must be one whole frame
// with a good CRC, answering the request's command.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frame_codec.h"
#include "sim/tessel_device.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/frame.h"

namespace {

using namespace quillon;
using quillon::fuzz::Bytes;
using quillon::test::Frame;

// A reply as the tool would decode it.
void CheckReply(const sim::TesselExchange& exchange, bool faults) {
    Bytes wire;
    for (const Bytes& piece : exchange.reply) {
        FUZZ_CHECK(!piece.empty());
        wire.insert(wire.end(), piece.begin(), piece.end());
    }
    if (wire.empty() || faults) {
        return;  // no reply, or one whose bits may have been flipped on purpose
    }
    FrameDecoder decoder;
    bool escape = false;
    FUZZ_CHECK(decoder.Decode(escape, wire.data(), wire.size()) == wire.size());
    FUZZ_CHECK(decoder.Complete());
    const std::span<const std::uint8_t> body = decoder.Take();
    FUZZ_CHECK(body[0] >= sim::TESSEL_READ_VERSION && body[0] <= sim::TESSEL_READ_CRC);
}

// The device keeps its 5 MiB flash, so it is built once per process; each
// input then starts from the same decoder state and address bases. Two
// devices: one plain, one with every fault on.
struct Devices {
    sim::CTesselDevice plain;
    sim::CTesselDevice faulty;
    Devices() : plain(sim::TesselOptions{}), faulty(FaultyOptions()) {}
    static sim::TesselOptions FaultyOptions() {
        sim::TesselOptions o;
        o.dropRequests = 0.1;
        o.dropReplies = 0.1;
        o.corrupt = 0.3;
        o.split = true;
        o.wrongCrc = true;
        o.seed = 7;
        return o;
    }
};

void Reset(sim::CTesselDevice& device) {
    // Ends any escape and partial frame, then a program request with an end
    // of file record, which clears both address bases.
    Bytes bytes{0x00, SOH};
    const Bytes eof = Frame({sim::TESSEL_PROGRAM, 0x00, 0x00, 0x00, 0x01, 0xFF});
    bytes.insert(bytes.end(), eof.begin(), eof.end());
    device.Receive(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Devices devices;
    if (size == 0) {
        return 0;
    }
    const bool faults = (data[0] & 1) != 0;
    sim::CTesselDevice& device = faults ? devices.faulty : devices.plain;
    Reset(device);

    // Segments: a header byte (bit 7: framed here; bits 0-6 and the next
    // byte: length), then the bytes; each segment goes in as pieces cut by
    // the low bits of its header.
    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::uint8_t header = data[pos];
        const std::size_t length = std::min<std::size_t>(
            ((std::size_t{header} & 0x07) << 8 | data[pos + 1]), size - pos - 2);
        const Bytes segment(data + pos + 2, data + pos + 2 + length);
        pos += 2 + length;
        const Bytes wire = (header & 0x80) != 0 && !segment.empty() ? Frame(segment) : segment;
        const std::size_t piece = 1 + ((header >> 3) & 0x0F) * 17;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            const std::size_t n = std::min(piece, wire.size() - at);
            for (const sim::TesselExchange& exchange :
                 device.Receive(std::span<const std::uint8_t>(wire.data() + at, n))) {
                CheckReply(exchange, faults);
            }
        }
    }
    return 0;
}
