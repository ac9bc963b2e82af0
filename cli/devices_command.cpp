/*
 * Lists the HID interfaces a backend enumerates, either as text rows or as a single JSON record,
 * and gives each the link URI that would select it. RunDevices narrows the list first, then makes
 * one pass that both describes each interface and test-opens the ones with the device's ids. The
 * outcome of those openings never changes the listing: a permission refusal is remembered and
 * explained on the error stream after the listing is out.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "links/link_uri.h"
#include "platform/utf8.h"

namespace quillon::cli {
namespace {

bool IsTessel(const platform::HidInterfaceInfo& info) {
    return info.vendorId == TESSEL_VENDOR_ID && info.productId == TESSEL_PRODUCT_ID;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// A string the device did not supply becomes JSON null, so a script need not tell an empty value
// from a missing one; the text listing shows a dash instead.
Json OrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// The link URI that opens this interface and no other listed one: by its
// serial number when no other interface with its ids shares it (a device
// keeps it from port to port and across restarts), else by its path.
std::string UsbUri(const platform::HidInterfaceInfo& info,
                   const std::vector<platform::HidInterfaceInfo>& listed) {
    // The serial counts only if it is non-empty and unshared. Two interfaces with equal ids that
    // both report "A1" each get a path URI; if one reported "B2", both would get serial URIs. The
    // address comparison skips the interface itself, so info must be an element of listed: a copy
    // would match its own entry and never be selected by serial.
    const bool serialSelects =
        !info.serial.empty() &&
        std::none_of(listed.begin(), listed.end(),
                     [&info](const platform::HidInterfaceInfo& other) {
                         return &other != &info && other.vendorId == info.vendorId &&
                                other.productId == info.productId && other.serial == info.serial;
                     });
    return serialSelects ? UsbLinkUri(info.vendorId, info.productId, info.serial)
                         : UsbLinkUri(info.vendorId, info.productId, {}, info.path);
}

Json DeviceFields(const platform::HidInterfaceInfo& info, const std::string& uri) {
    return Json{{"path", info.path},
                {"vendor_id", info.vendorId},
                {"product_id", info.productId},
                {"manufacturer", OrNull(info.manufacturer)},
                {"product", OrNull(info.product)},
                {"serial", OrNull(info.serial)},
                {"uri", uri}};
}

}  // namespace

// Returns EXIT_OK in every case, including an empty list or a refused opening, so a caller must
// read the output to learn whether a device is there.
ExitCode RunDevices(platform::HidBackend& hid, bool all, std::FILE* out, std::FILE* err,
                    JsonLines* json) {
    std::vector<platform::HidInterfaceInfo> listed = hid.Enumerate();
    if (!all) {
        // Filtering before the loop does not alter the URIs, since a dropped interface has other
        // ids and could not have shared a serial with a kept one.
        std::erase_if(listed,
                      [](const platform::HidInterfaceInfo& info) { return !IsTessel(info); });
    }
    std::string refused;
    Json devices = Json::array();
    for (const platform::HidInterfaceInfo& info : listed) {
        const std::string uri = UsbUri(info, listed);
        if (json != nullptr) {
            devices.push_back(DeviceFields(info, uri));
        } else {
            platform::Print(out,
                            "%s  %04X:%04X  manufacturer \"%s\"  product \"%s\"  serial \"%s\"  "
                            "link %s\n",
                            info.path.c_str(), info.vendorId, info.productId,
                            OrDash(info.manufacturer).c_str(), OrDash(info.product).c_str(),
                            OrDash(info.serial).c_str(), uri.c_str());
        }
        int error = 0;
        // The conditions short-circuit: interfaces with other ids are never opened, and after the
        // first refusal no more openings are tried. Only EACCES and EPERM count, because the
        // advice below is about permissions alone.
        if (IsTessel(info) && refused.empty() && !hid.Open(info.path, &error) &&
            (error == EACCES || error == EPERM)) {
            refused = info.path;
        }
    }
    if (json != nullptr) {
        // Written once, after the loop, so an empty list still yields a record with an empty
        // array.
        json->Write("devices", Json{{"devices", devices}});
    } else if (listed.empty()) {
        if (all) {
            platform::Print(out, "No HID interfaces found.\n");
        } else {
            platform::Print(out, "No Tessel found: no HID interface has the ids %04X:%04X.\n",
                            TESSEL_VENDOR_ID, TESSEL_PRODUCT_ID);
        }
    }
    if (!refused.empty()) {
        platform::Print(
            err,
            "quillon-cli: %s: %s. To use the Tessel without root, install the udev rule "
            "(sudo cp res/70-tessel.rules /etc/udev/rules.d/ && sudo udevadm control "
            "--reload) and plug the device in again.\n",
            refused.c_str(), std::strerror(EACCES));
    }
    return EXIT_OK;
}

}  // namespace quillon::cli
