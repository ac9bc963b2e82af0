/*
 * Computes SHA-256 digests incrementally, for bytes in memory and for whole files. Update cuts the
 * input into 64-byte blocks, holding an incomplete one in m_pending between calls, and Block mixes
 * each full one into m_state. Finish sends the padding and the length through the same Update,
 * reads the digest out of m_state and resets the object. The two helpers at the end wrap this
 * sequence and return the digest as hex.
 */
#include "cli/sha256.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace quillon::cli {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Large reads: an image of a few megabytes is hashed in a handful of calls.
constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

Sha256::Sha256() : m_state(kInitial) {}

// Mixes exactly 64 bytes into m_state; the caller guarantees that many are readable.
void Sha256::Block(const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes
        // 0x61626380. The casts come before the shifts because a plain byte would be promoted to
        // signed int.
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 3]);
    }
    // Each further word depends on four earlier ones, so they are filled in ascending order. The
    // sums rely on unsigned arithmetic wrapping at 32 bits.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    std::uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
        const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        // The order matters: each variable is copied to its neighbour before it is overwritten,
        // and t1, s0 and majority were computed from the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + s0 + majority;
    }
    // The result is added to the previous state, not stored over it, which chains each block to
    // all those before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
}

void Sha256::Update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_totalBytes += size;
    // Fills up the block left from the last call first. With 60 bytes pending and 10 arriving, 4
    // complete the block and 6 go on to the code below.
    if (m_pendingSize > 0) {
        const std::size_t take = std::min(size, m_pending.size() - m_pendingSize);
        std::memcpy(m_pending.data() + m_pendingSize, bytes, take);
        m_pendingSize += take;
        bytes += take;
        size -= take;
        if (m_pendingSize < m_pending.size()) {
            return;
        }
        Block(m_pending.data());
        m_pendingSize = 0;
    }
    // Whole blocks are hashed straight from the caller's memory, without a copy through m_pending.
    for (; size >= m_pending.size(); bytes += m_pending.size(), size -= m_pending.size()) {
        Block(bytes);
    }
    // Fewer than 64 bytes remain here, so m_pendingSize is always below 64 between calls.
    std::memcpy(m_pending.data(), bytes, size);
    m_pendingSize = size;
}

Sha256::Digest Sha256::Finish() {
    // Taken before the padding, since the Update calls below add to m_totalBytes too.
    const std::uint64_t bits = m_totalBytes * 8;
    // 0x80, then zeros up to 8 bytes short of a block's end.
    std::array<std::uint8_t, 64> padding{};
    padding[0] = 0x80;
    // Leaves exactly 56 bytes pending, room for the length. With 3 pending, 53 are added; with 60,
    // 4 close this block and 56 start another. The most needed is 64, at 56 pending, which is the
    // array's size.
    Update(padding.data(), (m_pendingSize < 56 ? 56 : 120) - m_pendingSize);
    std::array<std::uint8_t, 8> length{};
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    // These 8 bytes complete the last block, so m_state is final once this returns.
    Update(length.data(), length.size());
    Digest digest{};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(m_state[i] >> (24 - 8 * j));
        }
    }
    *this = Sha256();
    return digest;
}

std::string Sha256::Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::string_view bytes) {
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return Sha256::Hex(sha.Finish());
}

FileDigest Sha256File(const std::string& path) {
    FileDigest result;
    // Cleared so that an older failure is not reported as this one; if errno stays 0, EIO stands
    // in, and `error` is never 0 on failure.
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFile(path, "rb"),
                                                               &std::fclose);
    if (!file) {
        result.error = errno != 0 ? errno : EIO;
        return result;
    }
    std::vector<std::uint8_t> buffer(kReadSize);
    errno = 0;
    Sha256 sha;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        sha.Update(buffer.data(), got);
        result.size += got;
        // A short read means the end or an error, told apart below. A file of exactly kReadSize
        // bytes takes a second read, which gets 0.
        if (got < buffer.size()) {
            break;
        }
    }
    // A directory opens on Linux and fails only at the first read.
    if (std::ferror(file.get()) != 0) {
        result.error = errno != 0 ? errno : EIO;
        return result;
    }
    // Set only after a complete read, so a failed one never yields the digest of a partial file,
    // though `size` may already count some bytes. An empty file succeeds with size 0.
    result.ok = true;
    result.sha256 = Sha256::Hex(sha.Finish());
    return result;
}

}  // namespace quillon::cli
