#pragma once
// The platform seams' Win32 backings for the window program: the operator's
// open-file dialog and the message box.

#include <optional>
#include <string>

#include "platform/file_chooser.h"
#include "platform/message_box.h"
#include "platform/win32/utf16.h"

// After the project's headers, whose constants <windows.h> would shadow.
#include <windows.h>

namespace quillon::win32 {

// UTF-8 to UTF-16 for the wide calls.
using platform::Narrow;
using platform::Widen;

// "Description\0pattern\0" for each filter and a closing zero: the filter
// string the common open dialog reads.
std::string OpenDialogFilter(const platform::OpenFileRequest& request);

// The common open dialog, owned by the thread's active window so that the
// window waits for it. The path is in UTF-8, as the engine takes it.
std::optional<std::string> ChooseFileWithWin32(const platform::OpenFileRequest& request);

// MessageBox with no owner window, and MB_TASKMODAL so that the thread's
// windows wait for it as they would for an owned box.
void ShowMessageBoxWithWin32(const platform::MessageBoxRequest& request);

}  // namespace quillon::win32
