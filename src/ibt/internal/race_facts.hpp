#pragma once

// What an .ibt file shows about how the driver's race went, gathered while the
// file is read: a base from the session-info text (field, roster, grid,
// iRatings, official flag) and one observation per session number from the
// records (start, finish, incidents, laps completed, clean laps, and whether
// the recording covered each of them without gaps). The reader writes the
// whole as one JSON document into the session facts; each stored session's
// race facts are derived from it later. Pure computation: no file, database
// or clock of its own, and every list is capped.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ibt/session_info.hpp"
#include "ibt/internal/var_table.hpp"

namespace zv::ibt {

inline constexpr std::int32_t kMaxObservedSession = 999;
inline constexpr std::size_t kMaxCleanLaps = 10'000;

// The lap being followed for clean driving.
struct CleanLap {
    std::int32_t number = 0;
    bool from_line = false;  // began with an accepted crossing of the line
    float last_fraction = 0.0F;
    std::optional<std::int32_t> incidents;
    bool known = false;  // every record could be judged and incidents never went down
    bool dirty = false;  // an incident or an off-track record during the lap

    bool operator==(const CleanLap&) const = default;
};

// One session number's record of the race, in field order.
struct Observation {
    std::optional<double> last_crossing_time;
    std::vector<std::int32_t> clean_laps;
    std::optional<CleanLap> lap;
    std::optional<bool> clean_coverage;
    std::optional<double> first_time;
    std::optional<double> racing_start;
    std::optional<double> last_time;
    std::optional<std::int32_t> first_incidents;
    std::optional<std::int32_t> last_incidents;
    bool incidents_continuous = false;
    bool clock_continuous = false;
    bool before_start = false;
    bool finish = false;
    bool finish_settled = false;  // frozen from here on
    std::optional<double> finish_time;
    std::optional<std::int32_t> finish_completed;
    std::optional<std::int32_t> first_completed;
    std::optional<std::int32_t> last_completed;
    std::uint64_t samples = 0;
    bool race_clock_continuous = false;
    std::optional<std::pair<std::int32_t, std::int32_t>> finish_position;  // overall, class

    bool operator==(const Observation&) const = default;
};

using ObservationMap = std::map<std::int32_t, Observation>;

// Follows the records of one file; a channel counts only with the type the
// simulator records it in.
class RaceFactsObserver {
public:
    RaceFactsObserver(const IbtVarTable& vars, double tick_rate);
    // It points into its own observations.
    RaceFactsObserver(const RaceFactsObserver&) = delete;
    RaceFactsObserver& operator=(const RaceFactsObserver&) = delete;

    // Every record, before anything else looks at it.
    void update_race_observation(const IbtRow& row);

    const ObservationMap& observations() const { return observations_; }

private:
    IbtField session_num_;
    IbtField session_state_;
    IbtField incidents_;
    IbtField lap_completed_;
    IbtField lap_;
    IbtField track_surface_;
    IbtField position_;
    IbtField class_position_;
    IbtField session_flags_;
    IbtField lap_dist_pct_;
    IbtField session_time_;
    double step_limit_s_;
    ObservationMap observations_;
    // The observation of the last record's session: records come in runs of one session.
    std::int32_t current_session_ = -1;
    Observation* current_ = nullptr;
};

// One driver entry or qualifying result as the base scan keeps it: key to raw value.
using ScannedEntry = std::map<std::string, std::string, std::less<>>;

// The value under `key` by the strict integer rule; none when absent or malformed.
std::optional<std::int64_t> entry_int(const ScannedEntry& entry, std::string_view key);

// The base from the session-info text, without "qualifyingGridSession".
core::Json scan_race_facts_base(std::string_view session_info);

// The session type of that number in ASCII lower case.
std::optional<std::string> session_type_lowercase(const SessionTypes& types, std::int32_t session_num);

core::Json int32_list_to_json(std::span<const std::int32_t> values);
core::Json observation_to_json(const Observation& observation);

// Sets "finish_position" of the object being built: null, or the overall and
// class positions as a two-element array.
void serialize_finish_position_entry(core::Json& object,
                                     const std::optional<std::pair<std::int32_t, std::int32_t>>& position);

// The followed lap as the document holds it: null gives none; otherwise an
// array of the six members in field order or an object by member name (other
// keys ignored, a missing "incidents" reads as null). `number` and
// `incidents` are unsigned 32-bit in the document; one beyond what the
// observer can hold is refused rather than wrapped.
std::expected<std::optional<CleanLap>, core::JsonError> deserialize_optional_clean_lap(const core::Json& value);

// The compact document text, keys in byte order. `first_session_num` is the
// SessionNum of the file's first sub-session start: a race right after a
// qualifying session in the same file takes its grid from that qualifying.
std::string build_race_facts_document(core::Json base, const ObservationMap& observations,
                                      std::optional<std::int32_t> first_session_num, const SessionTypes& types);

}  // namespace zv::ibt
