#include <cerrno>
#include <cstring>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "links/link_uri.h"

namespace quillon::cli {
namespace {

bool IsTessel(const platform::HidInterfaceInfo& info) {
    return info.vendorId == TESSEL_VENDOR_ID && info.productId == TESSEL_PRODUCT_ID;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

Json OrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// The link URI that picks this interface's device.
std::string UsbUri(const platform::HidInterfaceInfo& info) {
    char uri[16];
    (void)std::snprintf(uri, sizeof uri, "usb:%04X:%04X", static_cast<unsigned>(info.vendorId),
                        static_cast<unsigned>(info.productId));
    return uri;
}

Json DeviceFields(const platform::HidInterfaceInfo& info) {
    return Json{{"path", info.path},
                {"vendor_id", info.vendorId},
                {"product_id", info.productId},
                {"manufacturer", OrNull(info.manufacturer)},
                {"product", OrNull(info.product)},
                {"serial", OrNull(info.serial)},
                {"uri", UsbUri(info)}};
}

}  // namespace

ExitCode RunDevices(platform::HidBackend& hid, bool all, std::FILE* out, std::FILE* err,
                    JsonLines* json) {
    int listed = 0;
    std::string refused;
    Json devices = Json::array();
    for (const platform::HidInterfaceInfo& info : hid.Enumerate()) {
        if (!all && !IsTessel(info)) {
            continue;
        }
        ++listed;
        if (json != nullptr) {
            devices.push_back(DeviceFields(info));
        } else {
            std::fprintf(out, "%s  %04X:%04X  manufacturer \"%s\"  product \"%s\"  serial \"%s\"\n",
                         info.path.c_str(), info.vendorId, info.productId,
                         OrDash(info.manufacturer).c_str(), OrDash(info.product).c_str(),
                         OrDash(info.serial).c_str());
        }
        int error = 0;
        if (IsTessel(info) && refused.empty() && !hid.Open(info.path, &error) &&
            (error == EACCES || error == EPERM)) {
            refused = info.path;
        }
    }
    if (json != nullptr) {
        json->Write("devices", Json{{"devices", devices}});
    } else if (listed == 0) {
        if (all) {
            std::fprintf(out, "No HID interfaces found.\n");
        } else {
            std::fprintf(out, "No Tessel found: no HID interface has the ids %04X:%04X.\n",
                         TESSEL_VENDOR_ID, TESSEL_PRODUCT_ID);
        }
    }
    if (!refused.empty()) {
        std::fprintf(err,
                     "quillon-cli: %s: %s. To use the Tessel without root, install the udev rule "
                     "(sudo cp res/70-tessel.rules /etc/udev/rules.d/ && sudo udevadm control "
                     "--reload) and plug the device in again.\n",
                     refused.c_str(), std::strerror(EACCES));
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
