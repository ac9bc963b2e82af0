#include "ui/quillon_dlg.h"

#include <algorithm>
#include <cstring>

#include "hex/hex_check.h"
#include "i18n/catalogue.h"

namespace quillon {
namespace {

// One flag per button, in the order Open HEX, Connect, Program. Process-wide:
// the program has one main window.
std::uint32_t g_buttonStates = 0;
constexpr int kSavedButtons[] = {IDC_OPEN_HEX, IDC_CONNECT, IDC_PROGRAM};

constexpr std::int32_t kVendorId = 1240;                 // 0x04D8
constexpr std::int32_t kProductId = 60;                  // 0x003C
constexpr std::uint32_t kDefaultIpAddress = 0xC0A8010B;  // 192.168.1.11
constexpr std::uint32_t kDefaultUdpPort = 6234;
// The caret goes here after every line, which is the end of the text only
// while the text is shorter.
constexpr int kCaretPosition = 0x7FFF;

std::uint32_t ToNetworkOrder(std::uint32_t host) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
        static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    std::uint32_t network = 0;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

// The version line prints each byte as a signed decimal: 0xFF is -1.
int SignedByte(std::uint8_t byte) {
    return byte < 0x80 ? int{byte} : int{byte} - 0x100;
}

bool IsRemovalEvent(std::uint32_t event) {
    return event == platform::DBT_DEVICEQUERYREMOVE ||
           event == platform::DBT_DEVICEQUERYREMOVEFAILED ||
           event == platform::DBT_DEVICEREMOVEPENDING ||
           event == platform::DBT_DEVICEREMOVECOMPLETE || event == platform::DBT_DEVICETYPESPECIFIC;
}

// What refuses the file before Program erases anything: the line and its
// event; nothing when the loader programs and verifies the file as it is
// written. Data the image leaves out (boot flash, below the window) is no
// reason to refuse.
struct Refusal {
    std::string line;
    DialogEvent event;
};

std::optional<Refusal> RefusalOf(const HexCheck& check) {
    if (!check.opened) {
        return Refusal{i18n::Text(i18n::msg::HEX_FAILED),
                       DialogEvent(DialogEventKind::FILE_FAILED)};
    }
    const HexFinding* damage = check.FirstDamage();
    if (damage == nullptr) {
        return std::nullopt;
    }
    Refusal refusal{FormatInserts(i18n::Text(i18n::msg::HEX_DAMAGED), {damage->line}),
                    DialogEvent(DialogEventKind::FILE_DAMAGED)};
    if (damage->line == 0) {
        refusal = check.records == 0
                      ? Refusal{i18n::Text(i18n::msg::NO_RECORDS),
                                DialogEvent(DialogEventKind::FILE_WITHOUT_RECORDS)}
                      : Refusal{i18n::Text(i18n::msg::HEX_NOTHING_TO_VERIFY),
                                DialogEvent(DialogEventKind::FILE_WITHOUT_VERIFIABLE_DATA)};
    }
    refusal.event.line = damage->line;
    refusal.event.text = damage->text;
    return refusal;
}

}  // namespace

std::string FormatInserts(const std::string& format, const std::vector<int>& inserts) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (const int n = i18n::InsertAt(format, i); n != 0) {
            if (static_cast<std::size_t>(n) <= inserts.size()) {
                out += std::to_string(inserts[static_cast<std::size_t>(n) - 1]);
            }
            i += i18n::INSERT_LENGTH - 1;
            continue;
        }
        out += format[i];
    }
    return out;
}

CQuillonDlg::CQuillonDlg(DialogControls& controls, std::optional<LinkTarget> link)
    : m_controls(controls), m_link(std::move(link)) {}

bool CQuillonDlg::OnInitDialog() {
    UpdateData();
    ApplyDefaults();
    return true;
}

void CQuillonDlg::ApplyDefaults() {
    m_programming = false;
    EnableActionButtons(false);
    m_controls.EnableButton(IDC_CONNECT, true);
    m_connected = false;
    m_linkKind = m_link ? m_link->kind : LINK_USB_HID;
    m_ipAddress = kDefaultIpAddress;
    m_udpPort = kDefaultUdpPort;
    UpdateData();
}

void CQuillonDlg::UpdateData() {
    m_controls.SetLogText(m_consoleText);
}

void CQuillonDlg::AppendConsoleLine(const std::string& line) {
    m_consoleText += line;
    m_consoleText += "\r\n";
    UpdateData();
    m_controls.SetLogCaret(kCaretPosition);
}

void CQuillonDlg::ClearConsole() {
    m_consoleText.clear();
    UpdateData();
    m_controls.SetLogCaret(kCaretPosition);
}

