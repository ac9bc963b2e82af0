#pragma once
// The Qt window in the operator's run (tests/support/operator_run.h): how it
// is waited on, read and clicked, with Qt's event loop running. Shared by the
// window's tests and the screenshot program.

#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <functional>

#include "support/operator_run.h"
#include "ui/qt/quillon_window.h"
#include "ui_quillon.h"

namespace quillon::test {

inline QString PaneText(const qt::CQuillonWindow& window) {
    return window.Form().consoleEdit->toPlainText();
}

inline bool PaneEndsWith(const qt::CQuillonWindow& window, const char* line) {
    return PaneText(window).endsWith(QString::fromUtf8(line) + QLatin1Char('\n'));
}

template <>
struct WindowDriver<qt::CQuillonWindow> {
    using Window = qt::CQuillonWindow;
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
        return QTest::qWaitFor(done, timeoutMs);
    }
    static bool Enabled(const Window& window, int id) { return window.Button(id)->isEnabled(); }
    static void Click(Window& window, int id) {
        QTest::mouseClick(window.Button(id), Qt::LeftButton);
    }
    static bool ButtonTextIs(const Window& window, int id, const char* text) {
        return window.Button(id)->text() == QString::fromUtf8(text);
    }
    static bool PaneEndsWith(const Window& window, const char* line) {
        return test::PaneEndsWith(window, line);
    }
    static bool ProgressFull(const Window& window) {
        const QProgressBar* bar = window.Form().progressBar;
        return bar->value() == bar->maximum();
    }
};

}  // namespace quillon::test
