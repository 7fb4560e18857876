#pragma once

// How one observation follows the previous one: the frame-to-frame tick step
// and the step of one car's lap clock.

#include <cstdint>
#include <optional>

#include "live/frame.hpp"

namespace zv::live {

// What a step is classified by: a frame's session, context, tick and clock.
struct StepKey {
    std::optional<double> session_time;
    std::optional<std::int64_t> session_unique_id;
    std::optional<std::int32_t> session_num;
    std::uint64_t context_id = 0;
    std::int64_t tick = 0;
};

StepKey step_key_of(const LiveFrame& frame);

// Context, then session, then the tick, and only for an advancing tick the
// session clock: an unchanged tick is `same` whatever the clock did.
ObservationStep classify_observation_step(const StepKey* previous, const StepKey& current);
ObservationStep classify_observation_step(const LiveFrame* previous, const LiveFrame& current);

// Which car and which lap context a lap-clock reading belongs to.
struct LapClockContext {
    std::uint32_t car = 0;
    std::uint64_t lap_context = 0;

    bool operator==(const LapClockContext&) const = default;
};

struct LapClockSample {
    LapClockContext context;
    std::int64_t tick = 0;
    double clock = 0.0;
};

enum class LapClockStepKind : std::uint8_t {
    unusable,
    first,
    changed,
    tick_went_back,
    clock_went_back,
    same_clock,
    no_period,
    gap,
    early,
    regular,
};

struct LapClockStep {
    LapClockStepKind kind = LapClockStepKind::unusable;
    // For a gap: the step, the expected period and the excess over it, in seconds.
    double step = 0.0;
    double period = 0.0;
    double excess = 0.0;

    bool operator==(const LapClockStep&) const = default;
};

// Compares a reading with the stored one and stores it (an unusable reading
// clears the store instead). The tolerance around the period covers the
// clock's float resolution, a millionth of the period (at least 1 ns) and up
// to a tenth of the period capped at 1 ms, whichever is largest.
LapClockStep observe_lap_clock(std::optional<LapClockSample>& previous, LapClockContext context, std::int64_t tick,
                               bool valid, double clock, bool period_valid, double period);

}  // namespace zv::live
