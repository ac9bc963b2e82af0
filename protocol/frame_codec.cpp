/*
 * Turns a body into a stuffed frame, and link bytes back into a body. When sending, AppendFrameCrc
 * has to run first, because the CRC bytes need escaping like the rest and StuffFrame escapes only
 * what it is given. When receiving, FrameDecoder keeps the partial frame between calls while the
 * caller keeps the escape flag, so one frame may arrive over several reads.
 */
#include "protocol/frame_codec.h"

#include "protocol/crc16.h"

namespace quillon {
namespace {
bool NeedsEscape(std::uint8_t b) {
    return b == SOH || b == EOT || b == DLE;
}
}  // namespace

void AppendFrameCrc(std::uint8_t* body, std::uint16_t n) {
    const std::uint16_t crc = Crc16(body, n);
    body[n] = static_cast<std::uint8_t>(crc & 0xFF);
    body[n + 1] = static_cast<std::uint8_t>(crc >> 8);
}

std::size_t StuffedFrameSize(const std::uint8_t* body, std::size_t count) {
    // The 2 is for SOH and EOT: the body 03 10 goes out as 01 03 10 10 04, five bytes.
    std::size_t size = count + 2;
    for (std::size_t i = 0; i < count; ++i) {
        size += NeedsEscape(body[i]) ? 1 : 0;
    }
    return size;
}

std::size_t StuffFrame(const std::uint8_t* body, std::size_t count, std::uint8_t* out,
                       std::size_t room) {
    if (StuffedFrameSize(body, count) > room) {
        return 0;
    }
    std::size_t n = 0;
    out[n++] = SOH;
    for (std::size_t i = 0; i < count; ++i) {
        if (NeedsEscape(body[i])) {
            out[n++] = DLE;
        }
        out[n++] = body[i];
    }
    out[n++] = EOT;
    return n;
}

std::size_t FrameDecoder::Decode(bool& escape, const std::uint8_t* data, std::size_t count) {
    std::size_t used = 0;
    while (used < count && !m_complete) {
        const std::uint8_t b = data[used++];
        if (m_length >= RX_LENGTH_BOUND) {
            m_length = 0;
        }
        if (escape) {
            m_frame[m_length++] = b;
            escape = false;
            continue;
        }
        switch (b) {
            case SOH:
                m_length = 0;
                break;
            case DLE:
                escape = true;
                break;
            case EOT:
                if (m_length >= 2) {
                    const std::uint16_t got = static_cast<std::uint16_t>(
                        m_frame[m_length - 2] | (m_frame[m_length - 1] << 8));
                    const std::uint16_t want = Crc16(m_frame, m_length - 2u);
                    // Two zero bytes and an EOT would match the CRC of an empty body, which is 0;
                    // the minimum length refuses them. After a mismatch the bytes stay held until
                    // an SOH or the length bound drops them.
                    m_complete = got == want && m_length >= MIN_FRAME_LENGTH;
                }
                break;
            default:
                m_frame[m_length++] = b;
                break;
        }
    }
    return used;
}

std::span<const std::uint8_t> FrameDecoder::Take() {
    const std::span<const std::uint8_t> frame{m_frame, m_length};
    m_complete = false;
    m_length = 0;
    return frame;
}

}  // namespace quillon
