// quillon: the operator's window.

#include <QApplication>
#include <iostream>

#include "ui/command_line.h"
#include "ui/qt/quillon_window.h"

int main(int argc, char** argv) {
    const quillon::CommandLine command =
        quillon::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (command.exitCode) {
        return *command.exitCode;
    }
    if (!command.languageAsked) {
        quillon::qt::ApplySavedLanguage();
    }
    // Every argument was ours: Qt gets only the program's name.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    quillon::qt::CQuillonWindow window(command.link);
    window.exec();
    return 0;
}
