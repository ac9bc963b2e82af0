/*
 * Checks the framing of the boot protocol in both directions. A frame on the wire is SOH (0x01),
 * the body, its CRC-16 low byte first, and EOT (0x04), with DLE (0x10) put before a byte inside
 * that equals one of these three. Encoding starts from a body placed in the engine's payload
 * buffer and ends in its transmit frame. Decoding takes bytes in pieces of any size, keeps its
 * state between calls, and holds a finished frame, CRC included, until it is taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "protocol/boot_protocol.h"
#include "support/frame.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Frame;

Bytes ToVector(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// The body must fit the payload buffer, since the copy has no bound of its own. The frame is
// copied out because the engine that owns it ends with this call.
Bytes Encode(const Bytes& body) {
    CBootProtocol engine;
    std::copy(body.begin(), body.end(), engine.PayloadBuffer().begin());
    EXPECT_TRUE(engine.EncodeFrame(static_cast<std::uint16_t>(body.size())));
    return ToVector(engine.TransmitFrame());
}

// DecodeBytes takes a 16-bit length, so one call can carry at most 65535 bytes; the longest input
// here is 5000.
void Feed(CBootProtocol& engine, const Bytes& bytes) {
    engine.DecodeBytes(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

// Body 0x01 has the CRC 0x1021. The body byte goes out as 10 01, the CRC's low byte as a plain 21
// and its high byte as 10 10.
TEST(EncodeFrame, RequestsOnTheWire) {
    struct Case {
        Bytes body;
        Bytes wire;
    } cases[] = {
        // The command byte and the CRC's high byte are both stuffed.
        {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
        {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        {{0x04, 0x00, 0x00, 0x00, 0x9D, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12},
         {0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x9D, 0x00, 0x10, 0x10, 0x00, 0x00, 0x34, 0x12, 0xB7,
          0xD8, 0x04}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.body), c.wire);
    }
}

TEST(EncodeFrame, BoundsOfBothBuffers) {
    // The longest body a chunk can reach fits even when every byte is stuffed.
    const Bytes worst(LONGEST_BODY - 2, DLE);
    const Bytes wire = Encode(worst);
    EXPECT_EQ(wire, Frame(worst));
    EXPECT_LE(wire.size(), TRANSMIT_BUFFER_SIZE);

    // 65535 stands for a sum that overflows: with the two CRC bytes it makes 65537, which 16 bits
    // would hold as 1, so the bound has to be tested in a wider type.
    struct Case {
        std::uint16_t n;
        std::uint8_t fill;
        bool fits;
    } cases[] = {
        // Body and CRC fill the payload buffer exactly; stuffed or not, the
        // frame fits the transmit buffer.
        {LONGEST_BODY - 2, 0x20, true},
        {LONGEST_BODY - 2, DLE, true},
        {LONGEST_BODY - 1, 0x20, false},  // no room left for the CRC's high byte
        {65535, 0x20, false},
    };
    for (const Case& c : cases) {
        CBootProtocol engine;
        auto payload = engine.PayloadBuffer();
        // The fill stops at the buffer's end, because the 65535 case asks for more than the buffer
        // holds.
        std::fill(payload.begin(),
                  payload.begin() +
                      static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.n, payload.size())),
                  c.fill);
        EXPECT_EQ(engine.EncodeFrame(c.n), c.fits) << c.n;
        EXPECT_EQ(engine.TransmitFrame().empty(), !c.fits) << c.n;
    }
}

// The decoded bytes keep the two CRC bytes. A frame needs at least one body byte before them: 00
// 00 is the right CRC of an empty body, yet it is refused. After an unescaped SOH the 0x02 already
// held is dropped, which leaves 42 20, again only two bytes.
TEST(DecodeBytes, FramesAndRejects) {
    struct Case {
        const char* what;
        Bytes wire;
        bool complete;
        Bytes decoded;  // when complete
    } cases[] = {
        {"version 1.2 reply",
         {0x01, 0x10, 0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04},
         true,
         {0x01, 0x01, 0x02, 0x43, 0x24}},
        {"device CRC 0x1234",
         {0x01, 0x10, 0x04, 0x34, 0x12, 0xE2, 0x27, 0x04},
         true,
         {0x04, 0x34, 0x12, 0xE2, 0x27}},
        {"escaped ordinary byte stands for itself",
         {0x01, 0x10, 0x02, 0x42, 0x10, 0x20, 0x04},
         true,
         {0x02, 0x42, 0x20}},
        {"noise before SOH is dropped",
         {0x55, 0x66, 0x01, 0x02, 0x42, 0x20, 0x04},
         true,
         {0x02, 0x42, 0x20}},
        {"bad CRC, then a good frame",
         {0x01, 0x02, 0x42, 0x21, 0x04, 0x01, 0x02, 0x42, 0x20, 0x04},
         true,
         {0x02, 0x42, 0x20}},
        {"EOT with nothing held", {0x01, 0x04}, false, {}},
        {"EOT with one byte held", {0x01, 0x02, 0x04}, false, {}},
        {"CRC of nothing is not a frame", {0x01, 0x00, 0x00, 0x04}, false, {}},
        {"bad CRC", {0x01, 0x02, 0x42, 0x21, 0x04}, false, {}},
        {"unescaped SOH restarts the frame", {0x01, 0x02, 0x01, 0x42, 0x20, 0x04}, false, {}},
    };
    for (const Case& c : cases) {
        // A new engine for each case, as bytes held or an escape left open by one case would
        // change the next.
        CBootProtocol engine;
        Feed(engine, c.wire);
        EXPECT_EQ(engine.FrameComplete(), c.complete) << c.what;
        if (c.complete) {
            EXPECT_EQ(ToVector(engine.ReceivedFrame()), c.decoded) << c.what;
        }
    }
}

TEST(DecodeBytes, StopsAtTheFirstCompleteFrame) {
    const Bytes first = Frame({0x01, 0x01, 0x02});
    const Bytes second = Frame({0x04, 0x34, 0x12});
    Bytes read = first;
    read.insert(read.end(), second.begin(), second.end());

    FrameDecoder decoder;
    // The caller owns the escape flag and passes it by reference, so a DLE at the end of one read
    // still counts in the next.
    bool escape = false;
    // The return value is the number of bytes used: 9 of the 17 here, the first frame being 01 10
    // 01 10 01 02 43 24 04.
    EXPECT_EQ(decoder.Decode(escape, read.data(), read.size()), first.size());
    ASSERT_TRUE(decoder.Complete());
    EXPECT_EQ(decoder.Held()[0], 0x01);

    // While a frame waits to be taken, further bytes are not consumed.
    EXPECT_EQ(decoder.Decode(escape, second.data(), second.size()), 0u);
    EXPECT_EQ(decoder.Held()[0], 0x01);
}

TEST(DecodeBytes, EscapeCarriesIntoTheNextRead) {
    CBootProtocol engine;
    // The read ends right after a DLE. The 0x01 that opens the next read is therefore the command
    // byte; taken as SOH it would restart the frame and the command would be lost.
    Feed(engine, {0x01, 0x10});
    EXPECT_FALSE(engine.FrameComplete());
    Feed(engine, {0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04});
    ASSERT_TRUE(engine.FrameComplete());
    EXPECT_EQ(ToVector(engine.ReceivedFrame()), (Bytes{0x01, 0x01, 0x02, 0x43, 0x24}));
}

TEST(DecodeBytes, TakenFrameNeverCompletesAgain) {
    CBootProtocol engine;
    Feed(engine, Frame({0x03}));
    ASSERT_TRUE(engine.FrameComplete());
    // Taking the frame hands over body and CRC and ends its being complete, so the same reply
    // can't be handled twice.
    EXPECT_EQ(ToVector(engine.TakeFrame()), (Bytes{0x03, 0x63, 0x30}));
    EXPECT_FALSE(engine.FrameComplete());

    // A stray EOT, alone or leading the next read, must not replay the chunk reply.
    Feed(engine, {EOT});
    EXPECT_FALSE(engine.FrameComplete());
    Feed(engine, {EOT, 0x55});
    EXPECT_FALSE(engine.FrameComplete());

    // The next real frame still decodes.
    Feed(engine, Frame({0x02}));
    ASSERT_TRUE(engine.FrameComplete());
    EXPECT_EQ(engine.TakeFrame()[0], 0x02);
}

TEST(DecodeBytes, LengthBound) {
    // Command plus payload of 1019 and 1020 bytes: 1021 and 1022 decoded with the CRC.
    for (std::size_t body : {1019u, 1020u}) {
        Bytes frame(body, 0x20);
        frame[0] = 0x01;
        CBootProtocol engine;
        Feed(engine, Frame(frame));
        // The bound counts the CRC: 1019 + 2 = 1021 is accepted, 1020 + 2 = 1022 is not.
        EXPECT_EQ(engine.FrameComplete(), body + 2 <= 1021) << body;
    }

    // A flood without SOH keeps cycling the buffer in bounds; a frame after it decodes.
    CBootProtocol engine;
    const Bytes flood(5000, 0x20);
    Feed(engine, flood);
    EXPECT_FALSE(engine.FrameComplete());
    EXPECT_LT(engine.ReceivedFrame().size(), std::size_t{RX_LENGTH_BOUND});
    Feed(engine, Frame({0x02}));
    EXPECT_TRUE(engine.FrameComplete());
}

TEST(FrameCodec, RoundTripOfEveryByteValue) {
    Bytes body(256);
    // The index is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end. The values include SOH, EOT and DLE, so the stuffing is tried on all three.
    for (int i = 0; i < 256; ++i) {
        body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    const Bytes wire = Encode(body);
    CBootProtocol engine;
    Feed(engine, wire);
    ASSERT_TRUE(engine.FrameComplete());
    const Bytes decoded = ToVector(engine.ReceivedFrame());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), decoded.begin()));
    EXPECT_EQ(decoded.size(), body.size() + 2);
}

}  // namespace
}  // namespace quillon
