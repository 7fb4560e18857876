/*
 * Keeps a timing record per car from frame to frame and answers questions about gaps, lap
 * progress, pit visits and speed from it. A live frame is turned into scoring rows and a roster;
 * the update then judges whether each row's car is still the same one driving on without a break,
 * and only after that measures its step and interpolates the times at which it passed evenly
 * spaced points of the lap. Two counters in each record, stamped into the crossings, set apart
 * what came before and after a break. The last part derives make and tyre labels from the roster
 * and leaves the tracker alone.
 */
#include "readout/frame/runtime_timing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/json.hpp"
#include "live/frame_readings.hpp"

namespace zv::readout {

namespace {

using live::ChannelCheck;

constexpr double kMaxSpeed = 150.0;       // m/s, anything faster is a jump
constexpr double kSlowSpeed = 8.0;        // m/s
// Above kSlowSpeed on purpose of the halted flag: a window speed between 8 and 10 m/s neither sets
// nor clears it, so a car hovering around one limit does not make the flag flicker.
constexpr double kHaltClearSpeed = 10.0;  // m/s
constexpr double kStopStep = 0.5;         // m
// A step back of up to this much is read as noise and the car is held where it was; a longer one
// counts as a jump.
constexpr double kBackwardJitter = 2.0;   // m
// Rows closer together than this are not measured against each other, since a small error in
// distance over so short a time gives a large error in speed.
constexpr double kSameSampleTime = 0.05;  // s
// A hair over 0.2 s, so that a step of 0.2 s still passes after rounding: 100.2 - 100.0 comes out
// slightly above 0.2 in doubles.
constexpr double kSamplerStep = 0.200000001;
// The tracker times no more rows than this a frame.
constexpr std::size_t kMaxTimedRows = 64;

// x - n l in [0, l) for an x of at least l and under 2^20 laps, exactly: the
// largest l 2^k not above what is left is taken off, for k down to 0. Each
// difference is exact (the two are within a factor of two), so this is the
// remainder the division gives, found in a few steps for the few laps a
// speed sampler's distances run to instead of the division's loop.
double remainder_of_laps(double x, double l) {
    // With x = 1000 and l = 300, m grows to 600; taking it off leaves 400, m halves to 300, and
    // taking that off leaves 100. An l of 0 would keep the doubling going for ever; the caller's
    // test of x against l * 2^20 does not let one through.
    double m = l;
    while (m + m <= x) m += m;
    double r = x;
    for (;;) {
        if (r >= m) r -= m;
        if (m == l) return r;
        m *= 0.5;
    }
}

}  // namespace

// Gives x taken into [0, l) for a positive l. The branches differ only in cost, and a NaN or
// infinite x ends in fmod and comes back as NaN, so callers have to test for finite values
// themselves.
double wrap_lap_outside(double x, double l) {
    // Within a lap of [0, l) the remainder is known without the division
    // loop: x itself, or x - l, which is exact there (x is within twice l).
    double r;
    if (x >= 0.0 && x < l) {
        r = x;
    } else if (x >= l && x < l + l) {
        r = x - l;
    } else if (x < 0.0 && x > -l) {
        r = x;
    } else if (x >= l && x < l * 1048576.0) {
        r = remainder_of_laps(x, l);
    } else {
        r = std::fmod(x, l);
    }
    // fmod and the branch for small negatives keep the sign of x, so -30 on a lap of 5000 m is
    // still -30 here and becomes 4970.
    if (r < 0.0) r += l;
    // Adding l to a tiny negative can round to l itself, for example -1e-20 + 5000, which would
    // lie outside the half-open range.
    return r >= l ? 0.0 : r;
}

namespace {

// Epochs stop at the largest value instead of starting again at 0, where they could equal the
// stamp of an old crossing.
std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
// The same for lap counts, where going past the maximum would be undefined signed overflow.
std::int32_t saturating_inc(std::int32_t v) { return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1; }

// (x) taken into [-l/2, l/2).
double wrap_half(double x, double l) { return wrap_lap(x + l / 2.0, l) - l / 2.0; }

bool surface_used(const ScoringRow& row) {
    return row.surface == live::kSurfaceOnTrack || row.surface == live::kSurfaceOffTrack;
}

// A derived or absent pit road reading does not count as being off the pit road; only a measured
// one does.
bool off_pit_road_measured(const ScoringRow& row) { return row.pit_road == PitRoadStatus::measured && !row.on_pit_road; }

// A distance equal to the lap length is let through, so code that needs [0, l) folds it to 0
// first. A NaN track length fails the comparison.
bool distance_usable(const ScoringRow& row, double l) {
    return row.distance_kind <= kDistanceFromFraction && std::isfinite(row.lap_distance_m) &&
           row.lap_distance_m >= 0.0 && row.lap_distance_m <= l;
}

bool passes_derived_check(const CarTimingTracker& tracker, const ScoringRow& row, double l) {
    return passes_derived_distance_check(tracker.fraction_frame, row, l);
}

bool position_usable(const ScoringRow& row, double l) {
    return !row.not_in_world && row.position_valid && row.laps_tag == kLapsKnown && distance_usable(row, l);
}

// The car < 64 test has to come before the shift, which is undefined for 64 or more. With
// eligible_cars = 0b101, cars 0 and 2 pass. No session identity means no car is eligible here,
// while identity_row takes that case as eligible.
bool eligible_now(const CarTimingTracker& tracker, std::uint32_t car) {
    return tracker.session_identity && car < 64 && ((tracker.session_identity->eligible_cars >> car) & 1u) != 0;
}

// The bins are sized to the tracker's bin_count because update_row indexes them with any bin below
// that count. A record made by try_emplace is therefore replaced by one of these before use.
CarTimingRecord fresh_record(const CarTimingTracker& tracker) {
    CarTimingRecord record;
    record.bins.assign(static_cast<std::size_t>(tracker.bin_count), TrackBin{});
    return record;
}

// Crossings are kept in the order they were written, oldest first; a full bin gives up its oldest
// to make room.
void push_crossing(TrackBin& bin, const BinCrossing& crossing) {
    if (bin.count == bin.crossings.size()) {
        std::shift_left(bin.crossings.begin(), bin.crossings.end(), 1);
        bin.count = static_cast<std::uint8_t>(bin.count - 1);
    }
    bin.crossings[bin.count] = crossing;
    bin.count = static_cast<std::uint8_t>(bin.count + 1);
}

// Goes back to the defaults for the whole sampler, so the halted flag and the start of a slow
// spell are lost along with the points.
void clear_sampler(SpeedSampler& sampler, std::uint64_t epoch) {
    sampler = SpeedSampler{};
    sampler.epoch = epoch;
}

// With with_ring false the point serves only as the base for the next step, and the ring starts
// with the next point accepted after it.
void restart_sampler(SpeedSampler& sampler, std::uint64_t epoch, TimedPoint point, bool with_ring) {
    clear_sampler(sampler, epoch);
    sampler.last_point = point;
    if (with_ring) {
        sampler.ring[0] = point;
        sampler.count = 1;
    }
}

// Over 0.2 s a step may be at most 30 m. A NaN in either argument fails the comparisons and so
// restarts the sampler.
bool sampler_step_ok(double step, double dt) {
    return step >= 0.0 && step <= kMaxSpeed * dt && dt > 0.0 && dt <= kSamplerStep;
}

// Checks each row twice: against the last row seen, which gives the instant speed, and against the
// newest ring point. The ring takes points at least 0.05 s apart from about the last second, and
// window_speed averages over it.
void run_speed_sampler(CarTimingTracker& tracker, CarTimingRecord& record, const ScoringRow& row, double t,
                       bool passes_check) {
    SpeedSampler& s = record.speed_sampler;
    const double l = tracker.track_length;
    const double d = row.lap_distance_m;
    const bool runs = passes_check && tracker.session_identity && eligible_now(tracker, row.car_index) &&
                      !row.not_in_world && row.position_valid && off_pit_road_measured(row) && !row.pit_area &&
                      surface_used(row) && std::isfinite(d) && std::isfinite(t) && d >= 0.0 && d <= l;
    // One failed condition is enough to wipe the sampler, so a speed does not bridge a stretch in
    // the pits or a missing position.
    if (!runs) {
        clear_sampler(s, record.identity_epoch);
        return;
    }
    const double w = wrap_lap(d, l);
    // Points taken under an earlier identity epoch are dropped, so a window does not reach across
    // an identity break.
    if (s.epoch != record.identity_epoch) clear_sampler(s, record.identity_epoch);
    const TimedPoint point{t, w};
    if (s.last_point) {
        const TimedPoint last = *s.last_point;
        // The same reading seen again changes nothing. The same time with another distance goes on
        // and fails the step check, as dt is 0, which also keeps the division below from a zero
        // divisor.
        if (last.time == t && last.distance == w) return;
        // The half-lap wrap turns a pass over the line into a short step: from 4990 m to 10 m on a
        // 5000 m lap is +20, not -4980.
        const double step = wrap_half(w - last.distance, l);
        const double dt = t - last.time;
        if (!sampler_step_ok(step, dt)) {
            restart_sampler(s, record.identity_epoch, point, false);
            return;
        }
        s.instant_speed = step / dt;
    }
    s.last_point = point;

    if (s.count > 0) {
        const TimedPoint newest = s.ring[s.count - 1];
        // Ring distances run on past the lap length, so the newest is folded back into one lap
        // before it is compared with w.
        const double newest_w = wrap_lap(newest.distance, l);
        if (newest.time == t && newest_w == w) return;
        const double step = wrap_half(w - newest_w, l);
        const double dt = t - newest.time;
        // Too soon after the newest ring point to be stored, but still checked for a plausible
        // step. With rows 0.02 s apart, those at 0.02 and 0.04 s are passed over and the one at
        // 0.06 s goes into the ring.
        if (dt > 0.0 && dt < kSameSampleTime) {
            if (step < 0.0 || step > kMaxSpeed * dt) restart_sampler(s, record.identity_epoch, point, false);
        } else if (!sampler_step_ok(step, dt)) {
            restart_sampler(s, record.identity_epoch, point, true);
        } else {
            // The ring is in time order, so everything before the first point inside the last
            // second can go in one shift. The newest point was just found to be at most about 0.2
            // s old, so at least that one stays.
            const auto first_kept = std::find_if(s.ring.begin(), s.ring.begin() + s.count,
                                                 [&](const TimedPoint& p) { return p.time >= t - 1.0; });
            const auto dropped = static_cast<std::uint8_t>(first_kept - s.ring.begin());
            std::shift_left(s.ring.begin(), s.ring.begin() + s.count, dropped);
            s.count = static_cast<std::uint8_t>(s.count - dropped);
            // When the ring is full the oldest point makes room, and the window then covers less
            // than a second.
            if (s.count == s.ring.size()) {
                std::shift_left(s.ring.begin(), s.ring.end(), 1);
                s.count = static_cast<std::uint8_t>(s.count - 1);
            }
            // The distance is added up, not wrapped: after 4990 a car at 10 m on a 5000 m lap is
            // stored as 5010. Newest minus oldest is then the distance driven, also across the
            // line.
            s.ring[s.count] = TimedPoint{t, newest.distance + step};
            s.count = static_cast<std::uint8_t>(s.count + 1);
        }
    } else {
        s.ring[0] = point;
        s.count = 1;
    }

    // With no window speed yet, halted and slow_since stay as they are.
    if (const std::optional<double> speed = window_speed(record, t)) {
        if (*speed < kSlowSpeed) {
            // The start of the slow spell is kept until the speed reaches kHaltClearSpeed. A car
            // at 7 m/s at t = 10.0, 9 m/s at 10.5 and 7 m/s at 10.8 is halted at 10.8, because 0.8
            // s have gone by since 10.0.
            if (!s.slow_since) s.slow_since = t;
            if (t - *s.slow_since >= 0.749999999) s.halted = true;
        } else if (*speed >= kHaltClearSpeed) {
            s.halted = false;
            s.slow_since.reset();
        }
    }
}

// An absent text and a text reading "None" give different results, since the latter stands inside
// Some(...). The slot digests depend on this.
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(";
    core::append_json_string(out, *text);
    return out + ")";
}

// Keeps an absent number apart from 0: "None" against "Some(0)".
template <class N>
std::string optional_number(const std::optional<N>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// A car index that appears twice in the roster is ambiguous and gives null, so no slot key is made
// from either entry.
const TimingRosterEntry* sole_entry(const TimingRoster* roster, std::uint32_t car) {
    if (!roster) return nullptr;
    const TimingRosterEntry* found = nullptr;
    for (const TimingRosterEntry& entry : *roster) {
        if (entry.car_idx != car) continue;
        if (found) return nullptr;
        found = &entry;
    }
    return found;
}

core::Sha256Digest slot_digest(std::string_view prefix, const TimingRosterEntry& entry) {
    // Car 12 with car id 34, class 5, no number and user 900 gives
    // 12|Some(34)|Some(5)|None|Some(900), hashed after the prefix. Changing the order, the
    // separators or the None/Some wording changes every key.
    const std::string text = std::to_string(entry.car_idx) + "|" + optional_number(entry.car_id) + "|" +
                             optional_number(entry.car_class_id) + "|" + optional_text(entry.car_number) + "|" +
                             optional_number(entry.user_id);
    return core::sha256(std::string(prefix) + text);
}

// A slot key depends on nothing but these fields of the car's roster entry.
// The roster is read again every frame and its entries seldom change, while
// the keys are asked for several times per car and frame: each thread keeps
// the last key of every car and hashes again only when the entry changed.
struct SlotKeyMemo {
    // Tells an unused memo from one kept for an entry whose fields are all absent; the comparisons
    // alone would take the two for equal.
    bool set = false;
    std::optional<std::uint32_t> car_id;
    std::optional<std::uint32_t> car_class_id;
    std::optional<std::string> car_number;
    std::optional<std::int32_t> user_id;
    core::Sha256Digest digest{};
};

using SlotKeyMemos = std::array<SlotKeyMemo, 64>;

// Both keys are made only for car indices below 64.
const core::Sha256Digest& memoised_slot_digest(SlotKeyMemos& memos, std::string_view prefix,
                                               const TimingRosterEntry& entry) {
    // The memo is indexed without a bounds check, so callers have to refuse cars of 64 and above
    // first, as both key functions do.
    SlotKeyMemo& memo = memos[entry.car_idx];
    if (!memo.set || memo.car_id != entry.car_id || memo.car_class_id != entry.car_class_id ||
        memo.user_id != entry.user_id || memo.car_number != entry.car_number) {
        memo.set = true;
        memo.car_id = entry.car_id;
        memo.car_class_id = entry.car_class_id;
        memo.car_number = entry.car_number;
        memo.user_id = entry.user_id;
        memo.digest = slot_digest(prefix, entry);
    }
    return memo.digest;
}

// An id of 0 is treated like a missing one.
bool nonzero(const std::optional<std::uint32_t>& v) { return v && *v != 0; }

// Marks a car's crossings before this point as not comparable with later ones.
void break_identity(CarTimingRecord& record) {
    // Crossings already in the bins keep the old epoch, which is how a reader can tell them from
    // those written after the break.
    record.identity_epoch = saturating_inc(record.identity_epoch);
    // The next step starts at this sample, so the crossings it yields are marked not usable even
    // if the car is fine at the end of the step.
    if (record.last_sample) record.last_sample->comparable = false;
    // update_row sets the starting point again at the next eligible row off the pit road.
    record.timed_since.reset();
}

// A row's car's slot keys, found once a frame for both passes over the rows:
// the tracker's kept keys or ones looked up for this frame, not copied per row.
struct RowSlotKeys {
    // Both pointers are borrowed, from the tracker's kept keys or from the frame's looked-up ones,
    // and must not be read after those are replaced or resized.
    const std::optional<core::Sha256Digest>* opponent = nullptr;
    const std::optional<core::Sha256Digest>* traffic = nullptr;
};

// The same as comparing the optionals, without a library call for the 32 bytes
// (three comparisons per car and frame).
bool same_key(const std::optional<core::Sha256Digest>& a, const std::optional<core::Sha256Digest>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // The bytes are copied into words since reading them in place as 64-bit values could break the
    // alignment and aliasing rules. The XORs joined by OR are zero only when all four words agree.
    std::array<std::uint64_t, 4> x;
    std::array<std::uint64_t, 4> y;
    static_assert(sizeof(x) == sizeof(core::Sha256Digest));
    std::memcpy(x.data(), a->data(), sizeof(x));
    std::memcpy(y.data(), b->data(), sizeof(y));
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// What both passes over a row read of it: whether its position can be used
// and its derived distance is the frame's own.
struct RowChecks {
    bool checked = false;
    bool usable = false;
};

RowChecks row_checks(const CarTimingTracker& tracker, const ScoringRow& row, double l) {
    // The order matters: checked first, usable second. Two bools swapped would still compile.
    return RowChecks{passes_derived_check(tracker, row, l), position_usable(row, l)};
}

// Judges only records that exist already; a car's first row is left to update_row. It has to run
// before that, because it compares the row's keys with the ones the record still holds from the
// last frame.
void identity_row(CarTimingTracker& tracker, const ScoringRow& row, const RowSlotKeys& keys, RowChecks checks) {
    auto it = tracker.records.find(row.car_index);
    if (it == tracker.records.end()) return;
    CarTimingRecord& record = it->second;
    const auto& opponent = *keys.opponent;
    const auto& traffic = *keys.traffic;
    const bool trustworthy = checks.usable && checks.checked;
    const bool eligible = !tracker.session_identity || eligible_now(tracker, row.car_index);
    // Not only the change but each frame spent in such a state raises the epoch, so a car standing
    // in the pits keeps breaking its identity until it is back on the road.
    if (!same_key(traffic, record.traffic_slot_key) || !trustworthy || !eligible || row.pit_area ||
        !surface_used(row) || row.pit_road != PitRoadStatus::measured || row.on_pit_road) {
        break_identity(record);
    }
    const bool same_opponent = same_key(opponent, record.opponent_slot_key);
    // Stricter than the test above on the surface: a car off the track stays comparable but is no
    // longer continuous, so going wide costs clean timing without costing usable timing.
    const bool continuous = trustworthy && off_pit_road_measured(row) && !row.pit_area &&
                            row.surface == live::kSurfaceOnTrack && same_opponent;
    if (continuous) return;
    record.continuity_epoch = saturating_inc(record.continuity_epoch);
    if (!same_opponent) {
        // The count is carried into the new record, so it goes on rising for this slot instead of
        // starting over when another opponent takes it.
        const std::uint64_t continuity = record.continuity_epoch;
        record = fresh_record(tracker);
        record.continuity_epoch = continuity;
    }
    // Stored here so that update_row finds equal keys and does not throw away the record a second
    // time.
    record.opponent_slot_key = opponent;
    // This marks the record's own copy of the last crossing; the one stored in the bin keeps its
    // flag and is set apart by its epoch.
    if (record.last_crossing) record.last_crossing->crossing.clean = false;
    if (record.last_sample) record.last_sample->clean = false;
    if (!trustworthy) {
        record.movement_valid = false;
        record.lap_reconciled = false;
    }
    // The side table entry of a car lasts only as long as its continuity.
    tracker.side_table.erase(row.car_index);
}

void identity_pass(CarTimingTracker& tracker, const ScoringSnapshot& snapshot, std::span<const RowSlotKeys> keys) {
    // The snapshot's length is used as it came: this pass runs before the length is checked or
    // compared with the tracker's.
    const double l = snapshot.track_length_m;
    for (std::size_t i = 0; i < snapshot.rows.size(); ++i) {
        const ScoringRow& row = snapshot.rows[i];
        identity_row(tracker, row, keys[i], row_checks(tracker, row, l));
    }
}

// Called after records are removed, so that no side table entry outlives its car's record.
void drop_orphan_side_entries(CarTimingTracker& tracker) {
    std::erase_if(tracker.side_table, [&](const auto& entry) { return !tracker.records.contains(entry.first); });
}

void update_pit_state(CarTimingRecord& record, const ScoringRow& row, double t, bool& pit_exit) {
    // 0 is off the pit road, 1 is on it and 2 is not measured. Only direct changes between 0 and 1
    // count, so a car seen as 0, 2, 1 makes no entry.
    const std::uint8_t state = row.pit_road == PitRoadStatus::measured ? (row.on_pit_road ? 1 : 0) : 2;
    if (row.pit_road == PitRoadStatus::measured) record.pit_observed = true;
    // Entries in the first seconds of a session are cars starting from the pits.
    if (record.pit_state == 0 && state == 1 && t > 10.0) {
        if (record.pit_visit_count < 255) ++record.pit_visit_count;
        // The lap count is the one before this row's step, as the pit state is updated ahead of
        // the movement.
        record.pending_pit_entry = std::pair{t, record.lap_counter};
    }
    if (record.pit_state == 1 && state == 0) {
        // Taking the entry out makes sure it is used for one visit at most. A car that leaves
        // without a noted entry, such as one that started in the pits, gives neither a visit nor a
        // pit exit.
        if (const auto entry = std::exchange(record.pending_pit_entry, std::nullopt)) {
            // Rounded to milliseconds: in at 480.1 and out at 512.3456 gives 32.246 s.
            const double duration = std::round((t - entry->first) * 1000.0) / 1000.0;
            // The first field is true only for a duration between zero and one day. The lap is the
            // one under way at entry: with 7 laps completed it is 8, and a negative result becomes
            // 0.
            record.last_pit_visit = PitVisit{duration >= 0.0 && duration <= 86400.0, duration,
                                             static_cast<std::uint32_t>(std::max(0, saturating_inc(entry->second)))};
            pit_exit = true;
        }
    }
    record.pit_state = state;
}

// `checks` are the row's for the tracker's lap length.
void update_row(CarTimingTracker& tracker, const ScoringRow& row, const RowSlotKeys& keys, RowChecks checks,
                double t) {
    // The steps below build on each other: keys, pit state, step since the last sample, lap count,
    // new sample, speed sampler. The pit state comes early since the slow test and the crossing
    // flags read it, and the sample is replaced late since the step is measured from the old one.
    auto [it, created] = tracker.records.try_emplace(row.car_index);
    CarTimingRecord& record = it->second;
    if (created) record = fresh_record(tracker);
    const auto& opponent = *keys.opponent;
    // identity_row has already brought an existing record's key into line, so a difference is met
    // here for a record created just now.
    if (!same_key(opponent, record.opponent_slot_key)) {
        const std::uint64_t continuity = saturating_inc(record.continuity_epoch);
        record = fresh_record(tracker);
        record.continuity_epoch = continuity;
        record.opponent_slot_key = opponent;
    }
    // Written only after identity_row has compared the old key with the new one; setting it sooner
    // would hide a change.
    record.traffic_slot_key = *keys.traffic;
    record.last_seen_frame = tracker.frame_counter;

    const double l = tracker.track_length;
    // A car reported exactly at the lap length is at the line, which keeps d in [0, l) for the
    // steps below.
    const double d = row.lap_distance_m == l ? 0.0 : row.lap_distance_m;
    // Capped before the cast, so that a count beyond the signed range does not turn negative.
    const auto n = static_cast<std::int32_t>(std::min<std::uint32_t>(row.completed_laps, 0x7FFFFFFF));
    const bool eligible = eligible_now(tracker, row.car_index);
    const bool checked = checks.checked;

    bool pit_exit = false;
    update_pit_state(record, row, t, pit_exit);

    if (!checks.usable) {
        // Without a sample the next usable row starts measuring afresh and does not interpolate
        // across the gap. The crossings in the bins stay.
        record.last_sample.reset();
        record.movement_valid = record.lap_reconciled = record.slow = record.stopped = false;
        if (pit_exit) record.last_pit_exit_lap = static_cast<std::uint32_t>(std::max(0, record.lap_counter));
        // The sampler needs no lap count, so it can go on for a row that was refused only because
        // its laps are unknown.
        run_speed_sampler(tracker, record, row, t, checked);
        return;
    }

    double kept_d = d;
    if (record.last_sample) {
        // Copied, since last_sample is overwritten at the end while this step still describes the
        // old one.
        const LastSample previous = *record.last_sample;
        const double t0 = previous.time;
        const double d0 = previous.distance;
        const double dt = t - t0;
        const double s = wrap_half(d - d0, l);
        // The old sample stays the base, so time adds up: rows 0.02 and 0.04 s after it are passed
        // over, and the one at 0.06 s is measured over the full 0.06 s.
        if (dt > 0.0 && dt < kSameSampleTime) {
            // Too close to the last sample to measure: keep it.
            if (!(s >= -kBackwardJitter && s <= kMaxSpeed * dt)) record.movement_valid = false;
            run_speed_sampler(tracker, record, row, t, checked);
            return;
        }
        const bool jitter = s >= -kBackwardJitter && s < 0.0;
        // A car going from 100 m to 98.5 m has s = -1.5 and is held still with v = 0. Wrapped
        // without this case, v would be almost a whole lap and the step would wipe the bins as a
        // jump.
        const double v = jitter ? 0.0 : wrap_lap(d - d0, l);
        if (jitter) kept_d = d0;
        // A step is believed only over at most 3 s, at no more than 150 m/s and under half a lap,
        // beyond which forward and backward cannot be told apart. Over 0.1 s that allows 15 m.
        if (dt > 0.0 && dt <= 3.0 && v <= kMaxSpeed * dt && v < l / 2.0) {
            record.movement_valid = true;
            const double speed = v / dt;
            const bool slow_now = record.pit_state == 0 && speed < kSlowSpeed;
            // Judged by the distance of this one step, not by speed, and also on the pit road,
            // where slow_now stays false.
            const bool stopped_now = v < kStopStep;
            // record.slow and record.stopped still hold the last step's state, so the epochs rise
            // once when the car becomes slow or stops, not on each step while it stays so.
            if ((slow_now || stopped_now) && !record.slow && !record.stopped) {
                record.identity_epoch = saturating_inc(record.identity_epoch);
                record.continuity_epoch = saturating_inc(record.continuity_epoch);
            }
            bool wrote = false;
            // A step of zero crosses nothing, and the interpolation below divides by v.
            if (v > 0.0) {
                const bool usable_now = record.pit_state == 0 && !row.pit_area && !slow_now && surface_used(row);
                const bool clean_now = usable_now && row.surface == live::kSurfaceOnTrack;
                const bool moving = v >= kStopStep;
                // Both ends of the step have to qualify: usable_now speaks for the end and
                // previous.comparable for the start.
                const bool usable = usable_now && moving && eligible && previous.comparable && checked;
                // Clean asks for more than usable: the track surface itself at both ends and an
                // open competition gate.
                const bool clean = clean_now && moving && previous.clean && checked && tracker.competition_gate_open;
                const double bl = tracker.bin_length;
                // The first boundary strictly beyond d0, up to the last one at or before the end.
                // With 25 m bins, d0 = 40 and v = 40 the step crosses 2 (50 m) and 3 (75 m). A
                // start at exactly 50 m begins with 3, as the step that ended there has already
                // written 2.
                const auto first = static_cast<std::uint64_t>(std::floor(d0 / bl)) + 1;
                const auto last = static_cast<std::uint64_t>(std::floor((d0 + v) / bl));
                for (std::uint64_t k = first; k <= last; ++k) {
                    // On 200 bins of 25 m, a step from 4990 m by 20 m reaches boundary 200, which
                    // is bin 0 of the next lap. Its lap number is raised here because lap_counter
                    // itself goes up only after the loop.
                    const bool wrapped = k >= tracker.bin_count;
                    const std::uint64_t bin = wrapped ? k - tracker.bin_count : k;
                    if (bin >= tracker.bin_count) break;
                    // The time is interpolated as if the speed were constant over the step. With
                    // t0 = 10, dt = 0.5, d0 = 40 and v = 40, the boundary at 50 m was passed at 10
                    // + 0.5 * 10 / 40 = 10.125.
                    BinCrossing crossing{t0 + dt * (static_cast<double>(k) * bl - d0) / v,
                                         record.identity_epoch,
                                         record.continuity_epoch,
                                         wrapped ? saturating_inc(record.lap_counter) : record.lap_counter,
                                         clean,
                                         usable};
                    push_crossing(record.bins[static_cast<std::size_t>(bin)], crossing);
                    record.last_crossing = LastCrossing{bin, crossing};
                    wrote = true;
                }
                // Only a forward step can cross the line; backward jitter near
                // it must not count a lap.
                if (d < d0) record.lap_counter = saturating_inc(record.lap_counter);
            }
            record.stopped = stopped_now;
            // While the car stands, the time of its last crossing moves along with the clock, so a
            // gap taken from it grows instead of freezing. Only the record's copy changes; the bin
            // keeps the measured time.
            if (!wrote && stopped_now && record.last_crossing) {
                record.last_crossing->crossing.time = t;
                record.last_crossing->crossing.clean = false;
                record.last_crossing->crossing.usable = false;
            }
            record.slow = slow_now;
        } else {
            // The step was too long, too fast or not forward in time, so the crossings before it
            // cannot be joined to what follows. They are all dropped and the lap count is taken
            // from the row.
            record.movement_valid = record.lap_reconciled = false;
            for (TrackBin& bin : record.bins) bin = TrackBin{};
            record.last_crossing.reset();
            record.slow = record.stopped = false;
            record.lap_counter = n;
        }
    } else {
        record.lap_counter = n;
    }

    // The row's lap count is trusted only away from the line, where it cannot be out of step with
    // the distance: on a 5000 m lap, between 250 and 4750 m. Nearer the line the tracker's own
    // count stands.
    if (d > 0.05 * l && d < 0.95 * l) {
        // A count that disagrees means laps were miscounted, so continuity is broken and progress
        // is held back until the next measured step.
        if (record.lap_counter != n) {
            record.continuity_epoch = saturating_inc(record.continuity_epoch);
            record.movement_valid = false;
        }
        record.lap_reconciled = true;
        record.lap_counter = n;
    }

    // Marks where uninterrupted timing began. An identity break clears it, and leaving the pits
    // starts it again even if it is still set.
    if (eligible && record.pit_state == 0 && (pit_exit || !record.timed_since)) record.timed_since = TimedPoint{t, d};
    // Taken after the lap count has been settled above, so the exit is filed under the corrected
    // lap.
    if (pit_exit) record.last_pit_exit_lap = static_cast<std::uint32_t>(std::max(0, record.lap_counter));
    const bool steady = checked && record.pit_state == 0 && !record.slow && !record.stopped && !row.pit_area;
    // Stores kept_d, not d: after a jitter step the car stays at its furthest point, so a boundary
    // it has passed is not crossed a second time. The two flags describe the start of the next
    // step.
    record.last_sample = LastSample{t, kept_d, steady && row.surface == live::kSurfaceOnTrack && tracker.competition_gate_open,
                                    steady && eligible && surface_used(row)};
    // Last, because a stop found above may just have raised identity_epoch, and the sampler has to
    // notice that.
    run_speed_sampler(tracker, record, row, t, checked);
}

}  // namespace

// A native distance passes as it is. One derived from a lap fraction passes only if the fractions
// held for this frame give exactly the same number, so a distance that belongs to other fractions
// is refused.
bool passes_derived_distance_check(const std::shared_ptr<const std::vector<live::ChannelCheck>>& fractions,
                                   const ScoringRow& row, double l) {
    if (row.distance_kind == kDistanceNative) return true;
    if (row.distance_kind != kDistanceFromFraction) return false;
    if (!fractions || row.car_index >= 64 || row.car_index >= fractions->size()) return false;
    const ChannelCheck f = (*fractions)[row.car_index];
    if (!f.is_usable()) return false;
    // Repeats the rounding to float, since the row's distance was read from a float. Without it
    // the double product would usually differ in its last digits and the equality would fail.
    return row.lap_distance_m == static_cast<double>(static_cast<float>(static_cast<double>(f.f32()) * l));
}

// ---- inputs from the live frame ------------------------------------------------------

std::optional<TimingFrameIdentity> timing_frame_identity_of(const live::LiveFrame& frame) {
    // A change in any of these fields makes the next update start the tracker again. A missing
    // session number counts as 0 and so looks the same as session 0.
    if (!frame.source) return std::nullopt;
    return TimingFrameIdentity{frame.source_session_key.value, frame.context_id,
                               static_cast<std::uint8_t>(frame.simulator()),
                               frame.session_num ? static_cast<std::uint32_t>(*frame.session_num) : 0};
}

namespace {

// Fields whose reading is not usable keep the row's defaults, and a negative lap count is left
// unknown, so later checks can refuse the row instead of working with a made-up value.
ScoringRow scoring_row_of(const live::PerCarEntry& car, std::uint8_t distance_kind) {
    ScoringRow row;
    row.car_index = car.car_index;
    if (car.lap_completed.is_usable() && car.lap_completed.i32() >= 0) {
        row.laps_tag = kLapsKnown;
        row.completed_laps = static_cast<std::uint32_t>(car.lap_completed.i32());
    }
    if (car.lap_distance_m.is_usable()) {
        row.distance_kind = distance_kind;
        row.lap_distance_m = static_cast<double>(car.lap_distance_m.f32());
    }
    // A missing reading counts as not in the world, so such a car is not timed.
    row.not_in_world = !(car.in_world.is_usable() && car.in_world.u32() == 1);
    row.position_valid = car.position.is_usable();
    if (car.surface.is_usable()) {
        // Capped before narrowing; otherwise a value of 256 would turn into surface 0.
        row.surface = static_cast<std::uint8_t>(std::min<std::uint32_t>(car.surface.u32(), 255));
        row.pit_area = row.surface == live::kSurfaceInPitStall || row.surface == live::kSurfaceApproachingPits;
    }
    if (car.on_pit_road.is_usable()) {
        // Usable but not valid becomes derived, which off_pit_road_measured does not accept.
        row.pit_road = car.on_pit_road.is_valid() ? PitRoadStatus::measured : PitRoadStatus::derived;
        row.on_pit_road = car.on_pit_road.u32() == 1;
    }
    row.is_player = car.is_player;
    if (car.position.is_usable()) row.position = car.position.u32();
    if (car.last_lap_time.is_usable()) {
        row.last_lap_tag = car.last_lap_time.is_valid() ? 0 : 1;
        row.last_lap_s = car.last_lap_time.f32();
    }
    return row;
}

}  // namespace

ScoringSnapshot scoring_snapshot_of(const live::LiveFrame& frame) {
    ScoringSnapshot snapshot;
    const std::vector<live::PerCarEntry>* cars = nullptr;
    std::uint8_t kind = kDistanceNative;
    std::optional<double> time = frame.session_time;
    // The scoring block comes first, and its own time replaces the frame's so that distances and
    // clock belong together. Without it only Le Mans Ultimate frames supply rows, with native
    // distances.
    if (frame.scoring_block) {
        cars = &frame.scoring_block->cars;
        kind = kDistanceFromFraction;
        time = frame.scoring_block->session_time;
    } else if (frame.per_car && frame.simulator() == live::SimulatorKind::lmu) {
        cars = &frame.per_car->cars;
    }
    if (time && std::isfinite(*time)) {
        snapshot.clock_kind = kClockNative;
        snapshot.session_time = *time;
    }
    if (frame.track_length_m) {
        snapshot.track_length_missing = false;
        snapshot.track_length_m = *frame.track_length_m;
    }
    if (frame.session_num) snapshot.scoring_session_id = static_cast<std::uint32_t>(*frame.session_num);
    if (cars) {
        snapshot.rows.reserve(cars->size());
        for (const live::PerCarEntry& car : *cars) snapshot.rows.push_back(scoring_row_of(car, kind));
    }
    return snapshot;
}

std::optional<TimingRoster> timing_roster_of(const live::LiveFrame& frame) {
    TimingRoster roster;
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    // An iRacing driver list, even an empty one, takes precedence; the general roster is used only
    // when there is none. No source at all gives no roster, which is not the same as an empty one.
    if (iracing && iracing->drivers) {
        roster.reserve(iracing->drivers->size());
        for (const live::DriverEntry& driver : *iracing->drivers) {
            if (!driver.car_idx) continue;
            // Built in its place: the entry's texts are copied once.
            roster.emplace_back(*driver.car_idx, driver.user_id, driver.car_id, driver.car_class_id, driver.car_number,
                                driver.is_pace_car, driver.is_spectator, driver.car_path, driver.user_name,
                                driver.class_colour, driver.irating, driver.class_short_name, driver.license,
                                driver.class_est_lap_ms);
        }
        return roster;
    }
    if (!frame.roster) return std::nullopt;
    // Le Mans Ultimate names no car model or driver account: the slot keys,
    // which need them, stay absent.
    for (const live::RosterEntry& entry : frame.roster->entries) {
        TimingRosterEntry out;
        out.car_idx = entry.car_index;
        out.car_number = entry.car_number;
        out.car_class_id = entry.class_key;
        out.user_name = entry.driver_name;
        out.class_colour = entry.class_colour;
        out.class_short_name = entry.class_name;
        roster.push_back(std::move(out));
    }
    return roster;
}

std::shared_ptr<const std::vector<live::ChannelCheck>> lap_fractions_of(const live::LiveFrame& frame) {
    if (!frame.scoring_block) return nullptr;
    // Shares ownership of the whole scoring block while pointing at its fractions, so nothing is
    // copied and the block lives as long as the result is held.
    return std::shared_ptr<const std::vector<live::ChannelCheck>>(frame.scoring_block,
                                                                  &frame.scoring_block->lap_fractions);
}

TimingSession timing_session_of(const TimingRoster& roster) {
    TimingSession session;
    for (const TimingRosterEntry& entry : roster) {
        // Cars of 64 and above have no bit in the mask, and pace cars and spectators are left out.
        // Missing flags count as false.
        if (entry.car_idx >= 64 || entry.is_pace_car.value_or(false) || entry.is_spectator.value_or(false)) continue;
        // The one has to be 64 bits wide, as shifting a plain int by 32 or more is undefined. Cars
        // 0 and 3 give the mask 9.
        session.eligible_cars |= std::uint64_t{1} << entry.car_idx;
    }
    return session;
}

// ---- the tracker -------------------------------------------------------------------

std::size_t CarRecordTable::searched_position(std::uint32_t car) const {
    // Relies on the entries being sorted by car. The number of entries stands for "not found".
    const auto it = lower(car);
    return it != entries_.end() && it->first == car ? static_cast<std::size_t>(it - entries_.begin()) : entries_.size();
}

void CarRecordTable::reindex() {
    // A slot holds the position plus one, so 0 can mean that the car has no record. Cars 3 and 7
    // alone give slot 3 the value 1 and slot 7 the value 2.
    slot_.fill(0);
    // In car order the cars below 128 come first, so their positions are below 128 too.
    for (std::size_t i = 0; i < entries_.size() && entries_[i].first < kIndexed; ++i) {
        slot_[entries_[i].first] = static_cast<std::uint16_t>(i + 1);
    }
}

CarTimingRecord& CarRecordTable::at(std::uint32_t car) {
    const std::size_t i = position(car);
    if (i == entries_.size()) throw std::out_of_range("no timing record for the car");
    return entries_[i].second;
}

const CarTimingRecord& CarRecordTable::at(std::uint32_t car) const {
    const std::size_t i = position(car);
    if (i == entries_.size()) throw std::out_of_range("no timing record for the car");
    return entries_[i].second;
}

std::pair<CarRecordTable::iterator, bool> CarRecordTable::try_emplace(std::uint32_t car) {
    // A record is several hundred bytes: a car that has one, every car of
    // every frame but the first, does not have a default one made and dropped.
    const std::size_t found = position(car);
    if (found != entries_.size()) return {entries_.begin() + static_cast<std::ptrdiff_t>(found), false};
    return emplace(car, CarTimingRecord{});
}

std::pair<CarRecordTable::iterator, bool> CarRecordTable::emplace(std::uint32_t car, CarTimingRecord record) {
    const std::size_t found = position(car);
    // An existing record wins and the one passed in is dropped, as with a standard map.
    if (found != entries_.size()) return {entries_.begin() + static_cast<std::ptrdiff_t>(found), false};
    // A full field from the start: the block is not moved for each new car.
    if (entries_.capacity() == 0) entries_.reserve(64);
    const auto at = lower(car);
    // Kept as an offset, because the insertion may move the block and would leave the iterator
    // dangling.
    const std::ptrdiff_t index = at - entries_.begin();
    entries_.emplace(at, car, std::move(record));
    // The records behind the new one have all moved up by one, so their slots have to be written
    // again.
    reindex();
    return {entries_.begin() + index, true};
}

void CarRecordTable::clear() {
    entries_.clear();
    // The index has to go with the entries; a slot left behind would point at a position that no
    // longer exists.
    slot_.fill(0);
}

void reset_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                      double track_length) {
    // The fractions belong to the current frame, not to the timing being dropped, and the row
    // checks after the reset still need them.
    auto fractions = std::move(tracker.fraction_frame);
    tracker = CarTimingTracker{};
    tracker.fraction_frame = std::move(fractions);
    tracker.frame_identity = frame_identity;
    tracker.track_length = track_length;
    // Bins are about 25 m long, with at least 1 and at most 400 of them: 5000 m gives 200 bins of
    // 25 m, 12000 m gives 400 of 30 m. The length has to be finite and not negative for the cast;
    // the update checks this before it calls here.
    tracker.bin_count = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::floor(track_length / 25.0)), 1, 400);
    tracker.bin_length = track_length / static_cast<double>(tracker.bin_count);
}

