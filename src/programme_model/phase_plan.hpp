#pragma once

// A practice phase of a race preparation as a runnable plan. Forgiving item
// by item (an unreadable item or measure becomes a warning, and a note where
// it can), strict about the shape of the stints: a wrong numbering or a
// missing primary would change what the driver is asked to do.

#include "programme_model/plan.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zv::programme_model {

struct DerivedPlan {
    ProgramPlan plan;
    std::vector<PlanWarning> warnings;
};

// The phase is only read; the texts become the plan's origin (with the
// phase's own id) and its title.
std::expected<DerivedPlan, PlanDerivationError> plan_from_phase(const Json& phase, const std::string& preparation_id,
                                                                const std::string& race_event_id,
                                                                const std::string& revision, const std::string& title);

}  // namespace zv::programme_model
