// The process seam: arguments reach the child verbatim whatever they hold,
// its two streams come apart, and its end (an exit, a crash, a kill) is told
// as it was.

#include "platform/process.h"
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#endif

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Process> Start(std::vector<std::string> args) {
    args.insert(args.begin(), PROCESS_CHILD);
    std::string error;
    std::unique_ptr<Process> child = StartProcess(args, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

struct Streams {
    std::string output;
    std::string errors;
};

// Everything the child writes, until both streams end.
Streams ReadAll(Process& child) {
    Streams streams;
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        ProcessStream stream = ProcessStream::Output;
        const long got = child.Read(buffer, sizeof buffer, 1000, &stream);
        if (got < 0) {
            break;
        }
        (stream == ProcessStream::Output ? streams.output : streams.errors)
            .append(buffer, static_cast<std::size_t>(got));
    }
    return streams;
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
    const std::vector<std::string> hostile = {
        "plain",
        "two words",
        "",
        "a \"quoted\" word",
        "; touch /tmp/quillon-pwned",
        "$(touch /tmp/quillon-pwned) `id`",
        "ends with a backslash\\",
        "ends with two\\\\",
        "back\\\"slash then quote",
        "tab\tand\nnewline",
        "&& | > < ^ % !",
        "usb:04D8:003C:path=/dev/hidraw0; reboot",
        "Verificación",
        "C:\\Producción\\Łódź 中文\\fw ñ.hex",
    };
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), hostile.begin(), hostile.end());
    std::unique_ptr<Process> child = Start(args);
    ASSERT_NE(child, nullptr);
    const Streams streams = ReadAll(*child);
    std::vector<std::string> received;
    for (std::size_t at = 0; at < streams.output.size();) {
        const std::size_t end = streams.output.find('\0', at);
        ASSERT_NE(end, std::string::npos) << "unterminated: " << streams.output.substr(at);
        received.push_back(streams.output.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(received, hostile);
    const std::optional<ProcessExit> exit = child->Wait(30000);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 0);
}

// A name in Spanish, Polish and Chinese, as a station hands a child its file:
// Windows' ANSI code page has at most the first of them.
TEST(Process, AChildOpensTheFileItIsNamed) {
    std::error_code ignored;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        PathFromUtf8("quillon process Programación Łódź 中文 " +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ASSERT_TRUE(std::filesystem::create_directories(folder, ignored));
    const std::string path = Utf8FromPath(folder / PathFromUtf8("fw ñ ż 固件.hex"));
    const std::string content = ":00000001FF\n";
    std::FILE* file = OpenFile(path, "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    ASSERT_EQ(std::fclose(file), 0);

    std::unique_ptr<Process> child = Start({"read", path});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(*child).output, content);
    EXPECT_EQ(child->Wait(30000)->code, 0) << "the child could not open " << path;
    std::filesystem::remove_all(folder, ignored);
}

TEST(Process, StdoutAndStderrComeApart) {
    std::unique_ptr<Process> child = Start({"both", "to stdout", "to stderr"});
    ASSERT_NE(child, nullptr);
    const Streams streams = ReadAll(*child);
    EXPECT_EQ(streams.output, "to stdout");
    EXPECT_EQ(streams.errors, "to stderr");
}

TEST(Process, TheExitCodeAndACrashAreTold) {
    std::unique_ptr<Process> exits = Start({"exit", "5"});
    ASSERT_NE(exits, nullptr);
    const std::optional<ProcessExit> exited = exits->Wait(30000);
    ASSERT_TRUE(exited);
    EXPECT_FALSE(exited->signalled);
    EXPECT_EQ(exited->code, 5);
    // Once ended, the same answer again.
    EXPECT_EQ(exits->Wait(0)->code, 5);

    std::unique_ptr<Process> crashes = Start({"crash"});
    ASSERT_NE(crashes, nullptr);
    const std::optional<ProcessExit> crashed = crashes->Wait(30000);
    ASSERT_TRUE(crashed);
#ifdef _WIN32
    EXPECT_NE(crashed->code, 0);
#else
    EXPECT_TRUE(crashed->signalled);
    EXPECT_EQ(crashed->code, SIGABRT);
    EXPECT_EQ(SignalName(crashed->code), "SIGABRT");
#endif
}

TEST(Process, AHangingChildIsWaitedForWithATimeOutAndKilled) {
    std::unique_ptr<Process> child = Start({"hang"});
    ASSERT_NE(child, nullptr);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->Wait(200));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    char buffer[16];
    ProcessStream stream = ProcessStream::Output;
    EXPECT_EQ(child->Read(buffer, sizeof buffer, 100, &stream), 0);  // nothing yet, still open
    child->Kill();
    const std::optional<ProcessExit> exit = child->Wait(30000);
    ASSERT_TRUE(exit);
#ifndef _WIN32
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->code, SIGKILL);
#endif
    EXPECT_EQ(child->Read(buffer, sizeof buffer, 30000, &stream), -1);  // its pipes ended
}

