#pragma once
// The byte stream over a serial port: 8 data bits, no parity, one stop bit,
// RTS on; reads wait at most 5 ms, writes 500 ms plus 1 ms a byte.

#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace quillon {

inline constexpr int SERIAL_PORT_COUNT = 25;
inline constexpr int SERIAL_BAUD_COUNT = 5;
inline constexpr int SERIAL_READ_WAIT_MS = 5;
inline constexpr int SERIAL_WRITE_TIMEOUT_MS = 500;  // plus 1 ms per byte

class CSerialLink {
  public:
    CSerialLink();
    ~CSerialLink();
    CSerialLink(const CSerialLink&) = delete;
    CSerialLink& operator=(const CSerialLink&) = delete;

    // The port of table entry comIndex (0 is COM1, on Linux /dev/ttyS0) at the
    // rate of entry baudIndex (0 is 9600 ... 4 is 115200). IsOpen tells the
    // outcome; a failure has shown its message box.
    void Open(std::int32_t comIndex, std::int32_t baudIndex);
    // The same, for a port named by its path at any rate the system knows
    // (USB adapters, pseudo-terminals).
    void OpenPath(const std::string& path, std::uint32_t baudRate);
    bool IsOpen() const { return m_port.IsOpen(); }
    void Close();
    // Why the last Open or OpenPath failed, and the port it named, for a
    // front end that can say more than the message box: NONE once one
    // succeeds.
    platform::SerialFailure LastOpenFailure() const { return m_failure; }
    const std::string& LastOpenFailurePath() const { return m_failedPath; }
    std::string LastOpenFailureText() const;
    // The port the last successful Open or OpenPath opened, kept after
    // Close; empty after one that failed.
    const std::string& OpenedPath() const { return m_openedPath; }
    bool Write(const std::uint8_t* bytes, std::int32_t count);
    std::uint16_t Read(std::uint8_t* buffer, std::int32_t capacity);

    const char* PortName(int index) const { return m_portNames[index]; }
    std::uint32_t BaudRate(int index) const { return m_baudRates[index]; }

  private:
    void Remember(const std::string& path);

    char m_portNames[SERIAL_PORT_COUNT][20];
    std::uint32_t m_baudRates[SERIAL_BAUD_COUNT] = {9600, 19200, 38400, 57600, 115200};
    platform::SerialPort m_port;
    std::uint32_t m_bytesRead = 0;
    platform::SerialFailure m_failure = platform::SerialFailure::NONE;
    int m_systemError = 0;
    std::string m_failedPath;
    std::string m_openedPath;
};

}  // namespace quillon
