#pragma once
// The protocol engine. One per process: it shares the request payload buffer
// and the decoder's escape flag with nobody but itself.

#include <cstdint>
#include <span>
#include <string>

#include "links/link_kind.h"
#include "links/link_uri.h"
#include "links/serial_link.h"
#include "links/udp_link.h"
#include "links/usb_hid_link.h"
#include "platform/window_message.h"
#include "protocol/frame_codec.h"

namespace quillon {

class CBootProtocol {
  public:
    CBootProtocol() = default;
    CBootProtocol(const CBootProtocol&) = delete;
    CBootProtocol& operator=(const CBootProtocol&) = delete;

    // Frames the n body bytes at the start of the payload buffer: appends
    // their CRC there, then the stuffed frame to the transmit buffer after
    // what it already holds. False, with the transmit buffer unchanged, when
    // the body and its CRC would not fit the payload buffer or the stuffed
    // frame the room left in the transmit buffer.
    bool EncodeFrame(std::uint16_t n);

    // Feeds the bytes of one link read to the frame decoder; stops at the
    // first frame that completes with a good CRC.
    void DecodeBytes(const std::uint8_t* data, std::uint16_t count);

    // The link selector: which link is active, and the six operations
    // forwarded to it. Open and close only while no worker runs.
    void OpenLink(LinkKind kind, std::int32_t comIndex, std::int32_t baudIndex,
                  std::int32_t vendorId, std::int32_t productId, std::uint16_t udpPort,
                  std::uint32_t ipv4Address, platform::WindowHandle notifyWindow);
    // A serial port by path, for links that name one (serial:PATH).
    void OpenSerialPath(const std::string& path, std::uint32_t baudRate);
    // Opens what a link URI names, through one of the two above.
    void OpenLinkTarget(const LinkTarget& target, platform::WindowHandle notifyWindow);
    bool IsLinkOpen(LinkKind kind) const;
    void CloseLink();
    void WriteLink(const std::uint8_t* bytes, std::int32_t count);
    // buffer needs room for 64 bytes whatever capacity says: a HID read
    // always delivers a whole report.
    std::uint16_t ReadLink(std::uint8_t* buffer, std::int32_t capacity);
    bool IsLinkDevicePath(LinkKind kind, const char* devicePath) const;
    LinkKind ActiveLink() const { return m_activeLink; }

    std::span<std::uint8_t, PAYLOAD_BUFFER_SIZE> PayloadBuffer();
    std::span<const std::uint8_t> TransmitFrame() const { return {m_txFrame, m_txLength}; }
    bool FrameComplete() const { return m_rx.Complete(); }
    std::span<const std::uint8_t> ReceivedFrame() const { return m_rx.Held(); }
    // Hands the completed frame on; it can never complete again.
    std::span<const std::uint8_t> TakeFrame() { return m_rx.Take(); }

  private:
    std::uint8_t m_txFrame[FRAME_BUFFER_SIZE]{};
    std::uint16_t m_txLength = 0;
    FrameDecoder m_rx;
    LinkKind m_activeLink = LINK_USB_HID;
    // Built in this order, destroyed in the reverse.
    CSerialLink m_serial;
    CUsbHidLink m_usbHid;
    CUdpLink m_udp;
};

}  // namespace quillon
