/*
 * Hands out shared ownership of one lazily made connection; the mutex keeps concurrent first
 * callers from connecting twice.
 */
#include "overlays/delivery/desktop_connection.hpp"

#include <mutex>

namespace zv::overlays {

std::shared_ptr<devices::DesktopWindows> overlay_desktop() {
    static std::mutex mutex;
    static std::shared_ptr<devices::DesktopWindows> desktop;
    std::lock_guard lock(mutex);
    if (!desktop) {
        if (auto connected = devices::DesktopWindows::connect()) desktop = std::move(*connected);
    }
    return desktop;
}

}  // namespace zv::overlays
