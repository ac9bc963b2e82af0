// The process seam: arguments reach the child verbatim whatever they hold,
// its two streams come apart, and its end (an exit, a crash, a kill) is told
// as it was.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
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
