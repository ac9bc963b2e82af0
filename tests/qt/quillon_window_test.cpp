// The Qt window, offscreen: the template's layout, how each control call of
// the logic shows, the dialogs it installs, and the operator's runs against
// the simulated Tessel on the virtual HID bus.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "operator_run.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "support/hex_text.h"
#include "support/temp_file.h"
#include "ui/qt/qt_dialogs.h"
#include "ui/qt/quillon_window.h"
#include "ui_quillon.h"

// Readable failure messages for Qt's values; found by argument lookup.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// Prints position, then size: 14,7 190x14.
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) {
    *os << s.width() << 'x' << s.height();
}

namespace quillon {
namespace {

using qt::CQuillonWindow;
using test::PaneText;

// Calls `act` from the event loop until it returns true: the code under test
// is then waiting in a modal dialog's exec(), which `act` examines and ends.
void WhenShown(std::function<bool()> act, int triesLeft = 500) {
    // Must be armed before the call that blocks, since the timer fires only once that call runs an
    // event loop. Tries come 10 ms apart, so the default 500 last about five seconds. Each retry
    // hands on a copy of act, so anything it has to remember between tries must be captured by
    // reference. act has to end the dialog itself before it returns true, because no further try
    // follows.
    QTimer::singleShot(10, [act = std::move(act), triesLeft] {
        if (!act() && triesLeft > 0) {
            WhenShown(act, triesLeft - 1);
        }
    });
}

// Null both when nothing modal is up and when the modal widget is of another type, so a WhenShown
// step can return false and be tried again.
template <typename T>
T* ActiveModal() {
    return qobject_cast<T*>(QApplication::activeModalWidget());
}

// A template rectangle in pixels, worked out here from the font the window
// uses, independently of the window's own conversion.
QRect TemplatePixels(const QFont& font, int x, int y, int width, int height) {
    // A horizontal dialog unit is a quarter of the average letter width, a vertical one an eighth
    // of the font's height. The average is taken over the 52 letters and rounded up to a whole
    // pixel.
    const QFontMetrics metrics(font);
    const double cx = std::ceil(
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0);
    const double cy = metrics.height();
    const auto px = [](int dlu, double base, int per) {
        return static_cast<int>(std::lround(dlu * base / per));
    };
    // The edges are rounded, not the width. With cx at 7, x 14 and width 190 give a left edge of
    // 24.5, rounded to 25, and a right edge of 357, so 332 pixels, where rounding 190 units alone
    // would give 333. The 1 comes off because QRect's second corner is the last pixel inside.
    return QRect(QPoint(px(x, cx, 4), px(y, cy, 8)),
                 QPoint(px(x + width, cx, 4) - 1, px(y + height, cy, 8) - 1));
}

// Gives each test a fresh window with the simulated device already on the bus. Members are
// destroyed in reverse, so the recording dialogs go first, then the window with its worker, and
// the device last.
class WindowTest : public ::testing::Test {
  protected:
    // The device is built here and not in a constructor, where the virtual Pacing() would not yet
    // reach a derived fixture's override.
    void SetUp() override {
        tessel = std::make_unique<test::TesselOnBus>(Pacing());
        window = std::make_unique<CQuillonWindow>();
        window->show();
        window->activateWindow();
        // Key clicks and focus checks need an active window. A failure here ends SetUp, and the
        // test body is then not run.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Installed after the window's own, so that they are the ones asked.
        chooser = std::make_unique<platform::RecordingFileChooser>();
        boxes = std::make_unique<platform::RecordingMessageBox>();
    }
    // Default pacing; a fixture that needs a slower link overrides this.
    virtual sim::LinkPacing Pacing() const { return {}; }

    const Ui::MainDialog& Form() const { return window->Form(); }
    bool Enabled(int id) const { return window->Button(id)->isEnabled(); }

