#include "protocol/boot_protocol.h"

namespace quillon {
namespace {
// Process-wide, as there is one engine: the body of the request being built
// (command, payload, then its two CRC bytes), and the decoder's escape flag,
// which outlives a stop and restart of the worker.
std::uint8_t g_payload[PAYLOAD_BUFFER_SIZE];
bool g_escape = false;
}  // namespace

std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE> CBootProtocol::PayloadBuffer() {
    return std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE>{g_payload};
}

bool CBootProtocol::EncodeFrame(std::uint16_t n) {
    if (std::size_t{n} + 2 > PAYLOAD_BUFFER_SIZE) {
        return false;
    }
    // The CRC goes in first, so the fit test sees the bytes that will be stuffed.
    AppendFrameCrc(g_payload, n);
    const std::size_t written =
        StuffFrame(g_payload, n + 2u, m_txFrame + m_txLength, FRAME_BUFFER_SIZE - m_txLength);
    m_txLength = static_cast<std::uint16_t>(m_txLength + written);
    return written != 0;
}

void CBootProtocol::DecodeBytes(const std::uint8_t* data, std::uint16_t count) {
    m_rx.Decode(g_escape, data, count);
}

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

bool CBootProtocol::IsLinkDevicePath(LinkKind kind, const char* devicePath) const {
    return kind == LINK_USB_HID && m_usbHid.MatchesDevicePath(devicePath);
}

}  // namespace quillon
