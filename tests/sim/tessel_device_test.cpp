// The simulated device's side of the protocol: replies byte for byte, the
// address rule of program requests, read-CRC over any range, the byte stream,
// and each injected fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>

#include "protocol/crc16.h"
#include "sim/tessel_device.h"
#include "support/sim_requests.h"

namespace quillon::sim {
namespace {

using test::Ask;
using test::Bytes;
using test::CrcBody;
using test::Data;
using test::Frame;
using test::Linear;
using test::ProgramBody;
using test::Record;
using test::Segment;

// Drives CTesselDevice in memory, with no transport in between: request bodies are framed, handed
// to Receive directly or through Ask, and the replies compared with exact bytes or with the
// contents of the flash. The device keeps flash, address base and request counters between
// requests, so a case that needs a known start builds its own device. The fault cases set one
// option at a time, mostly at certainty, and rely on the seed to make random choices repeatable.
// The last group calls the hostile reply generator directly for each kind of answer, then runs it
// inside a device.
std::uint8_t FlashAt(const CTesselDevice& device, std::uint32_t address) {
    // The address must lie inside the flash window: 0x9D000010 gives index 0x10, but one below the
    // base would wrap the unsigned subtraction to a huge index. Addresses outside are therefore
    // checked through LastDataAddress instead.
    return device.Flash()[address - TESSEL_FLASH_BASE];
}

// Scans the whole flash, so it also catches a byte stored at the wrong place, which a look at one
// address would miss.
bool Erased(const CTesselDevice& device) {
    for (std::uint8_t b : device.Flash()) {
        if (b != 0xFF) {
            return false;
        }
    }
    return true;
}

TEST(TesselDevice, RepliesOnTheWire) {
    // CRC-16/XMODEM of C8 E7 is 0x1234, which puts 34 12 in the reply.
    CTesselDevice device;
    // Later rows depend on these two bytes: the read-CRC row expects their checksum. This request
    // is also the first of the two program requests counted at the end.
    ASSERT_EQ(Ask(device, ProgramBody({Linear(0x1D00), Data(0x0000, {0xC8, 0xE7})})),
              Frame({TESSEL_PROGRAM}));
    // One byte short of a full read-CRC body. The frame around it is still valid, so the device
    // has to refuse it by its length.
    Bytes shortCrc = CrcBody(0x9D000000, 2);
    shortCrc.pop_back();

    // Replies are spelled out as wire bytes rather than built with Frame, so an error in the
    // framing helper cannot hide. In the version reply the code 01 equals the start mark and is
    // sent as 10 01, as is the major version; the CRC follows low byte first. The 0xBEEF in the
    // read-CRC request has no effect on the reply.
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"version", {0x01}, {0x01, 0x10, 0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04}},
        {"read CRC",
         CrcBody(0x9D000000, 2, 0xBEEF),
         {0x01, 0x10, 0x04, 0x34, 0x12, 0xE2, 0x27, 0x04}},
        {"program", ProgramBody({}), {0x01, 0x03, 0x63, 0x30, 0x04}},
        {"erase", {0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
        {"read CRC one byte short", shortCrc, {}},
        {"run app", {0x05}, {}},
        {"unknown command", {0x07, 0x01}, {}},
        {"command 0", {0x00}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(device, c.request), c.reply) << c.what;
    }
    EXPECT_EQ(device.RequestsSeen(TESSEL_READ_VERSION), 1u);
    EXPECT_EQ(device.RequestsSeen(TESSEL_READ_CRC), 2u) << "a short request is still seen";
    // One from the setup above and one from the table; a program request with no records still
    // counts and is still acknowledged.
    EXPECT_EQ(device.RequestsSeen(TESSEL_PROGRAM), 2u);
    EXPECT_EQ(device.RequestsSeen(TESSEL_RUN_APP), 1u);
    // Commands the device does not know are counted under their own code even though they get no
    // reply.
    EXPECT_EQ(device.RequestsSeen(0x07), 1u);
}

TEST(TesselDevice, VersionIsConfigurable) {
    // 0D 0A in a reply: a line-ending translation on the way would show.
    CTesselDevice device({.versionMajor = 0x0D, .versionMinor = 0x0A});
    EXPECT_EQ(Ask(device, {0x01}), (Bytes{0x01, 0x10, 0x01, 0x0D, 0x0A, 0x26, 0xE0, 0x04}));
}

TEST(TesselDevice, ProgramAddressRule) {
    // The address is (linear << 16) or (segment << 8), plus the record's offset, with bit 31 set.
    // Linear 0x1D00 and offset 0x10 give 0x9D000010; segment 0x1234 and the same offset give
    // 0x123410, then 0x80123410. A one-byte linear value 1D counts as the high byte, 0x1D00, and
    // an empty one as zero.
    struct Case {
        const char* what;
        std::initializer_list<Bytes> records;
        std::uint32_t address;  // where the data record was aimed
        bool stored;
    } cases[] = {
        {"linear, bit 31 set", {Linear(0x1D00), Data(0x0010, {0xA5})}, 0x9D000010, true},
        {"linear with bit 31 already", {Linear(0x9D12), Data(0x3456, {0xA5})}, 0x9D123456, true},
        {"segment shifts by 8", {Segment(0x1234), Data(0x0010, {0xA5})}, 0x80123410, false},
        {"segment clears linear",
         {Linear(0x1D00), Segment(0x0001), Data(0, {0xA5})},
         0x80000100,
         false},
        {"linear clears segment",
         {Segment(0x0001), Linear(0x1D00), Data(0, {0xA5})},
         0x9D000000,
         true},
        {"end of file clears both",
         {Linear(0x1D00), Record(1, 0, {}), Data(0x20, {0xA5})},
         0x80000020,
         false},
        {"start address clears both",
         {Linear(0x1D00), Record(5, 0, {0, 0, 0, 0}), Data(0, {1})},
         0x80000000,
         false},
        {"short linear value", {Record(4, 0, {0x1D}), Data(0x0040, {0xA5})}, 0x9D000040, true},
        {"empty linear value",
         {Linear(0x1D00), Record(4, 0, {}), Data(0, {0xA5})},
         0x80000000,
         false},
        {"last byte of the window", {Linear(0x1D4F), Data(0xFFFF, {0xA5})}, 0x9D4FFFFF, true},
        {"just past the window", {Linear(0x1D50), Data(0x0000, {0xA5})}, 0x9D500000, false},
        {"boot flash", {Linear(0x1FC0), Data(0x0000, {0xA5})}, 0x9FC00000, false},
    };
    for (const Case& c : cases) {
        // A new device for each row, because the address base outlives a request and Erased looks
        // at the entire flash.
        CTesselDevice device;
        // The acknowledgement is the same whether or not the data was stored, so the reply alone
        // cannot tell a sender that its address missed the window.
        EXPECT_EQ(Ask(device, ProgramBody(c.records)), Frame({TESSEL_PROGRAM})) << c.what;
        // The last data address is recorded for records outside the window too, which is what
        // makes the rejected rows checkable.
        EXPECT_EQ(device.LastDataAddress(), c.address) << c.what;
        if (c.stored) {
            EXPECT_EQ(FlashAt(device, c.address), 0xA5) << c.what;
        } else {
            EXPECT_TRUE(Erased(device)) << c.what;
        }
    }
}

TEST(TesselDevice, ProgramKeepsWhatFitsTheWindow) {
    CTesselDevice device;
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    // Straddling both edges: the inside half is stored, the rest dropped.
    Ask(device,
        ProgramBody({Linear(0x1CFF), Data(0xFFFC, eight), Linear(0x1D4F), Data(0xFFFC, eight)}));
    // The first record starts at 0x9CFFFFFC, so 1 to 4 fall below the base and 5 to 8 land at
    // offsets 0 to 3. The fifth byte, still 0xFF, shows that nothing was written further on.
    EXPECT_EQ(Bytes(device.Flash().begin(), device.Flash().begin() + 5), (Bytes{5, 6, 7, 8, 0xFF}));
    // The second record starts at 0x9D4FFFFC, which leaves room for four bytes up to the last
    // address, 0x9D4FFFFF.
    EXPECT_EQ(Bytes(device.Flash().end() - 5, device.Flash().end()), (Bytes{0xFF, 1, 2, 3, 4}));
}

TEST(TesselDevice, ProgramParsesRecordsByTheirCount) {
    CTesselDevice device;
    // A record whose count runs past the end of the request ends the parse;
    // its bytes are never taken for records of their own.
    Bytes body = ProgramBody({Linear(0x1D00), Data(0x0000, {0x11, 0x22}), Data(0x0002, {}),
                              Data(0x0010, Bytes(16, 0x33))});
    const Bytes cut = Data(0x0020, {0x44, 0x55, 0x66});
    // Leaves off the record's last byte, so its count asks for one byte more than the request
    // holds.
    body.insert(body.end(), cut.begin(), cut.end() - 1);
    EXPECT_EQ(Ask(device, body), Frame({TESSEL_PROGRAM}));
    EXPECT_EQ(FlashAt(device, 0x9D000000), 0x11);
    EXPECT_EQ(FlashAt(device, 0x9D000001), 0x22);
    EXPECT_EQ(FlashAt(device, 0x9D000002), 0xFF) << "the empty record wrote nothing";
    // The last of the sixteen bytes stored from offset 0x10: 0x10 + 16 - 1 = 0x1F.
    EXPECT_EQ(FlashAt(device, 0x9D00001F), 0x33);
    EXPECT_EQ(FlashAt(device, 0x9D000020), 0xFF) << "the cut record was not stored";
    // Still the address of the last complete data record: the cut one is rejected before its
    // address is taken.
    EXPECT_EQ(device.LastDataAddress(), 0x9D000010u);
}

TEST(TesselDevice, AddressStateSpansRequestsUntilErase) {
    CTesselDevice device;
    Ask(device, ProgramBody({Linear(0x1D00)}));
    Ask(device, ProgramBody({Data(0x0020, {0x5A})}));
    EXPECT_EQ(FlashAt(device, 0x9D000020), 0x5A) << "the base from the previous chunk";

    EXPECT_EQ(Ask(device, {TESSEL_ERASE}), Frame({TESSEL_ERASE}));
    EXPECT_TRUE(Erased(device));
    // The same body that reached 0x9D000020 before the erase. With the base back at zero, only bit
    // 31 and the offset remain, which is outside the window.
    Ask(device, ProgramBody({Data(0x0020, {0x5A})}));
    EXPECT_EQ(device.LastDataAddress(), 0x80000020u) << "erase cleared the base";
    EXPECT_TRUE(Erased(device));
}

TEST(TesselDevice, ReadCrcOverAnyRange) {
    CTesselDevice device;
    Ask(device, ProgramBody({Linear(0x1D00), Data(0x0000, {0x11, 0x22, 0x33, 0x44}), Linear(0x1D4F),
                             Data(0xFFFE, {0xAA, 0xBB})}));
    // Computes the expected CRC from the bytes the range should read as, written out in full;
    // whatever lies outside the window or was never programmed counts as 0xFF.
    const auto reference = [](const Bytes& memory) {
        return Crc16(memory.data(), static_cast<std::uint32_t>(memory.size()));
    };
    const Bytes ff2{0xFF, 0xFF};
    // The range from 0x9CFFFFFE, for example, reads two bytes below the window, the four
    // programmed ones and two erased ones. An empty range gives 0, the CRC's starting value. For
    // the ranges of gigabytes the expectation is built from Crc16Repeat over the 0xFF stretch,
    // joined to the real bytes in address order, since a CRC depends on order.
    struct Case {
        const char* what;
        std::uint32_t start;
        std::uint32_t length;
        std::uint16_t crc;
    } cases[] = {
        {"programmed bytes", 0x9D000000, 4, 0xDD33},
        {"from below the window", 0x9CFFFFFE, 8,
         reference({0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF})},
        {"past the window's end", 0x9D4FFFFE, 4, reference({0xAA, 0xBB, 0xFF, 0xFF})},
        {"nothing programmed", 0x9D000100, 2, reference(ff2)},
        {"empty", 0x9D000000, 0, 0x0000},
        // 64-bit end: a 32-bit one would wrap to an empty range.
        {"past 4 GiB", 0xFFFFFFFF, 3, reference({0xFF, 0xFF, 0xFF})},
        {"window and 4 GiB beyond", 0x9D000000, 0xFFFFFFFF,
         Crc16Repeat(Crc16Update(0, device.Flash().data(), device.Flash().size()), 0xFF,
                     0xFFFFFFFFull - TESSEL_FLASH_SIZE)},
        {"2.4 GiB below the window", 0, 0x9D000002,
         Crc16Update(Crc16Repeat(0, 0xFF, 0x9D000000ull), Bytes{0x11, 0x22}.data(), 2)},
    };
    for (const Case& c : cases) {
        const Bytes reply = Ask(device, CrcBody(c.start, c.length));
        // The CRC goes out low byte first, so 0xDD33 is sent as 33 DD.
        EXPECT_EQ(reply, Frame({TESSEL_READ_CRC, static_cast<std::uint8_t>(c.crc & 0xFF),
                                static_cast<std::uint8_t>(c.crc >> 8)}))
            << c.what;
    }

    // Bytes in the middle only, a range reaching past them on both sides;
    // after an erase the same range reads as erased flash.
    const auto crcReply = [](std::uint16_t crc) {
        return Frame({TESSEL_READ_CRC, static_cast<std::uint8_t>(crc & 0xFF),
                      static_cast<std::uint8_t>(crc >> 8)});
    };
    CTesselDevice middle;
    Ask(middle, ProgramBody({Linear(0x1D20), Data(0x0001, {0x5A, 0xA5})}));
    // The two bytes sit at 0x9D200001 and 0x9D200002, so a range starting at 0x9D1FFFFE has three
    // erased bytes before them and three after.
    EXPECT_EQ(Ask(middle, CrcBody(0x9D1FFFFE, 8)),
              crcReply(reference({0xFF, 0xFF, 0xFF, 0x5A, 0xA5, 0xFF, 0xFF, 0xFF})));
    Ask(middle, {TESSEL_ERASE});
    // Anything remembered about the programmed bytes from before the erase would give the old CRC
    // here.
    EXPECT_EQ(Ask(middle, CrcBody(0x9D1FFFFE, 8)), crcReply(reference(Bytes(8, 0xFF))));
}

TEST(TesselDevice, TakesTheStreamInAnyPieces) {
    const Bytes version = Frame({TESSEL_READ_VERSION});
    const Bytes versionReply = Frame({TESSEL_READ_VERSION, 1, 2});
    ASSERT_EQ(version[1], DLE) << "the cuts below include one between DLE and its byte";

    for (std::size_t cut = 1; cut < version.size(); ++cut) {
        CTesselDevice device;
        // An unfinished frame yields no exchange at all, unlike a completed request without a
        // reply, which yields one with an empty reply.
        EXPECT_TRUE(device.Receive({version.data(), cut}).empty()) << cut;
        const auto exchanges = device.Receive({version.data() + cut, version.size() - cut});
        ASSERT_EQ(exchanges.size(), 1u) << cut;
        EXPECT_EQ(test::Joined(exchanges), versionReply) << cut;
    }

    // Two frames and stray bytes in one read: each frame answered, in order;
    // a frame with a bad CRC is not.
    CTesselDevice device;
    Bytes bad = Frame({TESSEL_ERASE});
    // Changes the last CRC byte from 0x20 to 0x21. Neither is a frame mark, so the frame still
    // ends where it should and fails on its CRC alone.
    bad[bad.size() - 2] ^= 0x01;
    Bytes stream{0xFF, 0xFF, 0x33};
    for (const Bytes& part : {version, bad, Frame({TESSEL_ERASE})}) {
        stream.insert(stream.end(), part.begin(), part.end());
    }
    const auto exchanges = device.Receive(stream);
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].reply, std::vector<Bytes>{versionReply});
    EXPECT_EQ(exchanges[1].reply, std::vector<Bytes>{Frame({TESSEL_ERASE})});
    EXPECT_EQ(exchanges[0].requestWireBytes, 3 + version.size()) << "stray bytes take the link too";
    // The rejected frame gets no exchange of its own; its 5 bytes are charged to the next good
    // frame, making 10.
    EXPECT_EQ(exchanges[1].requestWireBytes, bad.size() + Frame({TESSEL_ERASE}).size());
    // The frame with the bad CRC is not counted as seen.
    EXPECT_EQ(device.RequestsSeen(TESSEL_ERASE), 1u);
}

