// The Qt window, offscreen, at its door and with the cable pulled: files that
// do not open or that the loader would program otherwise than written, and
// the Tessel unplugged at seeded moments of a run on the virtual HID bus.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QTest>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "operator_run.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "protocol/commands.h"
#include "support/bus_frames.h"
#include "support/hex_text.h"
#include "support/temp_file.h"
#include "ui/qt/quillon_window.h"
#include "ui/quillon_dlg.h"

namespace quillon {
namespace {

using qt::CQuillonWindow;
using test::FramesOf;
using test::PaneEndsWith;
using test::PaneText;

// A window with the simulated Tessel plugged in before it, and the test's
// own file chooser and message boxes.
struct Bench {
    explicit Bench(const sim::LinkPacing& pacing = {})
        : tessel(std::make_unique<test::TesselOnBus>(pacing)),
          window(std::make_unique<CQuillonWindow>()) {
        window->show();
        chooser = std::make_unique<platform::RecordingFileChooser>();
        boxes = std::make_unique<platform::RecordingMessageBox>();
    }
    bool Enabled(int id) const { return window->Button(id)->isEnabled(); }
    std::string Pane() const { return PaneText(*window).toStdString(); }
    bool Open(const std::string& path) {
        chooser->Confirm(path);
        return test::Press(*window, IDC_OPEN_HEX);
    }

    std::unique_ptr<test::TesselOnBus> tessel;
    std::unique_ptr<CQuillonWindow> window;
    std::unique_ptr<platform::RecordingFileChooser> chooser;
    std::unique_ptr<platform::RecordingMessageBox> boxes;
};

// The kinds of damage are the HEX check's to tell; here, that the window
// refuses what it finds.
TEST(WindowDoor, DamagedFilesAreRefusedBeforeTheErase) {
    const struct {
        const char* what;
        std::string text;
        int line;
    } cases[] = {
        {"cut short", ":020000041D00DD\n:010013005597\n", 2},
    };
    Bench bench;
    ASSERT_TRUE(test::Connect(*bench.window));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempFile file(c.text);
        ASSERT_TRUE(bench.Open(file.Path()));
        ASSERT_TRUE(PaneEndsWith(*bench.window, lines::HEX_OPENED)) << bench.Pane();
        ASSERT_TRUE(test::Press(*bench.window, IDC_PROGRAM));
        const std::string refusal = FormatInserts(lines::HEX_DAMAGED_TEMPLATE, {c.line});
        EXPECT_TRUE(PaneEndsWith(*bench.window, refusal.c_str())) << bench.Pane();
        EXPECT_FALSE(bench.window->Logic().Programming());
        EXPECT_TRUE(bench.Enabled(IDC_OPEN_HEX) && bench.Enabled(IDC_PROGRAM) &&
                    bench.Enabled(IDC_CONNECT));
    }
    // Program refuses before it asks the worker for anything, so no erase can
    // still be on its way.
    EXPECT_EQ(FramesOf(bench.tessel->Bus(), CMD_ERASE), 0);

    // The window still programs a good file afterwards.
    const test::TempFile good(test::RandomHexFile(4, 50, 16));
    ASSERT_TRUE(bench.Open(good.Path()));
    ASSERT_TRUE(test::Press(*bench.window, IDC_PROGRAM));
    EXPECT_TRUE(test::WaitForVerification(*bench.window)) << bench.Pane();
}

TEST(WindowDoor, FilesThatDoNotOpen) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("quillon-door-" + std::to_string(getpid()));
    std::filesystem::create_directory(directory);
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing", (directory / "missing.hex").string()},
        {"directory", directory.string()},
    };
    Bench bench;
    ASSERT_TRUE(test::Connect(*bench.window));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(bench.Open(c.path));
        EXPECT_TRUE(PaneEndsWith(*bench.window, lines::HEX_FAILED)) << bench.Pane();
        EXPECT_FALSE(bench.Enabled(IDC_PROGRAM)) << "no file was ever opened";
        EXPECT_TRUE(bench.Enabled(IDC_OPEN_HEX));
    }
    std::filesystem::remove(directory);
    EXPECT_TRUE(bench.boxes->Shown().empty());
}

