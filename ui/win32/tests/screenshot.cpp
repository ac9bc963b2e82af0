// Shows the window after a full run against the simulated Tessel on the
// virtual HID bus, for the Windows screenshot, and holds it on screen until
// the picture is taken:
//   quillon_win32_screenshot SIGNAL_DIR FILE.hex [--about]
// It writes SIGNAL_DIR/main.ready once the run has verified and waits for
// SIGNAL_DIR/main.taken; with --about it then opens the About box and does
// the same with about.ready and about.taken. A ready file holds the window's
// place on the screen: "WIDTHxHEIGHT+X+Y", as a crop takes it.

#include <cstdio>
#include <string>

#include "platform/virtual/recording_file_chooser.h"
#include "platform/virtual/recording_message_box.h"
#include "ui/resource.h"
#include "ui/win32/quillon_window.h"
#include "ui/win32/tests/operator_run.h"

// Last: <windows.h> macros shadow constants of the project's headers.
#include <windows.h>

namespace {

constexpr int kHoldMs = 60000;  // how long a picture may take

std::string g_signals;
bool g_aboutTaken = false;

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Written whole under another name first, so that the script never reads
// half a file.
void SayReady(const std::string& name, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const std::string path = g_signals + "/" + name + ".ready";
    if (std::FILE* f = std::fopen((path + ".part").c_str(), "wb")) {
        const bool written = std::fprintf(f, "%ldx%ld+%ld+%ld\n", r.right - r.left,
                                          r.bottom - r.top, r.left, r.top) > 0;
        // A file that did not reach the disk whole is never handed over.
        if (std::fclose(f) == 0 && written) {
            MoveFileExA((path + ".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
}

// Holds the window for its picture; the thread's messages keep it painted.
bool Hold(const std::string& name, HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    SayReady(name, window);
    return quillon::test::PumpUntil([&name] { return Exists(g_signals + "/" + name + ".taken"); },
                                    kHoldMs);
}

// Runs inside the About box's own message loop.
void CALLBACK WatchAbout(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND about = FindWindowA(nullptr, quillon::ABOUT_CAPTION);
    if (about == nullptr) {
        return;
    }
    if (!Exists(g_signals + "/about.ready")) {
        RedrawWindow(about, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        SayReady("about", about);
        return;
    }
    if (Exists(g_signals + "/about.taken")) {
        KillTimer(nullptr, timer);
        g_aboutTaken = true;
        SendMessageA(about, WM_COMMAND, IDOK, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool about = argc == 4 && std::string(argv[3]) == "--about";
    if (argc < 3 || (argc == 4 && !about) || argc > 4) {
        std::fprintf(stderr, "usage: quillon_win32_screenshot SIGNAL_DIR FILE.hex [--about]\n");
        return 2;
    }
    g_signals = argv[1];
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    using namespace quillon;
    // Paced as a full-speed USB HID link is, so that the bar moves as it would.
    test::TesselOnBus tessel({.reportIntervalMs = 1});
    win32::CQuillonWindow window(GetModuleHandleA(nullptr));
    platform::RecordingFileChooser chooser;
    platform::RecordingMessageBox boxes;
    HWND dialog = window.CreateModeless(true);
    if (dialog == nullptr || !test::StartRun(dialog, chooser, argv[2]) ||
        !test::WaitForVerification(dialog)) {
        std::fprintf(stderr, "quillon_win32_screenshot: the run did not end verified\n");
        for (const auto& box : boxes.Shown()) {
            std::fprintf(stderr, "box: %s\n", box.text.c_str());
        }
        return 1;
    }
    if (!Hold("main", dialog)) {
        std::fprintf(stderr, "quillon_win32_screenshot: no picture was taken\n");
        return 1;
    }
    if (about) {
        SetTimer(nullptr, 0, 100, WatchAbout);
        SendMessageA(dialog, WM_SYSCOMMAND, IDM_ABOUT, 0);
        if (!g_aboutTaken) {
            std::fprintf(stderr, "quillon_win32_screenshot: the About box was not taken\n");
            return 1;
        }
    }
    return 0;
}
