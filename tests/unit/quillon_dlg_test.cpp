// The window logic through the recording front end. The device sits on the
// virtual HID bus and stays silent; its replies are handed to the handlers
// the way the front end's event loop would hand them over.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "platform/virtual/virtual_hid_bus.h"
#include "support/recording_front_end.h"
#include "support/temp_file.h"
#include "support/wait.h"
#include "ui/quillon_dlg.h"

namespace quillon {
namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Its path matters most here: SetUp plugs it in, the tests unplug by it, and removal notices are
// matched against it.
const platform::HidInterfaceInfo kTessel{"/dev/hidraw4", 0x04D8, 0x003C, "", "", ""};
// The first byte is the major version and the second the minor, so this is 1.2.
// VersionAndProgressFormats sends zeros in the last two and gets the same line.
const Bytes kVersion12{0x01, 0x02, 0x43, 0x24};

// An event as the trace shows it, among the lines.
std::string Describe(const DialogEvent& e) {
    // The four-digit hex keeps a CRC in one shape, such as " device 1234 file 8D6F". The suffix "
    // changed" appears when fileSteady is false, which is how a trace tells a mismatch from a file
    // altered since it was sent.
    const auto crcs = [&e] {
        char text[48];
        std::snprintf(text, sizeof text, " device %04X file %04X%s", e.deviceCrc, e.fileCrc,
                      e.fileSteady ? "" : " changed");
        return std::string(text);
    };
    const auto refusal = [&e] { return " line " + std::to_string(e.line) + ": " + e.text; };
    switch (e.kind) {
        case DialogEventKind::LINK_OPENED:
            return "> link opened";
        case DialogEventKind::LINK_FAILED:
            return "> link failed";
        case DialogEventKind::CONNECTED:
            return "> connected " + std::to_string(e.major) + "." + std::to_string(e.minor);
        case DialogEventKind::DISCONNECTED:
            return e.interrupted ? "> disconnected, interrupted" : "> disconnected";
        case DialogEventKind::DEVICE_LOST:
            return "> device lost";
        case DialogEventKind::FILE_OPENED:
            return "> file opened";
        case DialogEventKind::FILE_FAILED:
            return "> file failed";
        case DialogEventKind::FILE_DAMAGED:
            return "> file damaged" + refusal();
        case DialogEventKind::FILE_WITHOUT_RECORDS:
            return "> file without records" + refusal();
        case DialogEventKind::FILE_WITHOUT_VERIFIABLE_DATA:
            return "> file without verifiable data" + refusal();
        case DialogEventKind::ERASED:
            return "> erased";
        case DialogEventKind::PROGRAMMED:
            return "> programmed";
        case DialogEventKind::NO_RECORDS_SENT:
            return "> no records sent";
        case DialogEventKind::VERIFIED:
            return "> verified" + crcs();
        case DialogEventKind::VERIFY_FAILED:
            return "> verify failed" + crcs();
        case DialogEventKind::NO_REPLY:
            return "> no reply " + std::to_string(e.command);
        case DialogEventKind::PROBED:
            return (e.same ? "> probed, same" : "> probed, different") + crcs();
        case DialogEventKind::START_SENT:
            return "> start sent";
    }
    // The switch has no default label, so a kind without a case ends up here and shows in the
    // trace as an entry no test expects.
    return "> ?";
}

// The recording front end that also keeps the lines and the events in the
// order they came.
class TracingFrontEnd : public test::RecordingFrontEnd, public DialogEvents {
  public:
    // Turns whole-text updates back into single lines. If the new text starts with the old log,
    // reading begins where the old one ended: with "abc\r\n" logged, "abc\r\ndef\r\n" adds just
    // "def". If it doesn't, as after the log was cleared, reading begins at 0.
    void SetLogText(const std::string& text) override {
        // The whole text each time: only the lines after what was there are new.
        std::size_t from = text.compare(0, Log().size(), Log()) == 0 ? Log().size() : 0;
        // A line counts once its "\r\n" is there; `end + 2` steps over that pair to the start of
        // the next line.
        for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos;
             from = end + 2) {
            m_trace.push_back(text.substr(from, end - from));
        }
        // Must come after the loop, which needs Log() to hold the previous text. Storing first
        // would make the old and new text equal, and no line would reach the trace.
        RecordingFrontEnd::SetLogText(text);
    }
    // Goes into the same vector as the lines, so a trace shows whether an event came before or
    // after the line that belongs to it.
    void OnDialogEvent(const DialogEvent& event) override { m_trace.push_back(Describe(event)); }
    // Lines() is the base's: the type is spelled out.
    std::vector<std::string> TakeTrace() { return std::exchange(m_trace, {}); }

  private:
    // Log lines and events mixed, in order of arrival; events are told apart by their leading ">
    // ". TakeTrace empties it.
    std::vector<std::string> m_trace;
};

// Holds a fresh dialog with its virtual surroundings for each test. A test plays the operator by
// calling the On... handlers and plays the device by calling OnBootReply or OnBootNoReply, then
// reads the outcome from `ui`, `boxes` and the protocol. Replies are handed over synchronously, so
// most checks can follow the call directly without waiting.
class DialogTest : public ::testing::Test {
  public:  // the step table's lambdas reach in through a reference
    // The device is plugged in from the start; a test that wants none unplugs it. Events are
    // hooked up before OnInitDialog, so whatever the dialog tells from then on is recorded.
    void SetUp() override {
        bus.Plug(kTessel);
        dlg.SetEvents(&ui);
        dlg.OnInitDialog();
    }

