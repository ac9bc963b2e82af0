#pragma once
// What the records need of the operating system: the host's name, the
// user's own folder for state, and the spool's files, which several
// processes append to and compact in turn (the children of a station
// finish at once). One file per platform.
//
// None of the files below is reached through a symbolic link: the spool is
// the user's own, and a link put in its place by someone else must not
// make a record go, or a file be written, elsewhere.

#include <memory>
#include <string>
#include <string_view>

namespace quillon::records {

// The machine's name; "unknown" when the system gives none.
std::string HostName();

// $XDG_STATE_HOME/quillon (XDG_STATE_HOME defaulting to ~/.local/state), on
// Windows %LOCALAPPDATA%\Quillon. Empty, with the reason, when the
// environment names no such place.
std::string UserStateFolder(std::string* error);

// The folder, and any missing above it, made for the owner only. One that
// is there is left as it is, unless it is a symbolic link: refused.
bool MakePrivateFolder(const std::string& path, std::string* error);

// An exclusive lock on a lock file, waited for, held until the object goes.
class FileLock {
  public:
    virtual ~FileLock() = default;
};

// The lock file is made when missing, for the owner only.
std::unique_ptr<FileLock> LockFile(const std::string& path, std::string* error);

// Appends `text` with one write at the end, synced. The file is made when
// missing, for the owner only. When the write fails, the file is cut back
// to where it ended, so that no part of a line is left to run into the next.
bool AppendToFile(const std::string& path, std::string_view text, std::string* error);

// False with *error left empty when the file is not there.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);

// The whole file becomes `text`: written to `temporary`, synced, renamed
// over `path`, and the rename synced, so that a kill at any moment leaves
// the old file or the new one, whole. The caller holds the lock that keeps
// others from `temporary`.
bool ReplaceWholeFile(const std::string& path, const std::string& temporary, std::string_view text,
                      std::string* error);

enum class SocketWait { READ, WRITE };

// Waits up to timeoutMs for a database connection's socket to be ready as
// asked. True also when the wait itself failed, so that the connection's next
// call tells what is wrong; false when the time passed (or a signal came).
bool WaitForSocket(int socket, SocketWait wait, int timeoutMs);

}  // namespace quillon::records
