#pragma once
// The master side of a pseudo-terminal pair. The simulator plays the device
// on it while a serial link opens the slave by its path, as it would a USB
// serial adapter.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::platform {

class PseudoTerminal {
  public:
    PseudoTerminal() = default;
    ~PseudoTerminal() { Close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Creates the pair with raw settings on the slave, so that no byte is
    // translated, echoed or taken for a signal even before the other side
    // configures it. On failure the errno value goes to *error when given.
    bool Open(int* error = nullptr);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // The path the other side opens, e.g. /dev/pts/3; empty while closed.
    const std::string& SlavePath() const { return m_slavePath; }

    // Up to capacity bytes, as soon as some arrive or after waitMs with 0.
    // While nobody holds the slave open the wait is slept out and 0 returned.
    std::size_t Read(std::uint8_t* buffer, std::size_t capacity, int waitMs);

    // True when all count bytes went out within timeoutMs.
    bool Write(const std::uint8_t* data, std::size_t count, int timeoutMs);

  private:
    int m_fd = -1;
    std::string m_slavePath;
};

}  // namespace quillon::platform
