/*
 * Puts a unit's own number into the text of a HEX file. ParseUnitSerial turns the operator's
 * option into a format with an address, a room and a form, UnitSerialBytes renders one number in
 * that format, and StampUnitSerial inserts the result as new records before the end-of-file
 * record. The three share no state but the format, so the bytes must be made with the same format
 * that they are stamped with: the stamp checks the file against the room, not the bytes' length. A
 * failure gives nullopt and writes its reason through error, which must therefore point to a
 * string.
 */
#include "hex/unit_serial.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "hex/hex_image.h"
#include "hex/hex_reads.h"

namespace quillon {
namespace {

constexpr int kMaxWidth = 20;  // the digits of the largest 64-bit number

// Decimal or 0x-hexadecimal, the whole text; nothing otherwise.
std::optional<std::uint64_t> Number(std::string_view text) {
    int base = 10;
    // from_chars takes no 0x prefix, so it is cut off here. A bare "0x" stays decimal and fails at
    // the x, and "010" is ten, not octal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Requiring the end to be reached refuses trailing characters such as "12k"; a value over 64
    // bits comes back as an error, not wrapped.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits a template into prefix, number width and suffix: "TSL-{n:06}" gives "TSL-", 6 and an
// empty suffix.
bool ReadTemplate(std::string_view text, UnitSerialFormat& format, std::string* error) {
    for (const char c : text) {
        // Bytes above 0x7F are refused whether char is signed or not: as negative values they fail
        // the first test, as large ones the second.
        if (c < 0x20 || c > 0x7E) {
            *error = "the template is printable ASCII only";
            return false;
        }
    }
    const std::size_t open = text.find('{');
    const std::size_t close = text.find('}');
    // Exactly one opening and one closing brace pass, in that order, so prefix and suffix can hold
    // no brace.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        text.find_first_of("{}", close + 1) != std::string_view::npos ||
        text.substr(open + 1, close - open - 1).find('{') != std::string_view::npos) {
        *error = "the template holds the number once, as {n} or {n:0W}";
        return false;
    }
    const std::string_view field = text.substr(open + 1, close - open - 1);
    if (field == "n") {
        // Width is a minimum, and a number has at least one digit, so 1 means no padding.
        format.width = 1;
    } else if (field.starts_with("n:0") && field.size() > 3) {
        int width = 0;
        const std::string_view digits = field.substr(3);
        const auto [end, failed] =
            std::from_chars(digits.data(), digits.data() + digits.size(), width);
        // from_chars accepts a minus sign for an int, so the lower bound also catches "{n:0-5}".
        if (failed != std::errc() || end != digits.data() + digits.size() || width < 1 ||
            width > kMaxWidth) {
            *error = "the number's width in {n:0W} is 1 to 20 digits";
            return false;
        }
        format.width = width;
    } else {
        *error = "the template holds the number as {n} or {n:0W}, not {" + std::string(field) + "}";
        return false;
    }
    format.form = UnitSerialForm::TEXT;
    format.prefix = std::string(text.substr(0, open));
    format.suffix = std::string(text.substr(close + 1));
    return true;
}

// What the format takes at its width: the text and its NUL, or 4 bytes.
std::uint32_t NaturalSize(const UnitSerialFormat& format) {
    // A text is measured at its minimum width: "TSL-{n:06}" takes 4 + 6 + 0 + 1 = 11 bytes. A
    // number with more digits needs more, which UnitSerialBytes checks.
    if (format.form != UnitSerialForm::TEXT) {
        return 4;
    }
    return static_cast<std::uint32_t>(
        format.prefix.size() + static_cast<std::size_t>(format.width) + format.suffix.size() + 1);
}

// The two's complement of the sum, so that a record's bytes and its checksum add up to 0 modulo
// 256. 02 00 00 04 1D 01 adds up to 0x24 and gives 0xDC; a sum of 0 gives 0x100, which the cast
// turns into 0.
std::uint8_t Checksum(const std::vector<std::uint8_t>& bytes) {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
    }
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// Takes the record as count, address high, address low, type and data, without a checksum. It is
// taken by value because the checksum is appended to it before printing.
std::string RecordLine(std::vector<std::uint8_t> record, std::string_view ending) {
    record.push_back(Checksum(record));
    std::string line = ":";
    for (const std::uint8_t b : record) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(b));
        line += pair;
    }
    line += ending;
    return line;
}

}  // namespace

std::string AddressText(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(address));
    return text;
}

