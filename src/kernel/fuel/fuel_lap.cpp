/*
 * Tracks the fuel reading from frame to frame and cuts it into laps at the counter crossings, so
 * that a closed lap holds the readings on both sides of its start and of its end. Each update
 * reduces a live frame to one observation, checks that it continues the previous one, and then
 * extends, closes or discards the lap in progress. Closed laps are later matched to retained
 * windows of the observation core, whose digest they take over. All state sits in the caller's
 * FuelLapObservation, so inputs have to arrive in order.
 */
#include "kernel/fuel/fuel_lap.hpp"

#include <cmath>
#include <limits>

#include "kernel/scoring/competition_record_facts.hpp"
#include "kernel/native/native_metrics.hpp"
#include "kernel/scoring/window_checks.hpp"
#include "live/per_car_codes.hpp"

namespace zv::kernel {

namespace {

// Yields nothing unless fuel, lap number and session time can all be used and the clock is finite
// and not negative; the caller answers an empty result by discarding its history.
std::optional<FuelObservation> fuel_observation_of(const live::LiveFrame& frame, const ObservationEpoch& epoch,
                                                   const TimingView& timing) {
    const std::optional<double> fuel = valid_fuel_litres(frame.fuel_amount);
    if (!fuel || !frame.lap_number.is_usable() || !frame.session_time_check.is_usable()) return std::nullopt;
    const double clock = frame.frame_clock;
    if (!std::isfinite(clock) || clock < 0.0) return std::nullopt;
    const bool pit_state_provided = frame.pit_road_tag != live::SignalTag::unknown;
    FuelObservation out;
    out.session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
    out.source_instance = frame.context_id;
    out.identity = frame.identity;
    out.adapter = frame.adapter;
    out.epoch = epoch;
    out.continuity_unknown = frame.continuity_unknown;
    out.coherence_limited = frame.coherence != live::GuardState::guard_verified;
    out.stamp = live::step_key_of(frame);
    out.acquisition_us = frame.published_stamp_us;
    out.publication_serial = timing.publication_serial;
    // Negative zero passes the check above, and adding 0.0 turns it into plain zero.
    out.session_clock = clock + 0.0;
    out.lap_counter = frame.lap_number.i32();
    out.fuel_litres = *fuel;
    // An unknown pit road tag counts as not on track, just like being on pit road.
    out.on_track = pit_state_provided && !frame.on_pit_road ? 1 : 0;
    // Three states: 2 when the signal is not valid, otherwise 1 for on track and 0 for off. The
    // update drops its history on 0 but carries on with 2 and marks the lap.
    out.track_signal = frame.on_track_tag != live::SignalTag::valid ? 2 : (frame.on_track ? 1 : 0);
    out.in_pit_unknown = frame.pit_road_tag == live::SignalTag::usable && !frame.on_pit_road ? 1 : 0;
    return out;
}

// The later observation follows the earlier one without a doubt: the same
// context, clock and stamp moving on, no fuel added, and the next tick where
// the frame knows its native continuity.
bool fuel_observations_continue(const FuelObservation& earlier, const FuelObservation& later) {
    if (earlier.session_key != later.session_key || earlier.identity != later.identity ||
        earlier.adapter != later.adapter || earlier.source_instance != later.source_instance) {
        return false;
    }
    // Both clocks must strictly advance, so a frame delivered twice does not continue itself.
    if (!(earlier.session_clock < later.session_clock) || !(earlier.acquisition_us < later.acquisition_us)) return false;
    if (later.fuel_litres > earlier.fuel_litres) return false;
    if (!later.continuity_unknown &&
        live::classify_observation_step(&earlier.stamp, later.stamp).kind != live::StepKind::next) {
        return false;
    }
    return true;
}

// Leaves the context, the last counters and the binding key in place, so the next frame can still
// be judged against this one.
void drop_fuel_history(FuelLapObservation& observation) {
    observation.current.reset();
    observation.lap_start.reset();
    observation.closed.clear();
}

// Saturates at the largest value instead of wrapping to lap 0.
std::uint32_t fuel_next_lap(std::uint32_t completed) {
    return completed == std::numeric_limits<std::uint32_t>::max() ? completed : completed + 1;
}

}  // namespace

FuelLapObservation new_fuel_lap_observation() { return FuelLapObservation{}; }

void reset_fuel_lap_observation(FuelLapObservation& observation) { observation = new_fuel_lap_observation(); }

// The window must cover exactly the lap's own frames: it starts at the first frame after the start
// line and ends at the last frame before the end line, compared by acquisition stamp. A window
// without a lap counter never matches.
bool window_belongs_to_lap(const RetainedWindow& window, const FuelObservation& first, std::uint64_t end_stamp_us) {
    const WindowHeader& header = window.header;
    return header.epoch == first.epoch && header.source_instance == first.source_instance &&
           header.session_key == first.session_key && header.identity == first.identity &&
           header.adapter == first.adapter && (header.native_continuity != 0) == first.continuity_unknown &&
           (header.coherence != 0) == first.coherence_limited && header.lap_counter &&
           *header.lap_counter == first.lap_counter && header.first_acquisition_us == first.acquisition_us &&
           header.last_acquisition_us == end_stamp_us;
}

void bind_closed_laps(FuelLapObservation& observation, const OfficialLapRecord* official, const ObservationCore& core) {
    const std::optional<std::uint32_t> key =
        official != nullptr ? std::optional<std::uint32_t>(official->lap_number) : std::nullopt;
    // While the official lap number is unchanged the scan is skipped, so a lap closed in the
    // meantime waits for the next change.
    if (observation.binding_key && *observation.binding_key == key) return;
    observation.binding_key = key;
    // Every lap is taken out once and goes back in its order.
    const std::size_t held = observation.closed.size();
    // The count is taken beforehand because each lap is pushed back into the container being
    // emptied. A lap that already has a digest passes through unchanged, and the first matching
    // window wins.
    for (std::size_t i = 0; i < held; ++i) {
        std::optional<ClosedFuelLap> lap = observation.closed.pop();
        if (!lap) continue;
        for (std::size_t w = 0; w < core.retained.size() && !lap->window_digest; ++w) {
            const SharedRetainedWindow* handle = core.retained.at(w);
            if (handle == nullptr || !*handle) continue;
            const RetainedWindow& window = **handle;
            const std::optional<std::uint32_t> number = official_facts_consistent(window);
            if (number && *number == lap->lap &&
                window_belongs_to_lap(window, lap->start.line.after, lap->end.before.acquisition_us)) {
                lap->window_digest = window.provenance_digest;
            }
        }
        observation.closed.push(std::move(*lap));
    }
}

void update_fuel_lap_observation(FuelLapObservation& observation, const live::SinkMessage& input,
                                 const TimingView& timing, const ObservationCore& core) {
    const auto* message = std::get_if<live::LiveObservation>(&input);
    const live::LiveFrame* frame = observed_frame_of(input);
    if (message == nullptr || frame == nullptr) {
        // This also forgets the lap counters, so the next frame has nothing to compare with and
        // starts from a broken lap step.
        reset_fuel_lap_observation(observation);
        return;
    }
    // 1. The counters of this frame; the previous ones judge the lap continuity.
    const std::optional<LapCounters> previous_timing = observation.last_timing;
    // Stored before the checks below, so that a frame without a usable fuel reading still leaves
    // its counters behind.
    observation.last_timing = LapCounters{timing.completed_laps, timing.second_counter, timing.delivery_flags};

    // 2. and 3. Preconditions and the fuel reading.
    const ObservationEpoch epoch{message->context.generation, message->context.context_revision,
                                 simulator_byte(message->context.selected_source)};
    std::optional<FuelObservation> next;
    if (simulator_byte(frame->simulator()) == epoch.simulator && core.epoch && *core.epoch == epoch &&
        core.candidate_reset_count != 0 && timing.publication_serial != 0) {
        next = fuel_observation_of(*frame, epoch, timing);
    }
    if (!next) {
        const std::optional<LapCounters> kept = observation.last_timing;
        reset_fuel_lap_observation(observation);
        observation.last_timing = kept;
        return;
    }

    // 5. to 8. Continuity of the lap counters and of the context.
    const LapStep lap_step = previous_timing ? lap_step_of(*previous_timing, timing) : LapStep::broken;
    // The context outlives a dropped history, so continuity is checked even against a frame that
    // was off track or outside the gate.
    const bool context_continues =
        !observation.context || fuel_observations_continue(*observation.context, *next);
    if (lap_step == LapStep::broken || !context_continues) drop_fuel_history(observation);
    observation.context = *next;

    const OfficialLapRecord* official =
        timing.publication_serial != 0 && timing.official ? &*timing.official : nullptr;
    const std::uint8_t gate = live::evaluate_competition_gate(*frame);
    // Here the closed laps go too, whereas a failed gate below abandons only the lap in progress
    // and still binds the closed ones.
    if (next->on_track == 0 || next->track_signal == 0) {
        drop_fuel_history(observation);
        return;
    }
    if (gate != 4 && gate != 5) {
        observation.current.reset();
        observation.lap_start.reset();
        bind_closed_laps(observation, official, core);
        return;
    }

    // 9. On track under the competition gate.
    bool broken = false;
    if (observation.current) {
        broken = !fuel_observations_continue(*observation.current, *next) || lap_step == LapStep::broken;
        if (broken) {
            observation.lap_start.reset();
            observation.closed.clear();
        } else if (observation.lap_start) {
            FuelLapStart& start = *observation.lap_start;
            // Runs on the crossing frame as well, before the lap is closed. A lap opened with 1
            // sample, followed by two frames and then the crossing, closes with 4.
            if (start.samples != std::numeric_limits<std::uint64_t>::max()) ++start.samples;
            start.missing_track_signal = start.missing_track_signal || next->track_signal == 2;
            start.in_pit_unknown = start.in_pit_unknown || next->in_pit_unknown != 0;
        }
    }
    // A crossing needs a current observation from the frame before, otherwise there is no reading
    // for the near side of the line.
    if (!broken && observation.current && lap_step == LapStep::crossing) {
        const FuelLinePair line{*observation.current, *next};
        // A lap opened when the counter reached 4 expects 5 and is stored if the next crossing
        // shows 5. If it shows 6, the lap is not stored and a new one starts here.
        if (observation.lap_start && observation.lap_start->expected_lap == timing.completed_laps) {
            observation.closed.push(ClosedFuelLap{std::move(*observation.lap_start), line, timing.completed_laps,
                                                  std::nullopt});
        }
        // The same pair of readings ends one lap and starts the next, so no fuel use falls between
        // them. A doubt on either side of the line marks the new lap from the outset.
        observation.lap_start = FuelLapStart{
            line,
            1,
            fuel_next_lap(timing.completed_laps),
            frame->on_track_tag != live::SignalTag::valid || line.before.track_signal == 2,
            next->in_pit_unknown != 0 || line.before.in_pit_unknown != 0,
        };
    }
    // Has to stay the last use of the observation, which is moved from here; the context took its
    // own copy earlier.
    observation.current = std::move(*next);
    bind_closed_laps(observation, official, core);
}

}  // namespace zv::kernel
