#pragma once

// The practice programme's texts: the start of each stint, an objective met,
// a stint's result, a broken run and the progress of the current stint, with
// the pieces they are made of.

#include <optional>
#include <string>
#include <string_view>

#include "callouts/payload.hpp"

namespace zv::callouts {

// Unknown codes read as qualifying.
std::string_view programme_focus_name(std::uint8_t focus, CalloutLanguage language);
// The number of its kind, then its unit after a space (when it has one).
std::string format_objective_value(double value, std::uint8_t value_kind, CalloutLanguage language);
// "1 clean lap", "3 clean laps": the value rounded half away from zero.
std::string format_clean_laps(double value, CalloutLanguage language);
// The clean laps of a lap-count objective of the laps or long-run focus.
std::optional<std::string> objective_label(const ObjectiveTarget& target, CalloutLanguage language);
std::optional<std::string> objective_target_text(const ObjectiveTarget& target, CalloutLanguage language);

std::string program_stage_start_text(const ProgramStageStart& start, CalloutLanguage language);
std::string program_objective_met_text(const ProgramObjectiveMet& met, CalloutLanguage language);
std::string program_stage_complete_text(const ProgramStageComplete& complete, CalloutLanguage language);
std::string program_run_broken_text(const ProgramRunBroken& broken, CalloutLanguage language);
std::string program_progress_text(const ProgramProgress& progress, CalloutLanguage language);

}  // namespace zv::callouts