// Asks the device the same 200 requests and returns what came back to each.
std::vector<std::vector<Bytes>> Run200(const TesselOptions& options) {
    // Built anew on each call, so the random sequence starts again from the seed and two runs with
    // equal options can be compared.
    CTesselDevice device(options);
    std::vector<std::vector<Bytes>> replies;
    for (int i = 0; i < 200; ++i) {
        auto exchanges = device.Receive(Frame({TESSEL_READ_VERSION}));
        // Anything but exactly one exchange is recorded as the single byte 0xEE, which matches no
        // expected reply. The list thus keeps one entry per request.
        replies.push_back(exchanges.size() == 1 ? exchanges[0].reply : std::vector<Bytes>{{0xEE}});
    }
    return replies;
}

// Counts entries with at least one piece, whatever they hold: a corrupted reply is still an
// answer, and a lost request and a lost reply look alike.
std::size_t Answered(const std::vector<std::vector<Bytes>>& replies) {
    std::size_t n = 0;
    for (const auto& reply : replies) {
        n += reply.empty() ? 0 : 1;
    }
    return n;
}

TEST(TesselDeviceFaults, DroppedRequestIsNotActedOn) {
    CTesselDevice device({.dropRequests = 1.0});
    const auto exchanges = device.Receive(Frame(ProgramBody({Linear(0x1D00), Data(0, {1})})));
    ASSERT_EQ(exchanges.size(), 1u) << "the frame still took the link";
    EXPECT_TRUE(exchanges[0].reply.empty());
    EXPECT_TRUE(Erased(device));
    // A dropped request is not counted as seen, so the two counters never cover the same request.
    EXPECT_EQ(device.RequestsSeen(TESSEL_PROGRAM), 0u);
    EXPECT_EQ(device.RequestsDropped(), 1u);
}