namespace {

// The rows' slot keys: the tracker's kept keys while `shared` is the roster
// they were made for, else looked up in the roster into `looked_up`. The
// table holds as many rows as the tracker times.
using RowKeyTable = std::array<RowSlotKeys, kMaxTimedRows>;
using LookedUpKeys = std::vector<std::pair<std::optional<core::Sha256Digest>, std::optional<core::Sha256Digest>>>;

// Fills keys[i] for rows[i]. The table has a fixed size, so the caller must have refused a
// snapshot with more than kMaxTimedRows rows.
void row_slot_keys(CarTimingTracker& tracker, const std::vector<ScoringRow>& rows,
                   const std::optional<TimingRoster>& roster, const SharedRoster* shared, RowKeyTable& keys,
                   LookedUpKeys& looked_up) {
    // The roster is indexed only when a key is looked up in it.
    std::optional<RosterIndex> entries;
    const auto index = [&]() -> const RosterIndex& {
        if (!entries) entries.emplace(roster);
        return *entries;
    };
    // A new roster handle renews all kept keys at once; while the handle stays the same, no key is
    // looked up for the cars the table covers.
    if (shared && !shared->same_handle(tracker.keyed_roster)) {
        for (std::uint32_t car = 0; car < tracker.opponent_keys.size(); ++car) {
            tracker.opponent_keys[car] = opponent_slot_key(index(), car);
            tracker.traffic_keys[car] = traffic_slot_key(index(), car);
        }
        tracker.keyed_roster = *shared;
    }
    // Cars beyond the kept table, and every car when there is no shared roster, are looked up anew
    // each frame.
    const auto kept = [&](std::uint32_t car) { return shared && car < tracker.opponent_keys.size(); };
    // Sized before any pointer into it is taken.
    if (!std::ranges::all_of(rows, kept, &ScoringRow::car_index)) looked_up.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t car = rows[i].car_index;
        if (kept(car)) {
            keys[i] = RowSlotKeys{&tracker.opponent_keys[car], &tracker.traffic_keys[car]};
            continue;
        }
        looked_up[i] = {opponent_slot_key(index(), car), traffic_slot_key(index(), car)};
        // These pointers hold only because looked_up already has its final size.
        keys[i] = RowSlotKeys{&looked_up[i].first, &looked_up[i].second};
    }
}

