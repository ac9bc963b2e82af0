#pragma once
// The Tessel's bootloader as the tool meets it on any link: bytes in, reply
// bytes out. No I/O and no clock live here; the transports carry the bytes
// and decide when replies go out. Faults are injected at the device's edge,
// with every random choice drawn from one seeded generator so that a run
// can be repeated exactly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "protocol/frame_codec.h"
#include "sim/hostile_replies.h"

namespace quillon::sim {

inline constexpr std::uint32_t TESSEL_FLASH_BASE = 0x9D000000;
inline constexpr std::uint32_t TESSEL_FLASH_SIZE = 0x500000;  // 5 MiB of program flash
// Boot flash and above: the bootloader never writes there.
inline constexpr std::uint32_t TESSEL_BOOT_FLASH_BASE = 0x9FC00000;

inline constexpr std::uint8_t TESSEL_READ_VERSION = 1;
inline constexpr std::uint8_t TESSEL_ERASE = 2;
inline constexpr std::uint8_t TESSEL_PROGRAM = 3;
inline constexpr std::uint8_t TESSEL_READ_CRC = 4;
inline constexpr std::uint8_t TESSEL_RUN_APP = 5;

struct TesselOptions {
    std::uint8_t versionMajor = 1;
    std::uint8_t versionMinor = 2;
    double dropRequests = 0;  // chance that a decoded request is ignored whole
    double dropReplies = 0;   // chance that a request is acted on but not answered
    double corrupt = 0;       // chance that one bit of a reply's wire bytes flips
    bool split = false;       // every reply goes out in two pieces, cut at random
    bool silent = false;      // requests are acted on, never answered
    bool wrongCrc = false;    // read-CRC replies carry a CRC that does not match
    // Chance that a program request stores one of its bytes wrong (the byte
    // XORed with a random non-zero value); read-CRC then reports what was
    // stored, so the tool's verification must fail.
    double corruptFlash = 0;
    // Every answer drawn by CHostileReplies instead of the honest reply;
    // corrupt and split are then not applied. Requests are still acted on.
    bool hostile = false;
    std::uint64_t seed = 1;
};

// What one request frame did to the link: how many bytes it took on the wire
// (counted from the end of the frame before it, so stray bytes count too)
// and the reply's wire bytes: no piece, one, or two when split.
struct TesselExchange {
    std::size_t requestWireBytes = 0;
    std::vector<Bytes> reply;
};

class CTesselDevice {
  public:
    explicit CTesselDevice(const TesselOptions& options = {});
    // Not copied: the hostile replies hold on to this device's generator.
    CTesselDevice(const CTesselDevice&) = delete;
    CTesselDevice& operator=(const CTesselDevice&) = delete;

    // Takes the bytes the tool sent, in whatever pieces they came, and
    // returns one exchange per request frame they completed, in order. Bytes
    // after a frame are kept for the next one, unlike the tool's decoder.
    std::vector<TesselExchange> Receive(std::span<const std::uint8_t> bytes);

    // Byte i is device address TESSEL_FLASH_BASE + i.
    std::span<const std::uint8_t> Flash() const { return m_flash; }
    // Requests acted on, by command byte (dropped ones are not counted).
    std::uint64_t RequestsSeen(std::uint8_t command) const { return m_seen[command]; }
    // Requests ignored whole (--drop-requests), and replies left out of
    // requests acted on (--drop-replies; --silent's are not counted).
    std::uint64_t RequestsDropped() const { return m_dropped; }
    std::uint64_t RepliesDropped() const { return m_repliesDropped; }
    // Where the last data record was aimed, bit 31 included, whether it was
    // stored or not (0 before any): most of the address rule lands outside
    // the flash, and only this shows it there.
    std::uint32_t LastDataAddress() const { return m_lastDataAddress; }
    // Program requests that stored a byte wrong on purpose (--corrupt-flash).
    std::uint64_t FlashCorruptions() const { return m_flashCorruptions; }
    const TesselOptions& Options() const { return m_options; }

  private:
    TesselExchange Handle(std::span<const std::uint8_t> request);
    // The reply body (command and payload, no CRC yet); false for no reply.
    bool Act(std::span<const std::uint8_t> request, Bytes& reply);
    void Program(std::span<const std::uint8_t> records);
    std::uint16_t RangeCrc(std::uint64_t start, std::uint64_t length) const;
    std::vector<Bytes> Wire(const Bytes& body);
    static Bytes Stuffed(const Bytes& body);
    void CorruptOneOf(const std::vector<std::uint32_t>& offsets);
    bool Chance(double probability);

    TesselOptions m_options;
    std::mt19937_64 m_random;
    CHostileReplies m_hostile{m_random};
    FrameDecoder m_decoder;
    bool m_escape = false;
    std::size_t m_wireSinceFrame = 0;
    std::vector<std::uint8_t> m_flash;
    // Flash offsets [m_writtenBegin, m_writtenEnd) may hold something other
    // than 0xFF; the rest is erased. An erase refills only this span, and a
    // CRC counts the erased rest without reading it: 5 MiB per erase would
    // otherwise dominate every short session.
    // Empty (begin past end) while nothing is written.
    std::size_t m_writtenBegin = TESSEL_FLASH_SIZE;
    std::size_t m_writtenEnd = 0;
    // Set by extended address records; kept from one program request to the
    // next, since a HEX file's records are sent in many chunks. Only an erase
    // clears them.
    std::uint32_t m_linearBase = 0;
    std::uint32_t m_segmentBase = 0;
    std::array<std::uint64_t, 256> m_seen{};
    std::uint64_t m_dropped = 0;
    std::uint64_t m_repliesDropped = 0;
    std::uint32_t m_lastDataAddress = 0;
    std::uint64_t m_flashCorruptions = 0;
};

}  // namespace quillon::sim