TEST(TesselDeviceFaults, DroppedOrSilentReplyStillActs) {
    // Both options withhold the reply only after the request has been carried out, so a sender
    // that hears nothing cannot conclude that nothing happened.
    for (const TesselOptions& options :
         {TesselOptions{.dropReplies = 1.0}, TesselOptions{.silent = true}}) {
        CTesselDevice device(options);
        EXPECT_TRUE(Ask(device, ProgramBody({Linear(0x1D00), Data(0, {0x42})})).empty());
        EXPECT_TRUE(Ask(device, {TESSEL_READ_VERSION}).empty());
        EXPECT_EQ(FlashAt(device, TESSEL_FLASH_BASE), 0x42);
        EXPECT_EQ(device.RequestsSeen(TESSEL_PROGRAM), 1u);
    }
}

// The summary's counts: every request left unanswered by a drop is counted
// as the one or the other, and --silent's as neither.
TEST(TesselDeviceFaults, CountsWhatItDrops) {
    const struct {
        const char* what;
        TesselOptions options;
        bool requests;  // counted as dropped requests
        bool replies;   // counted as dropped replies
    } cases[] = {
        {"requests", {.dropRequests = 0.5}, true, false},
        {"replies", {.dropReplies = 0.5}, false, true},
        {"both", {.dropRequests = 0.3, .dropReplies = 0.3}, true, true},
        {"silent", {.silent = true}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTesselDevice device(c.options);
        std::uint64_t unanswered = 0;
        for (int i = 0; i < 200; ++i) {
            unanswered += Ask(device, {TESSEL_READ_VERSION}).empty() ? 1 : 0;
        }
        EXPECT_EQ(device.RequestsDropped() > 0, c.requests);
        EXPECT_EQ(device.RepliesDropped() > 0, c.replies);
        EXPECT_GT(unanswered, 0u);
        // Silence leaves both counters at zero while all 200 requests go unanswered, so the sum
        // holds only for drops. It is exact with both chances set, because a dropped request has
        // no reply left to drop.
        if (!c.options.silent) {
            EXPECT_EQ(device.RequestsDropped() + device.RepliesDropped(), unanswered);
        }
    }
}

TEST(TesselDeviceFaults, ChancesRepeatWithTheSeed) {
    // A pointer to member lets the same checks run for either chance, with the other left at its
    // default.
    for (double TesselOptions::*chance :
         {&TesselOptions::dropRequests, &TesselOptions::dropReplies}) {
        TesselOptions options;
        options.*chance = 0.5;
        const auto first = Run200(options);
        EXPECT_EQ(Run200(options), first) << "same seed, same run";
        // About 100 of 200 should be answered, with a standard deviation near 7, so these bounds
        // leave more than five deviations on each side.
        EXPECT_GT(Answered(first), 60u);
        EXPECT_LT(Answered(first), 140u);
        options.seed = 2;
        EXPECT_NE(Run200(options), first) << "another seed, another run";
    }
}

TEST(TesselDeviceFaults, CorruptFlipsOneBit) {
    const Bytes clean = Frame({TESSEL_READ_VERSION, 1, 2});
    const auto replies = Run200({.corrupt = 1.0, .seed = 7});
    std::set<std::size_t> positions;
    for (const auto& reply : replies) {
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply[0].size(), clean.size());
        int bits = 0;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            // XOR leaves a 1 for each differing bit, so the sum over the frame is the number of
            // bits flipped.
            bits += std::popcount(static_cast<unsigned>(clean[i] ^ reply[0][i]));
            if (clean[i] != reply[0][i]) {
                positions.insert(i);
            }
        }
        EXPECT_EQ(bits, 1);
    }
    // The reply is nine bytes on the wire, escapes included, and 200 replies are enough to hit
    // each position.
    EXPECT_EQ(positions.size(), clean.size()) << "any byte may be hit, the frame marks too";
    EXPECT_EQ(Run200({.corrupt = 1.0, .seed = 7}), replies);
}

