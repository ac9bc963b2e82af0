// The UDP link against a peer on loopback.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <array>
#include <chrono>
#include <vector>

#include "links/udp_link.h"
#include "platform/virtual/recording_message_box.h"
#include "support/udp_peer.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::UdpPeer;

class UdpLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(device.Ok());
        ASSERT_TRUE(link.Open(device.Port(), device.AddressNetwork()));
    }

    // Sends something so the link has a local address, and drains it.
    void Introduce() {
        const Bytes hello{0x55};
        ASSERT_TRUE(link.Write(hello.data(), 1));
        ASSERT_EQ(device.Receive(), hello);
    }

    std::uint16_t ReadWithin(Bytes& buffer, std::int32_t capacity, std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        std::uint16_t n = 0;
        while (n == 0 && Clock::now() < deadline) {
            n = link.Read(buffer.data(), capacity);
        }
        return n;
    }

    platform::RecordingMessageBox boxes;
    UdpPeer device;
    CUdpLink link;
};

TEST_F(UdpLinkTest, DestinationInNetworkOrder) {
    CUdpLink other;
    std::uint32_t address = 0;
    ASSERT_TRUE(platform::ResolveIpv4("192.168.1.11", address));
    ASSERT_TRUE(other.Open(6234, address));
    const auto& d = other.Destination();
    EXPECT_EQ(d.port[0], 0x18);
    EXPECT_EQ(d.port[1], 0x5A);
    EXPECT_EQ(d.address, (std::array<std::uint8_t, 4>{192, 168, 1, 11}));
    EXPECT_EQ(d.zero, (std::array<std::uint8_t, 8>{}));
}

TEST_F(UdpLinkTest, OneDatagramEachWay) {
    Bytes frame(1000);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(link.Write(frame.data(), 1000));
    EXPECT_EQ(device.Receive(), frame) << "a 1000-byte frame goes as one datagram";

    const Bytes reply{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(device.Reply(reply));
    Bytes buffer(245);
    ASSERT_EQ(ReadWithin(buffer, 245, std::chrono::seconds(2)), 10);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));
}

TEST_F(UdpLinkTest, DropsWhatItCannotTrust) {
    Introduce();
    Bytes buffer(300);

    // Too long for the read: dropped whole, and the next one still comes.
    ASSERT_TRUE(device.Reply(Bytes(300, 0xAB)));
    ASSERT_TRUE(device.Reply(Bytes{0x42}));
    std::uint16_t n = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline && (n = link.Read(buffer.data(), 245)) != 1) {
        EXPECT_EQ(n, 0) << "never a cut datagram";
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buffer[0], 0x42);

    // Another sender, even on this machine, is not the device.
    UdpPeer stranger("127.0.0.2");
    ASSERT_TRUE(stranger.Ok());
    // Wine binds a UDP socket to every address of the interface, so its
    // datagrams leave from 127.0.0.1 whatever it asked for; no stranger can
    // be made there.
    UdpPeer probe;
    ASSERT_TRUE(stranger.SendTo(
        platform::MakeIpv4SocketAddress(probe.Port(), probe.AddressNetwork()), {0}));
    ASSERT_EQ(probe.Receive().size(), 1u);
    const std::array<std::uint8_t, 4> strangerAddress{127, 0, 0, 2};
    if (probe.LastSender().address != strangerAddress) {
        GTEST_SKIP() << "this system does not send from the bound loopback address";
    }
    ASSERT_TRUE(stranger.SendTo(device.LastSender(), Bytes{0x99}));
    ASSERT_TRUE(device.Reply(Bytes{0x43}));
    EXPECT_EQ(ReadWithin(buffer, 245, std::chrono::seconds(2)), 1);
    EXPECT_EQ(buffer[0], 0x43) << "the stranger's datagram was not handed up";
}

// Another process on the device's own host, even on loopback, must not be
// able to answer for the device: a forged read-CRC reply with the right CRC
// would pass a verification the device fails.
TEST_F(UdpLinkTest, ForgerOnAnotherPortIsNotRead) {
    Introduce();
    UdpPeer forger;  // the device's address, another port
    ASSERT_TRUE(forger.Ok());
    ASSERT_NE(forger.Port(), device.Port());
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(forger.SendTo(device.LastSender(), Bytes{0x99, i}));
    }
    ASSERT_TRUE(device.Reply(Bytes{0x43}));
    Bytes buffer(245);
    EXPECT_EQ(ReadWithin(buffer, 245, std::chrono::seconds(2)), 1);
    EXPECT_EQ(buffer[0], 0x43) << "a forged datagram was handed up";
    EXPECT_EQ(ReadWithin(buffer, 245, std::chrono::milliseconds(100)), 0);
}

// Connected, the socket hears when nothing listens at the device's port
// (the device still booting, say). That is nothing read, never the end of
// the link: writes go on, and the device is heard once it listens.
TEST_F(UdpLinkTest, NobodyListeningIsNothingRead) {
    std::uint16_t port = 0;
    {
        UdpPeer gone;
        ASSERT_TRUE(gone.Ok());
        port = gone.Port();
    }
    ASSERT_TRUE(link.Open(port, device.AddressNetwork()));
    const Bytes request{0x01};
    Bytes buffer(245);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(link.Write(request.data(), 1)) << "write " << i;
        EXPECT_TRUE(link.Write(request.data(), 1)) << "write " << i << " after a refusal";
        EXPECT_EQ(ReadWithin(buffer, 245, std::chrono::milliseconds(50)), 0);
        EXPECT_TRUE(link.IsOpen());
    }

    UdpPeer late("127.0.0.1", port);
    ASSERT_TRUE(late.Ok()) << "the port was taken meanwhile";
    ASSERT_TRUE(link.Write(request.data(), 1));
    EXPECT_EQ(late.Receive(), request);
    ASSERT_TRUE(late.Reply(Bytes{0x44}));
    EXPECT_EQ(ReadWithin(buffer, 245, std::chrono::seconds(2)), 1);
    EXPECT_EQ(buffer[0], 0x44);
}

TEST_F(UdpLinkTest, ReadWaits) {
    Bytes buffer(245);
    // No local address before the first send: every read returns at once.
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(150))
        << "20 reads of 10 ms would take 200";

    Introduce();
    start = Clock::now();
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9));
    EXPECT_LT(waited, std::chrono::seconds(1));
}

TEST_F(UdpLinkTest, CloseAndFailure) {
    link.Close();
    EXPECT_FALSE(link.IsOpen());
    link.Close();
    EXPECT_FALSE(link.IsOpen());
    Bytes buffer(245);
    const Bytes data{1};
    EXPECT_FALSE(link.Write(data.data(), 1));
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);

#ifndef _WIN32
    // No descriptor left for a socket.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool opened = link.Open(device.Port(), device.AddressNetwork());
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(link.IsOpen());
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].text, "Socket creation failed!");
    EXPECT_EQ(boxes.Shown()[0].caption, "Socket Error");
    EXPECT_EQ(boxes.Shown()[0].icon, platform::MessageIcon::Error);
#endif
}

}  // namespace
}  // namespace quillon
