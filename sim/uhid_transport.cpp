#include "sim/uhid_transport.h"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "links/link_uri.h"
#include "platform/hid.h"

namespace quillon::sim {
namespace {

constexpr int kIdleWaitMs = 20;
// The kernel adds the device on a work queue and the driver binds there too;
// under an emulated CPU that takes some milliseconds, never seconds.
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kNodePoll = std::chrono::milliseconds(5);

constexpr std::uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor-defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8 bits)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

}  // namespace

std::span<const std::uint8_t> TesselReportDescriptor() {
    return kDescriptor;
}

platform::UhidIdentity TesselUhidIdentity(const std::string& serial) {
    platform::UhidIdentity identity;
    identity.name = SIM_UHID_NAME;
    identity.uniq = serial;
    identity.bus = platform::UHID_BUS_USB;
    identity.vendor = static_cast<std::uint32_t>(TESSEL_VENDOR_ID);
    identity.product = static_cast<std::uint32_t>(TESSEL_PRODUCT_ID);
    identity.version = 0x0100;
    identity.descriptor.assign(std::begin(kDescriptor), std::end(kDescriptor));
    return identity;
}

std::span<const std::uint8_t> OutputPayload(const platform::UhidEvent& event) {
    if (event.kind != platform::UhidEvent::Kind::Output ||
        event.reportType != platform::UHID_OUTPUT_REPORT_TYPE) {
        return {};
    }
    const std::span<const std::uint8_t> report = event.data;
    // A writer other than hidraw may leave the unnumbered report's id out.
    if (report.size() == platform::HID_REPORT_SIZE) {
        return report.subspan(1);
    }
    return report.first(std::min(report.size(), platform::HID_PAYLOAD_SIZE));
}

std::vector<Bytes> InputReports(std::span<const std::uint8_t> piece) {
    std::vector<Bytes> reports;
    for (std::size_t at = 0; at < piece.size(); at += platform::HID_PAYLOAD_SIZE) {
        const auto part =
            piece.subspan(at, std::min(platform::HID_PAYLOAD_SIZE, piece.size() - at));
        Bytes report(platform::HID_PAYLOAD_SIZE, 0xFF);
        std::copy(part.begin(), part.end(), report.begin());
        reports.push_back(std::move(report));
    }
    return reports;
}

CUhidTransport::CUhidTransport(CTesselDevice& device, const LinkPacing& pacing)
    : m_device(device), m_pacer(pacing) {}

bool CUhidTransport::Open(const std::string& serial, const std::atomic<bool>& stop,
                          std::string* error, const std::string& node) {
    int reason = 0;
    if (!m_uhid.Create(TesselUhidIdentity(serial), &reason, node)) {
        *error = "cannot create a HID device through " + node + ": " + std::strerror(reason);
        if (reason == ENOENT || reason == EACCES || reason == EPERM) {
            *error += " (it needs the uhid kernel module and write access to " + node + ")";
        }
        return false;
    }
    if (!WaitForNode(stop, error)) {
        m_uhid.Destroy();
        return false;
    }
    return true;
}

bool CUhidTransport::WaitForNode(const std::atomic<bool>& stop, std::string* error) {
    // The Start event comes as a driver binds, a moment before the hidraw
    // node exists; output cannot arrive before the tool has opened the node.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    bool started = false;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        if (!started) {
            platform::UhidEvent event;
            int reason = 0;
            const int got = m_uhid.Read(event, kIdleWaitMs, &reason);
            if (got < 0) {
                *error =
                    std::string("reading the HID device's events failed: ") + std::strerror(reason);
                return false;
            }
            started = got > 0 && event.kind == platform::UhidEvent::Kind::Start;
            if (got > 0 && !started) {
                Handle(event);
            }
            continue;
        }
        m_hidrawPath = m_uhid.HidrawPath();
        if (!m_hidrawPath.empty()) {
            return true;
        }
        std::this_thread::sleep_for(kNodePoll);
    }
    if (stop.load()) {
        *error = "stopped before the HID device was ready";
    } else if (!started) {
        *error = "the kernel did not start the HID device (is the hid-generic module loaded?)";
    } else {
        *error = "the HID device has no hidraw node (is the kernel built without hidraw?)";
    }
    return false;
}

bool CUhidTransport::Run(const std::atomic<bool>& stop, std::string* error) {
    bool ok = true;
    while (!stop.load()) {
        platform::UhidEvent event;
        int reason = 0;
        const int got = m_uhid.Read(event, ReadWaitMs(m_schedule.NextDue(), kIdleWaitMs), &reason);
        if (got < 0) {
            *error =
                std::string("reading the HID device's events failed: ") + std::strerror(reason);
            ok = false;
            break;
        }
        if (got > 0) {
            Handle(event);
        }
        SendDue();
    }
    // Unplugged as soon as serving ends, so that the tool sees the removal
    // before a dump of a large flash is written.
    m_uhid.Destroy();
    return ok;
}

void CUhidTransport::Handle(const platform::UhidEvent& event) {
    using Kind = platform::UhidEvent::Kind;
    if (event.kind == Kind::GetReport || event.kind == Kind::SetReport) {
        // The device has no feature reports; an answer spares the asker the
        // kernel's wait of several seconds for one.
        m_uhid.Send(platform::EncodeUhidReportReply(event, EIO));
        return;
    }
    const std::span<const std::uint8_t> payload = OutputPayload(event);
    if (payload.empty()) {
        return;
    }
    // The kernel hands output reports over without waiting for this side, so
    // pacing can only hold back the replies, never the writer.
    const auto done = m_pacer.RequestDone(CLinkPacer::Clock::now(), platform::HID_PAYLOAD_SIZE);
    // The fill after a frame reaches the decoder too; it is dropped there at
    // the next SOH.
    for (TesselExchange& exchange : m_device.Receive(payload)) {
        if (!exchange.reply.empty()) {
            const auto due = m_pacer.ReplyDue(done, exchange.reply);
            m_schedule.Queue(due, std::move(exchange.reply), Report{});
        }
    }
}

void CUhidTransport::SendDue() {
    for (const auto& piece : m_schedule.TakeDue(CLinkPacer::Clock::now())) {
        for (const Bytes& report : InputReports(piece.bytes)) {
            // A report the kernel refuses is lost, as on a real bus.
            m_uhid.SendInput(report);
        }
    }
}

}  // namespace quillon::sim
