/*
 * Moves a LapTracker forward one frame at a time. advance_lap_tracker applies step and clock
 * effects first, then looks for a crossing, closes the lap, tries to settle the waiting one, and
 * only then books the frame on whichever lap is open. The order matters: crossing and change
 * detection compare the frame with tracker.previous, which is overwritten last. A lap closed at a
 * crossing waits in tracker.pending until decide moves its record to last_closed, while a lap
 * ended by a jump in the lap number goes there at once, without a time.
 */
#include "live/lap_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "live/counters.hpp"

namespace zv::live {

namespace {

constexpr std::uint8_t bit(LapFlag flag) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(flag)); }

// Every lap made here counts as started mid-lap, and a kind from 1 to 6 adds its own flag: kind 5
// gives 1 | 32 = 33. Kind 0 adds nothing. A lap that begins at a crossing has these flags
// overwritten by the caller.
OpenLap fresh_open(std::uint8_t start_kind, std::optional<std::int32_t> start_lap_number, double start_clock) {
    OpenLap lap;
    lap.flags = bit(LapFlag::started_mid_lap);
    if (start_kind >= 1 && start_kind <= 6) lap.flags |= static_cast<std::uint8_t>(1u << start_kind);
    lap.start_lap_number = start_lap_number;
    lap.start_clock = start_clock;
    return lap;
}

// on_pit_road means something only when its tag is known, so the tag is tested first.
Tri pit_signal(const LiveFrame& frame) {
    if (frame.pit_road_tag == SignalTag::unknown) return Tri::unknown;
    return frame.on_pit_road ? Tri::yes : Tri::no;
}

// The clock states that break the session clock's run: 5, or 4 with a positive third value.
bool clock_broken(const ClockState& clock) { return clock.tag == 5 || (clock.tag == 4 && clock.c > 0.0); }

// Zero, negative and non-finite readings are not lap times, even when the channel itself is valid.
bool positive_time(ChannelCheck check) {
    return check.is_valid() && std::isfinite(check.f32()) && check.f32() > 0.0f;
}

// The simulator's lap time L against the window the crossing allows: within a
// frame period of the running lap time C shown just before the crossing (plus
// the step S to the crossing frame), or without C within 0.25 s of the time by
// crossing.
bool within_window(const PendingLap& pending, float lap_time) {
    // With C = 90.000, S = 0.017 and P = 0.033, L may lie from 89.967 to 90.050. The step is added
    // on the upper side only, because the lap can have run on after C was shown but cannot have
    // become shorter.
    const ChannelCheck c = pending.current_before;
    if (c.is_usable() && std::isfinite(c.f32())) {
        const double l = lap_time;
        return c.f32() - pending.period <= l && l <= c.f32() + pending.step_to_crossing + pending.period;
    }
    return pending.crossing_time && std::fabs(lap_time - *pending.crossing_time) <= 0.25;
}

// Needs a pending lap. A native time wins, then the time by crossing, else the lap has none. The
// record is moved out and pending is emptied, so a caller's reference to the pending lap is dead
// afterwards.
void decide(LapTracker& tracker, std::optional<float> native, std::uint8_t quality) {
    LapRecord record = std::move(tracker.pending->record);
    if (native) {
        record.origin = LapTimeOrigin::native;
        record.seconds = round_to_ms(*native);
    } else if (tracker.pending->crossing_time) {
        record.origin = LapTimeOrigin::derived;
        record.seconds = round_to_ms(*tracker.pending->crossing_time);
    } else {
        record.origin = LapTimeOrigin::unavailable;
        record.seconds.reset();
    }
    record.quality = quality;
    tracker.last_closed = std::move(record);
    tracker.pending.reset();
}