void CQuillonDlg::OnLanguageChange() {
    m_controls.SetButtonText(IDC_OPEN_HEX, i18n::Text(i18n::msg::BUTTON_OPEN_HEX));
    m_controls.SetButtonText(IDC_PROGRAM, i18n::Text(i18n::msg::BUTTON_PROGRAM));
    m_controls.SetButtonText(IDC_CONNECT, i18n::Text(m_connected ? i18n::msg::BUTTON_DISCONNECT
                                                                 : i18n::msg::BUTTON_CONNECT));
}

void CQuillonDlg::EnableActionButtons(bool enable) {
    m_controls.EnableButton(IDC_OPEN_HEX, enable);
    m_controls.EnableButton(IDC_PROGRAM, enable);
}

void CQuillonDlg::SaveOrRestoreButtons(std::int32_t mode) {
    for (std::size_t i = 0; i < std::size(kSavedButtons); ++i) {
        const std::uint32_t flag = 1u << i;
        if (mode == BUTTONS_SAVE) {
            g_buttonStates = m_controls.IsButtonEnabled(kSavedButtons[i])
                                 ? (g_buttonStates | flag)
                                 : (g_buttonStates & ~flag);
        } else {
            m_controls.EnableButton(kSavedButtons[i], (g_buttonStates & flag) != 0);
        }
    }
}

bool CQuillonDlg::OnSysCommand(std::uint32_t id) {
    if ((id & 0xFFF0) != IDM_ABOUT) {
        return false;
    }
    m_controls.ShowAbout();
    return true;
}

void CQuillonDlg::OnConnect() {
    Connect(false);
}

void CQuillonDlg::Connect(bool removal) {
    const bool interrupted = m_programming || m_errand != Errand::NONE;
    m_errand = Errand::NONE;
    if (m_connected) {
        m_connected = false;
        // The sequence ends with the link: no reply of it can come any more.
        m_programming = false;
        m_protocol.StopThread();
        if (m_protocol.IsLinkOpen(m_linkKind)) {
            m_protocol.CloseLink();
        }
        AppendConsoleLine(i18n::Text(i18n::msg::DISCONNECTED));
        EnableActionButtons(false);
        m_controls.SetButtonText(IDC_CONNECT, i18n::Text(i18n::msg::BUTTON_CONNECT));
        m_controls.EnableButton(IDC_CONNECT, true);
        if (removal) {
            Emit(DialogEventKind::DEVICE_LOST);
        } else {
            DialogEvent event(DialogEventKind::DISCONNECTED);
            event.interrupted = interrupted;
            Emit(event);
        }
        return;
    }
    if (removal) {
        // Gone before it answered: the Connect that follows finds out whether
        // it is back.
        Emit(DialogEventKind::DEVICE_LOST);
    }
    const std::uint16_t port = static_cast<std::uint16_t>(m_udpPort & 0xFFFF);
    const std::uint32_t address = ToNetworkOrder(m_ipAddress);
    UpdateData();
    // A worker left by an earlier Connect stops before the link is touched.
    m_protocol.StopThread();
    if (m_protocol.IsLinkOpen(m_linkKind)) {
        m_protocol.CloseLink();
    }
    if (m_link) {
        m_protocol.OpenLinkTarget(*m_link, m_controls.Handle());
    } else {
        m_protocol.OpenLink(m_linkKind, 0, 0, kVendorId, kProductId, port, address,
                            m_controls.Handle());
    }
    if (!m_protocol.IsLinkOpen(m_linkKind)) {
        Emit(DialogEventKind::LINK_FAILED);
        return;  // the link has shown its message box
    }
    m_protocol.StartThread(m_controls.Handle());
    m_protocol.SendRequest(CMD_READ_VERSION, VERSION_SENDS, VERSION_TIMEOUT_MS);
    m_controls.StartTimer(TIMER_PROGRESS, TIMER_PROGRESS_PERIOD_MS);
    AppendConsoleLine(i18n::Text(i18n::msg::POWER_CYCLE));
    Emit(DialogEventKind::LINK_OPENED);
    SaveOrRestoreButtons(BUTTONS_SAVE);
    EnableActionButtons(false);
}

void CQuillonDlg::OnOpenHex() {
    SaveOrRestoreButtons(BUTTONS_SAVE);
    if (m_protocol.OpenHexFile()) {
        AppendConsoleLine(i18n::Text(i18n::msg::HEX_OPENED));
        Emit(DialogEventKind::FILE_OPENED);
        m_controls.EnableButton(IDC_PROGRAM, true);
    } else {
        AppendConsoleLine(i18n::Text(i18n::msg::HEX_FAILED));
        Emit(DialogEventKind::FILE_FAILED);
    }
}

