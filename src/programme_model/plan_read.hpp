#pragma once

// Reading a plan back from its JSON form. Apart from programme_model/plan.hpp
// because it reads each objective's measure by the measure reader's rules,
// and that reader is built on the plan's own types.

#include "programme_model/plan.hpp"

#include <expected>
#include <string>

namespace zv::programme_model {

// Reads a plan back from its JSON form (activations, stored results); the
// first problem as a message naming its path. The limits of the model are
// the plan check's, not this reader's.
std::expected<ProgramPlan, std::string> read_program_plan(const Json& value);

}  // namespace zv::programme_model