#ifndef _WIN32
TEST(Process, ADroppedChildIsKilledAndReaped) {
    std::unique_ptr<Process> child = Start({"hang"});
    ASSERT_NE(child, nullptr);
    const auto pid = static_cast<pid_t>(child->Id());
    child.reset();
    int status = 0;
    // Reaped already: no zombie is left for anyone to wait for.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
#endif

// Reads stdout until it holds `line`, or the time runs out.
bool AwaitLine(Process& child, const std::string& line, std::string* seen) {
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        ProcessStream stream = ProcessStream::Output;
        const long got = child.Read(buffer, sizeof buffer, 1000, &stream);
        if (got < 0) {
            return false;
        }
        if (stream == ProcessStream::Output) {
            seen->append(buffer, static_cast<std::size_t>(got));
        }
        if (seen->find(line) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The child's own stop handling, as a flash's: it ends with the code it
// chose, having said what stopped it, rather than being ended by us.
TEST(Process, TerminateLetsAChildFinishInOrder) {
    std::unique_ptr<Process> child = Start({"term", "7"});
    ASSERT_NE(child, nullptr);
    std::string seen;
    ASSERT_TRUE(AwaitLine(*child, "ready\n", &seen)) << seen;
    child->Terminate();
    seen += ReadAll(*child).output;
    const std::optional<ProcessExit> exit = child->Wait(30000);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
#ifdef _WIN32
    // On no console: its stop event, taken as Ctrl+Break.
    EXPECT_EQ(seen, "ready\nstopping by Ctrl+Break, urgent\n");
#else
    EXPECT_EQ(seen, "ready\nstopping by SIGTERM, urgent\n");
#endif
    EXPECT_EQ(exit->code, 7);
}

#ifdef _WIN32
// The stop event's number goes to the child alone, in place of any its
// parent was left with, and the child takes it out of its environment, so
// that its own children never inherit a number that names nothing of
// theirs.
TEST(Process, OnlyTheChildGetsItsStopEventAndItDropsIt) {
    const std::string name = "QUILLON_STOP_EVENT";
    ASSERT_TRUE(SetEnvironment(name, "12345"));
    std::unique_ptr<Process> given = Start({"env", name});
    ASSERT_NE(given, nullptr);
    const std::string number = ReadAll(*given).output;
    EXPECT_EQ(given->Wait(30000)->code, 0);
    EXPECT_NE(number, "12345");
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
    const char* ours = std::getenv(name.c_str());
    EXPECT_STREQ(ours, "12345") << "our own environment is left alone";

    std::unique_ptr<Process> caught = Start({"caught", name});
    ASSERT_NE(caught, nullptr);
    const std::string left = ReadAll(*caught).output;
    EXPECT_EQ(caught->Wait(30000)->code, 3) << "still there: " << left;
    EXPECT_TRUE(SetEnvironment(name, std::nullopt));
}

// Asked, never ended by us: a program that does not watch its event runs on
// until the caller, its grace over, kills it.
TEST(Process, TerminateDoesNotEndAChildThatDoesNotListen) {
    std::unique_ptr<Process> child = Start({"idle"});
    ASSERT_NE(child, nullptr);
    // Up and running first: under Wine a child killed while it starts may
    // leave its console host behind, holding the test's output open.
    std::string seen;
    ASSERT_TRUE(AwaitLine(*child, "ready\n", &seen)) << seen;
    child->Terminate();
    EXPECT_FALSE(child->Wait(300));
    child->Kill();
    EXPECT_TRUE(child->Wait(30000));
}
#else
TEST(Process, TerminateEndsAChildThatDoesNotCatchIt) {
    std::unique_ptr<Process> child = Start({"hang"});
    ASSERT_NE(child, nullptr);
    child->Terminate();
    const std::optional<ProcessExit> exit = child->Wait(30000);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->code, SIGTERM) << "an orderly stop, not a kill";
}
#endif

#ifdef _WIN32
TEST(Process, AChildSharesNoConsoleWithUs) {
    // A test started from a pipe (ctest, Wine) may have no console to share:
    // then it makes one. FreeConsole first, since Wine refuses AllocConsole
    // to a process that is on no console it can name.
    DWORD ids[8] = {};
    const bool made = GetConsoleProcessList(ids, 8) == 0;
    if (made) {
        FreeConsole();
        ASSERT_TRUE(AllocConsole()) << GetLastError();
    }
    std::unique_ptr<Process> child = Start({"console"});
    ASSERT_NE(child, nullptr);
    const std::string seen = ReadAll(*child).output;
    const std::optional<ProcessExit> exit = child->Wait(30000);
    if (made) {
        FreeConsole();
    }
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    // Ctrl+Break and a closed console window must reach the station alone.
    const std::string us = "on " + std::to_string(GetCurrentProcessId()) + "\n";
    EXPECT_EQ(seen.find(us), std::string::npos) << seen;
    EXPECT_EQ(seen.find("window"), std::string::npos) << seen;
}
#endif

TEST(Process, TerminateAndKillAfterTheEndChangeNothing) {
    std::unique_ptr<Process> child = Start({"exit", "4"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->Wait(30000));
    child->Terminate();
    child->Kill();
    const std::optional<ProcessExit> exit = child->Wait(0);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 4);
}

TEST(Process, AnEnvironmentVariableReachesTheChildAndCanBeRemoved) {
    const std::string name = "QUILLON_PROCESS_TEST_SECRET";
    const std::string value = "s3cret with spaces, \"quotes\", Verificación, Łódź and 中文";
    ASSERT_TRUE(SetEnvironment(name, value));
    // This process's own runtime sees it as well.
    ASSERT_NE(std::getenv(name.c_str()), nullptr);
    {
        std::unique_ptr<Process> child = Start({"env", name});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(ReadAll(*child).output, value);
        EXPECT_EQ(child->Wait(30000)->code, 0);
    }
    ASSERT_TRUE(SetEnvironment(name, std::nullopt));
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    std::unique_ptr<Process> child = Start({"env", name});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(30000)->code, 3) << "removed, so the child has none";
    EXPECT_TRUE(SetEnvironment(name, std::nullopt)) << "removing what is not there";

    for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
        EXPECT_FALSE(SetEnvironment(bad, "x")) << bad;
    }
    EXPECT_FALSE(SetEnvironment(name, std::string("cut\0short", 9)));
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

#ifndef _WIN32
// The parent ignores SIGPIPE and may block signals in the starting thread;
// both would pass across exec to a child that expects the defaults.
TEST(Process, AChildStartsWithTheStopSignalsAtTheirDefaults) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous[2]{};
    sigaction(SIGPIPE, &ignore, &previous[0]);
    sigaction(SIGHUP, &ignore, &previous[1]);
    sigset_t block, before;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &before);

    std::unique_ptr<Process> child = Start({"signals"});

    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGPIPE, &previous[0], nullptr);
    sigaction(SIGHUP, &previous[1], nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(*child).output, "");
    EXPECT_EQ(child->Wait(30000)->code, 0);
}
#endif

