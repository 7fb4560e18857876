/*
 * Works out how far the player is from the cars one place ahead and behind in class, in seconds
 * within a lap and in whole laps beyond it. class_neighbour_view measures both sides,
 * publish_class_neighbour_view stores the result in a slot under its lock, and
 * class_gap_callout_view reads it under the same lock. On the way out, class_neighbour_pair and
 * class_neighbour_reading test the stored view against the current frame and turn what no longer
 * holds into a reason. class_competitors separately lists the player's class rivals, and
 * check_class_gap_reading decides whether a run of samples shows a gap settled below a threshold.
 */
#include "readout/frame/runtime_gaps.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace zv::readout {

namespace {

// In seconds. A gap rounded to milliseconds differs from its raw crossing difference by up to
// 0.0005, which stays inside this tolerance.
constexpr double kGapConsistency = 0.0011;
constexpr std::uint32_t kLastBin = 399;
// In seconds, a hair under a quarter, so a span of 0.25 that comes out slightly low after
// subtracting doubles still passes.
constexpr double kMinimumSpan = 0.249999999;
constexpr double kFreshStepMs = 200.0;

// The gap agrees with the crossings it was measured from, and was observed
// after it was taken, at a point of this run.
bool consistent(const ClassGapSample& s, double start_time) {
    // A NaN gap fails here because comparisons with NaN are false. For example, a gap of 1.235
    // with crossings at 10.0 and 11.2346 is off by 0.0004 and passes.
    return std::abs(s.gap - (s.chasing_time - s.leading_time)) <= kGapConsistency &&
           std::isfinite(s.observation_time) && s.sample_time <= s.observation_time &&
           s.chasing_time <= s.observation_time && s.bin <= kLastBin && std::isfinite(s.leading_time) &&
           std::isfinite(s.chasing_time) && s.leading_time <= s.chasing_time && s.leading_time >= start_time &&
           s.chasing_time >= start_time;
}

// Exclusive limit on an age rounded up to whole milliseconds: 198.5 ms counts as 199 and passes,
// 199.2 ms counts as 200 and fails.
constexpr double kFreshSampleMs = 200.0;

// The pit road flag counts only when its status is measured; with another status the car is
// refused even if the flag is false.
bool on_track_off_pit_road(const ScoringRow& row) {
    return row.pit_road == PitRoadStatus::measured && !row.on_pit_road && !row.pit_area &&
           row.surface == live::kSurfaceOnTrack;
}

// The result points into the caller's roster, so it must not outlive it. Null means either no
// roster or a car that is not listed.
const TimingRosterEntry* roster_entry(const std::optional<TimingRoster>& roster, std::uint32_t car) {
    if (!roster) return nullptr;
    const auto it = std::ranges::find(*roster, car, &TimingRosterEntry::car_idx);
    return it == roster->end() ? nullptr : &*it;
}

}  // namespace

