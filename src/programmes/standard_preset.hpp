#pragma once

// The built-in practice programme: three stints (clean laps in a row, a
// consistency run, a fast lap) titled in the driver's language, with the
// driver's changes to its stints; and the objective labels and number texts
// other programme texts share.

#include "core/json.hpp"
#include "live/frame.hpp"
#include "programme_model/plan.hpp"
#include "programmes/programme_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

enum class Language : std::uint8_t { en = 0, es = 1 };

inline constexpr std::string_view kStandardPresetId = "standard-fp-v1";

struct StintOverride {
    std::uint8_t index = 1;
    bool enabled = true;
    // Replaces the stint's primary measure parameters as a whole.
    std::optional<core::Json> params;
};

struct PresetOverrides {
    std::vector<StintOverride> stints;
    std::optional<programme_model::OnMiss> on_miss;
};

// Refuses bad overrides with "programInvalidOverrides" and the first problem;
// without overrides the plan is returned as built, unchecked.
std::expected<programme_model::ProgramPlan, ProgrammeError> build_standard_preset(
    Language language, std::optional<programme_model::PracticeType> practice_type,
    std::optional<live::SessionKindTag> session_kind, const std::optional<PresetOverrides>& overrides);

std::string objective_label(const programme_model::Measure& measure, Language language);
// Three decimals without trailing zeros or point; a decimal comma in Spanish.
std::string decimal_text(double value, Language language);
// m:ss.mmm (m:ss,mmm in Spanish), negative times as 0.
std::string lap_time_text(double ms, Language language);

}  // namespace zv::programmes