// Settles the waiting lap by the first rule that applies: a new time from the simulator, a
// sentinel in its place, or the end of the wait. Each branch must return after decide, which
// destroys the object that `pending` refers to.
void decide_pending(LapTracker& tracker, const LiveFrame& frame) {
    const PendingLap& pending = *tracker.pending;
    const ChannelCheck l = frame.last_lap_time;
    // Without a usable earlier time there is nothing to compare with, so whatever the channel
    // shows counts as moved.
    const bool moved = !pending.last_lap_before.is_usable() || pending.last_lap_before.f32() != l.f32();
    if (positive_time(l) && moved) {
        // A new time outside the window is not waited on any further: the lap is settled at once
        // with the time by crossing, if there is one.
        decide(tracker, within_window(pending, l.f32()) ? std::optional(l.f32()) : std::nullopt, 0);
        return;
    }
    const bool sentinel = l.state() == ChannelState::invalid && l.issue() == ChannelIssue::sentinel;
    if (sentinel && pending.closing_mark && pending.last_lap_before.is_usable()) {
        decide(tracker, std::nullopt, 1);
        return;
    }
    if (frame.session_time_check.is_usable() && std::isfinite(frame.frame_clock) &&
        frame.frame_clock > pending.deadline) {
        // Once the wait is over, a time that never moved is accepted too if it fits the window.
        // This covers two equal laps in a row, say 90.123 twice, where the channel shows no
        // change.
        const bool native = positive_time(l) && within_window(pending, l.f32());
        decide(tracker, native ? std::optional(l.f32()) : std::nullopt,
               static_cast<std::uint8_t>(pending.closing_mark ? 1 : 2));
    }
}

// A new crossing arrives while the previous lap still waits: it is decided
// as if its wait had run out.
void give_up_pending(LapTracker& tracker) {
    if (tracker.pending) decide(tracker, std::nullopt, static_cast<std::uint8_t>(tracker.pending->closing_mark ? 1 : 2));
}

}  // namespace

// For example 90.01649 becomes 90016.49, then 90016, then 90.016.
double round_to_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

LapTracker new_lap_tracker(std::uint8_t start_kind, std::optional<std::int32_t> start_lap_number) {
    LapTracker tracker;
    tracker.open = fresh_open(start_kind, start_lap_number, 0.0);
    return tracker;
}

// Copies the open lap and leaves tracker.open as it was, so the caller has to put a new lap there.
// Without a time, closed_time is emptied and does not keep the value of an earlier lap.
void close_lap(LapTracker& tracker, std::optional<double> seconds) {
    tracker.closed = tracker.open;
    tracker.closed_time = seconds ? std::optional(round_to_ms(*seconds)) : std::nullopt;
}

void reset_lap_tracker(LapTracker& tracker) { restart_lap_tracker(tracker, 0, tracker.open.last_pit); }

// The new lap starts at the clock of the previous frame, or at 0 when there is none. pending and
// lap_count are kept, so a lap still waiting for its time is settled as usual.
void restart_lap_tracker(LapTracker& tracker, std::uint8_t start_kind, Tri pit) {
    close_lap(tracker, std::nullopt);
    tracker.open = fresh_open(start_kind, std::nullopt, tracker.previous ? tracker.previous->clock : 0.0);
    tracker.open.last_pit = pit;
    bump(tracker.restarts);
}

// lap_count and the records already closed survive. The next usable lap number is therefore still
// compared with the old count, but no crossing can close a lap until a previous reading exists
// again.
void clear_lap_tracker(LapTracker& tracker) {
    tracker.open = fresh_open(0, std::nullopt, 0.0);
    tracker.pending.reset();
    tracker.previous.reset();
    tracker.pending_crossing = false;
    bump(tracker.restarts);
}

LapRecord lap_record_from_tracker(LapTracker& tracker, const OpenLap& lap, std::uint8_t partial_kind) {
    bump(tracker.records_built);
    LapRecord record;
    record.ordinal = tracker.records_built;
    record.start_clock = lap.start_clock;
    record.start_lap_number = lap.start_lap_number;
    // Walking the bits upwards gives the ascending order that the record promises: flags 66, which
    // is bits 1 and 6, becomes {1, 6}.
    for (std::uint8_t i = 0; i < 8; ++i) {
        if ((lap.flags >> i) & 1u) record.flags.push_back(i);
    }
    record.partial = partial_kind != 0;
    record.frames = lap.frames;
    record.missed_ticks = lap.missed_ticks;
    // If the pit signal was lost at some point, the visits and transitions seen do not describe
    // the whole lap, so none of them are reported.
    record.pit = lap.pit_unknown ? PitObservation{} : PitObservation{true, lap.pit_visited, lap.pit_transitions};
    return record;
}

