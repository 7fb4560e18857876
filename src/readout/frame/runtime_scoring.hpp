#pragma once

// Standings rows: the snapshot's cars ordered by the simulator's positions (or
// by race progress while a race runs), the rows a widget of limited height
// shows, and the interval of each car to the one in front, with a lapped state
// that must disagree twice before it flips.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "readout/frame/runtime_timing.hpp"
#include "readout/frame/runtime_track_relative.hpp"

namespace zv::readout {

// What the simulator's per-car arrays give for one car index.
struct PerCarTiming {
    std::optional<std::uint32_t> class_position;
    std::optional<float> best_lap_s;
    CarCompound compound;
};

struct StandingsInputs {
    SharedRoster roster;
    std::vector<PerCarTiming> per_car;  // by car index, up to 128
    std::vector<TyreCompoundName> compounds;
    // The session's results: car index and position, for cars without a live position.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
};

struct StandingsRow {
    std::size_t row_index = 0;  // in the snapshot
    std::uint32_t car_index = 0;
    std::optional<float> best_lap_s;
    std::uint8_t distance_kind = 3;  // 0 or 1 with metres, 3 with a reason
    double distance_m = 0.0;
    std::uint8_t distance_reason = 0;
    std::uint8_t laps_kind = 3;
    std::uint32_t laps = 0;
    std::uint8_t laps_reason = 0;
    ValidatedLap last_lap;
    std::uint32_t position = 0;  // 0: none
    PitRoadObservation in_pits;
    bool is_player = false;
    bool unranked = false;
    std::optional<std::string> make;
    TyreClass tyre = TyreClass::other;
};

// None when two cars report the same position.
std::optional<std::vector<StandingsRow>> build_standings_rows(const std::vector<ScoringRow>& rows,
                                                              const StandingsInputs& inputs);

// Ranked rows re-ordered by race progress (furthest first) and numbered 1, 2,
// ...; unranked rows follow with their positions. The rows are moved into
// their places.
std::vector<StandingsRow> order_by_progress(std::vector<StandingsRow>&& rows, const std::vector<ScoringRow>& snapshot,
                                            const CarTimingTracker& tracker, double track_length);
// The same with each snapshot row's race progress already worked out, by the
// snapshot's row index (`race_progress_of`).
std::vector<StandingsRow> order_by_progress(std::vector<StandingsRow>&& rows,
                                            std::span<const std::optional<double>> progress_of_row);
// The race progress of every snapshot row, in the snapshot's order.
std::vector<std::optional<double>> race_progress_of(const std::vector<ScoringRow>& snapshot,
                                                    const CarTimingTracker& tracker, double track_length);
// The same into `progress`, whose room is kept from frame to frame.
void race_progress_of(const std::vector<ScoringRow>& snapshot, const CarTimingTracker& tracker, double track_length,
                      std::vector<std::optional<double>>& progress);

// A ranked row's place in the order by progress: its index among the rows,
// its progress, and the position it is numbered with there.
struct ProgressPlace {
    std::size_t row = 0;
    std::optional<double> progress;
    std::uint32_t position = 0;
};
// The ranked rows in the order `order_by_progress` gives them, numbered, into
// `places`; the rows themselves are not moved.
void order_places_by_progress(std::span<const StandingsRow> rows, std::span<const std::optional<double>> progress_of_row,
                              std::vector<ProgressPlace>& places);

struct StandingsWindow {
    std::vector<StandingsRow> rows;  // at most 10
    std::uint8_t freshness = 0;
    std::size_t omitted = 0;
};

struct NativeStandingsLists {
    StandingsWindow top;
    StandingsWindow around_player;
};

enum class StandingsReason : std::uint8_t {
    scoring_not_provided = 0,
    scoring_stale = 1,
    scoring_scope_mismatch = 2,
    scoring_identity_unknown = 3,
    no_observed_positions = 4,
};

// How the frame and the kernel's scoring record relate, as the frame step
// finds them; the refusals are decided in the order of these members.
struct StandingsScope {
    bool scoring_provided = false;
    bool record_matches_frame = false;  // same source, session and simulator, not older
    bool race_session_state = false;
    bool record_stale = true;
    bool leases_current = false;
    std::optional<std::uint32_t> player_car;  // as the record names it
    std::uint8_t freshness = 0;
};

// The top ten and the ten around the player.
std::expected<NativeStandingsLists, StandingsReason> native_standings(const StandingsScope& scope,
                                                                      const std::vector<ScoringRow>& rows,
                                                                      const StandingsInputs& inputs);
// The same from the rows `build_standings_rows` already gave for `rows` and
// `inputs`, which the frame step builds once for the lists and its timing rows.
std::expected<NativeStandingsLists, StandingsReason> native_standings(
    const StandingsScope& scope, const std::vector<ScoringRow>& rows,
    const std::optional<std::vector<StandingsRow>>& built);

// The rows [first, last) of the built rows that the window around the player
// shows, or the refusal `native_standings` gives: its second window without
// its rows copied.
struct StandingsWindowRange {
    std::size_t first = 0;
    std::size_t last = 0;
};
std::expected<StandingsWindowRange, StandingsReason> around_player_window(
    const StandingsScope& scope, const std::vector<ScoringRow>& rows,
    const std::optional<std::vector<StandingsRow>>& built);

enum class OtherClasses : std::uint8_t { hide = 0, podium = 1, all = 2 };

struct SelectionRow {
    bool is_player = false;
    std::optional<std::uint32_t> class_id;
};

// At most 40 rows, ascending: the player, his class's top three, the other
// classes' podiums, his nearest neighbours in class, then the rest in order.
std::vector<std::size_t> select_standings_rows(std::span<const SelectionRow> rows, OtherClasses mode);

struct RowInterval {
    std::uint8_t kind = 4;  // 1 seconds, 2 laps, 4 unavailable
    std::uint8_t sub_kind = 3;
    std::uint32_t laps = 0;
    double seconds = 0.0;

