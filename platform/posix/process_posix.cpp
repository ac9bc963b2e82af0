// Child processes on POSIX: posix_spawn with pipes for stdout and stderr.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/fd_io.h"
#include "platform/process.h"

extern char** environ;

namespace quillon::platform {
namespace {

// setenv may move environ while posix_spawn copies it for a child.
std::mutex g_environmentLock;

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

class PosixProcess final : public Process {
  public:
    PosixProcess(pid_t pid, int output, int errors) : m_pid(pid), m_fds{output, errors} {}

    ~PosixProcess() override {
        Kill();
        (void)Wait(-1);
        CloseFd(m_fds[0]);
        CloseFd(m_fds[1]);
    }
    PosixProcess(const PosixProcess&) = delete;
    PosixProcess& operator=(const PosixProcess&) = delete;

    long Read(char* buffer, std::size_t capacity, int timeoutMs, ProcessStream* stream) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd fds[2];
            nfds_t count = 0;
            for (const int fd : m_fds) {
                if (fd >= 0) {
                    fds[count++] = {fd, POLLIN, 0};
                }
            }
            if (count == 0) {
                return -1;
            }
            const int ready = poll(fds, count, posix::MillisecondsLeft(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return ready == 0 ? 0 : -1;
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const int which = fds[i].fd == m_fds[0] ? 0 : 1;
                const ssize_t got = read(fds[i].fd, buffer, capacity);
                if (got > 0) {
                    *stream = which == 0 ? ProcessStream::Output : ProcessStream::Errors;
                    return static_cast<long>(got);
                }
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                CloseFd(m_fds[which]);  // its end, or an error: nothing more comes
            }
        }
    }

    void Kill() override {
        std::lock_guard guard(m_lock);
        // Once reaped, the number may already be another process's.
        if (!m_exit) {
            kill(m_pid, SIGKILL);
        }
    }

    void Terminate() override {
        std::lock_guard guard(m_lock);
        if (!m_exit) {
            kill(m_pid, SIGTERM);
        }
    }

    std::optional<ProcessExit> Wait(int timeoutMs) override {
        const auto start = std::chrono::steady_clock::now();
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            {
                std::lock_guard guard(m_lock);
                if (m_exit) {
                    return m_exit;
                }
                int status = 0;
                const pid_t done = waitpid(m_pid, &status, WNOHANG);
                if (done == m_pid) {
                    m_exit = WIFSIGNALED(status) ? ProcessExit{true, WTERMSIG(status)}
                                                 : ProcessExit{false, WEXITSTATUS(status)};
                    return m_exit;
                }
                if (done < 0 && errno != EINTR) {
                    // Reaped elsewhere (SIGCHLD ignored): its end is all we know.
                    m_exit = ProcessExit{false, -1};
                    return m_exit;
                }
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (timeoutMs >= 0 && waited >= std::chrono::milliseconds(timeoutMs)) {
                return std::nullopt;
            }
            // No SIGCHLD handler of ours to wake us: a short backing-off poll.
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }

    long Id() const override { return m_pid; }

  private:
    pid_t m_pid;
    int m_fds[2];  // stdout, stderr; -1 once ended
    std::mutex m_lock;
    std::optional<ProcessExit> m_exit;
};

}  // namespace

std::unique_ptr<Process> StartProcess(const std::vector<std::string>& argv, std::string* error) {
    const auto fail = [error](const std::string& what, int reason) {
        if (error != nullptr) {
            *error = what + ": " + std::strerror(reason);
        }
        return nullptr;
    };
    if (argv.empty()) {
        return fail("no program to start", EINVAL);
    }
    // Close-on-exec everywhere: a child started later must not hold another
    // child's pipe open, or that pipe would never end.
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0) {
        return fail("cannot make a pipe", errno);
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        const int reason = errno;
        CloseFd(output[0]);
        CloseFd(output[1]);
        return fail("cannot make a pipe", reason);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // A group of its own: the terminal's SIGINT goes to the parent's group
    // only. An ignored signal stays ignored across exec, and so does a
    // blocked one: the stop signals and SIGPIPE (which the parent ignores)
    // start at their defaults in the child, with nothing blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, signal);
    }
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int spawned = 0;
    {
        std::lock_guard guard(g_environmentLock);
        spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    CloseFd(output[1]);
    CloseFd(errors[1]);
    if (spawned != 0) {
        CloseFd(output[0]);
        CloseFd(errors[0]);
        return fail("cannot start " + argv[0], spawned);
    }
    return std::make_unique<PosixProcess>(pid, output[0], errors[0]);
}

bool SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
    // A NUL would cut the name or the value short without a word.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        (value && value->find('\0') != std::string::npos)) {
        return false;
    }
    std::lock_guard guard(g_environmentLock);
    // cppcheck-suppress [setenvCalled, unsetenvCalled] ; callers change it before their threads
    // read it
    return value ? setenv(name.c_str(), value->c_str(), 1) == 0 : unsetenv(name.c_str()) == 0;
}

std::string OwnExecutablePath() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::string SignalName(int signal) {
    // strsignal is not thread-safe and sigabbrev_np is recent: the few a
    // crash or a kill gives.
    static const std::pair<int, const char*> names[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"},
        {SIGINT, "SIGINT"},   {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},
        {SIGPIPE, "SIGPIPE"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}, {SIGTRAP, "SIGTRAP"}};
    for (const auto& [number, name] : names) {
        if (number == signal) {
            return name;
        }
    }
    return "signal " + std::to_string(signal);
}

}  // namespace quillon::platform
