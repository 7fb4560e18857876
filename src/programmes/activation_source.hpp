#pragma once

// Which programme an activation starts: the standard preset with the
// driver's changes to its stints, or one phase of a race preparation. The
// reader checks form and type only; whether the phase exists or the changes
// are valid is the activation's to decide.

#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "programmes/standard_preset.hpp"

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace zv::programmes {

struct PresetSource {
    Language language = Language::en;
    std::optional<programme_model::PracticeType> session_type;
    std::optional<PresetOverrides> overrides;
};

struct PreparationSource {
    std::string race_event_id;
    std::string phase_id;
    bool acknowledge_unverified = false;
};

using ProgramActivateSource = std::variant<PresetSource, PreparationSource>;

// An object tagged by "kind" ("preset" or "preparation", anywhere among its
// members); every member of the other variant, or unknown, is refused.
std::expected<ProgramActivateSource, core::JsonError> read_activate_source(const core::Json& value);

}  // namespace zv::programmes
