/*
 * Derives braking zones from a reference lap and measures the driver's braking against them, frame
 * by frame. build_reference_braking fills two parallel lists, summaries for the comparison and
 * descriptors for the labels and display values, and the cue state keeps the finished set.
 * advance_braking_cue first settles the status and whether a comparison is possible, then passes
 * the frame to start_braking or track_braking, and form_braking_result turns a finished braking
 * into a verdict. The cue's phase carries this progress between frames. Positions are lap
 * fractions throughout, so differences are wrapped at the line and need the track length to become
 * metres.
 */
#include "kernel/lap/live_braking.hpp"

#include <algorithm>
#include <cmath>

#include "telemetry/braking_zones.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::kernel {

namespace {

constexpr double kCueRateFallback = 60.0;
// Steps up to this length, repeated and backward times among them, are left out of the sample
// rate.
constexpr double kCueShortestStep = 1e-4;
constexpr float kCueBrakeOn = 0.05f;
constexpr float kCueLightBrake = 0.3f;
// A longer pause between two frames adds nothing to the braking times, since the pedal's position
// during it is not known.
constexpr double kCueSampleGap = 0.2;
constexpr double kCornerMetres = 60.0;
constexpr double kCornerFraction = 0.015;
constexpr double kKmhPerMs = 3.6;

// Takes the rate from the median time step, so a few long gaps do not shift it: steps of 0.016,
// 0.017 and 0.5 s give 1 / 0.017, about 59 Hz. The result is held between 10 and 1000 Hz.
double reference_sample_rate(const std::vector<LiveTracePoint>& trace) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < trace.size(); ++i) {
        const double step = trace[i].lap_time - trace[i - 1].lap_time;
        if (step > kCueShortestStep) steps.push_back(step);
    }
    if (steps.empty()) return kCueRateFallback;
    std::sort(steps.begin(), steps.end());
    const double middle = steps[steps.size() / 2];
    return std::clamp(1.0 / middle, 10.0, 1000.0);
}

// Lap samples of the detection from the reference's own points.
std::vector<telemetry::LapSample> reference_samples(const std::vector<LiveTracePoint>& trace) {
    std::vector<telemetry::LapSample> samples(trace.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        telemetry::LapSample& sample = samples[i];
        // Lap time stands in for session time, so the times the detection sees count from the
        // start of the lap.
        sample.session_time = trace[i].lap_time;
        sample.lap_dist_pct = trace[i].lap_fraction;
        sample.speed = trace[i].speed;
        sample.brake = trace[i].brake;
        sample.throttle = trace[i].throttle;
    }
    return samples;
}

// Starts from the detector's values and refines them on the trace between the zone's entry and the
// release. If the peak cannot be found there, the detector's minimum speed stays, the summary
// remains untimed, and both release values keep status 4, which marks a value as not measured.
void measure_reference_zone(const ReferenceGrid& grid, const telemetry::BrakingZone& zone,
                            BrakingZoneSummary& summary, BrakingZoneDescriptor& descriptor) {
    const std::vector<LiveTracePoint>& trace = grid.trace;
    summary.entry = zone.start_dist_pct;
    summary.exit = zone.end_dist_pct;
    summary.peak_brake = zone.max_brake;
    summary.min_speed = zone.min_speed;
    descriptor.zone_number = zone.zone_number;
    descriptor.release_distance_m = MachineValue{4, 7, 0.0};
    descriptor.release_slope = MachineValue{4, 7, 0.0};
    // The match is exact on purpose: the samples were copied from these same points, so a changed
    // or rounded position would find nothing.
    const auto peak = std::find_if(trace.begin(), trace.end(), [&](const LiveTracePoint& point) {
        return point.lap_fraction == zone.peak_brake_dist_pct && point.brake == zone.max_brake;
    });
    if (peak != trace.end()) {
        const auto release = std::find_if(peak + 1, trace.end(), [](const LiveTracePoint& p) { return p.brake < kCueBrakeOn; });
        auto entry = std::find_if(trace.begin(), peak + 1,
                                  [&](const LiveTracePoint& p) { return p.lap_fraction == zone.start_dist_pct; });
        // The search stops at the peak, so peak + 1 means the entry was not found, and the range
        // then begins at the peak itself.
        if (entry == peak + 1) entry = peak;
        // The release point belongs to the range, as in track_braking, which takes the release
        // frame's speed into the minimum before storing it. Both minimum speeds thus cover the
        // same stretch.
        const auto last = release == trace.end() ? trace.end() : release + 1;
        double lowest = entry->speed;
        for (auto it = entry; it != last; ++it) lowest = std::min(lowest, static_cast<double>(it->speed));
        summary.min_speed = lowest;
        if (release != trace.end()) {
            const double time = release->lap_time - peak->lap_time;
            summary.peak_to_release_s = time;
            summary.timed = time > 0.0;
            if (summary.timed) {
                // A peak of 0.9 released over 0.6 s gives 150 percent per second. The check on the
                // time above keeps the divisor positive.
                descriptor.release_slope = MachineValue{1, 7, static_cast<double>(zone.max_brake) * 100.0 / time};
            }
            if (grid.length_known) {
                const double distance = (static_cast<double>(release->lap_fraction) - peak->lap_fraction) * grid.track_length;
                descriptor.release_distance_m = MachineValue{1, 7, distance};
            }
        }
    }
    // Copied after the refinement, so that the descriptor and the summary carry the same minimum
    // speed.
    descriptor.entry = summary.entry;
    descriptor.exit = summary.exit;
    descriptor.peak_brake = summary.peak_brake;
    descriptor.peak_fraction = zone.peak_brake_dist_pct;
    descriptor.min_speed = summary.min_speed;
}

