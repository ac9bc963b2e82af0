/*
 * Turns a HEX file on disk into a checked, pinned copy that later steps can read in place of the
 * original. LoadHexSource reads the bytes once, then hashes, optionally stamps a unit serial, pins
 * and checks them, in that order. The size and hash therefore describe the file as read, while the
 * pinned copy and its check include the stamp. The remaining functions word a serial or a damage
 * finding for the operator.
 */
#include "cli/hex_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/sha256.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

// Far above any image the device's flash can hold, even as HEX text; a path
// to something else (a disk, a stream) stops here rather than filling memory.
constexpr std::uint64_t kLargestFile = 256ull << 20;

// The whole file, or nothing with errno's value in *error (EFBIG past the
// bound).
std::optional<std::string> ReadAll(const std::string& path, int* error) {
    // Cleared so that a failure which sets no errno is reported as EIO, not as a stale earlier
    // error.
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::OpenFile(path, "rb"),
                                                               &std::fclose);
    if (!file) {
        *error = errno != 0 ? errno : EIO;
        return std::nullopt;
    }
    std::string bytes;
    char block[65536];
    for (;;) {
        errno = 0;
        const std::size_t got = std::fread(block, 1, sizeof block, file.get());
        bytes.append(block, got);
        // Tested after each block, so at most one block beyond the bound is held in memory. A file
        // of exactly 256 MiB is accepted.
        if (bytes.size() > kLargestFile) {
            *error = EFBIG;
            return std::nullopt;
        }
        // A short read means end of file or an error; ferror below tells which.
        if (got < sizeof block) {
            break;
        }
    }
    // A directory opens on Linux and fails only at the first read.
    if (std::ferror(file.get()) != 0) {
        *error = errno != 0 ? errno : EIO;
        return std::nullopt;
    }
    return bytes;
}

// Normalizes by text alone, without following symbolic links: /work/a/../b.hex becomes
// /work/b.hex. If no absolute path can be formed, the path comes back as given.
std::string Absolute(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path absolute =
        std::filesystem::absolute(platform::PathFromUtf8(path), ignored);
    return absolute.empty() ? path : platform::Utf8FromPath(absolute.lexically_normal());
}

}  // namespace

std::string UnitSerialText(const UnitStamp& stamp) {
    if (stamp.format.form != UnitSerialForm::TEXT) {
        return std::to_string(stamp.number);
    }
    std::string why;
    const std::optional<std::vector<std::uint8_t>> bytes =
        UnitSerialBytes(stamp.format, stamp.number, &why);
    // An encoding that fails or is empty falls back to the decimal number; the empty test also
    // keeps end() - 1 valid below.
    if (!bytes || bytes->empty()) {
        return std::to_string(stamp.number);
    }
    return std::string(bytes->begin(), bytes->end() - 1);  // without its NUL
}

// On failure returns nothing and puts the reason in *error, which must not be null; on success
// *error is left alone. When copy is given its bytes are read, but messages and the source still
// name path.
std::optional<HexSource> LoadHexSource(const std::string& path,
                                       const std::optional<std::string>& copy,
                                       const std::optional<std::string>& sha256,
                                       platform::PinScope scope, std::string* error,
                                       const UnitStamp* stamp) {
    int readError = 0;
    const std::optional<std::string> bytes = ReadAll(copy.value_or(path), &readError);
    if (!bytes) {
        *error = "cannot open " + path + ": " +
                 (readError == EFBIG ? std::string("it is larger than any HEX image (256 MiB)")
                                     : std::string(std::strerror(readError)));
        return std::nullopt;
    }
    HexSource source;
    source.path = path;
    source.absolutePath = Absolute(path);
    source.size = bytes->size();
    source.sha256 = Sha256Hex(*bytes);
    // Compared before stamping, since a stamp would change the bytes and no expected hash of the
    // original could match.
    if (sha256 && *sha256 != source.sha256) {
        *error = path + ": not programmed: its bytes are not those the station read (SHA-256 " +
                 source.sha256.substr(0, 12) + "..., expected " + sha256->substr(0, 12) + "...)";
        return std::nullopt;
    }
    std::string why;
    std::optional<std::string> stamped;
    if (stamp != nullptr) {
        const std::optional<std::vector<std::uint8_t>> number =
            UnitSerialBytes(stamp->format, stamp->number, &why);
        if (number) {
            stamped = StampUnitSerial(*bytes, stamp->format, *number, &why);
        }
        if (!stamped) {
            *error = path + ": not programmed: --unit-serial: " + why;
            return std::nullopt;
        }
    }
    source.pinned = platform::PinBytes(stamped ? *stamped : *bytes, scope, &why);
    if (!source.pinned) {
        *error = "cannot keep a private copy of " + path + ": " + why;
        return std::nullopt;
    }
    // The check reads the pinned copy, so its findings apply to the bytes that will be used, stamp
    // included. Damage does not fail the load, only a copy that cannot be opened does; callers
    // learn of damage from the check.
    source.check = CheckHexFile(source.PinnedPath());
    if (!source.check.opened) {
        *error = "cannot read the private copy of " + path + ": " +
                 std::strerror(source.check.openError);
        return std::nullopt;
    }
    return source;
}

std::string DamageSentence(const HexSource& source) {
    const HexFinding* damage = source.check.FirstDamage();
    if (damage == nullptr) {
        return {};
    }
    return source.path + ": " +
           (damage->line > 0 ? "line " + std::to_string(damage->line) + ": " : std::string()) +
           damage->text + " (quillon-cli check lists all)";
}

}  // namespace quillon::cli
