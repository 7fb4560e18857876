#include "live/demand_generation.hpp"

#include <algorithm>
#include <limits>

namespace zv::live {

namespace {
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t DemandGenerations::next_live_generation() {
    std::uint64_t value = value_.load(std::memory_order_acquire);
    while (value != kLimit && !value_.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel)) {
    }
    if (value == kLimit || value + 1 == kLimit) {
        const std::scoped_lock lock(mutex_);
        for (GenerationSlot& slot : slots_) slot.exhausted = true;
        return kLimit;
    }
    return value + 1;
}

bool DemandGenerations::begin_start(core::SimulatorKind simulator, std::uint64_t generation) {
    const std::scoped_lock lock(mutex_);
    GenerationSlot& slot = slots_[static_cast<std::size_t>(simulator)];
    slot.active = true;
    const bool fresh = !slot.exhausted && slot.highest < generation && generation != kLimit;
    if (!fresh) slot.exhausted = true;
    slot.highest = std::max(slot.highest, generation);
    return fresh;
}

GenerationSlot DemandGenerations::slot(core::SimulatorKind simulator) const {
    const std::scoped_lock lock(mutex_);
    return slots_[static_cast<std::size_t>(simulator)];
}

}  // namespace zv::live