// Gives each corner's name to the zone whose middle lies nearest, within a tolerance. Where
// several corners choose one zone, the closest keeps it, and on a tie the earlier one in the list.
// A corner that loses is not tried on its second nearest zone.
void label_zones(ReferenceBrakingSet& set, const std::vector<NamedCorner>& corners) {
    // On a 4000 m track both forms agree: 60 / 4000 = 0.015.
    const double tolerance = set.metric ? kCornerMetres / set.track_length : kCornerFraction;
    std::vector<std::optional<double>> nearest(set.summaries.size());
    for (const NamedCorner& corner : corners) {
        if (!std::isfinite(corner.position)) continue;
        std::optional<std::size_t> best;
        double best_distance = 0.0;
        for (std::size_t i = 0; i < set.summaries.size(); ++i) {
            const double middle = (set.summaries[i].entry + set.summaries[i].exit) / 2.0;
            // Distance the short way round the lap. A middle at 0.01 and a corner at 0.99 give
            // -0.98, then 0.02 after adding a lap; the other way round, 0.98 becomes 0.02 through
            // the minimum.
            double d = std::fmod(middle - corner.position, 1.0);
            if (d < 0.0) d += 1.0;
            d = std::min(d, 1.0 - d);
            if (d > tolerance) continue;
            if (!best || d < best_distance) {
                best = i;
                best_distance = d;
            }
        }
        if (!best || (nearest[*best] && *nearest[*best] <= best_distance)) continue;
        nearest[*best] = best_distance;
        set.descriptors[*best].label = corner.label;
    }
}

// Signed lap distance, wrapped to half a lap either way.
double wrapped(double x) { return x - std::round(x); }

