// The Windows window through a whole run against the simulated Tessel on the
// virtual HID bus: the engine's worker posts from its own thread, the timer
// moves the bar, and pulling the device disconnects.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/tests/operator_run.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <windows.h>

#include <dbt.h>

namespace quillon::test {
namespace {

std::string Fixture(const char* name) {
    return std::string(QUILLON_SOURCE_DIR) + "/" + name;
}

class Win32OperatorRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        dialog = window.CreateModeless(false);
        ASSERT_NE(dialog, nullptr);
    }

    TesselOnBus tessel;
    win32::CQuillonWindow window{GetModuleHandleA(nullptr)};
    platform::RecordingFileChooser chooser;
    platform::RecordingMessageBox boxes;
    HWND dialog = nullptr;
};

TEST_F(Win32OperatorRunTest, FullRunVerifiesAndFillsTheBar) {
    ASSERT_TRUE(StartRun(dialog, chooser, Fixture("examples/blink.hex")));
    ASSERT_TRUE(WaitForVerification(dialog));
    const std::wstring log = ItemText(dialog, IDC_CONSOLE);
    EXPECT_EQ(log.rfind(L"Tessel conectado\r\n", 0), 0u);
    EXPECT_NE(log.find(L"Borrando memoria\r\nMemoria borrada\r\nInicio de programaci\u00f3n\r\n"
                       L"Programaci\u00f3n completa\r\nInicio de verificaci\u00f3n\r\n"
                       L"Verificaci\u00f3n correcta\r\n"),
              std::wstring::npos);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROGRAM)));
    EXPECT_TRUE(boxes.Shown().empty());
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
    std::vector<std::byte> notice(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size());
    auto* device = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(notice.data());
    device->dbcc_size = static_cast<DWORD>(notice.size());
    device->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(device->dbcc_name, path.c_str(), path.size() + 1);

    EXPECT_EQ(
        SendMessageA(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(device)),
        TRUE);
    EXPECT_EQ(ItemText(dialog, IDC_CONNECT), L"Desconectar");
    EXPECT_EQ(SendMessageA(dialog, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                           reinterpret_cast<LPARAM>(device)),
              TRUE);
    EXPECT_TRUE(PaneEndsWith(dialog, L"Tessel desconectado"));
    EXPECT_EQ(ItemText(dialog, IDC_CONNECT), L"Conectar");
}

}  // namespace
}  // namespace quillon::test