TEST(TesselDeviceFaults, SplitGivesTwoPiecesThatJoin) {
    const Bytes clean = Frame({TESSEL_READ_VERSION, 1, 2});
    std::set<std::size_t> cuts;
    for (const auto& reply : Run200({.split = true})) {
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_FALSE(reply[0].empty());
        EXPECT_FALSE(reply[1].empty());
        Bytes joined = reply[0];
        joined.insert(joined.end(), reply[1].begin(), reply[1].end());
        EXPECT_EQ(joined, clean);
        cuts.insert(reply[0].size());
    }
    // Neither piece may be empty, so nine bytes can be cut after byte 1 to 8: eight different
    // places.
    EXPECT_EQ(cuts.size(), clean.size() - 1) << "every cut point comes up";
}

TEST(TesselDeviceFaults, WrongCrcOnlyInReadCrcReplies) {
    CTesselDevice honest;
    CTesselDevice liar({.wrongCrc = true});
    // Neither device has been programmed, so both read sixteen 0xFF bytes and any difference comes
    // from the option.
    const Bytes request = CrcBody(0x9D000000, 16);
    const Bytes truth = Ask(honest, request);
    const Bytes lie = Ask(liar, request);
    ASSERT_EQ(truth.size(), lie.size());
    EXPECT_NE(truth, lie);
    // Still a well-formed frame: only the CRC it reports is wrong.
    FrameDecoder decoder;
    bool escape = false;
    decoder.Decode(escape, lie.data(), lie.size());
    ASSERT_TRUE(decoder.Complete());
    EXPECT_EQ(decoder.Held()[0], TESSEL_READ_CRC);
    EXPECT_EQ(Ask(liar, {TESSEL_READ_VERSION}), Ask(honest, {TESSEL_READ_VERSION}));
}

