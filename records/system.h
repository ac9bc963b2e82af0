#pragma once
// What the records need of the operating system: the host's name, and a file
// that several processes append to and rewrite in turn (the spool: the
// children of a station finish at once). One file per platform.

#include <memory>
#include <string>
#include <string_view>

namespace quillon::records {

// The machine's name; "unknown" when the system gives none.
std::string HostName();

// A file held under an exclusive lock, waited for, until the object goes.
class LockedFile {
  public:
    virtual ~LockedFile() = default;
    virtual bool ReadAll(std::string* text, std::string* error) = 0;
    virtual bool Append(std::string_view text, std::string* error) = 0;
    // The whole file becomes `text`.
    virtual bool Replace(std::string_view text, std::string* error) = 0;
};

// With `create`, a missing file is made; without it, a missing file gives
// null with *error left empty.
std::unique_ptr<LockedFile> OpenLockedFile(const std::string& path, bool create,
                                           std::string* error);

}  // namespace quillon::records
