#pragma once

// A family found in, or put in, its slot of the trigger memories, for the
// step's bookkeeping, for a family that reads another's state and for the
// installers.

#include <cstddef>
#include <memory>
#include <utility>

#include "callouts/triggers.hpp"

namespace zv::callouts {

// The family in `id`'s slot when it is an `F`, else none.
template <typename F>
F* family_slot(TriggerState& state, TriggerFamilyId id) {
    return dynamic_cast<F*>(state.families[static_cast<std::size_t>(id)].get());
}
template <typename F>
const F* family_slot(const TriggerState& state, TriggerFamilyId id) {
    return dynamic_cast<const F*>(state.families[static_cast<std::size_t>(id)].get());
}

// Puts `family` in `id`'s slot, in place of what was there.
inline void put_family(TriggerState& state, TriggerFamilyId id, std::unique_ptr<TriggerFamily> family) {
    state.families[static_cast<std::size_t>(id)] = std::move(family);
}

}  // namespace zv::callouts
