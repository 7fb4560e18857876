#pragma once

// What a programme would look like before it runs: the plan the front end
// sends, read strictly (object or array form of every record), and the
// programme view of a fresh engine on it, with the stints whose primary is
// already done shown done. Nothing is stored or shared.

#include "core/json.hpp"
#include "program/plan.hpp"
#include "program/view.hpp"

#include <expected>
#include <span>
#include <string>

namespace zv::programmes {

// The "plan" argument; the first problem as the reader's message.
std::expected<program::ProgramPlan, std::string> read_plan_argument(const core::Json& value);

// The plan check's refusal, or the view (`done_primaries` may repeat ids).
std::expected<program::ProgrammeObjectiveView, program::PlanDerivationError> preview_programme_view(
    const program::ProgramPlan& plan, std::span<const std::string> done_primaries);

// The status an objective shows before its stint ever ran, with no laps to
// measure against: what needs a reference lap is unmeasurable.
program::ObjectiveStatus preview_objective_status(const program::PlannedObjective& objective,
                                                  program::StatusRole role);

}  // namespace zv::programmes
