#pragma once
// A unit's own serial number, written into program flash as part of its
// image: the number is rendered as text from a template or as a 32-bit
// integer, and added to the HEX text as data records, so that it is
// programmed, and covered by the verification's CRC, like the rest of the
// file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

enum class UnitSerialForm { TEXT, U32_LE, U32_BE };

struct UnitSerialFormat {
    std::uint32_t address = 0;  // device address (0x9D...), inside the flash window
    std::uint32_t room = 0;     // bytes kept for the number from address
    UnitSerialForm form = UnitSerialForm::TEXT;
    // TEXT: prefix, the number in decimal with at least `width` digits
    // (zeros in front), suffix, and a NUL.
    std::string prefix;
    std::string suffix;
    int width = 0;
};

// Reads "ADDRESS[+ROOM]:FORMAT", where ADDRESS and ROOM are decimal or
// 0x-hexadecimal, ADDRESS is a device address (0x9D...) or the same address
// as a HEX file writes it (0x1D...), and FORMAT is u32le, u32be, or a
// template of printable ASCII holding {n} or {n:0W} once ("TSL-{n:06}").
// Without ROOM the room is what the format takes at its width. Nothing, with
// the reason, for a format that is not one of those, a room it does not fit,
// or a place outside program flash.
std::optional<UnitSerialFormat> ParseUnitSerial(std::string_view option, std::string* error);

// The bytes written for unit number n; nothing, with the reason, when n does
// not fit the room (a number with more digits than the template's width, or
// above 0xFFFFFFFF for a 32-bit form).
std::optional<std::vector<std::uint8_t>> UnitSerialBytes(const UnitSerialFormat& format,
                                                         std::uint64_t n, std::string* error);

// The HEX text with the number's records (an extended linear address record
// and data records) put before its first end-of-file record, in the file's
// own line ending. Nothing, with the reason, when the file has no end-of-file
// record, or when its data reach into the room with anything but 0xFF (a
// placeholder the firmware leaves erased may be there).
std::optional<std::string> StampUnitSerial(std::string_view hex, const UnitSerialFormat& format,
                                           const std::vector<std::uint8_t>& bytes,
                                           std::string* error);

// "0x9D07F000", as addresses are shown.
std::string AddressText(std::uint32_t address);

}  // namespace quillon