// Root reads a file whatever its mode; tests/qt/unreadable_file_test.sh runs
// this test again as an unprivileged user.
TEST(WindowDoor, UnreadableFile) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads any file; unreadable_file_test.sh runs this as nobody";
    }
    const test::TempFile file(":020000041D00DD\n:010013005597\n:00000001FF\n");
    std::filesystem::permissions(file.Path(), std::filesystem::perms::none);
    Bench bench;
    ASSERT_TRUE(test::Connect(*bench.window));
    ASSERT_TRUE(bench.Open(file.Path()));
    EXPECT_TRUE(PaneEndsWith(*bench.window, lines::HEX_FAILED)) << bench.Pane();
    EXPECT_FALSE(bench.Enabled(IDC_PROGRAM));

    // Opened, then made unreadable before Program: refused, nothing erased.
    std::filesystem::permissions(file.Path(), std::filesystem::perms::owner_read);
    ASSERT_TRUE(bench.Open(file.Path()));
    ASSERT_TRUE(PaneEndsWith(*bench.window, lines::HEX_OPENED)) << bench.Pane();
    std::filesystem::permissions(file.Path(), std::filesystem::perms::none);
    ASSERT_TRUE(test::Press(*bench.window, IDC_PROGRAM));
    EXPECT_TRUE(PaneEndsWith(*bench.window, lines::HEX_FAILED)) << bench.Pane();
    EXPECT_EQ(FramesOf(bench.tessel->Bus(), CMD_ERASE), 0);
}

struct Moment {
    const char* step;
    std::uint8_t command;  // unplug after 1 to maxFrames frames of it; 0: idle
    int maxFrames;
};

void PrintTo(const Moment& m, std::ostream* os) {
    *os << m.step;
}

class UnplugDuringRun : public ::testing::TestWithParam<Moment> {};

// Replies come 100 ms late, so that an unplug up to 80 ms after a frame
// lands before its answer.
TEST_P(UnplugDuringRun, DisconnectsAndStopsTheWorker) {
    const Moment m = GetParam();
    const test::TempFile hex(test::RandomHexFile(3, 600, 16));
    for (const unsigned seed : {21u, 22u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int frames = 1 + static_cast<int>(rng() % static_cast<unsigned>(m.maxFrames));
        const int afterMs = static_cast<int>(rng() % 80);

        Bench bench({.delayMs = 100, .reportIntervalMs = 1});
        if (m.command == 0) {
            ASSERT_TRUE(test::Connect(*bench.window));
            ASSERT_TRUE(bench.Open(hex.Path()));
            QTest::qWait(afterMs);
        } else {
            ASSERT_TRUE(test::StartRun(*bench.window, *bench.chooser, hex.Path()));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return FramesOf(bench.tessel->Bus(), m.command) >= frames; }, 60000))
                << bench.Pane();
            QTest::qWait(afterMs);
        }
        const bool finished = PaneEndsWith(*bench.window, lines::VERIFIED);
        bench.tessel->Unplug();

        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return PaneText(*bench.window).contains(lines::DISCONNECTED); }, 10000))
            << bench.Pane();
        // Replies the worker posted before it stopped may still be handled;
        // none comes once the pane has settled.
        QTest::qWait(500);
        const std::string settled = bench.Pane();
        QTest::qWait(1500);
        EXPECT_EQ(bench.Pane(), settled);
        if (!finished) {
            // A CRC reply that came before the unplug verified for real;
            // anything else must never read as a success.
            EXPECT_EQ(settled.find(lines::VERIFIED), std::string::npos) << settled;
        }

        EXPECT_FALSE(bench.window->Logic().Connected());
        EXPECT_FALSE(bench.window->Logic().Protocol().IsThreadRunning());
        EXPECT_FALSE(bench.window->Logic().Protocol().IsLinkOpen(LINK_USB_HID));
        EXPECT_EQ(bench.window->Button(IDC_CONNECT)->text(), "Conectar");
        EXPECT_TRUE(bench.Enabled(IDC_CONNECT));
        EXPECT_FALSE(bench.Enabled(IDC_OPEN_HEX) || bench.Enabled(IDC_PROGRAM));
        EXPECT_TRUE(bench.boxes->Shown().empty());

        // Connect again with the device away: the link's message, no hang.
        ASSERT_TRUE(test::Press(*bench.window, IDC_CONNECT));
        ASSERT_EQ(bench.boxes->Shown().size(), 1u);
        EXPECT_EQ(bench.boxes->Shown()[0].text, "Tessel no conectado");
        EXPECT_FALSE(bench.window->Logic().Protocol().IsThreadRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, UnplugDuringRun,
                         ::testing::Values(Moment{"idle", 0, 1}, Moment{"erase", CMD_ERASE, 1},
                                           Moment{"programming", CMD_PROGRAM, 20},
                                           Moment{"verification", CMD_READ_CRC, 1}),
                         [](const auto& p) { return std::string(p.param.step); });

}  // namespace
}  // namespace quillon
