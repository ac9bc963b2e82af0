// What an operator's console shows of quillon-cli.exe's lines: the letters
// themselves, whatever the console's code page, and of a name given on the
// command line, the name as typed.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The console's whole screen buffer, row after row (a long line wraps onto
// the next row with nothing between).
std::wstring ScreenText(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return {};
    }
    std::wstring text;
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
        DWORD got = 0;
        if (ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()),
                                        COORD{0, y}, &got)) {
            text.append(row.data(), got);
        }
    }
    return text;
}

TEST(ConsoleText, AnAccentedPathShowsAsTyped) {
    // A console of our own, in the code page of a Western European Windows,
    // whose OEM page has the Spanish letters and not the Polish or Chinese.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    SetConsoleOutputCP(850);
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);

    const std::wstring missing = L"C:\\Producción\\Łódź\\fw ñ 固件.hex";
    std::wstring command = L"\"" QUILLON_CLI_EXE_W L"\" check \"" + missing + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &start, &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(code, 2u) << "a file that does not open";

    const std::wstring shown = ScreenText(screen);
    CloseHandle(screen);
    EXPECT_NE(shown.find(L"quillon-cli: cannot open " + missing), std::wstring::npos)
        << "the console shows something else";
}

}  // namespace