void update_car_timing_for(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                           const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                           const SharedRoster* shared) {
    const auto& rows = snapshot.rows;
    // Two rows for one car would update the same record twice in a frame, and more rows than the
    // limit would overrun the key table. Either way no row can be matched reliably, so all records
    // go.
    if (rows.size() > kMaxTimedRows || !distinct_indices(rows, [](const ScoringRow& row) { return row.car_index; })) {
        tracker.records.clear();
        tracker.side_table.clear();
        return;
    }
    // A record of a car the rows no longer have is dropped. The cars are
    // distinct, so there is none when every record's car is among the rows,
    // which the table's positions tell without reading the records.
    const auto with_record = std::ranges::count_if(
        rows, [&](const ScoringRow& row) { return tracker.records.contains(row.car_index); });
    if (static_cast<std::size_t>(with_record) != tracker.records.size()) {
        // The rows' cars once, not a search of the rows per record.
        std::bitset<256> scored;
        for (const ScoringRow& row : rows) {
            if (row.car_index < scored.size()) scored.set(row.car_index);
        }
        // Cars beyond the bit set are rare enough to be searched for in the rows one by one.
        tracker.records.erase_if([&](const auto& entry) {
            return entry.first < scored.size() ? !scored.test(entry.first)
                                               : row_of_car(rows, entry.first) == nullptr;
        });
    }
    drop_orphan_side_entries(tracker);

    RowKeyTable keys;
    LookedUpKeys looked_up;
    row_slot_keys(tracker, rows, roster, shared, keys, looked_up);
    const std::span<const RowSlotKeys> row_keys(keys.data(), rows.size());

    const double t = snapshot.session_time;
    const bool clock_usable =
        (snapshot.clock_kind == kClockNative || snapshot.clock_kind == kClockDerived) && std::isfinite(t) && t >= 0.0;
    const double l = snapshot.track_length_m;
    // The limits also protect the bin setup, which divides by and casts this length.
    const bool length_usable = !snapshot.track_length_missing && std::isfinite(l) && l >= 1.0 && l <= 100000.0;
    // The usual frame: the same session and lap, a later clock. Each row's
    // identity is judged and its record updated in one visit, the record read
    // once a frame instead of once per pass; no other row's record is touched
    // by either, so the order of the two passes is kept for every record.
    if (clock_usable && length_usable && frame_identity == tracker.frame_identity && l == tracker.track_length &&
        tracker.bin_count != 0 && !(tracker.clock_valid && t <= tracker.last_session_time)) {
        tracker.clock_valid = true;
        tracker.last_session_time = t;
        // Stops at the maximum instead of wrapping to a number that older stamps may carry.
        if (tracker.frame_counter != std::numeric_limits<std::uint32_t>::max()) ++tracker.frame_counter;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const RowChecks checks = row_checks(tracker, rows[i], l);
            identity_row(tracker, rows[i], row_keys[i], checks);
            update_row(tracker, rows[i], row_keys[i], checks, t);
        }
        // Every record is of a row's car, and each row's record was just seen.
        return;
    }

    // Runs before the clock and length are acted on, so a change of car or a visit to the pits
    // breaks the identity even in a frame that is not timed.
    identity_pass(tracker, snapshot, row_keys);
    if (!clock_usable) {
        // Without a clock nothing can be measured. Dropping the sample stops the next frame from
        // interpolating across this one, while the crossings already in the bins stay.
        for (auto& [car, record] : tracker.records) {
            record.continuity_epoch = saturating_inc(record.continuity_epoch);
            record.last_sample.reset();
            if (record.last_crossing) record.last_crossing->crossing.clean = false;
        }
        return;
    }
    if (!length_usable) {
        // A length that cannot be used empties the tracker except for the fractions. The session
        // identity, the gate and the kept keys go as well, so the row keys must not be read after
        // this.
        auto fractions = std::move(tracker.fraction_frame);
        tracker = CarTimingTracker{};
        tracker.fraction_frame = std::move(fractions);
        return;
    }
    // Saved because a reset puts the whole tracker back to its defaults, while these two are set
    // from outside and hold across a restart of the timing.
    const auto keep_session = tracker.session_identity;
    const bool keep_gate = tracker.competition_gate_open;
    const auto reset = [&] {
        // The rows' keys point into the kept keys, which belong to the roster,
        // not to the timing being reset.
        SharedRoster keyed = std::move(tracker.keyed_roster);
        const auto opponent_keys = tracker.opponent_keys;
        const auto traffic_keys = tracker.traffic_keys;
        reset_car_timing(tracker, frame_identity, l);
        tracker.keyed_roster = std::move(keyed);
        tracker.opponent_keys = opponent_keys;
        tracker.traffic_keys = traffic_keys;
    };
    if (frame_identity != tracker.frame_identity || l != tracker.track_length || tracker.bin_count == 0) {
        // Also taken by a tracker that has not been set up yet, whose bin_count is 0.
        reset();
    } else if (tracker.clock_valid && t == tracker.last_session_time) {
        // The same clock time again is a repeated frame: the identity pass has run, but there is
        // no step to measure.
        return;
    } else if (tracker.clock_valid && t < tracker.last_session_time) {
        // A clock that ran backwards makes every stored time lie in the future, so the timing
        // starts over.
        reset();
    }
    tracker.session_identity = keep_session;
    tracker.competition_gate_open = keep_gate;
    tracker.clock_valid = true;
    tracker.last_session_time = t;
    if (tracker.frame_counter != std::numeric_limits<std::uint32_t>::max()) ++tracker.frame_counter;

    for (std::size_t i = 0; i < rows.size(); ++i) {
        update_row(tracker, rows[i], row_keys[i], row_checks(tracker, rows[i], l), t);
    }

    // Each row's record was just stamped with this frame, so an older stamp means that the car had
    // no row.
    if (tracker.records.erase_if(
            [&](const auto& entry) { return entry.second.last_seen_frame != tracker.frame_counter; }) != 0) {
        drop_orphan_side_entries(tracker);
    }
}

}  // namespace

