/*
 * Turns one committed frame into the driving inputs of a TriggerContext: the spotter's side from
 * the live frame and the coaching figures from the readout. Either source can be missing without
 * affecting the other. DrivingMemory carries the newest lap row and the stint from one call to the
 * next, which is how a newly listed lap is noticed, so calls need the same memory and must follow
 * the order of the ticks.
 */
#include "callouts/driving_frame.hpp"

#include <cmath>

namespace zv::callouts {

namespace {

// Folds one value into a running identity (the 64-bit finaliser of splitmix).
std::uint64_t mix_identity(std::uint64_t seed, std::uint64_t value) {
    // The result depends on the order of folding, so the same values in exchanged places give
    // another identity. The unsigned arithmetic wraps by design.
    std::uint64_t z = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The session a reading belongs to: a reading of another session never
// continues the stored one.
std::uint64_t session_identity_of(const live::LiveFrame& frame) {
    std::uint64_t id = mix_identity(0, static_cast<std::uint64_t>(frame.simulator()));
    id = mix_identity(id, frame.source_session_key.value);
    id = mix_identity(id, frame.source_session_key.sub);
    // A missing id or number is folded in as -1, so such frames still share a steady identity.
    id = mix_identity(id, static_cast<std::uint64_t>(frame.session_unique_id.value_or(-1)));
    return mix_identity(id, static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.session_num.value_or(-1))));
}

std::optional<double> usable_figure(const readout::MeasuredNumber& n) {
    if (!n.present() || n.status == readout::ValueStatus::stale || !std::isfinite(n.value)) return std::nullopt;
    return n.value;
}

BrakingReading braking_of(const readout::BrakingCue& cue) {
    BrakingReading out;
    // A cue that is neither unavailable nor a complete verdict leaves the reading at its default,
    // for instance a verdict without a zone.
    if (cue.phase == readout::CuePhase::unavailable) {
        out.state = BrakingReading::State::reset;
    } else if (cue.phase == readout::CuePhase::verdict && cue.zone && std::isfinite(cue.onset_delta_m)) {
        out.state = BrakingReading::State::zone;
        out.zone = BrakeZoneVerdict{cue.zone->corner_name, cue.zone->zone_number, cue.onset_delta_m};
    }
    return out;
}

CoachingReading coaching_of(const readout::KernelReadout& readout, DrivingMemory& memory) {
    const readout::PaceSnapshot& pace = readout.pace;
    CoachingReading c;
    if (const auto& reference = readout.reference.reference) {
        c.reference_key = reference->revision;
        // A time of zero or less leaves the pace unset; 92,500 ms become 92.5 s.
        if (reference->lap_time_ms > 0) c.reference_pace_s = reference->lap_time_ms / 1000.0;
    }
    c.stint_key = pace.stint;
    c.completed_valid_laps = pace.stint_eligible_laps;
    c.consistency_verdict = static_cast<std::uint8_t>(pace.consistency_verdict);
    c.laps.reserve(pace.laps.size());
    for (const readout::PaceLap& lap : pace.laps) {
        c.laps.push_back(CoachingLap{lap.lap, lap.time_ms, lap.status != readout::PaceLapStatus::eligible});
    }
    // The list was just updated when its newest row is not the one of the
    // previous tick.
    const std::optional<CoachingLap> newest = c.laps.empty() ? std::nullopt : std::optional(c.laps.back());
    // Compared before the memory is overwritten below. The same row under a new stint counts as
    // fresh too.
    c.fresh_lap = newest && (newest != memory.newest_listed_lap || pace.stint != memory.stint) ? 1 : 0;
    memory.newest_listed_lap = newest;
    memory.stint = pace.stint;
    c.target_pace_s = usable_figure(pace.target_s);
    c.estimate_s = usable_figure(pace.ema_s);
    c.consistency_s = usable_figure(pace.sigma_s);
    c.delta_to_target_s = usable_figure(pace.vs_target_s);
    c.degradation_s_per_lap = usable_figure(pace.deg_slope_s_per_lap);
    c.braking = braking_of(readout.cue);
    return c;
}

}  // namespace

// Moves the values 1 to 6 down to 0 to 5, so clear becomes 0; off and values above 6 give no
// reading.
std::uint8_t spotter_side_of(std::uint8_t cars_beside) {
    // Off, clear, left, right, both sides, two left, two right.
    return cars_beside >= 1 && cars_beside <= 6 ? static_cast<std::uint8_t>(cars_beside - 1) : kNoSpotterReading;
}

void fill_driving_inputs(const readout::CommittedFrame& frame, std::uint64_t, DrivingMemory& memory,
                         TriggerContext& context) {
    DrivingInputs& driving = context.driving;
    // Cleared first, so a frame without a source does not keep the previous tick's reading.
    driving.spotter = SpotterReading{};
    driving.coaching.reset();
    if (frame.frame && !frame.frame->car_left_right_missing) {
        driving.spotter.side = spotter_side_of(frame.frame->car_left_right);
        driving.spotter.identity = session_identity_of(*frame.frame);
    }
    if (frame.context) {
        driving.coaching = coaching_of(frame.context->readout, memory);
    } else {
        // Without a readout the lap history is forgotten, and the next one starts anew.
        memory = DrivingMemory{};
    }
}

}  // namespace zv::callouts
