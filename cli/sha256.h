#pragma once
// SHA-256 (FIPS 180-4) of bytes and of files, for the `file` event of the
// JSON Lines output: a station records which image it flashed by its digest.
// Our own small implementation: the Windows build links statically and
// carries no crypto library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::cli {

class Sha256 {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void Update(const void* data, std::size_t size);
    // Ends the message; the object starts afresh after it.
    Digest Finish();

    static std::string Hex(const Digest& digest);  // 64 lower-case hex digits

  private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> m_state{};
    std::array<std::uint8_t, 64> m_pending{};
    std::size_t m_pendingSize = 0;
    std::uint64_t m_totalBytes = 0;
};

std::string Sha256Hex(std::string_view bytes);

struct FileDigest {
    bool ok = false;
    int error = 0;  // errno when not ok
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// Reads the whole file in large blocks; its size is the bytes read.
FileDigest Sha256File(const std::string& path);

}  // namespace quillon::cli
