#pragma once
// The protocol engine. One per process: it shares the request payload buffer,
// the retry deadline and the decoder's escape flag with nobody but itself.
//
// Two threads use it. The window thread opens and closes the link, starts and
// stops the worker, opens the HEX file, issues requests and polls progress.
// The worker thread alone reads and writes the link: each cycle it reads once,
// decodes, runs one retry step and sleeps 1 ms, and reports to the window by
// posting WM_BOOT_REPLY and WM_BOOT_NO_REPLY. The request lock guards the
// request state and the HEX image; the links take no lock, because the window
// stops the worker before it opens or closes one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "hex/hex_image.h"
#include "links/link_kind.h"
#include "links/link_uri.h"
#include "links/serial_link.h"
#include "links/udp_link.h"
#include "links/usb_hid_link.h"
#include "platform/window_message.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"

namespace quillon {

// Room for a request's body with its CRC. A chunk always reads one more
// record after its first, and both may be as long as a line allows, so the
// body can run a byte past the usual 1000; a record offered less room would be
// consumed and lost to the pass. Standard files never come near it. The
// transmit buffer holds its stuffed frame with every byte escaped.
inline constexpr std::size_t LONGEST_BODY = 1 + 2 * MAX_RECORD_BYTES + 2;
inline constexpr std::size_t TRANSMIT_BUFFER_SIZE = 2 * LONGEST_BODY + 2;
static_assert(LONGEST_BODY >= PAYLOAD_BUFFER_SIZE);

inline constexpr std::int32_t LINK_READ_CAPACITY = 245;

// What the requests since the last ResetTransferFigures came to, for a
// front end's result.
struct TransferFigures {
    // Data bytes of the data records in the program chunks the device
    // acknowledged: what it has actually been given to program.
    std::uint64_t bytesProgrammed = 0;
    std::uint32_t programRequests = 0;  // program chunks sent, each counted at its first send
    std::uint32_t resends = 0;          // sends after the first, of every kind of request
};

class CBootProtocol {
  public:
    CBootProtocol() = default;
    ~CBootProtocol();
    CBootProtocol(const CBootProtocol&) = delete;
    CBootProtocol& operator=(const CBootProtocol&) = delete;

    // --- Requests and retries -------------------------------------------
    // Builds the frame of a request and arms its sends; the worker's next
    // retry step sends it. False, with nothing to send, for an unknown code,
    // or for CMD_PROGRAM with no file open or no record left to read.
    bool SendRequest(std::uint8_t command, std::uint16_t sends, std::uint16_t timeOut);
    // Sends or resends the current frame when due; raises no-reply once the
    // last send has had its time-out too. Worker thread.
    void RetryStep();
    // Programming: records read of lines counted. Other requests: sends made
    // of sends given. Leaves both untouched before the first request.
    void GetProgress(std::int32_t& position, std::int32_t& range);
    // Counted from the start, or from the last reset, which a front end
    // makes as a sequence begins; a request already out goes on counting.
    TransferFigures GetTransferFigures() const;
    void ResetTransferFigures();

    // --- Worker thread and dispatch ---------------------------------------
    // Sets the window the worker posts to, and starts the worker unless one runs.
    void StartThread(platform::WindowHandle window);
    void SetTargetWindow(platform::WindowHandle window) { m_targetWindow.store(window); }
    // Waits up to 1000 ms for the worker to finish its cycle and say it has
    // stopped, then joins it; never kills it.
    void StopThread();
    bool IsThreadRunning() const { return m_thread.joinable(); }
    // One link read, decoded; a good frame is dispatched, a no-reply reported.
    void ReceiveStep();
    // Asks the operator for a HEX file and opens it.
    bool OpenHexFile();
    // Opens the HEX file again at its path and checks it as the next
    // programming pass will read it, through the same handle. Not opened when
    // no file is open or it no longer opens.
    HexCheck ReopenAndCheckHexFile();
    // CRC-16 of the open file's flash image over its verification range.
    std::uint16_t GetImageCrc();
    // Builds the next chunk of the programming pass under way, continuing
    // where the previous chunk stopped; false when the file has no more.
    bool SendNextProgramChunk();

    // --- Frames -----------------------------------------------------------
    // Frames the n body bytes at the start of the payload buffer: appends
    // their CRC there, then the stuffed frame to the transmit buffer after
    // what it already holds. False, with the transmit buffer unchanged, when
    // the body and its CRC would not fit the payload buffer or the stuffed
    // frame the room left in the transmit buffer.
    bool EncodeFrame(std::uint16_t n);
    // Feeds the bytes of one link read to the frame decoder; stops at the
    // first frame that completes with a good CRC.
    void DecodeBytes(const std::uint8_t* data, std::uint16_t count);