    // The state of the window's three buttons after a step: whether each is enabled, and which of
    // its two labels the connect button carries.
    struct Buttons {
        bool openHex, program, connect;
        const char* connectText;
        bool operator==(const Buttons&) const = default;
    };
    // Any label other than "Desconectar" is reported as "Conectar", the English "Disconnect"
    // included. It therefore fits tests that run in Spanish; EnglishLinesButtonsAndBoxes reads the
    // button texts itself.
    Buttons Now() const {
        const std::string text = ui.ButtonText(IDC_CONNECT);
        return {ui.IsButtonEnabled(IDC_OPEN_HEX), ui.IsButtonEnabled(IDC_PROGRAM),
                ui.IsButtonEnabled(IDC_CONNECT),
                text == "Desconectar" ? "Desconectar" : "Conectar"};
    }
    // Call it while disconnected, since OnConnect on a connected dialog disconnects. Opening the
    // link isn't enough to be connected: that takes the version reply. Afterwards the protocol's
    // current command is still CMD_READ_VERSION, which later checks use as proof that no erase was
    // sent. A failed ASSERT leaves this helper but not the test that called it.
    void Connected() {
        dlg.OnConnect();
        ASSERT_TRUE(dlg.Protocol().IsLinkOpen(LINK_USB_HID));
        dlg.OnBootReply(CMD_READ_VERSION, kVersion12);
        ASSERT_TRUE(dlg.Connected());
    }
    // The chooser needs its answer before OnOpenHex asks for it. This checks nothing itself; a
    // test that depends on the opening looks at the last log line.
    void OpenFile(const std::string& contents) {
        file = std::make_unique<test::TempFile>(contents);
        chooser.Confirm(file->Path());
        dlg.OnOpenHex();
    }

    platform::VirtualHidBus bus;
    platform::RecordingMessageBox boxes;
    platform::RecordingFileChooser chooser;
    TracingFrontEnd ui;
    // Declared after `ui`, because it is built on a reference to it; members are destroyed in
    // reverse order, so the front end also outlives the dialog.
    CQuillonDlg dlg{ui};
    // Kept as a member so that a test can rewrite the file, or rename another over it, while the
    // dialog has it open.
    std::unique_ptr<test::TempFile> file;
};

// Walks one dialog through a session, checking the buttons after each event. The rows build on
// each other: each starts in the state the row before left, so neither their order nor a single
// row can be changed alone.
TEST_F(DialogTest, ButtonsEventByEvent) {
    struct Step {
        const char* event;
        std::function<void(DialogTest&)> act;
        Buttons after;
    };
    const Step steps[] = {
        {"window start", [](DialogTest&) {}, {false, false, true, "Conectar"}},
        {"connect, link opened",
         [](DialogTest& t) { t.dlg.OnConnect(); },
         {false, false, true, "Conectar"}},
        {"version reply",
         [](DialogTest& t) { t.dlg.OnBootReply(CMD_READ_VERSION, kVersion12); },
         {true, false, true, "Desconectar"}},
        {"open hex, file opened",
         [](DialogTest& t) { t.OpenFile(":020000041D00DD\n:010013005597\n:00000001FF\n"); },
         {true, true, true, "Desconectar"}},
        {"open hex cancelled",
         [](DialogTest& t) { t.dlg.OnOpenHex(); },
         {true, true, true, "Desconectar"}},
        {"program", [](DialogTest& t) { t.dlg.OnProgram(); }, {false, false, true, "Desconectar"}},
        {"erase reply",
         [](DialogTest& t) {
             // The reply to the erase leads straight into the programming pass, so the action
             // buttons stay off.
             t.dlg.OnBootReply(CMD_ERASE, {0x42, 0x20});
         },
         {false, false, true, "Desconectar"}},
        {"end of the pass",
         [](DialogTest& t) {
             // The three records fit in one chunk, so this single reply ends the pass. The buttons
             // come back here, while the verification still waits for its CRC; the next row
             // presses Program in that state.
             t.dlg.OnBootReply(CMD_PROGRAM, {0x63, 0x30});
         },
         {true, true, true, "Desconectar"}},
        {"program again",
         [](DialogTest& t) { t.dlg.OnProgram(); },
         {false, false, true, "Desconectar"}},
        {"no reply to the erase",
         [](DialogTest& t) { t.dlg.OnBootNoReply(CMD_ERASE); },
         {true, true, true, "Desconectar"}},
        {"disconnect", [](DialogTest& t) { t.dlg.OnConnect(); }, {false, false, true, "Conectar"}},
    };
    for (const Step& step : steps) {
        step.act(*this);
        // EXPECT rather than ASSERT, so the remaining rows still run; after a first failure, later
        // ones may merely follow from it.
        EXPECT_EQ(Now(), step.after) << step.event;
    }
    EXPECT_FALSE(dlg.Programming());
}

// Plays a whole flash reply by reply: erase, program, then read CRC, each reply setting off the
// next step. The first run verifies, the second gets a wrong CRC.
TEST_F(DialogTest, FullRunLines) {
    Connected();
    OpenFile(":020000041D00DD\n:010013005597\n:00000001FF\n");
    dlg.OnProgram();
    dlg.OnBootReply(CMD_ERASE, {0x42, 0x20});
    dlg.OnBootReply(CMD_PROGRAM, {0x63, 0x30});
    // The CRC arrives low byte first: 0x6F + (0x8D << 8) = 0x8D6F.
    dlg.OnBootReply(CMD_READ_CRC, {0x6F, 0x8D, 0, 0});  // the image's CRC, 0x8D6F
    EXPECT_EQ(ui.Lines(),
              (Lines{"Tessel conectado", "Bootloader Firmware Version: 1.2",
                     "Archivo Hex abierto correctamente", "Borrando memoria", "Memoria borrada",
                     "Inicio de programación", "Programación completa", "Inicio de verificación",
                     "Verificación correcta"}));
    EXPECT_FALSE(dlg.Programming());

    // A second run in the same session needs neither a new connection nor the file opened again.
    dlg.OnProgram();
    // Empty replies carry the sequence on just as well: for the erase and program steps it is the
    // arrival that counts. The CRC step is the one that reads its bytes.
    dlg.OnBootReply(CMD_ERASE, {});
    dlg.OnBootReply(CMD_PROGRAM, {});
    // Read low byte first, these give 0x6F8D, which is not 0x8D6F, so the verification has to
    // fail.
    dlg.OnBootReply(CMD_READ_CRC, {0x8D, 0x6F});  // bytes the wrong way round
    EXPECT_EQ(ui.Lines().back(), "Falla en verificación");
}

