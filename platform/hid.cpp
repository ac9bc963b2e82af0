/*
 * Hands out the installed backend, held as an unowned atomic pointer, or the system's while that
 * pointer is null.
 */
#include "platform/hid.h"

#include <atomic>

namespace quillon::platform {
namespace {
std::atomic<HidBackend*> g_installed{nullptr};
}

HidBackend& Hid() {
    HidBackend* installed = g_installed.load();
    return installed != nullptr ? *installed : SystemHidBackend();
}

HidBackend* SetHidBackend(HidBackend* backend) {
    return g_installed.exchange(backend);
}

}  // namespace quillon::platform
