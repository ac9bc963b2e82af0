// Pinned copies: what was pinned is what a reader of the path gets, no one
// can write through the path while it is pinned, a child can read the
// children's form, and nothing is left behind.

#include "platform/pinned_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;

// Pins byte strings with PinBytes and then acts as an outsider on the path that comes back:
// reading it through fopen, trying to write, truncate or delete it, or passing it to a child
// process. Pin and ReadWithFopen carry the round trip. The returned object's lifetime is what the
// checks rest on: the protections are tried while it is held, and the last test releases it and
// looks for leftovers.
const PinScope kScopes[] = {PinScope::PROCESS, PinScope::CHILDREN};

const char* Name(PinScope scope) {
    return scope == PinScope::PROCESS ? "PROCESS" : "CHILDREN";
}

// As the engine reads a HEX file: the C runtime's narrow fopen.
std::optional<std::string> ReadWithFopen(const std::string& path) {
    // Binary mode matters on Windows, where text mode would turn CR LF into LF and take 0x1A as
    // the end of the file; one of the pinned contents holds both.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Keeps "could not be opened" apart from an empty file, which comes back as an empty
        // string.
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    (void)std::fclose(file);
    return bytes;
}

std::string Binary(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 256 term makes neighbouring 256-byte blocks differ: byte 0 is 0, while byte 256
        // is (1792 + 1) & 0xFF = 1. A block that is repeated or misplaced nearby therefore shows
        // up in the comparison.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

std::unique_ptr<PinnedFile> Pin(const std::string& bytes, PinScope scope) {
    std::string error;
    std::unique_ptr<PinnedFile> pinned = PinBytes(bytes, scope, &error);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed pin is
    // recorded here and comes back null; tests assert on the pointer again before going on.
    EXPECT_NE(pinned, nullptr) << Name(scope) << ": " << error;
    return pinned;
}

TEST(PinnedFile, ReadsBackWhatWasPinned) {
    // The third content needs its explicit length of 9, or the string would end at its leading
    // NUL. The last is 17 bytes over 3 MiB, so it takes many reads and ends in a partial one.
    const std::string contents[] = {
        "",
        ":020000040000FA\r\n:00000001FF\r\n",
        std::string("\0\xFF\r\n\x1A end", 9),
        Binary(3 * 1024 * 1024 + 17),
    };
    for (const PinScope scope : kScopes) {
        for (const std::string& bytes : contents) {
            std::unique_ptr<PinnedFile> pinned = Pin(bytes, scope);
            ASSERT_NE(pinned, nullptr);
            const std::optional<std::string> read = ReadWithFopen(pinned->Path());
            ASSERT_TRUE(read) << Name(scope) << " " << pinned->Path();
            // Compared as a bool so that a mismatch prints the size and not megabytes of bytes.
            EXPECT_TRUE(*read == bytes) << Name(scope) << " " << bytes.size() << " bytes";
            // A second reader at once: each opening starts at the beginning.
            EXPECT_EQ(ReadWithFopen(pinned->Path()).value_or("").size(), bytes.size());
        }
    }
#ifdef __linux__
    // The sealed in-memory form, not the folder it falls back to.
    EXPECT_EQ(Pin("x", PinScope::PROCESS)->Path().rfind("/proc/self/fd/", 0), 0u);
#endif
}

#ifdef _WIN32
TEST(PinnedFile, NoOneCanWriteOrDeleteItWhileItIsHeld) {
    const std::string bytes = ":00000001FF\r\n";
    std::unique_ptr<PinnedFile> pinned = Pin(bytes, PinScope::CHILDREN);
    ASSERT_NE(pinned, nullptr);
    const fs::path path = fs::u8path(pinned->Path());
    for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ | GENERIC_WRITE}}) {
        // This open shares everything, so a sharing violation can only come from what the pin's
        // own handle denies.
        HANDLE writer = CreateFileW(path.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << access;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << access;
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
    }
    if (std::FILE* opened = std::fopen(pinned->Path().c_str(), "r+b")) {
        ADD_FAILURE() << "opened for writing";
        (void)std::fclose(opened);
    }
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(ReadWithFopen(pinned->Path()), bytes);
}
#else
// Seals bind root as well; a 0400 file only binds the others.
TEST(PinnedFile, NoOneCanWriteThroughThePath) {
    const std::string bytes = ":00000001FF\n";
    for (const PinScope scope : kScopes) {
        std::unique_ptr<PinnedFile> pinned = Pin(bytes, scope);
        ASSERT_NE(pinned, nullptr);
        const std::string& path = pinned->Path();
        struct stat file {};
        ASSERT_EQ(stat(path.c_str(), &file), 0) << path;
        // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly
        // read-only for the owner.
        EXPECT_EQ(file.st_mode & 07777, 0400u) << Name(scope);
        if (scope == PinScope::CHILDREN && geteuid() == 0) {
            continue;
        }
        for (const int flags : {O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND, O_RDWR}) {
            const int fd = open(path.c_str(), flags);
            // An open that succeeds is not yet a failure; what counts is that neither write nor
            // ftruncate gets through. The read after the loop would also catch an O_TRUNC that
            // emptied the file on opening.
            if (fd >= 0) {
                EXPECT_EQ(write(fd, "x", 1), -1) << Name(scope) << " flags " << flags;
                EXPECT_EQ(ftruncate(fd, 0), -1) << Name(scope) << " flags " << flags;
                close(fd);
            }
        }
        EXPECT_EQ(ReadWithFopen(path), bytes) << Name(scope);
    }
}
#endif

TEST(PinnedFile, AChildReadsTheChildrensFormAndNothingIsLeftBehind) {
    const std::string bytes = Binary(100000);
    std::unique_ptr<PinnedFile> pinned = Pin(bytes, PinScope::CHILDREN);
    ASSERT_NE(pinned, nullptr);
    // Path and folder are copied out now because both are still needed once the pin is gone.
    const fs::path path = fs::u8path(pinned->Path());
    const fs::path folder = path.parent_path();
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "a folder of its own, for this user alone";
    EXPECT_EQ(info.st_uid, geteuid());
#endif
    EXPECT_NE(folder, fs::temp_directory_path()) << "a folder of its own";

    std::string error;
    std::unique_ptr<Process> child = StartProcess({PROCESS_CHILD, "read", pinned->Path()}, &error);
    ASSERT_NE(child, nullptr) << error;
    std::string output;
    char buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Drained before Wait: 100000 bytes are more than a pipe usually buffers, so a child nobody
    // reads from would block in its write and not exit.
    while (std::chrono::steady_clock::now() < deadline) {
        ProcessStream stream = ProcessStream::Output;
        const long got = child->Read(buffer, sizeof buffer, 1000, &stream);
        if (got < 0) {
            break;
        }
        if (stream == ProcessStream::Output) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    const std::optional<ProcessExit> exit = child->Wait(30000);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << "4: the child could not open " << pinned->Path();
    EXPECT_TRUE(output == bytes) << output.size() << " bytes read";

    pinned.reset();
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(path, ignored)) << path;
    EXPECT_FALSE(fs::exists(folder, ignored)) << folder;
}

}  // namespace
}  // namespace quillon::platform