void CQuillonDlg::OnProgram() {
    SaveOrRestoreButtons(BUTTONS_SAVE);
    EnableActionButtons(false);
    m_errand = Errand::NONE;
    // Erasing for a file that cannot be programmed as written would leave the
    // device empty, or end in a verification that proves nothing.
    // Checked through the handle the pass then reads, so that what is
    // checked is what is sent.
    if (const std::optional<Refusal> refusal = RefusalOf(m_protocol.ReopenAndCheckHexFile())) {
        AppendConsoleLine(refusal->line);
        Emit(refusal->event);
        SaveOrRestoreButtons(BUTTONS_RESTORE);
        return;
    }
    m_programming = true;
    // The figures tell of this sequence alone: its erase, its pass and its
    // verification.
    m_protocol.ResetTransferFigures();
    AppendConsoleLine(i18n::Text(i18n::msg::ERASING));
    m_protocol.SendRequest(CMD_ERASE, ERASE_SENDS, ERASE_TIMEOUT_MS);
}

void CQuillonDlg::BeginErrand(Errand errand) {
    SaveOrRestoreButtons(BUTTONS_SAVE);
    EnableActionButtons(false);
    // A sequence that was under way is superseded with its request, and must
    // not go on from this errand's reply.
    m_programming = false;
    m_errand = errand;
}

void CQuillonDlg::OnVerify() {
    BeginErrand(Errand::VERIFY);
    AppendConsoleLine(i18n::Text(i18n::msg::VERIFYING));
    m_protocol.SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
}

void CQuillonDlg::OnErase() {
    BeginErrand(Errand::ERASE);
    AppendConsoleLine(i18n::Text(i18n::msg::ERASING));
    m_protocol.SendRequest(CMD_ERASE, ERASE_SENDS, ERASE_TIMEOUT_MS);
}

void CQuillonDlg::OnRunApp() {
    BeginErrand(Errand::RUN_APP);
    // The engine tells the window of neither a reply nor a no-reply to the
    // start request: the timer sees it go out.
    m_protocol.SendRequest(CMD_RUN_APP, RUN_APP_SENDS, RUN_APP_TIMEOUT_MS);
}

void CQuillonDlg::OnProbe() {
    BeginErrand(Errand::PROBE);
    m_protocol.SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
}

int CQuillonDlg::OnBootReply(std::uintptr_t command, std::vector<std::uint8_t> payload) {
    // The engine's payload always holds at least the two CRC bytes; anything
    // shorter reads as zeros rather than past its end.
    payload.resize(std::max<std::size_t>(payload.size(), 2), 0);
    switch (command) {
        case CMD_READ_VERSION: {
            if (!m_connected) {
                ClearConsole();
                AppendConsoleLine(i18n::Text(i18n::msg::CONNECTED));
            }
            const int major = SignedByte(payload[0]);
            const int minor = SignedByte(payload[1]);
            AppendConsoleLine(FormatInserts(i18n::Text(i18n::msg::VERSION), {major, minor}));
            m_controls.EnableButton(IDC_OPEN_HEX, true);
            m_connected = true;
            m_controls.SetButtonText(IDC_CONNECT, i18n::Text(i18n::msg::BUTTON_DISCONNECT));
            DialogEvent event(DialogEventKind::CONNECTED);
            event.major = major;
            event.minor = minor;
            Emit(event);
            break;
        }
        case CMD_ERASE:
            AppendConsoleLine(i18n::Text(i18n::msg::ERASED));
            Emit(DialogEventKind::ERASED);
            if (m_programming) {
                AppendConsoleLine(i18n::Text(i18n::msg::PROGRAMMING));
                if (!m_protocol.SendRequest(CMD_PROGRAM, PROGRAM_SENDS, PROGRAM_TIMEOUT_MS)) {
                    // Nothing went out, so nothing will come back: say so and
                    // end the sequence instead of waiting for good.
                    AppendConsoleLine(i18n::Text(i18n::msg::NO_RECORDS));
                    m_programming = false;
                    SaveOrRestoreButtons(BUTTONS_RESTORE);
                    Emit(DialogEventKind::NO_RECORDS_SENT);
                }
            } else if (m_errand == Errand::ERASE) {
                m_errand = Errand::NONE;
                SaveOrRestoreButtons(BUTTONS_RESTORE);
            }
            break;
        case CMD_PROGRAM:
            AppendConsoleLine(i18n::Text(i18n::msg::PROGRAMMED));
            Emit(DialogEventKind::PROGRAMMED);
            SaveOrRestoreButtons(BUTTONS_RESTORE);
            if (m_programming) {
                AppendConsoleLine(i18n::Text(i18n::msg::VERIFYING));
                m_protocol.SendRequest(CMD_READ_CRC, READ_CRC_SENDS, READ_CRC_TIMEOUT_MS);
            }
            break;
        case CMD_READ_CRC:
            OnCrcReply(static_cast<std::uint16_t>(payload[0] + 256 * payload[1]));
            break;
        default:
            break;
    }
    if (!m_connected) {
        EnableActionButtons(false);
    }
    return 1;
}

