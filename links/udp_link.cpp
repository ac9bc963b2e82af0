#include "links/udp_link.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "i18n/catalogue.h"
#include "platform/message_box.h"

namespace quillon {

bool CUdpLink::Open(std::uint16_t udpPort, std::uint32_t ipv4Address) {
    Close();
    if (!m_socket.Create()) {
        platform::ShowMessageBox(i18n::Text(i18n::msg::BOX_SOCKET_FAILED),
                                 i18n::Text(i18n::msg::BOX_SOCKET_CAPTION),
                                 platform::MessageIcon::Error);
        return false;
    }
    // Without its time-out a read could block the worker for good.
    if (!m_socket.SetReceiveTimeout(UDP_READ_WAIT_MS)) {
        platform::ShowMessageBox(i18n::Text(i18n::msg::BOX_TIMEOUT_FAILED), {},
                                 platform::MessageIcon::Error);
        Close();
        return false;
    }
    m_destination = platform::MakeIpv4SocketAddress(udpPort, ipv4Address);
    return true;
}

void CUdpLink::Close() {
    m_socket.Close();
    m_connected = false;
}

bool CUdpLink::Write(const std::uint8_t* bytes, std::int32_t count) {
    if (!m_socket.IsOpen() || count < 0) {
        return false;
    }
    // Connected at the first write rather than at the open: a device address
    // with no route yet (a cable out) must not fail the open, and is tried
    // again at every write, as a lost write is covered by the retries.
    // Connected, the socket takes datagrams from the device's address and
    // port only: any other process on that host could otherwise forge a
    // reply, a read-CRC reply with the right CRC above all.
    if (!m_connected) {
        m_connected = m_socket.Connect(m_destination);
        if (!m_connected) {
            return false;
        }
    }
    return m_socket.Send(bytes, static_cast<std::size_t>(count));
}

std::uint16_t CUdpLink::Read(std::uint8_t* buffer, std::int32_t capacity) {
    // A connect that failed may still have bound the socket, unconnected.
    if (!m_connected) {
        return 0;
    }
    const std::size_t room =
        std::clamp<std::int32_t>(capacity, 0, std::numeric_limits<std::uint16_t>::max());
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    const std::size_t n =
        m_socket.ReceiveFrom(buffer, room, static_cast<int>(UDP_READ_WAIT_MS), from, fromPort);
    // Datagrams that came before the connect stay queued after it; the
    // sender is checked for them.
    if (n == 0 || std::memcmp(&from, m_destination.address.data(), 4) != 0 ||
        fromPort != ((m_destination.port[0] << 8) | m_destination.port[1])) {
        return 0;
    }
    return static_cast<std::uint16_t>(n);
}

}  // namespace quillon
