#pragma once
// Identifiers of the dialogs, their controls, the timer and the strings.

#include <cstdint>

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

// The operator's lines, exactly as the log pane shows them.
namespace lines {
inline constexpr const char* POWER_CYCLE =
    "Apague el Tessel y vuelva a ingresar en modo bootloader";
inline constexpr const char* CONNECTED = "Tessel conectado";
inline constexpr const char* VERSION_TEMPLATE = "Bootloader Firmware Version: %1!d!.%2!d!";
inline constexpr const char* HEX_OPENED = "Archivo Hex abierto correctamente";
inline constexpr const char* HEX_FAILED =
    "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente";
inline constexpr const char* ERASING = "Borrando memoria";
inline constexpr const char* ERASED = "Memoria borrada";
inline constexpr const char* PROGRAMMING = "Inicio de programación";
inline constexpr const char* PROGRAMMED = "Programación completa";
inline constexpr const char* VERIFYING = "Inicio de verificación";
inline constexpr const char* VERIFIED = "Verificación correcta";
inline constexpr const char* VERIFY_FAILED = "Falla en verificación";
inline constexpr const char* NO_REPLY = "No se obtuvo respuesta del Tessel";
inline constexpr const char* DISCONNECTED = "Tessel desconectado";
// Not among the original lines: a programming sequence whose file gives no
// record would otherwise wait forever after "Inicio de programación".
inline constexpr const char* NO_RECORDS = "El archivo Hex no contiene registros";
// Also added: Program refuses, before the erase, a file that the loader would
// send or verify otherwise than it is written (a NUL byte, an overlong line,
// a bad checksum, a line that ends the pass early, ...). %1 is its line.
inline constexpr const char* HEX_DAMAGED_TEMPLATE =
    "Archivo Hex dañado en la línea %1!d!, no se programó el Tessel";
// A file whose data all lies at or above the boot flash: the verification
// would check no byte of it.
inline constexpr const char* HEX_NOTHING_TO_VERIFY =
    "El archivo Hex no contiene datos verificables, no se programó el Tessel";
// The terminal's flash --if-changed, when the device's CRC over the file's
// range is the file's: nothing was erased or programmed.
inline constexpr const char* ALREADY_HELD = "El Tessel ya contiene este archivo, no se programó";
}  // namespace lines

}  // namespace quillon