void CQuillonDlg::OnCrcReply(std::uint16_t deviceCrc) {
    // The image is built again from the file; if the file changed since the
    // pass (or the request) read it, the device was checked against
    // something it was never sent, and a match proves nothing.
    const std::uint16_t fileCrc = m_protocol.GetImageCrc();
    const bool steady = m_protocol.HexFile().ContentSteady();
    const bool same = deviceCrc == fileCrc && steady;
    const bool probing = m_errand == Errand::PROBE;
    if (probing) {
        if (same) {
            AppendConsoleLine(i18n::Text(i18n::msg::ALREADY_HELD));
        }
    } else {
        AppendConsoleLine(same ? i18n::Text(i18n::msg::VERIFIED)
                               : i18n::Text(i18n::msg::VERIFY_FAILED));
    }
    DialogEvent event(probing
                          ? DialogEventKind::PROBED
                          : (same ? DialogEventKind::VERIFIED : DialogEventKind::VERIFY_FAILED));
    event.deviceCrc = deviceCrc;
    event.fileCrc = fileCrc;
    event.fileSteady = steady;
    event.same = same;
    m_programming = false;
    m_errand = Errand::NONE;
    SaveOrRestoreButtons(BUTTONS_RESTORE);
    Emit(event);
}

int CQuillonDlg::OnBootNoReply(std::uintptr_t command) {
    m_programming = false;
    m_errand = Errand::NONE;
    if (command >= CMD_READ_VERSION && command <= CMD_READ_CRC) {
        AppendConsoleLine(i18n::Text(i18n::msg::NO_REPLY));
        SaveOrRestoreButtons(BUTTONS_RESTORE);
        DialogEvent event(DialogEventKind::NO_REPLY);
        event.command = static_cast<std::uint8_t>(command);
        Emit(event);
    }
    if (!m_connected) {
        EnableActionButtons(false);
    }
    return 1;
}

void CQuillonDlg::OnTimer(std::uintptr_t id) {
    if (id != TIMER_PROGRESS) {
        return;
    }
    std::int32_t position = 0;
    std::int32_t range = 100;  // the bar's own default until a request is made
    m_protocol.GetProgress(position, range);
    if (m_errand == Errand::RUN_APP && m_protocol.CurrentCommand() == CMD_RUN_APP &&
        m_protocol.SendsLeft() == 0) {
        m_errand = Errand::NONE;
        SaveOrRestoreButtons(BUTTONS_RESTORE);
        Emit(DialogEventKind::START_SENT);
    }
    // The whole count: a file of 65,536 lines or more has a range past 16 bits.
    m_controls.SetProgressRange(range);
    m_controls.SetProgressPosition(position);
}

int CQuillonDlg::OnDeviceChange(std::uint32_t event, const platform::DeviceBroadcast* header) {
    if (header == nullptr || header->deviceType != platform::DBT_DEVTYP_DEVICEINTERFACE) {
        return 1;
    }
    if (IsRemovalEvent(event) && m_protocol.IsLinkDevicePath(m_linkKind, header->name.c_str())) {
        Connect(true);  // as if the operator had pressed it
    }
    return 1;  // also grants a query-remove
}

void CQuillonDlg::Emit(const DialogEvent& event) {
    if (m_events != nullptr) {
        m_events->OnDialogEvent(event);
    }
}

void CQuillonDlg::Emit(DialogEventKind kind) {
    Emit(DialogEvent(kind));
}

void CQuillonDlg::HandleMessage(platform::WindowMessage&& message) {
    switch (message.message) {
        case WM_BOOT_REPLY:
            OnBootReply(message.wParam, std::move(message.payload));
            break;
        case WM_BOOT_NO_REPLY:
            OnBootNoReply(message.wParam);
            break;
        case platform::WM_DEVICECHANGE:
            OnDeviceChange(static_cast<std::uint32_t>(message.wParam),
                           message.device ? &*message.device : nullptr);
            break;
        default:
            break;
    }
}

}  // namespace quillon
