/*
 * Binds a UDP socket, then serves the device from a single loop: wait for a datagram, feed it to
 * the device, queue the replies with their due times, send what is due. The schedule keeps the
 * sender beside each piece, so a reply held back still goes to its own requester after others have
 * written. Open must succeed before Run.
 */
#include "sim/udp_transport.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillon::sim {
namespace {
constexpr int kIdleWaitMs = 20;
// The largest UDP payload: a datagram never arrives cut, so a request the
// tool sent whole reaches the device whole.
constexpr std::size_t kDatagramCapacity = 65535;
}  // namespace

CUdpTransport::CUdpTransport(CTesselDevice& device, const LinkPacing& pacing)
    : m_device(device), m_pacer(pacing) {}

bool CUdpTransport::Open(const std::string& host, std::uint16_t port, std::string* error) {
    const std::string where = "udp " + host + ":" + std::to_string(port);
    std::uint32_t address = 0;
    if (!platform::ResolveIpv4(host, address)) {
        *error = "cannot listen on " + where + ": unknown host";
        return false;
    }
    // Stays 0 when Create fails, since Bind is then not called; errno supplies the text instead.
    int reason = 0;
    if (!m_socket.Create() || !m_socket.Bind(address, port, &reason)) {
        *error = "cannot listen on " + where + ": " + std::strerror(reason != 0 ? reason : errno);
        m_socket.Close();
        return false;
    }
    return true;
}

void CUdpTransport::Run(const std::atomic<bool>& stop) {
    std::vector<std::uint8_t> buffer(kDatagramCapacity);
    while (!stop.load()) {
        Sender from;
        const std::size_t n = m_socket.ReceiveFrom(buffer.data(), buffer.size(),
                                                   ReadWaitMs(m_schedule.NextDue(), kIdleWaitMs),
                                                   from.ipv4Network, from.port);
        if (n > 0) {
            // Taken before the device works, so that its computing time does not shift the pacing.
            const auto arrival = CLinkPacer::Clock::now();
            auto exchanges = m_device.Receive({buffer.data(), n});
            // A frame may span datagrams; its reply goes to the sender of the one that completed
            // it.
            ScheduleExchanges(m_pacer, m_schedule, arrival, exchanges, from);
        }
        // Also runs after an empty wait, when replies queued earlier may have come due.
        SendDue();
    }
}

void CUdpTransport::SendDue() {
    for (const auto& piece : m_schedule.TakeDue(CLinkPacer::Clock::now())) {
        // A reply that cannot go out is lost, as on a real network.
        m_socket.SendTo(piece.bytes.data(), piece.bytes.size(),
                        platform::MakeIpv4SocketAddress(piece.to.port, piece.to.ipv4Network));
    }
}

}  // namespace quillon::sim
