#pragma once
// The simulated device's flash, written out after a run so that what the
// tool programmed can be compared with the file it was given.

#include <cstdint>
#include <span>
#include <string>

namespace quillon::sim {

// Intel HEX of a flash window starting at TESSEL_FLASH_BASE: a 16-byte data
// record for every 16-byte line that is not all 0xFF, an extended linear
// address record wherever the upper half of the address changes, and the end
// record. Addresses are the file's, without bit 31 (0x1D000000 for the
// window's start): the device sets that bit on load, so loading the dump
// programs the same bytes again.
std::string FlashToIntelHex(std::span<const std::uint8_t> flash);

// Writes Intel HEX when the path ends in .hex (any case), else the raw
// window. False with the reason in error.
bool WriteFlashDump(std::span<const std::uint8_t> flash, const std::string& path,
                    std::string& error);

}  // namespace quillon::sim
