// The simulator's uhid transport, as far as it goes without /dev/uhid: what
// it tells the kernel the device is, how it unwraps output reports and wraps
// replies, and how it fails where the node is missing.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sim/uhid_transport.h"

namespace {

using namespace quillon::sim;
using quillon::platform::UhidEvent;

// The reports a descriptor declares, by walking its short items.
struct DeclaredReports {
    // Totals in bits over all items of the kind, so two 32-byte inputs would count the same as one
    // of 64 bytes.
    unsigned inputBits = 0;
    unsigned outputBits = 0;
    unsigned featureBits = 0;
    bool numbered = false;
    unsigned usagePage = 0;
    // Collections opened less collections closed; a balanced descriptor ends at 0.
    int depth = 0;
    bool wellFormed = true;
};

// A short item is a prefix byte and up to four data bytes. The prefix holds the size code in its
// low two bits, the type in the next two and the tag in the top four: 0x95 is size 1, type 1, tag
// 9, a report count. Push and Pop are not followed.
DeclaredReports Walk(std::span<const std::uint8_t> d) {
    DeclaredReports r;
    // Global items stay in force until replaced, so size and count live outside the loop and serve
    // each main item that follows.
    unsigned reportSize = 0;
    unsigned reportCount = 0;
    for (std::size_t at = 0; at < d.size();) {
        const std::uint8_t prefix = d[at];
        // Size codes 0 to 2 are the byte count itself, while 3 stands for four bytes.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // The bounds check comes before the data is read, so an item cut off at the end stops the
        // walk without reading past the span.
        if (prefix == 0xFE || at + 1 + size > d.size()) {
            r.wellFormed = false;  // long items are not expected; a cut item is a fault
            break;
        }
        unsigned value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // Data bytes are little-endian: 00 FF gives 0x00 | 0xFF << 8, or 0xFF00.
            value |= unsigned{d[at + 1 + i]} << (8 * i);
        }
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        if (type == 1) {  // global
            if (tag == 0) {
                r.usagePage = value;
            } else if (tag == 7) {
                reportSize = value;
            } else if (tag == 8) {
                r.numbered = true;
            } else if (tag == 9) {
                reportCount = value;
            }
        } else if (type == 0) {  // main
            if (tag == 8) {
                // An Input item declares count fields of size bits each: 64 fields of 8 bits add
                // 512.
                r.inputBits += reportSize * reportCount;
            } else if (tag == 9) {
                r.outputBits += reportSize * reportCount;
            } else if (tag == 0xB) {
                r.featureBits += reportSize * reportCount;
            } else if (tag == 0xA) {
                ++r.depth;
            } else if (tag == 0xC) {
                // Depth is tested before it is lowered, so a close with no open collection is
                // caught even if a later open brings the depth back to 0.
                r.wellFormed = r.wellFormed && r.depth > 0;
                --r.depth;
            }
        }
        at += 1 + size;
    }
    return r;
}

TEST(UhidTransport, DescriptorDeclaresOneUnnumbered64ByteReportEachWay) {
    const DeclaredReports r = Walk(TesselReportDescriptor());
    EXPECT_TRUE(r.wellFormed);
    EXPECT_EQ(r.depth, 0) << "unbalanced collections";
    EXPECT_FALSE(r.numbered) << "a report id would make hidraw hand over 65-byte input reports";
    EXPECT_EQ(r.inputBits, 64u * 8);
    EXPECT_EQ(r.outputBits, 64u * 8);
    EXPECT_EQ(r.featureBits, 0u);
    EXPECT_GE(r.usagePage, 0xFF00u) << "not vendor-defined: a HID driver would claim it";
}

TEST(UhidTransport, IdentityIsTheTesselsOnUsb) {
    const quillon::platform::UhidIdentity identity = TesselUhidIdentity("SIM-0042");
    EXPECT_EQ(identity.vendor, 0x04D8u);
    EXPECT_EQ(identity.product, 0x003Cu);
    EXPECT_EQ(identity.bus, 0x03);
    EXPECT_EQ(identity.uniq, "SIM-0042");
    EXPECT_FALSE(identity.name.empty());
    // The encoder returns nothing for text or a descriptor that does not fit, so this shows that
    // the real identity stays within the kernel's limits.
    EXPECT_FALSE(quillon::platform::EncodeUhidCreate(identity).empty());
}

