/*
 * Judges whether a measured gap between the player and a class neighbour still holds.
 * publish_class_neighbour_view stores a view in a shared slot under its lock and carries over how
 * long each sample has been held, so that publishing a sample again doesn't make it younger.
 * class_neighbour_reading turns one reading into seconds or laps with a deadline, or into a reason
 * for having none, and relies on reading_matches_frame to compare it with the current scoring.
 * check_class_gap_reading stands apart: it tests a window of samples for a steady drop below a
 * threshold and uses no shared state.
 */
#include "overlays/runtime_gaps.hpp"

#include <algorithm>
#include <cmath>

namespace zv::overlays {

namespace {

constexpr double kGapConsistency = 0.0011;
constexpr std::uint32_t kLastBin = 399;
// Just under a quarter of a second, so a span that floating point rounds slightly below 0.25 still
// counts.
constexpr double kMinimumSpan = 0.249999999;
constexpr double kFreshStepMs = 200.0;

// The gap agrees with the crossings it was measured from, and was observed
// after it was taken, at a point of this run.
bool consistent(const ClassGapSample& s, double start_time) {
    // With the leader crossing at 100.0 and the chaser at 101.5, a gap of 1.501 passes and 1.502
    // does not. A NaN gap or sample time fails too, because comparisons with NaN are false.
    return std::abs(s.gap - (s.chasing_time - s.leading_time)) <= kGapConsistency &&
           std::isfinite(s.observation_time) && s.sample_time <= s.observation_time &&
           s.chasing_time <= s.observation_time && s.bin <= kLastBin && std::isfinite(s.leading_time) &&
           std::isfinite(s.chasing_time) && s.leading_time <= s.chasing_time && s.leading_time >= start_time &&
           s.chasing_time >= start_time;
}

constexpr double kFreshSampleMs = 200.0;

// A pit status that was not measured counts as a no, whatever the other flags say.
bool on_track_off_pit_road(const ScoringRow& row) {
    return row.pit_road == PitRoadStatus::measured && !row.on_pit_road && !row.pit_area &&
           row.surface == live::kSurfaceOnTrack;
}

// The result points into the roster and is valid only as long as that is.
const TimingRosterEntry* roster_entry(const std::optional<TimingRoster>& roster, std::uint32_t car) {
    if (!roster) return nullptr;
    const auto it = std::ranges::find(*roster, car, &TimingRosterEntry::car_idx);
    return it == roster->end() ? nullptr : &*it;
}

}  // namespace

// Checks a reading in steps: the neighbour is still the same entry and in the viewed class, both
// cars are on track on a native clock, the sample is fresh, and both positions are plausible.
// Last, the distance between the cars must fit the kind of reading. Anything missing refuses the
// reading.
bool reading_matches_frame(const ClassNeighbourReading& reading, const ClassNeighbourView& view,
                           const ScoringSnapshot& snapshot, const std::optional<TimingRoster>& roster,
                           const std::shared_ptr<const std::vector<live::ChannelCheck>>& fraction_frame) {
    const auto key = opponent_slot_key(roster, reading.neighbour_car);
    const TimingRosterEntry* entry = roster_entry(roster, reading.neighbour_car);
    if (!key || *key != reading.neighbour_key || !entry || entry->car_class_id != view.class_id) return false;

    const ScoringRow* player = row_of_car(snapshot.rows, view.player_car);
    const ScoringRow* neighbour = row_of_car(snapshot.rows, reading.neighbour_car);
    if (!player || !player->is_player || !neighbour) return false;
    if (!on_track_off_pit_road(*player) || !on_track_off_pit_road(*neighbour) || snapshot.clock_kind != kClockNative) {
        return false;
    }
    // Written as a negation so that NaN is refused along with a sample from the future. The age is
    // rounded up to whole milliseconds: 0.1985 s gives 199 and passes, 0.1992 s gives 200 and does
    // not.
    const double age = snapshot.session_time - reading.sample_time;
    if (!(age >= 0.0) || std::ceil(age * 1000.0) >= kFreshSampleMs) return false;
    const double l = view.track_length;
    if (!passes_derived_distance_check(fraction_frame, *player, l) ||
        !passes_derived_distance_check(fraction_frame, *neighbour, l)) {
        return false;
    }
    const auto player_now = plausible_progress(*player, reading.player_progress, l, age);
    const auto neighbour_now = plausible_progress(*neighbour, reading.neighbour_progress, l, age);
    if (!player_now || !neighbour_now) return false;

    // The subtraction is turned by direction so that a neighbour on the expected side gives a
    // positive distance, in laps. A reading in seconds needs less than one lap; a reading in laps
    // needs the same whole number, so 2.3 fits 2 laps and 3.0 does not.
    const double d = reading.direction == 1 ? *neighbour_now - *player_now : *player_now - *neighbour_now;
    switch (reading.kind) {
        case ClassReadingKind::seconds:
            return std::isfinite(d) && d > 0.0 && d < 1.0;
        case ClassReadingKind::laps:
            return std::isfinite(d) && d >= 1.0 && std::floor(d) == static_cast<double>(reading.laps);
        case ClassReadingKind::none:
            return true;
    }
    return false;
}

// The tests run from general to specific, so the reason returned is the first that applies: the
// view's own state, no reading, the reading's own reason, then stale.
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
    // The larger of the two offsets counts, and the sums saturate instead of wrapping. At now
    // 10000, with a reading offset of 50, a sample age of 120 ms and a view offset of 30, the
    // deadline is 10150. Reaching the hold limit exactly is already stale.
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

// Adjusts the readings in the view before storing it, so whoever reads the slot gets the corrected
// offsets.
void publish_class_neighbour_view(ClassNeighbourSlot& slot, std::optional<ClassNeighbourView> view,
                                  core::MonotonicTime now_instant) {
    const std::scoped_lock guard(slot.lock);
    if (!view) {
        // The last view and the holds stay, so an older view is still refused afterwards and a
        // repeated sample keeps its age.
        slot.published = false;
        return;
    }
    // Equal stamps are let through, which is what allows the same sample to arrive again below.
    if (slot.view && view->stamps < slot.view->stamps) return;
    for (std::optional<ClassNeighbourReading>& reading : view->readings) {
        // A side without a reading has no sample to hold.
        if (!reading || reading->kind == ClassReadingKind::none) continue;
        // The car number indexes the holds, so it must be checked before the access.
        if (reading->neighbour_car >= slot.holds.size()) {
            *reading = ClassNeighbourReading{.reason = kClassReadingOutOfRange};
            continue;
        }
        std::uint64_t hold =
            std::max(reading->offset_ms,
                     saturating_add(view->offset_ms, sample_age_ms(view->session_time - reading->sample_time)));
        std::optional<ClassReadingHold>& held = slot.holds[reading->neighbour_car];
        // A hold carries over only for the same stamps, player, neighbour and direction; otherwise
        // the sample starts afresh. An older sample than the held one is refused and leaves the
        // hold as it was.
        if (held && held->stamps == view->stamps && held->player_car == view->player_car &&
            held->player_key == view->player_key && held->neighbour_key == reading->neighbour_key &&
            held->direction == reading->direction) {
            if (reading->sample_time < held->sample_time) {
                *reading = ClassNeighbourReading{.reason = kClassReadingStale};
                continue;
            }
            if (reading->sample_time == held->sample_time) {
                // The time since the last write is added: a hold of 80 ms published again 40 ms
                // later becomes 120, even if the new offsets come to only 60. A newer sample skips
                // this.
                hold = std::max(hold, saturating_add(held->hold_ms, elapsed_ms(held->written, now_instant)));
            }
        }
        reading->offset_ms = hold;
        held = ClassReadingHold{view->stamps,         view->player_car, view->player_key, reading->neighbour_key,
                                reading->direction,   now_instant,      reading->sample_time, hold};
    }
    slot.view = std::move(view);
    slot.instant = now_instant;
    slot.published = true;
}

// Accepts a window that starts from an anchor at or above the threshold and continues with at
// least three samples below it. With threshold 1.0, an anchor of 1.2 at 10.00 and gaps of 0.9 at
// 10.15, 10.30 and 10.40 pass: each step is under 200 ms and the samples span 0.25 s.
bool check_class_gap_reading(const ClassGapWindow& window, const ClassGapSample& current, double start_time,
                             double threshold) {
    // Exact equality is meant here: a window gathered for another key, start time or threshold
    // proves nothing for this one.
    if (window.key != current.key || window.start_time != start_time || window.threshold != threshold) return false;
    if (!std::isfinite(threshold) || threshold <= 0.0) return false;
    // The upper bound also keeps the indexing below inside the sample array.
    if (window.count < 3 || window.count > kClassGapWindowSamples) return false;

    const ClassGapSample& anchor = window.anchor;
    if (!std::isfinite(anchor.gap) || anchor.gap < threshold || !consistent(anchor, start_time)) return false;

    const ClassGapSample* previous = &anchor;
    for (std::size_t i = 0; i < window.count; ++i) {
        const std::optional<ClassGapSample>& s = window.samples[i];
        if (!s || s->key != window.key) return false;
        if (!std::isfinite(s->gap) || s->gap < 0.0 || s->gap >= threshold || !consistent(*s, start_time)) return false;
        // Samples must be strictly newer than the one before, starting from the anchor, so a
        // duplicate fails. Steps are rounded up to whole milliseconds, and 200 is already too
        // long.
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
    // The span runs from the first sample, not from the anchor. The current sample may be the last
    // one itself but not an older one, and must be below the threshold too.
    return last.sample_time - first.sample_time >= kMinimumSpan && last.sample_time <= current.sample_time &&
           current.gap < threshold;
}

}  // namespace zv::overlays
