#include "links/serial_link.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "i18n/catalogue.h"
#include "platform/message_box.h"

namespace quillon {
namespace {
const char* OpenFailed() {
    return i18n::Text(i18n::msg::BOX_COM_OPEN_FAILED);
}
const char* SettingsFailed() {
    return i18n::Text(i18n::msg::BOX_COM_SETTINGS_FAILED);
}
}  // namespace

CSerialLink::CSerialLink() {
    for (int i = 0; i < SERIAL_PORT_COUNT; ++i) {
        std::memset(m_portNames[i], 0, sizeof m_portNames[i]);
        const std::string name = platform::SerialPortName(i);
        // At most 19 bytes go into the 20 zeroed ones, so each name keeps its closing NUL.
        std::memcpy(m_portNames[i], name.c_str(), std::min(name.size(), sizeof m_portNames[i] - 1));
    }
}

CSerialLink::~CSerialLink() {
    Close();
}

void CSerialLink::Open(std::int32_t comIndex, std::int32_t baudIndex) {
    Close();
    m_openedPath.clear();
    // Indexes outside the tables name no port and no rate.
    if (comIndex < 0 || comIndex >= SERIAL_PORT_COUNT) {
        m_failure = platform::SerialFailure::NO_SUCH_PORT;
        m_systemError = 0;
        m_failedPath = "COM" + std::to_string(comIndex + 1);
        platform::ShowMessageBox(OpenFailed());
        return;
    }
    const std::uint32_t rate =
        (baudIndex >= 0 && baudIndex < SERIAL_BAUD_COUNT) ? m_baudRates[baudIndex] : 0;
    OpenPath(m_portNames[comIndex], rate);
}

void CSerialLink::OpenPath(const std::string& path, std::uint32_t baudRate) {
    Close();
    m_failure = platform::SerialFailure::NONE;
    m_systemError = 0;
    m_failedPath.clear();
    m_openedPath.clear();
    // The reason is kept before the box is shown: a front end's box handler
    // may ask for it.
    if (!m_port.Open(path)) {
        Remember(path);
        platform::ShowMessageBox(OpenFailed());
        return;
    }
    if (!m_port.Configure(baudRate)) {
        Remember(path);
        platform::ShowMessageBox(SettingsFailed());
        Close();
        return;
    }
    m_openedPath = path;
}

void CSerialLink::Remember(const std::string& path) {
    m_failure = m_port.LastFailure();
    m_systemError = m_port.LastSystemError();
    m_failedPath = path;
}

std::string CSerialLink::LastOpenFailureText() const {
    return platform::SerialFailureText(m_failure, m_systemError);
}

void CSerialLink::Close() {
    m_port.Close();
}

bool CSerialLink::Write(const std::uint8_t* bytes, std::int32_t count) {
    // A negative count would become a huge size in the cast below.
    if (count < 0) {
        return false;
    }
    // 64 bytes get 500 + 64 = 564 ms.
    return m_port.Write(bytes, static_cast<std::size_t>(count), SERIAL_WRITE_TIMEOUT_MS + count);
}

std::uint16_t CSerialLink::Read(std::uint8_t* buffer, std::int32_t capacity) {
    // Kept within what the return type can hold: a capacity of 70000 reads at most 65535 bytes, a
    // negative one 0.
    const std::size_t room =
        std::clamp<std::int32_t>(capacity, 0, std::numeric_limits<std::uint16_t>::max());
    m_bytesRead = static_cast<std::uint32_t>(m_port.Read(buffer, room, SERIAL_READ_WAIT_MS));
    return static_cast<std::uint16_t>(m_bytesRead);
}

}  // namespace quillon