// Needs an event matched to a zone of this very set, because event.zone is used as an index
// without a check. track_braking calls it only in the tracking_zone phase.
BrakingResult form_braking_result(const BrakingCueState& cue, const ReferenceBrakingSet& set, double now) {
    const BrakingEvent& event = cue.event;
    const BrakingZoneSummary& zone = set.summaries[event.zone];
    const BrakingZoneDescriptor& descriptor = set.descriptors[event.zone];
    const auto measured = [](double value, bool ok) {
        return ok && std::isfinite(value) ? MachineValue{1, 7, value} : MachineValue{4, 7, 0.0};
    };
    BrakingResult result;
    // Negative means the driver braked before the reference. An onset at 0.300 against an entry at
    // 0.302 on 5000 m gives -10 m, which the default limits of 5 and 15 m call slightly early.
    result.onset_delta_m = set.track_length * wrapped(event.onset_fraction - zone.entry);
    const double magnitude = std::fabs(result.onset_delta_m);
    const bool earlier = result.onset_delta_m < 0.0;
    if (magnitude <= cue.settings.on_point_m) {
        result.verdict = BrakingVerdict::on_point;
    } else if (magnitude <= cue.settings.slight_m) {
        result.verdict = earlier ? BrakingVerdict::slightly_early : BrakingVerdict::slightly_late;
    } else {
        result.verdict = earlier ? BrakingVerdict::early : BrakingVerdict::late;
    }
    const bool released = event.release_time.has_value();
    result.release_delta = measured(
        released ? (*event.release_time - event.peak_time) - zone.peak_to_release_s : 0.0, released && zone.timed);
    // With no braking time the quotient is meaningless, and the flag discards it.
    result.trail_ratio = measured(event.light_time / event.braking_time, event.braking_time > 0.0);
    result.peak_delta = measured((static_cast<double>(event.peak) - zone.peak_brake) * 100.0, true);
    // Speed lost after the release does not count, just as the reference minimum ends at its
    // release point.
    const double lowest = released ? event.min_speed_at_release : event.min_speed;
    result.min_speed_delta = measured((lowest - zone.min_speed) * kKmhPerMs, true);
    result.label = descriptor.label;
    result.zone_number = descriptor.zone_number;
    result.hold_ms = telemetry::lap_math::to_ms(cue.settings.hold_s);
    result.expiry = now + cue.settings.hold_s;
    return result;
}

void start_braking(BrakingCueState& cue, const ReferenceBrakingSet& set, double fraction, float brake, double speed,
                   double now) {
    std::optional<std::size_t> match;
    double match_distance = 0.0;
    for (std::size_t i = 0; i < set.summaries.size(); ++i) {
        // Wrapping lets an onset just before the line match a zone just after it: 0.998 against
        // 0.003 on 5000 m is 25 m, inside the default radius of 40 m.
        const double distance = std::fabs(wrapped(fraction - set.summaries[i].entry)) * set.track_length;
        if (distance > cue.settings.match_radius_m) continue;
        if (!match || distance < match_distance) {
            match = i;
            match_distance = distance;
        }
    }
    // A new braking may begin while a verdict is still showing, and it ends that verdict early.
    cue.result.reset();
    cue.phase = match ? CuePhase::tracking_zone : CuePhase::tracking;
    cue.event = BrakingEvent{};
    // Without a match the index 0 means nothing; the tracking phase keeps it from being used.
    cue.event.zone = match.value_or(0);
    cue.event.onset_fraction = fraction;
    cue.event.peak = brake;
    cue.event.peak_time = now;
    cue.event.min_speed = speed;
    cue.event.last_time = now;
    cue.event.last_brake = brake;
}

// One frame of a braking being tracked: its times, peak, release and end.
void track_braking(BrakingCueState& cue, const ReferenceBrakingSet& set, double fraction, float brake, double speed,
                   double now) {
    BrakingEvent& event = cue.event;
    const double gap = now - event.last_time;
    // The interval is credited to the brake value at its start. After a frame at 0.2 it counts as
    // braking and as light braking, after one at 0.5 as braking alone.
    if (gap >= 0.0 && gap <= kCueSampleGap && event.last_brake >= kCueBrakeOn) {
        event.braking_time += gap;
        if (event.last_brake < kCueLightBrake) event.light_time += gap;
    }
    event.last_time = now;
    event.last_brake = brake;
    // The minimum is NaN when the braking began without a speed, and std::min would keep that NaN.
    if (std::isfinite(speed)) event.min_speed = std::isnan(event.min_speed) ? speed : std::min(event.min_speed, speed);
    if (brake > event.peak) {
        event.peak = brake;
        event.peak_time = now;
        // The release is timed from the highest peak, so a release seen before a new peak no
        // longer holds.
        event.release_time.reset();
    }
    if (brake < kCueBrakeOn) {
        // release_start marks the beginning of the present spell off the brake and restarts after
        // a touch of the pedal. release_time is the first release since the peak and survives a
        // softer second application.
        if (!event.released) {
            event.released = true;
            event.release_start = now;
        }
        if (!event.release_time) {
            event.release_time = now;
            event.min_speed_at_release = event.min_speed;
        }
        if (now - event.release_start >= cue.settings.release_confirm_s) {
            if (cue.phase == CuePhase::tracking) {
                cue.phase = CuePhase::idle;
            } else if (wrapped(fraction - set.summaries[event.zone].exit) * set.track_length >= 0.0) {
                cue.result = form_braking_result(cue, set, now);
                cue.phase = CuePhase::showing;
            }
        }
    } else {
        event.released = false;
    }
}

}  // namespace

