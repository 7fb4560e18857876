// The live strategy computation over hand-built statuses and observations:
// policy refusal, scope, freshness, the three consumption sources, the
// horizons, the planner's refusals and the recommendation.

#include "strategy/live_strategy.hpp"

#include "strategy/live_strategy_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "strategy_policy_fixture.hpp"

namespace zv::strategy {
namespace {

using R = StrategyReason;

// The defaults leave 990 ms before the age reaches its budget. The refusal table below depends on
// that gap, so changing either default moves the point at which telemetry ages out.
live::FreshnessLease tracked_lease(std::uint64_t age_ms = 10, std::uint64_t budget_ms = 1000) {
    live::FreshnessLease lease;
    lease.state = live::LeaseState::tracked;
    lease.age_ms = age_ms;
    lease.budget_ms = budget_ms;
    lease.budget = 1;
    return lease;
}

// Revision 100 is the upper bound for the evidence: snapshots in this file use 90 or 95 where they
// should be accepted and 101 where they should be refused.
live::LiveStatusDto ready_status() {
    live::LiveStatusDto s;
    s.state.kind = live::LiveStateKind::active;
    s.generation = 3;
    s.context_revision = 4;
    s.revision = 100;
    s.selected_source = live::SimulatorKind::iracing;
    s.quality.continuity_unknown = false;
    s.quality.coherence = live::GuardState::guard_verified;
    live::LiveSession session;
    session.adapter.id = "iracing-shm";
    session.adapter.qualification = live::AdapterQualification::qualified;
    session.identity.car.key = "car";
    s.session = session;
    s.freshness = live::LiveFreshness{tracked_lease(), tracked_lease(), tracked_lease()};
    return s;
}

// Takes the simulator, generation, context revision, adapter and session from the status, because
// the computation refuses observations whose scope differs from it. The status must hold a
// session, since its adapter is read through the optional.
kernel::FuelPitObservations ready_observations(const live::LiveStatusDto& s) {
    kernel::FuelPitObservations o;
    o.sim = s.selected_source;
    o.generation = s.generation;
    o.context_revision = s.context_revision;
    o.snapshot_revision = 90;
    o.telemetry_freshness = tracked_lease();
    o.session_freshness = tracked_lease();
    o.adapter = s.session->adapter;
    o.continuity_unknown = false;
    o.coherence = live::GuardState::guard_verified;
    o.source_session = s.session;
    o.current_fuel = 40.0F;
    o.tank_capacity = 100.0F;
    // Consecutive laps 5, 6 and 7, the newest last. With 2.5 litres in each, the expected figure
    // is 2.5 whether two or three windows are asked for.
    for (std::uint32_t lap = 5; lap <= 7; ++lap) {
        kernel::NativeFuelWindow w;
        w.lap_counter = lap;
        w.consumed_litres.value = 2.5;
        w.snapshot_revision = 90;
        o.windows.push_back(w);
    }
    kernel::FuelPitSessionLimits limits;
    limits.remaining_s = {live::LimitState::valid, live::ChannelIssue::not_published, 1800.0};
    limits.laps_remaining = {live::LimitState::valid, live::ChannelIssue::not_published, 20.0};
    o.session_limits = limits;
    return o;
}

StrategyEvidence gathered_at(std::uint64_t us) {
    StrategyEvidence evidence;
    evidence.observed_at_us = us;
    return evidence;
}

// One full set of inputs that a test edits before calling run. The observations are initialised
// from the status, so status has to stay declared above them. A later edit to the status does not
// reach them; a test that wants both changed has to change both.
struct StrategyCase {
    StrategyPolicy policy = testing::valid_strategy_policy();
    live::LiveStatusDto status = ready_status();
    std::optional<kernel::FuelPitObservations> observations = ready_observations(status);
    StrategyEvidence evidence = gathered_at(1'000'000);
    std::uint64_t now_us = 1'000'500;

