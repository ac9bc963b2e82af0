#pragma once
// The outcome of each step of the window logic, typed, for a front end that
// decides from outcomes rather than from the operator's lines: the terminal
// picks its exit code and its failure line from them. Each event is raised
// on the window thread, synchronously, right after the line that tells the
// operator the same; a few have no line of their own. The windows set no
// receiver and ignore them.

#include <cstdint>
#include <string>

namespace quillon {

enum class DialogEventKind {
    LINK_OPENED,  // Connect opened the link and asked for the version
    LINK_FAILED,  // the link did not open; its message box has been shown
    CONNECTED,    // the version reply: major, minor
    // The operator pressed Disconnect; `interrupted` when a sequence or a
    // request of the window was still under way.
    DISCONNECTED,
    // A removal notice named the link's device: the window disconnected, or,
    // not yet connected, ran Connect again (which then opens or fails).
    DEVICE_LOST,
    FILE_OPENED,
    FILE_FAILED,  // Open HEX failed, or Program found the file no longer opens
    // Program refused the file before the erase. `line` (0 for the file as a
    // whole) and `text` are the first damage the HEX check found.
    FILE_DAMAGED,
    FILE_WITHOUT_RECORDS,
    FILE_WITHOUT_VERIFIABLE_DATA,
    ERASED,
    PROGRAMMED,
    NO_RECORDS_SENT,  // after the erase, the pass found no record to send
    // The verdict: deviceCrc from the reply, fileCrc of the image built now,
    // fileSteady when the file still held what the pass read.
    VERIFIED,
    VERIFY_FAILED,
    NO_REPLY,  // `command`: the request whose sends ran out
    // The device's CRC over the file's range, read without verifying:
    // `same` when it is the file's, and the file did not change meanwhile.
    PROBED,
    START_SENT,  // the start request has gone out; the window hears of no reply to it
};

struct DialogEvent {
    explicit DialogEvent(DialogEventKind what) : kind(what) {}

    DialogEventKind kind;
    int major = 0;  // CONNECTED, as the version line prints them
    int minor = 0;
    std::int32_t line = 0;  // FILE_DAMAGED and the other refusals
    std::string text;
    std::uint16_t deviceCrc = 0;
    std::uint16_t fileCrc = 0;
    bool fileSteady = true;
    bool same = false;         // VERIFIED and PROBED: the CRCs match and the file held still
    std::uint8_t command = 0;  // NO_REPLY
    bool interrupted = false;  // DISCONNECTED
};

class DialogEvents {
  public:
    virtual ~DialogEvents() = default;
    virtual void OnDialogEvent(const DialogEvent& event) = 0;
};

}  // namespace quillon
