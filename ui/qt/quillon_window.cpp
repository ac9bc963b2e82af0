#include "ui/qt/quillon_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "i18n/catalogue.h"
#include "ui/qt/dialog_units.h"
#include "ui/qt/qt_dialogs.h"
#include "ui_quillon.h"

// Outside any namespace, as the macro requires: the icon lives in a static
// library, whose resource initializer the linker would otherwise drop.
static void InitQuillonResources() {
    Q_INIT_RESOURCE(quillon);
}

namespace quillon::qt {
namespace {

// A message posted to the window, carried to the window thread by Qt's queue.
// A message still queued when the window goes is freed with its event.
class MessageEvent : public QEvent {
  public:
    explicit MessageEvent(platform::WindowMessage&& posted)
        : QEvent(Kind()), message(std::move(posted)) {}

    static QEvent::Type Kind() {
        static const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
        return kind;
    }

    platform::WindowMessage message;
};

// A caption and a close box, no minimize or maximize box, no help button.
constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint |
                                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowCloseButtonHint;

constexpr const char* kLanguageKey = "language";

QSettings Settings() {
    return QSettings(QStringLiteral("Quillon"), QStringLiteral("quillon"));
}

// Each language by its own name, so that an operator finds theirs.
const std::pair<const char*, const char*> kLanguageNames[] = {{"es", "Español"}, {"en", "English"}};

}  // namespace

void ApplySavedLanguage() {
    const QString saved = Settings().value(QString::fromLatin1(kLanguageKey)).toString();
    std::string error;
    if (!saved.isEmpty() && !i18n::SetLanguage(saved.toStdString(), &error)) {
        // A setting from a newer version, say: the default is no worse.
        qWarning("quillon: the saved language is not used: %s", error.c_str());
    }
}

int ShownLogPosition(const QString& source, int position) {
    const qsizetype end = std::clamp<qsizetype>(position, 0, source.size());
    qsizetype shown = end;
    for (qsizetype i = 0; i < end && i + 1 < source.size(); ++i) {
        if (source[i] == QLatin1Char('\r') && source[i + 1] == QLatin1Char('\n')) {
            --shown;
        }
    }
    return static_cast<int>(shown);
}

CQuillonWindow::CQuillonWindow(std::optional<LinkTarget> link)
    : m_ui(std::make_unique<Ui::MainDialog>()) {
    InitQuillonResources();
    m_ui->setupUi(this);
    setWindowFlags(kDialogFlags);
    m_ui->aboutDialog->setWindowFlags(kDialogFlags);
    ApplyTemplateGeometry(*this);
    ApplyTemplateGeometry(*m_ui->aboutDialog);
    m_ui->aboutVersion->setText(QString::fromUtf8(ABOUT_VERSION_TEXT));
    m_ui->aboutSecondLine->setText(QString::fromUtf8(ABOUT_SECOND_LINE));
    // Drawn square, as an icon is: 20 by 20 dialog units are not square in pixels.
    const QSize iconBox = m_ui->aboutIcon->size();
    const int side = std::min(iconBox.width(), iconBox.height());
    m_ui->aboutIcon->setPixmap(m_ui->aboutIcon->pixmap().scaled(side, side, Qt::KeepAspectRatio,
                                                                Qt::SmoothTransformation));

    m_aboutAction = new QAction(QString::fromUtf8(ABOUT_MENU_TEXT), this);
    m_aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
    m_aboutAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_aboutAction);
    m_languageMenu = new QMenu(this);
    for (const auto& [language, name] : kLanguageNames) {
        QAction* action = m_languageMenu->addAction(QString::fromUtf8(name));
        action->setCheckable(true);
        const std::string chosen = language;
        connect(action, &QAction::triggered, this, [this, chosen] { ChooseLanguage(chosen); });
        m_languageActions[chosen] = action;
    }
    addAction(m_languageMenu->menuAction());
    setContextMenuPolicy(Qt::ActionsContextMenu);

    m_previousChooser = platform::SetFileChooser(ChooseFileWithQt);
    m_previousBoxHandler = platform::SetMessageBoxHandler(ShowMessageBoxWithQt);
    m_dlg = std::make_unique<CQuillonDlg>(*this, std::move(link));
    ConnectControls();
    m_dlg->OnInitDialog();
    ShowLanguage();
    if (i18n::CurrentLanguage() != i18n::DEFAULT_LANGUAGE) {
        m_dlg->OnLanguageChange();
    }
    // Last: a post may arrive as soon as the handle exists.
    m_handle = platform::RegisterWindow(*this);
}

CQuillonWindow::~CQuillonWindow() {
    platform::UnregisterWindow(m_handle);
    for (const auto& [id, timer] : m_timers) {
        timer->stop();
    }
    // The engine's destructor stops the worker, then closes the link; any
    // post it makes on the way now finds no window and is dropped.
    m_dlg.reset();
    platform::SetMessageBoxHandler(std::move(m_previousBoxHandler));
    platform::SetFileChooser(std::move(m_previousChooser));
}

