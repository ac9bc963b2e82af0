#pragma once
// The protocol engine. One per process: it shares the request payload buffer
// and the decoder's escape flag with nobody but itself.

#include <cstdint>
#include <span>

#include "protocol/frame_codec.h"

namespace quillon {

class CBootProtocol {
  public:
    CBootProtocol() = default;
    CBootProtocol(const CBootProtocol&) = delete;
    CBootProtocol& operator=(const CBootProtocol&) = delete;

    // Frames the n body bytes at the start of the payload buffer: appends
    // their CRC there, then the stuffed frame to the transmit buffer after
    // what it already holds. False, with the transmit buffer unchanged, when
    // the body and its CRC would not fit the payload buffer or the stuffed
    // frame the room left in the transmit buffer.
    bool EncodeFrame(std::uint16_t n);

    // Feeds the bytes of one link read to the frame decoder; stops at the
    // first frame that completes with a good CRC.
    void DecodeBytes(const std::uint8_t* data, std::uint16_t count);

    std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE> PayloadBuffer();
    std::span<const std::uint8_t> TransmitFrame() const { return {m_txFrame, m_txLength}; }
    bool FrameComplete() const { return m_rx.Complete(); }
    std::span<const std::uint8_t> ReceivedFrame() const { return m_rx.Held(); }
    // Hands the completed frame on; it can never complete again.
    std::span<const std::uint8_t> TakeFrame() { return m_rx.Take(); }

  private:
    std::uint8_t m_txFrame[FRAME_BUFFER_SIZE]{};
    std::uint16_t m_txLength = 0;
    FrameDecoder m_rx;
};

}  // namespace quillon
