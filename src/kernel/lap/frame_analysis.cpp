/*
 * Holds the steps around closing a lap: converting its time, attaching the official result,
 * choosing its class and resetting the recorder. The official result lands on the recorder's
 * pending lap, where its flag can later decide the class, so a lap classified before the
 * attachment is judged without it.
 */
#include "kernel/lap/frame_analysis.hpp"

#include <cmath>
#include <limits>

#include "live/counters.hpp"

namespace zv::kernel {

std::uint32_t clamp_milliseconds(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // Written as a negated comparison so NaN also ends here; it and the upper bound must precede
    // the cast, which is undefined for values out of range. For example, 83.4567 s gives 83457,
    // and 0.0004 s rounds to 0.
    if (!(ms > 0.0)) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}

std::string_view lap_class_name(LapClass lap_class) {
    switch (lap_class) {
        case LapClass::in_lap: return "InLap";
        case LapClass::out_lap: return "OutLap";
        case LapClass::first_lap: return "FirstLap";
        case LapClass::caution: return "Caution";
        case LapClass::off_track: return "OffTrack";
        case LapClass::impact: return "Impact";
        case LapClass::incident: return "Incident";
        case LapClass::sim_not_clean: return "SimNotClean";
        case LapClass::discontinuity: return "Discontinuity";
        case LapClass::incomplete_coverage: return "IncompleteCoverage";
        case LapClass::hampel: return "Hampel";
        case LapClass::clean: break;
    }
    return "";
}

// The first matching test wins, so the order is the priority: a lap that ends in the pit lane is
// an in lap even if it was also off track.
LapClass classify_closed_lap(const ClosedLapRecord& lap) {
    const LapRecorderFlags& flags = lap.flags;
    if (flags.in_pit_lane_last) return LapClass::in_lap;
    if (flags.pit_lane_seen) return LapClass::out_lap;
    // An absent sequence never equals 1 and moves on to the later tests.
    if (lap.lap_sequence_at_start == 1U && !(flags.began_leaving_pit_lane && lap.adapter_class == 0)) {
        return LapClass::first_lap;
    }
    if (flags.trace_broken) return LapClass::discontinuity;
    // A trace filled to `kMaxTracePoints` (65,536) is already over this limit. The derived time
    // needs only to be present; its value isn't checked.
    if (!flags.started_at_line || flags.incomplete || lap.trace.size() < 2 || lap.trace.size() > 65'535 ||
        !lap.derived_lap_time_ms) {
        return LapClass::incomplete_coverage;
    }
    if (flags.caution_held) return LapClass::caution;
    if (flags.off_track_held) return LapClass::off_track;
    if (lap.impact_count > 0) return LapClass::impact;
    // An absent count doesn't hold the lap back.
    if (lap.incidents_at_line && *lap.incidents_at_line > 0) return LapClass::incident;
    if (lap.official_flagged) return LapClass::sim_not_clean;
    return LapClass::clean;
}

void reset_lap_recorder(LapRecorder& recorder) {
    // Clearing keeps the capacity reserved by the constructor, so the next lap records without
    // reallocating.
    recorder.trace.clear();
    recorder.has_trace = false;
    recorder.pending.reset();
    recorder.timing.reset();
    recorder.pit_lane = Tristate::unknown;
    recorder.off_track_since.reset();
    recorder.snapshot.reset();
    recorder.last_session_time.reset();
    recorder.last_incidents.reset();
    recorder.last_impacts.reset();
    void_sector_timing(recorder.sectors);
    live::bump(recorder.run_counter);
}

void attach_official_time(LapRecorder& recorder, const OfficialLapRecord& record) {
    // The first matching record wins; later ones for the same lap are ignored. Testing `pending`
    // first guards the dereferences after it.
    if (!recorder.pending || recorder.pending->official_attached || record.lap_number != recorder.pending->lap_number) {
        return;
    }
    const live::ClockReading& time = record.official_time;
    const bool usable = time.origin != live::ClockOrigin::unavailable && std::isfinite(time.seconds) && time.seconds > 0.0;
    recorder.pending->official_lap_time_ms = usable ? std::optional(clamp_milliseconds(time.seconds)) : std::nullopt;
    recorder.pending->official_flagged = record.validity == live::Validity::invalid;
    // Set even when the time was unusable, so a later record can't supply one.
    recorder.pending->official_attached = true;
}

}  // namespace zv::kernel
