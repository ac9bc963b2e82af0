/*
 * Turns a flash image into a file, as Intel HEX text or as raw bytes, with the path's suffix
 * deciding which. The HEX text is built whole in memory, record by record, and only then written.
 * Write and close failures are both reported through the caller's error string, and a file begun
 * before such a failure is left in place.
 */
#include "sim/flash_dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/utf8.h"
#include "sim/tessel_device.h"

namespace quillon::sim {
namespace {

constexpr std::size_t kLineBytes = 16;
constexpr std::uint32_t kFileAddressMask = 0x7FFFFFFF;

// Writes one line: ':', length, address, type, data and checksum, all in hex. The length has a
// single byte, so data may hold at most 255. The checksum brings the sum of all bytes to 0 modulo
// 256: the end record sums to 1, which gives FF and ":00000001FF".
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data) {
    const std::uint8_t head[] = {static_cast<std::uint8_t>(data.size()),
                                 static_cast<std::uint8_t>(address >> 8),
                                 static_cast<std::uint8_t>(address & 0xFF), type};
    unsigned sum = 0;
    char text[3];
    out += ':';
    for (std::uint8_t b : head) {
        sum += b;
        std::snprintf(text, sizeof text, "%02X", b);
        out += text;
    }
    for (std::uint8_t b : data) {
        sum += b;
        std::snprintf(text, sizeof text, "%02X", b);
        out += text;
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    out += text;
    out += '\n';
}

bool EndsWithHex(const std::string& path) {
    // Without this, size() - 4 would wrap around and substr would throw.
    if (path.size() < 4) {
        return false;
    }
    std::string suffix = path.substr(path.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return suffix == ".hex";
}

}  // namespace

std::string FlashToIntelHex(std::span<const std::uint8_t> flash) {
    std::string out;
    // No masked address has this upper half, so the first line written is preceded by an address
    // record.
    std::uint32_t upper = 0xFFFFFFFF;  // none written yet
    for (std::size_t offset = 0; offset < flash.size(); offset += kLineBytes) {
        const std::span<const std::uint8_t> line =
            flash.subspan(offset, std::min(kLineBytes, flash.size() - offset));
        // Skipped lines leave gaps that the next record's own address accounts for; an all-0xFF
        // window yields just the end record.
        if (std::all_of(line.begin(), line.end(), [](std::uint8_t b) { return b == 0xFF; })) {
            continue;
        }
        const std::uint32_t address =
            (TESSEL_FLASH_BASE + static_cast<std::uint32_t>(offset)) & kFileAddressMask;
        if (address >> 16 != upper) {
            upper = address >> 16;
            const std::uint8_t value[] = {static_cast<std::uint8_t>(upper >> 8),
                                          static_cast<std::uint8_t>(upper & 0xFF)};
            AppendRecord(out, 4, 0, value);
        }
        AppendRecord(out, 0, static_cast<std::uint16_t>(address & 0xFFFF), line);
    }
    AppendRecord(out, 1, 0, {});
    return out;
}

bool WriteFlashDump(std::span<const std::uint8_t> flash, const std::string& path,
                    std::string& error) {
    const bool hex = EndsWithHex(path);
    // Text mode lets Windows write its own line ends in the HEX file; the raw bytes must not be
    // translated.
    std::FILE* file = platform::OpenFile(path, hex ? "w" : "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool written = false;
    if (hex) {
        const std::string text = FlashToIntelHex(flash);
        written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    } else {
        written = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    }
    // A full disk often shows only when stdio flushes its buffer on close.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace quillon::sim
