// The request builder over a whole programming pass: arbitrary file
// contents, the first chunk and then every further one, as the worker builds
// them on each reply (and as quillon-cli frames prints them). Every frame must
// fit the transmit buffer and decode to a body that, with its CRC, fits the
// payload buffer; the chunks together must carry exactly the file's records,
// whole and in order, up to the first line that is not a record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_chooser.h"
#include "protocol/boot_protocol.h"
#include "protocol/frame_codec.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace quillon;
using quillon::fuzz::Bytes;

// The body a frame carries, with its CRC checked and taken off.
Bytes Unstuff(std::span<const std::uint8_t> frame) {
    FUZZ_CHECK(frame.size() >= 2 && frame.front() == SOH && frame.back() == EOT);
    Bytes body;
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
        std::uint8_t b = frame[i];
        FUZZ_CHECK(b != SOH && b != EOT);
        if (b == DLE) {
            ++i;
            FUZZ_CHECK(i + 1 < frame.size());
            b = frame[i];
            FUZZ_CHECK(b == SOH || b == EOT || b == DLE);
        }
        body.push_back(b);
    }
    FUZZ_CHECK(body.size() >= 3);
    const std::size_t n = body.size() - 2;
    FUZZ_CHECK(static_cast<std::uint16_t>(body[n] | (body[n + 1] << 8)) ==
               fuzz::SlowCrc16(body.data(), n));
    body.resize(n);
    return body;
}

// The next chunk of the pass from line `next` on: whole records until the
// body reaches 256 bytes, at least two unless the reader returns 0; a line
// that is not a record closes the chunk and is passed over. Empty when the
// first read of the chunk gives nothing: the pass is over.
Bytes ModelChunk(const std::vector<std::optional<Bytes>>& lines, std::size_t& next) {
    if (next >= lines.size()) {
        return {};
    }
    if (!lines[next]) {
        ++next;
        return {};
    }
    Bytes body{CMD_PROGRAM};
    body.insert(body.end(), lines[next]->begin(), lines[next]->end());
    ++next;
    for (;;) {
        if (next >= lines.size()) {
            break;
        }
        const std::optional<Bytes>& line = lines[next++];
        if (!line) {
            break;
        }
        body.insert(body.end(), line->begin(), line->end());
        if (body.size() >= 256) {
            break;
        }
    }
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile file;
    static CBootProtocol engine;
    static const bool chooserSet = [] {
        platform::SetFileChooser(
            [](const platform::OpenFileRequest&) -> std::optional<std::string> {
                return file.Path();
            });
        return true;
    }();
    (void)chooserSet;

    file.Write(data, size);
    FUZZ_CHECK(engine.OpenHexFile());
    const std::vector<std::optional<Bytes>> lines = fuzz::ModelLines(data, size);

    std::size_t next = 0;  // the model's line that the next chunk reads first
    bool built = engine.SendRequest(CMD_PROGRAM, PROGRAM_SENDS, PROGRAM_TIMEOUT_MS);
    for (; built; built = engine.SendNextProgramChunk()) {
        const std::span<const std::uint8_t> frame = engine.TransmitFrame();
        FUZZ_CHECK(frame.size() <= TRANSMIT_BUFFER_SIZE);
        const Bytes body = Unstuff(frame);
        FUZZ_CHECK(body.size() + 2 <= LONGEST_BODY);
        const Bytes want = ModelChunk(lines, next);
        FUZZ_CHECK(!want.empty());
        FUZZ_CHECK(body == want);
    }
    // The pass ends only where the model's pass ends too.
    FUZZ_CHECK(ModelChunk(lines, next).empty());
    FUZZ_CHECK(engine.TransmitFrame().empty());
    return 0;
}
