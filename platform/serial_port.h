#pragma once
// A serial port held for exclusive use, read and written with short waits.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::platform {

// The system's name of the port at a 0-based index: on Linux /dev/ttyS<i>,
// on Windows \\.\COM<i + 1>.
std::string SerialPortName(int index);

// Why the last Open or Configure failed, as far as the system says.
enum class SerialFailure {
    NONE,
    NO_SUCH_PORT,       // nothing at that path
    BUSY,               // another program holds the port
    PERMISSION_DENIED,  // the user may not open it
    NOT_A_PORT,         // it opened, but is no serial port (a plain file, /dev/null)
    SETTINGS,           // a serial port that refused the rate or the settings
    OTHER,              // see the system error code
};

// A few words for the reason, e.g. "no such file"; OTHER gives the system's
// own text for the code.
std::string SerialFailureText(SerialFailure failure, int systemError);

// The system's own words for an error code (errno, or GetLastError on Windows).
std::string SystemErrorText(int systemError);

// How long the line must stay quiet, once bytes have come, before a read
// hands them up without waiting out its whole wait. A device sends a reply
// back to back, so a gap of three character times (start, eight data bits,
// stop: ten bit times each) means the burst has ended, not that a byte is
// late: a faster rate gives a shorter gap. The floor is there because below
// it a gap says nothing: the system's timers wake a thread that much late,
// and the terminal layer hands on received bytes in batches (a
// pseudo-terminal's flip buffer, a USB adapter's packets) rather than as they
// come off the wire. A burst cut by a longer gap is no fault, since the link
// knows nothing of frames and the next read brings the rest; it only costs
// the reader one more turn.
inline std::chrono::microseconds SerialQuietInterval(std::uint32_t baudRate) {
    constexpr std::chrono::microseconds kFloor{250};
    constexpr std::uint64_t kBitsPerCharacter = 10;
    constexpr std::uint64_t kCharactersPerGap = 3;
    if (baudRate == 0) {
        return kFloor;
    }
    const std::uint64_t bits = kCharactersPerGap * kBitsPerCharacter;
    const std::uint64_t gap = (bits * 1'000'000 + baudRate - 1) / baudRate;
    return std::max(kFloor, std::chrono::microseconds(gap));
}

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the port by its path for exclusive use. False when it does not
    // exist, cannot be opened, or another program holds it.
    bool Open(const std::string& path);

    // Reads the port's settings and changes only the baud rate, 8 data bits,
    // no parity, one stop bit, RTS on, and raw bytes in both directions;
    // hardware handshaking and modem-line settings stay as the port had
    // them. False when the settings cannot be applied (or the rate is not
    // one the system knows).
    bool Configure(std::uint32_t baudRate);

    void Close();
    bool IsOpen() const;

    // True when all count bytes went out within timeoutMs.
    bool Write(const std::uint8_t* data, std::size_t count, int timeoutMs);

    // Returns as soon as capacity bytes have arrived, once bytes have come
    // and the line has then stayed quiet for SerialQuietInterval of the rate
    // last configured, or at the latest waitMs after the call began, with
    // whatever arrived by then (0 when nothing did).
    std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int waitMs);

    // The reason of the last Open or Configure that failed; NONE once one
    // succeeds. The system's error code (errno, GetLastError) goes with it.
    SerialFailure LastFailure() const { return m_failure; }
    int LastSystemError() const { return m_systemError; }

  private:
    bool Fail(SerialFailure failure, int systemError);

    SerialFailure m_failure = SerialFailure::NONE;
    int m_systemError = 0;
    // Until a rate is set, the gap of the slowest rate the link offers.
    std::chrono::microseconds m_quiet = SerialQuietInterval(9600);
#ifdef _WIN32
    void* m_handle = nullptr;  // HANDLE; nullptr while closed
    int m_readWaitMs = -1;     // the read time-out the port has now
#else
    int m_fd = -1;
#endif
};

}  // namespace quillon::platform
