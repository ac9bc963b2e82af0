#pragma once
// The frame on every link: SOH, the body (command, payload, CRC-16 low byte
// first) with each SOH, EOT or DLE in it preceded by a DLE, then EOT. This file
// holds the codec alone, so that the engine and the simulated device share it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillon {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t DLE = 0x10;

inline constexpr std::size_t FRAME_BUFFER_SIZE = 1024;
inline constexpr std::size_t PAYLOAD_BUFFER_SIZE = 1000;

// Once this many decoded bytes are held, the next byte drops the partial frame
// before it is handled, so the longest frame that can complete is one less.
inline constexpr std::uint16_t RX_LENGTH_BOUND = 1022;
inline constexpr std::uint16_t MIN_FRAME_LENGTH = 3;  // command and two CRC bytes

// Writes the CRC of body[0..n) into body[n] (low byte) and body[n+1] (high).
void AppendFrameCrc(std::uint8_t* body, std::uint16_t n);

// Number of wire bytes the stuffed frame of these body bytes takes.
std::size_t StuffedFrameSize(const std::uint8_t* body, std::size_t count);

// Writes SOH, the stuffed body and EOT to out. Returns the number of bytes
// written, or 0 (and writes nothing) when they would not fit in `room`.
std::size_t StuffFrame(const std::uint8_t* body, std::size_t count, std::uint8_t* out,
                       std::size_t room);

// Receive side. The escape flag lives with the owner of the decoder rather
// than in it: a DLE that ends one read escapes the first byte of the next.
class FrameDecoder {
  public:
    // Consumes bytes until all are used or a frame with a good CRC completes;
    // the bytes after a completed frame are left unconsumed. Returns how many
    // bytes were consumed.
    std::size_t Decode(bool& escape, const std::uint8_t* data, std::size_t count);

    bool Complete() const { return m_complete; }
    std::uint16_t Length() const { return m_length; }
    std::span<const std::uint8_t> Held() const { return {m_frame, m_length}; }

    // Hands the completed frame on and forgets it: the flag clears and the
    // length returns to 0, so that a stray EOT can never complete the same
    // frame a second time. The span stays valid until the next Decode.
    std::span<const std::uint8_t> Take();

  private:
    std::uint8_t m_frame[FRAME_BUFFER_SIZE]{};
    std::uint16_t m_length = 0;
    bool m_complete = false;
};

}  // namespace quillon