// Tests whether an earlier reading still describes the current frame. The gap itself is not
// measured again: the same driver must hold the car in the same class, both cars must be on track,
// the sample must be fresh, and the present distance must still fit the kind of reading.
bool reading_matches_frame(const ClassNeighbourReading& reading, const ClassNeighbourView& view,
                           const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                           const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame) {
    const auto key = opponent_slot_key(roster, reading.neighbour_car);
    const TimingRosterEntry* entry = roster_entry(roster, reading.neighbour_car);
    // A roster entry without a class id compares unequal to the view's class and is refused as
    // well.
    if (!key || *key != reading.neighbour_key || !entry || entry->car_class_id != view.class_id) return false;

    const ScoringRow* player = row_of_car(snapshot.rows, view.player_car);
    const ScoringRow* neighbour = row_of_car(snapshot.rows, reading.neighbour_car);
    if (!player || !player->is_player || !neighbour) return false;
    if (!on_track_off_pit_road(*player) || !on_track_off_pit_road(*neighbour) || snapshot.clock_kind != kClockNative) {
        return false;
    }
    const double age = snapshot.session_time - reading.sample_time;
    // Written as a negation so that NaN is refused together with a negative age, which occurs when
    // session time has gone back behind the sample.
    if (!(age >= 0.0) || std::ceil(age * 1000.0) >= kFreshSampleMs) return false;
    const double l = view.track_length;
    if (!passes_derived_distance_check(fraction_frame, *player, l) ||
        !passes_derived_distance_check(fraction_frame, *neighbour, l)) {
        return false;
    }
    const auto player_now = plausible_progress(*player, reading.player_progress, l, age);
    const auto neighbour_now = plausible_progress(*neighbour, reading.neighbour_progress, l, age);
    if (!player_now || !neighbour_now) return false;

    // In laps, and positive while the order of the cars still holds. With the neighbour ahead at
    // 13.05 and the player at 12.90, d is 0.15 and a seconds reading stands. A two-lap reading
    // stands at 2.3 but falls at 3.01, where the floor becomes 3.
    const double d = reading.direction == 1 ? *neighbour_now - *player_now : *player_now - *neighbour_now;
    switch (reading.kind) {
        case ClassReadingKind::seconds:
            return std::isfinite(d) && d > 0.0 && d < 1.0;
        case ClassReadingKind::laps:
            return std::isfinite(d) && d >= 1.0 && std::floor(d) == static_cast<double>(reading.laps);
        case ClassReadingKind::none:
            return true;
    }
    // Reached only when kind holds none of the values handled above.
    return false;
}

// Turns one stored side into what may be shown now. Refusals carry a reason: the view's own state,
// the reading's own reason, missing, or stale. A reading of kind none leaves before its sample
// time is used.
ClassGapReading class_neighbour_reading(const ClassNeighbourView& view,
                                        const std::optional<ClassNeighbourReading>& reading,
                                        const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                                        const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame,
                                        std::uint64_t now_ms) {
    if (view.state != kClassGapStateReady) return ClassGapReading{.reason = view.state};
    if (!reading) return ClassGapReading{.reason = kClassReadingMissing};
    if (reading->kind == ClassReadingKind::none) return ClassGapReading{.reason = reading->reason};
    const double age = view.session_time - reading->sample_time;
    if (!(age >= 0.0)) return ClassGapReading{.reason = kClassReadingStale};
    // Time since publication plus the larger of the reading's hold and the sample age with the
    // view's offset. With now_ms 50, a hold of 80 and an age plus offset of 60, the deadline is
    // 130. At now_ms 120 it reaches 200, which is stale under a 200 ms limit. Saturating sums keep
    // a huge offset from wrapping to a small deadline.
    const std::uint64_t deadline =
        saturating_add(now_ms, std::max(reading->offset_ms, saturating_add(sample_age_ms(age), view.offset_ms)));
    if (deadline >= view.hold_limit_ms || !reading_matches_frame(*reading, view, snapshot, roster, fraction_frame)) {
        return ClassGapReading{.reason = kClassReadingStale};
    }
    if (reading->kind == ClassReadingKind::seconds) {
        return ClassGapReading{ClassGapKind::seconds, 0, reading->gap_s, 0, deadline, view.hold_limit_ms};
    }
    return ClassGapReading{ClassGapKind::laps, 0, 0.0, reading->laps, deadline, view.hold_limit_ms};
}

