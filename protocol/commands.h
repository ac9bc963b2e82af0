#pragma once
// The bootloader's commands and the two messages the worker posts.

#include <cstdint>

#include "platform/window_message.h"

namespace quillon {

inline constexpr std::uint8_t CMD_READ_VERSION = 1;
inline constexpr std::uint8_t CMD_ERASE = 2;
inline constexpr std::uint8_t CMD_PROGRAM = 3;
inline constexpr std::uint8_t CMD_READ_CRC = 4;
inline constexpr std::uint8_t CMD_RUN_APP = 5;

// wParam: the reply's command, 1 to 4. payload: the reply's bytes after the
// command byte, its two CRC bytes included; the receiver owns the copy.
inline constexpr std::uint32_t WM_BOOT_REPLY = platform::WM_USER + 1;
// wParam: the command whose sends ran out, 1 to 4.
inline constexpr std::uint32_t WM_BOOT_NO_REPLY = platform::WM_USER + 2;

// Sends and time-outs the window gives each request.
inline constexpr std::uint16_t VERSION_SENDS = 30;
inline constexpr std::uint16_t VERSION_TIMEOUT_MS = 200;
inline constexpr std::uint16_t ERASE_SENDS = 3;
inline constexpr std::uint16_t ERASE_TIMEOUT_MS = 5000;
inline constexpr std::uint16_t PROGRAM_SENDS = 3;
inline constexpr std::uint16_t PROGRAM_TIMEOUT_MS = 500;
inline constexpr std::uint16_t READ_CRC_SENDS = 3;
inline constexpr std::uint16_t READ_CRC_TIMEOUT_MS = 5000;
// The start request: the device leaves the bootloader on it, and the window
// hears of neither a reply nor a no-reply, so one send is all it gets.
inline constexpr std::uint16_t RUN_APP_SENDS = 1;
inline constexpr std::uint16_t RUN_APP_TIMEOUT_MS = 100;

}  // namespace quillon
