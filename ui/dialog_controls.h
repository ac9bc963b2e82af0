#pragma once
// What the window logic asks of a front end: its controls, its timer, its
// About box and its window handle. The Qt window, the terminal and the tests'
// recording front end each carry it. File dialogs and message boxes go
// through their own platform seams.

#include <cstdint>
#include <string>

#include "platform/window_message.h"

namespace quillon {

class DialogControls {
  public:
    virtual ~DialogControls() = default;

    virtual void EnableButton(int id, bool enable) = 0;
    virtual bool IsButtonEnabled(int id) const = 0;
    virtual void SetButtonText(int id, const std::string& text) = 0;
    // The whole log text (UTF-8, lines ended by CR LF) into the pane.
    virtual void SetLogText(const std::string& text) = 0;
    // An empty selection at this character position, scrolled into view; a
    // position past the end means the end.
    virtual void SetLogCaret(int position) = 0;
    virtual void SetProgressRange(std::int32_t maximum) = 0;  // 0 .. maximum
    virtual void SetProgressPosition(std::int32_t position) = 0;
    // Calls OnTimer(id) every period from now on; replaces a timer of that id.
    virtual void StartTimer(std::uintptr_t id, int periodMs) = 0;
    virtual void ShowAbout() = 0;  // modal
    // Where the engine posts its messages and the link its device notices.
    virtual platform::WindowHandle Handle() const = 0;
};

}  // namespace quillon
