// The Windows window through a whole run against the simulated Tessel on the
// virtual HID bus: the engine's worker posts from its own thread, the timer
// moves the bar, and pulling the device disconnects.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/tests/operator_run.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <windows.h>

#include <dbt.h>
#include <dlgs.h>

namespace quillon::test {
namespace {

// Plays the operator at a real but hidden dialog: the fixture puts a simulated device on the bus
// and makes the window, then the tests press its buttons through the shared helpers and read back
// the log pane, captions and enabled states. What the engine posts shows only once the test's
// thread pumps its messages, so the waits pump while they poll. File choices and message boxes go
// to recorders, except where a test puts the system's open dialog in their place.
std::string Fixture(const char* name) {
    return std::string(QUILLON_SOURCE_DIR) + "/" + name;
}

class Win32OperatorRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The template holds a progress bar, so its class must be registered before the dialog can
        // be made.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        dialog = window.CreateModeless(false);
        ASSERT_NE(dialog, nullptr);
    }

    TesselOnBus tessel;
    // Made after the device and before the recorders: its constructor installs the Win32 chooser
    // and box handler, which would displace recorders already in place. Members are destroyed in
    // reverse, so the window closes its link while the device still exists.
    win32::CQuillonWindow window{GetModuleHandleA(nullptr)};
    platform::RecordingFileChooser chooser;
    platform::RecordingMessageBox boxes;
    HWND dialog = nullptr;
};

TEST_F(Win32OperatorRunTest, FullRunVerifiesAndFillsTheBar) {
    ASSERT_TRUE(StartRun(dialog, chooser, Fixture("examples/blink.hex")));
    ASSERT_TRUE(WaitForVerification(dialog));
    const std::wstring log = ItemText(dialog, IDC_CONSOLE);
    // A search from the right starting at 0 can match only at 0, so this tests for a prefix.
    EXPECT_EQ(log.rfind(L"Tessel conectado\r\n", 0), 0u);
    EXPECT_NE(log.find(L"Borrando memoria\r\nMemoria borrada\r\nInicio de programaci\u00f3n\r\n"
                       L"Programaci\u00f3n completa\r\nInicio de verificaci\u00f3n\r\n"
                       L"Verificaci\u00f3n correcta\r\n"),
              std::wstring::npos);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROGRAM)));
    EXPECT_TRUE(boxes.Shown().empty());
}

// The system's own open dialog, answered by typing a path into it as an
// operator would, from a second thread while the dialog runs on the window's.
// The name is in Spanish, Polish and Chinese: more than the ANSI code page of
// any one Windows holds.
TEST_F(Win32OperatorRunTest, APathChosenInTheOpenDialogIsTheFileProgrammed) {
    std::error_code ignored;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        platform::PathFromUtf8("Programación Łódź 中文 " + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path file = folder / platform::PathFromUtf8("fw ñ ż 固件.hex");
    ASSERT_TRUE(std::filesystem::copy_file(platform::PathFromUtf8(Fixture("examples/blink.hex")),
                                           file, ignored));
    const platform::FileChooser recording = platform::SetFileChooser(win32::ChooseFileWithWin32);

    ASSERT_TRUE(Connect(dialog));
    // Taken here because inside the lambda the call would name the helper thread, which owns no
    // dialog.
    const DWORD windowThread = GetCurrentThreadId();
    std::atomic<bool> answered{false};
    std::thread operatorHand([&] {
        // Up to 400 looks, 50 ms apart: about 20 seconds for the dialog to appear.
        for (int tries = 0; tries < 400 && !answered; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            HWND open = nullptr;
            EnumThreadWindows(
                windowThread,
                [](HWND w, LPARAM found) {
                    wchar_t name[16] = {};
                    GetClassNameW(w, name, 16);
                    // The class alone would match any standard dialog of this thread; the OK
                    // button and a file name box single out the open dialog.
                    if (std::wcscmp(name, L"#32770") == 0 && GetDlgItem(w, IDOK) != nullptr &&
                        (GetDlgItem(w, cmb13) != nullptr || GetDlgItem(w, edt1) != nullptr)) {
                        *reinterpret_cast<HWND*>(found) = w;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&open));
            if (open != nullptr) {
                const int box = GetDlgItem(open, cmb13) != nullptr ? cmb13 : edt1;
                SetDlgItemTextW(open, box, file.c_str());
                // Posted, not sent, so that this thread does not wait while the dialog acts on it.
                PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(open, IDOK)));
                answered = true;
            }
        }
    });
    const bool opened = Press(dialog, IDC_OPEN_HEX);
    // Ends the search if no dialog came up. The join and the restored chooser come before the
    // assertion, which leaves the function on failure: destroying a thread that is still joinable
    // ends the program.
    answered = true;
    operatorHand.join();
    platform::SetFileChooser(recording);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(Press(dialog, IDC_PROGRAM));
    // EXPECT, so that a failed verification still reaches the removal of the folder.
    EXPECT_TRUE(WaitForVerification(dialog));
    std::filesystem::remove_all(folder, ignored);
}

TEST_F(Win32OperatorRunTest, PullingTheDeviceDisconnects) {
    ASSERT_TRUE(Connect(dialog));
    tessel.Unplug();
    ASSERT_TRUE(PumpUntil([this] { return PaneEndsWith(dialog, L"Tessel desconectado"); }, 10000));
    EXPECT_EQ(ItemText(dialog, IDC_CONNECT), L"Conectar");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_OPEN_HEX)));
}

// What the system sends the dialog once the HID link has registered it.
TEST_F(Win32OperatorRunTest, SystemRemovalNoticeForTheOpenDeviceDisconnects) {
    ASSERT_TRUE(Connect(dialog));
    const auto devices = tessel.Bus().Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    const std::string& path = devices.front().path;
    // The structure already holds one character of the name, which leaves room for the terminator
    // copied below.
    std::vector<std::byte> notice(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size());
    auto* device = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(notice.data());
    device->dbcc_size = static_cast<DWORD>(notice.size());
    device->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(device->dbcc_name, path.c_str(), path.size() + 1);

    EXPECT_EQ(
        SendMessageA(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(device)),
        TRUE);
    // An arrival notice for the open path leaves the connection as it was.
    EXPECT_EQ(ItemText(dialog, IDC_CONNECT), L"Desconectar");
    EXPECT_EQ(SendMessageA(dialog, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                           reinterpret_cast<LPARAM>(device)),
              TRUE);
    // No pumping here: a message sent to a window of the same thread is handled before the call
    // returns.
    EXPECT_TRUE(PaneEndsWith(dialog, L"Tessel desconectado"));
    EXPECT_EQ(ItemText(dialog, IDC_CONNECT), L"Conectar");
}

}  // namespace
}  // namespace quillon::test