void advance_lap_tracker(LapTracker& tracker, const LiveFrame& frame, const ObservationStep& step) {
    tracker.crossing_now = false;
    tracker.closed_now = false;
    // Points at the tracker's own member, so it still names the open lap after a restart assigns a
    // new value there.
    OpenLap* open = &tracker.open;
    const Tri pit_now = pit_signal(frame);
    const ClockState& clock_state = frame.clock_state;

    // 1. Step effects. A tick or clock that went back has already cleared the tracker.
    if (step.kind == StepKind::gap) {
        // A count that has become unknown stays unknown; adding to it would turn it back into a
        // number that looks exact.
        if (open->missed_ticks) open->missed_ticks = saturating_add(*open->missed_ticks, step.skipped);
        open->flags |= bit(LapFlag::gap);
        open->pit_unknown = true;
    } else if (step.kind == StepKind::discontinuity && (step.reason == DiscontinuityReason::context_changed ||
                                                         step.reason == DiscontinuityReason::session_changed)) {
        const std::uint8_t kind =
            step.reason == DiscontinuityReason::context_changed ? kStartReconnected : kStartSessionChanged;
        // The worker's context reset restarted it with this kind already; only the pit value is new.
        if (open->frames == 0 && ((open->flags >> kind) & 1u) != 0) {
            open->last_pit = pit_now;
        } else {
            restart_lap_tracker(tracker, kind, pit_now);
        }
    }
    if (clock_broken(clock_state)) {
        // A broken clock does not tell how many ticks went by, so the count is emptied and not
        // estimated.
        open->missed_ticks.reset();
        open->flags |= bit(LapFlag::gap);
        open->pit_unknown = true;
    }
    if (frame.continuity_unknown && (clock_state.tag == 0 || clock_state.tag == 2 || clock_state.tag == 3)) {
        open->flags |= bit(LapFlag::coverage_unproven);
    }

    // 2. Continuity of the fraction.
    const double clock = frame.frame_clock;
    const float fraction = frame.lap_fraction.f32();
    const bool fraction_usable = frame.lap_fraction.is_usable() && frame.session_time_check.is_usable() &&
                                 std::isfinite(fraction) && fraction >= 0.0f && fraction <= 1.0f &&
                                 std::isfinite(clock);
    if (tracker.previous && tracker.previous->fraction_usable && clock < tracker.previous->clock) {
        reset_lap_tracker(tracker);
    }
    // Only neighbouring readings at most 0.5 s apart count as continuous, which is what
    // interpolation across the line relies on. A first frame, with no previous one, passes this
    // test.
    const bool continuous = fraction_usable && !(tracker.previous && clock - tracker.previous->clock > 0.5) &&
                            !(clock_state.tag == 5 || (clock_state.tag == 4 && clock_state.c > 0.0 && clock_state.a >= 0.5));
    if (!continuous) open->fraction_went_back = true;

    // 3. Crossing detection.
    bool crossing = false;
    bool from_fraction = false;
    const bool number_usable = frame.lap_number.is_usable();
    const std::int32_t number = frame.lap_number.i32();
    if (std::isfinite(clock) && frame.session_time_check.is_usable()) {
        bool waiting = false;
        if (number_usable && tracker.pending_crossing && tracker.lap_count) {
            // The fraction has already moved the count on, say from 7 to 8, while the number still
            // reads 7. Without this wait the 7 would be taken as a fall in the count and start a
            // fresh lap. Both sides are widened so that the subtraction cannot overflow.
            if (static_cast<std::int64_t>(number) == static_cast<std::int64_t>(*tracker.lap_count) - 1) {
                waiting = true;
            } else if (fraction_usable && fraction < 0.1f) {
                tracker.pending_crossing = false;
            }
        }
        if (waiting) {
            // The simulator has not counted the lap the fraction already showed.
        } else if (number_usable && tracker.lap_count) {
            const std::int64_t count = *tracker.lap_count;
            // The number fell, so the open lap is replaced without a record and closed_now stays
            // false.
            if (number < count) {
                *open = fresh_open(kStartDiscontinuity, number, clock);
                open->last_pit = pit_now;
                bump(tracker.restarts);
                tracker.lap_count = number;
            } else if (number == count + 1) {
                crossing = true;
                tracker.lap_count = number;
            } else if (number > count + 1) {
                // The number jumped, say from 4 to 6, so at least one line crossing went unseen.
                // The lap is closed as partial, and the kind tells whether frames were missing or
                // the number jumped in an unbroken run.
                const std::uint8_t kind = step.kind == StepKind::gap || !continuous ? kStartGap : kStartDiscontinuity;
                close_lap(tracker, std::nullopt);
                LapRecord record = lap_record_from_tracker(tracker, *tracker.closed, 1);
                // The kind may already be among the lap's flags, so the list is sorted and
                // stripped of duplicates: {0, 1} plus 1 ends as {0, 1}.
                record.flags.push_back(kind);
                std::sort(record.flags.begin(), record.flags.end());
                record.flags.erase(std::unique(record.flags.begin(), record.flags.end()), record.flags.end());
                record.lap_number = number;
                tracker.last_closed = std::move(record);
                tracker.closed_now = true;
                *open = fresh_open(kind, number, clock);
                open->last_pit = pit_now;
                bump(tracker.restarts);
                tracker.lap_count = number;
            }
        } else {
            // Used when the number or the count is missing: a fall from above 0.9 to below 0.1
            // between two usable readings is a crossing. A jump such as 0.6 to 0.05 is not.
            const bool fall = fraction_usable && tracker.previous && tracker.previous->fraction_usable &&
                              tracker.previous->fraction > 0.9f && fraction < 0.1f;
            if (fall) {
                crossing = true;
                from_fraction = true;
                if (!number_usable) {
                    if (tracker.lap_count && *tracker.lap_count < std::numeric_limits<std::int32_t>::max()) {
                        ++*tracker.lap_count;
                    }
                    // The count was raised without the simulator's number, so later frames must
                    // allow for a number that is still one behind.
                    tracker.pending_crossing = true;
                }
            }
            if (number_usable && !tracker.lap_count) tracker.lap_count = number;
        }
    }

    // 4. Closing the lap at a crossing.
    if (crossing && tracker.previous) {
        const LapReadings& prev = *tracker.previous;
        // Has to run before pending is overwritten below, or the lap waiting there would vanish
        // without reaching last_closed.
        give_up_pending(tracker);
        const bool interpolated = continuous && prev.fraction_usable && fraction < 0.5f && prev.fraction > 0.5f &&
                                  clock >= prev.clock;
        double crossing_clock = clock;
        if (interpolated) {
            // Splits the step by the distance on each side of the line. From 0.998 at 100.00 to
            // 0.001 at 100.03, d is 0.002 of 0.003 in total, so the crossing lies at 100.02. If
            // the fraction goes from exactly 1 to exactly 0, the denominator is 0 and the previous
            // clock is used.
            const double d = 1.0 - prev.fraction;
            const double denominator = fraction + d;
            crossing_clock = denominator > 0.0 ? prev.clock + d / denominator * (clock - prev.clock) : prev.clock;
        }
        // A number marked as sentinel is still read for its raw value, since -1 there means that
        // no lap was being counted yet.
        const bool prev_number_known = prev.lap_number.is_usable() ||
                                       (prev.lap_number.state() == ChannelState::invalid &&
                                        prev.lap_number.issue() == ChannelIssue::sentinel);
        const bool prev_none = prev_number_known && prev.lap_number.i32() == -1;
        const bool confirmed =
            (prev.lap_number.is_usable() && !prev_none && number_usable &&
             static_cast<std::int64_t>(number) == static_cast<std::int64_t>(prev.lap_number.i32()) + 1) ||
            (prev_none && from_fraction);

        close_lap(tracker, std::nullopt);
        OpenLap& ending = *tracker.closed;
        if (!confirmed) ending.flags |= bit(LapFlag::crossing_unseen);
        // A lap of 100 frames or more without a pit visit should have been seen close to the line
        // again. If its highest fraction stayed below 0.98, or none was recorded, it is closed as
        // partial.
        const bool uncovered = frame.lap_coverage_mark && ending.frames > 99 && !ending.pit_visited &&
                               ending.highest_after_line.value_or(0.0f) < 0.98f;
        if (uncovered) ending.flags |= bit(LapFlag::discontinuity);
        LapRecord record = lap_record_from_tracker(tracker, ending, uncovered ? 1 : 0);
        record.lap_number = number_usable ? std::optional(number) : tracker.lap_count;
        std::optional<double> by_crossing;
        // Both ends must be interpolated, or the difference would carry an error of up to a whole
        // step. A start at 10.01 and an end at 100.02 give 90.01.
        if (ending.crossing_interpolated && interpolated && !record.partial) {
            by_crossing = crossing_clock - ending.start_clock;
            tracker.closed_time = round_to_ms(*by_crossing);
        }

        // L0: a change of the simulator's time within 0.1 s before the crossing belongs to the new lap.
        const bool late_change = prev.last_lap_changed_at && *prev.last_lap_changed_at > crossing_clock - 0.1;
        const float period = frame.tick_rate && *frame.tick_rate > 0 ? 2.0f / static_cast<float>(*frame.tick_rate)
                                                                      : 1.0f / 30.0f;
        // The values from before the crossing come from prev, since this frame may already show
        // the new lap's. With a crossing at 100.02, a change seen at 99.95 is later than 99.92, so
        // L0 is the time before that change and the new one still counts as moved.
        tracker.pending = PendingLap{
            .record = std::move(record),
            .crossing_time = by_crossing,
            .last_lap_before = late_change ? prev.last_lap_before_change : prev.last_lap_time,
            .current_before = prev.current_lap_time,
            .step_to_crossing = clock - prev.clock,
            .closing_clock = clock,
            .deadline = clock + 3.0,
            .period = period,
            .closing_mark = frame.lap_closing_mark,
        };

        OpenLap next = fresh_open(0, number_usable ? std::optional(number) : std::nullopt, crossing_clock);
        // Replaces the mid-lap flag that fresh_open set, because this lap did start at the line.
        next.flags = confirmed ? 0 : bit(LapFlag::crossing_unseen);
        next.crossing_interpolated = interpolated;
        next.last_pit = pit_now;
        tracker.open = next;
        tracker.crossing_now = true;
        tracker.crossing_clock = crossing_clock;
        tracker.closed_now = true;
    }

    // 5. A closed lap waiting for the simulator's time.
    if (tracker.pending) decide_pending(tracker, frame);

    // 6. Bookkeeping of the open lap.
    open = &tracker.open;
    // After a crossing this is already the new lap, so the crossing frame counts towards it and
    // not towards the one just closed.
    ++open->frames;
    if (frame.continuity_unknown) open->missed_ticks.reset();
    if (fraction_usable) {
        // Small backward jitter is tolerated: after 0.500 a reading of 0.485 passes, while 0.470
        // marks the lap.
        if (open->highest_fraction && fraction < *open->highest_fraction - 0.02f) open->fraction_went_back = true;
        open->highest_fraction = std::max(open->highest_fraction.value_or(fraction), fraction);
        if (fraction < 0.5f) open->below_half_seen = true;
        // If the number changes just before the fraction wraps, the new lap's first reading can be
        // 0.99. Waiting for a value below 0.5 keeps that reading from passing for a nearly
        // finished lap in the coverage test.
        if (open->below_half_seen) {
            open->highest_after_line = std::max(open->highest_after_line.value_or(fraction), fraction);
        }
    }
    if (frame.on_track_tag == SignalTag::unknown) {
        open->flags |= bit(LapFlag::missing_track_signal);
    } else if (!frame.on_track) {
        open->left_track = true;
        open->flags |= bit(LapFlag::discontinuity);
    }
    if (pit_now == Tri::unknown) {
        open->pit_unknown = true;
    } else {
        if (pit_now == Tri::yes) open->pit_visited = true;
        // Counts changes between known values only. An unknown frame leaves last_pit alone, so
        // yes, unknown, yes adds nothing and no, unknown, yes adds one.
        if (open->last_pit != Tri::unknown && open->last_pit != pit_now) ++open->pit_transitions;
        open->last_pit = pit_now;
    }

    // 7. This frame becomes the previous reading.
    LapReadings readings{
        .fraction_usable = fraction_usable,
        .clock = clock,
        .fraction = fraction,
        .lap_number = frame.lap_number,
        .last_lap_time = frame.last_lap_time,
        .current_lap_time = frame.current_lap_time,
        .pit = pit_now,
        .last_lap_before_change = frame.last_lap_time,
        .last_lap_changed_at = std::nullopt,
    };
    if (tracker.previous) {
        if (tracker.previous->last_lap_time != frame.last_lap_time) {
            readings.last_lap_before_change = tracker.previous->last_lap_time;
            readings.last_lap_changed_at = clock;
        } else {
            // Carried from frame to frame, so that the crossing step can look back at a change
            // older than one frame.
            readings.last_lap_before_change = tracker.previous->last_lap_before_change;
            readings.last_lap_changed_at = tracker.previous->last_lap_changed_at;
        }
    }
    tracker.previous = readings;
}

}  // namespace zv::live
