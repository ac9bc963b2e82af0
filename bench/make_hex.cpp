// Writes an Intel HEX file of pseudo-random data covering the flash window:
// 16-byte data records, an extended linear record for each 64 KiB page.
// Usage: quillon-make-hex OUT.hex [BYTES]   (BYTES defaults to the whole window)

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {
constexpr unsigned long kWindowBase = 0x1D000000;  // as linkers write it, without bit 31
constexpr unsigned long kWindowSize = 0x500000;

void Line(std::FILE* out, unsigned count, unsigned address, unsigned type,
          const unsigned char* data) {
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    std::fprintf(out, ":%02X%04X%02X", count, address & 0xFFFF, type);
    for (unsigned i = 0; i < count; ++i) {
        std::fprintf(out, "%02X", data[i]);
        sum += data[i];
    }
    std::fprintf(out, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: quillon-make-hex OUT.hex [BYTES]\n");
        return 2;
    }
    unsigned long size = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : kWindowSize;
    if (size > kWindowSize) {
        size = kWindowSize;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::mt19937 rng(42);
    unsigned char data[16];
    for (unsigned long offset = 0; offset < size; offset += 16) {
        const unsigned long address = kWindowBase + offset;
        if ((address & 0xFFFF) == 0) {
            const unsigned char upper[2] = {static_cast<unsigned char>(address >> 24),
                                            static_cast<unsigned char>(address >> 16)};
            Line(out, 2, 0, 4, upper);
        }
        const unsigned count = static_cast<unsigned>(size - offset < 16 ? size - offset : 16);
        for (unsigned i = 0; i < count; ++i) {
            data[i] = static_cast<unsigned char>(rng());
        }
        Line(out, count, static_cast<unsigned>(address & 0xFFFF), 0, data);
    }
    Line(out, 0, 0, 1, data);
    return std::fclose(out) == 0 ? 0 : 2;
}