    // Declared in the order they are built; the window goes before the device.
    std::unique_ptr<test::TesselOnBus> tessel;
    std::unique_ptr<CQuillonWindow> window;
    std::unique_ptr<platform::RecordingFileChooser> chooser;
    std::unique_ptr<platform::RecordingMessageBox> boxes;
};

TEST_F(WindowTest, StartsAsTheTemplateSays) {
    EXPECT_EQ(window->windowTitle(), MAIN_CAPTION);
    EXPECT_TRUE(Enabled(IDC_CONNECT));
    EXPECT_FALSE(Enabled(IDC_OPEN_HEX));
    EXPECT_FALSE(Enabled(IDC_PROGRAM));
    EXPECT_EQ(window->Button(IDC_CONNECT)->text(), "Conectar");
    EXPECT_TRUE(PaneText(*window).isEmpty());
    EXPECT_EQ(Form().progressBar->value(), 0);
    for (const QPushButton* button : window->findChildren<QPushButton*>()) {
        // findChildren also goes down into the About box, whose OK button is a default button on
        // purpose. Only buttons in the main window itself must not be, or Enter in the pane would
        // press one.
        if (button->window() == window.get()) {
            EXPECT_FALSE(button->isDefault() || button->autoDefault())
                << button->objectName().toStdString();
        }
    }

    // The controls in the template's order, which is also the tab order.
    const std::vector<QWidget*> order{Form().openHexButton, Form().progressBar, Form().consoleEdit,
                                      Form().connectButton, Form().programButton};
    std::vector<QWidget*> children;
    // Direct children come in the order they were added to the window. Those that are windows of
    // their own, such as dialogs, are not controls of the template and are left out.
    for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow()) {
            children.push_back(child);
        }
    }
    EXPECT_EQ(children, order);
    std::vector<QWidget*> tabs;
    // The focus chain is a ring, so the walk ends when it is back at the window. It also passes
    // through inner parts of the controls, which the parent check drops. The progress bar takes no
    // Tab focus and is therefore missing from the expected list.
    for (QWidget* w = window->nextInFocusChain(); w != window.get(); w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && w->parentWidget() == window.get()) {
            tabs.push_back(w);
        }
    }
    EXPECT_EQ(tabs, (std::vector<QWidget*>{Form().openHexButton, Form().consoleEdit,
                                           Form().connectButton, Form().programButton}));

    const QFont font = window->font();
    // The pixel checks below are worked out from this font, so it is checked first: a substituted
    // font fails here by name.
    EXPECT_EQ(font.family(), "DejaVu Sans");
    EXPECT_EQ(font.pointSize(), 8);
    EXPECT_EQ(Form().connectButton->geometry(), TemplatePixels(font, 14, 7, 190, 14));
    EXPECT_EQ(Form().consoleEdit->geometry(), TemplatePixels(font, 12, 77, 192, 106));
    EXPECT_EQ(window->size(), TemplatePixels(font, 0, 0, 211, 190).size());

    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    EXPECT_FALSE(window->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // Centres are whole pixels, so each axis may be off by one; the limit of 2 is the sum of both.
    const QPoint offCentre =
        window->frameGeometry().center() - window->screen()->availableGeometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 2);
    EXPECT_FALSE(window->windowIcon().isNull());
}

TEST_F(WindowTest, LogPaneLinesAndCaret) {
    window->SetLogText("ab\r\ncd\r\n");
    EXPECT_EQ(PaneText(*window), "ab\ncd\n");
    // Positions count CR and LF, as an edit control does; the pane has one
    // line break for the two.
    const struct {
        // The text has 8 characters with CR and LF but 6 in the pane. Position 3 lies between the
        // first CR and LF and shows as 2, the end of "ab"; 4 is the "c" and shows as 3; 7 lies
        // inside the second pair and shows as 5. 0x7FFF is past the end and stops at 6.
        int position, shown;
    } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 3}, {7, 5}, {8, 6}, {0x7FFF, 6}};
    QPlainTextEdit* pane = Form().consoleEdit;
    for (const auto& c : cases) {
        window->SetLogCaret(c.position);
        EXPECT_EQ(pane->textCursor().position(), c.shown) << c.position;
        EXPECT_FALSE(pane->textCursor().hasSelection()) << c.position;
    }

    // Through the logic, more lines than the pane shows: the last one is in view.
    for (int i = 0; i < 200; ++i) {
        // The accented letter also checks that UTF-8 text reaches the pane intact.
        window->Logic().AppendConsoleLine("línea " + std::to_string(i));
    }
    EXPECT_TRUE(PaneText(*window).endsWith("línea 198\nlínea 199\n"));
    EXPECT_FALSE(PaneText(*window).contains('\r'));
    QScrollBar* scroll = pane->verticalScrollBar();
    EXPECT_GT(scroll->value(), 0);
    // A scroll bar off zero does not prove that the last line is visible, so the caret's own
    // rectangle is checked against the viewport.
    EXPECT_TRUE(pane->viewport()->rect().contains(pane->cursorRect()))
        << scroll->value() << " of " << scroll->maximum();
    // Moving the caret scrolls both ways: back at 0, the top is in view again.
    window->SetLogCaret(0);
    EXPECT_EQ(scroll->value(), 0);
}

