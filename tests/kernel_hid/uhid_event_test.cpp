// The uhid events as bytes, read back through the kernel's own struct: a
// field at the wrong offset or cut short would make the kernel create a
// device with the wrong ids or drop reports, with nothing said.

#include <gtest/gtest.h>
#include <linux/uhid.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uhid_device.h"

namespace {

using quillon::platform::DecodeUhidEvent;
using quillon::platform::EncodeUhidCreate;
using quillon::platform::EncodeUhidDestroy;
using quillon::platform::EncodeUhidInput;
using quillon::platform::EncodeUhidReportReply;
using quillon::platform::UhidEvent;
using quillon::platform::UhidIdentity;

// As the kernel reads a write: what was left out counts as zeros.
uhid_event AsKernelReads(const std::vector<std::uint8_t>& bytes) {
    // Value-initialising zeroes the whole struct, so bytes past the end of a short message read as
    // zero and not as stack garbage.
    uhid_event event{};
    EXPECT_LE(bytes.size(), sizeof event);
    // EXPECT_LE records a failure but lets the function go on, so the copy is still clamped to the
    // size of the struct.
    std::memcpy(&event, bytes.data(), std::min(bytes.size(), sizeof event));
    return event;
}

std::vector<std::uint8_t> AsKernelWrites(const uhid_event& event) {
    // The whole struct is handed over, unused union bytes included, whatever the event type. Tests
    // that need a short event build their bytes by hand instead.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event);
    return {bytes, bytes + sizeof event};
}

std::string Text(const std::uint8_t* field) {
    // The struct's text fields are byte arrays, and this reads up to the first NUL. A field filled
    // to its last byte would run on into the next one, which is why the encoder has to leave room
    // for the NUL.
    return reinterpret_cast<const char*>(field);
}

UhidIdentity SomeIdentity() {
    // Every number here is nonzero and differs from the others, and so do the three strings, so a
    // field read at another one's offset cannot pass by chance.
    UhidIdentity identity;
    identity.name = "Tessel Bootloader";
    identity.phys = "test/1";
    identity.uniq = "SIM-0042";
    identity.bus = 0x03;
    identity.vendor = 0x04D8;
    identity.product = 0x003C;
    identity.version = 0x0102;
    identity.country = 7;
    // The second byte is zero, so a descriptor copied as if it were a string would stop after one
    // byte and fail the comparison.
    identity.descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};
    return identity;
}

TEST(UhidEvent, CreateCarriesTheIdentityAndTheDescriptor) {
    const UhidIdentity identity = SomeIdentity();
    const std::vector<std::uint8_t> bytes = EncodeUhidCreate(identity);
    const uhid_event event = AsKernelReads(bytes);
    EXPECT_EQ(event.type, UHID_CREATE2);
    const uhid_create2_req& create = event.u.create2;
    EXPECT_EQ(Text(create.name), identity.name);
    EXPECT_EQ(Text(create.phys), identity.phys);
    EXPECT_EQ(Text(create.uniq), identity.uniq);
    EXPECT_EQ(create.bus, 0x03);
    EXPECT_EQ(create.vendor, 0x04D8u);
    EXPECT_EQ(create.product, 0x003Cu);
    EXPECT_EQ(create.version, 0x0102u);
    EXPECT_EQ(create.country, 7u);
    // This is an ASSERT because rd_size sets how far the next check reads into rd_data.
    ASSERT_EQ(create.rd_size, identity.descriptor.size());
    EXPECT_EQ(std::vector<std::uint8_t>(create.rd_data, create.rd_data + create.rd_size),
              identity.descriptor);
    // Short, but not so short that the descriptor's end is lost.
    EXPECT_EQ(bytes.size(), offsetof(uhid_event, u.create2.rd_data) + identity.descriptor.size());
}

TEST(UhidEvent, CreateRefusesWhatTheKernelWouldCut) {
    UhidIdentity identity = SomeIdentity();
    // 63 characters and the NUL fill the 64 bytes of uniq exactly, so this is the longest text
    // that must come back whole.
    identity.uniq = std::string(63, 'S');
    EXPECT_EQ(Text(AsKernelReads(EncodeUhidCreate(identity)).u.create2.uniq), identity.uniq);
    identity.uniq = std::string(64, 'S');  // no room left for the NUL
    // An empty vector is how the encoder refuses. The text is never shortened to fit.
    EXPECT_TRUE(EncodeUhidCreate(identity).empty());

    identity = SomeIdentity();
    // name has 128 bytes in the kernel's struct, so 128 characters leave no place for the NUL.
    identity.name = std::string(128, 'N');
    EXPECT_TRUE(EncodeUhidCreate(identity).empty());

    identity = SomeIdentity();
    // The explicit length keeps the NUL and the X; built from the literal alone, the string would
    // end at SIM. A reader that stops at the NUL would lose the X, so the encoder refuses it.
    identity.uniq = std::string("SIM\0X", 5);
    EXPECT_TRUE(EncodeUhidCreate(identity).empty());

    identity = SomeIdentity();
    // A descriptor of exactly the maximum size is accepted, and one byte more, pushed below, is
    // refused.
    identity.descriptor.assign(HID_MAX_DESCRIPTOR_SIZE, 0xC0);
    EXPECT_FALSE(EncodeUhidCreate(identity).empty());
    identity.descriptor.push_back(0xC0);
    EXPECT_TRUE(EncodeUhidCreate(identity).empty());
}

