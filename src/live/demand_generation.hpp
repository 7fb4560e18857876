#pragma once

// The demand generation counter: every start of live observation and every
// context reset takes a new value, so that readers can tell which run a
// status or derived result belongs to. One slot per simulator remembers the
// highest generation started for it.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/simulator_kind.hpp"

namespace zv::live {

struct GenerationSlot {
    bool active = false;
    bool exhausted = false;
    std::uint64_t highest = 0;
};

class DemandGenerations {
public:
    // Adds 1 and answers the new value; at the limit it stays there and both
    // slots are marked exhausted, since no later start can be told apart.
    std::uint64_t next_live_generation();
    std::uint64_t current() const { return value_.load(std::memory_order_acquire); }

    // Marks the simulator's slot active for a start with `generation` and
    // answers whether the start is fresh (a generation never seen there).
    bool begin_start(core::SimulatorKind simulator, std::uint64_t generation);
    GenerationSlot slot(core::SimulatorKind simulator) const;

private:
    std::atomic<std::uint64_t> value_{0};
    mutable std::mutex mutex_;
    std::array<GenerationSlot, 2> slots_{};
};

}  // namespace zv::live
