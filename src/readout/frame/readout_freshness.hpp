#pragma once

// The age of one time-limited readout of an overlay frame: copied from the
// lease of the source it was read from, then aged by the time the frame step
// spent before the frame is committed, so that a readout never outlives its
// budget on the overlay.

#include <cstdint>
#include <limits>

#include "live/publisher.hpp"

namespace zv::readout {

struct FreshnessItem {
    bool ended = false;
    bool expired = false;
    std::uint64_t age_ms = 0;
    std::uint64_t budget_ms = 0;

    // Counts while neither mark is set and the budget is not used up.
    bool current() const { return !ended && !expired && age_ms < budget_ms; }
    bool operator==(const FreshnessItem&) const = default;
};

// An untracked lease, or none, has nothing left to count.
inline FreshnessItem freshness_item_of(const live::FreshnessLease& lease) {
    return FreshnessItem{lease.state != live::LeaseState::tracked, lease.expired, lease.age_ms, lease.budget_ms};
}

// Microseconds to whole milliseconds, any remainder counting as one more:
// an ageing step must never make a readout look younger than it is.
inline std::uint64_t elapsed_ms_rounded_up(std::uint64_t elapsed_us) {
    return elapsed_us / 1000 + (elapsed_us % 1000 != 0 ? 1 : 0);
}

// An ended item stays as it is; otherwise it grows older, saturating, and is
// expired for good once its budget is used up.
inline void age_freshness_item(FreshnessItem& item, std::uint64_t elapsed_ms) {
    if (item.ended) return;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - item.age_ms;
    item.age_ms += elapsed_ms < room ? elapsed_ms : room;
    if (item.age_ms >= item.budget_ms) item.expired = true;
}

}  // namespace zv::readout
