#pragma once
// Every text the operator reads from the window logic, the links' message
// boxes and the window's buttons, in the language the program speaks by
// default. Each has a code that stays the same in every language: scripts
// match on it, translators find it as the entry's context in po/*.po.

#include <span>

namespace quillon::i18n {

enum class MessageKind {
    LINE,    // a line of the log pane (and of the terminal, and of --json's log events)
    BUTTON,  // a button's caption
    BOX,     // a message box's text or caption
    MENU,    // an entry of the window's menu
};

struct Message {
    const char* code;
    const char* source;  // as the Spanish operator reads it; gettext's msgid
    MessageKind kind;
};

namespace msg {
inline constexpr Message POWER_CYCLE{
    "power_cycle", "Apague el Tessel y vuelva a ingresar en modo bootloader", MessageKind::LINE};
inline constexpr Message CONNECTED{"connected", "Tessel conectado", MessageKind::LINE};
// %1 and %2: the version's two bytes, each as a signed decimal.
inline constexpr Message VERSION{"version", "Bootloader Firmware Version: %1!d!.%2!d!",
                                 MessageKind::LINE};
inline constexpr Message HEX_OPENED{"hex_opened", "Archivo Hex abierto correctamente",
                                    MessageKind::LINE};
inline constexpr Message HEX_FAILED{
    "hex_failed", "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente",
    MessageKind::LINE};
inline constexpr Message ERASING{"erasing", "Borrando memoria", MessageKind::LINE};
inline constexpr Message ERASED{"erased", "Memoria borrada", MessageKind::LINE};
inline constexpr Message PROGRAMMING{"programming", "Inicio de programación", MessageKind::LINE};
inline constexpr Message PROGRAMMED{"programmed", "Programación completa", MessageKind::LINE};
inline constexpr Message VERIFYING{"verifying", "Inicio de verificación", MessageKind::LINE};
inline constexpr Message VERIFIED{"verify_ok", "Verificación correcta", MessageKind::LINE};
inline constexpr Message VERIFY_FAILED{"verify_failed", "Falla en verificación", MessageKind::LINE};
inline constexpr Message NO_REPLY{"no_reply", "No se obtuvo respuesta del Tessel",
                                  MessageKind::LINE};
inline constexpr Message DISCONNECTED{"disconnected", "Tessel desconectado", MessageKind::LINE};
inline constexpr Message NO_RECORDS{"no_records", "El archivo Hex no contiene registros",
                                    MessageKind::LINE};
// %1: the line of the file where the first damage is.
inline constexpr Message HEX_DAMAGED{
    "hex_damaged", "Archivo Hex dañado en la línea %1!d!, no se programó el Tessel",
    MessageKind::LINE};
inline constexpr Message HEX_NOTHING_TO_VERIFY{
    "nothing_to_verify", "El archivo Hex no contiene datos verificables, no se programó el Tessel",
    MessageKind::LINE};
inline constexpr Message ALREADY_HELD{
    "already_held", "El Tessel ya contiene este archivo, no se programó", MessageKind::LINE};

inline constexpr Message BUTTON_CONNECT{"button_connect", "Conectar", MessageKind::BUTTON};
inline constexpr Message BUTTON_DISCONNECT{"button_disconnect", "Desconectar", MessageKind::BUTTON};
inline constexpr Message BUTTON_OPEN_HEX{"button_open_hex", "Abrir archivo Hex",
                                         MessageKind::BUTTON};
inline constexpr Message BUTTON_PROGRAM{"button_program", "Programar", MessageKind::BUTTON};

// The serial and UDP links have always spoken English in their boxes.
inline constexpr Message BOX_NOT_CONNECTED{"box_not_connected", "Tessel no conectado",
                                           MessageKind::BOX};
inline constexpr Message BOX_COM_OPEN_FAILED{"box_com_open_failed", "Not able to open com port!",
                                             MessageKind::BOX};
inline constexpr Message BOX_COM_SETTINGS_FAILED{
    "box_com_settings_failed", "Error in setting the COM port!", MessageKind::BOX};
inline constexpr Message BOX_SOCKET_FAILED{"box_socket_failed", "Socket creation failed!",
                                           MessageKind::BOX};
inline constexpr Message BOX_SOCKET_CAPTION{"box_socket_caption", "Socket Error", MessageKind::BOX};
inline constexpr Message BOX_TIMEOUT_FAILED{
    "box_timeout_failed", "Failed to set the receive time out!", MessageKind::BOX};

// The window's menu: the language entry's own title. The languages are
// named each in itself, so that an operator finds theirs whatever is shown.
inline constexpr Message MENU_LANGUAGE{"menu_language", "Idioma", MessageKind::MENU};
}  // namespace msg

// All of the above, in a fixed order.
std::span<const Message> Messages();

}  // namespace quillon::i18n
