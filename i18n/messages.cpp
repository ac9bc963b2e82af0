#include "i18n/messages.h"

namespace quillon::i18n {
namespace {

constexpr Message kMessages[] = {
    msg::POWER_CYCLE,
    msg::CONNECTED,
    msg::VERSION,
    msg::HEX_OPENED,
    msg::HEX_FAILED,
    msg::ERASING,
    msg::ERASED,
    msg::PROGRAMMING,
    msg::PROGRAMMED,
    msg::VERIFYING,
    msg::VERIFIED,
    msg::VERIFY_FAILED,
    msg::NO_REPLY,
    msg::DISCONNECTED,
    msg::NO_RECORDS,
    msg::HEX_DAMAGED,
    msg::HEX_NOTHING_TO_VERIFY,
    msg::ALREADY_HELD,
    msg::BUTTON_CONNECT,
    msg::BUTTON_DISCONNECT,
    msg::BUTTON_OPEN_HEX,
    msg::BUTTON_PROGRAM,
    msg::BOX_NOT_CONNECTED,
    msg::BOX_COM_OPEN_FAILED,
    msg::BOX_COM_SETTINGS_FAILED,
    msg::BOX_SOCKET_FAILED,
    msg::BOX_SOCKET_CAPTION,
    msg::BOX_TIMEOUT_FAILED,
    msg::MENU_LANGUAGE,
};

}  // namespace

std::span<const Message> Messages() {
    return kMessages;
}

}  // namespace quillon::i18n
