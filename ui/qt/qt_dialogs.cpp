/*
 * Answers the platform's requests for a file and for a message box with modal Qt dialogs,
 * converting between the requests' std::string and QString on the way; both calls block until the
 * operator closes the dialog.
 */
#include "ui/qt/qt_dialogs.h"

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace quillon::qt {

QString NameFilters(const platform::OpenFileRequest& request) {
    QStringList filters;
    for (const platform::FileFilter& filter : request.filters) {
        QString patterns = QString::fromStdString(filter.pattern);
        // A file dialog filter separates patterns with ';', Qt with spaces.
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        QString description = QString::fromStdString(filter.description);
        // Qt takes the patterns from the parentheses, so a description that already has some is
        // left as it is. "HEX files" with "*.hex;*.h86" becomes "HEX files (*.hex *.h86)".
        if (!description.contains(QLatin1Char('('))) {
            description += QStringLiteral(" (") + patterns + QLatin1Char(')');
        }
        filters << description;
    }
    return filters.join(QStringLiteral(";;"));
}

std::optional<std::string> ChooseFileWithQt(const platform::OpenFileRequest& request) {
    QFileDialog dialog(nullptr);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(NameFilters(request));
    dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
    if (!request.initialName.empty()) {
        dialog.selectFile(QString::fromStdString(request.initialName));
    }
    // exec() has to run first, as the selection is read only after it was accepted; the empty
    // check guards constFirst() below. Cancelling gives nullopt, not an empty path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    // The engine opens the path with fopen: the file system's own encoding.
    return QFile::encodeName(dialog.selectedFiles().constFirst()).toStdString();
}

void ShowMessageBoxWithQt(const platform::MessageBoxRequest& request) {
    // An empty caption is replaced here, before the box is built.
    const QString caption = request.caption.empty() ? QString::fromUtf8(DEFAULT_BOX_CAPTION)
                                                    : QString::fromStdString(request.caption);
    // Any icon other than Error is shown as no icon at all.
    QMessageBox box(
        request.icon == platform::MessageIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
        caption, QString::fromStdString(request.text), QMessageBox::Ok, nullptr);
    box.exec();
}

}  // namespace quillon::qt
