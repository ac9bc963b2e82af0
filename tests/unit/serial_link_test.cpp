// The serial link on real pseudo-terminals. A pseudo-terminal has no modem
// lines: it refuses TIOCMBIS (RTS on), which the link must take in its stride.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "links/serial_link.h"
#include "platform/virtual/recording_message_box.h"
#include "support/pty_pair.h"
#include "support/wait.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::PtyPair;

class SerialLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes.Shown()) {
            texts.push_back(box.text);
        }
        return texts;
    }

    PtyPair pty;
    platform::RecordingMessageBox boxes;
};

TEST_F(SerialLinkTest, PortAndRateTables) {
    CSerialLink link;
    EXPECT_STREQ(link.PortName(0), "/dev/ttyS0");
    EXPECT_STREQ(link.PortName(9), "/dev/ttyS9");
    EXPECT_STREQ(link.PortName(24), "/dev/ttyS24");
    const std::uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(link.BaudRate(i), rates[i]);
    }
    EXPECT_FALSE(link.IsOpen()) << "closed after construction";
}

// The terminal settings a port may be left with by another program (a
// terminal emulator, a shell's stty): software flow control, translations,
// line editing, echo, signals, parity. Each would swallow or change frame
// bytes unless the link turns it off.
struct TermiosFlag {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t bit;
};
constexpr TermiosFlag kCookedFlags[] = {
    {"IXON", &termios::c_iflag, IXON},     {"IXOFF", &termios::c_iflag, IXOFF},
    {"IXANY", &termios::c_iflag, IXANY},   {"ICRNL", &termios::c_iflag, ICRNL},
    {"INLCR", &termios::c_iflag, INLCR},   {"IGNCR", &termios::c_iflag, IGNCR},
    {"ISTRIP", &termios::c_iflag, ISTRIP}, {"OPOST", &termios::c_oflag, OPOST},
    {"ICANON", &termios::c_lflag, ICANON}, {"ECHO", &termios::c_lflag, ECHO},
    {"ISIG", &termios::c_lflag, ISIG},     {"IEXTEN", &termios::c_lflag, IEXTEN},
    {"PARENB", &termios::c_cflag, PARENB},
};

// Sets all of kCookedFlags on the terminal through fd.
bool LeaveCooked(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    for (const TermiosFlag& flag : kCookedFlags) {
        t.*flag.field |= flag.bit;
    }
    t.c_oflag |= ONLCR;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

TEST_F(SerialLinkTest, BytesPassUnchangedBothWays) {
    // Settings belong to the terminal, not to a descriptor: ours, set before
    // the link opens the port, are what the link finds.
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(LeaveCooked(fd));
    close(fd);
    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(link.IsOpen());
    EXPECT_TRUE(boxes.Shown().empty());

    // Bytes a terminal would otherwise translate, echo or act on.
    const Bytes tricky{0x01, 0x03, 0x04, 0x0A, 0x0D, 0x10, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x00};
    ASSERT_TRUE(link.Write(tricky.data(), static_cast<std::int32_t>(tricky.size())));
    EXPECT_EQ(pty.Receive(tricky.size(), std::chrono::seconds(2)), tricky);

    ASSERT_TRUE(pty.Send(tricky));
    Bytes buffer(245);
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got.size() < tricky.size() && Clock::now() < deadline) {
        const std::uint16_t n = link.Read(buffer.data(), 245);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(got, tricky);
}

TEST_F(SerialLinkTest, ReadsUpToCapacityThenTheRest) {
    // A descriptor of our own, opened before the link locks the port: the
    // input queue is the terminal's, so it shows when all the bytes have
    // crossed the pair and wait for the link's read.
    const int watcher = open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(link.IsOpen());
    Bytes waiting(300);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        waiting[i] = static_cast<std::uint8_t>(0x20 + i % 64);
    }
    ASSERT_TRUE(pty.Send(waiting));
    int queued = 0;
    const bool allQueued =
        test::WaitUntil([&] { return ioctl(watcher, FIONREAD, &queued) == 0 && queued >= 300; });
    close(watcher);
    ASSERT_TRUE(allQueued) << queued << " of 300 bytes arrived";

    Bytes buffer(300);
    EXPECT_EQ(link.Read(buffer.data(), 245), 245);
    EXPECT_EQ(link.Read(buffer.data(), 245), 55);
    EXPECT_EQ(buffer[54], waiting[299]);

    // Nothing waiting: 0 once the 5 ms have passed.
    const auto start = Clock::now();
    EXPECT_EQ(link.Read(buffer.data(), 245), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4));
    EXPECT_LT(waited, std::chrono::seconds(1));
}

