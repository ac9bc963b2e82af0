#include "ui/win32/win32_dialogs.h"

#include <commdlg.h>

#include <cstddef>
#include <vector>

namespace quillon::win32 {

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), wide);
    return out;
}

std::string OpenDialogFilter(const platform::OpenFileRequest& request) {
    std::string filter;
    for (const platform::FileFilter& f : request.filters) {
        filter += f.description;
        filter += '\0';
        filter += f.pattern;
        filter += '\0';
    }
    filter += '\0';
    return filter;
}

std::optional<std::string> ChooseFileWithWin32(const platform::OpenFileRequest& request) {
    const std::string filter = OpenDialogFilter(request);
    std::vector<char> path(32768, '\0');
    request.initialName.copy(path.data(), path.size() - 1);

    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = GetActiveWindow();
    dialog.lpstrFilter = request.filters.empty() ? nullptr : filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrDefExt =
        request.defaultExtension.empty() ? nullptr : request.defaultExtension.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameA(&dialog)) {
        return std::nullopt;
    }
    return std::string(path.data());
}

void ShowMessageBoxWithWin32(const platform::MessageBoxRequest& request) {
    const std::wstring text = Widen(request.text);
    const std::wstring caption = Widen(request.caption);
    UINT type = MB_OK | MB_TASKMODAL;
    if (request.icon == platform::MessageIcon::Error) {
        type |= MB_ICONERROR;
    }
    MessageBoxW(nullptr, text.c_str(), request.caption.empty() ? nullptr : caption.c_str(), type);
}

}  // namespace quillon::win32
