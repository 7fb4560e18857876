#pragma once

// The refusal every programme command answers with: a code the front end
// tells refusals apart by, and for some a detail after ": "; and the combo
// check record a combo refusal and the programme status carry.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

enum class ComboCheckState : std::uint8_t { ready, warning, blocked, unchecked };
enum class ComboRefusal : std::uint8_t {
    no_simulator, session_pending, identity_pending, not_practice, sim, car, track, layout,
};
enum class ComboWarning : std::uint8_t { sim, track, car, race };

// A car/track combo as the check compares it; every part may be unknown.
struct ComboIdentity {
    std::optional<std::string> sim{};
    std::optional<std::string> car{};
    std::optional<std::string> track{};
    std::optional<std::string> track_config{};
    friend bool operator==(const ComboIdentity&, const ComboIdentity&) = default;
};

struct ComboCheck {
    std::optional<std::string> race_event_id{};
    ComboCheckState state = ComboCheckState::unchecked;
    std::optional<ComboRefusal> refusal{};
    std::vector<ComboWarning> warnings{};
    std::optional<ComboIdentity> expected{};  // the race's
    std::optional<ComboIdentity> live{};
    friend bool operator==(const ComboCheck&, const ComboCheck&) = default;
};

std::string_view combo_refusal_text(ComboRefusal refusal);
// {raceEventId, state, refusal, warnings, expected, live}
core::Json combo_check_json(const ComboCheck& check);

enum class ProgrammeErrorCode : std::uint8_t {
    live_unavailable,
    live_busy,
    not_signed_in,
    no_preparation,
    phase_not_found,
    phase_cannot_run,
    invalid_overrides,
    invalid_plan,
    storage,
    combo,  // the code follows from `ProgrammeError::combo`
};

struct ProgrammeError {
    ProgrammeErrorCode code = ProgrammeErrorCode::live_unavailable;
    std::string detail{};  // only the codes from phase_cannot_run to storage carry one
    std::optional<ComboCheck> combo{};
    friend bool operator==(const ProgrammeError&, const ProgrammeError&) = default;
};

std::string_view programme_error_code(const ProgrammeError& error);
// The code alone, or the code, ": " and the detail (for a combo refusal, the check's compact JSON).
std::string format_programme_error(const ProgrammeError& error);

}  // namespace zv::programmes
