// The serial link's Windows side that needs no port: the COM names of its
// table, and a port that is not there.

#include <gtest/gtest.h>

#include "links/serial_link.h"
#include "platform/virtual/recording_message_box.h"

namespace quillon {
namespace {

TEST(WindowsSerialLink, PortTableNamesComPorts) {
    CSerialLink link;
    EXPECT_STREQ(link.PortName(0), "\\\\.\\COM1");
    EXPECT_STREQ(link.PortName(8), "\\\\.\\COM9");
    EXPECT_STREQ(link.PortName(9), "\\\\.\\COM10");
    EXPECT_STREQ(link.PortName(24), "\\\\.\\COM25");
    EXPECT_EQ(link.BaudRate(4), 115200u);
}

TEST(WindowsSerialLink, MissingPortIsReportedAndLeftClosed) {
    platform::RecordingMessageBox boxes;
    CSerialLink link;
    link.Open(23, 4);  // COM24: no such port under Wine or on a plain machine
    EXPECT_FALSE(link.IsOpen());
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].text, "Not able to open com port!");
    EXPECT_TRUE(boxes.Shown()[0].caption.empty());
    EXPECT_EQ(link.Read(nullptr, 0), 0);
}

}  // namespace
}  // namespace quillon
