/*
 * Assembles one frame's rows for the standings and relative lists. The scoring snapshot first
 * updates the timing tracker, then the standings rows are moved into timing rows, in order of race
 * progress when ordering is live; that pass also collects class leaders, best laps and the car
 * ahead. Later passes use these, by row index, for intervals and best-lap marks, before the rows
 * are put in the stabilised order and a selection is copied out for display. Relative and
 * neighbour rows are enriched last from the finished timing rows. The cache carries tracker, gap
 * histories and order states between frames.
 */
#include "readout/frame/runtime_rows.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zv::readout {

namespace {

// What one class has shown so far while the rows are added. Leader and last are indexes of timing
// rows in the order added, and best_count tells how many cars share the best lap.
struct ClassGroup {
    std::optional<std::uint32_t> class_id;
    std::optional<std::size_t> leader;
    std::optional<std::size_t> last;
    std::optional<float> best_lap_s;
    std::uint32_t best_count = 0;
};

struct ClassCounter {
    std::optional<std::uint32_t> class_id;
    std::uint32_t count = 0;
};

// Cars without a class share one entry, since two absent ids compare equal. The reference holds
// only until the next call on the same list, which may append and move the entries.
template <class T>
T& entry_for(std::vector<T>& list, const std::optional<std::uint32_t>& class_id) {
    const auto it = std::ranges::find(list, class_id, &T::class_id);
    if (it != list.end()) return *it;
    T created;
    created.class_id = class_id;
    list.push_back(created);
    return list.back();
}

bool clock_valid(const ScoringSnapshot& snapshot) {
    return snapshot.clock_kind <= kClockDerived && std::isfinite(snapshot.session_time);
}

// A row's label from the tables: a handle to the one the tables made.
void set_label(SharedLabel& label, const RosterTables& tables, std::uint32_t car) {
    if (car < tables.labels.size()) {
        label = tables.labels[car];
    } else {
        label.reset();
    }
}

std::uint32_t car_of_row(const TimingRow& row) { return row.shown.standings.car_index; }

// The first timing row of the car, through `places`, made of `rows`.
const TimingRow* timing_row_of(const std::vector<TimingRow>& rows, const FirstPlaces& places, std::uint32_t car) {
    const auto it = rows.begin() + static_cast<std::ptrdiff_t>(places.place_of(rows, car, car_of_row));
    return it == rows.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> player_of(const ScoringSnapshot& snapshot) {
    const auto it = std::ranges::find_if(snapshot.rows, &ScoringRow::is_player);
    return it == snapshot.rows.end() ? std::nullopt : std::optional(it->car_index);
}

}  // namespace

RowClassLookup row_class_lookup(std::uint32_t car, const std::optional<TimingRoster>& roster,
                                std::span<const PerCarTiming> per_car) {
    return row_class_lookup(car, RosterIndex(roster), per_car);
}

RowClassLookup row_class_lookup(std::uint32_t car, const RosterIndex& roster, std::span<const PerCarTiming> per_car) {
    RowClassLookup out;
    if (const TimingRosterEntry* entry = roster.first(car)) out.class_id = entry->car_class_id;
    // Car 130 with a roster entry gets its class but neither position nor best lap, however long
    // the table is.
    if (car < 128 && car < per_car.size()) {
        out.class_position = per_car[car].class_position;
        out.best_lap_s = per_car[car].best_lap_s;
    }
    return out;
}

CarPitMarks car_pit_marks(const CarTimingTracker& tracker, std::uint32_t car) {
    const auto it = tracker.records.find(car);
    if (it == tracker.records.end()) return {};
    const CarTimingRecord& record = it->second;
    return CarPitMarks{
        .tracked = true,
        .pit_observed = record.pit_observed,
        .pit_visits = record.pit_visit_count,
        .pit_exit = last_pit_exit_lap(record),
        .last_visit = record.last_pit_visit,
        .slow = record.slow,
    };
}

std::optional<AssembledRows> assemble_timing_rows(RowAssemblyCache& cache, const RowAssemblyInputs& inputs,
                                                  std::vector<PositionRow>* relative,
                                                  std::vector<NeighbourRow>* neighbours) {
    const ScoringSnapshot& snapshot = *inputs.snapshot;
    const StandingsInputs& standings = *inputs.standings;
    CarTimingTracker& tracker = cache.tracker;

    // A new source or session: the competition gate opens again only as the
    // cache last had it, never carried over from the old one.
    if (cache.timing_key != inputs.timing_key) {
        cache.timing_key = inputs.timing_key;
        set_competition_gate(tracker, false);
        set_competition_gate(tracker, cache.competition_gate);
    }
    tracker.fraction_frame = inputs.lap_fractions;
    update_car_timing(tracker, inputs.timing_key, snapshot, standings.roster);
    refresh_roster_tables(cache.roster_tables, standings.roster);

    // The caller's prebuilt rows are moved out through the pointer, so its list is empty
    // afterwards.
    auto built = inputs.standings_rows ? std::move(*inputs.standings_rows)
                                       : build_standings_rows(snapshot.rows, standings);
    // By now the tracker and roster tables have taken in this frame, even when no rows come of it.
    if (!built) return std::nullopt;
    // A missing, non-finite, zero or negative length is replaced by 1, so the progress is worked
    // out with a positive number.
    const double track_length = !snapshot.track_length_missing && snapshot.track_length_m > 0.0 &&
                                        std::isfinite(snapshot.track_length_m)
                                    ? snapshot.track_length_m
                                    : 1.0;
    AssembledRows out;
    out.live_ordering = inputs.race_session && !inputs.checkered;
    RowAssemblyScratch& scratch = cache.scratch;
    // Worked out once, for the order by progress and for the intervals.
    std::vector<std::optional<double>>& progress = scratch.progress;
    race_progress_of(snapshot.rows, tracker, track_length, progress);

    // Class groups in row order: leader, the car ahead of each row, best lap.
    std::vector<ClassGroup> groups;
    std::vector<ClassCounter> counters;
    // Parallel to the timing rows as they are added: entry i of ahead_of, group_of and ends
    // belongs to rows[i]. The rows must not be reordered until the last loop that reads these
    // lists is done.
    std::vector<std::optional<std::size_t>>& ahead_of = scratch.ahead_of;
    std::vector<std::size_t>& group_of = scratch.group_of;
    std::vector<IntervalEnd>& ends = scratch.ends;
    ahead_of.assign(built->size(), std::nullopt);
    group_of.assign(built->size(), 0);
    ends.clear();
    ends.reserve(built->size());
    const RosterIndex roster(standings.roster);
    std::vector<TimingRow>& rows = out.timing_rows;
    rows.reserve(built->size());
    // Each standings row is moved once, into its timing row, in the order by
    // progress under live ordering, numbered as `order_by_progress` numbers them.
    const auto add_row = [&](StandingsRow&& standings_row) {
        const std::size_t i = rows.size();
        // Built in its place: a row is large, and the rows are reserved.
        TimingRow& row = rows.emplace_back();
        row.shown.standings = std::move(standings_row);
        const StandingsRow& s = row.shown.standings;
        row.excluded = s.unranked;
        row.class_lookup = row_class_lookup(s.car_index, roster, standings.per_car);
        // Live class places are counted afresh in the order the rows arrive: classes A, B, A get
        // 1, 1, 2. A car whose table gave no class position gets none here either and does not
        // raise the count.
        if (out.live_ordering && row.class_lookup.class_position && !row.excluded) {
            ClassCounter& counter = entry_for(counters, row.class_lookup.class_id);
            ++counter.count;
            row.class_lookup.class_position = counter.count;
        }
        if (s.row_index < progress.size()) row.progress = progress[s.row_index];
        ends.push_back(IntervalEnd{i, s.car_index, row.progress, s.best_lap_s});
        ClassGroup& group = entry_for(groups, row.class_lookup.class_id);
        // Kept as an index because groups may grow for a later row and move its entries, which
        // would leave a pointer dangling.
        group_of[i] = static_cast<std::size_t>(&group - groups.data());
        if (!row.excluded) {
            // Must be read before group.last is set to this row, or the row would be its own car
            // ahead.
            ahead_of[i] = group.last;
            // In a class, only the car in class position 1 leads; if no ranked row has it, say the
            // positions start at 2, the class has no leader and its rows keep the default gap.
            // Without a class the first ranked row leads.
            if (!group.leader && (!row.class_lookup.class_id || row.class_lookup.class_position == 1u)) {
                group.leader = i;
            }
            group.last = i;
        }
        // Excluded rows take part here too: a lap time counts for the class best even when the car
        // has no position.
        if (row.class_lookup.class_id && row.class_lookup.best_lap_s) {
            const float lap = *row.class_lookup.best_lap_s;
            if (!group.best_lap_s || lap < *group.best_lap_s) {
                group.best_lap_s = lap;
                group.best_count = 1;
            } else if (lap == *group.best_lap_s) {
                ++group.best_count;
            }
        }
    };
    if (out.live_ordering) {
        order_places_by_progress(*built, progress, scratch.places);
        for (const ProgressPlace& place : scratch.places) {
            StandingsRow& s = (*built)[place.row];
            s.position = place.position;
            add_row(std::move(s));
        }
        for (StandingsRow& s : *built) {
            if (s.unranked) add_row(std::move(s));
        }
    } else {
        for (StandingsRow& s : *built) add_row(std::move(s));
    }

    // Intervals to the class leader and to the car ahead in class; each pair's
    // state is looked for first where it was last frame.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].excluded) continue;
        const ClassGroup& group = groups[group_of[i]];
        const std::uint32_t car = ends[i].car;
        std::uint32_t* hints = car < cache.pair_hints.size() ? cache.pair_hints[car].data() : nullptr;
        if (group.leader) {
            rows[i].shown.gap =
                row_interval(tracker, ends[*group.leader], ends[i], out.live_ordering, hints ? &hints[0] : nullptr);
        }
        if (ahead_of[i]) {
            rows[i].shown.interval =
                row_interval(tracker, ends[*ahead_of[i]], ends[i], out.live_ordering, hints ? &hints[1] : nullptr);
        }
    }
    prune_pair_states(tracker);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        TimingRow& row = rows[i];
        PositionRow& shown = row.shown;
        shown.class_position = row.class_lookup.class_position;
        // An empty table leaves best_lap none; with a table, a car without a time gets a fixed
        // record, so the two cases stay distinct.
        if (!standings.per_car.empty()) {
            shown.best_lap = row.class_lookup.best_lap_s ? validate_lap_seconds(0, *row.class_lookup.best_lap_s)
                                                         : ValidatedLap{2, 0.0f, 5};
        }
        const ClassGroup& group = groups[group_of[i]];
        // Only a sole best is marked: with 88.1, 88.4 and 88.1 the count is 2 and nobody gets it.
        // Exact comparison works because the group's best is a copy of one of these very values.
        shown.class_best_lap = row.class_lookup.class_id && row.class_lookup.best_lap_s && group.best_lap_s &&
                               group.best_count == 1 && *row.class_lookup.best_lap_s == *group.best_lap_s;
        shown.marks = car_pit_marks(tracker, shown.standings.car_index);
    }

    // Without a valid clock the rows stay in the order they were added, and the kept order state
    // is left as it was.
    if (clock_valid(snapshot) && snapshot.session_time >= 0.0) {
        std::vector<std::uint32_t>& observed = scratch.observed;
        observed.clear();
        observed.reserve(rows.size());
        for (const TimingRow& r : rows) observed.push_back(car_of_row(r));
        scratch.marks.assign(rows.size(), 0);
        const auto order = stabilise_running_order(cache.standings_order, inputs.order_key, snapshot.session_time,
                                                   observed, scratch.marks);
        sort_rows_by_order(rows, order, car_of_row);
    }

    // Filled after the sort, so the chosen indexes refer to the rows in their final order.
    std::vector<SelectionRow>& selection = scratch.selection;
    selection.clear();
    selection.reserve(rows.size());
    for (const TimingRow& r : rows) selection.push_back({r.shown.standings.is_player, r.class_lookup.class_id});
    const std::vector<std::size_t> chosen = select_standings_rows(selection, inputs.other_classes);
    out.omitted_rows = rows.size() - chosen.size();
    out.display.reserve(chosen.size());
    for (const std::size_t i : chosen) {
        // A copy, since the timing rows are returned too and looked up below. Only the copy gets
        // the driver label.
        PositionRow& shown = out.display.emplace_back(rows[i].shown);
        set_label(shown.driver, cache.roster_tables, shown.standings.car_index);
    }

    // Holds places in rows, so it can be made only once their order is final.
    const FirstPlaces places(rows, car_of_row);
    if (relative) {
        for (PositionRow& r : *relative) {
            if (!r.driver) set_label(r.driver, cache.roster_tables, r.standings.car_index);
            const TimingRow* t = timing_row_of(rows, places, r.standings.car_index);
            // A car without a timing row keeps the class position, marks and position it came
            // with.
            if (!t) continue;
            r.class_position = t->shown.class_position;
            r.marks = t->shown.marks;
            if (out.live_ordering && !t->excluded) r.standings.position = t->shown.standings.position;
        }
    }

    if (neighbours) {
        const std::optional<std::uint32_t> player = player_of(snapshot);
        const std::optional<double> clock =
            clock_valid(snapshot) ? std::optional(snapshot.session_time) : std::nullopt;
        for (NeighbourRow& n : *neighbours) {
            const std::uint32_t car = n.track.car_index;
            const TimingRow* t = timing_row_of(rows, places, car);
            // With live ordering off, or for a car without a ranked timing row, the track position
            // stays as it came and the class position is taken from the per-car table.
            if (out.live_ordering && t && !t->excluded) {
                n.class_position = t->shown.class_position;
                n.track.position_kind = 0;
                n.track.position = t->shown.standings.position;
            } else {
                n.class_position = row_class_lookup(car, roster, standings.per_car).class_position;
            }
            if (!n.driver) set_label(n.driver, cache.roster_tables, car);
            if (!n.make && car < cache.roster_tables.makes.size()) n.make = cache.roster_tables.makes[car];
            // Set before the gap, whose estimate below needs the slow mark.
            n.marks = car_pit_marks(tracker, car);
            std::optional<double> gap;
            if (player) gap = interval_between(tracker, *player, car, static_cast<std::uint8_t>(n.track.side));
            // Called even without a player or a gap, so the car's history is also told of the
            // frames that had none.
            n.gap = gap_trend(gap, cache.gap_histories, car, clock);
            if (player) {
                n.gap = estimated_gap(n.gap, n.track.side, *player, car, inputs.estimated_lap_reference_ms,
                                      standings.roster, inputs.estimated_times, n.marks.slow);
            }
        }
        if (clock) {
            std::vector<std::uint32_t>& observed = scratch.observed;
            std::vector<std::uint8_t>& marks = scratch.marks;
            observed.clear();
            marks.clear();
            observed.reserve(neighbours->size());
            marks.reserve(neighbours->size());
            for (const NeighbourRow& n : *neighbours) {
                observed.push_back(n.track.car_index);
                marks.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(n.track.side) + 1));
            }
            const auto order =
                stabilise_running_order(cache.relative_order, inputs.order_key, *clock, observed, marks);
            sort_rows_by_order(*neighbours, order, [](const NeighbourRow& n) { return n.track.car_index; });
        }
    }
    return out;
}

}  // namespace zv::readout