void update_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                       const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster) {
    // With no shared handle there is nothing to tell whether the roster changed, so the slot keys
    // are looked up for each call.
    update_car_timing_for(tracker, frame_identity, snapshot, roster, nullptr);
}

void update_car_timing(CarTimingTracker& tracker, const std::optional<TimingFrameIdentity>& frame_identity,
                       const ScoringSnapshot& snapshot, const SharedRoster& roster) {
    update_car_timing_for(tracker, frame_identity, snapshot, roster.get(), &roster);
}

void set_competition_gate(CarTimingTracker& tracker, bool open) {
    // Only a change of the gate breaks the timing; setting the same value again does nothing. On a
    // change the last sample loses its clean flag too, as the next step would begin under the old
    // setting and end under the new one.
    if (open != tracker.competition_gate_open) {
        for (auto& [car, record] : tracker.records) {
            record.continuity_epoch = saturating_inc(record.continuity_epoch);
            if (record.last_sample) record.last_sample->clean = false;
            if (record.last_crossing) record.last_crossing->crossing.clean = false;
        }
    }
    tracker.competition_gate_open = open;
}

// Keeps only pair states stamped with the current frame, so it belongs after the update that
// raises the counter and after the pairs of this frame have been stamped.
void prune_pair_states(CarTimingTracker& tracker) {
    tracker.pair_states.erase_if(
        [&](const auto& entry) { return entry.second.frame_stamp != tracker.frame_counter; });
}

