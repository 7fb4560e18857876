/*
 * Gathers what a recording can prove about a race and writes it as one JSON document. Two sources
 * feed it: a single pass over the session info text gives the base (official flag, roster, grid,
 * ratings), and RaceFactsObserver reads telemetry rows one by one into an Observation for each
 * session number. build_race_facts_document joins the two at the end. The observer compares each
 * row with the one before, so rows must arrive in recorded order. Throughout, a value that is
 * missing, repeated or out of range becomes null, "partial" or a cleared flag instead of a guess.
 */
#include "ibt/internal/race_facts.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "files/json_values.hpp"
#include "core/session_text.hpp"

namespace zv::ibt {

using core::trim;
using core::for_each_line;
using core::parse_i32;
using core::parse_i64;
using core::parse_float;

namespace {

using core::Json;

// The same six names are written by observation_to_json and read back by
// deserialize_optional_clean_lap; a change to one has to be made in all three places.
constexpr std::array<std::string_view, 6> kCleanLapFields{"number", "from_line", "last_fraction",
                                                         "incidents", "known", "dirty"};

// Session states of the simulator.
constexpr std::int32_t kStateRacing = 4;
constexpr std::uint32_t kCheckeredFlag = 0x1;
// A line crossing is charged with incidents and taken as the finish within this window.
constexpr double kCrossingWindowS = 2.0;
// Looser than step_limit_s_, which is at most 0.2 s: a gap of 0.5 s breaks clock_continuous but
// leaves race_clock_continuous standing.
constexpr double kRaceClockStepS = 1.0;

constexpr std::size_t kMaxInfoLines = 100'000;
constexpr std::size_t kMaxQualifyingResults = 64;
// Car indexes 0 to 63 plus the pace car's slot 64.
constexpr std::size_t kMaxDriverEntries = 65;
constexpr std::int64_t kMaxCarIdx = 63;
constexpr std::int64_t kPaceCarIdx = 64;
constexpr std::int64_t kMaxIRating = 20'000;

// A variable recorded under another type is passed on as nullptr, so its bytes are not read as the
// wrong type.
IbtField typed(const IbtVarTable& vars, std::string_view name, IbtVarType type) {
    return IbtField::of(vars.var_has_type(name, type) ? vars.find(name) : nullptr);
}

// Both ends count as inside and an empty value is outside, so callers may dereference v once this
// returns true.
bool in_range(std::optional<std::int64_t> v, std::int64_t low, std::int64_t high) {
    return v && *v >= low && *v <= high;
}

// "0" no, "1" yes, anything else unknown.
std::optional<bool> entry_flag(const ScannedEntry& entry, std::string_view key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    if (it->second == "0") return false;
    if (it->second == "1") return true;
    return std::nullopt;
}

// A missing key matches no value, so asking for "0" demands an explicit no, not just the absence
// of a yes.
bool entry_is(const ScannedEntry& entry, std::string_view key, std::string_view value) {
    const auto it = entry.find(key);
    return it != entry.end() && it->second == value;
}

bool starts_with_blank(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// Raw text as found, not yet parsed. Official and DriverCarIdx keep each occurrence so that the
// reader can tell one clear answer from several, and result_count goes on counting past the
// results that are stored.
struct BaseScan {
    std::vector<std::string> official;
    std::vector<std::string> driver_car_idx;
    std::vector<ScannedEntry> results;
    std::size_t result_count = 0;
    std::vector<ScannedEntry> drivers;
    bool roster_cut = false;
};

// Walks the text once, line by line, with a flag for each of the two sections it follows. A driver
// entry is built up in a pending map and is pushed only when the next CarIdx, the end of the
// section or the end of the text closes it.
BaseScan scan_base_lines(std::string_view text) {
    BaseScan scan;
    bool in_qualifying = false;
    bool in_drivers = false;
    ScannedEntry driver;
    bool stopped = false;
    std::size_t lines = 0;
    const auto close_driver = [&] {
        // The first CarIdx of the section finds nothing pending; without this test it would push
        // an empty entry.
        if (driver.empty()) return;
        scan.drivers.push_back(std::move(driver));
        // A moved-from map has no guaranteed content, so it is cleared before the next driver
        // fills it.
        driver.clear();
        // The entry that reaches the limit is kept, then the scan ends. roster_cut keeps such a
        // roster from being called complete.
        if (scan.drivers.size() >= kMaxDriverEntries) {
            scan.roster_cut = true;
            stopped = true;
        }
    };
    for_each_line(text, [&](std::string_view line) {
        // Returning only leaves this one line, so once stopped is set the remaining lines are
        // passed over here.
        if (stopped || lines >= kMaxInfoLines) return;
        ++lines;
        std::string_view trimmed = trim(line);
        while (trimmed.starts_with("- ")) trimmed.remove_prefix(2);
        const std::size_t colon = trimmed.find(':');
        // Lines without a colon leave before the section checks, so an empty line does not close
        // an open section.
        if (colon == std::string_view::npos) return;
        // The split is at the first colon, so a value may contain more of them: "A: b:c" gives key
        // "A" and value "b:c".
        const std::string_view key = trimmed.substr(0, colon);
        const std::string_view value = trim(trimmed.substr(colon + 1));

        // These two keys are collected wherever they appear, in any section.
        if (key == "Official") scan.official.emplace_back(value);
        if (key == "DriverCarIdx") scan.driver_car_idx.emplace_back(value);

        // An unindented line ends the section. This has to come before the header test below: the
        // header is unindented too, and in the other order it would close the section it had just
        // opened.
        if (in_qualifying && !starts_with_blank(line)) in_qualifying = false;
        if (line.starts_with("QualifyResultsInfo:")) in_qualifying = true;
        if (in_qualifying) {
            // Only a Position that carries the list dash starts a new result; one without it
            // writes into the current result.
            if (key == "Position" && trim(line).starts_with("- ")) {
                ++scan.result_count;
                if (scan.result_count <= kMaxQualifyingResults) scan.results.emplace_back();
            }
            const bool stored = key == "Position" || key == "CarIdx" || key == "FastestTime" || key == "ClassPosition";
            // Past the 64th result the fields are dropped; without the upper bound they would
            // overwrite the last one stored.
            if (stored && scan.result_count >= 1 && scan.result_count <= kMaxQualifyingResults) {
                scan.results.back().insert_or_assign(std::string(key), std::string(value));
            }
        }

        if (in_drivers && !starts_with_blank(line)) {
            in_drivers = false;
            close_driver();
            // Closing the last driver may have reached the entry limit, in which case this line is
            // not read further.
            if (stopped) return;
        }
        if (line.starts_with("DriverInfo:")) {
            in_drivers = true;
            return;
        }
        if (!in_drivers) return;
        // CarIdx is what starts a driver. Wanted keys that come before the first one form an entry
        // without an index, which roster_json counts against coverage.
        if (key == "CarIdx") {
            close_driver();
            if (stopped) return;
            driver.insert_or_assign(std::string(key), std::string(value));
        } else if (key == "CarIsAI" || key == "CarIsPaceCar" || key == "IsSpectator" || key == "CarClassID" ||
                   key == "IRating") {
            driver.insert_or_assign(std::string(key), std::string(value));
        }
    });
    // The text can end inside the driver section, with the last driver still pending.
    if (!stopped) close_driver();
    return scan;
}

// Counts the AI and human drivers besides the player, leaving out pace cars and spectators. A
// doubtful entry is skipped and makes coverage "partial", while the others are still counted. For
// a player, a pace car in slot 64, two AI drivers and one human, all with clear flags, the result
// is aiNonPace 2, humanNonPlayer 1 and "complete".
Json roster_json(const BaseScan& scan, std::optional<std::int32_t> player_car) {
    bool acceptable = !scan.roster_cut && player_car && !scan.drivers.empty();
    std::int64_t ai = 0;
    std::int64_t humans = 0;
    std::set<std::int64_t> seen;
    for (const ScannedEntry& entry : scan.drivers) {
        const auto idx = entry_int(entry, "CarIdx");
        // Index 64 is accepted only when the entry itself says it is the pace car.
        const bool pace_slot = idx == kPaceCarIdx && entry_is(entry, "CarIsPaceCar", "1");
        if (!in_range(idx, 0, kMaxCarIdx) && !pace_slot) {
            acceptable = false;
            continue;
        }
        // The first entry with an index is the one judged; a repeat is ignored but costs the
        // complete coverage.
        if (!seen.insert(*idx).second) {
            acceptable = false;
            continue;
        }
        // Comes after the insert into seen, which the player_listed test below relies on, and
        // before the flag checks, so unclear flags on the player's own entry do not matter.
        if (player_car && *idx == *player_car) continue;
        const auto pace = entry_flag(entry, "CarIsPaceCar");
        const auto spectator = entry_flag(entry, "IsSpectator");
        // One definite yes is enough to leave the car out, even when the other flag is unknown.
        // Only a car without a yes needs both flags to be readable.
        if (pace.value_or(false) || spectator.value_or(false)) continue;
        if (!pace || !spectator) {
            acceptable = false;
            continue;
        }
        const auto is_ai = entry_flag(entry, "CarIsAI");
        if (!is_ai) {
            acceptable = false;
        } else if (*is_ai) {
            ++ai;
        } else {
            ++humans;
        }
    }
    const bool player_listed = player_car && seen.contains(*player_car);
    Json roster = Json::object();
    roster["aiNonPace"] = ai;
    roster["coverage"] = acceptable && player_listed ? "complete" : "partial";
    roster["humanNonPlayer"] = humans;
    return roster;
}

}  // namespace

// ---- records -----------------------------------------------------------------------

RaceFactsObserver::RaceFactsObserver(const IbtVarTable& vars, double tick_rate)
    : session_num_(typed(vars, "SessionNum", IbtVarType::Int)),
      session_state_(typed(vars, "SessionState", IbtVarType::Int)),
      incidents_(typed(vars, "PlayerCarMyIncidentCount", IbtVarType::Int)),
      lap_completed_(typed(vars, "LapCompleted", IbtVarType::Int)),
      lap_(typed(vars, "Lap", IbtVarType::Int)),
      track_surface_(typed(vars, "PlayerTrackSurface", IbtVarType::Int)),
      position_(typed(vars, "PlayerCarPosition", IbtVarType::Int)),
      class_position_(typed(vars, "PlayerCarClassPosition", IbtVarType::Int)),
      session_flags_(typed(vars, "SessionFlags", IbtVarType::Bitfield)),
      lap_dist_pct_(typed(vars, "LapDistPct", IbtVarType::Float)),
      session_time_(typed(vars, "SessionTime", IbtVarType::Double)),
      step_limit_s_(std::min(1.5 / tick_rate, 0.2)) {}

// Folds one row into the observation of its session. A row without a usable session number changes
// nothing. The order inside matters: everything is compared with the last_ values of the previous
// row, which are replaced only at the end.
void RaceFactsObserver::update_race_observation(const IbtRow& row) {
    const auto session_num = row.read_i32(session_num_);
    if (!session_num || *session_num < 0 || *session_num > kMaxObservedSession) return;
    // The map is searched only when the session changes. Coming back to an earlier number resumes
    // its observation instead of starting a new one.
    if (current_ == nullptr || *session_num != current_session_) {
        current_ = &observations_[*session_num];  // map nodes stay where they are
        current_session_ = *session_num;
    }
    Observation& o = *current_;
    if (o.finish_settled) return;

    std::optional<double> t = row.read_f64(session_time_);
    // Unusable readings are emptied here, so the code below only has to tell present from missing.
    if (t && !std::isfinite(*t)) t.reset();
    std::optional<std::int32_t> inc = row.read_i32(incidents_);
    if (inc && *inc < 0) inc.reset();
    std::optional<std::int32_t> lc = row.read_i32(lap_completed_);
    if (lc && *lc < 0) lc.reset();
    const auto state = row.read_i32(session_state_);
    const bool pre_start = state && *state >= 1 && *state <= 3;  // get in car, warm-up, parade laps
    const bool racing = state == kStateRacing;
    const bool after = state && (*state == 5 || *state == 6);  // checkered, cool-down
    const auto flags = row.read_i32(session_flags_);
    const bool checkered = flags && (static_cast<std::uint32_t>(*flags) & kCheckeredFlag) != 0;
    const auto surface = row.read_i32(track_surface_);
    // A missing reading does not compare equal to 0, so it is not taken for off track; the check
    // of ok catches it instead.
    const bool off_track = surface == 0;

    // before_start is set by the first row, so this works from the second row on: it keeps trying
    // for a first lap count while the session has not gone racing.
    if (o.before_start && !o.first_completed && pre_start) o.first_completed = lc;

    // Time may stand still but not run back, and may advance by at most the step limit: at 60
    // ticks a second 1.5 / 60 = 0.025 s, so one dropped row (0.033 s) already fails. A missing
    // time passes here and is dealt with in ok.
    const bool step_ok = !o.last_time || !t || (*t >= *o.last_time && *t - *o.last_time <= step_limit_s_);
    // A missing previous time is excused only on the very first row. After that it means a gap in
    // which an incident could have gone unseen.
    const bool ok = inc && t && !(!o.last_time && o.samples > 0) && step_ok && surface && *surface >= -1 &&
                    *surface <= 3;
    // The first row sets it, and once false it stays false for the session.
    if (o.clean_coverage.value_or(true)) o.clean_coverage = ok;

    const auto lap = row.read_i32(lap_);
    const auto fraction = row.read_f32(lap_dist_pct_);
    // Without a usable lap number and track position the row says nothing about laps. The open lap
    // is left as it was and only the coverage is given up.
    if (!lap || *lap < 0 || !fraction || !std::isfinite(*fraction) || *fraction < 0.0F || *fraction > 1.0F) {
        o.clean_coverage = false;
    } else if (o.lap && o.lap->number == *lap) {
        CleanLap& current = *o.lap;
        // An incident counted just after the line belongs to the lap that just ended.
        if (current.incidents && inc && *inc > *current.incidents && o.last_crossing_time && t &&
            *t - *o.last_crossing_time <= kCrossingWindowS) {
            std::erase(o.clean_laps, *lap - 1);
        }
        // One bad row makes the lap unknown for good, and so does a count that falls.
        current.known = current.known && ok && current.incidents && inc && *current.incidents <= *inc;
        // Has to run before current.incidents is replaced below, or a rise could not be seen.
        if (off_track || (current.incidents && inc && *current.incidents < *inc)) current.dirty = true;
        current.last_fraction = *fraction;
        current.incidents = inc;
    } else {
        bool from_line = false;
        // A real crossing is the next lap number, a jump from above 0.9 to below 0.1 of the lap,
        // and no gap in time. The addition is done in 64 bits so that the largest lap number
        // cannot overflow.
        if (const auto& previous = o.lap; previous && std::int64_t{previous->number} + 1 == *lap &&
                                          previous->last_fraction > 0.9F && *fraction < 0.1F && step_ok) {
            // A count that rises on the crossing row itself is held against the lap just finished.
            // When both readings are missing they count as unchanged, but known is then false and
            // the lap is refused anyway.
            const bool unchanged = inc ? previous->incidents == inc : !previous->incidents;
            // Only a lap seen from line to line, with each row known and no incident or off-track
            // row, is called clean.
            if (previous->from_line && previous->known && !previous->dirty && unchanged && !off_track &&
                o.clean_laps.size() < kMaxCleanLaps) {
                o.clean_laps.push_back(previous->number);
            }
            // step_ok lets a missing time through, so this may also empty the crossing time, and
            // the window tests then fail.
            o.last_crossing_time = t;
            from_line = true;
        }
        // previous refers to o.lap, so it must not be used after this. A lap reached by a jump, or
        // joined part way round, has from_line false and cannot become clean later.
        o.lap = CleanLap{*lap, from_line, *fraction, inc, ok, off_track};
    }

    const bool race_step = o.last_time && t && *o.last_time <= *t && *t - *o.last_time <= kRaceClockStepS;
    // The step into racing is part of the race clock. If the first row of the session is already
    // racing there is no earlier time, race_step is false and the clock counts as broken from the
    // start.
    if (racing && !o.racing_start) {
        o.racing_start = t;
        o.race_clock_continuous = race_step;
    } else if ((o.racing_start || racing) && !o.finish) {
        o.race_clock_continuous = o.race_clock_continuous && race_step;
    }

    // The first row has nothing to be compared with and only sets the starting values. From then
    // on the two continuity flags can only go from true to false.
    if (o.samples == 0) {
        o.first_time = t;
        o.first_incidents = inc;
        o.first_completed = lc;
        o.clock_continuous = t.has_value();
        o.incidents_continuous = inc.has_value();
        o.before_start = pre_start;
    } else {
        o.clock_continuous = o.clock_continuous && o.last_time && t && *o.last_time <= *t &&
                             *t - *o.last_time <= step_limit_s_;
        o.incidents_continuous = o.incidents_continuous && o.last_incidents && inc && *o.last_incidents <= *inc;
    }

    // The finish needs the flag, the state and a recent crossing together, as they need not fall
    // on the same row. With a crossing at 1800.0 s and the state changing at 1800.4 s, the finish
    // time is 1800.0, the moment at the line.
    if (checkered && after && o.last_crossing_time && t && *t >= *o.last_crossing_time &&
        *t - *o.last_crossing_time <= kCrossingWindowS && !o.finish) {
        o.finish = true;
        o.finish_time = o.last_crossing_time;
        o.finish_completed = lc;
        const auto overall = row.read_i32(position_);
        const auto in_class = row.read_i32(class_position_);
        // Positions count from 1 and are kept as a pair or not at all; the finish itself stands
        // without them.
        if (overall && in_class && *overall >= 1 && *overall <= 64 && *in_class >= 1 && *in_class <= 64) {
            o.finish_position = std::pair{*overall, *in_class};
        }
    }

    o.last_time = t;
    o.last_incidents = inc;
    o.last_completed = lc;
    // Held at the maximum, because wrapping to 0 would make the next row pass for the first one.
    if (o.samples != std::numeric_limits<std::uint64_t>::max()) ++o.samples;
    // Waits a full window after the finish so that an incident charged late can still remove the
    // last lap from the clean list. After that the observation is frozen.
    o.finish_settled = o.finish_time && t && *t - *o.finish_time >= kCrossingWindowS;
}

// ---- base ---------------------------------------------------------------------------

std::optional<std::int64_t> entry_int(const ScannedEntry& entry, std::string_view key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return parse_i64(it->second);
}

// Builds the part of the document that needs no telemetry. Each fact is settled separately, so an
// unclear roster can leave the class figures null while the grid is still filled in.
core::Json scan_race_facts_base(std::string_view session_info) {
    const BaseScan scan = scan_base_lines(session_info);

    std::optional<std::int32_t> player_car;
    // Two DriverCarIdx lines leave the player unknown, and with that the player's class, rating
    // and grid place.
    if (scan.driver_car_idx.size() == 1) player_car = parse_i32(scan.driver_car_idx.front());

    std::vector<const ScannedEntry*> eligible;
    for (const ScannedEntry& entry : scan.drivers) {
        // Both flags must be an explicit "0" here. The index is checked as well, which is what
        // allows the later dereference of entry_int without a test.
        if (entry_is(entry, "CarIsPaceCar", "0") && entry_is(entry, "IsSpectator", "0") &&
            in_range(entry_int(entry, "CarIdx"), 0, kMaxCarIdx)) {
            eligible.push_back(&entry);
        }
    }
    std::set<std::int64_t> eligible_idx;
    bool duplicates = false;
    for (const ScannedEntry* entry : eligible) duplicates |= !eligible_idx.insert(*entry_int(*entry, "CarIdx")).second;
    const ScannedEntry* player = nullptr;
    // When two eligible cars share an index it is not certain which entry is the player's, so none
    // is chosen and the class figures stay null.
    if (!duplicates && player_car) {
        for (const ScannedEntry* entry : eligible) {
            if (entry_int(*entry, "CarIdx") == *player_car) player = entry;
        }
    }

    const std::optional<std::int64_t> player_class = player ? entry_int(*player, "CarClassID") : std::nullopt;
    std::vector<const ScannedEntry*> members;
    if (player_class) {
        for (const ScannedEntry* entry : eligible) {
            // player_class holds a value here, so an entry without a readable class does not
            // match.
            if (entry_int(*entry, "CarClassID") == player_class) members.push_back(entry);
        }
    }

    Json positions = Json::object();
    Json field(nullptr);
    // Both counts include the player: 20 eligible cars, 8 of them in the player's class, give
    // class 8 and overall 20.
    if (player_class) {
        field = Json::object();
        field["class"] = members.size();
        field["overall"] = eligible.size();
    }

    Json irating = Json::object();
    std::vector<std::int64_t> class_ratings;
    for (const ScannedEntry* entry : members) {
        const auto rating = entry_int(*entry, "IRating");
        if (in_range(rating, 0, kMaxIRating)) class_ratings.push_back(*rating);
    }
    // All or nothing: with 8 members and 7 readable ratings the list is null, since a shorter list
    // would pass for the whole class. It is in ascending order, not in car order.
    if (!class_ratings.empty() && class_ratings.size() == members.size()) {
        std::sort(class_ratings.begin(), class_ratings.end());
        irating["class"] = class_ratings;
    } else {
        irating["class"] = nullptr;
    }
    const auto player_rating = player ? entry_int(*player, "IRating") : std::nullopt;
    irating["player"] = in_range(player_rating, 0, kMaxIRating) ? Json(*player_rating) : Json(nullptr);

    Json grid(nullptr);
    Json grid_source(nullptr);
    if (player_car) {
        // Searches the qualifying results, not the eligible drivers, and takes the first match if
        // the player appears twice.
        const auto result = std::find_if(scan.results.begin(), scan.results.end(), [&](const ScannedEntry& r) {
            return entry_int(r, "CarIdx") == *player_car;
        });
        if (result != scan.results.end()) {
            const auto overall = entry_int(*result, "Position");
            const auto in_class = entry_int(*result, "ClassPosition");
            // Both places count from 0 in the text and from 1 in the document: Position 3 with
            // ClassPosition 0 becomes overall 4, class 1. If either is unusable the grid stays
            // null.
            if (in_range(overall, 0, kMaxCarIdx) && in_range(in_class, 0, kMaxCarIdx)) {
                grid = Json::object();
                grid["class"] = *in_class + 1;
                grid["overall"] = *overall + 1;
                const auto time = result->find("FastestTime");
                // A time of 92.4 gives "qualifying", while -1 or 0 gives "assigned". A missing or
                // unreadable time, or duplicate car indexes, leaves the source null although the
                // grid is known.
                if (!duplicates && time != result->end()) {
                    if (const auto seconds = parse_float(time->second)) {
                        // iRacing writes a negative time for a grid it assigned without a lap.
                        grid_source = std::isfinite(*seconds) && *seconds > 0.0 ? "qualifying" : "assigned";
                    }
                }
            }
        }
    }
    positions["field"] = std::move(field);
    positions["grid"] = std::move(grid);
    positions["gridSource"] = std::move(grid_source);
    positions["irating"] = std::move(irating);

    Json base = Json::object();
    // Exactly one occurrence with a plain 0 or 1 is accepted; anything else is null, which is
    // different from false.
    if (scan.official.size() == 1 && (scan.official.front() == "0" || scan.official.front() == "1")) {
        base["official"] = scan.official.front() == "1";
    } else {
        base["official"] = nullptr;
    }
    base["positionsBase"] = std::move(positions);
    base["roster"] = roster_json(scan, player_car);
    return base;
}

// ---- document -----------------------------------------------------------------------

std::optional<std::string> session_type_lowercase(const SessionTypes& types, std::int32_t session_num) {
    const auto it = types.find(session_num);
    if (it == types.end()) return std::nullopt;
    // Lower case lets the caller search for "race" and "qualify" whatever the capitals in the
    // text.
    return core::ascii_lower(it->second);
}

core::Json int32_list_to_json(std::span<const std::int32_t> values) {
    Json array = Json::array();
    for (const std::int32_t v : values) array.push_back(v);
    return array;
}

// Writes the whole running state, not just the results, with null for each empty optional. The
// keys inside "lap" are those that deserialize_optional_clean_lap expects.
core::Json observation_to_json(const Observation& o) {
    Json lap(nullptr);
    if (o.lap) {
        lap = Json::object();
        lap["number"] = o.lap->number;
        lap["from_line"] = o.lap->from_line;
        lap["last_fraction"] = files::f32_number(o.lap->last_fraction);
        lap["incidents"] = core::optional_json(o.lap->incidents);
        lap["known"] = o.lap->known;
        lap["dirty"] = o.lap->dirty;
    }
    Json json = Json::object();
    json["last_crossing_time"] = core::optional_json(o.last_crossing_time);
    json["clean_laps"] = int32_list_to_json(o.clean_laps);
    json["lap"] = std::move(lap);
    json["clean_coverage"] = core::optional_json(o.clean_coverage);
    json["first_time"] = core::optional_json(o.first_time);
    json["racing_start"] = core::optional_json(o.racing_start);
    json["last_time"] = core::optional_json(o.last_time);
    json["first_incidents"] = core::optional_json(o.first_incidents);
    json["last_incidents"] = core::optional_json(o.last_incidents);
    json["incidents_continuous"] = o.incidents_continuous;
    json["clock_continuous"] = o.clock_continuous;
    json["before_start"] = o.before_start;
    json["finish"] = o.finish;
    json["finish_settled"] = o.finish_settled;
    json["finish_time"] = core::optional_json(o.finish_time);
    json["finish_completed"] = core::optional_json(o.finish_completed);
    json["first_completed"] = core::optional_json(o.first_completed);
    json["last_completed"] = core::optional_json(o.last_completed);
    json["samples"] = o.samples;
    json["race_clock_continuous"] = o.race_clock_continuous;
    serialize_finish_position_entry(json, o.finish_position);
    return json;
}

void serialize_finish_position_entry(core::Json& object,
                                     const std::optional<std::pair<std::int32_t, std::int32_t>>& position) {
    // The key is written in either case: [overall, class] when the finish position is known,
    // otherwise null.
    object["finish_position"] = position ? Json::array({position->first, position->second}) : Json(nullptr);
}

std::expected<std::optional<CleanLap>, core::JsonError> deserialize_optional_clean_lap(const core::Json& value) {
    using Result = std::expected<std::optional<CleanLap>, core::JsonError>;
    // Null is a valid answer meaning no open lap, so callers have to check for an error first and
    // for a lap second.
    if (value.is_null()) return std::optional<CleanLap>{};
    const core::RecordShape shape{.name = "CleanLap", .fields = kCleanLapFields, .ignore_unknown = true};
    auto record = core::Record::read(value, shape);
    if (!record) return Result(std::unexpect, std::move(record.error()));
    // The observer holds both counts as signed 32-bit values.
    const auto held = [](std::uint32_t n) -> std::expected<std::int32_t, core::JsonError> {
        // 3000000000 fits the unsigned type but not the signed one; it is refused here instead of
        // turning negative in the cast.
        if (n > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            return std::unexpected(core::invalid_value(Json(n), "a count of at most 2147483647"));
        }
        return static_cast<std::int32_t>(n);
    };
    CleanLap lap;
    auto number = record->get<std::uint32_t>("number");
    if (!number) return Result(std::unexpect, std::move(number.error()));
    auto number_held = held(*number);
    if (!number_held) return Result(std::unexpect, std::move(number_held.error()));
    lap.number = *number_held;
    auto from_line = record->get<bool>("from_line");
    if (!from_line) return Result(std::unexpect, std::move(from_line.error()));
    lap.from_line = *from_line;
    // Any number: it is narrowed as the observer holds it.
    auto fraction = record->get<double>("last_fraction");
    if (!fraction) return Result(std::unexpect, std::move(fraction.error()));
    lap.last_fraction = core::json_detail::to_f32(*fraction);
    auto incidents = record->get_optional<std::uint32_t>("incidents");
    if (!incidents) return Result(std::unexpect, std::move(incidents.error()));
    // The outer value tells whether reading worked, the inner one whether a count was given.
    // Without a count lap.incidents stays empty, meaning unknown, not 0.
    if (*incidents) {
        auto incidents_held = held(**incidents);
        if (!incidents_held) return Result(std::unexpect, std::move(incidents_held.error()));
        lap.incidents = *incidents_held;
    }
    auto known = record->get<bool>("known");
    if (!known) return Result(std::unexpect, std::move(known.error()));
    lap.known = *known;
    auto dirty = record->get<bool>("dirty");
    if (!dirty) return Result(std::unexpect, std::move(dirty.error()));
    lap.dirty = *dirty;
    return std::optional<CleanLap>(lap);
}

// Adds the one position fact that needs the session types, then joins base and observations. The
// base is taken by value because it is changed and then moved into the document.
std::string build_race_facts_document(core::Json base, const ObservationMap& observations,
                                      std::optional<std::int32_t> first_session_num, const SessionTypes& types) {
    Json qualifying_grid(nullptr);
    // The smallest 32-bit number is excluded because subtracting 1 from it below would overflow.
    if (first_session_num && *first_session_num != std::numeric_limits<std::int32_t>::min()) {
        const auto race = session_type_lowercase(types, *first_session_num);
        const auto before = session_type_lowercase(types, *first_session_num - 1);
        // The first session must be a race directly preceded by qualifying. With types 1 "Lone
        // Qualify" and 2 "Race" and a first session of 2, the value is 2; with practice as session
        // 1 it stays null.
        if (race && race->find("race") != std::string::npos && before && before->find("qualify") != std::string::npos) {
            qualifying_grid = *first_session_num;
        }
    }
    // A base or positionsBase of another kind is replaced by an empty object, so the keys below
    // can be set.
    if (!base.is_object()) base = Json::object();
    // A reference into base, so it has to be finished with before base is moved into the document.
    Json& positions = base["positionsBase"];
    if (!positions.is_object()) positions = Json::object();
    positions["qualifyingGridSession"] = std::move(qualifying_grid);

    Json by_session = Json::object();
    for (const auto& [session_num, observation] : observations) {
        by_session[std::to_string(session_num)] = observation_to_json(observation);
    }
    Json document = Json::object();
    document["base"] = std::move(base);
    document["observations"] = std::move(by_session);
    // Sorted keys make the text independent of the order in which the fields were set above.
    return core::write_json(document, core::WriteOptions{core::KeyOrder::Sorted});
}

}  // namespace zv::ibt
