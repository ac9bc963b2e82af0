#pragma once
// The operator's window in Qt: the dialogs of res/quillon.ui carrying the
// toolkit-free CQuillonDlg. This class only draws what the logic asks for and
// hands it the operator's clicks, its timer and its posted messages.

#include <QDialog>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "links/link_uri.h"
#include "platform/file_chooser.h"
#include "platform/message_box.h"
#include "platform/window_message.h"
#include "ui/dialog_controls.h"
#include "ui/quillon_dlg.h"

class QAction;
class QEvent;
class QMenu;
class QPushButton;
class QTimer;
namespace Ui {
class MainDialog;
}

namespace quillon::qt {

class CQuillonWindow final : public QDialog, public DialogControls, public platform::MessageTarget {
  public:
    // `link`: what Connect opens; USB HID to the Tessel unless given.
    explicit CQuillonWindow(std::optional<LinkTarget> link = std::nullopt);
    // Unregisters the window before the logic's engine stops its worker and
    // closes the link, so nothing is posted into a window that is going.
    ~CQuillonWindow() override;
    CQuillonWindow(const CQuillonWindow&) = delete;
    CQuillonWindow& operator=(const CQuillonWindow&) = delete;

    CQuillonDlg& Logic() { return *m_dlg; }
    // The menu's language entries, "es" and "en"; checked is the one spoken.
    QAction* LanguageAction(const std::string& language) const;
    // What choosing a language in the menu does: the window speaks it from
    // now on, and the next start remembers it.
    void ChooseLanguage(const std::string& language);
    // The widgets of the template, the About box among them.
    const Ui::MainDialog& Form() const { return *m_ui; }
    QPushButton* Button(int id) const;

    // DialogControls, on the window thread.
    void EnableButton(int id, bool enable) override;
    bool IsButtonEnabled(int id) const override;
    void SetButtonText(int id, const std::string& text) override;
    void SetLogText(const std::string& text) override;
    void SetLogCaret(int position) override;
    void SetProgressRange(std::int32_t maximum) override;
    void SetProgressPosition(std::int32_t position) override;
    void StartTimer(std::uintptr_t id, int periodMs) override;
    void ShowAbout() override;
    platform::WindowHandle Handle() const override { return m_handle; }

    // MessageTarget, from any thread: only queues the message as an event.
    void Deliver(platform::WindowMessage&& message) override;

  protected:
    void customEvent(QEvent* event) override;

  private:
    void ConnectControls();
    void ShowConsoleMenu(const QPoint& at);
    void ShowLanguage();

    std::unique_ptr<Ui::MainDialog> m_ui;
    QAction* m_aboutAction = nullptr;
    QMenu* m_languageMenu = nullptr;  // a child of the window
    std::map<std::string, QAction*> m_languageActions;
    std::map<std::uintptr_t, QTimer*> m_timers;  // children of the window
    // The log as the logic wrote it, CR LF and all: caret positions count in it.
    QString m_logSource;
    std::int32_t m_progressMax = 100;
    std::int32_t m_progressPosition = 0;
    platform::FileChooser m_previousChooser;
    platform::MessageBoxHandler m_previousBoxHandler;
    std::unique_ptr<CQuillonDlg> m_dlg;
    platform::WindowHandle m_handle = platform::NO_WINDOW;
};

// The language the operator last chose in a window's menu, if there is one
// the program speaks; a start with neither --lang nor QUILLON_LANG speaks it.
// Kept in the user's Qt settings (Quillon/quillon.conf).
void ApplySavedLanguage();

// Where a caret at `position` of the logic's text (lines ended by CR LF, as
// an edit control counts them) falls in the pane's text, where each CR LF is
// one line break. Past the end means the end.
int ShownLogPosition(const QString& source, int position);

}  // namespace quillon::qt