// ---- lookups -------------------------------------------------------------------------

const BinCrossing* crossing_at_or_before(const std::vector<TrackBin>& bins, std::uint64_t bin, double t) {
    if (bin >= bins.size()) return nullptr;
    const TrackBin& b = bins[static_cast<std::size_t>(bin)];
    const BinCrossing* best = nullptr;
    for (std::size_t i = 0; i < b.count; ++i) {
        // With equal times the one written later wins.
        if (b.crossings[i].time <= t && (!best || b.crossings[i].time >= best->time)) best = &b.crossings[i];
    }
    return best;
}

const BinCrossing* crossing_of_lap(const std::vector<TrackBin>& bins, std::uint64_t bin, std::int32_t lap) {
    if (bin >= bins.size()) return nullptr;
    const TrackBin& b = bins[static_cast<std::size_t>(bin)];
    const BinCrossing* best = nullptr;
    for (std::size_t i = 0; i < b.count; ++i) {
        if (b.crossings[i].lap == lap && (!best || b.crossings[i].time >= best->time)) best = &b.crossings[i];
    }
    return best;
}

std::optional<SameLapCrossings> same_lap_crossings(const CarTimingTracker& tracker, std::uint32_t car_a,
                                                   std::uint32_t car_b) {
    const auto a = tracker.records.find(car_a);
    const auto b = tracker.records.find(car_b);
    if (a == tracker.records.end() || b == tracker.records.end() || !b->second.last_crossing) return std::nullopt;
    const LastCrossing& last = *b->second.last_crossing;
    // Looks for car a at the point car b passed last, in the same lap. If b passed it at 300.0 and
    // a at 298.5, the two are 1.5 s apart. If a has not been there in that lap, or its crossing
    // has dropped out of the bin, there is no result.
    const BinCrossing* match = crossing_of_lap(a->second.bins, last.bin, last.crossing.lap);
    if (!match) return std::nullopt;
    return SameLapCrossings{*match, last.crossing, last.bin};
}