std::optional<UnitSerialFormat> ParseUnitSerial(std::string_view option, std::string* error) {
    // Only the first colon separates, since the template may hold its own, as in
    // "0x1D010000+16:TSL-{n:06}".
    const std::size_t colon = option.find(':');
    if (colon == std::string_view::npos || colon + 1 == option.size()) {
        *error =
            "write ADDRESS[+ROOM]:FORMAT, FORMAT u32le, u32be or a template such as "
            "TSL-{n:06}";
        return std::nullopt;
    }
    const std::string_view place = option.substr(0, colon);
    const std::string_view form = option.substr(colon + 1);
    const std::size_t plus = place.find('+');
    // Without a plus, the position is npos and substr gives the whole place.
    const std::optional<std::uint64_t> address = Number(place.substr(0, plus));
    std::optional<std::uint64_t> room;
    if (plus != std::string_view::npos) {
        room = Number(place.substr(plus + 1));
        if (!room || *room == 0) {
            *error = "the room after + is a number of bytes, decimal or 0x-hexadecimal";
            return std::nullopt;
        }
    }
    if (!address || *address > 0xFFFFFFFFu) {
        *error = "the address is a 32-bit number, decimal or 0x-hexadecimal";
        return std::nullopt;
    }

    UnitSerialFormat format;
    if (form == "u32le") {
        format.form = UnitSerialForm::U32_LE;
    } else if (form == "u32be") {
        format.form = UnitSerialForm::U32_BE;
    } else if (!ReadTemplate(form, format, error)) {
        return std::nullopt;
    }
    // A HEX file writes program flash at 0x1D...; the device, and the image,
    // know it as 0x9D....
    format.address = static_cast<std::uint32_t>(*address) | 0x80000000u;
    const std::uint32_t natural = NaturalSize(format);
    if (room && *room < natural) {
        *error = "the number takes " + std::to_string(natural) + " bytes, more than the room of " +
                 std::to_string(*room);
        return std::nullopt;
    }
    // Without a stated room the format gets just its natural size, so a number with more digits
    // than the width is refused later.
    const std::uint64_t size = room.value_or(natural);
    const std::uint64_t end = std::uint64_t{format.address} + size;
    // The end is exclusive: a room may end exactly at 0x9D500000, one past the window's last byte.
    if (format.address < FLASH_WINDOW_BASE ||
        end > std::uint64_t{FLASH_WINDOW_BASE} + FLASH_WINDOW_SIZE) {
        *error = AddressText(format.address) + "+" + std::to_string(size) +
                 " is not inside program flash (" + AddressText(FLASH_WINDOW_BASE) + " to " +
                 AddressText(FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE - 1) +
                 "), which the verification covers";
        return std::nullopt;
    }
    format.room = static_cast<std::uint32_t>(size);
    return format;
}