    bool operator==(const RowInterval&) const = default;
};

struct IntervalEnd {
    std::size_t row = 0;
    std::uint32_t car = 0;
    std::optional<double> progress;  // laps, in progress mode
    std::optional<float> best_lap_s;
};

// Interval of row `b` to row `a`, the car in front. With a `pair_hint`, the
// place of the pair's lapping state in the tracker's table as the last call
// for the pair left it: read first, searched for only when the pair is no
// longer there, and written back.
RowInterval row_interval(CarTimingTracker& tracker, const IntervalEnd& a, const IntervalEnd& b, bool progress_mode,
                         std::uint32_t* pair_hint = nullptr);

// ---- labels ---------------------------------------------------------------------

// The texts a row labels its car with; an empty text is absent.
struct LabelRecord {
    std::optional<std::string> driver_name;   // at most 40 characters
    std::optional<std::string> car_number;    // at most 8
    std::optional<std::string> class_colour;  // "#RRGGBB"
    std::optional<std::uint32_t> irating;
    std::optional<std::string> class_short_name;  // at most 16
    std::optional<std::string> licence;           // letter, blank, rating: "A 4.25"

    bool operator==(const LabelRecord&) const = default;
};

LabelRecord build_identity_texts(const TimingRosterEntry& entry);

// A row's label, shared with the roster tables that made it: a shown row
// holds a handle, not a copy of five texts (two of them on the heap).
using SharedLabel = SharedOptional<LabelRecord>;

// Label records and make badges for car indices 0 to 127, rebuilt only when
// the roster changes.
struct RosterTables {
    std::vector<SharedLabel> labels = std::vector<SharedLabel>(128);
    std::vector<std::optional<std::string>> makes = std::vector<std::optional<std::string>>(128);
    // The roster they were built from, or an equal one seen since: the same
    // handle is the same roster, which is then not compared entry by entry.
    SharedRoster built_from;
};

void refresh_roster_tables(RosterTables& tables, const SharedRoster& roster);

}  // namespace zv::readout