// In English the same sequence, its templates and its boxes speak English;
// a change of language renames the buttons as the state has them.
TEST_F(DialogTest, EnglishLinesButtonsAndBoxes) {
    std::string error;
    ASSERT_TRUE(i18n::SetLanguage("en", &error)) << error;
    // The language is shared by the whole program, not held by the dialog. Restoring it in a
    // destructor covers the early return of a failed ASSERT as well; otherwise the tests that
    // expect Spanish would run in English.
    struct Spanish {
        ~Spanish() {
            std::string ignored;
            i18n::SetLanguage(i18n::DEFAULT_LANGUAGE, &ignored);
        }
    } atTheEnd;
    dlg.OnLanguageChange();
    EXPECT_EQ(ui.ButtonText(IDC_CONNECT), "Connect");
    Connected();
    OpenFile(":020000041D00DD\n:010013005597\n:00000001FF\n");
    dlg.OnProgram();
    dlg.OnBootReply(CMD_ERASE, {0x42, 0x20});
    dlg.OnBootReply(CMD_PROGRAM, {0x63, 0x30});
    dlg.OnBootReply(CMD_READ_CRC, {0x6F, 0x8D, 0, 0});
    // A version reply on a connected dialog adds its version line and leaves the log as it was.
    // The major byte is read as signed, so 0xFF prints as -1.
    dlg.OnBootReply(CMD_READ_VERSION, {0xFF, 0x05, 0, 0});
    EXPECT_EQ(ui.Lines(),
              (Lines{"Tessel connected", "Bootloader Firmware Version: 1.2", "Hex file opened",
                     "Erasing memory", "Memory erased", "Programming started",
                     "Programming complete", "Verification started", "Verification passed",
                     "Bootloader Firmware Version: -1.5"}));
    OpenFile(":0400000012345678E\n:00000001FF\n");
    dlg.OnProgram();
    EXPECT_EQ(ui.Lines().back(), "Hex file damaged at line 1, the Tessel was not programmed");
    EXPECT_EQ(ui.ButtonText(IDC_CONNECT), "Disconnect");

    // Switched back while connected: the connect button must take the word for its present state,
    // "Desconectar", rather than the one it had at window start.
    ASSERT_TRUE(i18n::SetLanguage("es", &error));
    dlg.OnLanguageChange();
    EXPECT_EQ(ui.ButtonText(IDC_CONNECT), "Desconectar");
    EXPECT_EQ(ui.ButtonText(IDC_OPEN_HEX), "Abrir archivo Hex");
    EXPECT_EQ(ui.ButtonText(IDC_PROGRAM), "Programar");
    // OnLanguageChange isn't called this time, yet the line and the box below come out in English:
    // log lines and boxes take the language in force when they are made.
    ASSERT_TRUE(i18n::SetLanguage("en", &error));
    dlg.OnConnect();  // disconnects
    EXPECT_EQ(ui.Lines().back(), "Tessel disconnected");
    bus.Unplug(kTessel.path);
    dlg.OnConnect();
    // ASSERT, because the next line indexes the first box.
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].text, "Tessel not connected");
}

// Checks the number formats of the version line and of the inserts, then a progress range too
// large for 16 bits.
TEST_F(DialogTest, VersionAndProgressFormats) {
    struct Case {
        std::uint8_t major, minor;
        const char* line;
    } cases[] = {{1, 2, "Bootloader Firmware Version: 1.2"},
                 {0x01, 0x0A, "Bootloader Firmware Version: 1.10"},
                 {0xFF, 0x05, "Bootloader Firmware Version: -1.5"}};
    // No connection is made first: the first reply connects the dialog and logs more than one
    // line, but the version line is the last each time. A minor of 0x0A prints in decimal, giving
    // 1.10.
    for (const Case& c : cases) {
        dlg.OnBootReply(CMD_READ_VERSION, {c.major, c.minor, 0, 0});
        EXPECT_EQ(ui.Lines().back(), c.line);
    }
    // Inserts are chosen by number, not by position: %2 takes -4 and %1 takes 3, which gives
    // "-4-3". The "%%" passes through unchanged.
    EXPECT_EQ(FormatInserts("%2!d!-%1!d!%%", {3, -4}), "-4-3%%");

    // 69999 short lines and a final line end count 70000: past 16 bits.
    std::string many;
    for (int i = 0; i < 69999; ++i) {
        // As binary, this record is the six bytes 01 00 00 00 55 AA.
        many += ":0100000055AA\n";
    }
    OpenFile(many);
    // Goes to the protocol directly, without an erase or any reply, so exactly one chunk has been
    // taken from the file when the timer reads the progress.
    ASSERT_TRUE(dlg.Protocol().SendRequest(CMD_PROGRAM, 3, 500));
    // The progress bar is brought up to date by the timer handler; without this call the front end
    // would not have the new range and position.
    dlg.OnTimer(TIMER_PROGRESS);
    EXPECT_EQ(ui.ProgressMax(), 70000);
    EXPECT_EQ(ui.ProgressPosition(), 43) << "the first chunk holds 43 six-byte records";
}

