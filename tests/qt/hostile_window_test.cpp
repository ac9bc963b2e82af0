// The Qt window, offscreen, against a device that answers with garbage on the
// virtual HID bus: every run ends in a line the loader defines and never in a
// false success, the buttons keep working, and Disconnect in the middle of a
// pass returns within the worker's stop grace.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "operator_run.h"
#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "sim/tessel_device.h"
#include "sim/virtual_hid_transport.h"
#include "soak/hex_generator.h"
#include "support/temp_file.h"
#include "ui/qt/quillon_window.h"

namespace quillon {
namespace {

using qt::CQuillonWindow;
using test::PaneEndsWith;
using test::PaneText;

constexpr int kStopGraceMs = 1000;

class HostileWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transport = std::make_unique<sim::CVirtualHidTransport>(bus, device);
        window = std::make_unique<CQuillonWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        chooser = std::make_unique<platform::RecordingFileChooser>();
        boxes = std::make_unique<platform::RecordingMessageBox>();
    }
    void TearDown() override {
        window.reset();
        transport.reset();
    }

    bool Enabled(int id) const { return window->Button(id)->isEnabled(); }

    // The line a sequence ended with, or nothing when none came in time.
    std::string Ending(int timeoutMs) {
        std::string ending;
        (void)QTest::qWaitFor(
            [&] {
                for (const char* line : {lines::VERIFIED, lines::VERIFY_FAILED, lines::NO_REPLY}) {
                    if (PaneEndsWith(*window, line)) {
                        ending = line;
                    }
                }
                return !ending.empty();
            },
            timeoutMs);
        return ending;
    }

    // Connect, pressed again after a version request that got no answer.
    bool ConnectDespiteGarbage() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!test::Press(*window, IDC_CONNECT)) {
                return false;
            }
            if (QTest::qWaitFor([this] { return window->Logic().Connected(); }, 15000)) {
                return true;
            }
        }
        return false;
    }

    bool FlashHoldsTheFile() const {
        for (std::uint64_t a = std::max<std::uint64_t>(hex.start, soak::WINDOW_BASE);
             a < std::min<std::uint64_t>(std::uint64_t{hex.start} + hex.length,
                                         std::uint64_t{soak::WINDOW_BASE} + soak::WINDOW_SIZE);
             ++a) {
            if (device.Flash()[a - soak::WINDOW_BASE] != hex.flash[a - soak::WINDOW_BASE]) {
                return false;
            }
        }
        return true;
    }

    soak::GeneratedHex hex = [] {
        std::mt19937_64 random(77);
        return soak::GenerateHex(random, {.maxDataBytes = 700});
    }();
    test::TempFile file{hex.text};
    platform::VirtualHidBus bus;
    sim::CTesselDevice device{{.hostile = true, .seed = 31}};
    std::unique_ptr<sim::CVirtualHidTransport> transport;
    std::unique_ptr<CQuillonWindow> window;
    std::unique_ptr<platform::RecordingFileChooser> chooser;
    std::unique_ptr<platform::RecordingMessageBox> boxes;
};

TEST_F(HostileWindowTest, RunsEndHonestlyAndDisconnectStaysPrompt) {
    ASSERT_TRUE(ConnectDespiteGarbage()) << PaneText(*window).toStdString();
    chooser->Confirm(file.Path());
    ASSERT_TRUE(test::Press(*window, IDC_OPEN_HEX));

    // Two whole runs: each ends in one of the loader's lines, and success
    // only with the file really in the device. The buttons come back each time.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(test::Press(*window, IDC_PROGRAM)) << "run " << run;
        const std::string ending = Ending(90000);
        ASSERT_FALSE(ending.empty()) << "run " << run << ": " << PaneText(*window).toStdString();
        std::printf("hostile device, run %d: %s\n", run, ending.c_str());
        if (ending == lines::VERIFIED) {
            EXPECT_TRUE(FlashHoldsTheFile()) << "run " << run << ": a false success";
        }
        EXPECT_FALSE(window->Logic().Programming());
        EXPECT_TRUE(Enabled(IDC_CONNECT) && Enabled(IDC_OPEN_HEX) && Enabled(IDC_PROGRAM))
            << "run " << run;
    }

    // A third run, cut short by Disconnect while the device floods the link.
    ASSERT_TRUE(test::Press(*window, IDC_PROGRAM));
    ASSERT_TRUE(QTest::qWaitFor([this] { return PaneEndsWith(*window, lines::ERASING); }, 5000));
    QTest::qWait(300);
    ASSERT_TRUE(window->Logic().Connected()) << PaneText(*window).toStdString();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(window->Button(IDC_CONNECT), Qt::LeftButton);
    const qint64 tookMs = clock.elapsed();
    // At most the grace and one HID read of 100 ms, with room for a loaded
    // machine or a sanitizer; the worker's own stop is what ends the wait.
    EXPECT_LT(tookMs, kStopGraceMs + 4000);
    EXPECT_TRUE(PaneEndsWith(*window, lines::DISCONNECTED)) << PaneText(*window).toStdString();
    EXPECT_FALSE(window->Logic().Protocol().IsThreadRunning());
    EXPECT_FALSE(window->Logic().Protocol().IsLinkOpen(LINK_USB_HID));
    EXPECT_EQ(window->Button(IDC_CONNECT)->text(), "Conectar");
    EXPECT_FALSE(Enabled(IDC_OPEN_HEX) || Enabled(IDC_PROGRAM));

    // Nothing more arrives from the stopped worker, and Connect still works.
    const QString after = PaneText(*window);
    QTest::qWait(500);
    EXPECT_EQ(PaneText(*window), after);
    EXPECT_TRUE(ConnectDespiteGarbage()) << PaneText(*window).toStdString();
    EXPECT_TRUE(boxes->Shown().empty());
}

}  // namespace
}  // namespace quillon
