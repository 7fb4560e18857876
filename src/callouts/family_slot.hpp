#pragma once

// A family found in its slot of the trigger memories, for the step's
// bookkeeping and for a family that reads another's state.

#include <cstddef>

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

}  // namespace zv::callouts
