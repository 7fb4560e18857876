#pragma once

// A stand-in for the game: creates its five named objects (under the
// ZARNEL_SHM_PREFIX of the environment), writes a scripted session into the
// data section under the game's side of the lock protocol, signals both update
// events after each write and puts its own process id where the game keeps its
// window handle. The names are removed again when the player goes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "live/lmu/lock.hpp"
#include "platform/shared_memory.hpp"
#include "support/lmu_player/lmu_section.hpp"
#include "support/simulator_event.hpp"

namespace zv::test {

// The game's side of the lock: it takes the busy flag by compare-and-swap and,
// finding it taken, registers as a waiter and parks on the lock release event
// (`park` waits on it briefly) until a reader frees it. False when the flag
// stayed taken past `patience`.
bool take_lmu_lock_as_game(live::lmu::LmuLockWord word, const std::function<void()>& park,
                           std::chrono::steady_clock::duration patience);

class LmuPlayer {
public:
    static std::expected<LmuPlayer, std::string> create(LmuScript script = default_lmu_script());

    LmuPlayer(LmuPlayer&& other) noexcept;
    LmuPlayer& operator=(LmuPlayer&&) = delete;
    ~LmuPlayer();

    // Writes the session at `session_s` (then lets `edit` change the section)
    // under the lock and signals the update. False when the lock stayed taken.
    bool publish(double session_s, const std::function<void(std::span<std::byte>)>& edit = {});
    // Publishes at `rate_hz` with the session time running from `start_s` in
    // real time, until `seconds` have passed or a stop is requested; returns
    // the number of updates published.
    std::uint64_t run(double seconds, double rate_hz, std::stop_token stop, double start_s = 0.0);

    const LmuScript& script() const { return script_; }
    std::uint64_t producer() const { return producer_; }

private:
    LmuPlayer(LmuScript script, platform::SharedMemory data, platform::SharedMemory lock_data,
              platform::NamedSemaphore hold, platform::NamedSemaphore data_event, platform::NamedSemaphore lock_event,
              std::uint64_t producer);

    LmuScript script_;
    platform::SharedMemory data_;
    platform::SharedMemory lock_data_;
    platform::NamedSemaphore hold_event_;
    platform::NamedSemaphore data_event_;
    platform::NamedSemaphore lock_event_;
    std::uint64_t producer_;
    bool owns_names_ = true;
};

}  // namespace zv::test
