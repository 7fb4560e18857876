/*
 * Reports lock takeovers in the log and gives a worker thread a bounded time to finish, polling
 * its flag and the clock so that the caller is not stuck in a join.
 */
#include "readout/lock.hpp"

#include "core/log.hpp"

namespace zv::readout {

void note_recovered_lock(std::string_view name) {
    core::log::event(core::log::logger<"overlays::lock">(), core::log::Level::error,
                     "a thread panicked while holding this lock; its state is recovered and the overlays carry on",
                     {{"lock", name}});
}

bool join_overlay_thread(std::thread& thread, const std::atomic<bool>& done,
                         std::chrono::steady_clock::time_point deadline) {
    while (thread.joinable()) {
        // The flag is tested before the clock, so a finished worker is still joined after the
        // deadline.
        if (done.load(std::memory_order_acquire)) {
            thread.join();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zv::readout
