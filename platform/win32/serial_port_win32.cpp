// Serial ports on the Win32 communications functions.

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/serial_port.h"
#include "platform/win32/utf16.h"

namespace quillon::platform {
namespace {

constexpr DWORD kReadWaitMs = 5;
constexpr DWORD kWriteBaseMs = 500;
constexpr DWORD kWritePerByteMs = 1;

HANDLE Native(void* handle) {
    return static_cast<HANDLE>(handle);
}

bool SetTimeouts(HANDLE port, DWORD readWaitMs, std::chrono::microseconds quiet) {
    // Reads return what came within readWaitMs, or sooner once bytes have
    // come and the line has then stayed quiet; writes give up after 500 ms
    // plus 1 ms a byte.
    COMMTIMEOUTS timeouts{};
    // The interval counts whole milliseconds, and only from the first byte
    // on: a read that gets nothing still waits out readWaitMs. No wait at
    // all is MAXDWORD here: with all three read values 0 a read never times
    // out, and would wait for the whole buffer.
    const auto quietMs = std::max<std::chrono::milliseconds::rep>(
        1, std::chrono::ceil<std::chrono::milliseconds>(quiet).count());
    timeouts.ReadIntervalTimeout = readWaitMs == 0 ? MAXDWORD : static_cast<DWORD>(quietMs);
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = readWaitMs;
    timeouts.WriteTotalTimeoutMultiplier = kWritePerByteMs;
    timeouts.WriteTotalTimeoutConstant = kWriteBaseMs;
    return SetCommTimeouts(port, &timeouts) != FALSE;
}

}  // namespace

std::string SerialPortName(int index) {
    return "\\\\.\\COM" + std::to_string(index + 1);
}

std::string SystemErrorText(int systemError) {
    char text[256] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(systemError), 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "system error " + std::to_string(systemError) : out;
}

bool SerialPort::Fail(SerialFailure failure, int systemError) {
    m_failure = failure;
    m_systemError = systemError;
    return false;
}

bool SerialPort::Open(const std::string& path) {
    Close();
    // "COM12" as an operator writes it is opened by its device name: only
    // COM1 to COM9 have the short form.
    std::string name = path;
    if (name.size() > 3 && name.find('\\') == std::string::npos &&
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(), 3, "COM", 3) ==
            CSTR_EQUAL) {
        name = "\\\\.\\" + name;
    }
    // Share mode 0: nobody else may hold the port while we do.
    HANDLE port = CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_BAD_NETPATH:
            case ERROR_INVALID_NAME:
                return Fail(SerialFailure::NO_SUCH_PORT, static_cast<int>(error));
            // A COM port that another program has open answers access
            // denied, not a sharing violation: share mode 0 is the only
            // mode a port takes.
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_BUSY:
                return Fail(SerialFailure::BUSY, static_cast<int>(error));
            default:
                return Fail(SerialFailure::OTHER, static_cast<int>(error));
        }
    }
    m_handle = port;
    m_failure = SerialFailure::NONE;
    m_systemError = 0;
    // A failure here goes unreported; the settings that follow decide.
    SetTimeouts(port, kReadWaitMs, m_quiet);
    m_readWaitMs = static_cast<int>(kReadWaitMs);
    return true;
}

bool SerialPort::Configure(std::uint32_t baudRate) {
    if (m_handle == nullptr) {
        return Fail(SerialFailure::OTHER, ERROR_INVALID_HANDLE);
    }
    if (baudRate == 0) {
        return Fail(SerialFailure::SETTINGS, ERROR_INVALID_PARAMETER);
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // A failed read of the settings only explains a failure: writing them
    // back decides. A handle that is no communications device (a plain file)
    // fails both.
    const bool readable = GetCommState(Native(m_handle), &dcb) != FALSE;
    const DWORD readError = readable ? 0 : GetLastError();
    dcb.BaudRate = baudRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Every setting the frames depend on, not only the line's shape: a port
    // another program left with XON/XOFF, handshaking or abort-on-error
    // would swallow 0x11 and 0x13 in frames, stall on a missing CTS or DSR,
    // or refuse all I/O after one line error.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (SetCommState(Native(m_handle), &dcb) == FALSE) {
        const DWORD error = GetLastError();
        return readable ? Fail(SerialFailure::SETTINGS, static_cast<int>(error))
                        : Fail(SerialFailure::NOT_A_PORT, static_cast<int>(readError));
    }
    // A port left with abort-on-error refuses all I/O until its error flags
    // are read, even once that setting is off: clear what another program
    // (or a line error at the old rate) left behind.
    DWORD errors = 0;
    ClearCommError(Native(m_handle), &errors, nullptr);
    // The quiet interval goes with the rate; a port that refuses it keeps
    // the old one, and its reads are only slower for it.
    const std::chrono::microseconds quiet = SerialQuietInterval(baudRate);
    const DWORD waitMs = m_readWaitMs >= 0 ? static_cast<DWORD>(m_readWaitMs) : kReadWaitMs;
    if (SetTimeouts(Native(m_handle), waitMs, quiet)) {
        m_quiet = quiet;
        m_readWaitMs = static_cast<int>(waitMs);
    }
    return true;
}

bool SerialPort::IsOpen() const {
    return m_handle != nullptr;
}

void SerialPort::Close() {
    if (m_handle != nullptr) {
        CloseHandle(Native(m_handle));
        m_handle = nullptr;
        m_readWaitMs = -1;
    }
}

bool SerialPort::Write(const std::uint8_t* data, std::size_t count, int /*timeoutMs*/) {
    // The port's write time-out (500 ms + 1 ms a byte) bounds the call.
    if (m_handle == nullptr || count > MAXDWORD) {
        return false;
    }
    DWORD written = 0;
    return WriteFile(Native(m_handle), data, static_cast<DWORD>(count), &written, nullptr) !=
               FALSE &&
           written == count;
}

std::size_t SerialPort::Read(std::uint8_t* buffer, std::size_t capacity, int waitMs) {
    if (m_handle == nullptr || capacity == 0) {
        return 0;
    }
    if (waitMs != m_readWaitMs && waitMs >= 0 &&
        SetTimeouts(Native(m_handle), static_cast<DWORD>(waitMs), m_quiet)) {
        m_readWaitMs = waitMs;
    }
    DWORD got = 0;
    const DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    if (ReadFile(Native(m_handle), buffer, room, &got, nullptr) == FALSE) {
        return 0;
    }
    return got;
}

}  // namespace quillon::platform
