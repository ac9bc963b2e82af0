#pragma once
// The operator's window on Windows: the dialog templates of res/quillon.rc
// carrying the toolkit-free CQuillonDlg. This class only draws what the logic
// asks for and hands it the operator's clicks, its timer, the system's device
// notices and the messages posted to the window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "links/link_uri.h"
#include "platform/file_chooser.h"
#include "platform/message_box.h"
#include "platform/window_message.h"
#include "ui/dialog_controls.h"
#include "ui/quillon_dlg.h"

// After the project's headers: they declare constants under names that
// <windows.h> makes macros (WM_USER, WM_DEVICECHANGE, DBT_*, IDOK, IDCANCEL).
#include <windows.h>

namespace quillon::win32 {

// What the engine posts travels under this message, never under its own
// number: WM_USER + 1 and + 2 are DM_SETDEFID and DM_REPOSITION to a dialog,
// and the dialog manager's own use of them must not be taken for a post
// carrying a payload. wParam: the message's own number; lParam owns a heap
// WindowMessage.
inline constexpr UINT WM_QUILLON_POSTED = WM_APP + 1;

// The system menu's language entries, after About; multiples of 16, as the
// system keeps the low four bits of a WM_SYSCOMMAND.
inline constexpr UINT IDM_LANGUAGE_ES = 0x0020;
inline constexpr UINT IDM_LANGUAGE_EN = 0x0030;

// The language the operator last chose in the window's menu, if there is one
// the program speaks; a start with neither --lang nor QUILLON_LANG speaks it.
// Kept under HKEY_CURRENT_USER\Software\Quillon\quillon, value Language.
void ApplySavedLanguage();

class CQuillonWindow final : public DialogControls, public platform::MessageTarget {
  public:
    // `link`: what Connect opens; USB HID to the Tessel unless given.
    explicit CQuillonWindow(HINSTANCE instance, std::optional<LinkTarget> link = std::nullopt);
    // Destroys the window if it still exists; then the logic's engine stops
    // its worker and closes the link.
    ~CQuillonWindow() override;
    CQuillonWindow(const CQuillonWindow&) = delete;
    CQuillonWindow& operator=(const CQuillonWindow&) = delete;

    // Runs the window modally until the operator closes it; IDOK or IDCANCEL,
    // or -1 when the window could not be made.
    INT_PTR RunModal();
    // Makes the window without running it (for tests); null on failure.
    HWND CreateModeless(bool visible);
    HWND Window() const { return m_hwnd; }
    CQuillonDlg& Logic() { return *m_dlg; }
    // What choosing a language in the system menu does: the window speaks it
    // from now on, and the next start remembers it.
    void ChooseLanguage(const std::string& language);

    // DialogControls, on the window thread.
    void EnableButton(int id, bool enable) override;
    bool IsButtonEnabled(int id) const override;
    void SetButtonText(int id, const std::string& text) override;
    void SetLogText(const std::string& text) override;
    void SetLogCaret(int position) override;
    void SetProgressRange(std::int32_t maximum) override;
    void SetProgressPosition(std::int32_t position) override;
    void StartTimer(std::uintptr_t id, int periodMs) override;
    void ShowAbout() override;
    platform::WindowHandle Handle() const override { return m_handle; }

    // MessageTarget, from any thread: posts an owned copy to the dialog.
    void Deliver(platform::WindowMessage&& message) override;

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hwnd);
    void OnDestroy();
    void AddAboutToSystemMenu();
    void AddLanguagesToSystemMenu(HMENU menu);
    bool PaintMinimized();

    HINSTANCE m_instance;
    HWND m_hwnd = nullptr;
    HICON m_hIcon = nullptr;       // shared icon: never destroyed
    HICON m_hSmallIcon = nullptr;  // shared icon: never destroyed
    bool m_modal = false;
    // The log as last written, so that writing the same text again keeps the
    // operator's scroll position and selection.
    std::string m_logText;
    platform::FileChooser m_previousChooser;
    platform::MessageBoxHandler m_previousBoxHandler;
    std::unique_ptr<CQuillonDlg> m_dlg;
    platform::WindowHandle m_handle = platform::NO_WINDOW;
};

}  // namespace quillon::win32
