/*
 * Turns a snapshot of scoring rows into ordered standings, short lists for display, intervals
 * between cars and the texts that label them. Rows are built once by position, and the windows and
 * the order by progress then work on those built rows, finding a car's snapshot data through the
 * row's stored index. Most functions depend on their arguments alone. Two keep state between
 * frames: the interval code writes lapping states into the tracker's pair table and reads its
 * frame counter and clock, and the roster refresh updates its tables when the roster's content
 * differs.
 */
#include "readout/frame/runtime_scoring.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "core/try.hpp"

namespace zv::readout {

namespace {

constexpr std::size_t kMaxShownRows = 40;

// Null for a car index of 128 or more, or one past the end of the array, so callers test the
// pointer before reading a lap.
const PerCarTiming* per_car_of(const StandingsInputs& inputs, std::uint32_t car) {
    return car < 128 && car < inputs.per_car.size() ? &inputs.per_car[car] : nullptr;
}

// A linear search by car index; if a car is listed twice, its first entry decides.
std::optional<std::uint32_t> results_position(const StandingsInputs& inputs, std::uint32_t car) {
    const auto it = std::ranges::find(inputs.results, car, &std::pair<std::uint32_t, std::uint32_t>::first);
    return it == inputs.results.end() ? std::nullopt : std::optional(it->second);
}

// The simulator's position when it ranks the car (1 to 256), else 0.
std::uint32_t ranked_position(const ScoringRow& row) {
    return row.position >= 1 && row.position <= 256 ? row.position : 0;
}

// The car's best lap as the rows show it: a positive, finite time.
std::optional<float> shown_best_lap(const StandingsInputs& inputs, std::uint32_t car) {
    const PerCarTiming* p = per_car_of(inputs, car);
    if (p && p->best_lap_s && *p->best_lap_s > 0.0f && std::isfinite(*p->best_lap_s)) return p->best_lap_s;
    return std::nullopt;
}

// Takes the first row marked as the player without checking that there is just one;
// `around_player_window` does that check and refuses other counts.
std::optional<std::uint32_t> player_of(const std::vector<ScoringRow>& rows) {
    const auto it = std::ranges::find_if(rows, &ScoringRow::is_player);
    return it == rows.end() ? std::nullopt : std::optional(it->car_index);
}

// A stable sort for items that mostly come in their order already (rows by
// position, reordered by progress): an insertion sort moves the few out of
// place without a merge buffer; past a few moves an item the rest is left to
// the merge sort, which keeps the order the insertions kept, so the result is
// the stable sort's either way.
template <class Item, class Before>
void stable_sort_nearly_ordered(std::vector<Item>& items, Before before) {
    // The allowance is four moves an item, so 10 items may shift 40 places in total before the
    // merge sort takes over.
    const std::size_t budget = 4 * items.size();
    std::size_t moves = 0;
    for (std::size_t i = 1; i < items.size(); ++i) {
        // Strictly before: equal items are not moved past each other, which is what makes the
        // insertions stable.
        if (!before(items[i], items[i - 1])) continue;
        // Tested between insertions, when the items before `i` are sorted and the rest untouched,
        // so handing over here loses no item and no order among equals.
        if (moves > budget) {
            std::ranges::stable_sort(items, before);
            return;
        }
        // Copied out first, because the shifting below overwrites this slot.
        const Item item = items[i];
        std::size_t j = i;
        for (; j > 0 && before(item, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = item;
        moves += i - j;
    }
}

}  // namespace

// Works in three passes: file the ranked rows by position and sort the unranked, make the rows in
// that order, then number the unranked ones. Rows at positions 1, 2 and 5 with two unranked cars
// come out as 1, 2, 5, 6, 7.
std::optional<std::vector<StandingsRow>> build_standings_rows(const std::vector<ScoringRow>& rows,
                                                              const StandingsInputs& inputs) {
    // The places first: a ranked row's position is 1 to 256, and no two share
    // one. The ranked rows come first, by their distinct positions, and only
    // the unranked ones after them are sorted; each row is then made once, in
    // its place (a row carries a text).
    std::array<std::uint32_t, 257> at_position{};  // the row's index + 1, 0 none
    std::vector<std::uint32_t> unranked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t position = ranked_position(rows[i]);
        if (position == 0) {
            unranked.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        // A second car at a taken position makes the whole order ambiguous, so no rows are built;
        // `around_player_window` reports that as an unknown identity.
        if (at_position[position] != 0) return std::nullopt;
        at_position[position] = static_cast<std::uint32_t>(i + 1);
    }
    if (!unranked.empty()) {
        // Compares by results position, then best lap, then car index. A car with a results
        // position precedes one without, and among cars still level a car with a lap precedes one
        // without. The car index settles the remaining ties, so the order does not hang on the
        // snapshot's.
        const auto before = [&](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t car_a = rows[a].car_index;
            const std::uint32_t car_b = rows[b].car_index;
            const auto ra = results_position(inputs, car_a);
            const auto rb = results_position(inputs, car_b);
            if (ra && rb && *ra != *rb) return *ra < *rb;
            if (ra.has_value() != rb.has_value()) return ra.has_value();
            const std::optional<float> la = shown_best_lap(inputs, car_a);
            const std::optional<float> lb = shown_best_lap(inputs, car_b);
            if (la.has_value() != lb.has_value()) return la.has_value();
            if (la && *la != *lb) return *la < *lb;
            return car_a < car_b;
        };
        std::ranges::stable_sort(unranked, before);
    }

    const std::optional<std::uint32_t> player = player_of(rows);
    // Copied in car order, so an index into this list is still a car index when `tyre_class` gets
    // it.
    std::vector<CarCompound> compounds;
    compounds.reserve(inputs.per_car.size());
    for (const PerCarTiming& p : inputs.per_car) compounds.push_back(p.compound);
    const RosterIndex roster(inputs.roster);
    std::vector<StandingsRow> out;
    out.reserve(rows.size());
    // Makes the output row for snapshot index `i`. Fields that fail a check keep their defaults,
    // so a kind of 3 means no value, with the reason beside it where one was set.
    const auto add = [&](std::size_t i) {
        const ScoringRow& row = rows[i];
        StandingsRow& s = out.emplace_back();
        s.row_index = i;
        s.car_index = row.car_index;
        s.best_lap_s = shown_best_lap(inputs, row.car_index);
        // Metres are accepted from 0 to 100000 inclusive. A native distance that is not finite
        // gives reason 3; any other rejected one gives 4, so a native -5.0 and a NaN worked out
        // from a fraction both end as 4.
        if (row.distance_kind <= kDistanceFromFraction) {
            const double d = row.lap_distance_m;
            if (std::isfinite(d) && d >= 0.0 && d <= 100000.0) {
                s.distance_kind = row.distance_kind;
                s.distance_m = d;
            } else {
                s.distance_reason = !std::isfinite(d) && row.distance_kind == kDistanceNative ? 3 : 4;
            }
        }
        if (row.laps_tag == kLapsKnown) {
            // 100000 laps is the highest count accepted; from 100001 the kind stays 3 with reason
            // 4.
            if (row.completed_laps < 100001) {
                s.laps_kind = 0;
                s.laps = row.completed_laps;
            } else {
                s.laps_reason = 4;
            }
        }
        s.last_lap = validate_lap_seconds(row.last_lap_tag, row.last_lap_s);
        s.position = ranked_position(row);
        // With the status absent the flag is forced to false, so a leftover `on_pit_road` in the
        // snapshot does not reach the row.
        s.in_pits = row.pit_road == PitRoadStatus::absent ? PitRoadObservation{PitRoadStatus::absent, false, 0}
                                                          : PitRoadObservation{row.pit_road, row.on_pit_road, 0};
        s.is_player = row.is_player;
        s.unranked = s.position == 0;
        // The make stays absent for a car the roster does not list.
        if (const TimingRosterEntry* entry = roster.first(row.car_index)) s.make = make_abbreviation(entry->car_path);
        s.tyre = tyre_class(roster, compounds, inputs.compounds, row.car_index, player);
    };
    // Slot order is position order, and empty slots are gaps in the ranking. The stored value is
    // one above the index, hence the subtraction.
    for (const std::uint32_t at : at_position) {
        if (at != 0) add(at - 1);
    }
    for (const std::uint32_t i : unranked) add(i);
    // Unranked rows count on from the last ranked position, or from 1 when no car is ranked. They
    // keep their `unranked` mark, which later tells these made-up positions from the simulator's.
    // The count stops at the maximum, since wrapping would give 0, which means no position.
    std::uint32_t next = 0;
    for (StandingsRow& s : out) {
        if (!s.unranked) {
            next = s.position;
        } else {
            next = next == std::numeric_limits<std::uint32_t>::max() ? next : next + 1;
            s.position = next;
        }
    }
    return out;
}

std::expected<NativeStandingsLists, StandingsReason> native_standings(const StandingsScope& scope,
                                                                      const std::vector<ScoringRow>& rows,
                                                                      const StandingsInputs& inputs) {
    return native_standings(scope, rows, build_standings_rows(rows, inputs));
}

std::expected<NativeStandingsLists, StandingsReason> native_standings(
    const StandingsScope& scope, const std::vector<ScoringRow>& rows,
    const std::optional<std::vector<StandingsRow>>& built) {
    // A refusal leaves the function here. Past this line `built` holds a value and has at least
    // one row, which the dereferences below rely on.
    const StandingsWindowRange around = ZV_TRY(around_player_window(scope, rows, built));
    const std::size_t n = built->size();
    // Copies up to ten rows from `first`; `omitted` counts the rows outside the window on both
    // sides. With 25 rows and the player at index 12, the second window holds indices 8 to 17 and
    // omits 15.
    const auto window = [&](std::size_t first) {
        StandingsWindow w;
        w.freshness = scope.freshness;
        const std::size_t last = std::min(n, first + 10);
        w.rows.assign(built->begin() + static_cast<std::ptrdiff_t>(first),
                      built->begin() + static_cast<std::ptrdiff_t>(last));
        w.omitted = n - w.rows.size();
        return w;
    };
    return NativeStandingsLists{window(0), window(around.first)};
}

std::expected<StandingsWindowRange, StandingsReason> around_player_window(
    const StandingsScope& scope, const std::vector<ScoringRow>& rows,
    const std::optional<std::vector<StandingsRow>>& built) {
    using R = StandingsReason;
    // The order of the checks decides which reason is reported when several apply: a missing
    // record comes before a mismatched one, and that before a stale one.
    if (!scope.scoring_provided) return std::unexpected(R::scoring_not_provided);
    if (!scope.record_matches_frame) return std::unexpected(R::scoring_scope_mismatch);
    if (!scope.race_session_state || scope.record_stale || !scope.leases_current) {
        return std::unexpected(R::scoring_stale);
    }
    // Two rows for one car index would make lookups by car ambiguous, so the snapshot is refused.
    if (!distinct_indices(rows, [](const ScoringRow& row) { return row.car_index; })) {
        return std::unexpected(R::scoring_identity_unknown);
    }
    std::size_t players = 0;
    const ScoringRow* player = nullptr;
    for (const ScoringRow& row : rows) {
        if (row.is_player) {
            ++players;
            player = &row;
        }
    }
    // Exactly one player row is needed, and it must be the car the record names. The count is
    // tested before `player` is read, because the pointer is null when no row is marked.
    if (rows.size() > 256 || rows.empty() || !scope.player_car || players != 1 ||
        player->car_index != *scope.player_car) {
        return std::unexpected(R::scoring_identity_unknown);
    }
    if (!built) return std::unexpected(R::scoring_identity_unknown);
    if (built->empty()) return std::unexpected(R::no_observed_positions);
    // The player is looked up again because the built rows are in standings order, so his snapshot
    // index would not fit here.
    const auto at = std::ranges::find_if(*built, &StandingsRow::is_player);
    if (at == built->end()) return std::unexpected(R::scoring_identity_unknown);

    const std::size_t n = built->size();
    const std::size_t j = static_cast<std::size_t>(at - built->begin());
    // Four rows are kept ahead of the player where possible, and the window is pulled back at the
    // end of the field to stay ten long. Of 30 rows, index 2 gives [0, 10), index 12 gives [8, 18)
    // and index 28 gives [20, 30). A field under ten starts at 0 and is shown whole.
    const std::size_t from = std::min(j >= 4 ? j - 4 : 0, n >= 10 ? n - 10 : 0);
    return StandingsWindowRange{from, std::min(n, from + 10)};
}

std::vector<std::optional<double>> race_progress_of(const std::vector<ScoringRow>& snapshot,
                                                    const CarTimingTracker& tracker, double track_length) {
    std::vector<std::optional<double>> progress;
    race_progress_of(snapshot, tracker, track_length, progress);
    return progress;
}

void race_progress_of(const std::vector<ScoringRow>& snapshot, const CarTimingTracker& tracker, double track_length,
                      std::vector<std::optional<double>>& progress) {
    // Cleared but not freed, so a vector reused by the caller keeps its capacity. One entry is
    // added per snapshot row, even without a value, to keep the indices matching
    // `StandingsRow::row_index`.
    progress.clear();
    progress.reserve(snapshot.size());
    for (const ScoringRow& row : snapshot) progress.push_back(race_progress(tracker, row, track_length));
}

std::vector<StandingsRow> order_by_progress(std::vector<StandingsRow>&& rows, const std::vector<ScoringRow>& snapshot,
                                            const CarTimingTracker& tracker, double track_length) {
    // The temporary progress list outlives the call it is passed to, and the result holds no view
    // of it.
    return order_by_progress(std::move(rows), race_progress_of(snapshot, tracker, track_length));
}

void order_places_by_progress(std::span<const StandingsRow> rows, std::span<const std::optional<double>> progress_of_row,
                              std::vector<ProgressPlace>& places) {
    places.clear();
    places.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const StandingsRow& row = rows[i];
        // Unranked rows get no place here, so `places` can be shorter than `rows`;
        // `order_by_progress` appends them afterwards.
        if (row.unranked) continue;
        ProgressPlace& place = places.emplace_back();
        place.row = i;
        // Progress is stored in snapshot order, so it is looked up by `row_index`, not by `i`. A
        // row beyond the list counts as having no progress.
        if (row.row_index < progress_of_row.size()) place.progress = progress_of_row[row.row_index];
    }
    // Larger progress first, and rows without progress after those with it; ties fall back to the
    // earlier position, then the car index. Progress 5.2, 5.7 and none gives 5.7, 5.2, none.
    const auto before = [&](const ProgressPlace& a, const ProgressPlace& b) {
        if (a.progress.has_value() != b.progress.has_value()) return a.progress.has_value();
        if (a.progress && *a.progress != *b.progress) return *a.progress > *b.progress;
        const StandingsRow& ra = rows[a.row];
        const StandingsRow& rb = rows[b.row];
        if (ra.position != rb.position) return ra.position < rb.position;
        return ra.car_index < rb.car_index;
    };
    stable_sort_nearly_ordered(places, before);
    // Numbering starts at 1 and closes gaps: rows that held positions 1, 2 and 5 become 1, 2 and 3
    // in their new order.
    std::uint32_t position = 0;
    for (ProgressPlace& place : places) {
        if (position != std::numeric_limits<std::uint32_t>::max()) ++position;
        place.position = position;
    }
}

std::vector<StandingsRow> order_by_progress(std::vector<StandingsRow>&& rows,
                                            std::span<const std::optional<double>> progress_of_row) {
    // The ranked rows' places are sorted; each row is moved once, into its place.
    std::vector<ProgressPlace> places;
    // The places must be complete before a row is moved, since the comparison reads positions and
    // car indices from `rows`.
    order_places_by_progress(rows, progress_of_row, places);
    std::vector<StandingsRow> out;
    out.reserve(rows.size());
    for (const ProgressPlace& place : places) {
        out.push_back(std::move(rows[place.row]));
        out.back().position = place.position;
    }
    // A moved row keeps its mark: only the unranked ones are left to move.
    for (StandingsRow& row : rows) {
        if (row.unranked) out.push_back(std::move(row));
    }
    return out;
}

// Offers rows in order of importance until 40 are taken, then returns them in ascending order. The
// order of the steps below therefore decides who is left out of a large field, not where a row
// appears.
std::vector<std::size_t> select_standings_rows(std::span<const SelectionRow> rows, OtherClasses mode) {
    // A bit a row (on the stack for a field of up to 256 cars): the rows
    // taken, read out in ascending order at the end.
    std::array<std::uint64_t, 4> small_bits{};
    // One word per 64 rows, rounded up: 300 rows need 5 words. For 256 or fewer this stays empty
    // and the array above is used.
    std::vector<std::uint64_t> large_bits(rows.size() > 256 ? (rows.size() + 63) / 64 : 0, 0);
    const std::span<std::uint64_t> taken = rows.size() > 256 ? std::span<std::uint64_t>(large_bits)
                                                             : std::span<std::uint64_t>(small_bits);
    std::size_t count = 0;
    // Ignores an index out of range, a row already taken and anything past the limit, so the steps
    // below may offer the same row repeatedly without counting it twice.
    const auto take = [&](std::size_t i) {
        if (i >= rows.size() || count >= kMaxShownRows) return;
        std::uint64_t& word = taken[i / 64];
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if ((word & bit) != 0) return;
        word |= bit;
        ++count;
    };
    // Once the list is full no further row is taken: what is left to try changes nothing.
    const auto full = [&] { return count >= kMaxShownRows; };
    const auto chosen = [&] {
        std::vector<std::size_t> out;
        out.reserve(count);
        for (std::size_t w = 0; w < taken.size(); ++w) {
            // Visits the set bits from the lowest up, as `bits & (bits - 1)` clears the lowest
            // one: 0b1010 yields 1, then 3.
            for (std::uint64_t bits = taken[w]; bits != 0; bits &= bits - 1) {
                out.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            }
        }
        return out;
    };
    const auto player = std::ranges::find_if(rows, &SelectionRow::is_player);
    // With no player there is no class or neighbourhood to favour, so the list is the first 40
    // rows.
    if (player == rows.end()) {
        for (std::size_t i = 0; i < rows.size() && !full(); ++i) take(i);
        return chosen();
    }
    const std::size_t p = static_cast<std::size_t>(player - rows.begin());
    // A single row without a class turns the class handling off, and the field is then treated as
    // one class. This also makes it valid to dereference `class_id` wherever `multi_class` holds.
    const bool all_classed = std::ranges::all_of(rows, [](const SelectionRow& r) { return r.class_id.has_value(); });
    const bool multi_class =
        all_classed && std::ranges::any_of(rows, [&](const SelectionRow& r) { return r.class_id != player->class_id; });

    // Row indices of the player's class in standings order; with one class it lists the whole
    // field.
    std::vector<std::size_t> class_list;
    class_list.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!multi_class || rows[i].class_id == player->class_id) class_list.push_back(i);
    }
    // The other classes, each once, in the order their first car appears in the rows.
    std::vector<std::uint32_t> others;
    if (multi_class) {
        for (const SelectionRow& r : rows) {
            if (r.class_id != player->class_id && std::ranges::find(others, *r.class_id) == others.end()) {
                others.push_back(*r.class_id);
            }
        }
    }
    // Rank counts from 0 within the class. The counter advances only on rows of that class, and a
    // class with too few cars gives no row.
    const auto rank_of_class = [&](std::uint32_t cls, std::size_t rank) -> std::optional<std::size_t> {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].class_id == cls && seen++ == rank) return i;
        }
        return std::nullopt;
    };
    // Goes rank by rank across the classes, not class by class, so when room runs short each
    // class's leader is offered before any class's second car. `to` is exclusive.
    const auto take_ranks = [&](std::size_t from, std::size_t to) {
        for (std::size_t rank = from; rank < to && !full(); ++rank) {
            for (const std::uint32_t cls : others) {
                if (const auto i = rank_of_class(cls, rank)) take(*i);
            }
        }
    };

    // Taken first, so the player has a row however large the field is.
    take(p);
    for (std::size_t k = 0; k < 3 && k < class_list.size(); ++k) take(class_list[k]);
    if (multi_class && mode != OtherClasses::hide) take_ranks(0, 3);
    // The player's row is in `class_list` by construction, so the search finds it.
    const auto at = static_cast<std::size_t>(std::ranges::find(class_list, p) - class_list.begin());
    // Widens one step at a time on both sides, the car ahead first: from place 5 it tries 4, 6, 3,
    // 7 and so on. The test `at >= step` keeps the unsigned subtraction from wrapping.
    for (std::size_t step = 1; step < class_list.size() && !full(); ++step) {
        if (at >= step) take(class_list[at - step]);
        if (at + step < class_list.size()) take(class_list[at + step]);
    }
    // Continues where the podiums ended; ranks a class does not have are skipped.
    if (mode == OtherClasses::all && rows.size() > 3 && !full()) take_ranks(3, rows.size());
    // Fills the remaining room from the top, so a field of 40 rows or fewer is returned whole.
    for (std::size_t i = 0; i < rows.size() && !full(); ++i) take(i);
    return chosen();
}