const ScoringRow* row_of_car(const std::vector<ScoringRow>& rows, std::uint32_t car) {
    const auto it = std::ranges::find(rows, car, &ScoringRow::car_index);
    return it == rows.end() ? nullptr : &*it;
}

std::optional<double> tracked_progress(const CarTimingTracker& tracker, const ScoringRow& row, double t,
                                       double track_length) {
    const auto it = tracker.records.find(row.car_index);
    if (it == tracker.records.end()) return std::nullopt;
    const CarTimingRecord& record = it->second;
    if (!record.last_sample || !record.movement_valid || !record.lap_reconciled) return std::nullopt;
    // The sample has to be from this moment: less than 0.05 s old and not later than t. Written as
    // a negation so that a NaN time is refused too.
    if (!(t - record.last_sample->time < kSameSampleTime) || record.last_sample->time > t) return std::nullopt;
    if (row.not_in_world || !row.position_valid) return std::nullopt;
    // Seven laps and 2500 m of a 5000 m lap give 7.5. The distance is the sample's, which jitter
    // does not move back.
    return record.lap_counter + record.last_sample->distance / track_length;
}

bool car_is_slow(const CarTimingTracker& tracker, std::uint32_t car) {
    const auto it = tracker.records.find(car);
    return it != tracker.records.end() && it->second.slow;
}

