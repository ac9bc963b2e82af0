#include "links/udp_link.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/message_box.h"

namespace quillon {

bool CUdpLink::Open(std::uint16_t udpPort, std::uint32_t ipv4Address) {
    Close();
    if (!m_socket.Create()) {
        platform::ShowMessageBox("Socket creation failed!", "Socket Error",
                                 platform::MessageIcon::Error);
        return false;
    }
    // Without its time-out a read could block the worker for good.
    if (!m_socket.SetReceiveTimeout(UDP_READ_WAIT_MS)) {
        platform::ShowMessageBox("Failed to set the receive time out!", {},
                                 platform::MessageIcon::Error);
        Close();
        return false;
    }
    m_destination = platform::MakeIpv4SocketAddress(udpPort, ipv4Address);
    return true;
}

void CUdpLink::Close() {
    m_socket.Close();
}

bool CUdpLink::Write(const std::uint8_t* bytes, std::int32_t count) {
    if (!m_socket.IsOpen() || count < 0) {
        return false;
    }
    return m_socket.SendTo(bytes, static_cast<std::size_t>(count), m_destination);
}

std::uint16_t CUdpLink::Read(std::uint8_t* buffer, std::int32_t capacity) {
    const std::size_t room =
        std::clamp<std::int32_t>(capacity, 0, std::numeric_limits<std::uint16_t>::max());
    std::uint32_t from = 0;
    const std::size_t n =
        m_socket.ReceiveFrom(buffer, room, static_cast<int>(UDP_READ_WAIT_MS), from);
    // Only the device's own address is listened to.
    if (n == 0 || std::memcmp(&from, m_destination.address.data(), 4) != 0) {
        return 0;
    }
    return static_cast<std::uint16_t>(n);
}

}  // namespace quillon