TEST_F(DialogTest, LogPane) {
    dlg.AppendConsoleLine("abc");
    EXPECT_EQ(ui.Log(), "abc\r\n");
    dlg.AppendConsoleLine("def");
    EXPECT_EQ(ui.Log(), "abc\r\ndef\r\n");
    // The caret goes to the end, and "\r\n" counts as two characters: twice 3 + 2 makes 10.
    EXPECT_EQ(ui.Caret(), 10);

    dlg.ClearConsole();
    EXPECT_EQ(ui.Log(), "");
    EXPECT_EQ(ui.Caret(), 0);

    // Past 32767 characters the caret stays at 32767, not at the end.
    const std::string line(100, 'x');
    // Each round adds 102 characters, the 100 and "\r\n". 321 lines make 32742, so the loop stops
    // after 322, at 32844.
    while (test::RecordingFrontEnd::CharacterCount(ui.Log()) <= 32767) {
        dlg.AppendConsoleLine(line);
    }
    // The accented letter takes two bytes in UTF-8 but counts as one character, so this line also
    // exercises a log whose byte length and character count differ.
    dlg.AppendConsoleLine("Verificación correcta");
    EXPECT_EQ(ui.Caret(), 32767);
}

// Saves the buttons once and restores them several times, to show that the saved state survives
// being used.
TEST_F(DialogTest, SavedButtons) {
    // Connect enabled, the other two not.
    dlg.SaveOrRestoreButtons(BUTTONS_SAVE);
    // Moves the buttons away from the saved state; otherwise a restore that did nothing would
    // pass.
    dlg.EnableActionButtons(true);
    // 0 and 5 restore just as BUTTONS_RESTORE does. The mode comes twice, first and last, so a
    // saved state used up by an earlier restore would show.
    for (std::int32_t mode : {BUTTONS_RESTORE, 0, 5, BUTTONS_RESTORE}) {
        dlg.EnableActionButtons(true);
        dlg.SaveOrRestoreButtons(mode);
        EXPECT_EQ(Now(), (Buttons{false, false, true, "Conectar"})) << "mode " << mode;
    }
    dlg.EnableActionButtons(false);
    EXPECT_TRUE(ui.IsButtonEnabled(IDC_CONNECT)) << "never touched by the action buttons";
}

TEST_F(DialogTest, AboutFromTheSystemMenu) {
    // Windows keeps the low four bits of a system command for its own use, so all sixteen values
    // from 0x10 to 0x1F mean the same menu entry, and 0x20 is the first that doesn't.
    for (std::uint32_t id = 0x10; id <= 0x1F; ++id) {
        EXPECT_TRUE(dlg.OnSysCommand(id)) << id;
    }
    EXPECT_EQ(ui.AboutShown(), 16);
    // False means the dialog did not take the command; the About count stays at 16.
    EXPECT_FALSE(dlg.OnSysCommand(0x20));
    EXPECT_FALSE(dlg.OnSysCommand(SC_CLOSE));
    EXPECT_EQ(ui.AboutShown(), 16);
}

// A failed connect shows one box and leaves everything else as it was: no log line, no timer, no
// worker thread.
TEST_F(DialogTest, ConnectWithNoDeviceChangesNothing) {
    bus.Unplug(kTessel.path);
    dlg.OnConnect();
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].text, "Tessel no conectado");
    EXPECT_EQ(ui.Log(), "");
    EXPECT_FALSE(ui.TimerStarted(TIMER_PROGRESS));
    EXPECT_EQ(Now(), (Buttons{false, false, true, "Conectar"}));
    EXPECT_FALSE(dlg.Protocol().IsThreadRunning());
}

TEST_F(DialogTest, ConnectTwiceBeforeTheReply) {
    dlg.OnConnect();
    ASSERT_TRUE(ui.TimerStarted(TIMER_PROGRESS));
    dlg.OnConnect();  // restarts the worker and asks again
    EXPECT_TRUE(dlg.Protocol().IsThreadRunning());
    // Until the version reply arrives the dialog isn't connected, so a second press connects again
    // instead of disconnecting, and the power-cycle line comes twice.
    EXPECT_EQ(ui.Lines(), (Lines{"Apague el Tessel y vuelva a ingresar en modo bootloader",
                                 "Apague el Tessel y vuelva a ingresar en modo bootloader"}));
    dlg.OnBootReply(CMD_READ_VERSION, kVersion12);
    // The first version reply replaces the log, so both power-cycle lines are gone.
    EXPECT_EQ(ui.Lines(), (Lines{"Tessel conectado", "Bootloader Firmware Version: 1.2"}));
    dlg.OnBootReply(CMD_READ_VERSION, kVersion12);
    // The log isn't replaced this time: two lines before, one more now.
    EXPECT_EQ(ui.Lines().size(), 3u) << "only the version line once connected";
}

