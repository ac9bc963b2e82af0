#include "platform/file_chooser.h"

#include <utility>

namespace quillon::platform {
namespace {
// Touched only from the window thread, like the dialog it stands for.
FileChooser& InstalledChooser() {
    static FileChooser chooser;
    return chooser;
}
}  // namespace

FileChooser SetFileChooser(FileChooser chooser) {
    return std::exchange(InstalledChooser(), std::move(chooser));
}

std::optional<std::string> ChooseOpenFile(const OpenFileRequest& request) {
    const FileChooser& chooser = InstalledChooser();
    if (!chooser) {
        return std::nullopt;
    }
    return chooser(request);
}

}  // namespace quillon::platform
