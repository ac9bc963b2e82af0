#pragma once
// The main window's state and handlers, free of any toolkit: the Qt window,
// the terminal and the tests drive the same object through DialogControls.
// Every member runs on the window thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "links/link_uri.h"
#include "platform/window_message.h"
#include "protocol/boot_protocol.h"
#include "ui/dialog_controls.h"
#include "ui/dialog_events.h"
#include "ui/resource.h"

namespace quillon {

// "%1!d!"-style numbered inserts, each printed as a signed decimal.
std::string FormatInserts(const std::string& format, const std::vector<int>& inserts);

class CQuillonDlg {
  public:
    // `link`: the link Connect opens; USB HID to the Tessel unless given.
    explicit CQuillonDlg(DialogControls& controls, std::optional<LinkTarget> link = std::nullopt);
    CQuillonDlg(const CQuillonDlg&) = delete;
    CQuillonDlg& operator=(const CQuillonDlg&) = delete;

    // Where each step's outcome goes as an event; none by default. Not owned.
    void SetEvents(DialogEvents* events) { m_events = events; }

    // The window exists: writes the empty log and applies the defaults.
    bool OnInitDialog();
    void ApplyDefaults();
    void AppendConsoleLine(const std::string& line);
    void ClearConsole();
    // Open HEX and Program together; never Connect.
    void EnableActionButtons(bool enable);
    void SaveOrRestoreButtons(std::int32_t mode);

    // True when the command was the About box's.
    bool OnSysCommand(std::uint32_t id);
    void OnConnect();
    void OnOpenHex();
    void OnProgram();
    // Steps the window has no button for, for the terminal; each after
    // Connect, and each supersedes whatever request was under way.
    //
    // Verifies the open file against the device with the lines and the end
    // of a Program's verification.
    void OnVerify();
    // Erases the device, and programs nothing after.
    void OnErase();
    // Sends the start request once; START_SENT follows, from the timer, once
    // it has gone out.
    void OnRunApp();
    // Reads the device's CRC over the open file's range without verifying:
    // a PROBED event, and a line only when the device holds the file.
    void OnProbe();
    int OnBootReply(std::uintptr_t command, std::vector<std::uint8_t> payload);
    int OnBootNoReply(std::uintptr_t command);
    void OnTimer(std::uintptr_t id);
    // The front end has set another language: the three buttons are named
    // anew. Lines already in the pane stay as they were written.
    void OnLanguageChange();
    int OnDeviceChange(std::uint32_t event, const platform::DeviceBroadcast* header);
    // The message map for what is posted to the window.
    void HandleMessage(platform::WindowMessage&& message);

    const std::string& ConsoleText() const { return m_consoleText; }
    bool Connected() const { return m_connected; }
    bool Programming() const { return m_programming; }
    LinkKind LinkKindInUse() const { return m_linkKind; }
    CBootProtocol& Protocol() { return m_protocol; }
    const CBootProtocol& Protocol() const { return m_protocol; }

  private:
    // The terminal's steps that are under way; Program has m_programming.
    enum class Errand { NONE, VERIFY, ERASE, PROBE, RUN_APP };

    void UpdateData();
    // Connect's work; `removal` when a removal notice pressed it.
    void Connect(bool removal);
    // Saves the buttons and turns the action buttons off, as Program does.
    void BeginErrand(Errand errand);
    void Emit(const DialogEvent& event);
    void Emit(DialogEventKind kind);
    void OnCrcReply(std::uint16_t deviceCrc);

    // First built and last destroyed: destroying it stops the worker and
    // closes the link after everything else of the window is gone.
    CBootProtocol m_protocol;
    bool m_programming = false;
    bool m_connected = false;
    Errand m_errand = Errand::NONE;
    LinkKind m_linkKind = LINK_USB_HID;
    std::string m_consoleText;
    std::uint32_t m_ipAddress = 0;  // host byte order
    std::uint32_t m_udpPort = 0;    // low 16 bits used
    DialogControls& m_controls;
    std::optional<LinkTarget> m_link;
    DialogEvents* m_events = nullptr;
};

}  // namespace quillon