TEST(TesselDeviceFaults, CorruptFlashStoresOneByteWrong) {
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    CTesselDevice device({.corruptFlash = 1.0, .seed = 3});
    EXPECT_EQ(Ask(device, ProgramBody({Linear(0x1D00)})), Frame({TESSEL_PROGRAM}));
    // A request holding just an address record is no occasion for a corruption, even with the
    // chance at 1.
    EXPECT_EQ(device.FlashCorruptions(), 0u) << "nothing stored, nothing to spoil";
    EXPECT_EQ(Ask(device, ProgramBody({Data(0x0100, data)})), Frame({TESSEL_PROGRAM}));
    // One corruption for the eight-byte request, not one per byte. The data relies on the base set
    // by the previous request.
    ASSERT_EQ(device.FlashCorruptions(), 1u);
    int wrong = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        wrong += FlashAt(device, 0x9D000100 + static_cast<std::uint32_t>(i)) != data[i] ? 1 : 0;
    }
    EXPECT_EQ(wrong, 1);

    // Read-CRC reports the flash as stored, not as it was sent.
    CTesselDevice honest;
    Ask(honest, ProgramBody({Linear(0x1D00), Data(0x0100, data)}));
    EXPECT_NE(Ask(device, CrcBody(0x9D000100, 8)), Ask(honest, CrcBody(0x9D000100, 8)));

    CTesselDevice clean({.corruptFlash = 0.0});
    Ask(clean, ProgramBody({Linear(0x1D00), Data(0x0100, data)}));
    EXPECT_EQ(clean.FlashCorruptions(), 0u);
    EXPECT_EQ(Ask(clean, CrcBody(0x9D000100, 8)), Ask(honest, CrcBody(0x9D000100, 8)));
}

