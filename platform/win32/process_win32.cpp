// Child processes on Windows: CreateProcessW with a quoted command line,
// anonymous pipes for stdout and stderr, and a stop event of the child's
// own (stop_event_win32.h).

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/serial_port.h"
#include "platform/win32/stop_event_win32.h"
#include "platform/win32/utf16.h"

namespace quillon::platform {
namespace {

void CloseIf(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

bool SharesOurConsole(DWORD id) {
    std::vector<DWORD> ids(64);
    for (;;) {
        const DWORD count = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
        if (count == 0) {
            return false;  // no console, or the call is not there
        }
        if (count <= ids.size()) {
            ids.resize(count);
            break;
        }
        ids.resize(count + 16);  // more came since; ask again
    }
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// This process's environment block with name=value in it (and no other
// entry of that name), for CreateProcessW: the child alone gets the
// variable. Entries stay in the system's order, by name with case ignored,
// which programs that search the block expect. Empty when the block cannot
// be read.
std::vector<wchar_t> EnvironmentWith(std::wstring_view name, std::wstring_view value) {
    wchar_t* const block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return {};
    }
    const auto compareName = [name](std::wstring_view entry) {
        // A name may begin with '=' ("=C:=C:\work", the current folders).
        const std::wstring_view own = entry.substr(0, entry.find(L'=', 1));
        return CompareStringOrdinal(own.data(), static_cast<int>(own.size()), name.data(),
                                    static_cast<int>(name.size()), TRUE);
    };
    std::vector<wchar_t> result;
    const auto append = [&result](std::wstring_view text) {
        result.insert(result.end(), text.begin(), text.end());
        result.push_back(L'\0');
    };
    const std::wstring ours = std::wstring(name) + L"=" + std::wstring(value);
    bool placed = false;
    for (const wchar_t* at = block; *at != L'\0';) {
        const std::wstring_view entry(at);
        at += entry.size() + 1;
        const int order = compareName(entry);
        if (order == CSTR_EQUAL) {
            continue;  // a stale one of our parent's
        }
        if (!placed && order == CSTR_GREATER_THAN) {
            append(ours);
            placed = true;
        }
        append(entry);
    }
    if (!placed) {
        append(ours);
    }
    result.push_back(L'\0');
    FreeEnvironmentStringsW(block);
    return result;
}

class Win32Process final : public Process {
  public:
    Win32Process(HANDLE process, DWORD id, HANDLE output, HANDLE errors, HANDLE stop)
        : m_process(process), m_id(id), m_pipes{output, errors}, m_stop(stop) {}

    ~Win32Process() override {
        Kill();
        (void)Wait(-1);
        CloseIf(m_pipes[0]);
        CloseIf(m_pipes[1]);
        CloseIf(m_stop);
        CloseIf(m_process);
    }
    Win32Process(const Win32Process&) = delete;
    Win32Process& operator=(const Win32Process&) = delete;

    long Read(char* buffer, std::size_t capacity, int timeoutMs, ProcessStream* stream) override {
        // Anonymous pipes have no timed read: peek, and nap while both are
        // empty.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            bool open = false;
            for (int which = 0; which < 2; ++which) {
                if (m_pipes[which] == nullptr) {
                    continue;
                }
                DWORD available = 0;
                if (!PeekNamedPipe(m_pipes[which], nullptr, 0, nullptr, &available, nullptr)) {
                    CloseIf(m_pipes[which]);  // broken: the child's end is closed
                    continue;
                }
                open = true;
                if (available == 0) {
                    continue;
                }
                DWORD got = 0;
                const DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, available));
                if (!ReadFile(m_pipes[which], buffer, want, &got, nullptr) || got == 0) {
                    CloseIf(m_pipes[which]);
                    continue;
                }
                *stream = which == 0 ? ProcessStream::Output : ProcessStream::Errors;
                return static_cast<long>(got);
            }
            if (!open) {
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return 0;
            }
            Sleep(5);
        }
    }

    void Kill() override {
        std::lock_guard guard(m_lock);
        if (!m_exit) {
            TerminateProcess(m_process, 1);
        }
    }