namespace {

// Upper bound on the hold limit of a view, however long its lease runs.
constexpr std::uint64_t kMaxHoldMs = 200;
constexpr double kMaxCrossingSpread = 86400.0;
// Serves both as a limit on row counts and, in class_competitors, as the size of a table indexed
// by car, so it bounds car indices there too.
constexpr std::size_t kMaxScoredCars = 64;

// Returns the first match. class_neighbour_view refuses duplicate places in the class before it
// asks, so for that caller the match is the only one. A row without a place does not match.
const ClassTimingRow* class_row_at(std::span<const ClassTimingRow> rows, std::uint32_t class_id,
                                   std::uint32_t position) {
    const auto it = std::ranges::find_if(rows, [&](const ClassTimingRow& r) {
        return r.ranked && r.class_id == class_id && r.class_position == position;
    });
    return it == rows.end() ? nullptr : &*it;
}

template <typename Range, typename Projection>
bool repeats(const Range& range, Projection project) {
    return !distinct_indices(range, project);
}

// The only row marked as the player, when there is exactly one.
const ScoringRow* sole_player_row(const std::vector<ScoringRow>& rows) {
    const ScoringRow* player = nullptr;
    for (const ScoringRow& row : rows) {
        if (!row.is_player) continue;
        if (player) return nullptr;
        player = &row;
    }
    return player;
}

// Too many rows fail the same test as a repeated car, so callers that pass it have a list that is
// both bounded and free of duplicates.
bool distinct_scored_cars(const ScoringSnapshot& snapshot) {
    return snapshot.rows.size() <= kMaxScoredCars && !repeats(snapshot.rows, &ScoringRow::car_index);
}

// A car whose reading can be trusted now: sampled cleanly, the same driver as
// when its record was started, moving, and on track off the pit road.
const CarTimingRecord* clean_record(const ClassNeighbourInputs& in, const ScoringRow& row,
                                    const std::optional<core::Sha256Digest>& key) {
    const auto it = in.tracker.records.find(row.car_index);
    if (it == in.tracker.records.end()) return nullptr;
    const CarTimingRecord& record = it->second;
    // The key is tested for presence before it is compared, so a car without a key is refused
    // whatever its record holds. class_neighbour_side relies on this when it dereferences the key.
    if (!record.last_sample || !record.last_sample->clean || !key || record.opponent_slot_key != key) return nullptr;
    if (record.slow || record.stopped || !on_track_off_pit_road(row)) return nullptr;
    if (!passes_derived_distance_check(in.tracker.fraction_frame, row, in.snapshot.track_length_m)) return nullptr;
    return &record;
}

// Seconds between the car in front and the car behind at the point the car
// behind crossed last, on the same lap.
std::optional<double> same_lap_gap(const CarTimingTracker& tracker, std::uint32_t front, std::uint32_t behind) {
    const auto crossings = same_lap_crossings(tracker, front, behind);
    if (!crossings || !tracker.clock_valid) return std::nullopt;
    const BinCrossing& a = crossings->a;
    const BinCrossing& b = crossings->b;
    // Both crossings must belong to the current continuity epoch of their car; one left from an
    // earlier epoch would mix two separate stretches of data. The at() calls throw for a car
    // without a record, so callers must have found both records first, as class_neighbour_side
    // does through clean_record.
    if (!a.clean || !b.clean || a.continuity_epoch != tracker.records.at(front).continuity_epoch ||
        b.continuity_epoch != tracker.records.at(behind).continuity_epoch) {
        return std::nullopt;
    }
    // Freshness is judged by the car behind, whose crossing completes the gap; the front car's
    // crossing is earlier by the gap itself.
    if (b.time < tracker.last_session_time - kCrossingMaxAge) return std::nullopt;
    const double spread = b.time - a.time;
    // A negative spread means the supposed car behind crossed the point first, so the order does
    // not hold there.
    if (!std::isfinite(spread) || spread < 0.0 || spread > kMaxCrossingSpread) return std::nullopt;
    // Rounds to whole milliseconds: 1.23456 becomes 1.235.
    return std::round(spread * 1000.0) / 1000.0;
}

}  // namespace

