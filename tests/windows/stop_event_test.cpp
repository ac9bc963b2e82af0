// The stop event a parent hands a child on no console: taken as one
// Ctrl+Break, out of the environment at once, and only when the number in
// the environment names an event of this process.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/stop_signal.h"
#include "platform/win32/stop_event_win32.h"
#include "platform/win32/utf16.h"

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;

std::wstring NumberOf(HANDLE handle) {
    return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
}

// Closed however the test ends.
struct Owned {
    explicit Owned(HANDLE opened) : handle(opened) {}
    ~Owned() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    HANDLE handle;
};

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(StopEvent, TheParentsEventIsOneCtrlBreak) {
    // The parent keeps one handle to the event, the child's copy is another:
    // here both are this process's, as a duplicate.
    const Owned parent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(parent.handle, nullptr);
    HANDLE child = nullptr;  // the watcher's to close
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), parent.handle, GetCurrentProcess(), &child, 0,
                                TRUE, DUPLICATE_SAME_ACCESS));
    const std::wstring number = NumberOf(child);
    ASSERT_TRUE(SetEnvironment(Narrow(kStopEventVariable), Narrow(number)));

    const std::atomic<bool>& stop = CatchStopSignals();
    EXPECT_EQ(GetEnvironmentVariableW(kStopEventVariable, nullptr, 0), 0u);
    EXPECT_EQ(std::getenv("QUILLON_STOP_EVENT"), nullptr);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(child, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "handed on to our own children";
    EXPECT_FALSE(stop.load());
    EXPECT_EQ(StopRequests(), 0u);

    ASSERT_TRUE(SetEvent(parent.handle));
    ASSERT_TRUE(Within(5000ms, [&] { return stop.load(); }));
    EXPECT_STREQ(LastStopName(), "Ctrl+Break");
    EXPECT_TRUE(LastStopIsUrgent());
    // Its copy is closed once it has done its work...
    EXPECT_TRUE(Within(5000ms, [&] { return !GetHandleInformation(child, &flags); }));
    // ...and the event, which stays set, is one stop however often it is set.
    ASSERT_TRUE(SetEvent(parent.handle));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StopRequests(), 1u);
}

TEST(StopEvent, OnlyANumberNamingAnEventIsTaken) {
    const Owned event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(event.handle, nullptr);
    HANDLE ends[2] = {};
    ASSERT_TRUE(CreatePipe(&ends[0], &ends[1], nullptr, 0));
    const Owned pipeRead(ends[0]);
    const Owned pipeWrite(ends[1]);
    std::wstring goneNumber;
    {
        const Owned gone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(gone.handle, nullptr);
        goneNumber = NumberOf(gone.handle);
    }

    const std::wstring eventNumber = NumberOf(event.handle);
    EXPECT_EQ(StopEventNamedBy(eventNumber.c_str()), event.handle);
    const std::wstring refused[] = {
        L"",
        L"events",
        L"-" + eventNumber,
        L"+" + eventNumber,
        L" " + eventNumber,
        eventNumber + L" ",
        eventNumber + L"x",
        L"0x" + eventNumber,
        L"0",
        L"99999999999999999999999999",  // past any handle's width
        NumberOf(pipeRead.handle),      // open, but no event
        NumberOf(GetCurrentProcess()),  // a pseudo-handle's number
        goneNumber,                     // closed
    };
    for (const std::wstring& value : refused) {
        EXPECT_EQ(StopEventNamedBy(value.c_str()), nullptr) << Narrow(value);
    }
    EXPECT_EQ(StopEventNamedBy(nullptr), nullptr);
}

}  // namespace
}  // namespace quillon::platform