TEST_F(WindowTest, ProgressBarClampsAsAProgressControl) {
    const struct {
        // The steps build on one another, and an empty field leaves that setting as the step
        // before left it. After 4464 of 4464, a range of 10 alone pulls the value down to 10.
        std::optional<std::int32_t> range;
        std::optional<std::int32_t> position;
        int value;
    } steps[] = {
        {100, 50, 50},      {std::nullopt, 150, 100}, {std::nullopt, -5, 0},
        {4464, 4464, 4464}, {10, std::nullopt, 10},  // a narrower range pulls the position in
        {0, 5, 0},          {70000, 69999, 69999},   // a line count past 16 bits

    };
    QProgressBar* bar = Form().progressBar;
    for (const auto& s : steps) {
        // Range before position, as a position is clamped to the range in force: 69999 set first
        // would be cut to the range of an earlier step.
        if (s.range) {
            window->SetProgressRange(*s.range);
        }
        if (s.position) {
            window->SetProgressPosition(*s.position);
        }
        EXPECT_EQ(bar->value(), s.value) << s.range.value_or(0) << "/" << s.position.value_or(0);
        EXPECT_EQ(bar->minimum(), 0);
        // QProgressBar shows its busy indicator when minimum and maximum are both 0, so a range of
        // 0 must still leave a maximum above 0.
        EXPECT_GT(bar->maximum(), 0) << "never Qt's busy indicator";
    }
}

TEST_F(WindowTest, ProgressTimerCallsTheLogicAndIsReplaced) {
    // 7 of 7 differs from what the logic will show, so the change to 100 proves that the timer
    // fired.
    window->SetProgressRange(7);
    window->SetProgressPosition(7);
    window->StartTimer(TIMER_PROGRESS, 5000);
    // Same timer id, so this must replace the 5000 ms timer. Were both kept, the loop below would
    // count two and meet the wrong interval.
    window->StartTimer(TIMER_PROGRESS, 20);
    int running = 0;
    // Stopped timers may remain as children of the window; only running ones count.
    for (const QTimer* timer : window->findChildren<QTimer*>()) {
        if (timer->isActive()) {
            ++running;
            EXPECT_EQ(timer->interval(), 20);
        }
    }
    EXPECT_EQ(running, 1);
    // Before any request the logic shows the bar's own default, 0 of 100.
    EXPECT_TRUE(QTest::qWaitFor([this] { return Form().progressBar->maximum() == 100; }, 2000));
    EXPECT_EQ(Form().progressBar->value(), 0);
}

TEST_F(WindowTest, EnterInThePaneNeitherClosesNorPresses) {
    Form().consoleEdit->setFocus();
    // Return and the keypad's Enter are different keys to Qt, so both are tried. The empty pane
    // afterwards also shows that neither typed a line break into it.
    QTest::keyClick(Form().consoleEdit, Qt::Key_Return);
    QTest::keyClick(Form().consoleEdit, Qt::Key_Enter);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(PaneText(*window).isEmpty()) << "Connect was not pressed";
}