UhidEvent Output(std::vector<std::uint8_t> data,
                 std::uint8_t type = quillon::platform::UHID_OUTPUT_REPORT_TYPE) {
    UhidEvent event;
    event.kind = UhidEvent::Kind::Output;
    event.reportType = type;
    event.data = std::move(data);
    return event;
}

TEST(UhidTransport, OutputPayloadDropsTheReportId) {
    // The 0xFF filling makes the marked bytes stand out. Dropping the id moves byte 1 to the front
    // and byte 64 to the back; cutting the tail instead would leave 0x00 in front and 0xFF at the
    // back.
    std::vector<std::uint8_t> report(65, 0xFF);
    report[0] = 0x00;
    report[1] = 0x01;
    report[64] = 0x04;
    const UhidEvent event = Output(report);
    const auto payload = OutputPayload(event);
    ASSERT_EQ(payload.size(), 64u);
    EXPECT_EQ(payload.front(), 0x01);
    EXPECT_EQ(payload.back(), 0x04);

    // Written without the id, by something other than hidraw.
    EXPECT_EQ(OutputPayload(Output(std::vector<std::uint8_t>(64, 0x01))).size(), 64u);
}

TEST(UhidTransport, OnlyOutputReportsReachTheDevice) {
    // The same shape as a good output report, so only the report type can be the reason for
    // refusing it.
    std::vector<std::uint8_t> report(65, 0x01);
    report[0] = 0;
    EXPECT_TRUE(OutputPayload(Output(report, quillon::platform::UHID_FEATURE_REPORT_TYPE)).empty());
    UhidEvent open;
    open.kind = UhidEvent::Kind::Open;
    EXPECT_TRUE(OutputPayload(open).empty());
}

TEST(UhidTransport, RepliesGoOutAs64ByteReportsFilledWithFF) {
    // An empty reply sends no report at all, not one made of filler.
    EXPECT_TRUE(InputReports({}).empty());

    const std::vector<std::uint8_t> reply = {0x01, 0x01, 0x02, 0x43, 0x24, 0x04};
    const auto one = InputReports(reply);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].size(), 64u);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), one[0].begin()));
    // Six bytes of reply leave 58 bytes of filler.
    EXPECT_TRUE(std::all_of(one[0].begin() + 6, one[0].end(), [](auto b) { return b == 0xFF; }));

    std::vector<std::uint8_t> longReply(65);
    for (std::size_t i = 0; i < longReply.size(); ++i) {
        // Each byte holds its own index, so the checks below can tell where the split fell: report
        // 0 ends with 63 and report 1 starts with 64, followed by filler.
        longReply[i] = static_cast<std::uint8_t>(i);
    }
    // Exactly 64 bytes must not bring a second report of nothing but filler.
    EXPECT_EQ(InputReports(std::span(longReply).first(64)).size(), 1u);
    const auto two = InputReports(longReply);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0][63], 63);
    EXPECT_EQ(two[1][0], 64);
    EXPECT_EQ(two[1][1], 0xFF);
    EXPECT_EQ(two[1].size(), 64u);
}

TEST(UhidTransport, AMissingNodeFailsWithOneLineNamingIt) {
    CTesselDevice device;
    CUhidTransport transport(device);
    // Never set during the test, so a stop request cannot be what makes Open fail.
    const std::atomic<bool> stop{false};
    std::string error;
    EXPECT_FALSE(transport.Open("SIM-0001", stop, &error, "/nonexistent/uhid"));
    EXPECT_NE(error.find("/nonexistent/uhid"), std::string::npos) << error;
    // The system's own text for ENOENT, so the message gives the reason as well as the path.
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_TRUE(transport.HidrawPath().empty());
}

}  // namespace
