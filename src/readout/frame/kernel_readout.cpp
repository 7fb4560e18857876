/*
 * Translates the live lap machine's state into the records the delta, sector, reference, braking
 * cue and pace displays use, without changing the machine. read_kernel_readout fills the running
 * delta first, then lets a finished lap that is still held replace the delta status, sectors and
 * zones, and last adds the reference and the cue. The cue can also be read alone, through the same
 * function. Pace takes a separate path: kernel records are copied into a reusable scratch and
 * handed to the statistics. Several enums are converted by plain casts, so their enumerators must
 * keep the same order on both sides.
 */
#include "readout/frame/kernel_readout.hpp"

#include <cmath>
#include <limits>

#include "kernel/lap/frame_analysis.hpp"

namespace zv::readout {

namespace {

using kernel::DeltaAvailability;
using kernel::DeltaReason;

// The lap machine keeps a value's provenance as the status and the absent
// reason in the order of the widget values.
MeasuredNumber measured_of(const kernel::MachineValue& value) {
    const auto status = static_cast<ValueStatus>(value.status);
    // A raw status beyond the absent enumerator is treated as absent too, so an unexpected status
    // never lets its number through as a figure. The detail is read as a reason only on this
    // branch.
    if (status == ValueStatus::absent || value.status > static_cast<std::uint8_t>(ValueStatus::absent)) {
        return MeasuredNumber::absent(static_cast<AbsentReason>(value.detail));
    }
    return MeasuredNumber{status, value.value, 0, {}};
}

// Argument order decides the meaning: an event's time as the earlier one gives its age, while an
// expiry as the later one gives the time left.
std::uint32_t age_ms(double later, double earlier) { return kernel::clamp_milliseconds(later - earlier); }

std::vector<SectorDelta> sectors_of(const std::vector<kernel::SegmentSnapshot>& segments) {
    std::vector<SectorDelta> out;
    out.reserve(segments.size());
    for (const kernel::SegmentSnapshot& segment : segments) {
        // The three loose fields are packed into a MachineValue so that a sector's delta follows
        // the same rule for absent values as every other figure converted by measured_of.
        out.push_back(SectorDelta{segment.default_thirds ? SectorSource::thirds : SectorSource::split_points,
                                  static_cast<std::uint8_t>(segment.number),
                                  measured_of(kernel::MachineValue{segment.status, segment.detail, segment.delta}),
                                  segment.best});
    }
    return out;
}

// Takes a walker and not a container because the held lap keeps its zone entries in a range, while
// the live log offers only its own for_each here. Both callers pass a function that hands over the
// entries one by one.
template <class Each>
std::vector<ZoneDelta> zone_deltas_of(double now, Each&& for_each) {
    std::vector<ZoneDelta> out;
    for_each([&](const kernel::SegmentLogEntry& entry) {
        out.push_back(ZoneDelta{ZoneRef{entry.zone_number, entry.label}, entry.zone_delta, age_ms(now, entry.frame_time)});
    });
    return out;
}

// Relies on both trend enums listing their values in the same order; reordering one side would
// silently show the wrong trend.
DeltaTrend trend_of(kernel::DeltaTrend trend) { return static_cast<DeltaTrend>(trend); }

LapValidity validity_of(kernel::LapValidity validity) {
    // Without a default label a compiler can warn when a new validity is added. Until it is
    // handled, such a value falls out of the switch and reads as unknown.
    switch (validity) {
        case kernel::LapValidity::clean: return LapValidity::valid;
        case kernel::LapValidity::dirty: return LapValidity::dirty;
        case kernel::LapValidity::unknown: break;
    }
    return LapValidity::unknown;
}

// The reason the running delta has no value, as the lap machine gives it.
AbsentReason wait_reason(const kernel::DeltaSegmentTable& table) { return static_cast<AbsentReason>(table.reason); }

void running_delta(KernelReadout& out, const kernel::LiveLapMachine& machine) {
    const kernel::DeltaSegmentTable& table = machine.delta;
    DeltaStatus& status = out.delta;
    status.lap_validity = validity_of(table.lap_validity);
    // Set before any early return, so the compare delta carries the machine's own reason on every
    // path that yields no figure. Only the last line of this function replaces it with a value.
    out.compare_delta_s = MeasuredNumber::absent(wait_reason(table));
    if (!table.grid) {
        status.phase = DeltaPhase::no_reference;
        status.current_s = MeasuredNumber::absent(AbsentReason::no_reference);
        status.predicted_lap_s = MeasuredNumber::absent(AbsentReason::no_reference);
        return;
    }
    switch (table.availability) {
        case DeltaAvailability::none: {
            status.phase = DeltaPhase::awaiting_lap;
            // Only two reasons keep their identity in the delta status; all others appear as a
            // discontinuity. The compare delta set above still holds the unreduced reason, so the
            // two may differ.
            const AbsentReason why = table.reason == DeltaReason::not_published ? AbsentReason::not_published
                                     : table.reason == DeltaReason::in_pit      ? AbsentReason::in_pit
                                                                                : AbsentReason::discontinuity;
            status.current_s = MeasuredNumber::absent(why);
            status.predicted_lap_s = MeasuredNumber::absent(why);
            return;
        }
        case DeltaAvailability::lap_only:
            status.phase = DeltaPhase::out_lap;
            // In the pits the current delta says so, while the predicted lap keeps the out-lap
            // reason either way.
            status.current_s = MeasuredNumber::absent(table.in_pit ? AbsentReason::in_pit : AbsentReason::out_lap);
            status.predicted_lap_s = MeasuredNumber::absent(AbsentReason::out_lap);
            return;
        case DeltaAvailability::continuous: break;
    }
    status.phase = DeltaPhase::running;
    status.trend = trend_of(table.trend);
    // The lap can be running without a delta at this instant. The phase and trend set above stay,
    // and only the figures are marked unavailable.
    if (!table.delta) {
        status.current_s = MeasuredNumber::absent(AbsentReason::unavailable);
        status.predicted_lap_s = MeasuredNumber::absent(AbsentReason::unavailable);
        return;
    }
    // The reference lap is kept in milliseconds and the delta in seconds, so the lap is converted
    // before adding. A 90,000 ms reference with a delta of -0.25 s predicts 89.75 s.
    const double reference_lap_s = static_cast<double>(table.grid->lap.lap_time_ms) / 1000.0;
    status.current_s = MeasuredNumber::derived(*table.delta);
    status.predicted_lap_s = MeasuredNumber::derived(reference_lap_s + *table.delta);
    out.compare_delta_s = MeasuredNumber::derived(*table.delta);
}

ReferenceState reference_of(const kernel::ReferenceSummary& summary) {
    ReferenceState state;
    if (!summary.present) {
        // The kind asked for picks the explanation; kinds without a case of their own share the
        // one about no eligible lap.
        switch (summary.kind) {
            case kernel::ReferenceKind::historical_best: state.reason = ReferenceUnavailable::historical_unresolved; break;
            case kernel::ReferenceKind::objective: state.reason = ReferenceUnavailable::objective_unavailable; break;
            default: state.reason = ReferenceUnavailable::no_eligible_lap; break;
        }
        return state;
    }
    ReferenceDescriptor d;
    d.revision = summary.revision;
    d.source = static_cast<ReferenceSource>(summary.kind);
    d.quality = summary.quality == kernel::ReferenceQuality::strict ? ReferenceQuality::clean
                                                                    : ReferenceQuality::not_clean_verified;
    d.lap = summary.lap_number;
    d.lap_time_ms = summary.lap_time_ms;
    // One flag governs both the track length and the grid unit. A reader must check the unit
    // before using grid_step, which is in metres with a known length and a fraction of the lap
    // otherwise.
    if (summary.length_known) d.track_length_m = summary.track_length;
    d.grid_unit = summary.length_known ? GridUnit::metres : GridUnit::lap_fraction;
    d.grid_step = summary.spacing;
    d.digest = summary.digest;
    d.zone_count = static_cast<std::uint32_t>(summary.braking_zones);
    state.reference = std::move(d);
    return state;
}

ZoneRef zone_ref_of(const kernel::BrakingZoneDescriptor& zone) { return ZoneRef{zone.zone_number, zone.label}; }

// The nearest zone start ahead within the look-ahead, the first of equals.
BrakingCue approach(const kernel::BrakingCueState& cue, const CueApproachSearch& search) {
    BrakingCue out;
    out.phase = CuePhase::idle;
    // Dereferenced without a test: read_braking_cue has already returned if the set is missing,
    // and any new caller has to do the same.
    const kernel::ReferenceBrakingSet& set = *cue.set;
    if (!search.enabled || !cue.last_fraction || !set.metric) return out;
    const kernel::BrakingZoneDescriptor* nearest = nullptr;
    double nearest_m = std::numeric_limits<double>::infinity();
    for (const kernel::BrakingZoneDescriptor& zone : set.descriptors) {
        // Positions are lap fractions, so a zone just past the line is ahead of a car just before
        // it. With the entry at 0.01 and the car at 0.99 the difference is -0.98, fmod keeps the
        // sign, and adding 1 gives 0.02, or 100 m on a 5,000 m track.
        double ahead = std::fmod(zone.entry - *cue.last_fraction, 1.0);
        if (ahead < 0.0) ahead += 1.0;
        // A tiny negative difference plus 1 can round to exactly 1.0. That is the zone start
        // itself, not a full lap away.
        if (ahead >= 1.0) ahead = 0.0;
        const double metres = ahead * set.track_length;
        // The look-ahead is inclusive, so a zone exactly at the limit still counts.
        if (metres <= search.look_ahead_m && metres < nearest_m) {
            nearest = &zone;
            nearest_m = metres;
        }
    }
    if (nearest == nullptr) return out;
    out.phase = CuePhase::approach;
    out.zone = zone_ref_of(*nearest);
    out.distance_to_start_m = nearest_m;
    out.ref_peak_ratio = nearest->peak_brake;
    return out;
}

}  // namespace

// The tests run in order of priority and the first match wins: unavailable, no zones, a verdict
// still showing, braking, and last the search for a zone ahead.
BrakingCue read_braking_cue(const kernel::BrakingCueState& cue, double now, const CueApproachSearch& search) {
    BrakingCue out;
    if (cue.published != kernel::CueStatus::on_track || !cue.set) {
        out.phase = CuePhase::unavailable;
        // Being off track outranks a missing reference. The cast is reached only for a status
        // other than on_track, which has no counterpart among the reasons.
        out.reason = cue.published != kernel::CueStatus::on_track ? static_cast<CueUnavailable>(cue.published)
                                                                  : CueUnavailable::no_reference;
        return out;
    }
    // Comes before the verdict test, so a set without zones reads as idle even if an earlier
    // result hasn't expired.
    if (cue.set->descriptors.empty()) {
        out.phase = CuePhase::idle;
        return out;
    }
    // The expiry is exclusive: at the very moment it is reached, the verdict is gone and the
    // approach search takes over, even if the machine's phase still says showing.
    if (cue.phase == kernel::CuePhase::showing && cue.result && cue.result->expiry > now) {
        const kernel::BrakingResult& result = *cue.result;
        out.phase = CuePhase::verdict;
        out.zone = ZoneRef{result.zone_number, result.label};
        out.onset = static_cast<OnsetVerdict>(result.verdict);
        out.onset_delta_m = result.onset_delta_m;
        out.peak_delta_pp = measured_of(result.peak_delta);
        out.release_delta_s = measured_of(result.release_delta);
        out.trail_ratio = measured_of(result.trail_ratio);
        out.min_speed_delta_kph = measured_of(result.min_speed_delta);
        out.remaining_ms = age_ms(result.expiry, now);
        return out;
    }
    if (cue.phase == kernel::CuePhase::tracking || cue.phase == kernel::CuePhase::tracking_zone) {
        out.phase = CuePhase::braking;
        out.live_peak_ratio = cue.event.peak;
        // The event refers to its zone by index, so the bound is checked before the lookup. If it
        // doesn't fit, braking is still reported with the live peak, only without a zone or a
        // reference peak.
        if (cue.phase == kernel::CuePhase::tracking_zone && cue.event.zone < cue.set->descriptors.size()) {
            const kernel::BrakingZoneDescriptor& zone = cue.set->descriptors[cue.event.zone];
            out.zone = zone_ref_of(zone);
            out.ref_peak_ratio = zone.peak_brake;
        }
        return out;
    }
    return approach(cue, search);
}

KernelReadout read_kernel_readout(const kernel::LiveLapMachine& machine, double now, const CueApproachSearch& search) {
    KernelReadout out;
    // The live compare delta follows the running lap even while a finished lap is held.
    running_delta(out, machine);
    // An expired hold is ignored even while the machine still stores it, and the display returns
    // to the running lap.
    if (machine.frozen && machine.frozen->expiry > now) {
        const kernel::FrozenLapDelta& held = *machine.frozen;
        DeltaStatus& status = out.delta;
        status.phase = DeltaPhase::frozen;
        status.frozen = FrozenDelta{held.lap_number, held.final_delta, held.lap_time_ms, age_ms(held.expiry, now)};
        // These lines overwrite what running_delta wrote, so they have to come after it. The
        // predicted lap becomes the held lap's actual time, and the trend is cleared because a
        // final delta no longer moves. The lap validity isn't replaced and still describes the
        // running lap.
        status.current_s = MeasuredNumber::derived(held.final_delta);
        status.predicted_lap_s = MeasuredNumber::derived(static_cast<double>(held.lap_time_ms) / 1000.0);
        status.trend = DeltaTrend::unknown;
        out.sectors = sectors_of(held.segments);
        // Ages are measured against the present time, so the held lap's zone entries keep ageing
        // during the hold.
        out.zone_deltas = zone_deltas_of(now, [&](auto&& each) {
            for (const kernel::SegmentLogEntry& entry : held.zone_deltas) each(entry);
        });
    } else {
        out.sectors = sectors_of(kernel::snapshot_segments(machine.delta));
        out.zone_deltas = zone_deltas_of(now, [&](auto&& each) { machine.delta.log.for_each(each); });
    }
    // Read on both paths: holding a finished lap affects neither the reference nor the cue.
    out.reference = reference_of(machine.summary);
    out.cue = read_braking_cue(machine.cue, now, search);
    return out;
}

namespace {

// The kernel's record of a timed closed lap; every one belongs in the lap list.
PaceLapRecord pace_record_of(const kernel::PaceLapRecord& lap) {
    PaceLapRecord record;
    // A lap without a number is listed as lap 0 and not dropped.
    record.lap_number = lap.lap_number.value_or(0);
    record.lap_time_s = lap.lap_time_s;
    record.stint_id = lap.stint_number;
    record.regression_lap = lap.index_in_stint;
    switch (lap.status) {
    // A counting lap sets no exclusion and keeps the record's default.
    case kernel::PaceStatus::counts: record.status = PaceLapStatus::eligible; break;
    case kernel::PaceStatus::outlier:
        record.status = PaceLapStatus::outlier;
        record.exclusion = LapExclusionReason::hampel;
        break;
    case kernel::PaceStatus::excluded:
        record.status = PaceLapStatus::excluded;
        // The lap classes and the exclusion reasons share their order; a clean
        // lap of another stint is excluded for no reason of its own.
        if (lap.lap_class != kernel::LapClass::clean) {
            record.exclusion = static_cast<LapExclusionReason>(lap.lap_class);
        }
        break;
    }
    return record;
}

}  // namespace

PaceSnapshot kernel_pace_statistics(const kernel::LiveLapMachine& machine, KernelPaceScratch& scratch) {
    const kernel::PaceState& pace = machine.pace;
    // Clearing keeps a vector's capacity, which is what makes reuse worthwhile. Each call
    // overwrites the scratch, so calls that may overlap need one each.
    scratch.records.clear();
    for (const kernel::PaceLapRecord& lap : pace.records) scratch.records.push_back(pace_record_of(lap));
    scratch.previous.clear();
    for (const kernel::StintPaceSummary& stint : pace.summaries) {
        scratch.previous.push_back(PreviousStint{stint.laps, stint.pace_s, stint.best_s, measured_of(stint.spread),
                                                 measured_of(stint.degradation)});
    }
    PaceStatisticsInput input;
    input.records = scratch.records;
    input.current_stint = machine.stint_number;
    // The pace widget's parameters reach the figures through the kernel.
    const kernel::OverlayKernelConfig& wanted = machine.overlay;
    input.window = wanted.pace_window;
    input.manual_target_s = wanted.pace_target_s;
    input.reference_percent = wanted.pace_offset_pct;
    input.reference_lap_s = pace.reference_lap_time_s;
    input.listed_laps = wanted.pace_strip_laps;
    // Taken from the machine's own counter, not from the number of records copied above, which can
    // include laps of other stints.
    input.stint_closed_laps = machine.laps_in_stint;
    input.laps_horizon = pace.laps_horizon;
    input.previous_stints = scratch.previous;
    return compute_pace_statistics(input, scratch.statistics);
}

}  // namespace zv::readout
