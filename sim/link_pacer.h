#pragma once
// When the simulated device's replies reach the tool. The link is one shared
// resource: a request occupies it for its transfer time, then the device
// thinks (the delay), then the reply occupies it. Every time is computed
// from the previous deadline rather than from when a sleep happened to end,
// so sleep overshoot never piles up over a long programming pass.
// Pure arithmetic over time points: tests need no sleeps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillon::sim {

struct LinkPacing {
    std::uint32_t delayMs = 0;           // the device's think time before each reply
    std::uint32_t reportIntervalMs = 0;  // USB HID: each 64-byte report takes this long
    std::uint32_t baud = 0;              // serial: each byte takes 10 bit times
};

class CLinkPacer {
  public:
    using Clock = std::chrono::steady_clock;

    // A report interval wins over a baud rate; with neither, transfers take no time.
    explicit CLinkPacer(const LinkPacing& pacing = {});

    Clock::duration TransferTime(std::size_t wireBytes) const;

    // A request of wireBytes that started arriving at `arrival`: the time its
    // last byte is in. It waits for the link to be free.
    Clock::time_point RequestDone(Clock::time_point arrival, std::size_t wireBytes);

    // The reply to a request done at requestDone: the time its last byte
    // reaches the tool. The link stays busy until then.
    Clock::time_point ReplyDue(Clock::time_point requestDone, std::size_t wireBytes);
    // The same for a reply sent in pieces, each its own transfer (on USB
    // HID, its own reports).
    Clock::time_point ReplyDue(Clock::time_point requestDone,
                               std::span<const std::vector<std::uint8_t>> pieces);

    Clock::time_point LinkFreeAt() const { return m_linkFreeAt; }
    bool PacesReports() const { return m_pacing.reportIntervalMs > 0; }

  private:
    Clock::time_point Reply(Clock::time_point requestDone, Clock::duration transfer);

    LinkPacing m_pacing;
    Clock::time_point m_linkFreeAt{};
};

}  // namespace quillon::sim