    // --- Link selector: the active link and the operations forwarded to it.
    // Open and close only while no worker runs.
    void OpenLink(LinkKind kind, std::int32_t comIndex, std::int32_t baudIndex,
                  std::int32_t vendorId, std::int32_t productId, std::uint16_t udpPort,
                  std::uint32_t ipv4Address, platform::WindowHandle notifyWindow);
    // A serial port by path, for links that name one (serial:PATH).
    void OpenSerialPath(const std::string& path, std::uint32_t baudRate);
    // Opens what a link URI names: a USB device among those with the ids as
    // its serial= and path= fields narrow them, the rest through one of the
    // two above.
    void OpenLinkTarget(const LinkTarget& target, platform::WindowHandle notifyWindow);
    bool IsLinkOpen(LinkKind kind) const;
    void CloseLink();
    void WriteLink(const std::uint8_t* bytes, std::int32_t count);
    // buffer needs room for 64 bytes whatever capacity says: a HID read
    // always delivers a whole report.
    std::uint16_t ReadLink(std::uint8_t* buffer, std::int32_t capacity);
    bool IsLinkDevicePath(LinkKind kind, const char* devicePath) const;
    LinkKind ActiveLink() const { return m_activeLink; }
    // Why the serial link's last open failed, for a front end that says more
    // than the message box.
    const CSerialLink& SerialLink() const { return m_serial; }
    // The device the active link's last successful open reached, kept after
    // it closes, so that a result can still name a device that went away:
    // the HID interface's path and its serial number string, or the serial
    // port's path (no serial number); empty when the link knows none (UDP).
    std::string OpenedDevicePath() const;
    std::string OpenedDeviceSerial() const;

    // Called on the worker thread with every frame written to the link and
    // every good frame decoded from it. Set only while no worker runs.
    using FrameTrace = std::function<void(bool sent, std::span<const std::uint8_t> frame)>;
    void SetFrameTrace(FrameTrace trace) { m_frameTrace = std::move(trace); }

    // --- For tests and the terminal's offline commands ----------------------
    std::span<std::uint8_t, LONGEST_BODY> PayloadBuffer();
    std::span<const std::uint8_t> TransmitFrame() const { return {m_txFrame, m_txLength}; }
    bool FrameComplete() const { return m_rx.Complete(); }
    std::span<const std::uint8_t> ReceivedFrame() const { return m_rx.Held(); }
    // Hands the completed frame on; it can never complete again.
    std::span<const std::uint8_t> TakeFrame() { return m_rx.Take(); }
    // Both under the request lock: the worker changes them while the window polls.
    std::uint8_t CurrentCommand() const;
    std::uint16_t SendsLeft() const;
    const CHexImage& HexFile() const { return m_hexImage; }

  private:
    enum RetryState : std::uint32_t { RETRY_IDLE = 0, RETRY_WAITING = 1 };

    static void ThreadProc(CBootProtocol* engine);
    void SendFrame();
    bool BuildProgramChunk(std::uint16_t& n);
    // Adds the data bytes of the record of `count` bytes at `record` to the
    // chunk being built.
    void CountChunkData(const std::uint8_t* record, std::uint16_t count);
    void DispatchReply(std::span<const std::uint8_t> frame);
    void Post(std::uint32_t message, std::uintptr_t wParam, std::span<const std::uint8_t> payload);

    std::thread m_thread;
    std::atomic<platform::WindowHandle> m_targetWindow{platform::NO_WINDOW};
    std::uint8_t m_txFrame[TRANSMIT_BUFFER_SIZE]{};
    std::uint16_t m_txLength = 0;
    FrameDecoder m_rx;  // receive buffer, receive length, frame-complete flag
    std::uint16_t m_sendsLeft = 0;
    std::uint8_t m_currentCommand = 0;
    // From a request's build until its reply is dispatched or its last
    // time-out runs out; a frame that comes at any other time is noise.
    bool m_awaitingReply = false;
    bool m_noReply = false;  // raised by the retry step, reported by the receive step
    std::uint8_t m_noReplyCommand = 0;
    RetryState m_retryState = RETRY_IDLE;
    std::uint16_t m_sendsPerRequest = 0;
    std::uint16_t m_timeOut = 0;
    CHexImage m_hexImage;
    bool m_rewind = true;
    std::uint32_t m_chunkDataBytes = 0;  // of the program chunk built last
    TransferFigures m_figures;
    LinkKind m_activeLink = LINK_USB_HID;
    std::atomic<bool> m_stop{false};
    // The worker's acknowledgement that it has left its loop.
    std::mutex m_stopLock;
    std::condition_variable m_stoppedSignal;
    bool m_stopped = false;
    // Built in this order and destroyed in the reverse, after the worker stops.
    CSerialLink m_serial;
    CUsbHidLink m_usbHid;
    CUdpLink m_udp;
    // Recursive: a reply's dispatch builds the next chunk with it held.
    // Mutable: the const accessors read under it too.
    mutable std::recursive_mutex m_requestLock;
    FrameTrace m_frameTrace;
};

}  // namespace quillon
