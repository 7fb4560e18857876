/*
 * Writes widget payloads as JSON through a FrameJson. The tables at the top give enumerations
 * their words; the functions below come in two kinds, write_json for a complete value and
 * write_members for the members of an object that is already open. The way in for a widget is
 * write_json for LiveWidgetData at the end, which opens the object, writes the type and visits the
 * payload's write_members; nested values then go out through their own write_json. Each
 * begin_object needs its end_object, and each key exactly one value after it.
 */
#include "readout/frame/live_widget_data.hpp"

#include <type_traits>

#include "readout/scene/callout_kind.hpp"

namespace zv::readout::codec {

// The tables hold words alone, so position is all that ties a word to its enumerator: inserting or
// reordering an enumerator needs the same change here. The stated size catches a surplus word at
// compile time, but a missing one only leaves an empty name at the end. A specialisation must also
// be declared before its first use, which is why the tables stand ahead of the writers.
template <>
struct EnumNames<LapExclusionReason> {
    static constexpr std::array<std::string_view, 11> names = {
        "inLap",         "outLap",        "firstLap", "caution",           "offTrack", "impact",
        "incident",      "simNotClean",   "discontinuity", "incompleteCoverage", "hampel",
    };
};
template <>
struct EnumNames<ReferenceUnavailable> {
    static constexpr std::array<std::string_view, 4> names = {"noEligibleLap", "contextReset", "historicalUnresolved",
                                                              "objectiveUnavailable"};
};
// The word "objective" stands at position 3 here and at position 1 in TargetSource, so a value of
// one enumeration cannot be cast to the other.
template <>
struct EnumNames<ReferenceSource> {
    static constexpr std::array<std::string_view, 4> names = {"sessionBest", "stintBest", "historicalBest",
                                                              "objective"};
};
template <>
struct EnumNames<ReferenceQuality> {
    static constexpr std::array<std::string_view, 2> names = {"clean", "notCleanVerified"};
};
template <>
struct EnumNames<GridUnit> {
    static constexpr std::array<std::string_view, 2> names = {"metres", "lapFraction"};
};
// "outLap" is also a word of the lap exclusion, cue, run phase and fuel exclusion tables. A reader
// of the JSON has to go by the member it stands in, not by the word.
template <>
struct EnumNames<DeltaPhase> {
    static constexpr std::array<std::string_view, 5> names = {"noReference", "outLap", "running", "frozen",
                                                              "awaitingLap"};
};
template <>
struct EnumNames<DeltaTrend> {
    static constexpr std::array<std::string_view, 4> names = {"gaining", "losing", "steady", "unknown"};
};
template <>
struct EnumNames<LapValidity> {
    static constexpr std::array<std::string_view, 3> names = {"valid", "dirty", "unknown"};
};
template <>
struct EnumNames<SectorSource> {
    static constexpr std::array<std::string_view, 2> names = {"yaml", "thirds"};
};
// The phase does more than name itself: write_json for BrakingCue picks its members by it, so a
// new phase needs a word here and a case there.
template <>
struct EnumNames<CuePhase> {
    static constexpr std::array<std::string_view, 5> names = {"unavailable", "idle", "approach", "braking", "verdict"};
};
template <>
struct EnumNames<CueUnavailable> {
    static constexpr std::array<std::string_view, 3> names = {"noReference", "outLap", "inPit"};
};
template <>
struct EnumNames<OnsetVerdict> {
    static constexpr std::array<std::string_view, 5> names = {"onPoint", "slightlyEarly", "slightlyLate", "early",
                                                              "late"};
};
template <>
struct EnumNames<PaceState> {
    static constexpr std::array<std::string_view, 3> names = {"measuring", "ready", "noCleanLapsSinceStint"};
};
// Shares "steady" and "unknown" with DeltaTrend at the same positions, but the first two words
// differ, so the tables are not interchangeable.
template <>
struct EnumNames<ConsistencyVerdict> {
    static constexpr std::array<std::string_view, 4> names = {"improving", "worsening", "steady", "unknown"};
};
template <>
struct EnumNames<TargetSource> {
    static constexpr std::array<std::string_view, 3> names = {"manual", "objective", "reference"};
};
template <>
struct EnumNames<ProjectionKind> {
    static constexpr std::array<std::string_view, 2> names = {"slope", "flat"};
};
template <>
struct EnumNames<PaceLapStatus> {
    static constexpr std::array<std::string_view, 3> names = {"eligible", "outlier", "excluded"};
};
template <>
struct EnumNames<CardState> {
    static constexpr std::array<std::string_view, 9> names = {
        "idle",        "listening",       "analyzing",  "message",  "personalBest",
        "invalidLap",  "unknownValidity", "lateHidden", "providerDisconnected",
    };
};
template <>
struct EnumNames<MessageOrigin> {
    static constexpr std::array<std::string_view, 3> names = {"proactive", "narrative", "answer"};
};
// Here the digit equals the position: the enumerator with value 0 is written as P0 and the one
// with value 4 as P4.
template <>
struct EnumNames<MessagePriority> {
    static constexpr std::array<std::string_view, 5> names = {"P0", "P1", "P2", "P3", "P4"};
};
template <>
struct EnumNames<MessageTone> {
    static constexpr std::array<std::string_view, 4> names = {"neutral", "gain", "loss", "warn"};
};
template <>
struct EnumNames<MessageState> {
    static constexpr std::array<std::string_view, 4> names = {"pending", "delivered", "cancelled", "expired"};
};
// The unit goes out beside a value that is written as it is held, so the word alone tells a reader
// how to take the number: 5 may be laps, litres or percentage points.
template <>
struct EnumNames<EvidenceUnit> {
    static constexpr std::array<std::string_view, 10> names = {
        "seconds", "milliseconds", "metres", "litres",        "laps",
        "percentagePoints", "ratio", "kilometresPerHour", "secondsPerLap", "count",
    };
};
template <>
struct EnumNames<ProgrammeOrigin> {
    static constexpr std::array<std::string_view, 2> names = {"preset", "preparation"};
};
// The numbering starts at one while positions start at zero: position 0 is fp1, position 9 is fp10
// and position 10 is quali.
template <>
struct EnumNames<PracticeType> {
    static constexpr std::array<std::string_view, 11> names = {"fp1", "fp2", "fp3", "fp4", "fp5",  "fp6",
                                                               "fp7", "fp8", "fp9", "fp10", "quali"};
};
template <>
struct EnumNames<ProgrammeRunState> {
    static constexpr std::array<std::string_view, 4> names = {"active", "suspended", "paused", "complete"};
};
template <>
struct EnumNames<SuspendedReason> {
    static constexpr std::array<std::string_view, 2> names = {"sessionType", "carOrTrack"};
};
// The two words also open VerdictNext, which adds "done" as a third.
template <>
struct EnumNames<OnMiss> {
    static constexpr std::array<std::string_view, 2> names = {"retry", "advance"};
};
template <>
struct EnumNames<StageState> {
    static constexpr std::array<std::string_view, 4> names = {"pending", "active", "interrupted", "done"};
};
// Agrees with VerdictRating on the first two words only: position 2 is "unrated" here and "missed"
// there.
template <>
struct EnumNames<CarriedRating> {
    static constexpr std::array<std::string_view, 3> names = {"perfect", "partial", "unrated"};
};
template <>
struct EnumNames<ObjectiveRole> {
    static constexpr std::array<std::string_view, 3> names = {"primary", "condition", "note"};
};
// "manual" closes this table and the one for ObjectiveState as well, at position 10 here and 6
// there.
template <>
struct EnumNames<ObjectiveKind> {
    static constexpr std::array<std::string_view, 11> names = {
        "qualifying", "laps",      "bestLap",     "consistency",        "longRun",      "paceWindow",
        "fuelRange",  "degradation", "brakingConsistency", "incidentFree", "manual",
    };
};
template <>
struct EnumNames<ObjectiveState> {
    static constexpr std::array<std::string_view, 7> names = {"pending", "inProgress", "met",   "missed",
                                                              "broken",  "unmeasurable", "manual"};
};
// Overlaps with EvidenceUnit in words but not in order: "laps" is position 0 here and position 4
// there, so the two must not be converted by value.
template <>
struct EnumNames<MeasureUnit> {
    static constexpr std::array<std::string_view, 6> names = {"laps",         "lapTime",       "seconds",
                                                              "litresPerLap", "secondsPerLap", "metres"};
};
template <>
struct EnumNames<MeasureComparator> {
    static constexpr std::array<std::string_view, 3> names = {"atMost", "atLeast", "within"};
};
template <>
struct EnumNames<StintBreakReason> {
    static constexpr std::array<std::string_view, 5> names = {"pit", "offTrack", "caution", "incident", "contact"};
};
template <>
struct EnumNames<QualifyingDeltaAvailability> {
    static constexpr std::array<std::string_view, 3> names = {"lap", "continuous", "unavailable"};
};
template <>
struct EnumNames<VerdictScope> {
    static constexpr std::array<std::string_view, 3> names = {"stint", "stage", "program"};
};
template <>
struct EnumNames<VerdictRating> {
    static constexpr std::array<std::string_view, 3> names = {"perfect", "partial", "missed"};
};
template <>
struct EnumNames<VerdictNext> {
    static constexpr std::array<std::string_view, 3> names = {"retry", "advance", "done"};
};
template <>
struct EnumNames<HoldAction> {
    static constexpr std::array<std::string_view, 2> names = {"repeat", "skip"};
};
template <>
struct EnumNames<RunLapMark> {
    static constexpr std::array<std::string_view, 3> names = {"clean", "broken", "neutral"};
};
template <>
struct EnumNames<RunPhase> {
    static constexpr std::array<std::string_view, 3> names = {"outLap", "partial", "flying"};
};
// A shorter list than LapExclusionReason and in its own order: "caution" is position 2 here and
// position 3 there.
template <>
struct EnumNames<FuelLapExclusion> {
    static constexpr std::array<std::string_view, 4> names = {"pit", "outLap", "caution", "discontinuity"};
};
// tyres_widget_data sets the pending value for the tyres it returns, so that is the word a live
// tyre payload carries.
template <>
struct EnumNames<LiveCadence> {
    static constexpr std::array<std::string_view, 2> names = {"verified", "pendingLiveCadence"};
};
template <>
struct EnumNames<InfoSessionType> {
    static constexpr std::array<std::string_view, 6> names = {"practice", "qualify", "race",
                                                              "warmup",   "testing", "unknown"};
};
// Only the bounded form comes with a number; the writer for SessionRemaining leaves the value out
// for the other two.
template <>
struct EnumNames<RemainingForm> {
    static constexpr std::array<std::string_view, 3> names = {"bounded", "unlimited", "unknown"};
};
template <>
struct EnumNames<NoReferenceLine> {
    static constexpr std::array<std::string_view, 3> names = {"noLap", "unresolvedIdentity", "reading"};
};
template <>
struct EnumNames<DistanceUnits> {
    static constexpr std::array<std::string_view, 2> names = {"metric", "english"};
};

}  // namespace zv::readout::codec