TEST_F(DialogTest, NoReplies) {
    // To the version request: still Conectar, the action buttons off.
    dlg.OnConnect();
    dlg.OnBootNoReply(CMD_READ_VERSION);
    EXPECT_EQ(ui.Lines().back(), "No se obtuvo respuesta del Tessel");
    EXPECT_EQ(Now(), (Buttons{false, false, true, "Conectar"}));
    // With the link still open, the version reply handed in next connects the dialog without
    // another OnConnect.
    EXPECT_TRUE(dlg.Protocol().IsLinkOpen(LINK_USB_HID)) << "the link stays open";

    // During programming: the buttons as Program found them.
    dlg.OnBootReply(CMD_READ_VERSION, kVersion12);
    OpenFile(":020000041D00DD\n:010013005597\n:00000001FF\n");
    dlg.OnProgram();
    dlg.OnBootReply(CMD_ERASE, {});
    ASSERT_TRUE(dlg.Programming());
    // The buttons were off since Program was pressed. The missing reply ends the sequence and
    // brings back the state from before it, the connection included.
    dlg.OnBootNoReply(CMD_PROGRAM);
    EXPECT_FALSE(dlg.Programming());
    EXPECT_EQ(Now(), (Buttons{true, true, true, "Desconectar"}));

    // Outside 1 to 4: only the flag.
    const std::size_t lines = ui.Lines().size();
    dlg.OnBootNoReply(CMD_RUN_APP);
    dlg.OnBootReply(9, {});
    EXPECT_EQ(ui.Lines().size(), lines);
}

// A file that the HEX check refuses is refused before the erase: the device
// keeps what it holds, and the buttons come back as after a failed step. The
// kinds of damage are the HEX check's to tell; here, the line each refusal
// logs.
TEST_F(DialogTest, ProgramRefusesDamagedFilesBeforeTheErase) {
    // The first record sets the upper half of the address to 0x1D00, so `data` puts the byte 0x55
    // at 0x1D000013. `bootFlash` puts its byte at 0x1FC00000 instead, which is left out of the
    // image the CRC covers.
    const std::string linear = ":020000041D00DD\n";
    const std::string data = ":010013005597\n";
    const std::string end = ":00000001FF\n";
    const std::string bootFlash = ":020000041FC01B\n:0100000055AA\n";
    const struct {
        const char* what;
        std::string text;
        std::string line;
    } cases[] = {
        {"cut short", linear + data + data,
         "Archivo Hex dañado en la línea 3, no se programó el Tessel"},
        {"text", "this is not a HEX file\n", lines::NO_RECORDS},
        {"only boot flash", bootFlash + end, lines::HEX_NOTHING_TO_VERIFY},
    };
    Connected();
    for (const auto& c : cases) {
        OpenFile(c.text);
        // Even plain text opens without complaint; the content is first judged when Program is
        // pressed.
        ASSERT_EQ(ui.Lines().back(), lines::HEX_OPENED) << c.what;
        dlg.OnProgram();
        EXPECT_EQ(ui.Lines().back(), c.line) << c.what;
        EXPECT_FALSE(dlg.Programming()) << c.what;
        // An erase request would have made CMD_ERASE the current command. It still being the
        // version request shows that nothing was sent to the device.
        EXPECT_EQ(dlg.Protocol().CurrentCommand(), CMD_READ_VERSION) << c.what << ": no erase";
        EXPECT_EQ(Now(), (Buttons{true, true, true, "Desconectar"})) << c.what;
    }

    // Data the image leaves out is no reason to refuse.
    OpenFile(linear + data + bootFlash + end);
    dlg.OnProgram();
    EXPECT_EQ(ui.Lines().back(), lines::ERASING);
    EXPECT_EQ(dlg.Protocol().CurrentCommand(), CMD_ERASE);

    // Emptied after Program: the pass finds no record and the sequence ends.
    std::ofstream(file->Path(), std::ios::trunc) << "this is not a HEX file\n";
    // The check at Program passed, but the pass that starts here reads the file as it is now. The
    // erase has been answered by then, so this outcome, unlike a refusal, comes after the erase.
    dlg.OnBootReply(CMD_ERASE, {});
    EXPECT_EQ(ui.Lines().back(), "El archivo Hex no contiene registros");
    EXPECT_FALSE(dlg.Programming());
    EXPECT_EQ(Now(), (Buttons{true, true, true, "Desconectar"}));
}

