// The Windows window under Wine: the dialogs made from the resources, the
// posts from another thread, the device notices and the About box.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/window_message.h"
#include "protocol/commands.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/win32_dialogs.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <commctrl.h>
#include <dbt.h>

namespace quillon::win32 {
namespace {

// Checks the real dialog windows by creating them, sending or posting them messages and reading
// back what Windows then reports. The fixture makes a window for each of its tests on the test's
// own thread, so a sent message is handled before the call returns, while a posted one waits until
// Pump runs. The language and the registry value behind it outlive a window, so the test that
// changes them puts them back. The About box runs its own message loop, so a timer callback
// inspects and closes it, leaving its findings in a global. The last test needs no window and
// checks the file filter string alone.
std::wstring Text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string ClassOf(HWND window) {
    // Stays an empty string if the call fails, since the buffer starts as zeros.
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

LONG StyleOf(HWND window) {
    return static_cast<LONG>(GetWindowLongPtrA(window, GWL_STYLE));
}

// Runs what is queued for the thread's windows.
void Pump() {
    MSG message{};
    // A null window takes messages for every window of this thread. PeekMessage does not wait, so
    // the loop ends once the queue is empty.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

class Win32WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The progress bar's class must be registered before the dialog is created, or creating a
        // template that contains one fails.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        hwnd = window.CreateModeless(false);
        // A fatal failure here makes gtest skip the test body, so the tests can use hwnd without
        // checking it.
        ASSERT_NE(hwnd, nullptr) << GetLastError();
    }

    HWND Item(int id) const { return GetDlgItem(hwnd, id); }

    CQuillonWindow window{GetModuleHandleA(nullptr)};
    HWND hwnd = nullptr;
};

TEST_F(Win32WindowTest, MainTemplateHasItsControlsAndStartsWithConnectAlone) {
    EXPECT_EQ(Text(hwnd), L"Tessel Bootloader V1.2");
    const LONG style = StyleOf(hwnd);
    EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | WS_SYSMENU), WS_POPUP | WS_CAPTION | WS_SYSMENU);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);

    struct Control {
        int id;
        const char* className;
        const wchar_t* text;
        bool enabled;
    };
    const Control controls[] = {
        {IDC_CONNECT, "Button", L"Conectar", true},
        {IDC_OPEN_HEX, "Button", L"Abrir archivo Hex", false},
        {IDC_PROGRAM, "Button", L"Programar", false},
        {IDC_PROGRESS, "msctls_progress32", L"", true},
        {IDC_CONSOLE, "Edit", L"", true},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.id);
        HWND item = Item(c.id);
        ASSERT_NE(item, nullptr);
        // Windows treats class names without regard to case, so the comparison does too.
        EXPECT_STRCASEEQ(ClassOf(item).c_str(), c.className);
        EXPECT_EQ(Text(item), c.text);
        EXPECT_EQ(IsWindowEnabled(item) != FALSE, c.enabled);
    }
    const LONG console = StyleOf(Item(IDC_CONSOLE));
    const LONG wanted = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP;
    // Comparing with the whole mask requires all five styles; a plain non-zero test would pass
    // with just one.
    EXPECT_EQ(console & wanted, wanted);
    EXPECT_EQ(StyleOf(Item(IDC_CONNECT)) & BS_DEFPUSHBUTTON, 0);

    // On screen, from the top: Connect, Open HEX, Program, the bar, the log.
    int lastTop = -1;
    for (int id : {IDC_CONNECT, IDC_OPEN_HEX, IDC_PROGRAM, IDC_PROGRESS, IDC_CONSOLE}) {
        RECT r{};
        GetWindowRect(Item(id), &r);
        // Strictly greater, so two controls side by side on one row fail as well as two in the
        // wrong order.
        EXPECT_GT(r.top, lastTop) << id;
        lastTop = r.top;
    }
}

TEST_F(Win32WindowTest, SystemMenuCarriesTheAboutEntry) {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    ASSERT_NE(menu, nullptr);
    char text[64] = {};
    ASSERT_GT(GetMenuStringA(menu, IDM_ABOUT, text, sizeof text, MF_BYCOMMAND), 0);
    EXPECT_STREQ(text, "&About Quillon...");
}

