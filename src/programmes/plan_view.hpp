#pragma once

// What a programme would look like before it runs: the plan the front end
// sends, read strictly (object or array form of every record), and the
// programme view of a throw-away engine started on it as an activation
// starts one, with the stints whose primary is already done shown done.
// Nothing is stored or shared.

#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/view.hpp"

#include <expected>
#include <span>
#include <string>

namespace zv::programmes {

// The "plan" argument; the first problem as the reader's message.
std::expected<programme_model::ProgramPlan, std::string> read_plan_argument(const core::Json& value);

// The engine's refusal of the plan, or its view (`done_primaries` may repeat ids).
std::expected<programme_model::ProgrammeObjectiveView, programme_model::PlanDerivationError> preview_programme_view(
    const programme_model::ProgramPlan& plan, std::span<const std::string> done_primaries);

}  // namespace zv::programmes