TEST_F(WindowTest, AboutBoxFromF1AndTheContextMenu) {
    const struct {
        const char* way;
        std::function<void(CQuillonWindow&)> open;
    } ways[] = {
        {"F1", [](CQuillonWindow& w) { QTest::keyClick(&w, Qt::Key_F1); }},
        {"context menu",
         [](CQuillonWindow& w) {
             // Armed before the event is sent, because the menu may hold that call until it
             // closes. A menu is a popup and not a modal widget, so ActiveModal would not find it.
             WhenShown([] {
                 auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                 if (menu == nullptr) {
                     return false;
                 }
                 for (QAction* action : menu->actions()) {
                     if (action->text() == ABOUT_MENU_TEXT) {
                         // Return triggers the active entry, so About is made active first.
                         menu->setActiveAction(action);
                     }
                 }
                 QTest::keyClick(menu, Qt::Key_Return);
                 return true;
             });
             const QPoint at(5, 5);
             QContextMenuEvent event(QContextMenuEvent::Mouse, at, w.mapToGlobal(at));
             QApplication::sendEvent(&w, &event);
         }},
    };
    for (const auto& w : ways) {
        int shown = 0;
        // Already armed while the context menu is open: it keeps returning false until the About
        // box is the active modal widget.
        WhenShown([&] {
            QDialog* about = ActiveModal<QDialog>();
            if (about != Form().aboutDialog) {
                return false;
            }
            ++shown;
            EXPECT_EQ(about->windowTitle(), ABOUT_CAPTION);
            EXPECT_EQ(Form().aboutVersion->text(), ABOUT_VERSION_TEXT);
            EXPECT_EQ(Form().aboutVersion->textFormat(), Qt::PlainText);
            EXPECT_EQ(Form().aboutSecondLine->text(), ABOUT_SECOND_LINE);
            EXPECT_FALSE(Form().aboutIcon->pixmap().isNull());
            // A label cuts off text wider than itself, so both lines are measured in the label's
            // own font.
            for (const QLabel* label : {Form().aboutVersion, Form().aboutSecondLine}) {
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
                    << label->text().toStdString() << " fits its box";
            }
            // Measured with the About box's font, which is the one its units depend on.
            EXPECT_EQ(Form().aboutOkButton->geometry(),
                      TemplatePixels(about->font(), 178, 7, 50, 16));
            // Enter presses the default button, OK.
            QTest::keyClick(about, Qt::Key_Return);
            return true;
        });
        w.open(*window);
        // Checked straight after open returns, so the box must have been shown and closed within
        // that call, and only once.
        EXPECT_EQ(shown, 1) << w.way;
        EXPECT_FALSE(Form().aboutDialog->isVisible()) << w.way;
    }
}

TEST_F(WindowTest, QtDialogsWhileTheWindowLives) {
    boxes.reset();
    chooser.reset();  // the window's own dialogs answer again

    // An empty caption is shown as "Error"; a given one is kept as it is.
    const struct {
        platform::MessageIcon icon;
        const char* caption;
        QMessageBox::Icon shownIcon;
        const char* shownCaption;
    } cases[] = {{platform::MessageIcon::Error, "", QMessageBox::Critical, "Error"},
                 {platform::MessageIcon::None, "Quillon", QMessageBox::NoIcon, "Quillon"}};
    for (const auto& c : cases) {
        // Capturing the row by reference works because ShowMessageBox does not return until the
        // click below has closed the box.
        WhenShown([&] {
            QMessageBox* box = ActiveModal<QMessageBox>();
            if (box == nullptr) {
                return false;
            }
            EXPECT_EQ(box->icon(), c.shownIcon);
            EXPECT_EQ(box->windowTitle(), c.shownCaption);
            EXPECT_EQ(box->text(), "Tessel no conectado");
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            EXPECT_EQ(box->parentWidget(), nullptr);
            box->button(QMessageBox::Ok)->click();
            return true;
        });
        platform::ShowMessageBox("Tessel no conectado", c.caption, c.icon);
    }

    // In a folder of its own, so that the dialog lists nothing that other
    // tests are making and removing meanwhile.
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The dialog is in ExistingFile mode, which accepts only a file that is there, so the file is
    // written and closed before the dialog opens.
    const std::string path = folder.filePath(QStringLiteral("one.hex")).toStdString();
    { std::ofstream(path) << ":00000001FF\n"; }
    // 6000 tries, 10 ms apart, allow at least a minute instead of the default five seconds.
    WhenShown(
        [&] {
            QFileDialog* dialog = ActiveModal<QFileDialog>();
            if (dialog == nullptr) {
                return false;
            }
            EXPECT_EQ(dialog->nameFilters(), QStringList{"Hex File (*.hex)"});
            EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
            EXPECT_EQ(dialog->parentWidget(), nullptr);
            dialog->selectFile(QString::fromStdString(path));
            // QFileDialog declares accept() protected while QDialog has it public; the call
            // through the base is virtual and still runs the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
            return true;
        },
        // A file dialog's first showing reads the icon theme and the
        // MIME database, which takes seconds on a loaded machine.
        6000);
    platform::OpenFileRequest request;
    request.filters.push_back({"Hex File (*.hex)", "*.hex"});
    request.initialName = path;
    EXPECT_EQ(platform::ChooseOpenFile(request), path);

    // Gone with the window: the seams fall back to what was there before it.
    window.reset();
    // No WhenShown is armed for this call, so it has to answer without opening a dialog.
    EXPECT_EQ(platform::ChooseOpenFile(request), std::nullopt);
}

