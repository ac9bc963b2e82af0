#pragma once
// A HID device that this program plays itself, through the kernel's uhid
// driver: every HID user on the machine (hidraw, hidapi, a udev monitor)
// sees it as plugged in, what they write to it comes here as events, and the
// input reports written here reach them. Linux only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon::platform {

inline constexpr const char* UHID_NODE = "/dev/uhid";
inline constexpr std::uint16_t UHID_BUS_USB = 0x03;
// The kernel keeps the name, phys and uniq strings in fixed arrays of these
// sizes, terminating NUL included; longer ones would come out cut.
inline constexpr std::size_t UHID_NAME_CAPACITY = 128;
inline constexpr std::size_t UHID_PHYS_CAPACITY = 64;
inline constexpr std::size_t UHID_UNIQ_CAPACITY = 64;
inline constexpr std::size_t UHID_DESCRIPTOR_CAPACITY = 4096;
inline constexpr std::size_t UHID_REPORT_CAPACITY = 4096;

struct UhidIdentity {
    std::string name;  // HID users read it as the product string
    // Where the device sits; empty: one unique to this process is made up,
    // by which the device's hidraw node is found again.
    std::string phys;
    std::string uniq;  // HID users read it as the serial number
    std::uint16_t bus = UHID_BUS_USB;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t version = 0;
    std::uint32_t country = 0;
    std::vector<std::uint8_t> descriptor;
};

// What the kernel tells the device's player.
struct UhidEvent {
    enum class Kind { Start, Stop, Open, Close, Output, GetReport, SetReport, Other };
    Kind kind = Kind::Other;
    // Output: the report as a HID user wrote it. Through hidraw that is the
    // report id first, 0 when the descriptor numbers no reports.
    std::vector<std::uint8_t> data;
    std::uint8_t reportType = 0;  // Output, GetReport, SetReport: one of the UHID_*_REPORT values
    std::uint32_t requestId = 0;  // GetReport, SetReport: the id the answer must carry
};

inline constexpr std::uint8_t UHID_FEATURE_REPORT_TYPE = 0;
inline constexpr std::uint8_t UHID_OUTPUT_REPORT_TYPE = 1;
inline constexpr std::uint8_t UHID_INPUT_REPORT_TYPE = 2;

// One event as the uhid node takes it or gives it: the kernel's fixed-size
// struct, byte for byte. Apart from the I/O, so that tests can check the
// layout without the node. An encoder gives no bytes for a field that does
// not fit its array.
using UhidEventBytes = std::vector<std::uint8_t>;
UhidEventBytes EncodeUhidCreate(const UhidIdentity& identity);
UhidEventBytes EncodeUhidInput(std::span<const std::uint8_t> report);
UhidEventBytes EncodeUhidDestroy();
// The answer to a GetReport or SetReport: error is an errno value, 0 for
// success (with no data). Nothing for any other kind of event.
UhidEventBytes EncodeUhidReportReply(const UhidEvent& request, int error);
// Nothing when the bytes are too few for the event they announce.
std::optional<UhidEvent> DecodeUhidEvent(std::span<const std::uint8_t> bytes);

class UhidDevice {
  public:
    UhidDevice() = default;
    ~UhidDevice() { Destroy(); }
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Opens the node and creates the device. The kernel adds it in the
    // background: the Start event says a driver has taken it. False with an
    // errno value in *error when given (EINVAL for a field that does not fit).
    bool Create(const UhidIdentity& identity, int* error = nullptr,
                const std::string& node = UHID_NODE);
    bool IsCreated() const { return m_fd >= 0; }

    // 1 with the next event, 0 when none came within waitMs or a signal cut
    // the wait short, -1 on error with an errno value in *error when given.
    int Read(UhidEvent& event, int waitMs, int* error = nullptr);
    // One input report, as a device sends it up its interrupt endpoint.
    bool SendInput(std::span<const std::uint8_t> report);
    bool Send(const UhidEventBytes& event);

    // The device's hidraw node, e.g. /dev/hidraw0; empty until the kernel
    // has made it.
    std::string HidrawPath() const;

    // Unplugs the device (every HID user sees it removed) and closes the node.
    void Destroy();

  private:
    int m_fd = -1;
    std::string m_phys;
};

}  // namespace quillon::platform
