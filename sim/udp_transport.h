#pragma once
// The simulated device on a UDP socket: each datagram is fed to the device,
// and each reply goes back as a datagram (a split reply as two) to whoever
// sent the request.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/udp_socket.h"
#include "sim/link_pacer.h"
#include "sim/reply_schedule.h"
#include "sim/tessel_device.h"

namespace quillon::sim {

class CUdpTransport {
  public:
    // The device must outlive the transport.
    explicit CUdpTransport(CTesselDevice& device, const LinkPacing& pacing = {});

    // Binds HOST (a dotted quad or a name) and port; port 0 takes a free
    // one, which Port() then tells. False with a one-line reason in *error.
    bool Open(const std::string& host, std::uint16_t port, std::string* error);
    std::uint16_t Port() const { return m_socket.LocalPort(); }

    // Serves requests until stop is set; returns within about 20 ms of it.
    void Run(const std::atomic<bool>& stop);

  private:
    struct Sender {
        std::uint32_t ipv4Network = 0;
        std::uint16_t port = 0;
    };

    void SendDue();

    CTesselDevice& m_device;
    CLinkPacer m_pacer;
    CReplySchedule<Sender> m_schedule;
    platform::UdpSocket m_socket;
};

}  // namespace quillon::sim
