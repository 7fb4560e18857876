#pragma once

// Practice programme call-outs: the live state of a programme run compared
// with the previous tick's, raising a stint's start, an objective met, a
// stint's result, a broken run and the progress of a lap count. A run keeps
// its number while its plan and stages stay the same and nothing goes back;
// the number is part of every key, so a run started again is announced again.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callouts/payload.hpp"
#include "callouts/programme_inputs.hpp"

namespace zv::callouts {

// The target of the first objective that still counts; none when every one is closed.
std::optional<ObjectiveTarget> first_open_objective_summary(const std::vector<ProgrammeObjectiveState>& objectives);

class TriggerFamily;
std::unique_ptr<TriggerFamily> make_programme_family();

}  // namespace zv::callouts