std::optional<PitExitLap> last_pit_exit_lap(const CarTimingRecord& record) {
    // While the car is on the pit road, or its state is not measured, its last exit is not
    // reported.
    if (record.pit_state != 0 || !record.last_pit_exit_lap) return std::nullopt;
    // The second value tells whether the car is still on the lap it left the pits on. The sign is
    // tested first because a negative count would turn into a huge unsigned one.
    return PitExitLap{*record.last_pit_exit_lap,
                      record.lap_counter >= 0 && *record.last_pit_exit_lap == static_cast<std::uint32_t>(record.lap_counter)};
}

std::optional<PitExitLap> last_pit_exit_lap(const CarTimingTracker& tracker, std::uint32_t car) {
    const auto it = tracker.records.find(car);
    return it == tracker.records.end() ? std::nullopt : last_pit_exit_lap(it->second);
}

std::optional<PitVisit> last_pit_visit(const CarTimingTracker& tracker, std::uint32_t car) {
    const auto it = tracker.records.find(car);
    return it == tracker.records.end() ? std::nullopt : it->second.last_pit_visit;
}

std::optional<double> race_progress(const CarTimingTracker& tracker, const ScoringRow& row, double track_length) {
    if (row.laps_tag != kLapsKnown || !distance_usable(row, track_length)) return std::nullopt;
    const double d = row.lap_distance_m == track_length ? 0.0 : row.lap_distance_m;
    const auto it = tracker.records.find(row.car_index);
    // The tracker's count is preferred once the car has a sample, since the row's own count may be
    // one off near the line.
    const double laps = it != tracker.records.end() && it->second.last_sample
                            ? static_cast<double>(it->second.lap_counter)
                            : static_cast<double>(row.completed_laps);
    return laps + d / track_length;
}

std::optional<double> plausible_progress(const ScoringRow& row, double previous_progress, double track_length,
                                         double dt) {
    if (!position_usable(row, track_length)) return std::nullopt;
    const double f = row.lap_distance_m / track_length;
    const double p = static_cast<double>(row.completed_laps) + f;
    // Near the line the lap count may be one off, either way.
    const std::array<double, 3> candidates{p, p - 1.0, p + 1.0};
    // Only within 5 % of the line are the neighbouring lap counts tried. With a previous progress
    // of 5.99, a row of 5 laps and f = 0.01, a 5000 m lap and dt = 1, 5.01 would be a step back of
    // 4900 m, while 6.01 is 100 m ahead and is taken.
    const std::size_t tried = f >= 0.95 || f <= 0.05 ? 3 : 1;
    std::optional<double> best;
    for (std::size_t i = 0; i < tried; ++i) {
        const double c = candidates[i];
        const double moved = (c - previous_progress) * track_length;
        // The move may be up to 2 m back, or 2 m more than the top speed allows, to leave room for
        // noise in the distance.
        if (c < 0.0 || moved < -2.0 || moved > kMaxSpeed * dt + 2.0) continue;
        if (!best || std::abs(c - previous_progress) < std::abs(*best - previous_progress)) best = c;
    }
    return best;
}

// The mean speed over the sampler's ring, given only with at least two points that span about a
// quarter of a second and a newest one under 0.2 s old. An identity break since the sampler last
// ran makes the window invalid.
std::optional<double> window_speed(const CarTimingRecord& record, double now) {
    const SpeedSampler& s = record.speed_sampler;
    if (!s.last_point || now < s.last_point->time || s.count < 2 || s.epoch != record.identity_epoch) {
        return std::nullopt;
    }
    const TimedPoint oldest = s.ring[0];
    const TimedPoint newest = s.ring[s.count - 1];
    if (newest.time > now || !(now - newest.time < 0.2) || newest.time - oldest.time < 0.249999999) return std::nullopt;
    const double speed = (newest.distance - oldest.distance) / (newest.time - oldest.time);
    if (!std::isfinite(speed) || speed < 0.0 || speed > kMaxSpeed) return std::nullopt;
    // When the last two rows show no movement the car stands, though the average over the window
    // is still positive for a while.
    if (s.instant_speed && *s.instant_speed == 0.0) return 0.0;
    return speed;
}

namespace {

// `entry` is the car's sole roster entry, or none.
std::optional<core::Sha256Digest> traffic_key_of(const TimingRosterEntry* entry, std::uint32_t car) {
    // Needs only a car id, so pace cars and entries without a user still get a traffic key, unlike
    // an opponent key.
    if (!entry || car > 63 || !nonzero(entry->car_id)) return std::nullopt;
    thread_local SlotKeyMemos memos;
    return memoised_slot_digest(memos, "divuved-traffic-slot-v1", *entry);
}

std::optional<core::Sha256Digest> opponent_key_of(const TimingRosterEntry* entry, std::uint32_t car) {
    // A user id of -1 is refused, but an absent one is not: it goes into the digest as None.
    if (!entry || car >= 64 || entry->is_pace_car.value_or(false) || entry->is_spectator.value_or(false) ||
        entry->user_id == -1 || !nonzero(entry->car_id) || !nonzero(entry->car_class_id)) {
        return std::nullopt;
    }
    // Each kind of key has its own memos, because the comparison leaves out the prefix and a
    // shared table would return the other kind's digest. One set per thread needs no lock.
    thread_local SlotKeyMemos memos;
    return memoised_slot_digest(memos, "divuved-opponent-slot-v1", *entry);
}

}  // namespace

std::optional<core::Sha256Digest> traffic_slot_key(const std::optional<TimingRoster>& roster, std::uint32_t car) {
    return traffic_key_of(sole_entry(roster ? &*roster : nullptr, car), car);
}

std::optional<core::Sha256Digest> opponent_slot_key(const std::optional<TimingRoster>& roster, std::uint32_t car) {
    return opponent_key_of(sole_entry(roster ? &*roster : nullptr, car), car);
}

// Holds pointers into the roster, which has to outlive the index and stay unchanged. One pass over
// it replaces a search per car.
RosterIndex::RosterIndex(const std::optional<TimingRoster>& roster) : roster_(roster ? &*roster : nullptr) {
    if (!roster_) return;
    for (const TimingRosterEntry& entry : *roster_) {
        if (entry.car_idx >= kIndexed) continue;
        // The first entry stays in place and later ones only set the repeated mark, so first() can
        // still answer where sole() refuses.
        if (first_[entry.car_idx]) {
            repeated_.set(entry.car_idx);
        } else {
            first_[entry.car_idx] = &entry;
        }
    }
}