TEST(UhidEvent, InputCarriesTheReport) {
    std::vector<std::uint8_t> report(64);
    for (std::size_t i = 0; i < report.size(); ++i) {
        // Stepping by 5, which is odd, gives 64 different bytes even though the values wrap: byte
        // 50 is 251, byte 51 is 0. A shifted or repeated stretch therefore shows.
        report[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    const uhid_event event = AsKernelReads(EncodeUhidInput(report));
    EXPECT_EQ(event.type, UHID_INPUT2);
    ASSERT_EQ(event.u.input2.size, 64);
    EXPECT_EQ(std::vector<std::uint8_t>(event.u.input2.data, event.u.input2.data + 64), report);

    // The limit is inclusive: UHID_DATA_MAX bytes still fit the data array, one more does not.
    EXPECT_FALSE(EncodeUhidInput(std::vector<std::uint8_t>(UHID_DATA_MAX)).empty());
    EXPECT_TRUE(EncodeUhidInput(std::vector<std::uint8_t>(UHID_DATA_MAX + 1)).empty());
}

TEST(UhidEvent, DestroyIsItsTypeAlone) {
    const std::vector<std::uint8_t> bytes = EncodeUhidDestroy();
    // The type is a 32-bit field at the front of the event, so four bytes say it all and no
    // payload follows.
    EXPECT_EQ(bytes.size(), sizeof(__u32));
    EXPECT_EQ(AsKernelReads(bytes).type, UHID_DESTROY);
}

TEST(UhidEvent, OutputIsReadWithItsReportIdAndType) {
    uhid_event raw{};
    raw.type = UHID_OUTPUT;
    // One report id byte and 64 bytes of payload. The loop below starts at 1, which leaves data[0]
    // as the zero id.
    raw.u.output.size = 65;
    raw.u.output.rtype = UHID_OUTPUT_REPORT;
    for (int i = 1; i < 65; ++i) {
        raw.u.output.data[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    const auto event = DecodeUhidEvent(AsKernelWrites(raw));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, UhidEvent::Kind::Output);
    // The raw event was filled with the kernel's constant, so this also ties the project's own
    // constant to the same value.
    EXPECT_EQ(event->reportType, quillon::platform::UHID_OUTPUT_REPORT_TYPE);
    ASSERT_EQ(event->data.size(), 65u);
    EXPECT_EQ(event->data[0], 0);
    EXPECT_EQ(event->data[64], 0x80 + 64);
}

TEST(UhidEvent, ShortOrOversizedEventsAreHandledSafely) {
    // Three bytes do not even complete the four-byte type, so there is nothing to decode.
    EXPECT_FALSE(DecodeUhidEvent(std::vector<std::uint8_t>{UHID_START, 0, 0}).has_value());

    // Written short by the kernel: the rest reads as zeros.
    const std::vector<std::uint8_t> start = {UHID_START, 0, 0, 0};
    ASSERT_TRUE(DecodeUhidEvent(start).has_value());
    EXPECT_EQ(DecodeUhidEvent(start)->kind, UhidEvent::Kind::Start);
    const std::vector<std::uint8_t> close = {UHID_CLOSE, 0, 0, 0};
    EXPECT_EQ(DecodeUhidEvent(close)->kind, UhidEvent::Kind::Close);

    uhid_event raw{};
    raw.type = UHID_OUTPUT;
    // The message has its full length and only the size field lies. Believing it would read one
    // byte past the data array.
    raw.u.output.size = UHID_DATA_MAX + 1;
    EXPECT_FALSE(DecodeUhidEvent(AsKernelWrites(raw)).has_value());
}

TEST(UhidEvent, ReportRequestsAreAnsweredWithTheirIds) {
    uhid_event raw{};
    raw.type = UHID_GET_REPORT;
    // Four different bytes, so an id that was truncated or had its bytes reordered would not
    // match.
    raw.u.get_report.id = 0x12345678;
    raw.u.get_report.rtype = UHID_FEATURE_REPORT;
    const auto get = DecodeUhidEvent(AsKernelWrites(raw));
    ASSERT_TRUE(get.has_value());
    ASSERT_EQ(get->kind, UhidEvent::Kind::GetReport);
    // The reply is built from the decoded event: its kind picks the reply type and its id is
    // copied back, which lets the kernel match the answer to its request. Size 0 means that no
    // report data goes with the error.
    const uhid_event getReply = AsKernelReads(EncodeUhidReportReply(*get, EIO));
    EXPECT_EQ(getReply.type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(getReply.u.get_report_reply.id, 0x12345678u);
    EXPECT_EQ(getReply.u.get_report_reply.err, EIO);
    EXPECT_EQ(getReply.u.get_report_reply.size, 0);

    // The requests share one union, so clearing it keeps the id and type of the first from leaking
    // into the second.
    raw = {};
    raw.type = UHID_SET_REPORT;
    raw.u.set_report.id = 42;
    raw.u.set_report.size = 2;
    const auto set = DecodeUhidEvent(AsKernelWrites(raw));
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->kind, UhidEvent::Kind::SetReport);
    const uhid_event setReply = AsKernelReads(EncodeUhidReportReply(*set, EIO));
    EXPECT_EQ(setReply.type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(setReply.u.set_report_reply.id, 42u);
    EXPECT_EQ(setReply.u.set_report_reply.err, EIO);

    // An output event is not a request waiting for an answer, so no reply is made for it.
    UhidEvent output;
    output.kind = UhidEvent::Kind::Output;
    EXPECT_TRUE(EncodeUhidReportReply(output, EIO).empty());
}

}  // namespace
