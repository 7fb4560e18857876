// The fuel, pit and strategy payloads against hand-written JSON: session
// limits in their forms, consumption that cannot be derived, pit visits, and
// a strategy with and without a plan and a next stop.

#include "readout/frame/fuel_pit_payload.hpp"

#include <string>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"

namespace zv::readout {
namespace fuel_pit_test {


// The third member is the derived flag and the fourth the issue. Both are left unset here, so the
// JSON holds just a status and a value.
live::LiveChannelValue measured(double v) { return {live::ChannelStatus::measured, v, false, {}}; }

// A limit left at its default is written this way, as an object that says so, not as null or a
// missing key.
constexpr std::string_view kUnavailable = R"({"availability":"unavailable"})";

TEST(FuelPitPayload, FuelObservationWithAndWithoutSessionLimits) {
    // One payload is filled step by step and written three times. The fields that make up the head
    // are set once and not touched again, so the same head text serves for the later comparisons.
    FuelObservationPayload fuel;
    // The last two numbers are the age and the limit, 40 and 1000, and come out as ageMs and
    // staleAfterMs. The session's own lease is left at its default, which is written as
    // unavailable with no ages.
    fuel.freshness = live::FreshnessLease{live::LeaseState::tracked, false, 1, 1, 40, 1000};
    fuel.current_litres = measured(45.5);
    // A stale channel keeps its value in the text, and the derived flag adds an origin key that a
    // directly measured channel does not have.
    fuel.capacity_litres = {live::ChannelStatus::stale, 100.0, true, {}};
    fuel.virtual_energy_ratio = {};  // this simulator publishes none
    const std::string head =
        R"({"kind":"nativeFuelObservation","freshness":{"availability":"observed","ageMs":40,)"
        R"("staleAfterMs":1000,"stale":false,"budget":"measured","nativeContinuity":"unknown"},)"
        R"("sessionFreshness":{"availability":"unavailable"},)"
        R"("currentLitres":{"status":"measured","value":45.5},)"
        R"("capacityLitres":{"status":"stale","value":100.0,"origin":"derived"},)"
        R"("virtualEnergyRatio":{"status":"absent","reason":"notPublished"},)";
    const std::string texts =
        R"("population":"observedContinuousOnTrackOutsidePitOfficialValidityUnknown",)"
        R"("planning":"explicitPlanningPolicyRequired","energyPlanning":"applicabilityUnverified",)";
    // The whole text is compared, so key order and number format count as well: 100.0 keeps its
    // decimal. With nothing to average, the mean is an object with a reason in place of a value,
    // and missing session limits are an explicit null.
    EXPECT_EQ(json_of(fuel),
              head + R"("meanConsumptionLitresPerLap":{"origin":"unavailable","reason":"consumptionUnavailable"},)" +
                  R"("eligibleLapWindows":0,)" + texts + R"("sessionLimits":null})");

    fuel.mean_consumption.litres_per_lap = 2.75;
    fuel.eligible_lap_windows = 6;
    // The 0.0 stored beside the unlimited form must not reach the text, where a reader could take
    // it for no time left. The second limit stays at its default, so one limit can be known while
    // the other is not.
    fuel.session_limits = SessionLimits{{RemainingForm::unlimited, 0.0}, {}};
    EXPECT_EQ(json_of(fuel),
              head + R"("meanConsumptionLitresPerLap":{"origin":"derived","value":2.75},"eligibleLapWindows":6,)" +
                  texts + R"("sessionLimits":{"remainingS":{"availability":"unlimited"},"lapsRemaining":)" +
                  std::string(kUnavailable) + "}}");

    // Laps are written as the whole number 14, without a decimal, while seconds keep their
    // fraction. Only the end of the text is compared, because the limits are the last key and the
    // rest is already checked above.
    fuel.session_limits = SessionLimits{{RemainingForm::bounded, 1800.5},
                                        {RemainingForm::bounded, 14}};
    EXPECT_TRUE(json_of(fuel)
                    .ends_with(R"("sessionLimits":{"remainingS":{"availability":"bounded","value":1800.5},)"
                               R"("lapsRemaining":{"availability":"bounded","value":14}}})"));
}

TEST(FuelPitPayload, PitObservationListsItsVisits) {
    PitObservationPayload pit;
    // Pit channels hold numbers, but a measured 1.0 here is written as the JSON value true.
    pit.current = measured(1.0);
    // An absent channel with an issue gives that issue as its reason. Without one, as with the
    // virtual energy in the fuel test, the reason is notPublished.
    pit.service_active = {live::ChannelStatus::absent, 0.0, false, live::ChannelIssue::unreadable};
    const std::string tail =
        R"("serviceActive":{"status":"absent","reason":"unreadable"},"population":"observedPitBooleanTransitions",)"
        R"("refuelEvent":"notPublished","tyreChangeEvent":"notPublished"})";
    const std::string head =
        R"({"kind":"nativePitObservation","freshness":{"availability":"unavailable"},)"
        R"("sessionFreshness":{"availability":"unavailable"},"current":{"status":"measured","value":true},)";
    // No visits gives an empty list, not null, so a reader can loop over it without a check.
    EXPECT_EQ(json_of(pit), head + R"("intervals":[],)" + tail);

    // The visits keep the order they are given in, and are not sorted by duration: 30.25 stays
    // ahead of 12.0. Each has a lower and an upper bound because its length is known only as a
    // range.
    pit.intervals = {{30.25, 31.0, true}, {12.0, 14.5, false}};
    EXPECT_EQ(json_of(pit),
              head +
                  R"("intervals":[{"durationLowerS":30.25,"durationUpperS":31.0,"coverageVerified":true},)"
                  R"({"durationLowerS":12.0,"durationUpperS":14.5,"coverageVerified":false}],)" +
                  tail);
}

strategy::StrategyPlan plan_without_stops() {
    strategy::StrategyPlan plan;
    plan.racing_laps_from_now = 20;
    plan.current_fuel_litres = 60.0;
    plan.tank_capacity_litres = 100.0;
    plan.reserve_litres = 2.5;
    plan.consumption_litres_per_lap = 2.5;
    plan.reserve_protected_range_laps = 23.0;
    plan.total_planned_add_litres = 0.0;
    plan.total_pit_loss_seconds = strategy::StrategyEstimate::estimated(0.0);
    return plan;
}

TEST(FuelPitPayload, StrategyViewWithAndWithoutAPlan) {
    StrategyView view;
    // A reference into the view, so each later edit through r shows the next time the view is
    // written.
    strategy::LiveStrategyResult& r = view.result;
    r.policy_revision = 3;
    r.policy_digest = "abc123";
    r.state = strategy::StrategyState::unknown;
    r.reason = strategy::StrategyReason::pace_unavailable;
    r.assumptions = {strategy::StrategyReason::observational_consumption, strategy::StrategyReason::reserve_explicit};
    r.coherence = live::GuardState::limited;
    // Of the adapter only the qualification is expected in the text. Its id does not appear there.
    r.adapter = live::AdapterDto{"iracing-v1", std::nullopt, std::nullopt, live::AdapterQualification::qualified};
    r.recommendation = strategy::StopRecommendation::unavailable;
    r.recommendation_reason = strategy::StrategyReason::pace_unavailable;
    // The consumption digest and population are not set and must be written as null. This head,
    // like the middle and tail, is the same with and without a plan.
    const std::string head =
        R"({"kind":"explicitCurrentSessionStrategy","retention":"currentNativeContextMemoryOnly",)"
        R"("policyRevision":3,"policyDigest":"abc123","consumptionEvidenceDigest":null,)"
        R"("consumptionPopulation":null,"freshness":{"availability":"unavailable"},)"
        R"("sessionFreshness":{"availability":"unavailable"},"requiresFreshSession":true,)";
    const std::string middle =
        R"("assumptions":["observationalConsumption","reserveExplicit"],"nativeContinuity":"unknown",)"
        R"("coherence":"limited","qualification":"qualified",)";
    const std::string tail = R"("energyPlanning":"applicabilityUnverified","tyreAge":"changeNotObserved"})";
    // Without a plan the state and the recommendation each give a reason of their own, under
    // separate keys, although the two are the same here.
    EXPECT_EQ(json_of(view),
              head + R"("state":"unknown","reason":"paceUnavailable",)" + middle +
                  R"("plan":null,"recommendation":"unavailable","recommendationReason":"paceUnavailable",)" + tail);

    r.state = strategy::StrategyState::estimated;
    // A reason of none is still written, as the word none, so the key is there in both states.
    r.reason = strategy::StrategyReason::none;
    r.plan = plan_without_stops();
    r.recommendation = strategy::StopRecommendation::no_stop_required;
    r.recommendation_reason = strategy::StrategyReason::none;
    const std::string plan_head =
        R"("plan":{"racingLapsFromNow":20,"currentFuelLitres":60.0,"tankCapacityLitres":100.0,)"
        R"("reserveLitres":2.5,"consumptionLitresPerLap":2.5,"reserveProtectedRangeLaps":23.0,)";
    const std::string plan_tail =
        R"("relativeLapBasis":"wholeRacingLapsFromThisObservationNotNativeLapOrdinal",)"
        R"("windowBasis":"exactFuelFeasibleOrderedStopsRoundedSelectedAmountsValidatedSeparately"},)";
    // The count of remaining stops is taken from the list: an empty list gives 0 and a null next
    // stop, while the plan itself is present.
    EXPECT_EQ(json_of(view),
              head + R"("state":"estimated","reason":"none",)" + middle + plan_head +
                  R"("totalPlannedAddLitres":0.0,"remainingStops":0,"nextStop":null,)"
                  R"("totalPitLossSeconds":{"origin":"estimated","value":0.0},)" +
                  plan_tail + R"("recommendation":"noStopRequired","recommendationReason":"none",)" + tail);

    strategy::PlannedStop stop;
    stop.stop = 1;
    stop.earliest_lap_from_now = 4;
    stop.latest_lap_from_now = 9;
    stop.planned_lap_from_now = 8;
    stop.add_litres = 35.5;
    // An unknown estimate is written with its reason and no value, so a missing stationary time
    // cannot be read as zero seconds.
    stop.stationary_seconds = strategy::StrategyEstimate::unknown(strategy::StrategyReason::service_assumptions_missing);
    stop.total_loss_seconds = strategy::StrategyEstimate::estimated(27.0);
    // Two stops of 35.5 litres make the 71.0 in the total, which is set by hand to match. The text
    // gives the count, 2, and spells out just the next stop.
    r.plan->stops = {stop, stop};
    r.plan->total_planned_add_litres = 71.0;
    // The searched fragment runs on to the totalPitLossSeconds key, which proves that the next
    // stop closes right there and no second stop follows it.
    EXPECT_NE(json_of(view)
                  .find(R"("totalPlannedAddLitres":71.0,"remainingStops":2,"nextStop":{"stop":1,)"
                        R"("earliestLapFromNow":4,"latestLapFromNow":9,"plannedLapFromNow":8,"addLitres":35.5,)"
                        R"("stationarySeconds":{"origin":"unknown","reason":"serviceAssumptionsMissing"},)"
                        R"("totalLossSeconds":{"origin":"estimated","value":27.0}},"totalPitLossSeconds")"),
              std::string::npos);
}

}  // namespace fuel_pit_test
}  // namespace zv::readout