    void Terminate() override {
        std::lock_guard guard(m_lock);
        if (m_exit) {
            return;
        }
        // The child's own event reaches it on no console, and its stop
        // handling takes it as Ctrl+Break. A program that does not watch it
        // runs on, as one that ignores Ctrl+Break would: the caller kills
        // it when it has waited long enough.
        if (m_stop != nullptr && SetEvent(m_stop)) {
            return;
        }
        // A group number that is on no console of ours reaches every process
        // on our console, this one too: Ctrl+Break goes only to a child that
        // shares our console. One that does not (a window program's child
        // has a console of its own) can only be ended.
        if (!SharesOurConsole(m_id) || !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, m_id)) {
            TerminateProcess(m_process, 1);
        }
    }

    std::optional<ProcessExit> Wait(int timeoutMs) override {
        const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        if (WaitForSingleObject(m_process, wait) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        std::lock_guard guard(m_lock);
        if (!m_exit) {
            DWORD code = 0;
            GetExitCodeProcess(m_process, &code);
            m_exit = ProcessExit{false, static_cast<int>(code)};
        }
        return m_exit;
    }

    long Id() const override { return static_cast<long>(m_id); }

  private:
    HANDLE m_process;
    DWORD m_id;
    HANDLE m_pipes[2];
    HANDLE m_stop;  // the child's stop event; nullptr when it could not be made
    std::mutex m_lock;
    std::optional<ProcessExit> m_exit;
};

// Pipe ends and the null device are inheritable only while one child is
// being made, and only the ones named for it are handed on.
std::mutex g_startLock;

}  // namespace

std::unique_ptr<Process> StartProcess(const std::vector<std::string>& argv, std::string* error) {
    const auto fail = [error](const std::string& what, DWORD reason) {
        if (error != nullptr) {
            *error = what + ": " + SystemErrorText(static_cast<int>(reason));
        }
        return nullptr;
    };
    if (argv.empty()) {
        return fail("no program to start", ERROR_INVALID_PARAMETER);
    }
    std::lock_guard guard(g_startLock);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        return fail("cannot make a pipe", GetLastError());
    }
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        const DWORD reason = GetLastError();
        CloseIf(outRead);
        CloseIf(outWrite);
        return fail("cannot make a pipe", reason);
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    // Manual reset: set once, it stays set for a child that looks late.
    HANDLE stop = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    std::vector<wchar_t> environment;
    if (stop != nullptr) {
        environment = EnvironmentWith(kStopEventVariable,
                                      std::to_wstring(reinterpret_cast<std::uintptr_t>(stop)));
        if (environment.empty()) {
            CloseIf(stop);  // a child with no event is ended as before
        }
    }
    const auto closeAll = [&] {
        CloseIf(outRead);
        CloseIf(outWrite);
        CloseIf(errRead);
        CloseIf(errWrite);
        CloseIf(input);
        CloseIf(stop);
    };

    std::vector<HANDLE> handed = {outWrite, errWrite};
    if (input != INVALID_HANDLE_VALUE) {
        handed.push_back(input);
    }
    if (stop != nullptr) {
        handed.push_back(stop);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> listMemory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    const bool listed =
        InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                  handed.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = errWrite;
    startup.lpAttributeList = listed ? list : nullptr;

    std::wstring commandLine = Widen(WindowsCommandLine(argv));
    const std::wstring program = Widen(argv[0]);
    PROCESS_INFORMATION info{};
    // A process group of its own, and no console at all: the operator's
    // Ctrl+C or Ctrl+Break, or a closed console window, reaches the parent
    // alone, which then stops its children itself. A child without a console
    // shares none with us: Terminate asks it through its stop event.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                        (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, environment.empty() ? nullptr : environment.data(),
                                        nullptr, &startup.StartupInfo, &info);
    const DWORD reason = GetLastError();
    if (listed) {
        DeleteProcThreadAttributeList(list);
    }
    CloseIf(outWrite);
    CloseIf(errWrite);
    CloseIf(input);
    if (!started) {
        closeAll();
        return fail("cannot start " + argv[0], reason);
    }
    // The child has its copy; ours is handed to no later child, even where
    // the handle list is not honoured.
    if (stop != nullptr) {
        SetHandleInformation(stop, HANDLE_FLAG_INHERIT, 0);
    }
    CloseHandle(info.hThread);
    return std::make_unique<Win32Process>(info.hProcess, info.dwProcessId, outRead, errRead, stop);
}

bool SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        (value && value->find('\0') != std::string::npos)) {
        return false;
    }
    const std::wstring wideName = Widen(name);
    const std::wstring wideValue = value ? Widen(*value) : std::wstring();
    // CreateProcessW without a block of its own hands on the system's block,
    // which SetEnvironmentVariableW changes; the C runtime keeps copies of
    // its own for getenv, which only _wputenv_s changes. An empty value
    // removes the runtime's copy: the system's block is set last, so that it
    // still holds the empty value the children get.
    const bool runtime = _wputenv_s(wideName.c_str(), wideValue.c_str()) == 0;
    const bool system =
        SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr) != 0 ||
        (!value && GetLastError() == ERROR_ENVVAR_NOT_FOUND);
    return runtime && system;
}

std::string OwnExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string SignalName(int signal) {
    return "signal " + std::to_string(signal);
}

}  // namespace quillon::platform
