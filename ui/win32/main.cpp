// quillon.exe: the operator's window on Windows.

#include <sstream>
#include <string>

#include "platform/utf8.h"
#include "ui/command_line.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/win32_dialogs.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <commctrl.h>
#include <windows.h>

namespace {

// A window program has no console of its own: what --help, --version or a
// bad argument say goes to a standard handle the caller gave it, or else into
// a message box.
void Tell(const std::string& text, DWORD stdHandle, UINT icon) {
    if (text.empty()) {
        return;
    }
    HANDLE handle = GetStdHandle(stdHandle);
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        return;
    }
    MessageBoxW(nullptr, quillon::win32::Widen(text).c_str(), L"quillon", MB_OK | icon);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    std::ostringstream out;
    std::ostringstream err;
    quillon::platform::Utf8Arguments arguments(__argc, __argv);
    const quillon::CommandLine command =
        quillon::ParseCommandLine(arguments.Count(), arguments.Values(), out, err);
    if (command.exitCode) {
        Tell(out.str(), STD_OUTPUT_HANDLE, MB_ICONINFORMATION);
        Tell(err.str(), STD_ERROR_HANDLE, MB_ICONERROR);
        return *command.exitCode;
    }
    if (!command.languageAsked) {
        quillon::win32::ApplySavedLanguage();
    }
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&controls);

    quillon::win32::CQuillonWindow window(instance, command.link);
    window.RunModal();  // its result is not looked at
    return 0;
}
