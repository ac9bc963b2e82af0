/*
 * Serves the device in one loop: read bytes, let the device turn them into exchanges, queue the
 * replies at the times the pacer gives, write those that are due. Open must have succeeded before
 * Run. The schedule has no lock, so Run belongs on one thread.
 */
#include "sim/pty_transport.h"

#include <cstring>

namespace quillon::sim {
namespace {
constexpr int kIdleWaitMs = 20;
// A reader that has stopped reading fills the slave's queue; the reply is
// then lost rather than holding up the device.
constexpr int kWriteTimeoutMs = 100;
}  // namespace

CPtyTransport::CPtyTransport(CTesselDevice& device, const LinkPacing& pacing)
    : m_device(device), m_pacer(pacing) {}

bool CPtyTransport::Open(std::string* error) {
    int reason = 0;
    if (!m_terminal.Open(&reason)) {
        *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(reason);
        return false;
    }
    return true;
}

void CPtyTransport::Run(const std::atomic<bool>& stop) {
    std::uint8_t buffer[4096];
    while (!stop.load()) {
        // With a reply due in 7 ms the read waits at most 7 ms; with none queued, 20 ms.
        const std::size_t n =
            m_terminal.Read(buffer, sizeof buffer, ReadWaitMs(m_schedule.NextDue(), kIdleWaitMs));
        m_readCycles.fetch_add(1);
        if (n > 0) {
            // Taken before the device works, so its computing time does not delay the reply.
            const auto arrival = CLinkPacer::Clock::now();
            auto exchanges = m_device.Receive({buffer, n});
            ScheduleExchanges(m_pacer, m_schedule, arrival, exchanges, NoDestination{});
        }
        // Also after an empty read, since replies fall due while the line is quiet.
        SendDue();
    }
}

void CPtyTransport::SendDue() {
    for (const auto& piece : m_schedule.TakeDue(CLinkPacer::Clock::now())) {
        m_terminal.Write(piece.bytes.data(), piece.bytes.size(), kWriteTimeoutMs);
    }
}

}  // namespace quillon::sim