void CQuillonWindow::ConnectControls() {
    connect(m_ui->connectButton, &QPushButton::clicked, this, [this] { m_dlg->OnConnect(); });
    connect(m_ui->openHexButton, &QPushButton::clicked, this, [this] { m_dlg->OnOpenHex(); });
    connect(m_ui->programButton, &QPushButton::clicked, this, [this] { m_dlg->OnProgram(); });
    connect(m_aboutAction, &QAction::triggered, this, [this] { m_dlg->OnSysCommand(IDM_ABOUT); });
    // The pane keeps its own menu (copy, select all); the About entry joins it
    // so that it is there wherever the operator clicks.
    m_ui->consoleEdit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_ui->consoleEdit, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowConsoleMenu(at); });
}

void CQuillonWindow::ShowConsoleMenu(const QPoint& at) {
    const std::unique_ptr<QMenu> menu(m_ui->consoleEdit->createStandardContextMenu(at));
    menu->addSeparator();
    menu->addAction(m_aboutAction);
    menu->addMenu(m_languageMenu);
    menu->exec(m_ui->consoleEdit->viewport()->mapToGlobal(at));
}

QAction* CQuillonWindow::LanguageAction(const std::string& language) const {
    const auto found = m_languageActions.find(language);
    return found == m_languageActions.end() ? nullptr : found->second;
}

void CQuillonWindow::ChooseLanguage(const std::string& language) {
    std::string error;
    if (i18n::SetLanguage(language, &error)) {
        Settings().setValue(QString::fromLatin1(kLanguageKey), QString::fromStdString(language));
        m_dlg->OnLanguageChange();
    }
    ShowLanguage();
}

void CQuillonWindow::ShowLanguage() {
    m_languageMenu->setTitle(QString::fromUtf8(i18n::Text(i18n::msg::MENU_LANGUAGE)));
    const std::string current = i18n::CurrentLanguage();
    for (const auto& [language, action] : m_languageActions) {
        action->setChecked(language == current);
    }
}

QPushButton* CQuillonWindow::Button(int id) const {
    switch (id) {
        case IDC_OPEN_HEX:
            return m_ui->openHexButton;
        case IDC_CONNECT:
            return m_ui->connectButton;
        case IDC_PROGRAM:
            return m_ui->programButton;
        default:
            return nullptr;
    }
}

void CQuillonWindow::EnableButton(int id, bool enable) {
    if (QPushButton* button = Button(id)) {
        button->setEnabled(enable);
    }
}

bool CQuillonWindow::IsButtonEnabled(int id) const {
    const QPushButton* button = Button(id);
    return button != nullptr && button->isEnabled();
}

void CQuillonWindow::SetButtonText(int id, const std::string& text) {
    if (QPushButton* button = Button(id)) {
        button->setText(QString::fromStdString(text));
    }
}

void CQuillonWindow::SetLogText(const std::string& text) {
    QString source = QString::fromStdString(text);
    // Setting the same text again would only throw the operator's scroll
    // position and selection away.
    if (source == m_logSource) {
        return;
    }
    m_logSource = std::move(source);
    QString shown = m_logSource;
    // The pane breaks lines at LF and would draw each CR as a box.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_ui->consoleEdit->setPlainText(shown);
}

void CQuillonWindow::SetLogCaret(int position) {
    QPlainTextEdit* pane = m_ui->consoleEdit;
    QTextCursor cursor = pane->textCursor();
    cursor.setPosition(ShownLogPosition(m_logSource, position));
    pane->setTextCursor(cursor);
    pane->ensureCursorVisible();
}

void CQuillonWindow::SetProgressRange(std::int32_t maximum) {
    m_progressMax = maximum;
    // Qt shows a range of 0..0 as a busy indicator, a progress control as an
    // empty bar.
    m_ui->progressBar->setRange(0, std::max<std::int32_t>(maximum, 1));
    // As a progress control does, the position moves into the new range
    // rather than being reset.
    SetProgressPosition(m_progressPosition);
}

void CQuillonWindow::SetProgressPosition(std::int32_t position) {
    // QProgressBar ignores a value outside its range; a progress control clamps it.
    m_progressPosition = std::clamp<std::int32_t>(position, 0, m_progressMax);
    m_ui->progressBar->setValue(m_progressPosition);
}

void CQuillonWindow::StartTimer(std::uintptr_t id, int periodMs) {
    QTimer*& timer = m_timers[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { m_dlg->OnTimer(id); });
    }
    timer->start(periodMs);
}

void CQuillonWindow::ShowAbout() {
    m_ui->aboutDialog->exec();
}

void CQuillonWindow::Deliver(platform::WindowMessage&& message) {
    QCoreApplication::postEvent(this, new MessageEvent(std::move(message)));
}

void CQuillonWindow::customEvent(QEvent* event) {
    if (event->type() != MessageEvent::Kind()) {
        QDialog::customEvent(event);
        return;
    }
    m_dlg->HandleMessage(std::move(static_cast<MessageEvent*>(event)->message));
}

}  // namespace quillon::qt
