// Renders the window offscreen after a full run against the simulated Tessel
// on the virtual HID bus, for the README's picture, in the language
// QUILLON_LANG names (Spanish without it):
//   quillon_qt_screenshot OUT.png FILE.hex [ABOUT.png]

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>

#include "i18n/catalogue.h"
#include "operator_run.h"
#include "platform/virtual/recording_message_box.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: quillon_qt_screenshot OUT.png FILE.hex [ABOUT.png]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (std::string error; !quillon::i18n::ApplyAskedLanguage(std::nullopt, &error)) {
        std::fprintf(stderr, "quillon_qt_screenshot: %s\n", error.c_str());
        return 2;
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);

    using namespace quillon;
    // Paced as a full-speed USB HID link is, so that the bar moves as it would.
    test::TesselOnBus tessel({.reportIntervalMs = 1});
    qt::CQuillonWindow window;
    platform::RecordingFileChooser chooser;
    platform::RecordingMessageBox boxes;
    window.show();
    if (!test::StartRun(window, chooser, argv[2]) || !test::WaitForVerification(window)) {
        std::fprintf(stderr, "quillon_qt_screenshot: the run did not end verified:\n%s",
                     qPrintable(test::PaneText(window)));
        for (const auto& box : boxes.Shown()) {
            std::fprintf(stderr, "box: %s\n", box.text.c_str());
        }
        return 1;
    }
    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "quillon_qt_screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc == 4) {
        QDialog* about = window.Form().aboutDialog;
        QTimer::singleShot(100, about, [about, path = QString::fromLocal8Bit(argv[3])] {
            about->grab().save(path);
            about->accept();
        });
        window.ShowAbout();
    }
    return 0;
}