TEST(QtDialogs, NameFiltersInQtsForm) {
    // The pattern is added in brackets only where the description lacks it: "Hex File (*.hex)"
    // stays as it is, while "Images" gains "(*.png *.xpm)", its semicolon turned into a space.
    // Several filters are joined by ";;".
    const struct {
        std::vector<platform::FileFilter> filters;
        const char* shown;
    } cases[] = {
        {{{"Hex File (*.hex)", "*.hex"}}, "Hex File (*.hex)"},
        {{{"Images", "*.png;*.xpm"}}, "Images (*.png *.xpm)"},
        {{{"Hex File (*.hex)", "*.hex"}, {"All", "*"}}, "Hex File (*.hex);;All (*)"},
    };
    for (const auto& c : cases) {
        platform::OpenFileRequest request;
        request.filters = c.filters;
        EXPECT_EQ(qt::NameFilters(request), c.shown);
    }
}

TEST_F(WindowTest, PostedMessagesWaitForTheEventLoop) {
    platform::WindowMessage version;
    version.message = WM_BOOT_REPLY;
    version.wParam = CMD_READ_VERSION;
    // The first two bytes are the 1.2 of the expected line; the pane shows nothing of the other
    // two.
    version.payload = {0x01, 0x02, 0x43, 0x24};
    ASSERT_TRUE(platform::PostWindowMessage(window->Handle(), std::move(version)));
    // No event loop has run since the post, so text here would mean the message was handled
    // directly. Replies must wait in the queue because the worker posts them from its own thread.
    EXPECT_TRUE(PaneText(*window).isEmpty()) << "handled on the poster's call";
    EXPECT_TRUE(QTest::qWaitFor([this] { return !PaneText(*window).isEmpty(); }, 2000));
    EXPECT_EQ(PaneText(*window), "Tessel conectado\nBootloader Firmware Version: 1.2\n");

    // The handle is copied first, since the window pointer is null after the reset. Posting to a
    // handle whose window is gone must report false.
    const platform::WindowHandle gone = window->Handle();
    window.reset();
    EXPECT_FALSE(platform::PostWindowMessage(gone, platform::WindowMessage{}));
}

TEST_F(WindowTest, FullRunOnTheVirtualBus) {
    const test::TempFile hex(test::RandomHexFile(5, 400, 64));
    ASSERT_TRUE(test::StartRun(*window, *chooser, hex.Path())) << PaneText(*window).toStdString();
    ASSERT_TRUE(test::WaitForVerification(*window)) << PaneText(*window).toStdString();
    // The whole pane is compared, so a repeated, missing or misplaced line fails, not just a wrong
    // ending.
    EXPECT_EQ(PaneText(*window),
              "Tessel conectado\n"
              "Bootloader Firmware Version: 1.2\n"
              "Archivo Hex abierto correctamente\n"
              "Borrando memoria\n"
              "Memoria borrada\n"
              "Inicio de programación\n"
              "Programación completa\n"
              "Inicio de verificación\n"
              "Verificación correcta\n");
    EXPECT_TRUE(Enabled(IDC_OPEN_HEX) && Enabled(IDC_PROGRAM) && Enabled(IDC_CONNECT));
    EXPECT_EQ(window->Button(IDC_CONNECT)->text(), "Desconectar");
    EXPECT_TRUE(boxes->Shown().empty());
}