TEST(Process, AProgramThatIsNotThereIsAnError) {
    std::string error;
    EXPECT_EQ(StartProcess({"/nonexistent/quillon-child"}, &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/quillon-child"), std::string::npos) << error;
}

TEST(Process, OwnExecutablePathNamesThisProgram) {
    const std::string path = OwnExecutablePath();
    EXPECT_NE(path.find("quillon_unit_tests"), std::string::npos) << path;
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeParsesBack) {
    const struct {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{"a.exe", "plain"}, "a.exe plain"},
        {{"a.exe", ""}, "a.exe \"\""},
        {{"C:\\Program Files\\q.exe", "x"}, "\"C:\\Program Files\\q.exe\" x"},
        {{"a.exe", "two words"}, "a.exe \"two words\""},
        {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
        {{"a.exe", "dir\\"}, "a.exe dir\\"},
        {{"a.exe", "my dir\\"}, "a.exe \"my dir\\\\\""},
        {{"a.exe", "a\\\\\"b"}, "a.exe \"a\\\\\\\\\\\"b\""},
        {{"a.exe", "a\\b c"}, "a.exe \"a\\b c\""},
        {{"a.exe", "tab\there"}, "a.exe \"tab\there\""},
        {{"a.exe", "; $(id) & |"}, "a.exe \"; $(id) & |\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsCommandLine(c.argv), c.line);
    }
}

}  // namespace
}  // namespace quillon::platform