// How many bytes wait in the slave's input queue, seen through a descriptor
// of the test's own, opened before the link locks the port.
int Queued(int watcher) {
    int queued = 0;
    return ioctl(watcher, FIONREAD, &queued) == 0 ? queued : -1;
}

// A tight wait: WaitUntil's millisecond naps are longer than the gaps at stake.
bool SpinUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(SerialLinkTest, ReadReturnsOnceTheLineGoesQuiet) {
    // Each read finds a short reply waiting and nothing after it. Waiting out
    // the read's whole 5 ms each time would take 200 ms; the reads together
    // must take well under half of that.
    const int watcher = open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(link.IsOpen());

    constexpr int kReads = 40;
    const Bytes reply{0x01, 0x02, 0x10, 0x04, 0x7F, 0x33, 0x04};
    Bytes buffer(245);
    Clock::duration reading{};
    for (int i = 0; i < kReads; ++i) {
        ASSERT_TRUE(pty.Send(reply));
        const bool waiting =
            test::WaitUntil([&] { return Queued(watcher) >= static_cast<int>(reply.size()); });
        ASSERT_TRUE(waiting) << "read " << i;
        const auto start = Clock::now();
        const std::uint16_t n = link.Read(buffer.data(), 245);
        reading += Clock::now() - start;
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), reply) << "read " << i;
    }
    close(watcher);
    EXPECT_LT(reading, std::chrono::milliseconds(kReads * SERIAL_READ_WAIT_MS / 2));
}

TEST_F(SerialLinkTest, ReadTakesABurstThatComesInPieces) {
    // At 9600 baud a byte takes over a millisecond on the wire, so pieces of
    // one reply half a millisecond apart are one burst, and one read must
    // hand it up whole. Each piece is sent once the link has taken the one
    // before, so the read is surely under way when the pieces come.
    const int watcher = open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 9600);
    ASSERT_TRUE(link.IsOpen());

    const std::vector<Bytes> pieces{{0x01, 0x02, 0x03}, {0x04, 0x05}, {0x06, 0x07, 0x08, 0x09}};
    Bytes burst;
    for (const Bytes& piece : pieces) {
        burst.insert(burst.end(), piece.begin(), piece.end());
    }
    // A round where a busy machine held up the test's own device (pieces
    // sent 2 ms or more apart, close to the quiet interval of 9600 baud, or
    // the last one sent too near the end of the read's 5 ms) proves nothing
    // either way and is not judged.
    const auto kGapAtMost = std::chrono::milliseconds(2);
    const auto kBurstWithin = std::chrono::microseconds(3500);
    int judged = 0;
    for (int round = 0; round < 30 && judged < 3; ++round) {
        std::atomic<bool> readDone{false};
        std::vector<Clock::time_point> sent;
        std::thread device([&] {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) {
                    if (!SpinUntil([&] { return readDone.load() || Queued(watcher) == 0; })) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                if (!pty.Send(pieces[i])) {
                    return;
                }
                sent.push_back(Clock::now());
            }
        });
        Bytes buffer(245);
        const auto start = Clock::now();
        const std::uint16_t n = link.Read(buffer.data(), 245);
        readDone = true;
        device.join();
        const Bytes got(buffer.begin(), buffer.begin() + n);
        // Whatever a split round left behind is not the next round's.
        while (link.Read(buffer.data(), 245) > 0) {
        }
        ASSERT_EQ(sent.size(), pieces.size()) << "round " << round;
        bool fair = sent.back() - start < kBurstWithin;
        for (std::size_t i = 1; i < sent.size(); ++i) {
            fair = fair && sent[i] - sent[i - 1] < kGapAtMost;
        }
        if (fair) {
            ++judged;
            EXPECT_EQ(got, burst) << "round " << round;
        }
    }
    close(watcher);
    EXPECT_GT(judged, 0) << "no round came in time to be judged";
}

