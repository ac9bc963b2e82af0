#include "protocol/boot_protocol.h"

namespace quillon {
namespace {
// Process-wide, as there is one engine: the body of the request being built
// (command, payload, then its two CRC bytes), and the decoder's escape flag,
// which outlives a stop and restart of the worker.
std::uint8_t g_payload[PAYLOAD_BUFFER_SIZE];
bool g_escape = false;
}  // namespace

std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE> CBootProtocol::PayloadBuffer() {
    return std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE>{g_payload};
}

bool CBootProtocol::EncodeFrame(std::uint16_t n) {
    if (std::size_t{n} + 2 > PAYLOAD_BUFFER_SIZE) {
        return false;
    }
    // The CRC goes in first, so the fit test sees the bytes that will be stuffed.
    AppendFrameCrc(g_payload, n);
    const std::size_t written =
        StuffFrame(g_payload, n + 2u, m_txFrame + m_txLength, FRAME_BUFFER_SIZE - m_txLength);
    m_txLength = static_cast<std::uint16_t>(m_txLength + written);
    return written != 0;
}

void CBootProtocol::DecodeBytes(const std::uint8_t* data, std::uint16_t count) {
    m_rx.Decode(g_escape, data, count);
}

}  // namespace quillon
