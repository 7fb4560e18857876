/*
 * Classifies how a new observation relates to the one before it, for whole frames by tick and for
 * one car's lap clock by elapsed seconds. The frame overload reduces both frames to step keys and
 * leaves the decision to the key overload, which keeps no state. The lap clock keeps its last
 * reading in an optional the caller owns and passes back on each call. In both, the checks run in
 * order and the first match decides.
 */
#include "live/observation.hpp"

#include <algorithm>
#include <cmath>

namespace zv::live {

StepKey step_key_of(const LiveFrame& frame) {
    return StepKey{frame.session_time, frame.session_unique_id, frame.session_num, frame.context_id, frame.tick};
}

ObservationStep classify_observation_step(const LiveFrame* previous, const LiveFrame& current) {
    if (previous == nullptr) return ObservationStep{};
    const StepKey before = step_key_of(*previous);
    return classify_observation_step(&before, step_key_of(current));
}

ObservationStep classify_observation_step(const StepKey* previous, const StepKey& current) {
    const auto discontinuity = [](DiscontinuityReason reason) {
        return ObservationStep{StepKind::discontinuity, 0, reason};
    };
    if (previous == nullptr) return ObservationStep{};
    if (current.context_id != previous->context_id) return discontinuity(DiscontinuityReason::context_changed);
    if (current.session_unique_id != previous->session_unique_id || current.session_num != previous->session_num) {
        return discontinuity(DiscontinuityReason::session_changed);
    }
    if (current.tick < previous->tick) return discontinuity(DiscontinuityReason::tick_went_back);
    if (current.tick == previous->tick) return ObservationStep{StepKind::same, 0, {}};
    // Compared only when both sides carry a session time; an equal clock on a later tick still
    // counts as an advance.
    if (current.session_time && previous->session_time && *previous->session_time > *current.session_time) {
        return discontinuity(DiscontinuityReason::clock_regressed);
    }
    // Unsigned, so that ticks far apart cannot overflow.
    const std::uint64_t advance =
        static_cast<std::uint64_t>(current.tick) - static_cast<std::uint64_t>(previous->tick);
    if (advance == 1) return ObservationStep{StepKind::next, 0, {}};
    // Carries the ticks missed in between: from tick 10 to tick 13 the advance is 3 and the count
    // is 2.
    return ObservationStep{StepKind::gap, advance - 1, {}};
}

LapClockStep observe_lap_clock(std::optional<LapClockSample>& previous, LapClockContext context, std::int64_t tick,
                               bool valid, double clock, bool period_valid, double period) {
    // With the store cleared, the next usable reading is `first` and is not compared across the
    // hole.
    if (!valid || !std::isfinite(clock) || clock < 0.0) {
        previous.reset();
        return LapClockStep{};
    }
    // The new reading is stored before any comparison, so even one that went back or changed
    // context becomes the base for the next call.
    const std::optional<LapClockSample> before = previous;
    previous = LapClockSample{context, tick, clock};
    const auto step_of = [](LapClockStepKind kind) { return LapClockStep{kind, 0.0, 0.0, 0.0}; };

    if (!before) return step_of(LapClockStepKind::first);
    if (before->context != context) return step_of(LapClockStepKind::changed);
    if (tick < before->tick) return step_of(LapClockStepKind::tick_went_back);
    if (clock < before->clock) return step_of(LapClockStepKind::clock_went_back);
    if (clock == before->clock) return step_of(LapClockStepKind::same_clock);
    if (!period_valid || !std::isfinite(period) || period <= 0.0) return step_of(LapClockStepKind::no_period);

    const double step = clock - before->clock;
    const double resolution = std::max(std::fabs(clock), std::fabs(before->clock)) * std::ldexp(1.0, -48);
    // For a period of 0.016 s and a clock near 100 s the 1 ms term wins: steps from 0.015 to 0.017
    // are regular, and 0.032 is a gap with an excess of 0.016.
    const double tolerance =
        std::max({resolution, std::max(period * 1e-6, 1e-9), std::min(period * 0.1, 0.001)});
    if (step > period + tolerance) return LapClockStep{LapClockStepKind::gap, step, period, step - period};
    if (step < period - tolerance) return step_of(LapClockStepKind::early);
    return step_of(LapClockStepKind::regular);
}

}  // namespace zv::live
