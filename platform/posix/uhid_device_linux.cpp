// uhid on Linux: events are the kernel's struct uhid_event, written to and
// read from /dev/uhid.

#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/uhid_device.h"

namespace quillon::platform {
namespace {

static_assert(UHID_NAME_CAPACITY == sizeof(uhid_create2_req::name));
static_assert(UHID_PHYS_CAPACITY == sizeof(uhid_create2_req::phys));
static_assert(UHID_UNIQ_CAPACITY == sizeof(uhid_create2_req::uniq));
static_assert(UHID_DESCRIPTOR_CAPACITY == sizeof(uhid_create2_req::rd_data));
static_assert(UHID_REPORT_CAPACITY == sizeof(uhid_input2_req::data));
static_assert(UHID_FEATURE_REPORT_TYPE == UHID_FEATURE_REPORT &&
              UHID_OUTPUT_REPORT_TYPE == UHID_OUTPUT_REPORT &&
              UHID_INPUT_REPORT_TYPE == UHID_INPUT_REPORT);

// The kernel zero-fills what a write leaves out, so an event goes out only
// as far as its last used byte: an input report then costs 70 bytes, not 4 KiB.
UhidEventBytes Leading(const uhid_event& event, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event);
    return UhidEventBytes(bytes, bytes + size);
}

bool CopyString(const std::string& text, std::uint8_t* to, std::size_t capacity) {
    if (text.size() >= capacity || text.find('\0') != std::string::npos) {
        return false;
    }
    // The terminator too, so that the field never depends on how the caller
    // filled the event.
    std::memcpy(to, text.c_str(), text.size() + 1);
    return true;
}

// Unique among the devices of every process on the machine for as long as
// this one lives.
std::string MakePhys() {
    static std::atomic<unsigned> next{0};
    return "quillon-uhid/" + std::to_string(getpid()) + "." + std::to_string(next++);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

UhidEventBytes EncodeUhidCreate(const UhidIdentity& identity) {
    uhid_event event{};
    event.type = UHID_CREATE2;
    uhid_create2_req& create = event.u.create2;
    if (!CopyString(identity.name, create.name, sizeof create.name) ||
        !CopyString(identity.phys, create.phys, sizeof create.phys) ||
        !CopyString(identity.uniq, create.uniq, sizeof create.uniq) ||
        identity.descriptor.size() > sizeof create.rd_data) {
        return {};
    }
    std::copy(identity.descriptor.begin(), identity.descriptor.end(), create.rd_data);
    create.rd_size = static_cast<__u16>(identity.descriptor.size());
    create.bus = identity.bus;
    create.vendor = identity.vendor;
    create.product = identity.product;
    create.version = identity.version;
    create.country = identity.country;
    return Leading(event, offsetof(uhid_event, u.create2.rd_data) + identity.descriptor.size());
}

UhidEventBytes EncodeUhidInput(std::span<const std::uint8_t> report) {
    uhid_event event{};
    event.type = UHID_INPUT2;
    if (report.size() > sizeof event.u.input2.data) {
        return {};
    }
    std::copy(report.begin(), report.end(), event.u.input2.data);
    event.u.input2.size = static_cast<__u16>(report.size());
    return Leading(event, offsetof(uhid_event, u.input2.data) + report.size());
}

UhidEventBytes EncodeUhidDestroy() {
    uhid_event event{};
    event.type = UHID_DESTROY;
    return Leading(event, sizeof event.type);
}

UhidEventBytes EncodeUhidReportReply(const UhidEvent& request, int error) {
    uhid_event event{};
    if (request.kind == UhidEvent::Kind::GetReport) {
        event.type = UHID_GET_REPORT_REPLY;
        event.u.get_report_reply.id = request.requestId;
        event.u.get_report_reply.err = static_cast<__u16>(error);
        return Leading(event, offsetof(uhid_event, u.get_report_reply.data));
    }
    if (request.kind == UhidEvent::Kind::SetReport) {
        event.type = UHID_SET_REPORT_REPLY;
        event.u.set_report_reply.id = request.requestId;
        event.u.set_report_reply.err = static_cast<__u16>(error);
        return Leading(event, sizeof event.type + sizeof event.u.set_report_reply);
    }
    return {};
}

std::optional<UhidEvent> DecodeUhidEvent(std::span<const std::uint8_t> bytes) {
    // The kernel may write an event short; the rest reads as zeros.
    uhid_event raw{};
    if (bytes.size() < sizeof raw.type) {
        return std::nullopt;
    }
    std::memcpy(&raw, bytes.data(), std::min(bytes.size(), sizeof raw));

    UhidEvent event;
    switch (raw.type) {
        case UHID_START:
            event.kind = UhidEvent::Kind::Start;
            break;
        case UHID_STOP:
            event.kind = UhidEvent::Kind::Stop;
            break;
        case UHID_OPEN:
            event.kind = UhidEvent::Kind::Open;
            break;
        case UHID_CLOSE:
            event.kind = UhidEvent::Kind::Close;
            break;
        case UHID_OUTPUT: {
            const uhid_output_req& output = raw.u.output;
            if (output.size > sizeof output.data) {
                return std::nullopt;
            }
            event.kind = UhidEvent::Kind::Output;
            event.data.assign(output.data, output.data + output.size);
            event.reportType = output.rtype;
            break;
        }
        case UHID_GET_REPORT:
            event.kind = UhidEvent::Kind::GetReport;
            event.requestId = raw.u.get_report.id;
            event.reportType = raw.u.get_report.rtype;
            break;
        case UHID_SET_REPORT: {
            const uhid_set_report_req& set = raw.u.set_report;
            if (set.size > sizeof set.data) {
                return std::nullopt;
            }
            event.kind = UhidEvent::Kind::SetReport;
            event.requestId = set.id;
            event.reportType = set.rtype;
            event.data.assign(set.data, set.data + set.size);
            break;
        }
        default:
            event.kind = UhidEvent::Kind::Other;
            break;
    }
    return event;
}

bool UhidDevice::Create(const UhidIdentity& identity, int* error, const std::string& node) {
    Destroy();
    UhidIdentity named = identity;
    if (named.phys.empty()) {
        named.phys = MakePhys();
    }
    const UhidEventBytes create = EncodeUhidCreate(named);
    if (create.empty()) {
        if (error != nullptr) {
            *error = EINVAL;
        }
        return false;
    }
    // Non-blocking, so that a Read bounded by poll never hangs in read.
    m_fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0 || !Send(create)) {
        if (error != nullptr) {
            *error = errno;
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        return false;
    }
    m_phys = named.phys;
    return true;
}

int UhidDevice::Read(UhidEvent& event, int waitMs, int* error) {
    const auto fail = [error](int reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return -1;
    };
    if (m_fd < 0) {
        return fail(EBADF);
    }
    pollfd p{m_fd, POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    if (ready <= 0) {
        return ready == 0 || errno == EINTR ? 0 : fail(errno);
    }
    uhid_event raw{};
    const ssize_t n = read(m_fd, &raw, sizeof raw);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN ? 0 : fail(errno);
    }
    const std::optional<UhidEvent> decoded =
        DecodeUhidEvent({reinterpret_cast<const std::uint8_t*>(&raw), static_cast<std::size_t>(n)});
    if (!decoded) {
        return fail(EPROTO);
    }
    event = *decoded;
    return 1;
}

bool UhidDevice::SendInput(std::span<const std::uint8_t> report) {
    const UhidEventBytes input = EncodeUhidInput(report);
    return !input.empty() && Send(input);
}

bool UhidDevice::Send(const UhidEventBytes& event) {
    if (m_fd < 0 || event.empty()) {
        return false;
    }
    for (;;) {
        const ssize_t n = write(m_fd, event.data(), event.size());
        if (n == static_cast<ssize_t>(event.size())) {
            return true;
        }
        // The kernel takes an event whole or not at all, and never blocks the
        // writer, so only a signal is worth a second try.
        if (n >= 0 || errno != EINTR) {
            return false;
        }
    }
}

std::string UhidDevice::HidrawPath() const {
    if (m_fd < 0) {
        return {};
    }
    // The kernel gives the creator no handle to the hid device it made; its
    // uevent names the phys, which no other device shares.
    const std::string wanted = "HID_PHYS=" + m_phys + "\n";
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/sys/class/hidraw", error), end;
         !error && entry != end; entry.increment(error)) {
        if (ReadFile(entry->path() / "device" / "uevent").find(wanted) == std::string::npos) {
            continue;
        }
        // The sysfs entry comes a moment before devtmpfs makes the node (and
        // on a system without devtmpfs, long before udev does).
        const std::filesystem::path node = std::filesystem::path("/dev") / entry->path().filename();
        return std::filesystem::exists(node, error) ? node.string() : std::string();
    }
    return {};
}

void UhidDevice::Destroy() {
    if (m_fd < 0) {
        return;
    }
    // Closing the node destroys the device too; the explicit event makes the
    // removal happen now rather than whenever the last reference goes.
    Send(EncodeUhidDestroy());
    close(m_fd);
    m_fd = -1;
    m_phys.clear();
}

}  // namespace quillon::platform
