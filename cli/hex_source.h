#pragma once
// The HEX file of a flash, read once. Its bytes are hashed, checked,
// programmed and verified, and the record and the JSON describe them; the
// engine reads a pinned copy of them, never the user's path a second time,
// so that a build that writes a new image over the file mid-run changes
// nothing of this run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hex/hex_check.h"
#include "hex/unit_serial.h"
#include "platform/pinned_file.h"

namespace quillon::cli {

// A unit's serial number to write into its image: the format, and the
// number it is made of.
struct UnitStamp {
    UnitSerialFormat format;
    std::uint64_t number = 0;
};

// The number as a record keeps it: the text written, or the number itself
// for a binary one.
std::string UnitSerialText(const UnitStamp& stamp);

struct HexSource {
    std::string path;          // as given: for messages and records
    std::string absolutePath;  // the same, from the root
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex, of the file as read (before any stamp)
    std::unique_ptr<platform::PinnedFile> pinned;
    HexCheck check;  // of the pinned bytes

    // What the engine and the children open.
    const std::string& PinnedPath() const { return pinned->Path(); }
};

// Reads `path` once (or, for a station's child, the bytes of the station's
// pinned copy at `copy`, named `path` all the same), adds the unit's serial
// number when `stamp` is given, pins them and checks them. Nothing, with
// the sentence to show in *error, when the file cannot be read or pinned,
// when `sha256` is given and the bytes are not those, or when the number
// cannot be written as asked.
std::optional<HexSource> LoadHexSource(const std::string& path,
                                       const std::optional<std::string>& copy,
                                       const std::optional<std::string>& sha256,
                                       platform::PinScope scope, std::string* error,
                                       const UnitStamp* stamp = nullptr);

// The sentence that refuses a checked file the loader would not program as
// written; empty when it programs it.
std::string DamageSentence(const HexSource& source);

}  // namespace quillon::cli
