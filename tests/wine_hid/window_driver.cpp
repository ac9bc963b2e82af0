// Drives a running quillon.exe from another process, as the operator would:
// Conectar, Abrir archivo Hex (typing the file's path into the system's open
// dialog), Programar; then waits for "Verificación correcta" and holds the
// window for its picture.
//   window_driver FILE.hex SIGNAL_DIR
// It must run on the window's desktop (FindWindow sees no other). FILE.hex
// is a Windows path. Once verified it writes SIGNAL_DIR/main.ready
// ("WIDTHxHEIGHT+X+Y", the window's place as a crop takes it), waits for
// SIGNAL_DIR/main.taken and closes the window. Exit 0 when all went so; 1
// with a line naming the step that did not, and the log pane; the code also
// goes to SIGNAL_DIR/driver.rc.
// Built on its own by scripts/wine-hid-stage.sh; only <windows.h> is used,
// since the window's own headers are not needed to press its buttons.

#include <cstdio>
#include <string>

#include <windows.h>

#include <commctrl.h>

namespace {

// ui/win32/resource_ids.h
constexpr int kOpenHex = 1000;
constexpr int kProgress = 1005;
constexpr int kConsole = 1006;
constexpr int kConnect = 1012;
constexpr int kProgram = 1016;
// The file name box of the open dialog: a combo box on Windows (cmb13), an
// edit box in some of Wine's templates (edt1).
constexpr int kFileNameCombo = 0x47C;
constexpr int kFileNameEdit = 0x480;

constexpr wchar_t kCaption[] = L"Tessel Bootloader V1.2";

std::string g_signals;
// Started through explorer, the driver has no standard handles of the
// script's: its lines go to SIGNAL_DIR/driver.log.
std::FILE* g_log = stderr;

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Polls `done` every 50 ms until it holds or the time is up.
template <typename Done>
bool WaitUntil(Done done, int timeoutMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (!done()) {
        if (GetTickCount64() >= end) {
            return false;
        }
        Sleep(50);
    }
    return true;
}

// Another process's control: GetWindowText would not ask it, WM_GETTEXT does.
std::wstring Text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 5000, &got)) {
        return {};
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

bool PaneHas(HWND dialog, const wchar_t* line) {
    return Text(GetDlgItem(dialog, kConsole)).find(line) != std::wstring::npos;
}

bool PaneEndsWith(HWND dialog, const std::wstring& line) {
    const std::wstring text = Text(GetDlgItem(dialog, kConsole));
    const std::wstring end = line + L"\r\n";
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The notice a clicked button gives its dialog, posted, not sent: Abrir
// archivo Hex runs the open dialog's own loop inside its click.
bool Press(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    if (!WaitUntil([button] { return IsWindowEnabled(button) != FALSE; }, 30000)) {
        return false;
    }
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(button)) != FALSE;
}

struct Search {
    HWND owner;
    HWND found;
};

BOOL CALLBACK FindOwned(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (window != search->owner && GetWindow(window, GW_OWNER) == search->owner &&
        IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND OwnedDialog(HWND owner) {
    Search search{owner, nullptr};
    EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

BOOL CALLBACK PrintChild(HWND window, LPARAM) {
    const std::wstring text = Text(window);
    if (!text.empty()) {
        std::fprintf(g_log, "window_driver:     \"%ls\"\n", text.c_str());
    }
    return TRUE;
}

// What else is on the desktop: a message box says why a step failed.
BOOL CALLBACK PrintWindow(HWND window, LPARAM) {
    if (!IsWindowVisible(window)) {
        return TRUE;
    }
    wchar_t type[64] = {};
    GetClassNameW(window, type, 64);
    std::fprintf(g_log, "window_driver: window %ls \"%ls\"\n", type, Text(window).c_str());
    if (std::wstring(type) == L"#32770") {
        EnumChildWindows(window, PrintChild, 0);
    }
    return TRUE;
}

int Fail(HWND dialog, const char* step) {
    std::fprintf(g_log, "window_driver: %s\n", step);
    if (dialog != nullptr) {
        const std::wstring connect = Text(GetDlgItem(dialog, kConnect));
        const std::wstring pane = Text(GetDlgItem(dialog, kConsole));
        std::fprintf(g_log,
                     "window_driver: the first button says \"%ls\"; the log pane holds:\n%ls\n",
                     connect.c_str(), pane.c_str());
    }
    EnumWindows(PrintWindow, 0);
    if (dialog != nullptr) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);  // nothing of this run lingers into the next
    }
    return 1;
}

// Written whole under another name first, so that the script never reads
// half a file.
bool SayReady(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const std::string path = g_signals + "/main.ready";
    std::FILE* f = std::fopen((path + ".part").c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written =
        std::fprintf(f, "%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top) > 0;
    return std::fclose(f) == 0 && written &&
           MoveFileExA((path + ".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int Drive(const std::string& hex) {
    HWND dialog = nullptr;
    if (!WaitUntil([&dialog] { return (dialog = FindWindowW(nullptr, kCaption)) != nullptr; },
                   60000)) {
        return Fail(nullptr, "no quillon window");
    }
    // Sent, so that it is known to have been handled: Conectar returns once
    // the link is open and the version request is on its way.
    if (!WaitUntil([dialog] { return IsWindowVisible(dialog) != FALSE; }, 30000)) {
        return Fail(dialog, "the window never showed");
    }
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(kConnect, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dialog, kConnect)),
                             SMTO_ABORTIFHUNG, 30000, &ignored)) {
        std::fprintf(g_log, "window_driver: Conectar not handled, error %lu\n", GetLastError());
        return Fail(dialog, "Conectar was not handled");
    }
    if (!WaitUntil([dialog] { return Text(GetDlgItem(dialog, kConnect)) == L"Desconectar"; },
                   30000)) {
        return Fail(dialog, "Conectar did not connect");
    }

    std::fprintf(g_log, "window_driver: connected\n");
    if (!Press(dialog, kOpenHex)) {
        return Fail(dialog, "Abrir archivo Hex stayed disabled");
    }
    HWND chooser = nullptr;
    if (!WaitUntil([&] { return (chooser = OwnedDialog(dialog)) != nullptr; }, 30000)) {
        return Fail(dialog, "no open dialog");
    }
    HWND name = GetDlgItem(chooser, kFileNameCombo);
    if (name == nullptr) {
        name = GetDlgItem(chooser, kFileNameEdit);
    }
    if (name == nullptr) {
        return Fail(dialog, "no file name box in the open dialog");
    }
    SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(hex.c_str()));
    PostMessageW(chooser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(chooser, IDOK)));
    if (!WaitUntil([dialog] { return PaneHas(dialog, L"Archivo Hex abierto correctamente"); },
                   30000)) {
        return Fail(dialog, "the HEX file did not open");
    }

    std::fprintf(g_log, "window_driver: file opened\n");
    if (!Press(dialog, kProgram) ||
        !WaitUntil([dialog] { return PaneEndsWith(dialog, L"Verificaci\u00f3n correcta"); },
                   120000)) {
        return Fail(dialog, "no \"Verificaci\u00f3n correcta\" after Programar");
    }
    std::fprintf(g_log, "window_driver: verified\n");
    // The bar is filled by the window's progress timer, a moment later.
    HWND bar = GetDlgItem(dialog, kProgress);
    if (!WaitUntil(
            [bar] {
                return SendMessageW(bar, PBM_GETPOS, 0, 0) ==
                       SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
            },
            10000)) {
        return Fail(dialog, "the progress bar never filled");
    }
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::fprintf(g_log, "window_driver: bar full\n");
    if (!SayReady(dialog)) {
        return Fail(dialog, "could not write main.ready");
    }
    // The guest takes pictures until two in a row are the same, each an
    // ImageMagick run under emulation: on a busy machine that took over 60 s.
    if (!WaitUntil([] { return Exists(g_signals + "/main.taken"); }, 300000)) {
        return Fail(dialog, "the picture was never taken");
    }
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    std::fprintf(g_log, "window_driver: connected, opened, programmed and verified\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(g_log, "usage: window_driver FILE.hex SIGNAL_DIR\n");
        return 2;
    }
    g_signals = argv[2];
    if (std::FILE* log = std::fopen((g_signals + "/driver.log").c_str(), "w")) {
        g_log = log;
        std::setvbuf(g_log, nullptr, _IONBF, 0);
    }
    const int rc = Drive(argv[1]);
    if (g_log != stderr && std::fclose(g_log) != 0) {
        return 1;
    }
    // Started through explorer, on the window's desktop, the exit code does
    // not come back to the script: this file carries it.
    if (std::FILE* f = std::fopen((g_signals + "/driver.rc").c_str(), "wb")) {
        const bool written = std::fprintf(f, "%d\n", rc) > 0;
        if (std::fclose(f) != 0 || !written) {
            return 1;
        }
    }
    return rc;
}
