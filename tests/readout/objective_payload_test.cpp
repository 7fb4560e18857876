// The objective, segment and captured pit-stint payloads against
// hand-written JSON.

#include "readout/frame/objective_payload.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"

namespace zv::readout {
namespace objective_payload_test {


// Each check compares the whole string, so key order, number format and the absence of extra keys
// are all fixed here. Freshness and two of the counters are never set; they must still appear, as
// unavailable and as 0.
TEST(ObjectivePayload, EvidenceWritesANullLastDeltaUntilOneIsEligible) {
    ObjectiveEvidence e;
    e.objective_revision = 5;
    e.state = kernel::ObjectiveEvidenceState::collecting;
    e.reason = kernel::ObjectiveReason::insufficient_observations;
    e.population = kernel::ObjectivePopulation::observed_complete;
    e.start_fraction = 0.25;
    e.end_fraction = 0.5;
    e.max_delta_seconds = 0.4;
    e.required_observations = 3;
    e.official_unknown_observations = 1;
    // The expected text is cut around state and reason because those two differ between the
    // checks, while head and counts must come out identical in both.
    const std::string head =
        R"({"kind":"nativeSpatialObjective","freshness":{"availability":"unavailable"},"objectiveRevision":5,)";
    const std::string counts =
        R"("population":"observedComplete","startFraction":0.25,"endFraction":0.5,"maxDeltaSeconds":0.4,)"
        R"("requiredObservations":3,)";
    EXPECT_EQ(json_of(e),
              head + R"("state":"collecting","reason":"insufficientObservations",)" + counts +
                  R"("eligibleObservations":0,"matchingObservations":0,"officialUnknownObservations":1,)"
                  R"("lastEligibleDeltaSeconds":null,"verdictScope":"retainedObservationsNotCausalEvidence"})");

    // The same object is changed rather than rebuilt, so the revision, the fractions and the
    // unknown count of 1 have to survive into the second text.
    e.state = kernel::ObjectiveEvidenceState::criterion_met_observation;
    e.reason = kernel::ObjectiveReason::none;
    e.eligible_observations = 3;
    e.matching_observations = 3;
    // Once set, the delta replaces the null as a plain signed number, and the key keeps its place
    // before verdictScope.
    e.last_eligible_delta_s = -0.125;
    EXPECT_EQ(json_of(e),
              head + R"("state":"criterionMetObservation","reason":"none",)" + counts +
                  R"("eligibleObservations":3,"matchingObservations":3,"officialUnknownObservations":1,)"
                  R"("lastEligibleDeltaSeconds":-0.125,"verdictScope":"retainedObservationsNotCausalEvidence"})");
}

TEST(ObjectivePayload, SegmentDeltaObservedAndPartial) {
    SegmentDelta d;
    // The last two numbers surface as ageMs 15 and staleAfterMs 250. Since 15 is below 250, stale
    // is expected to be false.
    d.freshness = {live::LeaseState::tracked, false, 0, 0, 15, 250};
    // The expected text carries nativeContinuity twice, once inside freshness and once beside
    // state, and both must read known.
    d.continuity_known = true;
    d.coherence = live::GuardState::guard_verified;
    d.start_fraction = 0.1;
    d.end_fraction = 0.3;
    d.delta = kernel::MeasuredValue::derived(0.215, kernel::Unit::seconds);
    d.criterion_eligible = true;
    const std::string head =
        R"({"kind":"nativeSelectedSegmentDelta","basis":"lastClosedObservationAgainstExplicitFrozenSpatialReference",)"
        R"("freshness":{"availability":"observed","ageMs":15,"staleAfterMs":250,"stale":false,)"
        R"("budget":"provisional","nativeContinuity":"known"},)";
    EXPECT_EQ(json_of(d),
              head + R"("state":"observed","nativeContinuity":"known","coherence":"guardVerified",)"
                     R"("semanticMap":"semanticMapUnavailable","startFraction":0.1,"endFraction":0.3,)"
                     R"("deltaSeconds":{"origin":"derived","value":0.215,"unit":"seconds"},)"
                     R"("criterionEligible":true,"officialValidityUnknown":false,"nativeReason":"none"})");

    // Setting partial is what moves state from observed to partial. The remaining edits build on
    // the object above, so only the parts that change are searched for.
    d.partial = true;
    d.criterion_eligible = false;
    d.native_reason = kernel::ObjectiveReason::coverage_insufficient;
    // JSON has no infinity, so the value is written as null. The origin stays measured and no
    // reason is added, which keeps this apart from a value that was unavailable from the start.
    d.delta = kernel::MeasuredValue::measured(std::numeric_limits<double>::infinity(), kernel::Unit::seconds);
    const std::string partial = json_of(d);
    EXPECT_NE(partial.find(R"("state":"partial")"), std::string::npos);
    EXPECT_NE(partial.find(R"("deltaSeconds":{"origin":"measured","value":null,"unit":"seconds"})"),
              std::string::npos)
        << partial;
    // Matching the end, closing brace included, also requires that nativeReason is the last key.
    EXPECT_TRUE(partial.ends_with(R"("nativeReason":"coverageInsufficient"})"));
}

TEST(ObjectivePayload, CapturedPitStintWritesItsMeasurements) {
    // Freshness, retentionLimited and the unknown count are left at their defaults and must still
    // be written, as unavailable, false and 0.
    CapturedPitStint s;
    s.exit_clock_lower_s = 1200.5;
    // Whole seconds keep a decimal, so 1201 is expected as 1201.0, and likewise 1800.0 and 92.0
    // below.
    s.exit_clock_upper_s = 1201.0;
    s.population_end_clock_s = 1800.0;
    s.whole_stint_count_known = true;
    s.eligible_observations = 6;
    s.best_s = kernel::MeasuredValue::measured(91.25, kernel::Unit::seconds);
    s.mean_s = kernel::MeasuredValue::derived(92.0, kernel::Unit::seconds);
    // An unavailable figure carries a reason in place of the value key but keeps its unit, so a
    // reader must look at the origin before asking for a value.
    s.standard_deviation_s =
        kernel::MeasuredValue::unavailable(kernel::EvalReason::insufficient_observations, kernel::Unit::seconds);
    EXPECT_EQ(json_of(s),
              R"({"kind":"nativeDivuveddStintRetainedPopulation","selection":"lastClosedDivuveddPitWindow",)"
              R"("freshness":{"availability":"unavailable"},"exitClockLowerS":1200.5,"exitClockUpperS":1201.0,)"
              R"("populationEndClockS":1800.0,)"
              R"("population":"retainedEligibleObservationsWithinDivuveddPitClockBounds","retentionLimited":false,)"
              R"("wholeStintCountKnown":true,"eligibleObservations":6,"officialUnknownObservations":0,)"
              R"("bestObservedSeconds":{"origin":"measured","value":91.25,"unit":"seconds"},)"
              R"("meanObservedSeconds":{"origin":"derived","value":92.0,"unit":"seconds"},)"
              R"("standardDeviationSeconds":{"origin":"unavailable","reason":"insufficientObservations",)"
              R"("unit":"seconds"},"semanticMap":"unavailable"})");
}

}  // namespace objective_payload_test
}  // namespace zv::readout
