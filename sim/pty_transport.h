#pragma once
// The simulated device on the master side of a pseudo-terminal: the tool
// opens the slave as its serial port.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/pseudo_terminal.h"
#include "sim/link_pacer.h"
#include "sim/reply_schedule.h"
#include "sim/tessel_device.h"

namespace quillon::sim {

class CPtyTransport {
  public:
    // The device must outlive the transport.
    explicit CPtyTransport(CTesselDevice& device, const LinkPacing& pacing = {});

    // Creates the pair. False with a one-line reason in *error.
    bool Open(std::string* error);
    const std::string& SlavePath() const { return m_terminal.SlavePath(); }

    // Serves requests until stop is set; returns within about 20 ms of it.
    // The tool may open and close the slave any number of times meanwhile.
    void Run(const std::atomic<bool>& stop);

    // Reads of the master made so far, with or without bytes; any thread.
    // Lets a caller see the loop go round, e.g. while nobody holds the slave.
    std::uint64_t ReadCycles() const { return m_readCycles.load(); }

  private:
    struct NoDestination {};

    void SendDue();

    CTesselDevice& m_device;
    CLinkPacer m_pacer;
    CReplySchedule<NoDestination> m_schedule;
    platform::PseudoTerminal m_terminal;
    std::atomic<std::uint64_t> m_readCycles{0};
};

}  // namespace quillon::sim