    LiveStrategyResult run() const { return compute_live_strategy(policy, status, observations, evidence, now_us); }
};

TEST(LiveStrategy, ExplicitPolicyGivesAPlanWithItsAssumptions) {
    StrategyCase c;
    const auto result = c.run();
    EXPECT_EQ(result.state, StrategyState::estimated);
    EXPECT_EQ(result.reason, R::none);
    ASSERT_TRUE(result.plan);
    EXPECT_EQ(result.plan->racing_laps_from_now, 50U);
    EXPECT_EQ(result.policy_digest, core::sha256_hex(write_strategy_policy(c.policy)));
    // The manual litres come from the policy itself, so the policy digest also serves as the
    // digest of the consumption evidence.
    EXPECT_EQ(result.consumption_evidence_digest, result.policy_digest);
    EXPECT_EQ(result.consumption_population, "explicitManualLitresPerLap");
    const std::vector<R> expected{R::manual_consumption, R::manual_tank,       R::manual_horizon,
                                  R::extra_lap_explicit, R::overtime_explicit, R::reserve_explicit};
    EXPECT_EQ(result.assumptions, expected);
    EXPECT_EQ(result.telemetry_freshness.age_ms, 11U);  // aged by the 0.5 ms since gathering, rounded up
    // A manual consumption never recommends.
    EXPECT_EQ(result.recommendation, StopRecommendation::unavailable);
    EXPECT_EQ(result.recommendation_reason, R::driving_state_unknown);
    EXPECT_EQ(result.energy_plan, StrategyEstimate::unknown(R::energy_applicability_unverified));
}

// Each case starts from a fresh StrategyCase, so an edit does not carry over to the next one. The
// state is checked beside the reason because it varies: tank conflicts and too many stops are
// infeasible, the other refusals are unknown.
TEST(LiveStrategy, RefusalsInTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        std::function<void(StrategyCase&)> edit;
        R reason;
        StrategyState state;
    };
    // The aged out case sits at the rounding edge: 990,001 us round up to 991 ms, which with the
    // 10 ms of the lease gives 1001 ms against a budget of 1000. The clock case is one microsecond
    // before the gathering time.
    const Case cases[] = {
        {"invalid policy", [](StrategyCase& c) { c.policy.schema_version = 2; }, R::invalid_policy,
         StrategyState::unknown},
        {"no observations", [](StrategyCase& c) { c.observations.reset(); }, R::no_source, StrategyState::unknown},
        {"now before gathering", [](StrategyCase& c) { c.now_us = c.evidence.observed_at_us - 1; }, R::clock_conflict,
         StrategyState::unknown},
        {"another generation", [](StrategyCase& c) { ++c.observations->generation; }, R::scope_changed,
         StrategyState::unknown},
        {"newer snapshot", [](StrategyCase& c) { c.observations->snapshot_revision = 101; }, R::scope_changed,
         StrategyState::unknown},
        {"another session", [](StrategyCase& c) { c.observations->source_session.reset(); }, R::scope_changed,
         StrategyState::unknown},
        {"status not active", [](StrategyCase& c) { c.status.state.kind = live::LiveStateKind::stale; },
         R::source_stale, StrategyState::unknown},
        {"telemetry aged out", [](StrategyCase& c) { c.now_us = c.evidence.observed_at_us + 990'001; },
         R::source_stale, StrategyState::unknown},
        {"no current fuel", [](StrategyCase& c) { c.observations->current_fuel.reset(); },
         R::current_fuel_unavailable, StrategyState::unknown},
        {"explicit tank above native", [](StrategyCase& c) { c.observations->tank_capacity = 90.0F; },
         R::tank_capacity_conflict, StrategyState::infeasible},
        {"native tank unusable",
         [](StrategyCase& c) {
             // The explicit tank has to go first, so that the native value is the only source. A
             // native capacity of 0 then counts as unusable and not as a tank too small for the
             // fuel on board, hence no tank_capacity_conflict.
             c.policy.tank = TankNativeOnly{};
             c.observations->tank_capacity = 0.0F;
         },
         R::tank_unavailable, StrategyState::unknown},
        {"fuel above tank", [](StrategyCase& c) { c.observations->current_fuel = 101.0F; }, R::tank_capacity_conflict,
         StrategyState::infeasible},
        {"too many stops", [](StrategyCase& c) { c.policy.maximum_stops = 0; }, R::too_many_stops,
         StrategyState::infeasible},
        {"rounding beyond capacity",
         [](StrategyCase& c) {
             // Multiples of 30 step from 90 to 120 around the 100 litre native tank, so an amount
             // above 90 litres has no rounded value that fits. The long horizon raises the fuel
             // demand to meet that limit.
             c.policy.rounding = RoundingCeilingIncrement{30.0};
             c.policy.horizon = HorizonExplicitRemainingLaps{100};
         },
         R::rounding_exceeds_capacity, StrategyState::unknown},
    };
    for (const auto& k : cases) {
        StrategyCase c;
        k.edit(c);
        const auto result = c.run();
        EXPECT_EQ(result.reason, k.reason) << k.name << ": " << strategy_reason_text(result.reason);
        EXPECT_EQ(result.state, k.state) << k.name;
        EXPECT_FALSE(result.plan) << k.name;
    }
}

TEST(LiveStrategy, PolicyRevisionIsReportedEvenWhenRefused) {
    StrategyCase c;
    // The value is 2^53, where a double stops telling neighbouring integers apart. Here the
    // revision itself makes the policy invalid, so 0 is reported in its place; further down the
    // schema version is at fault and the good revision 5 is kept.
    c.policy.revision = 9'007'199'254'740'992ULL;
    auto result = c.run();
    EXPECT_EQ(result.reason, R::invalid_policy);
    EXPECT_EQ(result.policy_revision, 0U);
    EXPECT_FALSE(result.policy_digest);
    c.policy.revision = 5;
    c.policy.schema_version = 2;
    result = c.run();
    EXPECT_EQ(result.policy_revision, 5U);
}

// The result is filled step by step, and a refusal returns it as far as it got. The staleness
// check comes after the digest, the applied policy, the leases and the energy ratio are filled in,
// the scope check before the leases.
TEST(LiveStrategy, StaleSourceKeepsWhatTheEarlierStepsFilled) {
    StrategyCase c;
    c.status.state.kind = live::LiveStateKind::stale;
    c.observations->virtual_energy_ratio.status = live::ChannelStatus::measured;
    c.observations->virtual_energy_ratio.value = 0.4;
    const auto stale = c.run();
    EXPECT_TRUE(stale.policy_digest);
    EXPECT_TRUE(stale.applied_policy);
    EXPECT_EQ(stale.telemetry_freshness.state, live::LeaseState::tracked);
    EXPECT_EQ(stale.virtual_energy_ratio.status, live::ChannelStatus::measured);

    StrategyCase scoped;
    ++scoped.observations->context_revision;
    const auto moved = scoped.run();
    EXPECT_EQ(moved.telemetry_freshness.state, live::LeaseState::no_lease);
    EXPECT_EQ(moved.session_freshness.state, live::LeaseState::no_lease);
}

TEST(LiveStrategy, TimeHorizonRoundsUpToWholeLaps) {
    StrategyCase c;
    c.policy.horizon = HorizonNativeTimeLimit{PaceExplicitSeconds{91.2}};
    const auto result = c.run();
    ASSERT_TRUE(result.plan) << strategy_reason_text(result.reason);
    EXPECT_EQ(result.plan->racing_laps_from_now, 20U);  // ceil(1800 / 91.2)
    // Guards the iterator arithmetic below, since end() - 5 on a shorter vector is undefined
    // behaviour.
    ASSERT_GE(result.assumptions.size(), 5U);
    const std::vector<R> tail(result.assumptions.end() - 5, result.assumptions.end());
    const std::vector<R> expected{R::whole_lap_time_ceiling, R::time_does_not_subtract_pit_loss, R::extra_lap_explicit,
                                  R::overtime_explicit, R::reserve_explicit};
    EXPECT_EQ(tail, expected);

    c.policy.horizon = HorizonEarlierOfNativeLimits{PaceExplicitSeconds{60.0}};
    EXPECT_EQ(c.run().plan->racing_laps_from_now, 20U);  // 30 by time, 20 by laps

    // The native limits depend on the session lease, so its expiry refuses the horizon although
    // telemetry is fresh. The flag is put back before the limits are removed, so that the second
    // reason has one cause.
    c.observations->session_freshness.expired = true;
    EXPECT_EQ(c.run().reason, R::session_stale);
    c.observations->session_freshness.expired = false;
    c.observations->session_limits.reset();
    EXPECT_EQ(c.run().reason, R::session_limit_unknown);
}

TEST(LiveStrategy, ExplicitLapsLeaveDrivingTimeUnknown) {
    StrategyCase c;
    const auto result = c.run();
    ASSERT_TRUE(result.plan);
    // A lap count gives the fuel needed but no seconds per lap, so the plan succeeds while this
    // estimate stays unknown, with the missing pace as its reason.
    EXPECT_EQ(result.plan->estimated_driving_seconds, StrategyEstimate::unknown(R::pace_unavailable));
}

TEST(LiveStrategy, CrossingPopulationGivesThePace) {
    StrategyCase c;
    c.policy.horizon = HorizonExplicitRemainingSeconds{900.0, PaceObservedCrossingPopulation{}};
    EXPECT_EQ(c.run().reason, R::pace_unavailable);
    kernel::ObservedCrossingPopulation population;
    population.state = kernel::PopulationState::partial;
    // Generation 3 and context revision 4 are those of ready_status, and snapshot 95 lies below
    // its revision 100. A partial population is accepted: two eligible observations give a pace,
    // one does not. At 90 s a lap, 900 s make 10 laps.
    population.epoch = kernel::ObservationEpoch{3, 4, 0};
    population.snapshot_revision = 95;
    population.eligible_observations = 2;
    population.mean_observed_seconds = kernel::MeasuredValue::measured(90.0, kernel::Unit::seconds);
    c.evidence.crossings = population;
    const auto result = c.run();
    ASSERT_TRUE(result.plan) << strategy_reason_text(result.reason);
    EXPECT_EQ(result.plan->racing_laps_from_now, 10U);
    EXPECT_NE(std::find(result.assumptions.begin(), result.assumptions.end(), R::official_validity_unknown),
              result.assumptions.end());
    c.evidence.crossings->eligible_observations = 1;
    EXPECT_EQ(c.run().reason, R::pace_unavailable);
}

TEST(LiveStrategy, NativeWindowsGiveTheConsumptionAndItsDigest) {
    StrategyCase c;
    c.policy.consumption = ConsumptionNativeEligibleLast{3};
    const auto result = c.run();
    ASSERT_TRUE(result.plan) << strategy_reason_text(result.reason);
    EXPECT_EQ(result.plan->consumption_litres_per_lap, 2.5);
    EXPECT_EQ(result.consumption_population, "observedContinuousOnTrackOutsidePitOfficialValidityUnknown");
    ASSERT_TRUE(result.consumption_evidence_digest);
    EXPECT_EQ(result.consumption_evidence_digest->size(), 64U);
    EXPECT_EQ(result.assumptions.front(), R::official_validity_unknown);

    // Both copies ask for the last two windows, laps 6 and 7, while windows[0] is lap 5. Equal
    // digests show that the digest covers the windows used and not the whole list.
    StrategyCase more = c;
    more.observations->windows[0].consumed_litres.value = 9.0;  // changes no figure of the last two
    more.policy.consumption = ConsumptionNativeEligibleLast{2};
    StrategyCase two = c;
    two.policy.consumption = ConsumptionNativeEligibleLast{2};
    EXPECT_EQ(more.run().consumption_evidence_digest, two.run().consumption_evidence_digest);

    struct Case {
        const char* name;
        std::function<void(kernel::FuelPitObservations&)> edit;
    };
    // The base policy asks for three windows. A middle lap of 9 gives 5, 9, 7, which is no run of
    // consecutive laps; resize(9, ...) repeats the last window to pass the limit of 8; resize(2)
    // leaves one too few.
    const Case cases[] = {
        {"a lap missing", [](kernel::FuelPitObservations& o) { o.windows[1].lap_counter = 9; }},
        {"more than 8 windows", [](kernel::FuelPitObservations& o) { o.windows.resize(9, o.windows.back()); }},
        {"fewer than asked", [](kernel::FuelPitObservations& o) { o.windows.resize(2); }},
        {"window newer than the status", [](kernel::FuelPitObservations& o) { o.windows[2].snapshot_revision = 101; }},
        {"another population", [](kernel::FuelPitObservations& o) { o.windows[2].population = "other"; }},
        {"no litres", [](kernel::FuelPitObservations& o) { o.windows[2].consumed_litres.value.reset(); }},
        {"continuity unknown", [](kernel::FuelPitObservations& o) { o.continuity_unknown = true; }},
    };
    for (const auto& k : cases) {
        StrategyCase bad = c;
        k.edit(*bad.observations);
        // The status has to carry the same flag, so that the case tests unknown continuity and not
        // a disagreement between status and observations.
        if (bad.observations->continuity_unknown) bad.status.quality.continuity_unknown = true;
        EXPECT_EQ(bad.run().reason, R::consumption_unavailable) << k.name;
    }
}

// Ties the evidence to the status through its generation, context revision and revision. Brackets
// and anchor take their epoch from this request, so the three agree.
kernel::ObservationRequest request_of(const live::LiveStatusDto& s) {
    kernel::ObservationRequest request;
    request.epoch = kernel::ObservationEpoch{s.generation, s.context_revision, 0};
    request.revision_bound = s.revision;
    request.telemetry_stale = false;
    request.max_age_ms = 1000;
    return request;
}

TEST(LiveStrategy, PartialBracketsNeedTheirMean) {
    StrategyCase c;
    c.policy.consumption = ConsumptionPartialObservedLast{3};
    EXPECT_EQ(c.run().reason, R::partial_evidence_unavailable);
    c.evidence.request = request_of(c.status);
    kernel::PartialFuelBrackets brackets;
    brackets.epoch = c.evidence.request->epoch;
    brackets.publication_us = c.evidence.observed_at_us;
    // Consecutive laps 8, 9 and 10 with 2.1, 2.2 and 2.3 litres, so the mean is 2.2. The values
    // are rounded doubles, which is why the result is compared with a tolerance.
    for (std::uint32_t lap = 8; lap <= 10; ++lap) {
        brackets.brackets.push_back(kernel::PartialFuelBracket{"t", lap, 2.0 + 0.1 * (lap - 7), lap, 0});
    }
    c.evidence.brackets = brackets;
    const auto result = c.run();
    ASSERT_TRUE(result.plan) << strategy_reason_text(result.reason);
    EXPECT_NEAR(result.plan->consumption_litres_per_lap, 2.2, 1e-12);
    EXPECT_EQ(result.consumption_population, "partialObservedFuelBracketsUnknownTrackAndContinuity");
    EXPECT_EQ(result.assumptions.front(), R::observational_consumption);
    // Laps 8, 20 and 10 no longer follow one another, so the brackets are refused although the
    // mean of their litres is unchanged.
    c.evidence.brackets->brackets[1].lap = 20;
    EXPECT_EQ(c.run().reason, R::partial_evidence_unavailable);
}

TEST(LiveStrategy, RecommendationFollowsTheAnchorAndThePlan) {
    StrategyCase c;
    c.policy.consumption = ConsumptionNativeEligibleLast{3};
    c.policy.horizon = HorizonExplicitRemainingLaps{10};
    c.evidence.request = request_of(c.status);
    // The 40.0 litres equal the current fuel in the observations. Ten laps at 2.5 litres use 25 of
    // them, so the tank lasts without a stop.
    c.evidence.anchor = FuelLevelAnchor{c.evidence.request->epoch, {}, 900'000, 95, 40.0, true};
    auto result = c.run();
    EXPECT_EQ(result.recommendation, StopRecommendation::no_stop_required);
    EXPECT_EQ(result.recommendation_reason, R::none);

    c.policy.horizon = HorizonExplicitRemainingLaps{40};
    // Two litres are less than the 2.5 of one lap, so the stop falls in the current lap. The fuel
    // in the observations and in the anchor has to change together, because the recommendation
    // needs them to agree.
    c.observations->current_fuel = 2.0F;
    c.evidence.anchor->fuel_litres = 2.0;
    result = c.run();
    ASSERT_TRUE(result.plan) << strategy_reason_text(result.reason);
    EXPECT_EQ(result.recommendation, StopRecommendation::estimated_pit_this_lap);

    c.evidence.anchor->fuel_litres = 2.5;  // the anchor saw another level
    EXPECT_EQ(c.run().recommendation_reason, R::driving_state_unknown);

    // The anchor still disagrees at this point, yet the reason is source_unqualified: the
    // adapter's qualification is judged before the anchor.
    c.observations->adapter.qualification = live::AdapterQualification::pending_windows;
    result = c.run();
    EXPECT_EQ(result.recommendation, StopRecommendation::unavailable);
    EXPECT_EQ(result.recommendation_reason, R::source_unqualified);
}

TEST(LiveStrategy, ReplyJsonKeepsItsKeysAndWritesNaNAsNull) {
    StrategyCase c;
    auto result = c.run();
    ASSERT_TRUE(result.plan);
    // Set after the run, so that the NaN reaches only the writer. JSON has no NaN, hence the null.
    result.plan->consumption_litres_per_lap = std::nan("");
    const core::Json json = live_strategy_reply_json(result);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The keys are compared in order, and the order is not alphabetical, so the Json type has to
    // keep insertion order.
    const std::vector<std::string> expected{
        "schemaVersion", "algorithm", "policyVersion", "policyRevision", "policyDigest", "appliedPolicy",
        "consumptionEvidenceDigest", "consumptionPopulation", "sim", "generation", "contextRevision",
        "snapshotRevision", "state", "reason", "assumptions", "telemetryFreshness", "sessionFreshness", "adapter",
        "nativeContinuity", "coherence", "plan", "recommendation", "recommendationReason", "virtualEnergyRatio",
        "energyPlan", "tyreAgeLaps", "refuelEventKnown", "tyreChangeEventKnown"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(json["plan"]["consumptionLitresPerLap"].is_null());
    EXPECT_EQ(json["plan"]["windowBasis"], "exactFuelFeasibleOrderedStopsRoundedSelectedAmountsValidatedSeparately");
    EXPECT_EQ(json["energyPlan"], core::Json({{"origin", "unknown"}, {"reason", "energyApplicabilityUnverified"}}));
    EXPECT_EQ(json["virtualEnergyRatio"], core::Json({{"status", "absent"}, {"reason", "notPublished"}}));

    c.observations.reset();
    EXPECT_TRUE(live_strategy_reply_json(c.run())["plan"].is_null());
}

}  // namespace
}  // namespace zv::strategy
