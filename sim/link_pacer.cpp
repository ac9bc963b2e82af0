#include "sim/link_pacer.h"

#include <algorithm>

namespace quillon::sim {
namespace {
constexpr std::size_t kReportPayload = 64;
constexpr std::uint64_t kBitsPerByte = 10;  // start, 8 data, stop
}  // namespace

CLinkPacer::CLinkPacer(const LinkPacing& pacing) : m_pacing(pacing) {}

CLinkPacer::Clock::duration CLinkPacer::TransferTime(std::size_t wireBytes) const {
    using std::chrono::nanoseconds;
    if (m_pacing.reportIntervalMs > 0) {
        const std::size_t reports = (wireBytes + kReportPayload - 1) / kReportPayload;
        return std::chrono::milliseconds(m_pacing.reportIntervalMs) * reports;
    }
    if (m_pacing.baud > 0) {
        // Rounded up to the nanosecond, so that a byte never takes no time.
        const std::uint64_t bitNanoseconds = wireBytes * kBitsPerByte * 1'000'000'000ull;
        return nanoseconds((bitNanoseconds + m_pacing.baud - 1) / m_pacing.baud);
    }
    return Clock::duration::zero();
}

CLinkPacer::Clock::time_point CLinkPacer::RequestDone(Clock::time_point arrival,
                                                      std::size_t wireBytes) {
    if (m_pacing.reportIntervalMs > 0) {
        // USB moves reports in frames on a fixed grid: a report that arrives
        // during a frame goes in that frame's slot if the slot is free. So a
        // writer that comes back late from its own sleep by less than a
        // frame loses nothing, and lateness never piles up.
        const Clock::duration interval = std::chrono::milliseconds(m_pacing.reportIntervalMs);
        arrival = Clock::time_point{} + (arrival.time_since_epoch() / interval) * interval;
    }
    m_linkFreeAt = std::max(arrival, m_linkFreeAt) + TransferTime(wireBytes);
    return m_linkFreeAt;
}

CLinkPacer::Clock::time_point CLinkPacer::ReplyDue(Clock::time_point requestDone,
                                                   std::size_t wireBytes) {
    return Reply(requestDone, TransferTime(wireBytes));
}

CLinkPacer::Clock::time_point CLinkPacer::ReplyDue(
    Clock::time_point requestDone, std::span<const std::vector<std::uint8_t>> pieces) {
    Clock::duration transfer = Clock::duration::zero();
    for (const auto& piece : pieces) {
        transfer += TransferTime(piece.size());
    }
    return Reply(requestDone, transfer);
}

CLinkPacer::Clock::time_point CLinkPacer::Reply(Clock::time_point requestDone,
                                                Clock::duration transfer) {
    // Several frames in one read are answered one after another, never at once.
    const Clock::time_point start =
        std::max(requestDone + std::chrono::milliseconds(m_pacing.delayMs), m_linkFreeAt);
    m_linkFreeAt = start + transfer;
    return m_linkFreeAt;
}

}  // namespace quillon::sim
