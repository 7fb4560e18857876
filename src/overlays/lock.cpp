/*
 * Logs an error-level event that carries the lock's name; it touches no lock, so recovery happens
 * in the caller.
 */
#include "overlays/lock.hpp"

#include "core/log.hpp"

namespace zv::overlays {

void note_recovered_lock(std::string_view name) {
    core::log::event(core::log::logger<"overlays::lock">(), core::log::Level::error,
                     "a thread panicked while holding this lock; its state is recovered and the overlays carry on",
                     {{"lock", name}});
}

}  // namespace zv::overlays
