/*
 * Keeps a live trace for the overlays: the latest frame, change counters and a ring buffer of
 * recent samples, all in one cell. An input is first ordered by epoch, which drops it, resets the
 * state or continues it; its frame then updates the state and, if its session time is finite, may
 * add a sample. The cell's mutex guards the state and the switches, and readers get copies made
 * under it. Notification is a separate step: advancing only sets a flag, and announcing later
 * turns that flag into one signal without taking the mutex.
 */
#include "kernel/overlay_trace.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "live/counters.hpp"
#include "live/frame_readings.hpp"

namespace zv::kernel {

namespace {

// Samples closer than this to the previous one add nothing at 60 Hz.
constexpr double kTrailingMinStep = 0.95 / 60.0;
// Equal to six frames at 60 Hz; a longer step marks the sample as following a gap.
constexpr double kTrailingGapStep = 0.1;
constexpr double kStaleIntervalMeasure = 1.0 / 30.0;

TrailingReading reading_of(float value, bool unit_interval) {
    const bool valid = std::isfinite(value) && (!unit_interval || (value >= 0.0F && value <= 1.0F));
    return TrailingReading{valid ? ReadingStatus::valid : ReadingStatus::invalid, value};
}

TrailingReading reading_of(const live::ChannelCheck& check, bool unit_interval) {
    if (check.is_usable()) return reading_of(check.f32(), unit_interval);
    // Not published gives the default reading, while any other issue gives an invalid one, so the
    // two cases stay distinguishable.
    if (check.issue() == live::ChannelIssue::not_published) return {};
    return TrailingReading{ReadingStatus::invalid, check.f32()};
}

TrailingReading reading_of(const std::optional<float>& value) {
    return value ? reading_of(*value, false) : TrailingReading{};
}

// A reading whose simulator does not publish it is not provided at all.
TrailingReading published_reading(bool published, const live::ChannelCheck& check, bool unit_interval) {
    return published ? reading_of(check, unit_interval) : TrailingReading{};
}

// A 0 or 1 activity reading; any other value is unusable as read.
TrailingReading activity_reading(bool published, const live::ChannelCheck& check) {
    if (!published) return {};
    // The raw value is not passed on here; an unusable activity reads as 0 with the status
    // invalid.
    if (!check.is_usable()) return TrailingReading{ReadingStatus::invalid, 0.0F};
    return TrailingReading{ReadingStatus::valid, check.u32() != 0 ? 1.0F : 0.0F};
}

// The sum of the first set of four wheel pressures that is usable throughout.
TrailingReading brake_pressure_reading(const DriverInputs& inputs, const DriverInputCapabilities& capabilities) {
    if (!capabilities.brake_pressure) return {};
    for (const auto& set : inputs.brake_pressures) {
        // Sets are never mixed: one unusable wheel rules out its whole set and the next set is
        // tried.
        if (!std::ranges::all_of(set, [](const live::ChannelCheck& check) { return check.is_usable(); })) continue;
        float sum = 0.0F;
        for (const live::ChannelCheck& check : set) sum += check.f32();
        return reading_of(sum, false);
    }
    // The pressure is published but no set is usable, hence invalid rather than not provided.
    return TrailingReading{ReadingStatus::invalid, 0.0F};
}

using TrailingSelection = std::array<bool, kTrailingChannels>;

// The channels the tap collects under the overlays' switches.
TrailingSelection trailing_selection(const TraceTapSwitches& switches) {
    // Starts with nothing selected; the steps below only add channels, so a channel named by two
    // switches does no harm.
    TrailingSelection selected{};
    const auto take = [&selected](std::initializer_list<TrailingChannel> channels) {
        for (const TrailingChannel channel : channels) selected[static_cast<std::size_t>(channel)] = true;
    };
    if (switches.trailing_trace) {
        // The full trace overrides the other switches. It is also the only way to collect the
        // wheel lock, wheel spin, slip angle difference, traction control and raw clutch channels.
        selected.fill(true);
        return selected;
    }
    take({TrailingChannel::lap_fraction, TrailingChannel::throttle, TrailingChannel::brake, TrailingChannel::speed,
          TrailingChannel::delta});
    if (switches.steering_shown != 0) take({TrailingChannel::steering, TrailingChannel::steering_ratio});
    if (switches.clutch_shown != 0) take({TrailingChannel::clutch});
    if (switches.abs_marker != 0) take({TrailingChannel::abs_active});
    // Exactly one of the raw and filtered forms is taken here for each pedal; the pedal trace
    // below adds the filtered forms even when raw was chosen.
    take({switches.brake_raw != 0 ? TrailingChannel::brake_raw : TrailingChannel::brake_filtered,
          switches.throttle_raw != 0 ? TrailingChannel::throttle_raw : TrailingChannel::throttle_filtered});
    if (switches.pedal_trace) {
        take({TrailingChannel::throttle_filtered, TrailingChannel::brake_filtered, TrailingChannel::clutch,
              TrailingChannel::clutch_filtered, TrailingChannel::brake_pressure, TrailingChannel::force_feedback});
    }
    return selected;
}

// A new run or dropped frames mark the frame stale whatever its timing says. Without native timing
// nothing else can. Interval class 5 is enough by itself, while class 4 also needs a first measure
// above the limit: 0.05 does, 0.02 does not.
bool frame_marks_stale(const live::LiveObservation& observation) {
    if (observation.starts_run || observation.dropped != 0) return true;
    const auto& timing = observation.frame->native_timing;
    if (!timing) return false;
    return timing->interval_class == 5 || (timing->interval_class == 4 && timing->interval_measures[0] > kStaleIntervalMeasure);
}

// Everything but the epoch and the reset count starts over.
void reset_trace_state(OverlayTraceState& state, const ObservationEpoch& epoch) {
    // Saved first, because the assignment below replaces the whole state, including the trailing
    // samples and what the wheel slip step has learned.
    const std::uint64_t resets = state.counters.resets;
    state = OverlayTraceState{};
    state.epoch = epoch;
    state.counters.resets = resets;
    live::bump(state.counters.resets);
}

void push_sample(TrailingBuffer& buffer, const TrailingSample& sample) {
    // When full, the oldest slot is released first and the write below reuses it. With capacity N
    // and first at 3, first moves to 4 and the new sample goes to (4 + N - 1) % N, which is slot
    // 3.
    if (buffer.count == kTrailingCapacity) {
        buffer.first = (buffer.first + 1) % kTrailingCapacity;
        --buffer.count;
        live::bump(buffer.dropped);
        // What came before the new oldest sample is gone.
        buffer.slots[buffer.first].gap_before = true;
    }
    buffer.slots[(buffer.first + buffer.count) % kTrailingCapacity] = sample;
    ++buffer.count;
}

// Adds at most one sample. The caller must pass a finite time, since the step checks rely on
// ordinary comparisons.
void take_trailing_sample(OverlayTraceState& state, const live::LiveFrame& frame, double now,
                          const OverlayTraceInput& input, const TraceTapSwitches& switches) {
    TrailingSample sample;
    sample.session_time = now;
    if (const TrailingSample* previous = state.trailing.newest()) {
        const double step = now - previous->session_time;
        // A repeated session time, as from a clock that stands still, adds nothing. Leaving here
        // keeps the stale mark for the next sample that is stored.
        if (step == 0.0) return;
        if (step < 0.0) {
            // A clock that went back still yields a sample, so session times in the buffer need
            // not rise across a gap mark.
            live::bump(state.counters.clock_regressions);
            sample.gap_before = true;
        } else if (step < kTrailingMinStep) {
            return;
        } else if (step > kTrailingGapStep) {
            sample.gap_before = true;
        }
    }
    // Carries over staleness from frames that added no sample themselves. It is cleared only after
    // the step checks, otherwise a skipped frame would lose the gap.
    if (state.stale_since_sample) sample.gap_before = true;
    state.stale_since_sample = false;

    const TrailingSelection selected = trailing_selection(switches);
    // Channels that are not selected keep their default reading, so each sample has the same
    // layout under any switches.
    auto set = [&sample, &selected](TrailingChannel channel, TrailingReading reading) {
        const auto index = static_cast<std::size_t>(channel);
        if (selected[index]) sample.channels[index] = reading;
    };
    // The kernel step hands over the inputs it read for the frame; a caller
    // that has none gets them read here.
    const DriverInputs inputs = input.driver_inputs ? *input.driver_inputs : driver_inputs_of(frame);
    // Without given capabilities they are worked out from the inputs chosen above, so both
    // describe the same readings.
    const DriverInputCapabilities published = input.capabilities ? *input.capabilities : capabilities_of(inputs);
    set(TrailingChannel::lap_fraction, reading_of(frame.lap_fraction, true));
    // The filtered pedals where the simulator publishes them, else the frame's own.
    set(TrailingChannel::throttle, published.throttle_filtered ? reading_of(inputs.throttle_filtered, true)
                                                               : reading_of(frame.throttle_ratio, true));
    set(TrailingChannel::brake, published.brake_filtered ? reading_of(inputs.brake_filtered, true)
                                                         : reading_of(frame.brake_ratio, true));
    set(TrailingChannel::speed, reading_of(frame.speed, false));
    set(TrailingChannel::steering, published_reading(published.steering, inputs.steering, false));
    // Without a delta the channel stays at its default and does not show a false 0.
    if (input.delta) set(TrailingChannel::delta, reading_of(static_cast<float>(*input.delta), false));
    set(TrailingChannel::brake_pressure, brake_pressure_reading(inputs, published));
    // The learning goes on without a trailing trace, so the readings are
    // ready the moment one is shown.
    const WheelSlipReadings slip = step_wheel_slip(state.wheel_slip, frame, now);
    set(TrailingChannel::wheel_lock, reading_of(slip.wheel_lock));
    set(TrailingChannel::wheel_spin, reading_of(slip.wheel_spin));
    set(TrailingChannel::slip_angle_difference, reading_of(slip.slip_angle_difference));
    set(TrailingChannel::abs_active, activity_reading(published.abs_active, inputs.abs_active));
    set(TrailingChannel::traction_control_active,
        activity_reading(published.traction_control_active, inputs.traction_control_active));
    set(TrailingChannel::clutch, published.clutch_filtered ? reading_of(inputs.clutch_filtered, true)
                                                           : published_reading(published.clutch_raw, inputs.clutch_raw, true));
    set(TrailingChannel::throttle_raw, published_reading(published.throttle_raw, inputs.throttle_raw, true));
    set(TrailingChannel::throttle_filtered, published_reading(published.throttle_filtered, inputs.throttle_filtered, true));
    set(TrailingChannel::brake_raw, published_reading(published.brake_raw, inputs.brake_raw, true));
    set(TrailingChannel::brake_filtered, published_reading(published.brake_filtered, inputs.brake_filtered, true));
    set(TrailingChannel::clutch_raw, published_reading(published.clutch_raw, inputs.clutch_raw, true));
    set(TrailingChannel::clutch_filtered, published_reading(published.clutch_filtered, inputs.clutch_filtered, true));
    set(TrailingChannel::force_feedback, published_reading(published.force_feedback, inputs.force_feedback, false));
    set(TrailingChannel::steering_ratio, published_reading(published.steering_ratio, inputs.steering_ratio, false));
    push_sample(state.trailing, sample);
}

// Under the cell's lock; false when the input left the stamp as it was.
bool advance_trace_state(OverlayTraceCell& cell, const OverlayTraceInput& input) {
    OverlayTraceState& state = cell.state;
    // Set before the epoch is ordered, so the revision is taken over even from an input that is
    // then dropped as stale.
    state.counters.reference_changes = input.reference_revision;
    // With no epoch yet, the first input counts as newer and so runs the same reset that sets the
    // epoch.
    const EpochOrder order = state.epoch ? order_epoch(*state.epoch, input.epoch) : EpochOrder::newer;
    // The state never goes back to an older epoch.
    if (order == EpochOrder::stale) return false;
    if (order == EpochOrder::newer) {
        reset_trace_state(state, input.epoch);
        // The reset has just cleared the counters, so the revision has to be written again.
        state.counters.reference_changes = input.reference_revision;
    }
    // Without a frame, a known epoch turns stale but keeps its last frame and samples. A newer
    // epoch has just been reset and has no frame to mark. Both count as a change to announce.
    if (input.frame == nullptr) {
        if (order == EpochOrder::equal) {
            state.stale = true;
            state.stale_since_sample = true;
        }
        return true;
    }
    const live::LiveFrame& frame = *input.frame->frame;
    state.stale = frame_marks_stale(*input.frame);
    // The stale flag follows each frame, while this one holds until a sample is stored: a stale
    // frame followed by a good one still leaves a gap mark.
    if (state.stale) state.stale_since_sample = true;
    if (input.timing != nullptr) state.timing = *input.timing;
    state.frame = input.frame->frame;
    ++state.frame_sequence;
    // An unusable lap number leaves the last one in place, so 5, unusable, 5 counts no change and
    // 5, unusable, 6 counts one.
    if (frame.lap_number.is_usable()) {
        const std::int32_t sequence = frame.lap_number.i32();
        if (state.lap_sequence && *state.lap_sequence != sequence) live::bump(state.counters.lap_number_changes);
        state.lap_sequence = sequence;
    }
    const live::ChannelCheck flags = live::readings_of(frame).session_flags;
    state.counters.session_flags_present = flags.is_usable();
    // The value 0 alone is ambiguous; the presence counter set above tells empty flags from
    // unusable ones.
    state.counters.session_flags = flags.is_usable() ? flags.u32() : 0;
    // A frame without a finite session time still becomes the current frame and raises the
    // sequence; it only adds no sample.
    if (frame.session_time && std::isfinite(*frame.session_time)) {
        take_trailing_sample(state, frame, *frame.session_time, input, cell.switches);
    }
    return true;
}

}  // namespace

void advance_overlay_trace(OverlayTraceCell& cell, const OverlayTraceInput& input) {
    const std::lock_guard lock(cell.mutex);
    // Set only when the state took the input in, so a dropped one wakes nobody. The mutex, not
    // this relaxed flag, orders access to the state.
    if (advance_trace_state(cell, input)) cell.unannounced.store(true, std::memory_order_relaxed);
}

void announce_overlay_trace(OverlayTraceCell& cell) {
    // The exchange claims the flag, so several advances before one call lead to a single
    // notification, and a call with nothing new does nothing.
    if (cell.unannounced.exchange(false, std::memory_order_relaxed)) cell.advanced.notify();
}

void write_trace_tap_switches(OverlayTraceCell& cell, const TraceTapSwitches& switches) {
    const std::lock_guard lock(cell.mutex);
    // Takes effect from the next stored sample; samples already in the buffer keep the channels
    // they were taken with.
    cell.switches = switches;
}

OverlayTraceCounters read_overlay_trace_counters(const OverlayTraceCell& cell) {
    const std::lock_guard lock(cell.mutex);
    return cell.state.counters;
}

TraceStamp read_trace_stamp(const OverlayTraceCell& cell) {
    const std::lock_guard lock(cell.mutex);
    const OverlayTraceState& state = cell.state;
    TraceStamp stamp;
    // A stale frame counts as not present, although the state still holds it.
    stamp.presence = state.frame && !state.stale ? 1 : 0;
    stamp.sequence = state.frame_sequence;
    // Before the first epoch the identity keeps its default. The reset count belongs to it because
    // the frame sequence starts over at a reset and could otherwise repeat an earlier stamp.
    if (state.epoch) {
        stamp.identity = {state.epoch->generation, state.epoch->context_revision, state.epoch->simulator,
                          state.counters.resets};
    }
    return stamp;
}

}  // namespace zv::kernel
