#pragma once

// Whether the session the driver is in fits a programme: a known simulator,
// a practice or testing session and, when a race is named, the race's car,
// track and layout. The check decides nothing by itself: activation turns
// it into a refusal or not, taking the driver's acknowledgement into account.

#include "observation/live_access.hpp"
#include "programmes/programme_error.hpp"
#include "programmes/programme_status.hpp"
#include "sync/races/race_match.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programmes {

enum class ComboMatchBasis : std::uint8_t { id, name, normalised_name, tokens, unverified };
enum class ComboLayoutMatch : std::uint8_t { id, matched, not_compared };
enum class ComboMismatchPart : std::uint8_t { sim, track, layout, car };

// How the race was compared field by field; only the log shows it.
struct ComboMatch {
    std::vector<ComboWarning> warnings;
    std::optional<ComboMatchBasis> track_by;
    std::optional<ComboMatchBasis> car_by;
    std::optional<ComboLayoutMatch> layout;
    std::optional<ComboMismatchPart> failing;
    friend bool operator==(const ComboMatch&, const ComboMatch&) = default;
};

struct ComboCheckResult {
    ComboCheck check;
    std::optional<ComboMatch> match;
};

// None for `live`: nothing is published, so there is no simulator. Never fails.
ComboCheckResult run_combo_check(const std::optional<observation::ProgrammeLiveSession>& live,
                                 const std::optional<std::string>& race_event_id,
                                 const std::optional<sync::MatchingRaceRow>& race);

// The refusal the check makes of an activation. An unchecked race counts as
// a warning about the race unless the driver accepted it.
std::optional<ProgrammeError> combo_refusal(ComboCheck check, bool acknowledged);

// The status record's two combo fields, overwritten: what the live session
// alone refuses, and the check against the race given, else the suggested
// one, compared with the row remembered for the driver; none without a race.
void refresh_status_combo(ProgrammeStatus& status,
                          const std::optional<observation::ProgrammeLiveSession>& live,
                          const std::optional<std::string>& user_id, const std::optional<std::string>& race_event_id);

// "[programme] combo check" with the check's fields and the caller's verdict.
void log_combo_check(std::string_view origin, const ComboCheck& check,
                     const std::optional<ComboMatch>& match, bool acknowledged, bool allowed);
// The same line when the live session could not be read for the check.
void log_combo_check_live_busy(std::string_view origin);

}  // namespace zv::programmes