// The language chosen in the window's menu: the buttons at once, the lines
// from then on, and the next start in the same language.
TEST_F(WindowTest, LanguageChosenInTheMenuIsRemembered) {
    const QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    // setPath affects only QSettings objects built afterwards, so it comes before the menu choice
    // that saves. Both formats are redirected to keep the choice out of the user's settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    // A destructor restores the language even when an ASSERT returns early; later tests expect
    // Spanish text.
    struct Spanish {
        ~Spanish() {
            std::string error;
            i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error);
        }
    } atTheEnd;
    const auto captions = [](const CQuillonWindow& w) {
        return w.Button(IDC_CONNECT)->text() + "|" + w.Button(IDC_OPEN_HEX)->text() + "|" +
               w.Button(IDC_PROGRAM)->text();
    };
    EXPECT_EQ(captions(*window), "Conectar|Abrir archivo Hex|Programar");
    EXPECT_TRUE(window->LanguageAction("es")->isChecked());

    window->LanguageAction("en")->trigger();
    // Checked without running the event loop: the captions must have changed by the time trigger()
    // returns.
    EXPECT_EQ(captions(*window), "Connect|Open Hex file|Program");
    EXPECT_TRUE(window->LanguageAction("en")->isChecked());
    EXPECT_FALSE(window->LanguageAction("es")->isChecked());

    const test::TempFile hex(test::RandomHexFile(7, 100, 32));
    ASSERT_TRUE(test::StartRun(*window, *chooser, hex.Path())) << PaneText(*window).toStdString();
    ASSERT_TRUE(test::WaitForVerification(*window)) << PaneText(*window).toStdString();
    EXPECT_EQ(PaneText(*window),
              "Tessel connected\n"
              "Bootloader Firmware Version: 1.2\n"
              "Hex file opened\n"
              "Erasing memory\n"
              "Memory erased\n"
              "Programming started\n"
              "Programming complete\n"
              "Verification started\n"
              "Verification passed\n");
    EXPECT_EQ(window->Button(IDC_CONNECT)->text(), "Disconnect");
    // Back to Spanish while connected: Connect's caption follows the state.
    window->LanguageAction("es")->trigger();
    EXPECT_EQ(captions(*window), "Desconectar|Abrir archivo Hex|Programar");
    // English has to be the last choice saved, because Spanish is also the default and would not
    // show whether anything was remembered.
    window->LanguageAction("en")->trigger();
    window.reset();

    std::string error;
    // Puts the process back to Spanish, so the "en" found below can only come from the saved
    // settings.
    ASSERT_TRUE(i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &error));
    qt::ApplySavedLanguage();
    EXPECT_EQ(i18n::CurrentLanguage(), "en");
    // The new window is built after the saved language is applied and must take its captions from
    // it.
    window = std::make_unique<CQuillonWindow>();
    EXPECT_EQ(captions(*window), "Connect|Open Hex file|Program");
}

// Disconnect joins the worker as soon as it has left its loop, so the window
// answers at once, and a Connect right after finds the device again.
TEST_F(WindowTest, DisconnectThenConnectAgainAtOnce) {
    const test::TempFile hex(test::RandomHexFile(6, 200, 32));
    ASSERT_TRUE(test::StartRun(*window, *chooser, hex.Path())) << PaneText(*window).toStdString();
    ASSERT_TRUE(test::WaitForVerification(*window)) << PaneText(*window).toStdString();

    QElapsedTimer clock;
    clock.start();
    // mouseClick returns only after the button's handler has run, so the clock covers the wait for
    // the worker. The limit of 900 ms lies below the 1000 ms stop grace.
    QTest::mouseClick(window->Button(IDC_CONNECT), Qt::LeftButton);
    EXPECT_LT(clock.elapsed(), 900) << "Disconnect froze the window for the whole stop grace";
    EXPECT_TRUE(test::PaneEndsWith(*window, lines::DISCONNECTED));
    EXPECT_FALSE(window->Logic().Protocol().IsThreadRunning());

    // No pause comes before this second run, so Disconnect must already have released the link
    // when it returned.
    ASSERT_TRUE(test::StartRun(*window, *chooser, hex.Path())) << PaneText(*window).toStdString();
    ASSERT_TRUE(test::WaitForVerification(*window)) << PaneText(*window).toStdString();
}