// In progress mode the answer is whole laps once the pair counts as lapped, else the time between
// their crossings; otherwise it is the gap between best laps. A default `RowInterval` means
// unavailable.
RowInterval row_interval(CarTimingTracker& tracker, const IntervalEnd& a, const IntervalEnd& b, bool progress_mode,
                         std::uint32_t* pair_hint) {
    const RowInterval zero{1, 3, 0, 0.0};
    if (a.row == b.row) return zero;
    if (progress_mode) {
        const bool both = a.progress && b.progress;
        // A full lap or more between the cars, so 12.4 against 11.3 counts and 12.4 against 11.6
        // does not. If either progress is missing the reading is "not lapped".
        const bool lapped_now = both && *a.progress - *b.progress >= 1.0;
        // The pair's state where it was last frame, when it is still there;
        // else the table is searched (and the place kept for the next frame).
        PairStateTable& pairs = tracker.pair_states;
        const PairStateTable::key_type key{a.car, b.car};
        PairStateTable::iterator it;
        bool created = false;
        // The hint is just an index, and another pair may have moved into that place, so both the
        // range and the key are checked before it is used.
        if (pair_hint && *pair_hint < pairs.size() && (pairs.begin() + *pair_hint)->first == key) {
            it = pairs.begin() + *pair_hint;
        } else {
            std::tie(it, created) = pairs.try_emplace(key);
            if (pair_hint) *pair_hint = static_cast<std::uint32_t>(it - pairs.begin());
        }
        PairState& state = it->second;
        // A further call for the pair in the same frame must not count a second disagreement, so
        // the decision already made stands.
        if (!created && state.frame_stamp == tracker.frame_counter) {
            // Already decided this frame.
        } else if (!created && state.frame_stamp + 1 == tracker.frame_counter) {
            // The state flips on the second disagreeing frame in a row. If frame 10 holds "not
            // lapped" and frames 11 and 12 read "lapped", frame 11 still answers "not lapped" and
            // frame 12 switches; an agreeing frame between them would reset the count.
            if ((state.lapped != 0) == lapped_now) {
                state.disagreements = 0;
            } else if (++state.disagreements >= 2) {
                state.lapped = lapped_now ? 1 : 0;
                state.disagreements = 0;
            }
            state.frame_stamp = tracker.frame_counter;
        } else {
            // A new pair, or one not asked about in the previous frame, has no recent history to
            // protect and takes the current reading at once.
            state = PairState{tracker.frame_counter, 0, static_cast<std::uint8_t>(lapped_now ? 1 : 0)};
        }
        if (state.lapped != 0) {
            double laps = 1.0;
            // Whole laps rounded down, but at least 1: 2.7 gives 2, and 0.98 gives 1 while the
            // held state has not flipped back yet. Missing progress also leaves 1.
            if (both) laps = std::max(std::floor(*a.progress - *b.progress), 1.0);
            // Limited before the cast, because converting a double beyond the target's range is
            // undefined.
            laps = std::min(laps, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
            return RowInterval{2, 3, static_cast<std::uint32_t>(laps), 0.0};
        }
        if (a.car == b.car) return zero;
        const auto same = same_lap_crossings(tracker, a.car, b.car);
        // The crossings must exist, the clock must be valid, and the crossing of `b` must be
        // recent enough; otherwise an old gap would be shown as current.
        if (!same || !tracker.clock_valid || tracker.last_session_time - same->b.time > kCrossingMaxAge) return {};
        // Rounded to milliseconds: crossings at 100.0 and 101.2346 give 1.235.
        const double seconds = std::round((same->b.time - same->a.time) * 1000.0) / 1000.0;
        // Written as a negated range so that NaN is refused along with negative and overlong gaps.
        if (!(seconds >= 0.0 && seconds <= 86400.0)) return {};
        return RowInterval{1, 3, 0, seconds};
    }
    if (!a.best_lap_s || !b.best_lap_s) return {};
    // Widened to double before subtracting, then rounded to milliseconds: 90.5 and 91.25 give
    // 0.75. A car `b` with the faster lap gives a negative value, which the next check makes
    // unavailable.
    const double seconds =
        std::round((static_cast<double>(*b.best_lap_s) - static_cast<double>(*a.best_lap_s)) * 1000.0) / 1000.0;
    if (!(seconds >= 0.0)) return {};
    return RowInterval{1, 3, 0, seconds};
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed and cut to `limit` characters (UTF-8 sequences are kept whole);
// absent when nothing is left.
std::optional<std::string> trim_and_cut(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    std::size_t end = 0;
    // Counts characters, not bytes: each pass takes one byte plus the continuation bytes
    // (10xxxxxx) after it, so a two-byte letter uses up one of `limit`.
    for (std::size_t count = 0; end < v.size() && count < limit; ++count) {
        ++end;
        while (end < v.size() && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) ++end;
    }
    if (end == 0) return std::nullopt;
    return std::string(v.substr(0, end));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one of the listed letters or "WC", a blank, one or two digits, a point and exactly two
// digits. "A 4.25" and "WC 12.50" pass; "A 4.2" and "A 123.00" do not.
bool licence_form(std::string_view t) {
    std::size_t i = 0;
    if (t.starts_with("WC")) {
        i = 2;
    } else if (!t.empty() && std::string_view("ABCDPR").find(t[0]) != std::string_view::npos) {
        i = 1;
    } else {
        return false;
    }
    if (i >= t.size() || t[i] != ' ') return false;
    ++i;
    std::size_t digits = 0;
    while (i < t.size() && digit(t[i]) && digits < 3) ++i, ++digits;
    // The loop above reads up to three digits so that a third one is noticed and refused here.
    if (digits < 1 || digits > 2 || i >= t.size() || t[i] != '.') return false;
    ++i;
    // The length is compared first, which keeps both reads in range and rules out trailing text.
    return t.size() - i == 2 && digit(t[i]) && digit(t[i + 1]);
}

}  // namespace

LabelRecord build_identity_texts(const TimingRosterEntry& entry) {
    LabelRecord label;
    label.driver_name = trim_and_cut(entry.user_name, 40);
    label.car_number = trim_and_cut(entry.car_number, 8);
    // Values above 24 bits are dropped. The digits are written from the highest four bits down,
    // keeping leading zeros: 0x00FF7F becomes "#00FF7F".
    if (entry.class_colour && *entry.class_colour < 0x1000000) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string colour = "#";
        for (int shift = 20; shift >= 0; shift -= 4) colour += kHex[(*entry.class_colour >> shift) & 0xF];
        label.class_colour = colour;
    }
    // Zero is treated as no rating and left absent.
    if (entry.irating && *entry.irating != 0) label.irating = entry.irating;
    label.class_short_name = trim_and_cut(entry.class_short_name, 16);
    // Copied as it stands, without trimming, so a stray blank at either end fails the form and
    // leaves the licence absent.
    if (entry.license && licence_form(*entry.license)) label.licence = entry.license;
    return label;
}

void refresh_roster_tables(RosterTables& tables, const SharedRoster& shared) {
    if (shared.same_handle(tables.built_from)) return;
    const std::optional<TimingRoster>& roster = shared.get();
    // Compared before `built_from` is replaced below, since afterwards the old roster could no
    // longer be told from the new one.
    const bool same_roster = roster == tables.built_from.get();
    // An equal roster under a new handle keeps the tables; the handle is taken
    // so that the next frames of it are not compared entry by entry again.
    tables.built_from = shared;
    if (same_roster) return;
    // Cleared before refilling, so a car gone from the roster loses its label and make; with no
    // roster the tables stay blank.
    tables.labels.assign(128, SharedLabel{});
    tables.makes.assign(128, std::nullopt);
    if (!roster) return;
    for (const TimingRosterEntry& entry : *roster) {
        // The tables have 128 slots, indexed directly by car, so larger indices are skipped. If a
        // car is listed twice, the later entry replaces the earlier one.
        if (entry.car_idx > 127) continue;
        tables.labels[entry.car_idx] = build_identity_texts(entry);
        tables.makes[entry.car_idx] = make_abbreviation(entry.car_path);
    }
}

}  // namespace zv::readout
