#pragma once
// A private, unchangeable copy of bytes read once, with a path that the
// engine's own file reading can open. What is hashed, checked and recorded
// is then what is programmed, whatever happens to the user's file meanwhile
// (a build that writes a new image over it, say).
//
// Linux: an anonymous file (memfd), sealed against writes, at
// /proc/self/fd/N; for children, a 0400 file in a 0700 folder of its own.
// Windows: a file in a folder of its own under the user's temporary folder,
// held open without write sharing, so that no one can change it while it is
// pinned. Each is gone when the object goes.

#include <memory>
#include <string>
#include <string_view>

namespace quillon::platform {

enum class PinScope {
    PROCESS,   // only this process opens the path
    CHILDREN,  // this process's children open the path too
};

class PinnedFile {
  public:
    virtual ~PinnedFile() = default;
    virtual const std::string& Path() const = 0;
};

// Nothing, with the reason in *error, when the copy cannot be made.
std::unique_ptr<PinnedFile> PinBytes(std::string_view bytes, PinScope scope, std::string* error);

}  // namespace quillon::platform
