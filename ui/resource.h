#pragma once
// Identifiers of the dialogs, their controls, the timer and the strings.

#include <cstdint>

#include "i18n/messages.h"
#include "quillon/version.h"

namespace quillon {

inline constexpr int IDD_ABOUT_DIALOG = 100;
inline constexpr int IDS_ABOUT_MENU = 101;
inline constexpr int IDD_MAIN_DIALOG = 102;
inline constexpr int IDI_MAIN = 128;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_OPEN_HEX = 1000;
inline constexpr int IDC_PROGRESS = 1005;
inline constexpr int IDC_CONSOLE = 1006;
inline constexpr int IDC_CONNECT = 1012;
inline constexpr int IDC_PROGRAM = 1016;

inline constexpr std::uint32_t IDM_ABOUT = 0x0010;
inline constexpr std::uint32_t SC_CLOSE = 0xF060;

inline constexpr std::uintptr_t TIMER_PROGRESS = 2;
inline constexpr int TIMER_PROGRESS_PERIOD_MS = 300;

inline constexpr std::int32_t BUTTONS_SAVE = 1;
inline constexpr std::int32_t BUTTONS_RESTORE = 2;

inline constexpr const char* ABOUT_MENU_TEXT = "&About Quillon...";
inline constexpr const char* MAIN_CAPTION = "Tessel Bootloader V1.2";
inline constexpr const char* ABOUT_CAPTION = "About Bramble";
inline constexpr const char* ABOUT_VERSION_TEXT = QUILLON_ABOUT_VERSION_TEXT;
inline constexpr const char* ABOUT_SECOND_LINE = "Tessel firmware loader";

// The operator's lines in Spanish, exactly as the log pane shows them by
// default; i18n::Text gives them in the language asked for. Not among the
// original lines: NO_RECORDS (a file that gives no record would otherwise
// wait forever after "Inicio de programación"), HEX_DAMAGED_TEMPLATE and
// HEX_NOTHING_TO_VERIFY (Program refuses, before the erase, a file that the
// loader would send or verify otherwise than it is written), and
// ALREADY_HELD (the terminal's flash --if-changed, when the device already
// holds the file).
namespace lines {
inline constexpr const char* POWER_CYCLE = i18n::msg::POWER_CYCLE.source;
inline constexpr const char* CONNECTED = i18n::msg::CONNECTED.source;
inline constexpr const char* VERSION_TEMPLATE = i18n::msg::VERSION.source;
inline constexpr const char* HEX_OPENED = i18n::msg::HEX_OPENED.source;
inline constexpr const char* HEX_FAILED = i18n::msg::HEX_FAILED.source;
inline constexpr const char* ERASING = i18n::msg::ERASING.source;
inline constexpr const char* ERASED = i18n::msg::ERASED.source;
inline constexpr const char* PROGRAMMING = i18n::msg::PROGRAMMING.source;
inline constexpr const char* PROGRAMMED = i18n::msg::PROGRAMMED.source;
inline constexpr const char* VERIFYING = i18n::msg::VERIFYING.source;
inline constexpr const char* VERIFIED = i18n::msg::VERIFIED.source;
inline constexpr const char* VERIFY_FAILED = i18n::msg::VERIFY_FAILED.source;
inline constexpr const char* NO_REPLY = i18n::msg::NO_REPLY.source;
inline constexpr const char* DISCONNECTED = i18n::msg::DISCONNECTED.source;
inline constexpr const char* NO_RECORDS = i18n::msg::NO_RECORDS.source;
inline constexpr const char* HEX_DAMAGED_TEMPLATE = i18n::msg::HEX_DAMAGED.source;
inline constexpr const char* HEX_NOTHING_TO_VERIFY = i18n::msg::HEX_NOTHING_TO_VERIFY.source;
inline constexpr const char* ALREADY_HELD = i18n::msg::ALREADY_HELD.source;
}  // namespace lines

}  // namespace quillon
