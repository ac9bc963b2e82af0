#pragma once
// The platform seams' Qt backings: the operator's open-file dialog and the
// message box, both without a parent window.

#include <QString>

#include "platform/file_chooser.h"
#include "platform/message_box.h"

namespace quillon::qt {

// "Description (*.a *.b)" for each filter, the form QFileDialog reads.
QString NameFilters(const platform::OpenFileRequest& request);

std::optional<std::string> ChooseFileWithQt(const platform::OpenFileRequest& request);
void ShowMessageBoxWithQt(const platform::MessageBoxRequest& request);

// The caption a box gets when it is given none.
inline constexpr const char* DEFAULT_BOX_CAPTION = "Error";

}  // namespace quillon::qt