// The system menu's languages: a choice renames the buttons and the menu at
// once, and the registry keeps it for the next start.
TEST_F(Win32WindowTest, LanguageFromTheSystemMenuIsRemembered) {
    // A destructor does the cleanup so that it also runs when an ASSERT leaves the test early.
    // Declared first, it is destroyed last, after the second window below.
    struct Spanish {
        ~Spanish() {
            std::string error;
            i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error);
            RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Quillon\\quillon", L"Language");
        }
    } atTheEnd;
    // Asks for the system menu anew on each call, so it reads the menu the window has at that
    // moment, not a handle taken before the language changed.
    const auto checked = [this](UINT command) {
        return (GetMenuState(GetSystemMenu(hwnd, FALSE), command, MF_BYCOMMAND) & MF_CHECKED) != 0;
    };
    EXPECT_TRUE(checked(IDM_LANGUAGE_ES));
    EXPECT_FALSE(checked(IDM_LANGUAGE_EN));

    SendMessageA(hwnd, WM_SYSCOMMAND, IDM_LANGUAGE_EN, 0);
    EXPECT_EQ(Text(Item(IDC_CONNECT)), L"Connect");
    EXPECT_EQ(Text(Item(IDC_OPEN_HEX)), L"Open Hex file");
    EXPECT_EQ(Text(Item(IDC_PROGRAM)), L"Program");
    EXPECT_TRUE(checked(IDM_LANGUAGE_EN));
    EXPECT_FALSE(checked(IDM_LANGUAGE_ES));
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    char text[64] = {};
    ASSERT_GT(GetMenuStringA(menu, IDM_ABOUT, text, sizeof text, MF_BYCOMMAND), 0)
        << "About is still there, once";
    // The return value is the text's length, 8 for "Language"; the position asked for is the
    // menu's last, so this also fixes where the entry stands.
    EXPECT_EQ(GetMenuStringA(menu, GetMenuItemCount(menu) - 1, text, sizeof text, MF_BYPOSITION),
              8);
    EXPECT_STREQ(text, "Language");

    std::string error;
    // Puts the running program back to the default first, so that the "en" found below can only
    // have come from the saved choice.
    ASSERT_TRUE(i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error));
    ApplySavedLanguage();
    EXPECT_EQ(i18n::CurrentLanguage(), "en");
    CQuillonWindow next{GetModuleHandleA(nullptr)};
    HWND nextWindow = next.CreateModeless(false);
    ASSERT_NE(nextWindow, nullptr);
    EXPECT_EQ(Text(GetDlgItem(nextWindow, IDC_CONNECT)), L"Connect");

    SendMessageA(nextWindow, WM_SYSCOMMAND, IDM_LANGUAGE_ES, 0);
    EXPECT_EQ(Text(GetDlgItem(nextWindow, IDC_OPEN_HEX)), L"Abrir archivo Hex");
}

TEST_F(Win32WindowTest, RepliesPostedFromAnotherThreadReachTheLogInOrder) {
    const platform::WindowHandle handle = window.Handle();
    ASSERT_NE(handle, platform::NO_WINDOW);
    std::thread worker([handle] {
        // The first two bytes are the version: 0x01 and 0x0A must read as "1.10", the second
        // number in decimal. The other two do not show in the log.
        platform::PostWindowMessage(
            handle, {WM_BOOT_REPLY, CMD_READ_VERSION, {0x01, 0x0A, 0xAB, 0xCD}, std::nullopt});
        platform::PostWindowMessage(handle, {WM_BOOT_NO_REPLY, CMD_ERASE, {}, std::nullopt});
    });
    // Joining first means both posts are already queued, so the empty log below shows that posting
    // alone does not touch the window.
    worker.join();
    EXPECT_EQ(Text(Item(IDC_CONSOLE)), L"");  // nothing before the window thread runs
    Pump();
    EXPECT_EQ(Text(Item(IDC_CONSOLE)),
              L"Tessel conectado\r\nBootloader Firmware Version: 1.10\r\n"
              L"No se obtuvo respuesta del Tessel\r\n");
    EXPECT_EQ(Text(Item(IDC_CONNECT)), L"Desconectar");
}

