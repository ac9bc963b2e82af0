#include "ui/win32/quillon_window.h"

#include <utility>

#include "i18n/catalogue.h"
#include "platform/win32/native_window.h"
#include "ui/resource.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/win32_dialogs.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <commctrl.h>

namespace quillon::win32 {
namespace {

// The resource compiler reads the ids from a plain C header of their own.
static_assert(QUILLON_IDD_ABOUT_DIALOG == IDD_ABOUT_DIALOG);
static_assert(QUILLON_IDS_ABOUT_MENU == IDS_ABOUT_MENU);
static_assert(QUILLON_IDD_MAIN_DIALOG == IDD_MAIN_DIALOG);
static_assert(QUILLON_IDI_MAIN == IDI_MAIN);
static_assert(QUILLON_IDC_OPEN_HEX == IDC_OPEN_HEX);
static_assert(QUILLON_IDC_PROGRESS == IDC_PROGRESS);
static_assert(QUILLON_IDC_CONSOLE == IDC_CONSOLE);
static_assert(QUILLON_IDC_CONNECT == IDC_CONNECT);
static_assert(QUILLON_IDC_PROGRAM == IDC_PROGRAM);

// Centres `window` over `over`, or over the work area when there is none,
// as the class library does for a dialog whose template says 0, 0.
void Centre(HWND window, HWND over) {
    RECT area{};
    if (over != nullptr) {
        GetWindowRect(over, &area);
    } else {
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    }
    RECT own{};
    GetWindowRect(window, &own);
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            Centre(hwnd, GetParent(hwnd));
            return TRUE;
        case WM_COMMAND:
            // OK, Esc and the close box.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(hwnd, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

constexpr const wchar_t* kSettingsKey = L"Software\\Quillon\\quillon";
constexpr const wchar_t* kLanguageValue = L"Language";

struct LanguageEntry {
    UINT command;
    const char* language;
    const wchar_t* name;  // in the language itself
};
constexpr LanguageEntry kLanguages[] = {{IDM_LANGUAGE_ES, "es", L"Espa\u00f1ol"},
                                        {IDM_LANGUAGE_EN, "en", L"English"}};

}  // namespace

void ApplySavedLanguage() {
    wchar_t saved[16] = {};
    DWORD size = sizeof saved;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kLanguageValue, RRF_RT_REG_SZ, nullptr, saved,
                     &size) != ERROR_SUCCESS) {
        return;
    }
    std::string name;
    for (const wchar_t* c = saved; *c != L'\0'; ++c) {
        name += *c < 0x80 ? static_cast<char>(*c) : '?';
    }
    // A setting from a newer version, say: the default is no worse.
    std::string error;
    i18n::SetLanguage(name, &error);
}

CQuillonWindow::CQuillonWindow(HINSTANCE instance, std::optional<LinkTarget> link)
    : m_instance(instance) {
    // Loaded at the system's sizes from the one 96 x 96 image.
    m_hIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDI_MAIN), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_SHARED));
    m_hSmallIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDI_MAIN), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    m_previousChooser = platform::SetFileChooser(ChooseFileWithWin32);
    m_previousBoxHandler = platform::SetMessageBoxHandler(ShowMessageBoxWithWin32);
    m_dlg = std::make_unique<CQuillonDlg>(*this, std::move(link));
}

CQuillonWindow::~CQuillonWindow() {
    if (m_hwnd != nullptr) {
        DestroyWindow(m_hwnd);  // runs OnDestroy
    }
    // The engine's destructor stops the worker, then closes the link; any
    // post it makes on the way finds no window and is dropped.
    m_dlg.reset();
    platform::SetMessageBoxHandler(std::move(m_previousBoxHandler));
    platform::SetFileChooser(std::move(m_previousChooser));
}