const TimingRosterEntry* RosterIndex::first(std::uint32_t car) const {
    if (car < kIndexed) return first_[car];
    if (!roster_) return nullptr;
    const auto it = std::ranges::find(*roster_, car, &TimingRosterEntry::car_idx);
    return it == roster_->end() ? nullptr : &*it;
}

const TimingRosterEntry* RosterIndex::sole(std::uint32_t car) const {
    // A repeated car gives null, the same answer sole_entry gives for the cars beyond the table.
    if (car < kIndexed) return repeated_.test(car) ? nullptr : first_[car];
    return sole_entry(roster_, car);
}

std::optional<core::Sha256Digest> traffic_slot_key(const RosterIndex& roster, std::uint32_t car) {
    return traffic_key_of(roster.sole(car), car);
}

std::optional<core::Sha256Digest> opponent_slot_key(const RosterIndex& roster, std::uint32_t car) {
    return opponent_key_of(roster.sole(car), car);
}

std::optional<core::Sha256Digest> opponent_slot_key(const CarTimingTracker& tracker,
                                                    const std::optional<TimingRoster>& roster,
                                                    const RosterIndex& index, std::uint32_t car) {
    // The kept keys are the ones of the very roster the tracker holds (a
    // shared roster never changes), or all none with no roster held.
    if (car < tracker.opponent_keys.size() && &tracker.keyed_roster.get() == &roster) {
        return tracker.opponent_keys[car];
    }
    // Reached for cars beyond the kept table and for a roster other than the one the keys were
    // made from.
    return opponent_slot_key(index, car);
}

}  // namespace zv::readout

namespace zv::readout {

namespace {

// Needles have to be in lower case with a space for a path separator, because the path is brought
// into that form before the search. A needle with a space in it matches across a folder boundary.
struct MakeNeedle {
    std::string_view needle;
    std::string_view abbreviation;
};

// Earlier needles win: "mercedesamg" is a Mercedes, "amvantage" an Aston.
constexpr MakeNeedle kMakeTable[] = {
    {"porsche", "POR"}, {"bmw", "BMW"}, {"ferrari", "FER"}, {"mclaren", "MCL"}, {"mercedes", "MER"},
    {"amvantage", "AST"}, {"amvalkyrie", "AST"}, {"astonmartin", "AST"}, {"aston", "AST"}, {"amg", "MER"},
    {"audi", "AUD"}, {"cadillac", "CAD"}, {"acura", "ACU"}, {"lamborghini", "LAM"}, {"mustang", "FOR"},
    {"ford", "FOR"}, {"fr500", "FOR"}, {"specracer", "FOR"}, {"corvette", "CHE"}, {"vette", "CHE"},
    {"c6r", "CHE"}, {"chevy", "CHE"}, {"chevrolet", "CHE"}, {"camaro", "CHE"}, {"impala", "CHE"},
    {"silverado", "CHE"}, {"cruze", "CHE"}, {"williams", "WIL"}, {"toyota", "TOY"}, {"camry", "TOY"},
    {"supra", "TOY"}, {"tundra", "TOY"}, {"corolla", "TOY"}, {"lexus", "LEX"}, {"mazda", "MAZ"},
    {"mx5", "MAZ"}, {"honda", "HON"}, {"hpd", "HPD"}, {"hyundai", "HYU"}, {"nissan", "NIS"},
    {"lotus", "LOT"}, {"superformulalights", "SFL"}, {"dallara", "DAL"}, {"ligier", "LIG"}, {"oreca", "ORE"},
    {"radical", "RAD"}, {"alpine", "ALP"}, {"peugeot", "PEU"}, {"bentley", "BEN"}, {"ktm", "KTM"},
    {"renault", "REN"}, {"subaru", "SUB"}, {"volkswagen", "VW"}, {"vwbeetle", "VW"}, {"jetta", "VW"},
    {"kia", "KIA"}, {"dodge", "DOD"}, {"genesis", "GEN"}, {"alfa", "ALF"}, {"holden", "HOL"},
    {"caterham", "CAT"}, {"pontiac", "PON"}, {"solstice", "PON"}, {"buick", "BUI"}, {"trucks ram", "RAM"},
    {"ruf", "RUF"}, {"raygr", "RAY"}, {"skipbarber", "SKI"}, {"rt2000", "SKI"}, {"usf2000", "TAT"},
    {"indypro", "TAT"}, {"tatuus", "TAT"}, {"formulair04", "FF4"}, {"crosscar", "FIA"}, {"formulavee", "VEE"},
    {"glickenhaus", "GLI"}, {"isotta", "ISO"}, {"vanwall", "VAN"}, {"ginetta", "GIN"}, {"duqueine", "DUQ"},
};
// The array takes its size from the list, so this stops the build when an entry is lost or added
// without notice.
static_assert(std::size(kMakeTable) == 80);

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string_view> make_of_path(std::string_view car_path) {
    std::string text = ascii_lower(car_path);
    std::ranges::replace(text, '\\', ' ');
    std::ranges::replace(text, '/', ' ');
    // The first needle in table order wins, not the longest or the leftmost in the path. The
    // result views a string literal and so stays valid after the text is gone.
    for (const MakeNeedle& make : kMakeTable) {
        if (text.find(make.needle) != std::string::npos) return make.abbreviation;
    }
    return std::nullopt;
}

// The makes of the car paths last asked for: a field has a few car models, and
// the 80 needles are searched for each car of every frame otherwise. The whole
// path is the key, so a kept answer is the one the search would give.
struct MakeMemo {
    std::string path;
    // A path with no known make is remembered as well, so it is not searched again in each frame.
    std::optional<std::string_view> make;
};
inline constexpr std::size_t kMakeMemos = 64;

}  // namespace

std::optional<std::string> make_abbreviation(const std::optional<std::string>& car_path) {
    if (!car_path) return std::nullopt;
    thread_local std::vector<MakeMemo> memos;
    auto it = std::ranges::find(memos, *car_path, &MakeMemo::path);
    if (it == memos.end()) {
        // The list is emptied when full, which bounds its memory; the only cost is searching
        // again.
        if (memos.size() == kMakeMemos) memos.clear();
        memos.push_back(MakeMemo{*car_path, make_of_path(*car_path)});
        // Taken anew, since both clearing and appending can invalidate the earlier iterator.
        it = memos.end() - 1;
    }
    if (!it->make) return std::nullopt;
    return std::string(*it->make);
}

TyreClass tyre_class(const std::optional<TimingRoster>& roster, std::span<const CarCompound> per_car,
                     std::span<const TyreCompoundName> compounds, std::int64_t car,
                     std::optional<std::uint32_t> player_car) {
    return tyre_class(RosterIndex(roster), per_car, compounds, car, player_car);
}

TyreClass tyre_class(const RosterIndex& roster, std::span<const CarCompound> per_car,
                     std::span<const TyreCompoundName> compounds, std::int64_t car,
                     std::optional<std::uint32_t> player_car) {
    // The range is tested before the cast, as a negative car would become a large unsigned index.
    if (!player_car || car < 0 || car >= 128) return TyreClass::other;
    const TimingRosterEntry* entry = roster.first(static_cast<std::uint32_t>(car));
    const TimingRosterEntry* player = roster.first(*player_car);
    // The compound names are applied only to cars with the same car id as the player's; the others
    // get no class.
    if (!entry || !player || !entry->car_id || !player->car_id || *entry->car_id != *player->car_id) {
        return TyreClass::other;
    }
    if (static_cast<std::size_t>(car) >= per_car.size() || per_car[static_cast<std::size_t>(car)].unknown) {
        return TyreClass::other;
    }
    const std::uint8_t index = per_car[static_cast<std::size_t>(car)].index;
    const TyreCompoundName* compound = nullptr;
    for (const TyreCompoundName& c : compounds) {
        if (c.index != index) continue;
        // Two names for one index leave the choice open, so neither is used.
        if (compound) return TyreClass::other;
        compound = &c;
    }
    if (!compound) return TyreClass::other;
    const std::string name = ascii_lower(compound->name);
    // Wet is decided before the dry compounds are counted, so a wet tyre is recognised even when
    // there is only one dry kind.
    if (name.find("wet") != std::string::npos) return TyreClass::wet;
    const auto dry = std::ranges::count_if(
        compounds, [](const TyreCompoundName& c) { return ascii_lower(c.name).find("wet") == std::string::npos; });
    // A single dry compound has nothing to be softer or harder than. With "Hard" and "Wet" in the
    // list, a car on "Hard" gets other; with "Soft" and "Hard" it would get hard.
    if (dry == 1) return TyreClass::other;
    if (name.find("soft") != std::string::npos) return TyreClass::soft;
    if (name.find("medium") != std::string::npos) return TyreClass::medium;
    if (name.find("hard") != std::string::npos) return TyreClass::hard;
    return TyreClass::other;
}

}  // namespace zv::readout
