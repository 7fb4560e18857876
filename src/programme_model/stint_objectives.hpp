#pragma once

// Which planned stint of a preparation phase a stored run fulfils. A stored
// run keeps the objectives of the stint it ran; a version-1 phase is matched
// by comparing those objectives with the phase's stint, a version-2 phase by
// judging the run's own verified evidence against each planned stint.

#include "core/json.hpp"
#include "programme_model/plan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::programme_model {

struct StintObjective {
    std::string item_id;
    Measure measure;

    friend bool operator==(const StintObjective&, const StintObjective&) = default;
};

struct StintObjectives {
    StintObjective primary;
    std::vector<StintObjective> conditions;

    friend bool operator==(const StintObjectives&, const StintObjectives&) = default;
};

// The `stint` of a stored plan: its primary and every condition readable,
// then normalised; none otherwise.
std::optional<StintObjectives> stored_stint_objectives(const Json& plan);

// At most two conditions, ids not blank, at most 64 UTF-16 code units and
// distinct, measures valid. A version-1 fast lap against the ideal lap
// without a margin gets 200 ms; conditions sorted by item id.
std::optional<StintObjectives> normalize_stint_objectives(StintObjectives objectives);

bool stint_objectives_equal(const StintObjectives& a, const StintObjectives& b);

// The number of the phase's planned stint that the stored plan fulfils.
std::optional<std::uint64_t> planned_stint_of_run(const Json& phase, const Json& plan);

}  // namespace zv::programme_model