TEST_F(SerialLinkTest, PortHeldByAnotherCannotBeOpened) {
    CSerialLink first;
    first.OpenPath(pty.SlavePath(), 115200);
    ASSERT_TRUE(first.IsOpen());

    CSerialLink second;
    second.OpenPath(pty.SlavePath(), 115200);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(Texts(), std::vector<std::string>{"Not able to open com port!"});
    EXPECT_EQ(boxes.Shown()[0].caption, "");
    EXPECT_EQ(boxes.Shown()[0].icon, platform::MessageIcon::None);

    // Once the first lets go, the port can be had.
    first.Close();
    second.OpenPath(pty.SlavePath(), 115200);
    EXPECT_TRUE(second.IsOpen());
}

TEST_F(SerialLinkTest, OpeningAgainClosesTheFirstPort) {
    PtyPair other;
    ASSERT_TRUE(other.Ok());
    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 9600);
    link.OpenPath(other.SlavePath(), 19200);
    ASSERT_TRUE(link.IsOpen());

    CSerialLink probe;
    probe.OpenPath(pty.SlavePath(), 9600);
    EXPECT_TRUE(probe.IsOpen()) << "the first port was let go";
}

TEST_F(SerialLinkTest, SetsTheRateAndKeepsTheRest) {
    // An fd of our own, opened before the link takes the port: termios
    // belongs to the terminal, so it shows what the link set.
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    before.c_cflag |= CRTSCTS | HUPCL | CLOCAL | CSTOPB;
    ASSERT_EQ(cfsetispeed(&before, B9600), 0);
    ASSERT_EQ(cfsetospeed(&before, B9600), 0);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_TRUE(LeaveCooked(fd));

    CSerialLink link;
    link.OpenPath(pty.SlavePath(), 57600);
    ASSERT_TRUE(link.IsOpen());

    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&after), speed_t{B57600});
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u) << "no parity, one stop bit";
    EXPECT_EQ(after.c_cflag & (CRTSCTS | HUPCL | CLOCAL), tcflag_t{CRTSCTS | HUPCL | CLOCAL})
        << "handshaking and modem-line settings stay";
    for (const TermiosFlag& flag : kCookedFlags) {
        EXPECT_EQ(after.*flag.field & flag.bit, 0u) << flag.name << " is still on";
    }
}

TEST_F(SerialLinkTest, Failures) {
    struct Case {
        const char* what;
        std::string path;
        std::uint32_t baud;
        const char* message;
    } cases[] = {
        {"no such port", "/dev/quillon-no-such-port", 115200, "Not able to open com port!"},
        {"not a terminal", "/dev/null", 115200, "Error in setting the COM port!"},
        {"a rate the system does not know", pty.SlavePath(), 12345,
         "Error in setting the COM port!"},
    };
    for (const Case& c : cases) {
        boxes.Clear();
        CSerialLink link;
        link.OpenPath(c.path, c.baud);
        EXPECT_FALSE(link.IsOpen()) << c.what;
        EXPECT_EQ(Texts(), std::vector<std::string>{c.message}) << c.what;
    }

    // Indexes outside the tables open nothing.
    boxes.Clear();
    CSerialLink link;
    link.Open(25, 4);
    link.Open(-1, 4);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Not able to open com port!",
                                                 "Not able to open com port!"}));

    Bytes buffer(245);
    const Bytes data{1, 2};
    EXPECT_EQ(link.Read(buffer.data(), 245), 0) << "closed: nothing, at once";
    EXPECT_FALSE(link.Write(data.data(), 2));
}

}  // namespace
}  // namespace quillon