std::string_view braking_verdict_name(BrakingVerdict verdict) {
    switch (verdict) {
        case BrakingVerdict::on_point: return "onPoint";
        case BrakingVerdict::slightly_early: return "slightlyEarly";
        case BrakingVerdict::slightly_late: return "slightlyLate";
        case BrakingVerdict::early: return "early";
        case BrakingVerdict::late: break;
    }
    return "late";
}

void idle_braking_cue(BrakingCueState& cue) {
    cue.result.reset();
    cue.event = BrakingEvent{};
    cue.phase = CuePhase::idle;
}

void replace_reference(BrakingCueState& cue, SharedBrakingSet set) {
    // The event's zone is an index into the old set, so the event has to go before the set
    // changes.
    idle_braking_cue(cue);
    cue.set = std::move(set);
}

SharedBrakingSet build_reference_braking(const ReferenceGrid& grid, const std::vector<NamedCorner>& corners) {
    const std::vector<telemetry::LapSample> samples = reference_samples(grid.trace);
    const double rate = grid.trace.size() < 2 ? kCueRateFallback : reference_sample_rate(grid.trace);
    const std::vector<telemetry::BrakingZone> zones = telemetry::detect_braking_zones(samples, rate);
    // Both searches use the same samples and rate, and the smaller count limits the zones kept.
    const std::size_t count = std::min(zones.size(), telemetry::find_brake_runs(samples, rate).size());
    auto set = std::make_shared<ReferenceBrakingSet>();
    set->metric = grid.length_known;
    set->track_length = grid.track_length;
    set->summaries.resize(count);
    set->descriptors.resize(count);
    for (std::size_t i = 0; i < count; ++i) measure_reference_zone(grid, zones[i], set->summaries[i], set->descriptors[i]);
    label_zones(*set, corners);
    return set;
}

void advance_braking_cue(BrakingCueState& cue, const LapMachineInput& input) {
    const double fraction = input.lap_fraction;
    // An undetermined presence is reported as on track, but the tracking and the last position are
    // dropped.
    if (input.track_presence == TrackPresence::undetermined) {
        cue.computed = cue.published = CueStatus::on_track;
        idle_braking_cue(cue);
        cue.last_fraction.reset();
        return;
    }
    if (input.track_presence == TrackPresence::on_track && !input.in_pit) {
        cue.computed = input.out_lap ? CueStatus::out_lap : CueStatus::on_track;
    } else {
        cue.computed = CueStatus::in_pits;
        if (input.track_presence != TrackPresence::on_track) {
            idle_braking_cue(cue);
            cue.last_fraction.reset();
            cue.published = CueStatus::in_pits;
            return;
        }
    }
    const ReferenceBrakingSet* set = cue.set.get();
    if (set == nullptr || set->summaries.empty()) {
        cue.published = CueStatus::no_reference;
        cue.last_fraction = fraction;
        idle_braking_cue(cue);
        return;
    }
    cue.published = cue.computed;
    cue.last_fraction = fraction;
    // Without metres neither the match radius nor the verdict can be worked out, so a set with an
    // unknown track length keeps the cue idle.
    if (cue.computed != CueStatus::on_track || !input.brake || !std::isfinite(*input.brake) || !set->metric) {
        idle_braking_cue(cue);
        return;
    }
    const float brake = *input.brake;
    const double speed = input.speed && std::isfinite(*input.speed) ? static_cast<double>(*input.speed)
                                                                    : std::numeric_limits<double>::quiet_NaN();
    const double now = input.frame_time;
    // Expiry comes before the phase checks, so a braking in this same frame can start a new event.
    if (cue.phase == CuePhase::showing && now >= cue.result->expiry) idle_braking_cue(cue);
    if (cue.phase == CuePhase::tracking || cue.phase == CuePhase::tracking_zone) {
        track_braking(cue, *set, fraction, brake, speed, now);
    } else if (brake >= kCueBrakeOn) {
        start_braking(cue, *set, fraction, brake, speed, now);
    }
}

}  // namespace zv::kernel