// Measures one side of the player. Progress decides the order and whether the gap is told in laps
// or seconds; crossing times are consulted only below one lap. A failure returns an empty side,
// which class_neighbour_reading later reports as missing.
std::optional<ClassNeighbourReading> class_neighbour_side(const ClassNeighbourInputs& in, std::uint32_t player_car,
                                                         std::uint32_t class_id, std::uint32_t class_position,
                                                         bool ahead) {
    // Keeps the unsigned step below from wrapping: place 0 minus one would become 4294967295, and
    // the highest value plus one would become 0.
    if (ahead ? class_position == 0 : class_position == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const ClassTimingRow* neighbour = class_row_at(in.rows, class_id, ahead ? class_position - 1 : class_position + 1);
    if (!neighbour) return std::nullopt;
    const std::uint32_t car = neighbour->car_index;
    const ScoringRow* player_row = row_of_car(in.snapshot.rows, player_car);
    const ScoringRow* neighbour_row = row_of_car(in.snapshot.rows, car);
    if (!player_row || !neighbour_row) return std::nullopt;
    const auto player_key = opponent_slot_key(in.roster, player_car);
    const auto neighbour_key = opponent_slot_key(in.roster, car);
    const CarTimingRecord* player_record = clean_record(in, *player_row, player_key);
    const CarTimingRecord* neighbour_record = clean_record(in, *neighbour_row, neighbour_key);
    if (!player_record || !neighbour_record) return std::nullopt;

    const double now = in.snapshot.session_time;
    const double l = in.snapshot.track_length_m;
    const auto player_progress = tracked_progress(in.tracker, *player_row, now, l);
    const auto neighbour_progress = tracked_progress(in.tracker, *neighbour_row, now, l);
    if (!player_progress || !neighbour_progress) return std::nullopt;

    ClassNeighbourReading reading;
    reading.neighbour_car = car;
    // neighbour_key holds a value here, because clean_record returns null for an empty key and
    // that case has already left.
    reading.neighbour_key = *neighbour_key;
    reading.player_progress = *player_progress;
    reading.neighbour_progress = *neighbour_progress;
    // The older of the two samples dates the reading, so its age covers the car that was sampled
    // less recently.
    reading.sample_time = std::min(player_record->last_sample->time, neighbour_record->last_sample->time);
    reading.direction = ahead ? 1 : 0;

    const double d = ahead ? *neighbour_progress - *player_progress : *player_progress - *neighbour_progress;
    if (!std::isfinite(d) || d <= 0.0) return std::nullopt;
    if (d >= 1.0) {
        reading.kind = ClassReadingKind::laps;
        // Capped before the cast, since converting a double beyond the range of the integer type
        // is undefined. A distance of 2.7 laps gives 2.
        reading.laps = static_cast<std::uint32_t>(std::min(std::floor(d), 4294967295.0));
        return reading;
    }
    // same_lap_gap takes the front car first, so the arguments swap with the side.
    const auto gap = ahead ? same_lap_gap(in.tracker, car, player_car) : same_lap_gap(in.tracker, player_car, car);
    if (!gap) return std::nullopt;
    reading.kind = ClassReadingKind::seconds;
    reading.gap_s = *gap;
    return reading;
}

// Returns nothing when the timing rows, roster and scoring snapshot do not agree on one player in
// one class. A view may still come back with one or both sides empty, which is different from
// having no view.
std::optional<ClassNeighbourView> class_neighbour_view(const ClassNeighbourInputs& in) {
    const ScoringSnapshot& snapshot = in.snapshot;
    if (snapshot.scoring_session_id != in.scoring_session_id || !distinct_scored_cars(snapshot)) return std::nullopt;
    if (in.roster && repeats(*in.roster, &TimingRosterEntry::car_idx)) return std::nullopt;
    const auto player = std::ranges::find_if(in.rows, &ClassTimingRow::is_player);
    if (player == in.rows.end()) return std::nullopt;
    const std::uint32_t car = player->car_index;
    const auto player_key = opponent_slot_key(in.roster, car);
    const TimingRosterEntry* entry = roster_entry(in.roster, car);
    if (!player_key || !entry || !entry->car_class_id) return std::nullopt;
    const std::uint32_t class_id = *entry->car_class_id;
    if (!player->ranked || player->class_id != class_id || !player->class_position) return std::nullopt;
    if (snapshot.track_length_missing || !(snapshot.track_length_m > 0.0)) return std::nullopt;
    const ScoringRow* player_row = sole_player_row(snapshot.rows);
    if (!player_row || player_row->car_index != car) return std::nullopt;
    std::vector<std::uint32_t> places;
    places.reserve(in.rows.size());
    // Unranked rows of the class are included, so a place held twice by any of its rows refuses
    // the whole view.
    for (const ClassTimingRow& r : in.rows) {
        if (r.class_id == class_id && r.class_position) places.push_back(*r.class_position);
    }
    if (repeats(places, std::identity{})) return std::nullopt;

    ClassNeighbourView view;
    // Index 0 is the side ahead and index 1 the side behind; class_gap_callout_view depends on
    // this order.
    view.readings = {class_neighbour_side(in, car, class_id, *player->class_position, true),
                     class_neighbour_side(in, car, class_id, *player->class_position, false)};
    view.player_car = car;
    view.class_id = class_id;
    view.player_key = *player_key;
    view.track_length = snapshot.track_length_m;
    view.session_time = snapshot.session_time;
    view.scoring_session_id = snapshot.scoring_session_id;
    view.stamps = in.stamps;
    view.offset_ms = in.lease.offset_ms;
    view.hold_limit_ms = std::min(in.lease.limit_ms, kMaxHoldMs);
    // Both the competition flag and the tracker's gate are needed for the ready state. Any other
    // state is passed on by class_neighbour_reading as the reason for both sides.
    view.state = in.competition && in.tracker.competition_gate_open ? kClassGapStateReady : 2;
    view.non_empty = true;
    return view;
}

// Lists the ranked cars of the player's class, without the player. An inconsistent row refuses the
// whole list, while a car without a key is merely left out, so the list can be shorter than the
// class.
std::optional<ClassCompetitorList> class_competitors(const ClassCompetitorInputs& in) {
    static constexpr std::uint32_t kMaxClassPosition = 256;
    const ScoringSnapshot& snapshot = in.snapshot;
    if (!distinct_scored_cars(snapshot) || snapshot.rows.empty() || in.rows.size() > kMaxScoredCars) {
        return std::nullopt;
    }
    if (!in.roster || in.roster->size() > kMaxScoredCars || repeats(*in.roster, &TimingRosterEntry::car_idx) ||
        in.per_car.empty()) {
        return std::nullopt;
    }
    const ScoringRow* player_row = sole_player_row(snapshot.rows);
    if (!player_row) return std::nullopt;
    const std::uint32_t player_car = player_row->car_index;
    if (!opponent_slot_key(in.roster, player_car)) return std::nullopt;
    const TimingRosterEntry* entry = roster_entry(in.roster, player_car);
    if (!entry || !entry->car_class_id) return std::nullopt;
    const std::uint32_t class_id = *entry->car_class_id;
    const auto player = std::ranges::find(in.rows, player_car, &ClassTimingRow::car_index);
    if (player == in.rows.end() || !player->ranked || player->class_id != class_id || !player->class_position) {
        return std::nullopt;
    }
    const double t = snapshot.session_time;
    const double l = snapshot.track_length_m;
    // Kinds are compared by order here, which admits those up to kClockDerived;
    // reading_matches_frame accepts kClockNative alone.
    if (snapshot.clock_kind > kClockDerived || !std::isfinite(t) || snapshot.track_length_missing ||
        !(l > 0.0) || !std::isfinite(l)) {
        return std::nullopt;
    }
    const std::optional<double> player_progress = tracked_progress(in.tracker, *player_row, t, l);
    const auto player_record = in.tracker.records.find(player_car);
    if (!player_progress || player_record == in.tracker.records.end() || !player_record->second.last_sample) {
        return std::nullopt;
    }
    const double sampled = player_record->second.last_sample->time;

    ClassCompetitorList list;
    list.stamps = in.stamps;
    // Rounded up, so 42.1 ms counts as 43. A sample later than the session time gives 0, and with
    // 0.0 as the first argument std::max also returns 0 for NaN.
    const double age_ms = std::max(0.0, std::ceil((t - sampled) * 1000.0));
    // The literal rounds to 2 to the power of 64 as a double, the first value that no longer fits,
    // so anything from there on takes the maximum instead of an undefined cast.
    list.sample_age_ms = age_ms >= 18'446'744'073'709'551'615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(age_ms);
    // An expired list is still built and returned; the caller has to look at this flag.
    list.expired = list.sample_age_ms >= in.lease_left_ms;
    list.player_car = player_car;
    list.class_id = class_id;
    list.class_position = *player->class_position;
    list.player_progress = *player_progress;
    list.session_time = t;
    list.track_length = l;

    const RosterIndex entries(in.roster);
    // The cars are distinct and below 64: each one's scoring row by its index.
    std::array<const ScoringRow*, kMaxScoredCars> scored_of{};
    for (const ScoringRow& row : snapshot.rows) {
        // A car index outside the table is skipped here, and the loop below refuses the list if
        // such a car is ranked in the class.
        if (row.car_index < kMaxScoredCars) scored_of[row.car_index] = &row;
    }
    // One bit more than the highest place, so a place from 1 to 256 is its own index and bit 0
    // stays unused.
    std::bitset<kMaxClassPosition + 1> places;
    list.competitors.reserve(in.rows.size());
    for (const ClassTimingRow& row : in.rows) {
        if (!row.ranked || row.class_id != class_id) continue;
        // Must come before the lookups below, which index per_car and scored_of directly by car.
        if (row.car_index >= kMaxScoredCars || row.car_index >= in.per_car.size()) return std::nullopt;
        const std::optional<std::uint32_t> table_place = in.per_car[row.car_index].class_position;
        if (!table_place || *table_place < 1 || *table_place > kMaxClassPosition || places.test(*table_place) ||
            !row.class_position) {
            return std::nullopt;
        }
        // Marked before the player is skipped, so a rival with the player's place in the table
        // also refuses the list.
        places.set(*table_place);
        if (row.car_index == player_car) continue;
        const std::optional<core::Sha256Digest> key = opponent_slot_key(in.tracker, in.roster, entries, row.car_index);
        if (!key) continue;
        const ScoringRow* scored = scored_of[row.car_index];
        if (!scored) return std::nullopt;
        ClassCompetitor competitor;
        const std::optional<double> progress = tracked_progress(in.tracker, *scored, t, l);
        competitor.current = progress.has_value();
        // The 0.0 is only a filler when current is false; the order test below looks at the
        // optional, so the filler does not enter it.
        competitor.progress = progress.value_or(0.0);
        competitor.key = *key;
        competitor.car_index = row.car_index;
        competitor.class_position = *row.class_position;
        competitor.pit_area = scored->pit_area;
        competitor.surface = scored->surface;
        competitor.pit_road = scored->pit_road;
        competitor.on_pit_road = scored->on_pit_road;
        // Both cars sampled in the player's frame, less than a lap apart, and
        // the one ahead in the class ahead on the road.
        const auto record = in.tracker.records.find(row.car_index);
        // Exact equality is intended: samples count as one frame only when they carry the
        // identical time.
        const bool same_frame = record != in.tracker.records.end() && record->second.last_sample &&
                                record->second.last_sample->time == sampled;
        const double d = competitor.progress - *player_progress;
        if (progress && same_frame && std::abs(d) < 1.0) {
            // With the player third at 10.40 laps, a car in second place at 10.55 agrees, while a
            // car in fourth place at 10.55 does not. Equal progress agrees with neither side.
            competitor.order_agrees = (competitor.class_position < list.class_position && d > 0.0) ||
                                      (competitor.class_position > list.class_position && d < 0.0);
        }
        list.competitors.push_back(competitor);
    }
    return list;
}

// Confirms that the view still concerns this player, class, track and session, then judges each
// side by itself, so one side can go stale while the other stands. now_ms counts from the view's
// publication.
std::optional<ClassGapPair> class_neighbour_pair(const ClassNeighbourView& view, const ClassGapFrame& frame,
                                                 std::uint64_t now_ms) {
    const ScoringSnapshot& snapshot = frame.snapshot;
    if (!view.non_empty) return std::nullopt;
    const ScoringRow* player_row = sole_player_row(snapshot.rows);
    if (!player_row || player_row->car_index != view.player_car) return std::nullopt;
    const auto player_key = opponent_slot_key(frame.roster, view.player_car);
    const TimingRosterEntry* entry = roster_entry(frame.roster, view.player_car);
    if (!player_key || *player_key != view.player_key || !entry || entry->car_class_id != view.class_id) {
        return std::nullopt;
    }
    // The length was copied from a snapshot, so an exact comparison is enough to notice that it
    // changed.
    if (snapshot.track_length_missing || snapshot.track_length_m != view.track_length ||
        snapshot.scoring_session_id != view.scoring_session_id || !distinct_scored_cars(snapshot)) {
        return std::nullopt;
    }
    ClassGapPair pair;
    for (std::size_t side = 0; side < 2; ++side) {
        pair.readings[side] =
            class_neighbour_reading(view, view.readings[side], snapshot, frame.roster, frame.fraction_frame, now_ms);
    }
    pair.stamps = view.stamps;
    return pair;
}

std::optional<ClassGapCalloutView> class_gap_callout_view(const ClassNeighbourSlot& slot, const ClassGapFrame& frame,
                                                          bool scoring_stale, std::uint32_t session_flags,
                                                          const LiveClockRecord& clock, bool clock_usable,
                                                          core::MonotonicTime now_instant) {
    if (scoring_stale || (session_flags & kClassGapQuietFlags) != 0) return std::nullopt;
    // Held until the function returns, because the pair is worked out from the slot's view by
    // reference while a publisher may want to replace it.
    const std::scoped_lock guard(slot.lock);
    if (!slot.published || !slot.view) return std::nullopt;
    const auto pair = class_neighbour_pair(*slot.view, frame, elapsed_ms(slot.instant, now_instant));
    if (!pair) return std::nullopt;
    const auto counts = [](const ClassGapReading& r) {
        // A laps reading does not count, and a gap exactly at the limit does not either.
        return r.kind == ClassGapKind::seconds && r.gap_s < kClassGapCalloutLimit;
    };
    ClassGapCalloutView out{*pair, counts(pair->readings[0]), counts(pair->readings[1]), std::nullopt};
    // One close side is enough. The pair still carries the reading of the other side, so users
    // must go by the ahead and behind flags.
    if (!out.ahead && !out.behind) return std::nullopt;
    // An unusable clock leaves the field empty but does not hold back the callout.
    if (clock_usable && std::isfinite(clock.time) && clock.time >= 0.0) out.clock = clock;
    return out;
}

// Stores a view and gives each side a hold, the age in milliseconds its sample already has at
// publication. Holds are remembered per neighbour car, so publishing the same sample again does
// not make it young again.
void publish_class_neighbour_view(ClassNeighbourSlot& slot, std::optional<ClassNeighbourView> view,
                                  core::MonotonicTime now_instant) {
    const std::scoped_lock guard(slot.lock);
    if (!view) {
        // The old view stays in the slot and its stamps still take part in the order check below;
        // readers are kept off by this flag alone.
        slot.published = false;
        return;
    }
    // A view with older stamps is dropped without touching the slot, while one with equal stamps
    // goes on and may replace it.
    if (slot.view && view->stamps < slot.view->stamps) return;
    for (std::optional<ClassNeighbourReading>& reading : view->readings) {
        // A side without a reading has no sample to hold.
        if (!reading || reading->kind == ClassReadingKind::none) continue;
        // The car number indexes holds below, so one beyond its size becomes a reading that
        // carries only a reason.
        if (reading->neighbour_car >= slot.holds.size()) {
            *reading = ClassNeighbourReading{.reason = kClassReadingOutOfRange};
            continue;
        }
        std::uint64_t hold =
            std::max(reading->offset_ms,
                     saturating_add(view->offset_ms, sample_age_ms(view->session_time - reading->sample_time)));
        std::optional<ClassReadingHold>& held = slot.holds[reading->neighbour_car];
        // A hold carries over only for the same stamps, player, neighbour driver and direction.
        // Otherwise the sample times are not compared and the entry is overwritten.
        if (held && held->stamps == view->stamps && held->player_car == view->player_car &&
            held->player_key == view->player_key && held->neighbour_key == reading->neighbour_key &&
            held->direction == reading->direction) {
            // A sample older than the one already held is refused, and the held entry stays as it
            // was.
            if (reading->sample_time < held->sample_time) {
                *reading = ClassNeighbourReading{.reason = kClassReadingStale};
                continue;
            }
            if (reading->sample_time == held->sample_time) {
                // The same sample keeps ageing from its first publication. If it was written with
                // a hold of 30 and returns 40 ms later with a computed hold of 35, the result is
                // 70.
                hold = std::max(hold, saturating_add(held->hold_ms, elapsed_ms(held->written, now_instant)));
            }
        }
        reading->offset_ms = hold;
        // The hold and the instant it was written are replaced together; updating only one would
        // count the time between two publications twice or not at all.
        held = ClassReadingHold{view->stamps,         view->player_car, view->player_key, reading->neighbour_key,
                                reading->direction,   now_instant,      reading->sample_time, hold};
    }
    slot.view = std::move(view);
    // Readers measure elapsed time from this instant and add it to the holds computed above, so it
    // has to change along with the view.
    slot.instant = now_instant;
    slot.published = true;
}

// True when the gap was at or above the threshold at the anchor, then stayed below it through at
// least three closely spaced samples, and the current gap is below it too. The window must have
// been built for the same key, start time and threshold.
bool check_class_gap_reading(const ClassGapWindow& window, const ClassGapSample& current, double start_time,
                             double threshold) {
    if (window.key != current.key || window.start_time != start_time || window.threshold != threshold) return false;
    if (!std::isfinite(threshold) || threshold <= 0.0) return false;
    // Also bounds the loop index and makes sure that the first and last samples read at the end
    // exist.
    if (window.count < 3 || window.count > kClassGapWindowSamples) return false;

    const ClassGapSample& anchor = window.anchor;
    if (!std::isfinite(anchor.gap) || anchor.gap < threshold || !consistent(anchor, start_time)) return false;

    // Starting from the anchor makes the first sample obey the same step limit, so the fall below
    // the threshold has no long hole before it.
    const ClassGapSample* previous = &anchor;
    for (std::size_t i = 0; i < window.count; ++i) {
        const std::optional<ClassGapSample>& s = window.samples[i];
        if (!s || s->key != window.key) return false;
        if (!std::isfinite(s->gap) || s->gap < 0.0 || s->gap >= threshold || !consistent(*s, start_time)) return false;
        // Steps must move forward and, rounded up, stay under 200 ms. The negated comparison also
        // refuses NaN.
        if (!(s->sample_time > previous->sample_time) ||
            std::ceil((s->sample_time - previous->sample_time) * 1000.0) >= kFreshStepMs) {
            return false;
        }
        if (s->player_identity != current.player_identity || s->neighbour_identity != current.neighbour_identity ||
            s->direction != current.direction) {
            return false;
        }
        previous = &*s;
    }
    const ClassGapSample& first = *window.samples[0];
    const ClassGapSample& last = *window.samples[window.count - 1];
    // Three samples 0.1 s apart span 0.2 s and are not enough; a fourth brings the span to 0.3 s
    // and passes. The window may end at the current sample's time but not after it.
    return last.sample_time - first.sample_time >= kMinimumSpan && last.sample_time <= current.sample_time &&
           current.gap < threshold;
}

}  // namespace zv::readout
