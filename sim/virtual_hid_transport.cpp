#include "sim/virtual_hid_transport.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "links/link_uri.h"
#include "sim/reply_schedule.h"

namespace quillon::sim {

struct CVirtualHidTransport::State {
    State(platform::VirtualHidBus& hidBus, CTesselDevice& tessel, std::string hidPath,
          const LinkPacing& pacing)
        : bus(hidBus), device(tessel), path(std::move(hidPath)), pacer(pacing) {}

    platform::VirtualHidBus& bus;
    CTesselDevice& device;
    const std::string path;

    // Guards stopping, the pacer, the schedule and the device: a writer's
    // thread feeds the device while the transport's thread reads the schedule.
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    CLinkPacer pacer;
    struct Report {};
    CReplySchedule<Report> schedule;

    // Held from taking replies off the schedule until they are on the bus:
    // the writer's thread and the transport's both send, and must not
    // overtake each other.
    std::mutex sending;
};

CVirtualHidTransport::CVirtualHidTransport(platform::VirtualHidBus& bus, CTesselDevice& device,
                                           const LinkPacing& pacing, std::string path,
                                           std::string serial)
    : m_state(std::make_shared<State>(bus, device, std::move(path), pacing)) {
    platform::HidInterfaceInfo info;
    info.path = m_state->path;
    info.vendorId = static_cast<std::uint16_t>(TESSEL_VENDOR_ID);
    info.productId = static_cast<std::uint16_t>(TESSEL_PRODUCT_ID);
    info.manufacturer = "Maker";
    info.product = "Tessel Bootloader";
    info.serial = std::move(serial);
    m_thread = std::thread([this] { Deliver(); });
    bus.Plug(info, [state = m_state](std::span<const std::uint8_t> report) {
        OnOutputReport(state, report);
    });
}

CVirtualHidTransport::~CVirtualHidTransport() {
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
    m_thread.join();
    m_state->bus.Unplug(m_state->path);
}

const std::string& CVirtualHidTransport::Path() const {
    return m_state->path;
}

void CVirtualHidTransport::OnOutputReport(const std::shared_ptr<State>& state,
                                          std::span<const std::uint8_t> report) {
    using Clock = CLinkPacer::Clock;
    const Clock::time_point arrival = Clock::now();
    Clock::time_point done;
    bool paced = false;
    {
        std::lock_guard guard(state->lock);
        if (state->stopping) {
            return;
        }
        done = state->pacer.RequestDone(arrival, platform::HID_PAYLOAD_SIZE);
        paced = state->pacer.PacesReports();
    }
    if (paced) {
        std::this_thread::sleep_until(done);
    }
    {
        std::lock_guard guard(state->lock);
        if (state->stopping) {
            return;
        }
        // Byte 0 is the report id. The fill after a frame reaches the
        // decoder too; it is dropped there at the next SOH.
        auto exchanges = state->device.Receive(report.subspan(1));
        for (TesselExchange& exchange : exchanges) {
            if (!exchange.reply.empty()) {
                const auto due = state->pacer.ReplyDue(done, exchange.reply);
                state->schedule.Queue(due, std::move(exchange.reply), State::Report{});
            }
        }
    }
    state->changed.notify_all();
    SendDue(*state);
}

void CVirtualHidTransport::SendDue(State& state) {
    std::lock_guard sendingGuard(state.sending);
    std::vector<CReplySchedule<State::Report>::Piece> due;
    {
        std::lock_guard guard(state.lock);
        due = state.schedule.TakeDue(CLinkPacer::Clock::now());
    }
    // Each piece starts a report of its own; the bus fills the last one.
    for (const auto& piece : due) {
        const std::span<const std::uint8_t> bytes = piece.bytes;
        for (std::size_t at = 0; at < bytes.size(); at += platform::HID_PAYLOAD_SIZE) {
            state.bus.SendInputReport(
                state.path,
                bytes.subspan(at, std::min(platform::HID_PAYLOAD_SIZE, bytes.size() - at)));
        }
    }
}

void CVirtualHidTransport::Deliver() {
    State& state = *m_state;
    std::unique_lock guard(state.lock);
    while (!state.stopping) {
        const auto next = state.schedule.NextDue();
        if (!next) {
            state.changed.wait(guard);
        } else if (CLinkPacer::Clock::now() < *next) {
            state.changed.wait_until(guard, *next);
        } else {
            guard.unlock();
            SendDue(state);
            guard.lock();
        }
    }
}

}  // namespace quillon::sim