// A file of 65,536 lines or more has a range a 16-bit limit cannot hold.
TEST_F(Win32WindowTest, ProgressRangeTakesTheWholeLineCount) {
    window.SetProgressRange(70000);
    window.SetProgressPosition(69999);
    // FALSE asks for the upper limit and TRUE for the lower. Cut to 16 bits, 70000 would come back
    // as 4464.
    EXPECT_EQ(SendMessageA(Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, 0), 70000);
    EXPECT_EQ(SendMessageA(Item(IDC_PROGRESS), PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_EQ(SendMessageA(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0), 69999);
}

TEST_F(Win32WindowTest, AccentedLinesShowAsTheirOwnCharacters) {
    window.Logic().AppendConsoleLine(lines::PROGRAMMING);
    EXPECT_EQ(Text(Item(IDC_CONSOLE)), L"Inicio de programaci\u00f3n\r\n");
}

TEST_F(Win32WindowTest, LongLogKeepsEveryLineAndPutsTheCaretAt32767) {
    // 328 lines of 100 characters with their CR LF, written at once: the
    // pane lays out every line again on each write.
    std::string block;
    // The last line goes without its CR LF because AppendConsoleLine adds one: 327 * 100 + 98 + 2
    // makes 32800, and "end" with its own adds 5.
    for (int i = 0; i < 328; ++i) {
        block += std::string(98, 'x') + (i < 327 ? "\r\n" : "");
    }
    window.Logic().AppendConsoleLine(block);
    window.Logic().AppendConsoleLine("end");
    HWND console = Item(IDC_CONSOLE);
    EXPECT_EQ(GetWindowTextLengthW(console), 32800 + 5);
    DWORD start = 0;
    DWORD end = 0;
    // The positions are taken through pointers because the message's return value has only 16 bits
    // for each. Equal start and end mean a bare caret with nothing selected.
    SendMessageA(console, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                 reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 32767u);
    EXPECT_EQ(end, 32767u);
}

TEST_F(Win32WindowTest, DeviceNoticesAreAnsweredTrueAndOthersPathsIgnored) {
    // The structure ends in a one-character name array, so the extra 64 bytes make room for the
    // path and its closing zero.
    std::vector<std::byte> notice(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + 64);
    auto* device = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(notice.data());
    device->dbcc_size = static_cast<DWORD>(notice.size());
    device->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::strcpy(device->dbcc_name, R"(\\?\hid#vid_1234&pid_5678#other)");
    for (WPARAM event : {WPARAM{DBT_DEVICEQUERYREMOVE}, WPARAM{DBT_DEVICEREMOVECOMPLETE},
                         WPARAM{DBT_DEVICEARRIVAL}}) {
        EXPECT_EQ(SendMessageA(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(device)),
                  TRUE);
    }
    // This event carries no structure, so the handler gets a zero lParam and must answer without
    // reading through it.
    EXPECT_EQ(SendMessageA(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), TRUE);
    EXPECT_EQ(Text(Item(IDC_CONSOLE)), L"");
}

TEST_F(Win32WindowTest, PostsQueuedWhenTheWindowGoesAreDroppedAndLaterOnesRefused) {
    const platform::WindowHandle handle = window.Handle();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(platform::PostWindowMessage(
            handle,
            {WM_BOOT_REPLY, CMD_READ_VERSION, std::vector<std::uint8_t>(500, 1), std::nullopt}));
    }
    // Destroying the window runs its last messages before returning, so Window() is already null
    // on the next line, with the three posts never dispatched.
    DestroyWindow(hwnd);
    EXPECT_EQ(window.Window(), nullptr);
    EXPECT_FALSE(platform::PostWindowMessage(handle, {WM_BOOT_NO_REPLY, CMD_ERASE, {}, {}}));
    Pump();  // nothing of the window is left to be reached
}

// Closes the About box once it is up, after noting what it shows.
struct AboutSeen {
    bool shown = false;
    std::wstring caption;
    std::vector<std::wstring> statics;
    bool hasIcon = false;
    bool okIsDefault = false;
};
// Global because a timer callback has no argument to carry a pointer to the test's own data.
AboutSeen g_about;

// Called from the About box's message loop. While no box is found it returns with the timer still
// running, and so tries again at the next tick.
void CALLBACK CloseAbout(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND about = FindWindowA(nullptr, "About Bramble");
    if (about == nullptr) {
        return;
    }
    KillTimer(nullptr, timer);
    g_about.shown = true;
    g_about.caption = Text(about);
    for (HWND child = GetWindow(about, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) != "Static") {
            continue;
        }
        // A static's type is a number in the low bits, not a set of flags, so it is masked out and
        // compared whole.
        if ((StyleOf(child) & SS_TYPEMASK) == SS_ICON) {
            g_about.hasIcon = SendMessageA(child, STM_GETICON, 0, 0) != 0;
        } else {
            g_about.statics.push_back(Text(child));
        }
    }
    g_about.okIsDefault = (StyleOf(GetDlgItem(about, IDOK)) & BS_DEFPUSHBUTTON) != 0;
    // Does what pressing OK does: the box closes, and the SendMessageA that opened it can return
    // to the test.
    SendMessageA(about, WM_COMMAND, IDOK, 0);
}

TEST_F(Win32WindowTest, AboutEntryOpensTheAboutBoxModally) {
    g_about = {};
    // Set before the box is opened, since the call that opens it does not return until the box has
    // closed.
    SetTimer(nullptr, 0, 50, CloseAbout);
    // Any of 0x10 to 0x1F: the system keeps the low four bits for itself.
    SendMessageA(hwnd, WM_SYSCOMMAND, IDM_ABOUT | 0x3, 0);
    ASSERT_TRUE(g_about.shown);
    EXPECT_EQ(g_about.caption, L"About Bramble");
    EXPECT_EQ(g_about.statics,
              (std::vector<std::wstring>{L"Quillon Version 1.0", L"Tessel firmware loader"}));
    EXPECT_TRUE(g_about.hasIcon);
    EXPECT_TRUE(g_about.okIsDefault);
}

TEST(Win32Dialogs, OpenDialogFilterPairsEachDescriptionWithItsPattern) {
    platform::OpenFileRequest request;
    request.filters = {{"Hex File (*.hex)", "*.hex"}, {"All", "*.*"}};
    constexpr char expected[] = "Hex File (*.hex)\0*.hex\0All\0*.*\0";  // and the array's zero
    // The length is given because a string built from the pointer alone would stop at the first
    // zero. sizeof counts the literal's own ending too, 32 bytes in all, which gives the second
    // zero that closes the list.
    EXPECT_EQ(OpenDialogFilter(request), std::string(expected, sizeof expected));
}

}  // namespace
}  // namespace quillon::win32
