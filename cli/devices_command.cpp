#include <cerrno>
#include <cstring>

#include "cli/commands.h"
#include "links/link_uri.h"

namespace quillon::cli {
namespace {

bool IsTessel(const platform::HidInterfaceInfo& info) {
    return info.vendorId == TESSEL_VENDOR_ID && info.productId == TESSEL_PRODUCT_ID;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

ExitCode RunDevices(platform::HidBackend& hid, bool all, std::FILE* out, std::FILE* err) {
    int listed = 0;
    std::string refused;
    for (const platform::HidInterfaceInfo& info : hid.Enumerate()) {
        if (!all && !IsTessel(info)) {
            continue;
        }
        ++listed;
        std::fprintf(out, "%s  %04X:%04X  manufacturer \"%s\"  product \"%s\"  serial \"%s\"\n",
                     info.path.c_str(), info.vendorId, info.productId,
                     OrDash(info.manufacturer).c_str(), OrDash(info.product).c_str(),
                     OrDash(info.serial).c_str());
        int error = 0;
        if (IsTessel(info) && refused.empty() && !hid.Open(info.path, &error) &&
            (error == EACCES || error == EPERM)) {
            refused = info.path;
        }
    }
    if (listed == 0) {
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
