/*
 * Carries the program's UTF-8 requests to the wide Win32 dialogs: text is widened on the way in,
 * and the chosen path is narrowed on the way out.
 */
#include "ui/win32/win32_dialogs.h"

#include <commdlg.h>

#include <cstddef>
#include <vector>

namespace quillon::win32 {

std::string OpenDialogFilter(const platform::OpenFileRequest& request) {
    std::string filter;
    for (const platform::FileFilter& f : request.filters) {
        filter += f.description;
        filter += '\0';
        filter += f.pattern;
        filter += '\0';
    }
    // One filter "Hex" with "*.hex" gives 3 + 1 + 5 + 1 bytes and this closing zero, 11 in all.
    filter += '\0';
    return filter;
}

std::optional<std::string> ChooseFileWithWin32(const platform::OpenFileRequest& request) {
    const std::wstring filter = Widen(OpenDialogFilter(request));
    const std::wstring extension = Widen(request.defaultExtension);
    std::vector<wchar_t> path(32768, L'\0');
    const std::wstring initial = Widen(request.initialName);
    // The dialog reads the initial name from this buffer and writes the path over it. copy() adds
    // no terminator, so it stops one short and the zero fill ends the string.
    initial.copy(path.data(), path.size() - 1);

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = GetActiveWindow();
    dialog.lpstrFilter = request.filters.empty() ? nullptr : filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // Cancelling and a failed dialog both return zero, so the caller gets nullopt for either.
    if (!GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    return Narrow(path.data());
}

void ShowMessageBoxWithWin32(const platform::MessageBoxRequest& request) {
    const std::wstring text = Widen(request.text);
    const std::wstring caption = Widen(request.caption);
    UINT type = MB_OK | MB_TASKMODAL;
    if (request.icon == platform::MessageIcon::Error) {
        type |= MB_ICONERROR;
    }
    // With a null caption Windows shows its default title.
    MessageBoxW(nullptr, text.c_str(), request.caption.empty() ? nullptr : caption.c_str(), type);
}

}  // namespace quillon::win32