// What the tool's decoder makes of a run of pieces, read one piece a read:
// the codes of the good frames it completes.
std::vector<std::uint8_t> CodesDecoded(const std::vector<Bytes>& pieces) {
    // The decoder and the escape flag live across pieces, so a frame cut anywhere, even just after
    // a DLE, can still complete.
    FrameDecoder decoder;
    bool escape = false;
    std::vector<std::uint8_t> codes;
    for (const Bytes& piece : pieces) {
        decoder.Decode(escape, piece.data(), piece.size());
        // Checked once after each piece, so a piece adds at most one code.
        if (decoder.Complete()) {
            codes.push_back(decoder.Take()[0]);
        }
    }
    return codes;
}

TEST(TesselDeviceHostile, EachKindOfAnswer) {
    std::mt19937_64 random(5);
    CHostileReplies hostile(random);
    const Bytes reply = Frame({TESSEL_PROGRAM});
    // Replay needs an earlier reply to draw on, so this call has to come before the replay below.
    hostile.Answer(Frame({TESSEL_READ_VERSION, 1, 2}), HostileKind::Honest);  // one to replay

    const auto answer = [&](HostileKind kind) { return hostile.Answer(reply, kind); };
    EXPECT_EQ(answer(HostileKind::Honest), std::vector<Bytes>{reply});
    // The program reply has been given by now as well, yet the version reply comes back: replay
    // picks one whose code differs from the reply being replaced.
    const auto replay = answer(HostileKind::Replay);
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0], Frame({TESSEL_READ_VERSION, 1, 2})) << "a reply to another command";
    EXPECT_TRUE(answer(HostileKind::Silence).empty());
    EXPECT_EQ(answer(HostileKind::Twice), (std::vector<Bytes>{reply, reply}));

    const auto byteByByte = answer(HostileKind::ByteByByte);
    ASSERT_EQ(byteByByte.size(), reply.size());
    Bytes joined;
    for (const Bytes& piece : byteByByte) {
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, reply);

    const auto around = answer(HostileKind::NoiseAround);
    ASSERT_EQ(around.size(), 1u);
    EXPECT_GT(around[0].size(), reply.size());
    // The true reply must appear unbroken somewhere within the noise.
    EXPECT_NE(std::search(around[0].begin(), around[0].end(), reply.begin(), reply.end()),
              around[0].end());

    // These kinds make random choices, so each is tried repeatedly from the same generator.
    for (int i = 0; i < 20; ++i) {
        const auto wrong = answer(HostileKind::WrongCode);
        ASSERT_EQ(wrong.size(), 1u);
        // A wrong code comes in a frame with a valid CRC, so the tool can reject it only by
        // comparing the code with its request.
        const auto codes = CodesDecoded(wrong);
        ASSERT_EQ(codes.size(), 1u) << "a good frame";
        EXPECT_NE(codes[0], TESSEL_PROGRAM) << "never the code it should answer with";
        const auto first = answer(HostileKind::WrongCodeFirst);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[1], reply);

        const auto oversized = answer(HostileKind::Oversized);
        ASSERT_EQ(oversized.size(), 2u);
        EXPECT_GT(oversized[0].size(), FRAME_BUFFER_SIZE);
        EXPECT_LE(oversized[0].size(), CHostileReplies::LONGEST_PIECE);
        EXPECT_TRUE(CodesDecoded({oversized[0]}).empty()) << "too long for the tool to take";

        const auto flood = answer(HostileKind::Flood);
        // At least a hundred pieces come before the true reply, which is last.
        EXPECT_GE(flood.size(), 101u);
        EXPECT_EQ(flood.back(), reply);

        const auto marks = answer(HostileKind::StrayMarks);
        EXPECT_NE(std::find(marks.begin(), marks.end(), reply), marks.end());
        for (const Bytes& piece : marks) {
            // Apart from the true reply, which must be among them, the pieces are no longer than
            // two bytes.
            EXPECT_TRUE(piece == reply || piece.size() <= 2);
        }
    }
}

