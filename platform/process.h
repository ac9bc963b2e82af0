#pragma once
// Child processes: a program started from an argument vector (never through
// a shell, so no argument is ever read as a command), its stdout and stderr
// read through pipes, its end awaited with a time-out, and a kill. The child
// gets a process group of its own, so that the operator's Ctrl-C reaches the
// parent alone and the parent decides what a child's run is worth.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::platform {

struct ProcessExit {
    bool signalled = false;  // POSIX: ended by a signal, `code` holds its number
    int code = 0;            // the exit code (on Windows also a crash's NTSTATUS)
};

enum class ProcessStream { Output, Errors };

class Process {
  public:
    // Kills a child that still runs and reaps it: no zombie outlives this.
    virtual ~Process() = default;

    // Waits up to timeoutMs for bytes on either stream and reads what is
    // there into buffer. Returns the bytes read (with their stream in
    // *stream), 0 when the time ran out, -1 once both streams have ended.
    // One thread at a time.
    virtual long Read(char* buffer, std::size_t capacity, int timeoutMs, ProcessStream* stream) = 0;
    // Any thread; nothing once the child has been reaped.
    virtual void Kill() = 0;
    // Asks the child to stop in order, so that it can end what it holds
    // first: SIGTERM; on Windows, where the child is on no console for
    // Ctrl+Break to reach, an event made for that child, which its
    // CatchStopSignals takes as Ctrl+Break. A Windows program that does not
    // watch it runs on until it is killed. Any thread; nothing once the
    // child has been reaped.
    virtual void Terminate() = 0;
    // Waits up to timeoutMs (-1: as long as it takes) for the child to end;
    // nothing while it runs. Once it has ended, always the same answer.
    virtual std::optional<ProcessExit> Wait(int timeoutMs) = 0;
    virtual long Id() const = 0;
};

// argv[0] is the program's path. Nothing, with the reason in *error, when it
// cannot be started.
std::unique_ptr<Process> StartProcess(const std::vector<std::string>& argv, std::string* error);

// Sets (or, with nothing, removes) a variable of this process's environment,
// which the children started after it inherit: how a secret reaches a child
// without standing in its argument list.
bool SetEnvironment(const std::string& name, const std::optional<std::string>& value);

// The running program's own file, to start another copy of it.
std::string OwnExecutablePath();

// The command line from which a Windows program's runtime (CommandLineToArgvW
// and the C runtime alike) takes back exactly `argv`: each argument quoted
// where it must be, its quotes and the backslashes before them escaped.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// A signal's name, "SIGSEGV", or "signal N".
std::string SignalName(int signal);

}  // namespace quillon::platform
