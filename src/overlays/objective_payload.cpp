/*
 * Writes objective evidence, a segment delta and a pit stint as JSON objects, each filled in a
 * fixed order through one PayloadWriter between braces added by hand. Measured quantities share
 * one nested shape: an origin, then a value or a reason, then the unit. The FrameBuffer overloads
 * reuse the string ones through `write_payload_capped`, which appends a payload whole or not at
 * all.
 */
#include "overlays/objective_payload.hpp"

#include "overlays/native_payload_json.hpp"

namespace zv::overlays {

namespace {

// Measured and derived values differ in the origin text alone. An unavailable one leaves `m.value`
// unread and gives the reason instead, so a leftover number cannot pass for a result.
void write_measurement(PayloadWriter& w, std::string_view key, const kernel::MeasuredValue& m) {
    w.object(key, [&](PayloadWriter& o) {
        switch (m.origin) {
        case kernel::ValueOrigin::measured:
            o.text("origin", "measured");
            o.f64("value", m.value);
            break;
        case kernel::ValueOrigin::derived:
            o.text("origin", "derived");
            o.f64("value", m.value);
            break;
        case kernel::ValueOrigin::unavailable:
            o.text("origin", "unavailable");
            o.text("reason", kernel::eval_reason_name(m.reason));
            break;
        }
        // Stands after the switch so that an unavailable quantity names its unit too.
        o.text("unit", kernel::unit_name(m.unit));
    });
}

// Any population other than `officially_valid` reads as "observedComplete", so a further
// enumerator would need its own branch.
std::string_view population_text(kernel::ObjectivePopulation population) {
    return population == kernel::ObjectivePopulation::officially_valid ? "officiallyValid" : "observedComplete";
}

}  // namespace

// State, reason and counts go out as the record holds them. Nothing here checks that they agree,
// for example that the matching observations do not exceed the eligible ones; that is left to
// whoever fills the record.
void write_objective_evidence(const ObjectiveEvidence& e, std::string& out) {
    out += '{';
    PayloadWriter w(out);
    w.text("kind", kObjectiveEvidenceKind);
    w.freshness("freshness", e.freshness);
    w.integer("objectiveRevision", e.objective_revision);
    w.text("state", kernel::objective_evidence_state_text(e.state));
    w.text("reason", kernel::objective_reason_text(e.reason));
    w.text("population", population_text(e.population));
    w.f64("startFraction", e.start_fraction);
    w.f64("endFraction", e.end_fraction);
    w.f64("maxDeltaSeconds", e.max_delta_seconds);
    w.integer("requiredObservations", e.required_observations);
    w.integer("eligibleObservations", e.eligible_observations);
    w.integer("matchingObservations", e.matching_observations);
    w.integer("officialUnknownObservations", e.official_unknown_observations);
    // Absence is told by the optional and not by the number: a delta of 0.0 is written as a value,
    // a missing one as null.
    if (e.last_eligible_delta_s) {
        w.f64("lastEligibleDeltaSeconds", *e.last_eligible_delta_s);
    } else {
        w.null("lastEligibleDeltaSeconds");
    }
    w.text("verdictScope", kObjectiveVerdictScope);
    out += '}';
}

void write_segment_delta(const SegmentDelta& d, std::string& out) {
    out += '{';
    PayloadWriter w(out);
    w.text("kind", kSegmentDeltaKind);
    w.text("basis", kSegmentDeltaBasis);
    w.freshness("freshness", d.freshness);
    w.text("state", d.partial ? "partial" : "observed");
    // The flag has the opposite sense of `continuity_unknown` in the strategy result, though both
    // end up as the same "known" and "unknown" texts.
    w.text("nativeContinuity", d.continuity_known ? "known" : "unknown");
    w.coherence("coherence", d.coherence);
    w.text("semanticMap", semantic_map_state_text(d.semantic_map));
    w.f64("startFraction", d.start_fraction);
    w.f64("endFraction", d.end_fraction);
    // An unavailable delta is still an object with a reason and a unit, never null.
    write_measurement(w, "deltaSeconds", d.delta);
    w.boolean("criterionEligible", d.criterion_eligible);
    w.boolean("officialValidityUnknown", d.official_validity_unknown);
    w.text("nativeReason", kernel::objective_reason_text(d.native_reason));
    out += '}';
}

void write_captured_pit_stint(const CapturedPitStint& s, std::string& out) {
    out += '{';
    PayloadWriter w(out);
    w.text("kind", kPitStintKind);
    // A two-way choice: a selection other than `active_pit_exit` gets the second text.
    w.text("selection",
           s.selection == PitStintSelection::active_pit_exit ? "activeDivuveddPitExit" : "lastClosedDivuveddPitWindow");
    w.freshness("freshness", s.freshness);
    // The exit is given as two clock bounds instead of one instant; both pass through without a
    // check of their order.
    w.f64("exitClockLowerS", s.exit_clock_lower_s);
    w.f64("exitClockUpperS", s.exit_clock_upper_s);
    w.f64("populationEndClockS", s.population_end_clock_s);
    w.text("population", kPitStintPopulation);
    w.boolean("retentionLimited", s.retention_limited);
    w.boolean("wholeStintCountKnown", s.whole_stint_count_known);
    w.integer("eligibleObservations", s.eligible_observations);
    w.integer("officialUnknownObservations", s.official_unknown_observations);
    // Each statistic carries its own origin, so the best time can have a value while the deviation
    // gives a reason.
    write_measurement(w, "bestObservedSeconds", s.best_s);
    write_measurement(w, "meanObservedSeconds", s.mean_s);
    write_measurement(w, "standardDeviationSeconds", s.standard_deviation_s);
    w.text("semanticMap", kPitStintSemanticMap);
    out += '}';
}

// The explicit template argument fixes the payload type, and with it which overload of this name
// is passed as the writer.
std::expected<void, FrameWriteError> write_objective_evidence(const ObjectiveEvidence& evidence, FrameBuffer& frame) {
    return write_payload_capped<ObjectiveEvidence>(evidence, frame, write_objective_evidence);
}

// The cap counts the JSON before escaping: {"a":1} counts as 7 bytes though its two escaped
// quotation marks make it 9 in the frame.
std::expected<void, FrameWriteError> write_segment_delta(const SegmentDelta& delta, FrameBuffer& frame) {
    return write_payload_capped<SegmentDelta>(delta, frame, write_segment_delta);
}

// The error comes back unchanged from the frame, and the size of a refused stint stays in its
// count.
std::expected<void, FrameWriteError> write_captured_pit_stint(const CapturedPitStint& stint, FrameBuffer& frame) {
    return write_payload_capped<CapturedPitStint>(stint, frame, write_captured_pit_stint);
}

}  // namespace zv::overlays