INT_PTR CQuillonWindow::RunModal() {
    m_modal = true;
    return DialogBoxParamA(m_instance, MAKEINTRESOURCEA(IDD_MAIN_DIALOG), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

HWND CQuillonWindow::CreateModeless(bool visible) {
    m_modal = false;
    HWND hwnd = CreateDialogParamA(m_instance, MAKEINTRESOURCEA(IDD_MAIN_DIALOG), nullptr,
                                   DialogProc, reinterpret_cast<LPARAM>(this));
    if (hwnd != nullptr && !visible) {
        ShowWindow(hwnd, SW_HIDE);
    }
    return hwnd;
}

INT_PTR CALLBACK CQuillonWindow::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CQuillonWindow*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
        self->OnInitDialog(hwnd);
        return TRUE;  // the dialog manager focuses the first tab stop
    }
    auto* self = reinterpret_cast<CQuillonWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return FALSE;  // before WM_INITDIALOG: WM_SETFONT and the like
    }
    return self->OnMessage(message, wParam, lParam);
}

void CQuillonWindow::OnInitDialog(HWND hwnd) {
    m_hwnd = hwnd;
    Centre(hwnd, nullptr);
    AddAboutToSystemMenu();
    SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    m_dlg->OnInitDialog();
    if (i18n::CurrentLanguage() != i18n::DEFAULT_LANGUAGE) {
        m_dlg->OnLanguageChange();
    }
    // Last: a post may arrive as soon as the handle exists. The HID link looks
    // the dialog up by its handle to have device notices sent to it.
    m_handle = platform::RegisterWindow(*this);
    platform::win32::SetNativeWindow(m_handle, hwnd);
}

void CQuillonWindow::AddAboutToSystemMenu() {
    HMENU menu = GetSystemMenu(m_hwnd, FALSE);
    char text[64] = {};
    if (menu == nullptr || LoadStringA(m_instance, IDS_ABOUT_MENU, text, sizeof text) <= 0) {
        return;
    }
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, IDM_ABOUT, text);
    AddLanguagesToSystemMenu(menu);
}

void CQuillonWindow::AddLanguagesToSystemMenu(HMENU menu) {
    HMENU languages = CreatePopupMenu();
    if (languages == nullptr) {
        return;
    }
    const std::string current = i18n::CurrentLanguage();
    for (const LanguageEntry& entry : kLanguages) {
        AppendMenuW(languages, MF_STRING | (current == entry.language ? MF_CHECKED : MF_UNCHECKED),
                    entry.command, entry.name);
    }
    // The system menu owns the popup from here on and destroys it with itself.
    AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(languages),
                Widen(i18n::Text(i18n::msg::MENU_LANGUAGE)).c_str());
}

void CQuillonWindow::ChooseLanguage(const std::string& language) {
    std::string error;
    if (!i18n::SetLanguage(language, &error)) {
        return;
    }
    const std::wstring value = Widen(language);
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kLanguageValue, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    m_dlg->OnLanguageChange();
    // The menu anew, its title and its check mark in the new language: the
    // system's own copy back, then ours.
    GetSystemMenu(m_hwnd, TRUE);
    AddAboutToSystemMenu();
}

INT_PTR CQuillonWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_CONNECT:
                    m_dlg->OnConnect();
                    return TRUE;
                case IDC_OPEN_HEX:
                    m_dlg->OnOpenHex();
                    return TRUE;
                case IDC_PROGRAM:
                    m_dlg->OnProgram();
                    return TRUE;
                case IDOK:      // Enter where no push button has the focus
                case IDCANCEL:  // Esc and the close box
                    if (m_modal) {
                        EndDialog(m_hwnd, LOWORD(wParam));
                    } else {
                        DestroyWindow(m_hwnd);
                    }
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_SYSCOMMAND:
            for (const LanguageEntry& entry : kLanguages) {
                if ((wParam & 0xFFF0) == entry.command) {
                    ChooseLanguage(entry.language);
                    return TRUE;
                }
            }
            // Anything but the About entry goes to the system's handling.
            return m_dlg->OnSysCommand(static_cast<std::uint32_t>(wParam)) ? TRUE : FALSE;
        case WM_TIMER:
            m_dlg->OnTimer(wParam);
            return TRUE;
        case WM_QUILLON_POSTED: {
            const std::unique_ptr<platform::WindowMessage> posted(
                reinterpret_cast<platform::WindowMessage*>(lParam));
            if (posted) {
                m_dlg->HandleMessage(std::move(*posted));
            }
            return TRUE;
        }
        case WM_DEVICECHANGE: {
            const std::optional<platform::DeviceBroadcast> device =
                platform::win32::ReadDeviceBroadcast(reinterpret_cast<const void*>(lParam));
            const int result = m_dlg->OnDeviceChange(static_cast<std::uint32_t>(wParam),
                                                     device ? &*device : nullptr);
            // TRUE also grants a query-remove.
            SetWindowLongPtrA(m_hwnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        case WM_PAINT:
            return PaintMinimized() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            // Returned as it is, not through DWLP_MSGRESULT.
            return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_DESTROY:
            OnDestroy();
            return FALSE;
        default:
            return FALSE;
    }
}

