#include "protocol/boot_protocol.h"

#include <chrono>
#include <vector>

#include "platform/clock.h"

namespace quillon {
namespace {
// Process-wide, as there is one engine: the body of the request being built
// (command, payload, then its two CRC bytes); the tick after which the next
// resend is due; and the decoder's escape flag, which outlives a stop and
// restart of the worker.
std::uint8_t g_payload[LONGEST_BODY];
std::uint32_t g_retryDeadline = 0;
bool g_escape = false;

constexpr std::uint32_t kStopGraceMs = 1000;
constexpr std::size_t kReceiveBufferSize = 256;  // one read of 245, or a whole HID report
static_assert(kReceiveBufferSize >= LINK_READ_CAPACITY && kReceiveBufferSize >= 64);

constexpr std::uint16_t kFirstRecordCapacity = 995;

}  // namespace

CBootProtocol::~CBootProtocol() {
    StopThread();
}

std::span<std::uint8_t, LONGEST_BODY> CBootProtocol::PayloadBuffer() {
    return std::span<std::uint8_t, LONGEST_BODY>{g_payload};
}

// ---------------------------------------------------------------------------
// Frames

bool CBootProtocol::EncodeFrame(std::uint16_t n) {
    if (std::size_t{n} + 2 > LONGEST_BODY) {
        return false;
    }
    // The CRC goes in first, so the fit test sees the bytes that will be stuffed.
    AppendFrameCrc(g_payload, n);
    const std::size_t written =
        StuffFrame(g_payload, n + 2u, m_txFrame + m_txLength, TRANSMIT_BUFFER_SIZE - m_txLength);
    m_txLength = static_cast<std::uint16_t>(m_txLength + written);
    return written != 0;
}

void CBootProtocol::DecodeBytes(const std::uint8_t* data, std::uint16_t count) {
    m_rx.Decode(g_escape, data, count);
}

// ---------------------------------------------------------------------------
// Requests and retries

void CBootProtocol::CountChunkData(const std::uint8_t* record, std::uint16_t count) {
    // Count, address, type, data, checksum: the count byte is what the
    // device takes, as the HEX check counts it.
    if (count >= 5 && record[3] == 0) {
        m_chunkDataBytes += record[0];
    }
}

bool CBootProtocol::BuildProgramChunk(std::uint16_t& n) {
    g_payload[0] = CMD_PROGRAM;
    n = 1;
    m_chunkDataBytes = 0;
    if (m_rewind && !m_hexImage.Rewind()) {
        return false;  // no file open
    }
    std::uint16_t got = m_hexImage.ReadRecord(g_payload + 1, kFirstRecordCapacity);
    if (got == 0) {
        return false;  // end of the file, or a line that is not a record
    }
    CountChunkData(g_payload + 1, got);
    n = static_cast<std::uint16_t>(n + got);
    // Whole records only, at least two unless the file ends, until the chunk
    // is full. The room offered always leaves the CRC's two bytes.
    do {
        got = m_hexImage.ReadRecord(g_payload + n, LONGEST_BODY - 2u - n);
        CountChunkData(g_payload + n, got);
        n = static_cast<std::uint16_t>(n + got);
    } while (ChunkTakesAnotherRead(n, got));
    return true;
}

bool CBootProtocol::SendRequest(std::uint8_t command, std::uint16_t sends, std::uint16_t timeOut) {
    std::lock_guard guard(m_requestLock);
    m_txLength = 0;
    m_currentCommand = command;
    std::uint16_t n = 0;
    switch (command) {
        case CMD_READ_VERSION:
        case CMD_ERASE:
        case CMD_RUN_APP:
            g_payload[0] = command;
            n = 1;
            break;
        case CMD_PROGRAM:
            if (!BuildProgramChunk(n)) {
                return false;
            }
            break;
        case CMD_READ_CRC: {
            std::uint32_t start = 0;
            std::uint32_t length = 0;
            std::uint16_t crc = 0;
            m_hexImage.BuildImage(start, length, crc);
            g_payload[0] = CMD_READ_CRC;
            for (int i = 0; i < 4; ++i) {
                g_payload[1 + i] = static_cast<std::uint8_t>(start >> (8 * i));
                g_payload[5 + i] = static_cast<std::uint8_t>(length >> (8 * i));
            }
            g_payload[9] = static_cast<std::uint8_t>(crc);
            g_payload[10] = static_cast<std::uint8_t>(crc >> 8);
            n = 11;
            break;
        }
        default:
            return false;
    }
    if (!EncodeFrame(n)) {
        return false;  // cannot happen with the buffers sized as they are
    }
    m_timeOut = timeOut;
    m_sendsLeft = sends;
    m_sendsPerRequest = sends;
    // A new request goes out at the next retry step, and supersedes the one
    // before: neither that one's resends nor its unreported no-reply are
    // left to land on it.
    m_retryState = RETRY_IDLE;
    m_awaitingReply = true;
    m_noReply = false;
    return true;
}

void CBootProtocol::RetryStep() {
    std::lock_guard guard(m_requestLock);
    const std::uint32_t tick = platform::TickCount();
    if (m_retryState == RETRY_IDLE) {
        if (m_sendsLeft > 0) {
            if (m_currentCommand == CMD_PROGRAM) {
                ++m_figures.programRequests;
            }
            SendFrame();
            --m_sendsLeft;
            m_retryState = RETRY_WAITING;
            g_retryDeadline = tick + m_timeOut;
        }
        return;
    }
    // Compared as a signed difference, so the tick's wrap after 49.7 days
    // cannot make a resend or the no-reply fall due early.
    if (static_cast<std::int32_t>(tick - g_retryDeadline) <= 0) {
        return;
    }
    if (m_sendsLeft > 0) {
        g_retryDeadline = tick + m_timeOut;
        ++m_figures.resends;
        SendFrame();
        --m_sendsLeft;
        return;
    }
    // The last send has had its time-out as well. From here on the request
    // is over: the window hears of the no-reply, and a reply that still
    // comes is too late to be believed.
    m_retryState = RETRY_IDLE;
    if (m_awaitingReply) {
        m_awaitingReply = false;
        m_noReply = true;
        m_noReplyCommand = m_currentCommand;
    }
}

TransferFigures CBootProtocol::GetTransferFigures() const {
    std::lock_guard guard(m_requestLock);
    return m_figures;
}

void CBootProtocol::ResetTransferFigures() {
    std::lock_guard guard(m_requestLock);
    m_figures = {};
}

std::uint8_t CBootProtocol::CurrentCommand() const {
    std::lock_guard guard(m_requestLock);
    return m_currentCommand;
}

std::uint16_t CBootProtocol::SendsLeft() const {
    std::lock_guard guard(m_requestLock);
    return m_sendsLeft;
}

void CBootProtocol::SendFrame() {
    if (m_frameTrace) {
        m_frameTrace(true, {m_txFrame, m_txLength});
    }
    WriteLink(m_txFrame, m_txLength);
}

void CBootProtocol::GetProgress(std::int32_t& position, std::int32_t& range) {
    std::lock_guard guard(m_requestLock);
    switch (m_currentCommand) {
        case CMD_PROGRAM:
            position = m_hexImage.RecordsRead();
            range = m_hexImage.LineCount();
            break;
        case CMD_READ_VERSION:
        case CMD_ERASE:
        case CMD_READ_CRC:
        case CMD_RUN_APP:
            position = m_sendsPerRequest - m_sendsLeft;
            range = m_sendsPerRequest;
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// Worker thread and dispatch

void CBootProtocol::ThreadProc(CBootProtocol* engine) {
    while (!engine->m_stop.load()) {
        engine->ReceiveStep();
        engine->RetryStep();
        platform::SleepMilliseconds(1);
    }
    {
        std::lock_guard guard(engine->m_stopLock);
        engine->m_stopped = true;
    }
    engine->m_stoppedSignal.notify_all();
}

void CBootProtocol::ReceiveStep() {
    std::uint8_t buffer[kReceiveBufferSize];
    const std::uint16_t count = ReadLink(buffer, LINK_READ_CAPACITY);
    DecodeBytes(buffer, count);

    std::lock_guard guard(m_requestLock);
    if (m_rx.Complete()) {
        // Taking the frame forgets it, so a stray EOT cannot replay it later.
        const std::span<const std::uint8_t> frame = m_rx.Take();
        if (m_frameTrace) {
            m_frameTrace(false, frame);
        }
        // Only a reply to the request built last, while it still waits,
        // settles it. A late reply to an earlier request, or a frame with a
        // code nobody asked for, would otherwise stop the resends of a
        // request the device never answered, leaving the window to wait for
        // good, or hand it a CRC reply in the middle of an erase. A reply
        // after the no-reply would send the next chunk of a pass the window
        // has already given up. Such a frame counts as noise.
        if (m_awaitingReply && frame[0] == m_currentCommand) {
            m_retryState = RETRY_IDLE;
            m_sendsLeft = 0;
            m_awaitingReply = false;
            DispatchReply(frame);
        }
    }
    if (m_noReply) {
        m_noReply = false;
        if (m_noReplyCommand >= CMD_READ_VERSION && m_noReplyCommand <= CMD_READ_CRC) {
            Post(WM_BOOT_NO_REPLY, m_noReplyCommand, {});
        }
    }
}

bool CBootProtocol::SendNextProgramChunk() {
    std::lock_guard guard(m_requestLock);
    m_rewind = false;
    const bool built = SendRequest(CMD_PROGRAM, m_sendsPerRequest, m_timeOut);
    m_rewind = true;
    return built;
}

void CBootProtocol::DispatchReply(std::span<const std::uint8_t> frame) {
    // By the reply's own code, not the request that was waiting.
    const std::uint8_t code = frame[0];
    const std::span<const std::uint8_t> payload = frame.subspan(1);
    switch (code) {
        case CMD_READ_VERSION:
        case CMD_ERASE:
        case CMD_READ_CRC:
            Post(WM_BOOT_REPLY, code, payload);
            break;
        case CMD_PROGRAM:
            m_figures.bytesProgrammed += m_chunkDataBytes;
            // The next chunk goes out in this same worker cycle; the window
            // hears only of the end of the pass.
            if (!SendNextProgramChunk()) {
                Post(WM_BOOT_REPLY, code, payload);
            }
            break;
        default:
            break;  // settled, nothing to tell
    }
}

void CBootProtocol::Post(std::uint32_t message, std::uintptr_t wParam,
                         std::span<const std::uint8_t> payload) {
    platform::WindowMessage m;
    m.message = message;
    m.wParam = wParam;
    // A copy: the worker goes on decoding into the receive buffer. If the
    // window is gone the post fails and the copy goes with the message.
    m.payload.assign(payload.begin(), payload.end());
    platform::PostWindowMessage(m_targetWindow.load(), std::move(m));
}

void CBootProtocol::StartThread(platform::WindowHandle window) {
    SetTargetWindow(window);
    if (m_thread.joinable()) {
        return;
    }
    m_stop.store(false);
    {
        std::lock_guard guard(m_stopLock);
        m_stopped = false;
    }
    m_thread = std::thread(ThreadProc, this);
}

void CBootProtocol::StopThread() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.store(true);
    // The worker leaves at the start of its next cycle, which the link's read
    // wait bounds, and says so; the window thread waits for that, up to the
    // grace, rather than idling the whole grace away. Then it joins: the
    // worker is waited for, never killed.
    {
        std::unique_lock lock(m_stopLock);
        m_stoppedSignal.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                 [this] { return m_stopped; });
    }
    m_thread.join();
}

bool CBootProtocol::OpenHexFile() {
    // No lock while the operator chooses: the worker may need it meanwhile.
    const std::optional<std::string> path = CHexImage::ChooseHexFile();
    if (!path) {
        return false;
    }
    std::lock_guard guard(m_requestLock);
    return m_hexImage.OpenPath(*path);
}

HexCheck CBootProtocol::ReopenAndCheckHexFile() {
    std::lock_guard guard(m_requestLock);
    if (!m_hexImage.IsOpen()) {
        return {};  // the last Open HEX failed after an earlier file
    }
    // The operator programs what the path names now: a build may have
    // renamed a new file over it since Open HEX, and the handle opened then
    // would still read the old one.
    const std::string path = m_hexImage.Path();
    if (!m_hexImage.OpenPath(path)) {
        HexCheck failed;
        failed.openError = m_hexImage.OpenError();
        return failed;
    }
    return m_hexImage.CheckOpenFile();
}

std::uint16_t CBootProtocol::GetImageCrc() {
    std::lock_guard guard(m_requestLock);
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint16_t crc = 0;
    return m_hexImage.BuildImage(start, length, crc);
}

// ---------------------------------------------------------------------------
// Link selector

void CBootProtocol::OpenLink(LinkKind kind, std::int32_t comIndex, std::int32_t baudIndex,
                             std::int32_t vendorId, std::int32_t productId, std::uint16_t udpPort,
                             std::uint32_t ipv4Address, platform::WindowHandle notifyWindow) {
    m_activeLink = kind;  // also when the open fails
    switch (kind) {
        case LINK_USB_HID:
            m_usbHid.Open(vendorId, productId, notifyWindow);
            break;
        case LINK_SERIAL:
            m_serial.Open(comIndex, baudIndex);
            break;
        case LINK_UDP:
            m_udp.Open(udpPort, ipv4Address);
            break;
        default:
            break;
    }
}

void CBootProtocol::OpenSerialPath(const std::string& path, std::uint32_t baudRate) {
    m_activeLink = LINK_SERIAL;
    m_serial.OpenPath(path, baudRate);
}

void CBootProtocol::OpenLinkTarget(const LinkTarget& target, platform::WindowHandle notifyWindow) {
    if (target.kind == LINK_SERIAL) {
        OpenSerialPath(target.serialPath, target.baudRate);
        return;
    }
    if (target.kind == LINK_USB_HID) {
        m_activeLink = LINK_USB_HID;  // also when the open fails
        m_usbHid.Open(target.vendorId, target.productId, notifyWindow,
                      {target.usbSerial, target.usbPath});
        return;
    }
    OpenLink(target.kind, 0, 0, target.vendorId, target.productId, target.udpPort,
             target.ipv4Address, notifyWindow);
}

bool CBootProtocol::IsLinkOpen(LinkKind kind) const {
    switch (kind) {
        case LINK_USB_HID:
            return m_usbHid.IsOpen();
        case LINK_SERIAL:
            return m_serial.IsOpen();
        case LINK_UDP:
            return m_udp.IsOpen();
        default:
            return false;
    }
}

void CBootProtocol::CloseLink() {
    switch (m_activeLink) {
        case LINK_USB_HID:
            m_usbHid.Close();
            break;
        case LINK_SERIAL:
            m_serial.Close();
            break;
        case LINK_UDP:
            m_udp.Close();
            break;
        default:
            break;
    }
}

void CBootProtocol::WriteLink(const std::uint8_t* bytes, std::int32_t count) {
    // A lost write is covered by the retries; nothing is reported.
    switch (m_activeLink) {
        case LINK_USB_HID:
            m_usbHid.Write(bytes, count);
            break;
        case LINK_SERIAL:
            m_serial.Write(bytes, count);
            break;
        case LINK_UDP:
            m_udp.Write(bytes, count);
            break;
        default:
            break;
    }
}

std::uint16_t CBootProtocol::ReadLink(std::uint8_t* buffer, std::int32_t capacity) {
    switch (m_activeLink) {
        case LINK_USB_HID:
            return m_usbHid.Read(buffer, capacity);
        case LINK_SERIAL:
            return m_serial.Read(buffer, capacity);
        case LINK_UDP:
            return m_udp.Read(buffer, capacity);
        default:
            return 0;
    }
}

std::string CBootProtocol::OpenedDevicePath() const {
    switch (m_activeLink) {
        case LINK_USB_HID:
            return m_usbHid.OpenedPath();
        case LINK_SERIAL:
            return m_serial.OpenedPath();
        default:
            return {};
    }
}

std::string CBootProtocol::OpenedDeviceSerial() const {
    return m_activeLink == LINK_USB_HID ? m_usbHid.OpenedSerial() : std::string();
}

bool CBootProtocol::IsLinkDevicePath(LinkKind kind, const char* devicePath) const {
    return kind == LINK_USB_HID && m_usbHid.MatchesDevicePath(devicePath);
}

}  // namespace quillon
