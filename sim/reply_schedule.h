#pragma once
// Replies waiting for their due time, in the order the device made them.
// Not locked: each transport keeps it on one thread or under its own lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/link_pacer.h"
#include "sim/tessel_device.h"

namespace quillon::sim {

// The second piece of a split reply trails the first by this much, so that a
// reader on a byte stream gets them in two reads, not one.
inline constexpr std::chrono::milliseconds SPLIT_PIECE_GAP{2};

template <typename Destination>
class CReplySchedule {
  public:
    using Clock = std::chrono::steady_clock;

    struct Piece {
        Clock::time_point due;
        Bytes bytes;
        Destination to;
    };

    // A piece is never due before the one queued ahead of it: the link is
    // a queue, and a reply overtaking another would be a fault nobody asked for.
    void Queue(Clock::time_point due, std::vector<Bytes> pieces, const Destination& to) {
        for (Bytes& bytes : pieces) {
            if (!m_pieces.empty()) {
                due = std::max(due, m_pieces.back().due);
            }
            m_pieces.push_back(Piece{due, std::move(bytes), to});
            due += SPLIT_PIECE_GAP;
        }
    }

    std::optional<Clock::time_point> NextDue() const {
        if (m_pieces.empty()) {
            return std::nullopt;
        }
        return m_pieces.front().due;
    }

    std::vector<Piece> TakeDue(Clock::time_point now) {
        std::vector<Piece> due;
        while (!m_pieces.empty() && m_pieces.front().due <= now) {
            due.push_back(std::move(m_pieces.front()));
            m_pieces.pop_front();
        }
        return due;
    }

  private:
    std::deque<Piece> m_pieces;
};

// How long a transport's read may wait: until the next reply is due, and
// never longer than idleMs, so that a stop request is seen soon.
inline int ReadWaitMs(std::optional<std::chrono::steady_clock::time_point> nextDue, int idleMs) {
    if (!nextDue) {
        return idleMs;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*nextDue - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, idleMs));
}

// For the byte-stream and datagram transports: runs the link's clock over
// the exchanges of bytes that arrived together and queues their replies.
template <typename Destination>
void ScheduleExchanges(CLinkPacer& pacer, CReplySchedule<Destination>& schedule,
                       CLinkPacer::Clock::time_point arrival,
                       std::vector<TesselExchange>& exchanges, const Destination& to) {
    for (TesselExchange& exchange : exchanges) {
        const auto done = pacer.RequestDone(arrival, exchange.requestWireBytes);
        if (!exchange.reply.empty()) {
            // Its own statement: as an argument beside the move below, the
            // reply could be moved out before its transfer time was counted.
            const auto due = pacer.ReplyDue(done, exchange.reply);
            schedule.Queue(due, std::move(exchange.reply), to);
        }
    }
}

}  // namespace quillon::sim
