/*
 * Construction opens the master and records the slave's path without throwing, so a test checks Ok
 * before using either end. Send and Receive then share that one descriptor, which stays open until
 * destruction.
 */
#pragma once
// A pseudo-terminal pair: the link opens the slave by its path, the test
// plays the device on the master.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::test {

class PtyPair {
  public:
    PtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave cannot be opened until it is unlocked; a failed step leaves m_slavePath empty,
        // which Ok reports.
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
            char name[128];
            if (ptsname_r(m_master, name, sizeof name) == 0) {
                m_slavePath = name;
            }
        }
    }
    ~PtyPair() {
        if (m_master >= 0) {
            close(m_master);
        }
    }
    // A copy would close the same descriptor twice.
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return m_master >= 0 && !m_slavePath.empty(); }
    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }

    // A short write returns false, though some bytes have then gone out.
    bool Send(const std::vector<std::uint8_t>& bytes) {
        return write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // What arrives on the master within the wait.
    std::vector<std::uint8_t> Receive(std::size_t want, std::chrono::milliseconds wait) {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < want) {
            // Recomputed on each pass, so that `wait` bounds the whole call rather than each
            // piece.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_master, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            // Reads ignore `want`: with 10 bytes queued, asking for 4 can return all 10.
            std::uint8_t buffer[512];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int m_master = -1;
    std::string m_slavePath;
};

}  // namespace quillon::test