TEST_F(WindowTest, UnplugWhileConnectedDisconnects) {
    ASSERT_TRUE(test::Connect(*window));
    tessel->Unplug();
    // The loss reaches the window through its event loop, which qWaitFor keeps running.
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return test::PaneEndsWith(*window, lines::DISCONNECTED); }, 10000))
        << PaneText(*window).toStdString();
    // From here on the window must look as it does after a pressed Disconnect, with the worker
    // stopped and the link closed.
    EXPECT_EQ(window->Button(IDC_CONNECT)->text(), "Conectar");
    EXPECT_TRUE(Enabled(IDC_CONNECT));
    EXPECT_FALSE(Enabled(IDC_OPEN_HEX) || Enabled(IDC_PROGRAM));
    EXPECT_FALSE(window->Logic().Protocol().IsLinkOpen(LINK_USB_HID));
    EXPECT_FALSE(window->Logic().Protocol().IsThreadRunning());
}

// Paced like a real interrupt endpoint, so that a run lasts long enough to
// be cut short.
class CloseDuringRun : public WindowTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // Picked up by WindowTest::SetUp when it builds the device.
    sim::LinkPacing Pacing() const override { return {.delayMs = 5, .reportIntervalMs = 1}; }
};

TEST_P(CloseDuringRun, EndsCleanly) {
    const test::TempFile hex(test::RandomHexFile(9, 3000, 16));
    ASSERT_TRUE(test::StartRun(*window, *chooser, hex.Path()));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            // The programming line still being the last means the pass has not finished, and a bar
            // above 0 that it is under way.
            return test::PaneEndsWith(*window, lines::PROGRAMMING) &&
                   Form().progressBar->value() > 0;
        },
        30000))
        << PaneText(*window).toStdString();

    if (GetParam() == "escape") {
        // Escape goes to whichever control has the focus, as a real key would, and must reach the
        // dialog from there; the window is the target only when nothing has it.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : window.get(), Qt::Key_Escape);
    } else {
        window->close();
    }
    EXPECT_FALSE(window->isVisible());
    // Both ways of closing end as a rejected dialog.
    EXPECT_EQ(window->result(), QDialog::Rejected);
    // Closing only hides the window; the run is ended by its destruction below.
    EXPECT_TRUE(window->Logic().Programming()) << "closed in the middle of the pass";

    // Queued and never handled: it goes with the window (LeakSanitizer watches).
    platform::WindowMessage late;
    late.message = WM_BOOT_REPLY;
    late.wParam = CMD_PROGRAM;
    late.payload = {0x63, 0x30};
    ASSERT_TRUE(platform::PostWindowMessage(window->Handle(), std::move(late)));
    QElapsedTimer clock;
    clock.start();
    // Destroying the window has to stop and join the worker in the middle of the pass, which is
    // what the clock measures.
    window.reset();
    EXPECT_LT(clock.elapsed(), 900) << "closing waited out the whole stop grace";
    // Checked before Unplug, so that the closed connection is the window's doing and not the
    // removed device's.
    EXPECT_EQ(tessel->Bus().OpenConnections(sim::SIM_HID_PATH), 0) << "the link is closed";
    tessel->Unplug();
    EXPECT_GT(tessel->Device().RequestsSeen(CMD_PROGRAM), 0u);
}

// The parameter doubles as the test's name, where gtest allows only letters, digits and
// underscores, hence close_box. EndsCleanly compares it with "escape" and closes the window for
// any other value.
INSTANTIATE_TEST_SUITE_P(Ways, CloseDuringRun, ::testing::Values("escape", "close_box"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace quillon
