#pragma once
// The operator's open-file dialog. Each front end installs its own chooser:
// the Qt window a QFileDialog, the terminal the path from its command line,
// the tests a recording fake. With none installed, every request is treated
// as a cancelled dialog.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::platform {

struct FileFilter {
    std::string description;  // shown to the operator, e.g. "Hex File (*.hex)"
    std::string pattern;      // e.g. "*.hex"
};

struct OpenFileRequest {
    std::vector<FileFilter> filters;
    std::string defaultExtension;  // empty: none is appended
    std::string initialName;       // empty: the dialog starts blank
};

// Returns the full path the operator confirmed, or nothing when the dialog
// was cancelled.
using FileChooser = std::function<std::optional<std::string>(const OpenFileRequest&)>;

// Installs the chooser used by ChooseOpenFile and returns the previous one.
FileChooser SetFileChooser(FileChooser chooser);

// Runs the installed chooser modally on the calling (window) thread.
std::optional<std::string> ChooseOpenFile(const OpenFileRequest& request);

}  // namespace quillon::platform
