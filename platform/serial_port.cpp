/*
 * Turns a serial failure into words: a fixed text where the reason is known, the system's own
 * otherwise.
 */
#include "platform/serial_port.h"

namespace quillon::platform {

std::string SerialFailureText(SerialFailure failure, int systemError) {
    switch (failure) {
        case SerialFailure::NONE:
            return "no error";
        case SerialFailure::NO_SUCH_PORT:
            return "no such file";
        case SerialFailure::BUSY:
            return "busy: another program holds the port";
        case SerialFailure::PERMISSION_DENIED:
            return "permission denied";
        case SerialFailure::NOT_A_PORT:
            return "not a serial port";
        case SerialFailure::SETTINGS:
            return "the port refused the baud rate or the settings";
        // Leaves the switch for the system's text, as a value outside the enum would; systemError
        // counts on this path alone.
        case SerialFailure::OTHER:
            break;
    }
    return SystemErrorText(systemError);
}

}  // namespace quillon::platform