// Program checks and sends what the path names when it is pressed, even
// when a build has renamed a new file over it since Open HEX; and a pass
// that finds other content than was checked cannot verify.
TEST_F(DialogTest, ProgramChecksWhatThePassSends) {
    // The two files differ in one data byte, 0x55 against 0x66, and each has a correct checksum.
    // In `damaged` the checksum is one too high, 87 for 86.
    const std::string good = ":020000041D00DD\n:010013005597\n:00000001FF\n";  // image CRC 0x8D6F
    const std::string other = ":020000041D00DD\n:010013006686\n:00000001FF\n";
    // Other data than `good`, and a bad checksum.
    const std::string damaged = ":020000041D00DD\n:010013006687\n:00000001FF\n";
    // A rename puts a different file behind the path, while the dialog opened the earlier one.
    // Writing in place changes the content between the check at Program and the pass that sends
    // it.
    enum class Change { RenamedOver, WrittenAfterProgram };
    const struct {
        const char* what;
        std::string opened;
        std::string after;
        Change change;
        // Whether Program gets past its check; where it doesn't, the case ends at the refusal and
        // deviceCrc is not used.
        bool erases;
        std::optional<std::uint16_t> deviceCrc;  // the device's answer; none: the image's
        const char* last;
    } cases[] = {
        {"good file opened, rewritten in place after Program", good, other,
         Change::WrittenAfterProgram, true, std::nullopt, lines::VERIFY_FAILED},
        {"damaged file opened, good file renamed over it", damaged, good, Change::RenamedOver, true,
         0x8D6F, lines::VERIFIED},
        {"good file opened, damaged file renamed over it", good, damaged, Change::RenamedOver,
         false, 0x8D6F, "Archivo Hex dañado en la línea 2, no se programó el Tessel"},
    };
    Connected();
    for (const auto& c : cases) {
        OpenFile(c.opened);
        ASSERT_EQ(ui.Lines().back(), lines::HEX_OPENED) << c.what;
        if (c.change == Change::RenamedOver) {
            // Stands for a build's fresh output. Renaming it over file->Path() leaves the path the
            // same with new content behind it.
            test::TempFile build(c.after);
            std::error_code error;
            std::filesystem::rename(build.Path(), file->Path(), error);
            if (error) {
                // The rest are renames too.
                GTEST_SKIP() << "this system keeps an open file from being replaced";
            }
        }
        // Earlier cases run through to the CRC, so the current command is not the same for each
        // case. What counts is that a refusal leaves it unchanged.
        const std::uint8_t asked = dlg.Protocol().CurrentCommand();
        dlg.OnProgram();
        if (!c.erases) {
            EXPECT_EQ(ui.Lines().back(), c.last) << c.what;
            EXPECT_EQ(dlg.Protocol().CurrentCommand(), asked) << c.what << ": no erase";
            continue;
        }
        ASSERT_EQ(ui.Lines().back(), lines::ERASING) << c.what;
        if (c.change == Change::WrittenAfterProgram) {
            // Written after the check has passed and before the erase reply starts the pass: the
            // pass sends `other`, though `good` was checked.
            std::ofstream(file->Path(), std::ios::binary | std::ios::trunc) << c.after;
        }
        dlg.OnBootReply(CMD_ERASE, {});
        dlg.OnBootReply(CMD_PROGRAM, {});
        // With no CRC given, the device answers with exactly what the image holds. The CRCs agree,
        // so the expected failure can come from the changed content alone.
        const std::uint16_t crc = c.deviceCrc.value_or(dlg.Protocol().GetImageCrc());
        dlg.OnBootReply(CMD_READ_CRC,
                        {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
        EXPECT_EQ(ui.Lines().back(), c.last) << c.what;
        EXPECT_FALSE(dlg.Programming()) << c.what;
    }
}

// Each step's outcome as an event, right after the line that tells it, for
// the operator's sequence and for the steps the terminal adds. Each case
// starts connected, with a good file open.
TEST_F(DialogTest, EventsBesideTheLines) {
    const std::string good = ":020000041D00DD\n:010013005597\n:00000001FF\n";  // image CRC 0x8D6F
    const std::string linear = ":020000041D00DD\n";
    const std::string data = ":010013005597\n";
    const std::string bootFlash = ":020000041FC01B\n:0100000055AA\n:00000001FF\n";
    const Bytes goodCrc{0x6F, 0x8D};
    const Bytes otherCrc{0x34, 0x12};
    // Takes a flash up to the point where it waits for the device's CRC; the case then chooses how
    // that ends.
    const auto programmed = [](DialogTest& t) {
        t.dlg.OnProgram();
        t.dlg.OnBootReply(CMD_ERASE, {});
        t.dlg.OnBootReply(CMD_PROGRAM, {});
    };
    // Hands over the removal notice alone. The device stays on the virtual bus unless the case
    // unplugs it too, so a reconnect can succeed.
    const auto removal = [](DialogTest& t) {
        const platform::DeviceBroadcast header{platform::DBT_DEVTYP_DEVICEINTERFACE, kTessel.path};
        t.dlg.OnDeviceChange(platform::DBT_DEVICEREMOVECOMPLETE, &header);
    };
    const Lines programLines{"Borrando memoria",       "Memoria borrada",       "> erased",
                             "Inicio de programación", "Programación completa", "> programmed",
                             "Inicio de verificación"};
    // Takes `head` by value, so adding a tail leaves programLines whole for the next case.
    const auto with = [](Lines head, const Lines& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The cases share one dialog and run in turn, so each `act` has to leave it connected and not
    // programming. Those that disconnect therefore connect again, and the reconnect is part of
    // their trace.
    const struct Case {
        const char* what;
        std::function<void(DialogTest&)> act;
        Lines trace;
    } cases[] = {
        {"a successful flash",
         [&](DialogTest& t) {
             programmed(t);
             t.dlg.OnBootReply(CMD_READ_CRC, goodCrc);
         },
         with(programLines, {"Verificación correcta", "> verified device 8D6F file 8D6F"})},
        {"a verification failure",
         [&](DialogTest& t) {
             programmed(t);
             t.dlg.OnBootReply(CMD_READ_CRC, otherCrc);
         },
         with(programLines, {"Falla en verificación", "> verify failed device 1234 file 8D6F"})},
        {"a file changed after the pass",
         [&](DialogTest& t) {
             programmed(t);
             // Cuts the data record out after it was sent. The device's answer matches what was
             // programmed, but the file is read again at the verification and now gives 99CF, so
             // the step fails and the event is marked as changed.
             std::ofstream(t.file->Path(), std::ios::trunc) << ":020000041D00DD\n:00000001FF\n";
             t.dlg.OnBootReply(CMD_READ_CRC, goodCrc);
         },
         with(programLines,
              {"Falla en verificación", "> verify failed device 8D6F file 99CF changed"})},
        {"no reply to the version",
         [](DialogTest& t) { t.dlg.OnBootNoReply(CMD_READ_VERSION); },
         {"No se obtuvo respuesta del Tessel", "> no reply 1"}},
        {"no reply to the erase",
         [](DialogTest& t) {
             t.dlg.OnProgram();
             t.dlg.OnBootNoReply(CMD_ERASE);
         },
         {"Borrando memoria", "No se obtuvo respuesta del Tessel", "> no reply 2"}},
        {"no reply to a program chunk",
         [](DialogTest& t) {
             t.dlg.OnProgram();
             t.dlg.OnBootReply(CMD_ERASE, {});
             t.dlg.OnBootNoReply(CMD_PROGRAM);
         },
         {"Borrando memoria", "Memoria borrada", "> erased", "Inicio de programación",
          "No se obtuvo respuesta del Tessel", "> no reply 3"}},
        {"no reply to the read-CRC",
         [&](DialogTest& t) {
             programmed(t);
             t.dlg.OnBootNoReply(CMD_READ_CRC);
         },
         with(programLines, {"No se obtuvo respuesta del Tessel", "> no reply 4"})},
        {"a file cut short, refused",
         [&](DialogTest& t) {
             t.OpenFile(linear + data + data);
             t.dlg.OnProgram();
         },
         {"Archivo Hex abierto correctamente", "> file opened",
          "Archivo Hex dañado en la línea 3, no se programó el Tessel",
          "> file damaged line 3: the file ends at line 3 without an end-of-file record"}},
        {"a file without records, refused",
         [&](DialogTest& t) {
             t.OpenFile("this is not a HEX file\n");
             t.dlg.OnProgram();
         },
         {"Archivo Hex abierto correctamente", "> file opened",
          "El archivo Hex no contiene registros",
          "> file without records line 0: no record: the file holds nothing to program"}},
        {"a file of boot flash only, refused",
         [&](DialogTest& t) {
             t.OpenFile(bootFlash);
             t.dlg.OnProgram();
         },
         {"Archivo Hex abierto correctamente", "> file opened",
          "El archivo Hex no contiene datos verificables, no se programó el Tessel",
          "> file without verifiable data line 0: no data record below 0x9FC00000: nothing is "
          "programmed, and the verification checks no byte of the device"}},
        {"a file emptied after Program",
         [](DialogTest& t) {
             t.dlg.OnProgram();
             std::ofstream(t.file->Path(), std::ios::trunc) << "this is not a HEX file\n";
             t.dlg.OnBootReply(CMD_ERASE, {});
         },
         {"Borrando memoria", "Memoria borrada", "> erased", "Inicio de programación",
          "El archivo Hex no contiene registros", "> no records sent"}},
        {"open HEX cancelled",
         [](DialogTest& t) {
             t.chooser.Cancel();
             t.dlg.OnOpenHex();
         },
         {"Falla al leer archivo Hex, cierre el programa y ábralo nuevamente", "> file failed"}},
        {"verify",
         [&](DialogTest& t) {
             // Goes straight to the CRC request: nothing is erased or programmed, and the
             // connection is all it needs besides the file.
             t.dlg.OnVerify();
             t.dlg.OnBootReply(CMD_READ_CRC, goodCrc);
         },
         {"Inicio de verificación", "Verificación correcta", "> verified device 8D6F file 8D6F"}},
        {"verify, another image on the device",
         [&](DialogTest& t) {
             t.dlg.OnVerify();
             t.dlg.OnBootReply(CMD_READ_CRC, otherCrc);
         },
         {"Inicio de verificación", "Falla en verificación",
          "> verify failed device 1234 file 8D6F"}},
        {"erase, and nothing programmed after",
         [](DialogTest& t) {
             t.dlg.OnErase();
             t.dlg.OnBootReply(CMD_ERASE, {});
             // Had the erase reply gone on to programming, as it does after OnProgram, the current
             // command would now be CMD_PROGRAM.
             EXPECT_EQ(t.dlg.Protocol().CurrentCommand(), CMD_ERASE);
         },
         {"Borrando memoria", "Memoria borrada", "> erased"}},
        {"probe, the device holds the file",
         [&](DialogTest& t) {
             t.dlg.OnProbe();
             t.dlg.OnBootReply(CMD_READ_CRC, goodCrc);
         },
         {"El Tessel ya contiene este archivo, no se programó",
          "> probed, same device 8D6F file 8D6F"}},
        {"probe, the device holds another",
         [&](DialogTest& t) {
             // A difference is told by the event alone, with no log line; a match has both.
             t.dlg.OnProbe();
             t.dlg.OnBootReply(CMD_READ_CRC, otherCrc);
         },
         {"> probed, different device 1234 file 8D6F"}},
        {"start the application",
         [](DialogTest& t) {
             t.dlg.OnRunApp();
             t.dlg.OnTimer(TIMER_PROGRESS);  // may come before it has gone out
             // The request goes out on the worker thread, so the test has to wait for it here. The
             // ASSERT returns from the lambda; the loop then compares the trace, which would lack
             // the event.
             ASSERT_TRUE(test::WaitUntil([&t] { return t.dlg.Protocol().SendsLeft() == 0; }));
             t.dlg.OnTimer(TIMER_PROGRESS);
             // One tick more than needed, to show that the start is told once however many ticks
             // follow.
             t.dlg.OnTimer(TIMER_PROGRESS);
         },
         {"> start sent"}},
        {"disconnect while connected",
         [](DialogTest& t) {
             // The first call disconnects, the second opens the link again, and the version reply
             // makes the dialog connected for the next case.
             t.dlg.OnConnect();
             t.dlg.OnConnect();
             t.dlg.OnBootReply(CMD_READ_VERSION, kVersion12);
         },
         {"Tessel desconectado", "> disconnected", lines::POWER_CYCLE, "> link opened",
          "Tessel conectado", "Bootloader Firmware Version: 1.2", "> connected 1.2"}},
        {"disconnect mid-program",
         [](DialogTest& t) {
             t.dlg.OnProgram();
             // The same button as in the case above, but pressed in the middle of a sequence, so
             // the event says interrupted.
             t.dlg.OnConnect();
             t.Connected();
         },
         {"Borrando memoria", "Tessel desconectado", "> disconnected, interrupted",
          "Apague el Tessel y vuelva a ingresar en modo bootloader", "> link opened",
          "Tessel conectado", "Bootloader Firmware Version: 1.2", "> connected 1.2"}},
        {"the device lost mid-program",
         [&](DialogTest& t) {
             t.dlg.OnProgram();
             t.dlg.OnBootReply(CMD_ERASE, {});
             removal(t);
             t.Connected();
         },
         {"Borrando memoria", "Memoria borrada", "> erased", "Inicio de programación",
          "Tessel desconectado", "> device lost",
          "Apague el Tessel y vuelva a ingresar en modo bootloader", "> link opened",
          "Tessel conectado", "Bootloader Firmware Version: 1.2", "> connected 1.2"}},
        {"the device lost before it answered, and gone",
         [&](DialogTest& t) {
             t.dlg.OnConnect();
             t.dlg.OnConnect();
             // Unplugged before the notice is handed over: losing a device that hasn't answered
             // makes the dialog try to connect again, and with nothing on the bus that gives ">
             // link failed".
             t.bus.Unplug(kTessel.path);
             removal(t);
             // Put back for this case's own reconnect and for any case added after it.
             t.bus.Plug(kTessel);
             t.Connected();
         },
         {"Tessel desconectado", "> disconnected",
          "Apague el Tessel y vuelva a ingresar en modo bootloader", "> link opened",
          "> device lost", "> link failed",
          "Apague el Tessel y vuelva a ingresar en modo bootloader", "> link opened",
          "Tessel conectado", "Bootloader Firmware Version: 1.2", "> connected 1.2"}},
    };
    Connected();
    for (const Case& c : cases) {
        // Opened anew for each case, since some of them rewrite the file, open another or cancel
        // the opening.
        OpenFile(good);
        // Drops what connecting and opening recorded, so a trace begins with the case's own first
        // step.
        ui.TakeTrace();
        c.act(*this);
        EXPECT_EQ(ui.TakeTrace(), c.trace) << c.what;
        // ASSERT, because the next case would start from the wrong state and its trace would mean
        // nothing.
        ASSERT_TRUE(dlg.Connected()) << c.what;
        EXPECT_FALSE(dlg.Programming()) << c.what;
    }
}

// A failed opening leaves the Program button enabled, so Program itself has to cope with having no
// open file.
TEST_F(DialogTest, OpenHexFailureKeepsProgram) {
    Connected();
    OpenFile(":0100000055AA\n");
    chooser.Cancel();
    dlg.OnOpenHex();
    EXPECT_EQ(ui.Lines().back(),
              "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente");
    EXPECT_TRUE(ui.IsButtonEnabled(IDC_PROGRAM)) << "the earlier file is still there";
    chooser.Confirm("/nonexistent/file.hex");
    dlg.OnOpenHex();
    EXPECT_EQ(ui.Lines().back(),
              "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente");
    // Program is still enabled, but the earlier file was closed: nothing to erase for.
    ASSERT_TRUE(ui.IsButtonEnabled(IDC_PROGRAM));
    dlg.OnProgram();
    EXPECT_EQ(ui.Lines().back(),
              "Falla al leer archivo Hex, cierre el programa y ábralo nuevamente");
    // No erase was requested: the last request is still the version from connecting.
    EXPECT_EQ(dlg.Protocol().CurrentCommand(), CMD_READ_VERSION);
    EXPECT_TRUE(ui.IsButtonEnabled(IDC_PROGRAM));
}

// Tells which notices end the connection: one about the dialog's own device that speaks of
// removal. An arrival, or another device's removal, changes nothing.
TEST_F(DialogTest, DeviceNotices) {
    Connected();
    struct Case {
        std::uint32_t event;
        std::string path;
        bool disconnects;
    } cases[] = {
        {platform::DBT_DEVICEARRIVAL, kTessel.path, false},
        {platform::DBT_DEVICEREMOVECOMPLETE, "/dev/hidraw9", false},
        {platform::DBT_DEVICEQUERYREMOVE, "/DEV/HIDRAW4", true},
    };
    // The disconnecting notice comes last, because the others have to find the dialog still
    // connected. Its path is in capitals and still matches, so case is ignored, and the request to
    // remove is enough without waiting for the removal itself.
    for (const Case& c : cases) {
        const platform::DeviceBroadcast header{platform::DBT_DEVTYP_DEVICEINTERFACE, c.path};
        // The answer is 1 whether or not the notice concerns the dialog; to Windows a true value
        // grants a removal request.
        EXPECT_EQ(dlg.OnDeviceChange(c.event, &header), 1);
        EXPECT_EQ(dlg.Connected(), !c.disconnects) << c.path;
    }
    EXPECT_EQ(ui.Lines().back(), "Tessel desconectado");
    EXPECT_FALSE(dlg.Protocol().IsLinkOpen(LINK_USB_HID));
    // A notice may come without a header; it is answered like the others.
    EXPECT_EQ(dlg.OnDeviceChange(platform::DBT_DEVICEREMOVECOMPLETE, nullptr), 1);

    // Unplugged while waiting for the version: Connect runs, and the device is gone.
    dlg.OnConnect();
    ui.Discard();
    bus.Unplug(kTessel.path);
    // Unlike the tests that call a handler themselves, this one hands over no notice: the front
    // end is pumped until the dialog, having found the loss, shows its box.
    ASSERT_TRUE(ui.Pump(dlg, [this] { return !boxes.Shown().empty(); }));
    EXPECT_EQ(boxes.Shown()[0].text, "Tessel no conectado");
    EXPECT_FALSE(dlg.Protocol().IsLinkOpen(LINK_USB_HID));
    // The failed reconnect leaves neither an open link nor a running worker behind.
    EXPECT_FALSE(dlg.Protocol().IsThreadRunning());
}

}  // namespace
}  // namespace quillon