bool CQuillonWindow::PaintMinimized() {
    if (!IsIconic(m_hwnd)) {
        return false;
    }
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(m_hwnd, &paint);
    SendMessageA(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT client{};
    GetClientRect(m_hwnd, &client);
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hwnd, &paint);
    return true;
}

void CQuillonWindow::OnDestroy() {
    // After this no post reaches the window; then free the copies still
    // queued for it, which the system would otherwise drop with their payload.
    platform::UnregisterWindow(m_handle);
    platform::win32::SetNativeWindow(m_handle, nullptr);
    m_handle = platform::NO_WINDOW;
    KillTimer(m_hwnd, TIMER_PROGRESS);
    MSG queued{};
    while (PeekMessageA(&queued, m_hwnd, WM_QUILLON_POSTED, WM_QUILLON_POSTED, PM_REMOVE)) {
        delete reinterpret_cast<platform::WindowMessage*>(queued.lParam);
    }
    SetWindowLongPtrA(m_hwnd, GWLP_USERDATA, 0);
    m_hwnd = nullptr;
}

void CQuillonWindow::EnableButton(int id, bool enable) {
    EnableWindow(GetDlgItem(m_hwnd, id), enable ? TRUE : FALSE);
}

bool CQuillonWindow::IsButtonEnabled(int id) const {
    HWND button = GetDlgItem(m_hwnd, id);
    return button != nullptr && IsWindowEnabled(button) != FALSE;
}

void CQuillonWindow::SetButtonText(int id, const std::string& text) {
    SetDlgItemTextW(m_hwnd, id, Widen(text).c_str());
}

void CQuillonWindow::SetLogText(const std::string& text) {
    if (text == m_logText && m_hwnd != nullptr) {
        return;
    }
    m_logText = text;
    SetDlgItemTextW(m_hwnd, IDC_CONSOLE, Widen(text).c_str());
}

void CQuillonWindow::SetLogCaret(int position) {
    // The pane counts characters as the logic does, CR and LF each one.
    SendDlgItemMessageA(m_hwnd, IDC_CONSOLE, EM_SETSEL, static_cast<WPARAM>(position), position);
    SendDlgItemMessageA(m_hwnd, IDC_CONSOLE, EM_SCROLLCARET, 0, 0);
}

void CQuillonWindow::SetProgressRange(std::int32_t maximum) {
    // PBM_SETRANGE packs its limits in 16 bits each; a file's line count can be larger.
    SendDlgItemMessageA(m_hwnd, IDC_PROGRESS, PBM_SETRANGE32, 0, maximum);
}

void CQuillonWindow::SetProgressPosition(std::int32_t position) {
    SendDlgItemMessageA(m_hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CQuillonWindow::StartTimer(std::uintptr_t id, int periodMs) {
    // The same id replaces the running timer.
    SetTimer(m_hwnd, id, static_cast<UINT>(periodMs), nullptr);
}

void CQuillonWindow::ShowAbout() {
    DialogBoxParamA(m_instance, MAKEINTRESOURCEA(IDD_ABOUT_DIALOG), m_hwnd, AboutProc, 0);
}

void CQuillonWindow::Deliver(platform::WindowMessage&& message) {
    // The window owns the copy once it is posted; a post that fails (the
    // window is gone, its queue is full) leaves it here to be freed.
    auto copy = std::make_unique<platform::WindowMessage>(std::move(message));
    if (PostMessageA(m_hwnd, WM_QUILLON_POSTED, copy->message,
                     reinterpret_cast<LPARAM>(copy.get()))) {
        static_cast<void>(copy.release());  // OnMessage or OnDestroy deletes it
    }
    // The analyzer loses the copy once it travels as an integer (LPARAM).
}  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): owned by the posted message

}  // namespace quillon::win32
