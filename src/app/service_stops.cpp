/*
 * Stores one stop function per quit step, first come first kept, under a mutex.
 */
#include "app/service_stops.hpp"

namespace zv::app {

bool ServiceStops::add(ServiceStop step, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    auto& slot = stops_[static_cast<std::size_t>(step)];
    if (slot) return false;
    slot = std::move(stop);
    return true;
}

std::function<void()> ServiceStops::find(ServiceStop step) const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller runs the stop after the lock is released.
    return stops_[static_cast<std::size_t>(step)];
}

}  // namespace zv::app
