// The simulated device behind its three transports: UDP on loopback, a
// pseudo-terminal, and the in-process virtual HID bus.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/virtual/virtual_hid_bus.h"
#include "sim/pty_transport.h"
#include "sim/udp_transport.h"
#include "sim/virtual_hid_transport.h"
#include "support/sim_requests.h"
#include "support/udp_peer.h"
#include "support/wait.h"

namespace quillon::sim {
namespace {

using test::Bytes;
using test::Frame;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Bytes kVersionRequest = Frame({TESSEL_READ_VERSION});
const Bytes kVersionReply = Frame({TESSEL_READ_VERSION, 1, 2});

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a transport's loop on a thread of its own until the test ends.
template <typename Transport>
class Served {
  public:
    ~Served() { Stop(); }
    void Start(Transport& transport) {
        m_thread = std::thread([this, &transport] { transport.Run(m_stop); });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- UDP ----

class UdpTransportTest : public ::testing::Test {
  protected:
    void Start(const TesselOptions& options = {}, const LinkPacing& pacing = {}) {
        device = std::make_unique<CTesselDevice>(options);
        transport = std::make_unique<CUdpTransport>(*device, pacing);
        std::string error;
        ASSERT_TRUE(transport->Open("127.0.0.1", 0, &error)) << error;
        ASSERT_NE(transport->Port(), 0) << "the port the system picked";
        served.Start(*transport);
    }
    sockaddr_in Address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(transport->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    std::unique_ptr<CTesselDevice> device;
    std::unique_ptr<CUdpTransport> transport;
    Served<CUdpTransport> served;  // stops first
};

TEST_F(UdpTransportTest, EachSenderGetsItsReply) {
    Start();
    test::UdpPeer tool;
    test::UdpPeer other;
    ASSERT_TRUE(tool.Ok() && other.Ok());
    ASSERT_TRUE(tool.SendTo(Address(), Cat(kVersionRequest, Frame({TESSEL_ERASE}))));
    EXPECT_EQ(tool.Receive(), kVersionReply);
    EXPECT_EQ(tool.Receive(), Frame({TESSEL_ERASE})) << "a second frame in the same datagram";
    ASSERT_TRUE(other.SendTo(Address(), Frame({TESSEL_PROGRAM})));
    EXPECT_EQ(other.Receive(), Frame({TESSEL_PROGRAM}));
    EXPECT_TRUE(tool.Receive(50).empty()) << "nothing went to the wrong sender";
}

TEST_F(UdpTransportTest, SplitReplyIsTwoDatagrams) {
    Start({.split = true});
    test::UdpPeer tool;
    ASSERT_TRUE(tool.SendTo(Address(), kVersionRequest));
    const Bytes first = tool.Receive();
    const Bytes second = tool.Receive();
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(Cat(first, second), kVersionReply);
}

TEST_F(UdpTransportTest, DelayedReplyComesLater) {
    Start({}, {.delayMs = 80});
    test::UdpPeer tool;
    const auto sent = Clock::now();
    ASSERT_TRUE(tool.SendTo(Address(), kVersionRequest));
    EXPECT_TRUE(tool.Receive(40).empty());
    EXPECT_EQ(tool.Receive(), kVersionReply);
    EXPECT_GE(Clock::now() - sent, milliseconds(79));
}

TEST(UdpTransport, OpenFailureSaysWhy) {
    test::UdpPeer holder;
    ASSERT_TRUE(holder.Ok());
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* reason;
    } cases[] = {
        {"127.0.0.1", holder.Port(), "in use"},
        {"192.0.2.1", 6234, "192.0.2.1:6234"},  // an address this machine does not have
    };
    for (const Case& c : cases) {
        CTesselDevice device;
        CUdpTransport transport(device);
        std::string error;
        EXPECT_FALSE(transport.Open(c.host, c.port, &error)) << c.host;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// ---- pseudo-terminal ----

// The tool's end: the slave, opened as a serial link would, but left with
// the settings the transport gave it.
class Slave {
  public:
    explicit Slave(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Slave() { Close(); }
    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    bool Ok() const { return m_fd >= 0; }
    bool Send(const Bytes& bytes) {
        return write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    Bytes Receive(std::size_t want, milliseconds wait = milliseconds(2000)) {
        Bytes got;
        const auto deadline = Clock::now() + wait;
        while (got.size() < want && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            std::uint8_t buffer[256];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int m_fd;
};

class PtyTransportTest : public ::testing::Test {
  protected:
    void Start(const TesselOptions& options = {}) {
        device = std::make_unique<CTesselDevice>(options);
        transport = std::make_unique<CPtyTransport>(*device);
        std::string error;
        ASSERT_TRUE(transport->Open(&error)) << error;
        ASSERT_EQ(transport->SlavePath().rfind("/dev/", 0), 0u) << transport->SlavePath();
        served.Start(*transport);
    }

    std::unique_ptr<CTesselDevice> device;
    std::unique_ptr<CPtyTransport> transport;
    Served<CPtyTransport> served;
};

TEST_F(PtyTransportTest, EveryByteValuePassesBothWays) {
    // Bytes a terminal would otherwise turn into line ends, signals or flow
    // control, in the reply (the version) and in the request (the data).
    Start({.versionMajor = 0x0D, .versionMinor = 0x0A});
    Slave tool(transport->SlavePath());
    ASSERT_TRUE(tool.Ok());
    const Bytes reply = Frame({TESSEL_READ_VERSION, 0x0D, 0x0A});
    ASSERT_TRUE(tool.Send(kVersionRequest));
    EXPECT_EQ(tool.Receive(reply.size()), reply);

    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(tool.Send(Frame(test::ProgramBody(
        {test::Linear(0x1D00), test::Data(0x0000, Bytes(data.begin(), data.begin() + 128)),
         test::Data(0x0080, Bytes(data.begin() + 128, data.end()))}))));
    EXPECT_EQ(tool.Receive(5), Frame({TESSEL_PROGRAM}));
    served.Stop();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), device->Flash().begin()));
}

TEST_F(PtyTransportTest, WaitsQuietlyWhileNobodyHoldsTheSlave) {
    // Once the slave has been closed, reads of the master fail at once; a
    // loop that retried them at once would burn a core.
    Start();
    {
        Slave tool(transport->SlavePath());
        ASSERT_TRUE(tool.Ok());
    }
    // The wait is the span measured, not a synchronisation: a loop that spun
    // would take about all of it, whatever it lasted.
    const auto start = Clock::now();
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(milliseconds(300));
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_LT(cpuMs, wallMs / 3) << "of " << wallMs << " ms";
}

TEST_F(PtyTransportTest, SlaveMayCloseAndOpenAgain) {
    Start({.split = true});
    {
        Slave tool(transport->SlavePath());
        ASSERT_TRUE(tool.Send(kVersionRequest));
        EXPECT_EQ(tool.Receive(kVersionReply.size()), kVersionReply) << "split pieces joined";
    }
    // Nobody holds the slave while the transport reads the master three
    // times over: the span under test, in which each of those reads fails.
    const std::uint64_t closedAt = transport->ReadCycles();
    ASSERT_TRUE(test::WaitUntil([&] { return transport->ReadCycles() >= closedAt + 3; }));
    Slave again(transport->SlavePath());
    ASSERT_TRUE(again.Ok());
    ASSERT_TRUE(again.Send(kVersionRequest));
    EXPECT_EQ(again.Receive(kVersionReply.size()), kVersionReply);
    again.Close();

    const auto asked = Clock::now();
    served.Stop();
    EXPECT_LT(Clock::now() - asked, milliseconds(500)) << "stops with the slave closed";
    EXPECT_EQ(device->RequestsSeen(TESSEL_READ_VERSION), 2u);
}

// ---- virtual HID ----

Bytes OutputReport(const Bytes& stream) {
    Bytes report(platform::HID_REPORT_SIZE, 0xFF);
    report[0] = 0x00;
    std::copy(stream.begin(), stream.end(), report.begin() + 1);
    return report;
}

// A report's bytes before its 0xFF fill; none of these replies holds 0xFF.
Bytes Unfilled(const Bytes& payload) {
    Bytes b = payload;
    while (!b.empty() && b.back() == 0xFF) {
        b.pop_back();
    }
    return b;
}

class VirtualHidTransportTest : public ::testing::Test {
  protected:
    // The bus outlives every transport; the connection goes first.
    Bytes ReadReport(int waitMs = 2000) {
        Bytes payload(platform::HID_PAYLOAD_SIZE);
        const int n = connection->Read(payload.data(), waitMs);
        return n == 64 ? payload : Bytes{};
    }
    void Open() {
        connection = bus.Open(SIM_HID_PATH, nullptr);
        ASSERT_TRUE(connection);
    }

    platform::VirtualHidBus bus;
    CTesselDevice device;
    std::unique_ptr<platform::HidConnection> connection;
};

TEST_F(VirtualHidTransportTest, PlugsInAsATessel) {
    {
        CVirtualHidTransport transport(bus, device, {}, "/dev/hidraw-sim7", "T-0042");
        const auto found = bus.Enumerate();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].path, "/dev/hidraw-sim7");
        EXPECT_EQ(found[0].vendorId, 0x04D8);
        EXPECT_EQ(found[0].productId, 0x003C);
        EXPECT_EQ(found[0].serial, "T-0042");
        connection = bus.Open("/dev/hidraw-sim7", nullptr);
        ASSERT_TRUE(connection);
    }
    EXPECT_TRUE(bus.Enumerate().empty()) << "unplugged with the transport";
    Bytes payload(64);
    EXPECT_EQ(connection->Read(payload.data(), 0), -1);
}

TEST_F(VirtualHidTransportTest, ReportInReportsOut) {
    CVirtualHidTransport transport(bus, device);
    Open();
    // Answered before the write returns: nothing is due later.
    ASSERT_EQ(connection->Write(OutputReport(kVersionRequest).data()), 65);
    const Bytes reply = ReadReport(0);
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(Unfilled(reply), kVersionReply);

    // Two frames in one report: two replies, a report each.
    ASSERT_EQ(connection->Write(OutputReport(Cat(Frame({TESSEL_ERASE}), kVersionRequest)).data()),
              65);
    EXPECT_EQ(Unfilled(ReadReport()), Frame({TESSEL_ERASE}));
    EXPECT_EQ(Unfilled(ReadReport()), kVersionReply);

    // A request longer than a report arrives in two.
    const Bytes program =
        Frame(test::ProgramBody({test::Linear(0x1D00), test::Data(0, Bytes(80, 0x5A))}));
    ASSERT_GT(program.size(), 64u);
    Bytes rest(program.begin() + 64, program.end());
    ASSERT_EQ(connection->Write(OutputReport(Bytes(program.begin(), program.begin() + 64)).data()),
              65);
    EXPECT_TRUE(ReadReport(0).empty());
    ASSERT_EQ(connection->Write(OutputReport(rest).data()), 65);
    EXPECT_EQ(Unfilled(ReadReport()), Frame({TESSEL_PROGRAM}));
    EXPECT_EQ(device.Flash()[79], 0x5A);
}

TEST_F(VirtualHidTransportTest, SplitReplyInTwoReports) {
    CTesselDevice splitter({.split = true, .seed = 3});
    CVirtualHidTransport transport(bus, splitter);
    Open();
    ASSERT_EQ(connection->Write(OutputReport(kVersionRequest).data()), 65);
    const Bytes first = ReadReport();
    const Bytes second = ReadReport();
    ASSERT_EQ(first.size(), 64u);
    ASSERT_EQ(second.size(), 64u);
    EXPECT_LT(Unfilled(first).size(), kVersionReply.size());
    EXPECT_EQ(Cat(Unfilled(first), Unfilled(second)), kVersionReply);
}

TEST_F(VirtualHidTransportTest, LaterRepliesComeFromTheTransportsThread) {
    CVirtualHidTransport transport(bus, device, {.delayMs = 60});
    Open();
    const auto sent = Clock::now();
    ASSERT_EQ(connection->Write(OutputReport(kVersionRequest).data()), 65);
    EXPECT_TRUE(ReadReport(20).empty());
    EXPECT_EQ(Unfilled(ReadReport()), kVersionReply);
    EXPECT_GE(Clock::now() - sent, milliseconds(59));
}

TEST_F(VirtualHidTransportTest, ReportPacingHoldsTheWriter) {
    CVirtualHidTransport transport(bus, device, {.reportIntervalMs = 25});
    Open();
    // A report goes in the frame it arrives in: the write is held to that
    // frame's end, and the reply takes the whole next frame.
    const auto sent = Clock::now();
    ASSERT_EQ(connection->Write(OutputReport(kVersionRequest).data()), 65);
    const auto written = Clock::now();
    EXPECT_LT(written - sent, milliseconds(40))
        << "held to the end of the report's frame, no longer";
    EXPECT_EQ(Unfilled(ReadReport()), kVersionReply);
    // The reply is due at the end of the next frame; the write itself may
    // have returned late into that frame on a busy machine.
    EXPECT_GE(Clock::now() - written, milliseconds(12)) << "the reply waits for its frame";
}

}  // namespace
}  // namespace quillon::sim
