/*
 * Writes three payloads as JSON objects: the objective's evidence, the delta on a stretch, and the
 * figures of a pit stint. Each writer opens its object, names its kind, copies the fields in a
 * fixed order and closes it, with no state kept between calls. Figures that may be missing go
 * through one shared helper, which puts a reason where the value would be.
 */
#include "readout/frame/objective_payload.hpp"

#include "readout/frame/native_payload_json.hpp"

namespace zv::readout {

namespace {

// Exactly one of "value" and "reason" accompanies the origin for the three origins handled, so a
// reader has to check "origin" before looking for a number. The unit follows in each case, even
// when there is no value.
void write_measurement(FrameJson& w, FrameKey key, const kernel::MeasuredValue& m) {
    write_object(w, key, [&](FrameJson& o) {
        switch (m.origin) {
        case kernel::ValueOrigin::measured:
            o.member("origin", FrameWord("measured"));
            o.member("value", m.value);
            break;
        case kernel::ValueOrigin::derived:
            o.member("origin", FrameWord("derived"));
            o.member("value", m.value);
            break;
        case kernel::ValueOrigin::unavailable:
            o.member("origin", FrameWord("unavailable"));
            o.member("reason", kernel::eval_reason_name(m.reason));
            break;
        }
        o.member("unit", kernel::unit_name(m.unit));
    });
}

std::string_view population_text(kernel::ObjectivePopulation population) {
    // A two-way choice: any population other than officially_valid is written as observedComplete,
    // so a new enumerator would take that text until it gets its own branch.
    return population == kernel::ObjectivePopulation::officially_valid ? "officiallyValid" : "observedComplete";
}

}  // namespace

void write_json(FrameJson& w, const ObjectiveEvidence& e) {
    w.begin_object();
    w.member("kind", kObjectiveEvidenceKind);
    w.member("freshness", e.freshness);
    w.member("objectiveRevision", e.objective_revision);
    w.member("state", kernel::objective_evidence_state_text(e.state));
    w.member("reason", kernel::objective_reason_text(e.reason));
    w.member("population", population_text(e.population));
    w.member("startFraction", e.start_fraction);
    w.member("endFraction", e.end_fraction);
    w.member("maxDeltaSeconds", e.max_delta_seconds);
    w.member("requiredObservations", e.required_observations);
    w.member("eligibleObservations", e.eligible_observations);
    w.member("matchingObservations", e.matching_observations);
    w.member("officialUnknownObservations", e.official_unknown_observations);
    // The key is written either way, with null when there has been no eligible delta, so a missing
    // figure stays distinct from a delta of 0.
    if (e.last_eligible_delta_s) {
        w.member("lastEligibleDeltaSeconds", *e.last_eligible_delta_s);
    } else {
        w.key("lastEligibleDeltaSeconds");
        w.null();
    }
    w.member("verdictScope", kObjectiveVerdictScope);
    w.end_object();
}

void write_json(FrameJson& w, const SegmentDelta& d) {
    w.begin_object();
    w.member("kind", kSegmentDeltaKind);
    w.member("basis", kSegmentDeltaBasis);
    w.member("freshness", d.freshness);
    w.member("state", std::string_view(d.partial ? "partial" : "observed"));
    w.member("nativeContinuity", std::string_view(d.continuity_known ? "known" : "unknown"));
    w.member("coherence", d.coherence);
    w.member("semanticMap", semantic_map_state_text(d.semantic_map));
    w.member("startFraction", d.start_fraction);
    w.member("endFraction", d.end_fraction);
    // The delta brings its own origin and, if unavailable, its own reason; "nativeReason" below is
    // a separate field and is written whether or not the delta has a value.
    write_measurement(w, "deltaSeconds", d.delta);
    w.member("criterionEligible", d.criterion_eligible);
    w.member("officialValidityUnknown", d.official_validity_unknown);
    w.member("nativeReason", kernel::objective_reason_text(d.native_reason));
    w.end_object();
}

void write_json(FrameJson& w, const CapturedPitStint& s) {
    w.begin_object();
    w.member("kind", kPitStintKind);
    // Selections other than active_pit_exit take the second text, which also matches the struct's
    // default.
    w.member("selection",
           std::string_view(s.selection == PitStintSelection::active_pit_exit ? "activeDivuveddPitExit" : "lastClosedDivuveddPitWindow"));
    w.member("freshness", s.freshness);
    w.member("exitClockLowerS", s.exit_clock_lower_s);
    w.member("exitClockUpperS", s.exit_clock_upper_s);
    w.member("populationEndClockS", s.population_end_clock_s);
    w.member("population", kPitStintPopulation);
    w.member("retentionLimited", s.retention_limited);
    w.member("wholeStintCountKnown", s.whole_stint_count_known);
    w.member("eligibleObservations", s.eligible_observations);
    w.member("officialUnknownObservations", s.official_unknown_observations);
    // Each of the three figures carries its own origin, so one can be unavailable with a reason
    // while the others hold values.
    write_measurement(w, "bestObservedSeconds", s.best_s);
    write_measurement(w, "meanObservedSeconds", s.mean_s);
    write_measurement(w, "standardDeviationSeconds", s.standard_deviation_s);
    // A constant here, unlike the segment delta, which writes the state held in its record.
    w.member("semanticMap", kPitStintSemanticMap);
    w.end_object();
}

}  // namespace zv::readout
