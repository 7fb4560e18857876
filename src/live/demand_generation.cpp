/*
 * Hands out generation numbers from one atomic counter and judges, under a mutex, whether each
 * simulator's start uses a new one.
 */
#include "live/demand_generation.hpp"

#include <algorithm>
#include <limits>

#include "live/counters.hpp"

namespace zv::live {

std::uint64_t DemandGenerations::next_live_generation() {
    const std::uint64_t value = saturating_increment(value_);
    // The increment answers the value before it, so this catches both the call that reaches the
    // limit and later ones.
    if (value == kCounterMax || value + 1 == kCounterMax) {
        const std::scoped_lock lock(mutex_);
        for (GenerationSlot& slot : slots_) slot.exhausted = true;
        return kCounterMax;
    }
    return value + 1;
}

bool DemandGenerations::begin_start(core::SimulatorKind simulator, std::uint64_t generation) {
    const std::scoped_lock lock(mutex_);
    GenerationSlot& slot = slots_[static_cast<std::size_t>(simulator)];
    slot.active = true;
    const bool fresh = !slot.exhausted && slot.highest < generation && generation != kCounterMax;
    // Nothing here clears this mark: after starting 5 twice, a start with 6 is refused too.
    if (!fresh) slot.exhausted = true;
    slot.highest = std::max(slot.highest, generation);
    return fresh;
}

GenerationSlot DemandGenerations::slot(core::SimulatorKind simulator) const {
    const std::scoped_lock lock(mutex_);
    return slots_[static_cast<std::size_t>(simulator)];
}

}  // namespace zv::live