namespace zv::readout {

// Internal linkage, yet found by argument lookup through the writer.

// ---- shared -------------------------------------------------------------------

static void write_json(FrameJson& out, const ReferenceDescriptor& r) {
    // The whole descriptor is one object. Its revision is what lets other payloads, such as the
    // live compare delta, refer to a reference by number.
    out.begin_object();
    out.member("schemaVersion", r.schema_version);
    out.member("revision", r.revision);
    out.member("source", r.source);
    out.member("quality", r.quality);
    out.member("lap", r.lap);
    out.member("lapTimeMs", r.lap_time_ms);
    out.member("trackLengthM", r.track_length_m);
    // The step is stored as two flat fields but written as one nested object, because the number
    // means nothing without its unit: metres or a fraction of the lap.
    out.key("gridStep");
    out.begin_object();
    out.member("unit", r.grid_unit);
    out.member("value", r.grid_step);
    out.end_object();
    out.member("digest", r.digest);
    out.member("zoneCount", r.zone_count);
    out.end_object();
}

// ---- delta bar, live compare ----------------------------------------------------

static void write_json(FrameJson& out, const FrozenDelta& f) {
    // Nothing is converted on the way out; the key's ending names the unit the field is held in, S
    // for seconds and Ms for milliseconds. Both occur in this one object.
    out.begin_object();
    out.member("lap", f.lap);
    out.member("finalDeltaS", f.final_delta_s);
    out.member("lapTimeMs", f.lap_time_ms);
    out.member("remainingMs", f.remaining_ms);
    out.end_object();
}

// All six members are written in every phase, unlike the braking cue, whose phase decides which
// members exist.
static void write_json(FrameJson& out, const DeltaStatus& s) {
    out.begin_object();
    out.member("phase", s.phase);
    out.member("currentS", s.current_s);
    out.member("trend", s.trend);
    out.member("lapValidity", s.lap_validity);
    out.member("predictedLapS", s.predicted_lap_s);
    // Handed to member as it is held; its content goes out through the FrozenDelta writer above.
    out.member("frozen", s.frozen);
    out.end_object();
}

// The source travels with each sector, so a reader can tell how the numbered sector was cut
// without looking elsewhere.
static void write_json(FrameJson& out, const SectorDelta& s) {
    out.begin_object();
    out.member("source", s.source);
    out.member("number", s.number);
    out.member("deltaS", s.delta_s);
    out.member("best", s.best);
    out.end_object();
}

// The lap and its time stand on their own: delta_bar_last_lap returns them even without a best,
// and then only the gap to the best is absent.
static void write_json(FrameJson& out, const LastLap& l) {
    out.begin_object();
    out.member("lap", l.lap);
    out.member("timeMs", l.time_ms);
    out.member("vsBestS", l.vs_best_s);
    out.end_object();
}

// Adds members to an object that is already open, so it must neither begin nor end one for itself.
// Doing so would put an object where a key is expected.
static void write_members(FrameJson& out, const DeltaBarData& d) {
    out.member("reference", d.reference);
    out.member("status", d.status);
    out.member("sectors", d.sectors);
    // The struct keeps the best and the last lap as separate fields; the nested object exists only
    // in the JSON. The key and the opening below belong together, and so do the closing and the
    // last member.
    out.key("laps");
    out.begin_object();
    out.member("bestMs", d.best_ms);
    out.member("last", d.last);
    out.end_object();
}

// The reference stays outside the delta object, while the delta repeats the revision it was
// computed against.
static void write_members(FrameJson& out, const LiveCompareData& d) {
    out.member("reference", d.reference);
    out.key("delta");
    out.begin_object();
    out.member("schemaVersion", d.schema_version);
    // Lets a reader check that the delta belongs to the reference beside it before combining the
    // two.
    out.member("referenceRevision", d.reference_revision);
    out.member("status", d.status);
    out.member("zoneDeltas", d.zone_deltas);
    out.member("sectors", d.sectors);
    out.end_object();
}

// ---- corner delta, braking cue --------------------------------------------------

static void write_members(FrameJson& out, const CornerDeltaData& d) {
    out.member("reference", d.reference);
    out.member("latest", d.latest);
}

// The phase is written first and selects the rest, so fields that mean nothing in the current
// phase are left out and not sent with old values.
static void write_json(FrameJson& out, const BrakingCue& c) {
    out.begin_object();
    out.member("phase", c.phase);
    // There is no default case, which lets a compiler with the matching warning point out a phase
    // added without its members. Every case must break, or the members of the next phase would
    // follow in the same object.
    switch (c.phase) {
        case CuePhase::unavailable: out.member("reason", c.reason); break;
        // Idle has nothing to add, so the object holds the phase alone.
        case CuePhase::idle: break;
        case CuePhase::approach:
            out.member("zone", c.zone);
            out.member("distanceToStartM", c.distance_to_start_m);
            out.member("refPeakRatio", c.ref_peak_ratio);
            break;
        // Shares the zone and the reference peak with the approach but replaces the distance with
        // the live peak.
        case CuePhase::braking:
            out.member("zone", c.zone);
            out.member("livePeakRatio", c.live_peak_ratio);
            out.member("refPeakRatio", c.ref_peak_ratio);
            break;
        // The only phase with a remaining time. The deltas use different units, metres, percentage
        // points, seconds and km/h, each named at the end of its key.
        case CuePhase::verdict:
            out.member("zone", c.zone);
            out.member("onset", c.onset);
            out.member("onsetDeltaM", c.onset_delta_m);
            out.member("peakDeltaPp", c.peak_delta_pp);
            out.member("releaseDeltaS", c.release_delta_s);
            out.member("trailRatio", c.trail_ratio);
            out.member("minSpeedDeltaKph", c.min_speed_delta_kph);
            out.member("remainingMs", c.remaining_ms);
            break;
    }
    out.end_object();
}

static void write_members(FrameJson& out, const BrakingCueData& d) {
    out.member("reference", d.reference);
    out.member("cue", d.cue);
    out.member("zonesTotal", d.zones_total);
}

// ---- pace -------------------------------------------------------------------------

static void write_json(FrameJson& out, const PaceLap& l) {
    // A lap of the pace list: each in one run.
    out.run(kSmallRunBound, [&](auto& o) {
        // Inside a run everything goes through the writer passed in, not through the outer one.
        // The bound is given before the first byte is written and is a constant here, so a member
        // of free length would have to add its size, as the evidence item does.
        o.begin_object();
        o.member("lap", l.lap);
        o.member("timeMs", l.time_ms);
        o.member("status", l.status);
        o.member("reason", l.reason);
        o.end_object();
    });
}

// Written as an ordinary object, member by member, without a run.
static void write_json(FrameJson& out, const PreviousStint& s) {
    out.begin_object();
    out.member("laps", s.laps);
    out.member("emaAtEndS", s.ema_at_end_s);
    out.member("bestS", s.best_s);
    out.member("sigmaS", s.sigma_s);
    out.member("degSlopeSPerLap", s.deg_slope_s_per_lap);
    out.end_object();
}

// Every figure goes out whatever the state, with its own status, so a reader must look at each one
// and not only at the state.
static void write_json(FrameJson& out, const PaceSnapshot& p) {
    out.begin_object();
    // The version comes from a constant and not from the snapshot, unlike the reference and the
    // engineer message, which carry their own.
    out.member("schemaVersion", kPaceSnapshotSchemaVersion);
    out.member("state", p.state);
    out.member("windowN", p.window_n);
    out.member("stintEligibleLaps", p.stint_eligible_laps);
    out.member("sessionEligibleLaps", p.session_eligible_laps);
    out.member("stintClosedLaps", p.stint_closed_laps);
    out.member("emaS", p.ema_s);
    out.member("meanS", p.mean_s);
    out.member("lastS", p.last_s);
    out.member("bestStintS", p.best_stint_s);
    out.member("bestSessionS", p.best_session_s);
    out.member("sigmaS", p.sigma_s);
    out.member("sigmaChangeS", p.sigma_change_s);
    out.member("consistencyTrend", p.consistency_trend);
    out.member("consistencyVerdict", p.consistency_verdict);
    out.member("stintStartS", p.stint_start_s);
    out.member("trendVsStartS", p.trend_vs_start_s);
    out.member("degSlopeSPerLap", p.deg_slope_s_per_lap);
    out.member("degSlopeSeSPerLap", p.deg_slope_se_s_per_lap);
    out.member("targetS", p.target_s);
    out.member("targetSource", p.target_source);
    out.member("vsTargetS", p.vs_target_s);
    out.member("projectedRacePaceS", p.projected_race_pace_s);
    out.member("projectionKind", p.projection_kind);
    // Already cut to the strip length when the data came from pace_widget_data, while the lap
    // counters above still speak of the uncut stint and session.
    out.member("laps", p.laps);
    out.member("previousStints", p.previous_stints);
    out.end_object();
}

static void write_members(FrameJson& out, const PaceData& d) {
    out.member("pace", d.pace);
    // Left out altogether when pace_widget_data had no live frame, so readers must allow for a
    // missing key.
    if (d.current) out.member("current", *d.current);
}

// ---- engineer card ----------------------------------------------------------------

static void write_json(FrameJson& out, const EvidenceItem& e) {
    // The key is free text, so its length is added to the fixed bound: a key of 20 characters asks
    // for 20 more than the constant.
    out.run(kSmallRunBound + e.key.size(), [&](auto& o) {
        o.begin_object();
        o.member("key", e.key);
        o.member("value", e.value);
        o.member("unit", e.unit);
        o.end_object();
    });
}

// One message with its evidence list; each evidence item goes out in a run of its own through the
// writer above.
static void write_json(FrameJson& out, const EngineerMessage& m) {
    out.begin_object();
    out.member("schemaVersion", m.schema_version);
    out.member("messageId", m.message_id);
    out.member("eventKey", m.event_key);
    // The key is written by hand because its value is either a string from the catalogue or null.
    // The kind indexes callout_ids, so a value equal to the count is already one past the end and
    // must take the null branch.
    out.key("calloutId");
    // A kind outside the catalogue has no name to show: none.
    if (m.callout_kind && *m.callout_kind < callout_kind_count) {
        out.string(callout_ids[*m.callout_kind]);
    } else {
        out.null();
    }
    out.member("origin", m.origin);
    out.member("priority", m.priority);
    out.member("tone", m.tone);
    out.member("text", m.text);
    out.member("wordBudget", m.word_budget);
    out.member("evidence", m.evidence);
    out.member("sim", m.sim);
    out.member("generation", m.generation);
    out.member("contextRevision", m.context_revision);
    // Age and lifetime go out as two separate durations in milliseconds; nothing here compares
    // them or drops a message that has outlived its time.
    out.member("ageMs", m.age_ms);
    out.member("ttlMs", m.ttl_ms);
    out.member("state", m.state);
    out.end_object();
}

// The same three members in every card state. The state does not decide whether the message is
// passed on.
static void write_members(FrameJson& out, const EngineerCardData& d) {
    out.member("state", d.state);
    out.member("message", d.message);
    out.member("referenceChangedMs", d.reference_changed_ms);
}

// ---- session programme ------------------------------------------------------------

static void write_json(FrameJson& out, const PlanSync& p) {
    out.begin_object();
    // The state is not stored: having a fetch time is what makes a plan offline. The time is
    // therefore written in that branch alone, and "synced" never comes with one.
    if (p.offline_fetched_at_ms) {
        out.member("state", FrameWord("offline"));
        out.member("fetchedAtMs", *p.offline_fetched_at_ms);
    } else {
        out.member("state", FrameWord("synced"));
    }
    out.end_object();
}

// An objective, its measure and its count through either writer: a stage
// lists a dozen objectives, each written in one run.
template <class Out>
static void write_count(Out& out, const ObjectiveCount& c) {
    // Writes only the object, so the caller must have written the key first. Three of five done
    // gives done 3 and required 5.
    out.begin_object();
    out.member("done", c.done);
    out.member("required", c.required);
    out.end_object();
}

// Like the count, this expects its key to be written already and takes whichever writer the caller
// is using.
template <class Out>
static void write_measure(Out& out, const ObjectiveMeasure& m) {
    out.begin_object();
    out.member("unit", m.unit);
    out.member("comparator", m.comparator);
    out.member("target", m.target);
    out.member("targetHigh", m.target_high);
    out.member("value", m.value);
    out.key("count");
    // The helper is called directly because the writer may be the one of a run, while the
    // write_json overloads here accept a FrameJson only. Without a count an explicit null must
    // follow the key, or the key would have no value.
    if (m.count) {
        write_count(out, *m.count);
    } else {
        out.null();
    }
    out.end_object();
}

// Runs inside the single run that write_json for StageObjective opens, so a new text member here
// also needs its length added to the bound there.
template <class Out>
static void write_objective(Out& out, const StageObjective& o) {
    out.begin_object();
    out.member("id", o.id);
    out.member("role", o.role);
    out.member("kind", o.kind);
    out.member("label", o.label);
    out.member("state", o.state);
    out.member("onTarget", o.on_target);
    out.key("measure");
    // An objective without a measure still has the key, with null as its value.
    if (o.measure) {
        write_measure(out, *o.measure);
    } else {
        out.null();
    }
    out.member("brokenBy", o.broken_by);
    out.member("personalBest", o.personal_best);
    // Written only when true, so a missing key reads as not ticked; onTarget and personalBest
    // above are handed over without such a test.
    if (o.ticked) out.member("ticked", true);
    out.end_object();
}

// Room for the keys, the names and the numbers of an objective and its
// measure, beside its two texts.
constexpr std::size_t kObjectiveRunBound = 4 * kSmallRunBound;

// The two texts have no fixed length and are added to the constant: an id of 12 and a label of 30
// characters ask for 42 beyond it. The measure and its count have to fit in the constant part.
static void write_json(FrameJson& out, const StageObjective& o) {
    out.run(kObjectiveRunBound + o.id.size() + o.label.size(), [&](auto& w) { write_objective(w, o); });
}

// The stage itself is written without a run; each objective in its list opens its own, so the size
// of a run does not grow with the number of objectives.
static void write_json(FrameJson& out, const ProgrammeStage& s) {
    out.begin_object();
    out.member("id", s.id);
    out.member("label", s.label);
    out.member("state", s.state);
    out.member("attempt", s.attempt);
    out.member("objectives", s.objectives);
    out.member("carried", s.carried);
    out.end_object();
}

// attempt and attempts are two different fields whose keys differ by one letter, so take care not
// to swap them.
static void write_json(FrameJson& out, const QualifyingRun& q) {
    out.begin_object();
    out.member("attempt", q.attempt);
    out.member("attempts", q.attempts);
    out.member("lastValid", q.last_valid);
    out.member("deltaMs", q.delta_ms);
    out.member("deltaAvailability", q.delta_availability);
    out.member("calibrating", q.calibrating);
    out.end_object();
}

// The qualifying part is left out and not set to null when the run has none.
static void write_json(FrameJson& out, const ProgrammeRun& r) {
    out.begin_object();
    out.member("stint", r.stint);
    out.member("laps", r.laps);
    if (r.qualifying) out.member("qualifying", *r.qualifying);
    out.end_object();
}

// met and total are written as a pair beside the rating, which is taken from the verdict and not
// worked out from them here.
static void write_json(FrameJson& out, const RunVerdict& v) {
    out.begin_object();
    out.member("scope", v.scope);
    out.member("met", v.met);
    out.member("total", v.total);
    out.member("rating", v.rating);
    out.member("highlightId", v.highlight_id);
    out.member("next", v.next);
    out.end_object();
}

// Action and progress only; whether there is a prompt at all is decided by the hold member of the
// programme view.
static void write_json(FrameJson& out, const HoldPrompt& h) {
    out.begin_object();
    out.member("action", h.action);
    out.member("progress", h.progress);
    out.end_object();
}

static void write_json(FrameJson& out, const RunLap& l) {
    // A lap of the run: each in one run.
    out.run(kSmallRunBound, [&](auto& o) {
        o.begin_object();
        // A lap without a time has no ms key, so a reader cannot mistake it for a lap of zero.
        if (l.ms) o.member("ms", *l.ms);
        o.member("mark", l.mark);
        o.member("counting", l.counting);
        o.member("inWindow", l.in_window);
        // Present only on a closing lap, while counting and inWindow are written for each lap,
        // true or false.
        if (l.closing) o.member("closing", true);
        o.end_object();
    });
}

// The cause is added only once the lap is broken, so the key's presence alone tells the two cases
// apart.
static void write_json(FrameJson& out, const RunCurrentLap& c) {
    out.begin_object();
    out.member("phase", c.phase);
    if (c.broken_by) out.member("brokenBy", *c.broken_by);
    out.end_object();
}

// The current lap is kept apart from the list and is left out when there is none, so the list need
// not hold an unfinished entry.
static void write_json(FrameJson& out, const RunLaps& r) {
    out.begin_object();
    out.member("open", r.open);
    out.member("laps", r.laps);
    out.member("driven", r.driven);
    out.member("windowMeanS", r.window_mean_s);
    if (r.current) out.member("current", *r.current);
    out.end_object();
}

// Gathers the whole programme: the plan's sync state, the stages, the run, the verdict and the
// hold prompt each go out through their own writer above.
static void write_json(FrameJson& out, const ProgrammeView& p) {
    out.begin_object();
    out.member("origin", p.origin);
    out.member("title", p.title);
    out.member("sessionType", p.session_type);
    out.member("plan", p.plan);
    out.member("status", p.status);
    out.member("suspendedReason", p.suspended_reason);
    out.member("stageIndex", p.stage_index);
    out.member("stages", p.stages);
    out.member("onMiss", p.on_miss);
    out.member("run", p.run);
    out.member("verdict", p.verdict);
    out.member("hold", p.hold);
    // The only member of the view that is left out when empty; the others are handed to the writer
    // whatever they hold.
    if (p.run_laps) out.member("runLaps", *p.run_laps);
    out.end_object();
}

// The programme key is written on every call, the current lap only when there is one.
static void write_members(FrameJson& out, const SessionProgramData& d) {
    out.member("program", d.program);
    if (d.current) out.member("current", *d.current);
}

// ---- fuel, tyres, session info ----------------------------------------------------

static void write_json(FrameJson& out, const FuelHistoryEntry& e) {
    // A lap of the fuel history: each in one run.
    out.run(kSmallRunBound, [&](auto& o) {
        // Litres and the exclusion go out side by side, so an excluded lap stays in the history
        // and can be shown as such.
        o.begin_object();
        o.member("lap", e.lap);
        o.member("litres", e.litres);
        o.member("excluded", e.excluded);
        o.end_object();
    });
}

// Flattens the result of fuel_widget_data into the widget's object. Nothing is computed here, so
// figures that must agree, such as the margin and the amount to add, have to agree before they
// arrive.
static void write_members(FrameJson& out, const FuelData& d) {
    out.member("currentL", d.current_l);
    out.member("capacityL", d.capacity_l);
    out.member("consumptionPerLapL", d.consumption_per_lap_l);
    out.member("eligibleLaps", d.eligible_laps);
    out.member("lapsLeftFuel", d.laps_left_fuel);
    out.member("boxLap", d.box_lap);
    out.member("timeLeftS", d.time_left_s);
    out.member("horizonLaps", d.horizon_laps);
    out.member("fuelToFinishL", d.fuel_to_finish_l);
    out.member("marginL", d.margin_l);
    out.member("toAddL", d.to_add_l);
    out.member("exceedsTank", d.exceeds_tank);
    out.member("resetAfterRefuel", d.reset_after_refuel);
    out.member("virtualEnergyRatio", d.virtual_energy_ratio);
    out.member("history", d.history);
}

// Used for temperatures and for wear alike, so the unit is in the key that holds this object and
// not in the zones.
static void write_json(FrameJson& out, const TyreZones& z) {
    out.begin_object();
    out.member("left", z.left);
    out.member("middle", z.middle);
    out.member("right", z.right);
    out.end_object();
}

static void write_json(FrameJson& out, const TyreCorner& c) {
    out.begin_object();
    out.member("tempC", c.temp_c);
    out.member("pressureKpa", c.pressure_kpa);
    out.member("coldPressureKpa", c.cold_pressure_kpa);
    out.member("wearRatio", c.wear_ratio);
    // tyres_widget_data sets this only for a wheel it was told is stale; for the others the field
    // goes out with its default.
    out.member("observedLapsAgo", c.observed_laps_ago);
    out.end_object();
}

// The four corners have keys of their own and are not a list, so readers do not depend on their
// order.
static void write_members(FrameJson& out, const TyresData& d) {
    out.member("compound", d.compound);
    out.member("liveCadence", d.live_cadence);
    out.member("lf", d.lf);
    out.member("rf", d.rf);
    out.member("lr", d.lr);
    out.member("rr", d.rr);
}

// One template serves both the remaining time and the remaining laps, so the two objects always
// have the same shape.
template <class T>
static void write_json(FrameJson& out, const SessionRemaining<T>& r) {
    out.begin_object();
    out.member("availability", r.form);
    // An unlimited or unknown remainder has no number to show, so the key is left out and the
    // field's content never reaches a reader.
    if (r.form == RemainingForm::bounded) out.member("value", r.value);
    out.end_object();
}

// The readings keep their status and reason from session_info_widget_data, so an absent
// temperature is still passed on as a member and not skipped.
static void write_members(FrameJson& out, const SessionInfoData& d) {
    out.member("sessionType", d.session_type);
    out.member("remainingTimeS", d.remaining_time_s);
    out.member("remainingLaps", d.remaining_laps);
    out.member("flag", d.flag);
    out.member("position", d.position);
    out.member("classPosition", d.class_position);
    out.member("trackTempC", d.track_temp_c);
    out.member("airTempC", d.air_temp_c);
    out.member("trackWetness", d.track_wetness);
}

// ---- track map, flags, inputs, pedals, trailing, reference line --------------------

static void write_json(FrameJson& out, const TrackMapRival& r) {
    // Up to sixty-three rivals a frame: each in one run.
    out.run(kSmallRunBound + (r.class_color ? r.class_color->size() : 0), [&](auto& o) {
        // The colour is the one text of free length and is counted in the bound: "#00FF88" adds 7,
        // no colour adds 0.
        o.begin_object();
        o.member("fraction", r.fraction);
        o.member("inPit", r.in_pit);
        o.member("classColor", r.class_color);
        o.end_object();
    });
}

// The rivals can be empty while the player's fraction is present, as happens when the track length
// is unknown.
static void write_members(FrameJson& out, const TrackMapData& d) {
    out.member("playerFraction", d.player_fraction);
    out.member("rivals", d.rivals);
}

static void write_members(FrameJson& out, const FlagsData& d) {
    out.member("flag", d.flag);
    out.member("lastLap", d.last_lap);
    // Written only while the start window is open; lastLap goes out as true or false every time.
    if (d.start) out.member("start", true);
}

// The flags say which traces to offer, and the steering maximum is a reading that
// inputs_widget_data leaves absent.
static void write_members(FrameJson& out, const InputsData& d) {
    out.member("hasClutch", d.has_clutch);
    out.member("hasSteering", d.has_steering);
    out.member("hasAbs", d.has_abs);
    out.member("steeringMaxRad", d.steering_max_rad);
}

// Kept apart from the write_json below so that the same members can be written into an open widget
// object or as a nested one, and a new channel reaches both places by one change.
static void write_members(FrameJson& out, const PedalChannels& p) {
    out.member("hasThrottle", p.has_throttle);
    out.member("hasThrottleFiltered", p.has_throttle_filtered);
    out.member("hasBrake", p.has_brake);
    out.member("hasBrakeFiltered", p.has_brake_filtered);
    out.member("hasBrakePressure", p.has_brake_pressure);
    out.member("hasClutch", p.has_clutch);
    out.member("hasClutchFiltered", p.has_clutch_filtered);
    out.member("hasFfb", p.has_ffb);
    out.member("onTrack", p.on_track);
}

// The nested form, used for the pedals inside the trailing widget.
static void write_json(FrameJson& out, const PedalChannels& p) {
    out.begin_object();
    write_members(out, p);
    out.end_object();
}

// The channels are written straight into the widget's object, so the JSON shows no trace of the
// wrapping struct.
static void write_members(FrameJson& out, const PedalsData& d) { write_members(out, d.channels); }

// Throttle, brake, clutch and force feedback appear both here and inside pedals.
// trailing_widget_data copies one from the other, which is what keeps them equal.
static void write_members(FrameJson& out, const TrailingData& d) {
    out.member("hasThrottle", d.has_throttle);
    out.member("hasThrottleRaw", d.has_throttle_raw);
    out.member("hasBrake", d.has_brake);
    out.member("hasBrakeRaw", d.has_brake_raw);
    out.member("hasClutch", d.has_clutch);
    out.member("hasClutchRaw", d.has_clutch_raw);
    out.member("hasFfb", d.has_ffb);
    out.member("hasSteering", d.has_steering);
    out.member("hasSpeed", d.has_speed);
    out.member("hasAbs", d.has_abs);
    out.member("hasTc", d.has_tc);
    out.member("hasWheelSlip", d.has_wheel_slip);
    out.member("hasSlipAngle", d.has_slip_angle);
    out.member("wheelSlipFrontReady", d.wheel_slip_front_ready);
    out.member("wheelSlipRearReady", d.wheel_slip_rear_ready);
    out.member("pedals", d.pedals);
}

static void write_json(FrameJson& out, const ReferenceLineState& s) {
    out.begin_object();
    // The revision decides the kind: with one the line is ready, without one a reason takes its
    // place. The two never appear together.
    if (s.ready_revision) {
        out.member("kind", FrameWord("ready"));
        out.member("revision", *s.ready_revision);
    } else {
        out.member("kind", FrameWord("none"));
        out.member("reason", s.reason);
    }
    out.end_object();
}

// Visibility is separate from the state, so a line can be ready and still hidden.
static void write_members(FrameJson& out, const ReferenceLineData& d) {
    out.member("state", d.state);
    out.member("visible", d.visible);
    out.member("units", d.units);
}

// Together with the overload for Boxed this lets the visitor treat plain and boxed payloads alike.
// Both return references, so no payload is copied.
template <class T>
static const T& payload_of(const T& v) {
    return v;
}
// Chosen over the general overload for a boxed payload because it is the more specialised
// template. Without it write_members would be asked to take the box itself.
template <class T>
static const T& payload_of(const Boxed<T>& v) {
    return v.get();
}


// Has external linkage, as do the writers after it, so other source files can use them. The object
// holds either the reference or the reason for its absence, told apart by the availability.
void write_json(FrameJson& out, const ReferenceState& reference) {
    out.begin_object();
    if (reference.reference) {
        out.member("availability", FrameWord("ready"));
        out.member("reference", *reference.reference);
    } else {
        out.member("availability", FrameWord("unavailable"));
        out.member("reason", reference.reason);
    }
    out.end_object();
}

void write_json(FrameJson& out, const ZoneRef& zone) {
    // An unnamed corner adds nothing to the bound; a named one adds the length of its name.
    out.run(kSmallRunBound + (zone.corner_name ? zone.corner_name->size() : 0), [&](auto& o) {
        o.begin_object();
        o.member("zoneNumber", zone.zone_number);
        o.member("cornerName", zone.corner_name);
        o.end_object();
    });
}

// The zone is nested as an object with its number and name, so the delta can be read without
// looking the zone up in a list.
void write_json(FrameJson& out, const ZoneDelta& delta) {
    out.begin_object();
    out.member("zone", delta.zone);
    out.member("deltaS", delta.delta_s);
    out.member("ageMs", delta.age_ms);
    out.end_object();
}

void write_json(FrameJson& out, const CurrentLap& lap) {
    out.begin_object();
    // Tests whether progress is set, not what it holds: pace_widget_data leaves it unset for an
    // unusable lap fraction, but sets a NaN for one that is not finite, and that one is passed on.
    if (lap.progress) out.member("progress", *lap.progress);
    out.member("inPits", lap.in_pits);
    if (lap.broken_by) out.member("brokenBy", *lap.broken_by);
    out.end_object();
}

// The type and the payload's members share one object, so no payload may use "type" as a key of
// its own.
void write_json(FrameJson& out, const LiveWidgetData& data) {
    out.begin_object();
    // The list of types must follow the order of the variant's alternatives, since the index is
    // the only link. The variant must hold a value: without one the index would lie far outside
    // the list.
    out.member("type", live_widget_data_types[data.index()]);
    // Compiled for each alternative, so a payload type added to the variant without a
    // write_members fails to build and cannot go out empty.
    std::visit([&](const auto& variant) { write_members(out, payload_of(variant)); }, data);
    out.end_object();
}

}  // namespace zv::readout
