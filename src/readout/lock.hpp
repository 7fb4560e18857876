#pragma once

// The one way the overlay code takes its locks: each by a fixed name, and a
// lock left poisoned by a holder that threw is taken over. Its data is used
// as it was left, because every overlay slot is replaced whole, so the
// overlays carry on instead of failing every later request.

#include <atomic>
#include <chrono>
#include <thread>

#include "core/async.hpp"

#include <string_view>

namespace zv::readout {

// Joins an overlay worker once `done` is set, checking every 1 ms until
// `deadline`; false when the deadline passed first (the thread is left to
// end by itself). True when there is no thread to join.
bool join_overlay_thread(std::thread& thread, const std::atomic<bool>& done,
                         std::chrono::steady_clock::time_point deadline);

// Logs the takeover under "overlays::lock" with the lock's name.
void note_recovered_lock(std::string_view name);

template <class T>
typename core::async::Mutex<T>::Guard lock_named(core::async::Mutex<T>& mutex, std::string_view name) {
    auto guard = mutex.lock();
    if (guard.poisoned()) {
        mutex.clear_poison();
        note_recovered_lock(name);
    }
    return guard;
}

}  // namespace zv::readout
