#pragma once
// A device gone bad: what it sends back is drawn at random from the ways a
// broken or confused bootloader can answer. Random bytes, frames far too
// long for the tool's buffer, stray EOTs and DLEs, good frames with codes
// nobody asked for, replies played back from earlier, floods of small
// pieces, and now and then the honest reply, alone or buried in the rest.
// It never answers a command with a made-up reply of that same command: such
// a lie (a CRC it did not compute) no loader could tell from the truth. The
// device behind it still acts on every request it decodes, so whatever the
// tool concludes can be held against the flash it really holds.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace quillon::sim {

using Bytes = std::vector<std::uint8_t>;

enum class HostileKind : std::uint8_t {
    Honest,          // the reply alone
    NoiseAround,     // random bytes, the reply, random bytes: one piece
    WrongCode,       // a good frame with another code and a random payload
    WrongCodeFirst,  // such a frame, then the reply
    StrayMarks,      // lone EOT, DLE, SOH pieces around the reply
    Oversized,       // one piece longer than any frame the tool accepts, then the reply
    Flood,           // a hundred and more small garbage pieces, then the reply
    Replay,          // an earlier reply to another command in place of this one
    Silence,         // nothing
    ByteByByte,      // the reply one byte a piece
    Twice,           // the reply, then the same again
    KIND_COUNT
};

class CHostileReplies {
  public:
    // The generator belongs to the device, so one seed fixes the whole run.
    explicit CHostileReplies(std::mt19937_64& random) : m_random(random) {}

    // The pieces to send for a request whose honest reply is `reply` (wire
    // bytes; empty when the device would not answer). The kind is drawn.
    std::vector<Bytes> Answer(const Bytes& reply);
    // The same with a chosen kind, for tests.
    std::vector<Bytes> Answer(const Bytes& reply, HostileKind kind);

    // The largest piece it ever sends: an oversized datagram still fits UDP.
    static constexpr std::size_t LONGEST_PIECE = 4096;

  private:
    Bytes Noise(std::size_t count);
    Bytes WrongCodeFrame(std::uint8_t honestCode);
    std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(m_random() % bound); }

    std::mt19937_64& m_random;
    std::deque<Bytes> m_sent;  // the last honest replies, for playing back
};

}  // namespace quillon::sim