std::optional<std::vector<std::uint8_t>> UnitSerialBytes(const UnitSerialFormat& format,
                                                         std::uint64_t n, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (format.form != UnitSerialForm::TEXT) {
        if (n > 0xFFFFFFFFu) {
            *error = "unit number " + std::to_string(n) + " does not fit 32 bits";
            return std::nullopt;
        }
        for (int i = 0; i < 4; ++i) {
            // The shift picks the byte to write next: 0x00012345 becomes 45 23 01 00 as u32le and
            // 00 01 23 45 as u32be.
            const int shift = format.form == UnitSerialForm::U32_LE ? 8 * i : 8 * (3 - i);
            bytes.push_back(static_cast<std::uint8_t>(n >> shift));
        }
        return bytes;
    }
    std::string digits = std::to_string(n);
    // Pads with zeros but never cuts: at width 6, 42 becomes "000042" and 1234567 keeps its seven
    // digits.
    if (digits.size() < static_cast<std::size_t>(format.width)) {
        digits.insert(0, static_cast<std::size_t>(format.width) - digits.size(), '0');
    }
    const std::string text = format.prefix + digits + format.suffix;
    // With a room of 11, "TSL-1234567" is refused: 11 characters and the NUL make 12.
    if (text.size() + 1 > format.room) {
        *error = "unit number " + std::to_string(n) + " makes \"" + text + "\", " +
                 std::to_string(text.size() + 1) + " bytes with its NUL: more than the room of " +
                 std::to_string(format.room) + " at " + AddressText(format.address);
        return std::nullopt;
    }
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Works in two steps: it walks the records up to the end-of-file record, refusing a file with data
// in the room, then builds the new records and puts them in before that record. The file's own
// text is copied unchanged.
std::optional<std::string> StampUnitSerial(std::string_view hex, const UnitSerialFormat& format,
                                           const std::vector<std::uint8_t>& bytes,
                                           std::string* error) {
    const std::uint64_t low = format.address;
    const std::uint64_t high = low + format.room;
    // The file's records, addressed as the image build addresses them.
    std::uint32_t segmentBase = 0;
    std::uint32_t linearBase = 0;
    // The offset of the end-of-file line; npos means not found yet and keeps the loop going.
    std::size_t endOfFile = std::string_view::npos;
    std::string_view ending = "\n";
    std::uint8_t record[MAX_RECORD_BYTES + 1];
    for (std::size_t at = 0; at < hex.size() && endOfFile == std::string_view::npos;) {
        std::size_t next = hex.find('\n', at);
        next = next == std::string_view::npos ? hex.size() : next + 1;
        const std::string_view line = hex.substr(at, next - at);
        const RecordRead read = RecordOfRead(line, record, sizeof record);
        // Count, address and type take four bytes. Shorter records and lines that are no record
        // are passed over and leave the bases alone.
        if (read.count >= 4) {
            const std::uint8_t type = record[3];
            const std::size_t count = record[0];
            if (type == 0 && read.count >= 4 + count) {
                const std::uint64_t address =
                    ((std::uint32_t{record[1]} << 8 | record[2]) + linearBase + segmentBase) |
                    0x80000000u;
                for (std::size_t i = 0; i < count; ++i) {
                    // The whole room is tested, not only the bytes to be written, so the outcome
                    // does not depend on how long this unit's number is.
                    if (address + i >= low && address + i < high && record[4 + i] != 0xFF) {
                        *error = "the file already holds data at " +
                                 AddressText(static_cast<std::uint32_t>(address + i)) +
                                 ", in the room for the unit's number (" +
                                 AddressText(format.address) + "+" + std::to_string(format.room) +
                                 "); only bytes left 0xFF may be written over";
                        return std::nullopt;
                    }
                }
            } else if ((type == 2 || type == 4) && read.count >= 6) {
                const std::uint32_t value = std::uint32_t{record[4]} << 8 | record[5];
                segmentBase = type == 2 ? value << 8 : 0;
                // Each kind of base record clears the other's base, so the two are never added
                // together. A linear value of 0x1D01 gives 0x1D010000, and a data record at offset
                // 0x0010 then lands at 0x9D010010.
                linearBase = type == 4 ? value << 16 : 0;
            } else if (type == 1) {
                endOfFile = at;
                // The new records take the line ending of the end-of-file line, so they match the
                // text they are put into.
                if (line.ends_with("\r\n")) {
                    ending = "\r\n";
                }
            } else {
                // Other record types, and data or base records too short for their contents, set
                // both bases back to 0 for the lines after them.
                segmentBase = 0;
                linearBase = 0;
            }
        }
        at = next;
    }
    if (endOfFile == std::string_view::npos) {
        *error = "the file has no end-of-file record to put the unit's number before";
        return std::nullopt;
    }

    // The address as HEX files write program flash (0x1D...).
    const std::uint32_t physical = format.address & 0x1FFFFFFFu;
    std::string records;
    // No 16-bit upper half equals this, so the first pass always writes a base record and the new
    // data never depends on the base the file left in force.
    std::uint32_t base = 0xFFFFFFFFu;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::uint32_t address = physical + static_cast<std::uint32_t>(done);
        if ((address >> 16) != base) {
            base = address >> 16;
            records += RecordLine(
                {2, 0, 0, 4, static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)},
                ending);
        }
        // Up to 16 bytes a record, none across a 64 KiB boundary.
        const std::size_t toBoundary = 0x10000u - (address & 0xFFFFu);
        // Eleven bytes from 0x1D00FFFC go out as 4 bytes, then a new base record for 0x1D01 and
        // the other 7. The distance to the boundary is at least 1, so each pass moves on.
        const std::size_t count = std::min({bytes.size() - done, std::size_t{16}, toBoundary});
        std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(count),
                                          static_cast<std::uint8_t>(address >> 8),
                                          static_cast<std::uint8_t>(address), 0};
        data.insert(data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                    bytes.begin() + static_cast<std::ptrdiff_t>(done + count));
        records += RecordLine(std::move(data), ending);
        done += count;
    }
    // Placed directly before the end-of-file record, the new base record comes after every data
    // record scanned above and cannot move any of them.
    std::string stamped(hex.substr(0, endOfFile));
    stamped += records;
    stamped += hex.substr(endOfFile);
    return stamped;
}

}  // namespace quillon