TEST(TesselDeviceHostile, StillActsAndRepeatsWithTheSeed) {
    const auto run = [](std::uint64_t seed) {
        CTesselDevice device({.hostile = true, .seed = seed});
        std::vector<std::vector<Bytes>> answers;
        for (int i = 0; i < 300; ++i) {
            const auto exchanges = device.Receive(
                Frame(ProgramBody({Linear(0x1D00), Data(static_cast<std::uint16_t>(i), {0x5A})})));
            EXPECT_EQ(exchanges.size(), 1u);
            answers.push_back(exchanges[0].reply);
            // Each request writes one byte at its own offset, 0 to 299, so the flash shows that it
            // was carried out whatever the answer looked like.
            EXPECT_EQ(FlashAt(device, 0x9D000000 + static_cast<std::uint32_t>(i)), 0x5A);
        }
        // And for a request that has no reply of its own, garbage all the same.
        std::size_t runAnswers = 0;
        for (int i = 0; i < 50; ++i) {
            runAnswers += device.Receive(Frame({TESSEL_RUN_APP}))[0].reply.size();
        }
        EXPECT_GT(runAnswers, 0u);
        return answers;
    };
    const auto first = run(11);
    EXPECT_EQ(run(11), first);
    EXPECT_NE(run(12), first);
    std::size_t honest = 0;
    std::size_t silent = 0;
    for (const auto& answer : first) {
        // Counts only answers that are exactly one piece equal to the true reply; a doubled or
        // noisy one does not qualify.
        honest += answer == std::vector<Bytes>{Frame({TESSEL_PROGRAM})} ? 1 : 0;
        silent += answer.empty() ? 1 : 0;
    }
    EXPECT_GT(honest, 10u) << "the true reply alone comes now and then";
    EXPECT_GT(silent, 10u);
    // Out of 300 answers, fewer than 200 may be honest or silent, so more than 100 must be some
    // other kind.
    EXPECT_LT(honest + silent, 200u) << "most answers are not the honest one";
}

}  // namespace
}  // namespace quillon::sim
