/*
 * Computes a fuel strategy for one live frame by passing policy, observations and evidence through
 * a fixed chain of checks and stopping at the first reason that rules a plan out.
 * compute_live_strategy runs the chain: policy validity, clock, scope and freshness, then litres
 * per lap, fuel on board, tank and racing laps, and last plan_fuel_legs. Helpers return a value or
 * a reason and append the assumptions they rely on to one shared list, so the order of calls
 * decides both the reported reason and the order of that list. A pit recommendation is added only
 * after a plan exists and under stricter conditions.
 */
#include "strategy/live_strategy.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "kernel/fuel/fuel_pit_json.hpp"
#include "core/hash.hpp"
#include "core/overloaded.hpp"
#include "core/try.hpp"
#include "live/counters.hpp"

namespace zv::strategy {

namespace {

// Doubles represent every integer up to this value exactly; a policy revision at or above it is
// reported as 0.
constexpr double kTwoPow53 = 9'007'199'254'740'992.0;
// Applied to laps derived from time, to the native laps remaining and again to the total after
// extra laps, so the planner never gets a longer horizon.
constexpr std::uint64_t kMaxStrategyLaps = 100'000;
constexpr double kMaxRemainingSeconds = 604'800.0;
constexpr double kMaxPaceSeconds = 36'000.0;
constexpr double kMaxStrategyLitres = 2'000.0;
constexpr std::size_t kMaxNativeWindows = 8;

using Reason = StrategyReason;

// Adds the time since the observation to a lease. Leases that are not tracked stay as they are,
// the sum saturates instead of wrapping back to a young age, and an expired flag already set is
// never cleared.
void age_freshness(live::FreshnessLease& lease, std::uint64_t elapsed_ms) {
    if (lease.state != live::LeaseState::tracked) return;
    lease.age_ms = live::saturating_add(lease.age_ms, elapsed_ms);
    if (lease.age_ms >= lease.budget_ms) lease.expired = true;
}

// The observations must describe the same source, generation, context, quality and session as the
// frame. Only the snapshot revision may differ, and only by being older, so observations from a
// later snapshot than the frame are refused.
bool observations_in_scope(const kernel::FuelPitObservations& o, const live::LiveStatusDto& frame) {
    return o.complete && o.algorithm == kernel::kFuelPitObservationsMethod && o.policy == kernel::kFuelPitContinuityMethod &&
           o.sim == frame.selected_source && o.generation == frame.generation &&
           o.context_revision == frame.context_revision && o.snapshot_revision <= frame.revision &&
           o.continuity_unknown == frame.quality.continuity_unknown && o.coherence == frame.quality.coherence &&
           o.source_session == frame.session;
}

// Measured stays measured only while the telemetry is fresh; anything derived
// or outside [0, 1] is not a ratio the strategy shows.
live::LiveChannelValue screened_energy_ratio(const live::LiveChannelValue& ratio, bool telemetry_fresh) {
    live::LiveChannelValue out = ratio;
    // An absent ratio keeps the reason it came with.
    if (ratio.status == live::ChannelStatus::absent) return out;
    const bool in_range = std::isfinite(ratio.value) && ratio.value >= 0.0 && ratio.value <= 1.0;
    // A stale value qualifies only when it was not derived, since staleness alone does not tell
    // where the value came from.
    const bool measured_origin = ratio.status == live::ChannelStatus::measured ||
                                 (ratio.status == live::ChannelStatus::stale && !ratio.derived_origin);
    if (!in_range || !measured_origin) {
        // The whole value is replaced, so a rejected number such as 1.2 does not travel on beside
        // the absent status.
        out = live::LiveChannelValue{};
        out.status = live::ChannelStatus::absent;
        out.reason = live::ChannelIssue::out_of_range;
        return out;
    }
    if (ratio.status == live::ChannelStatus::measured && !telemetry_fresh) {
        out.status = live::ChannelStatus::stale;
        out.derived_origin = false;
    }
    return out;
}

// Both leases have to be fresh: the observations' own, aged to the present by the caller, and the
// one the frame carries. A frame without freshness data fails.
bool source_ready_and_fresh(const live::LiveStatusDto& frame, const live::FreshnessLease& aged_telemetry) {
    return frame.state.kind == live::LiveStateKind::active && freshness_is_fresh(aged_telemetry) && frame.freshness &&
           freshness_is_fresh(frame.freshness->telemetry);
}

// Litres per lap together with what backs them: the digest identifies the evidence and the
// population names its kind. The population is a view and owns no text, so it has to refer to text
// that outlives it.
struct Consumption {
    double litres_per_lap = 0.0;
    std::string digest;
    std::string_view population;
};

// Averages the last `count` native windows, but only when they form one unbroken run of laps; a
// single bad window refuses the whole set and is not skipped. Windows of 3.0, 3.2 and 3.1 l give
// 9.3 / 3 = 3.1 l per lap.
std::expected<Consumption, Reason> native_consumption(std::uint8_t count, const live::LiveStatusDto& frame,
                                                      const kernel::FuelPitObservations& o) {
    const std::size_t n = count;
    // The size checks come before the subtraction below, which would wrap with too few windows,
    // and a count of 0 would divide by zero at the end.
    if (o.continuity_unknown || o.coherence != live::GuardState::guard_verified || o.windows.size() > kMaxNativeWindows ||
        o.windows.size() < n || n == 0) {
        return std::unexpected(Reason::consumption_unavailable);
    }
    const std::size_t first = o.windows.size() - n;
    const std::vector<kernel::NativeFuelWindow> last(o.windows.begin() + static_cast<std::ptrdiff_t>(first), o.windows.end());
    double sum = 0.0;
    for (std::size_t i = 0; i < last.size(); ++i) {
        const kernel::NativeFuelWindow& w = last[i];
        if (i > 0) {
            const kernel::NativeFuelWindow& previous = last[i - 1];
            // The maximum is tested first because adding 1 to it would wrap to 0 and let a
            // restarted counter pass as the next lap.
            if (previous.lap_counter == std::numeric_limits<std::uint32_t>::max() ||
                w.lap_counter != previous.lap_counter + 1 || w.snapshot_revision < previous.snapshot_revision) {
                return std::unexpected(Reason::consumption_unavailable);
            }
        }
        const auto& litres = w.consumed_litres.value;
        // Zero litres are accepted here; the caller refuses a mean that is too small to plan with.
        if (w.population != kernel::kCompetitionFuelLapMethod || w.snapshot_revision > frame.revision || !litres ||
            !std::isfinite(*litres) || *litres < 0.0 || *litres > kMaxStrategyLitres) {
            return std::unexpected(Reason::consumption_unavailable);
        }
        sum += *litres;
    }
    // The digest covers the domain text, generation, context revision, session and just the
    // windows averaged, in that order. Changing the order or the encoding changes the digest for
    // the same evidence.
    core::Sha256 digest;
    digest.update(kNativeFuelWindowDomain);
    std::array<std::uint8_t, 8> le{};
    for (const std::uint64_t value : {frame.generation, frame.context_revision}) {
        // Written out byte by byte, lowest first, so the digest does not depend on the byte order
        // of the machine.
        for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
        digest.update(std::span<const std::uint8_t>(le));
    }
    digest.update(frame.session ? core::write_json(live::live_session_json(*frame.session)) : std::string("null"));
    digest.update(core::write_json(kernel::serialize_lap_windows(last)));
    const core::Sha256Digest bytes = digest.finish();
    return Consumption{sum / static_cast<double>(n), core::to_hex(bytes), kernel::kCompetitionFuelLapMethod};
}

// Picks the consumption source the policy names, with no fallback to another source when that one
// fails. The manual and partial sources list their assumption before any check, so it stays in a
// refused result; the native source lists its own only on success.
std::expected<Consumption, Reason> consumption_of(const StrategyPolicy& policy, const live::LiveStatusDto& frame,
                                                  const kernel::FuelPitObservations& o, const StrategyEvidence& evidence,
                                                  const std::string& policy_digest, std::uint64_t now_us,
                                                  std::vector<Reason>& assumptions) {
    return std::visit(
        core::Overloaded{
            [&](const ConsumptionExplicitLitresPerLap& c) -> std::expected<Consumption, Reason> {
                assumptions.push_back(Reason::manual_consumption);
                // The figure comes from the policy itself, so the policy digest serves as its
                // evidence digest.
                return Consumption{c.value, policy_digest, kManualFuelPopulation};
            },
            [&](const ConsumptionPartialObservedLast& c) -> std::expected<Consumption, Reason> {
                assumptions.push_back(Reason::observational_consumption);
                if (!evidence.brackets || !evidence.request) {
                    return std::unexpected(Reason::partial_evidence_unavailable);
                }
                // Mean and digest are asked for with the same evidence, count and time, so the
                // digest belongs to the mean it is reported with; either one missing refuses both.
                const auto mean = kernel::partial_fuel_mean(*evidence.brackets, *evidence.request, c.count, now_us);
                const auto digest =
                    kernel::partial_fuel_evidence_digest(*evidence.brackets, *evidence.request, c.count, now_us);
                if (!mean || !digest) return std::unexpected(Reason::partial_evidence_unavailable);
                return Consumption{*mean, core::to_hex(*digest), kPartialFuelPopulation};
            },
            [&](const ConsumptionNativeEligibleLast& c) -> std::expected<Consumption, Reason> {
                auto native = native_consumption(c.count, frame, o);
                if (native) assumptions.push_back(Reason::official_validity_unknown);
                return native;
            },
        },
        policy.consumption);
}

// A missing, non-finite, zero or oversized capacity counts as not published.
bool usable_capacity(const std::optional<float>& capacity) {
    return capacity && std::isfinite(*capacity) && *capacity > 0.0F && *capacity <= kMaxStrategyLitres;
}

// Settles the tank size in litres. A manual size may be smaller than a usable native one but not
// larger: against a native 60 l, 55 is taken and 65 is a conflict. Without a usable native size
// the manual value stands unchecked.
std::expected<double, Reason> tank_of(const StrategyPolicy& policy, const kernel::FuelPitObservations& o,
                                      std::vector<Reason>& assumptions) {
    const bool native_usable = usable_capacity(o.tank_capacity);
    return std::visit(core::Overloaded{
                          [&](const TankExplicitLitres& t) -> std::expected<double, Reason> {
                              assumptions.push_back(Reason::manual_tank);
                              if (native_usable && t.value > static_cast<double>(*o.tank_capacity)) {
                                  return std::unexpected(Reason::tank_capacity_conflict);
                              }
                              return t.value;
                          },
                          [&](const TankNativeOnly&) -> std::expected<double, Reason> {
                              if (!native_usable) return std::unexpected(Reason::tank_unavailable);
                              return static_cast<double>(*o.tank_capacity);
                          },
                      },
                      policy.tank);
}

// Session limits that passed their range checks. limit_known says that at least one limit was
// readable, which can hold while both values are empty, so users of a value still have to test it.
struct SessionFacts {
    std::optional<double> remaining_s;
    std::optional<std::uint32_t> remaining_laps;
    bool limit_known = false;
};

SessionFacts session_facts_of(const kernel::FuelPitObservations& o) {
    SessionFacts facts;
    if (!o.session_limits) return facts;
    const auto& time = o.session_limits->remaining_s;
    const auto& laps = o.session_limits->laps_remaining;
    using live::LimitState;
    // A limit in a state other than valid or invalid still counts as known here, although it
    // yields no number below.
    facts.limit_known = time.state != LimitState::invalid || laps.state != LimitState::invalid;
    if (time.state == LimitState::valid && std::isfinite(time.value) && time.value >= 0.0 &&
        time.value <= kMaxRemainingSeconds) {
        facts.remaining_s = time.value;
    }
    // The range test precedes the cast because converting a value that does not fit the integer
    // type would be undefined.
    if (laps.state == LimitState::valid && laps.value >= 0.0 && laps.value <= static_cast<double>(kMaxStrategyLaps)) {
        facts.remaining_laps = static_cast<std::uint32_t>(laps.value);
    }
    return facts;
}

// Freshness is tested first, so old session data is reported as stale even when it also holds no
// readable limit.
std::expected<void, Reason> session_checks(const kernel::FuelPitObservations& o, const SessionFacts& facts) {
    if (!freshness_is_fresh(o.session_freshness)) return std::unexpected(Reason::session_stale);
    if (!facts.limit_known) return std::unexpected(Reason::session_limit_unknown);
    return {};
}

// Whole laps that cover `seconds` at `pace`; none when the ceiling is out of range.
std::expected<std::uint32_t, Reason> laps_over(double seconds, double pace, std::vector<Reason>& assumptions) {
    // A started lap counts as a whole one: 3605 s at 90 s per lap is 40.06 and gives 41 laps.
    const double laps = std::ceil(seconds / pace);
    // The division can yield infinity or NaN, and neither may reach the integer cast.
    if (!std::isfinite(laps) || laps < 0.0 || laps > static_cast<double>(kMaxStrategyLaps)) {
        return std::unexpected(Reason::invalid_policy);
    }
    // Listed only once the lap count is accepted, so a refused horizon does not claim these
    // assumptions.
    assumptions.push_back(Reason::whole_lap_time_ceiling);
    assumptions.push_back(Reason::time_does_not_subtract_pit_loss);
    return static_cast<std::uint32_t>(laps);
}

// Tells whether the fuel level anchor still describes the present: same epoch and keys as the
// request, not newer than the frame or the clock, and the same fuel level. It reads the telemetry
// lease from `result`, which therefore has to be filled in before the call.
bool anchor_holds(const LiveStrategyResult& result, const live::LiveStatusDto& frame,
                  const kernel::FuelPitObservations& o, const StrategyEvidence& evidence, std::uint64_t now_us) {
    if (!evidence.anchor || !evidence.request) return false;
    const FuelLevelAnchor& anchor = *evidence.anchor;
    const kernel::ObservationRequest& request = *evidence.request;
    if (!anchor.usable || anchor.epoch != request.epoch || anchor.keys != request.keys ||
        anchor.revision > frame.revision || anchor.stamp_us > now_us) {
        return false;
    }
    // Exact equality is intended to be strict: the current reading is widened from float, and the
    // smallest change in level breaks the match.
    if (!o.current_fuel || anchor.fuel_litres != static_cast<double>(*o.current_fuel)) return false;
    // The driving state stayed fresh since the anchor: tracked, current and unbroken.
    const live::FreshnessLease& telemetry = result.telemetry_freshness;
    return freshness_is_fresh(telemetry) && (telemetry.continuity & 1U) == 0;
}

// Turns a finished plan into pit advice. It dereferences result.plan, so the plan must be stored
// first. Without a qualified adapter the recommendation fields keep their initial values.
void recommend(LiveStrategyResult& result, const StrategyPolicy& policy, const live::LiveStatusDto& frame,
               const kernel::FuelPitObservations& o, const StrategyEvidence& evidence, std::uint64_t now_us) {
    if (!result.adapter || result.adapter->qualification != live::AdapterQualification::qualified) return;
    // Set before the checks below, so that an early return explains why there is no advice; it is
    // cleared once they all pass.
    result.recommendation_reason = Reason::driving_state_unknown;
    const bool native_consumption = std::holds_alternative<ConsumptionNativeEligibleLast>(policy.consumption);
    const bool ready = frame.state.kind == live::LiveStateKind::active && frame.freshness &&
                       freshness_is_fresh(frame.freshness->scoring);
    if (result.continuity_unknown || !frame.session || !native_consumption ||
        result.coherence != live::GuardState::guard_verified || !ready ||
        !anchor_holds(result, frame, o, evidence, now_us)) {
        return;
    }
    result.recommendation_reason = Reason::none;
    const auto& stops = result.plan->stops;
    if (stops.empty()) {
        // Stops are planned as late as their windows allow, so a first stop at lap 0 means that
        // the plan has no later lap for it.
        result.recommendation = StopRecommendation::no_stop_required;
    } else if (stops.front().planned_lap_from_now == 0) {
        result.recommendation = StopRecommendation::estimated_pit_this_lap;
    } else {
        result.recommendation = StopRecommendation::estimated_future_stop;
    }
}

// Sets the reason and sorts it into a state: infeasible for the listed fuel, tank and stop
// conflicts, unknown for the rest. Fields filled in earlier stay, so a refused result still shows
// how far the computation got.
LiveStrategyResult& refuse(LiveStrategyResult& result, Reason reason) {
    result.reason = reason;
    const bool infeasible = reason == Reason::tank_capacity_conflict || reason == Reason::tank_insufficient ||
                            reason == Reason::refuelling_forbidden || reason == Reason::too_many_stops ||
                            reason == Reason::stop_windows_infeasible;
    result.state = infeasible ? StrategyState::infeasible : StrategyState::unknown;
    return result;
}

}  // namespace

std::string_view strategy_state_text(StrategyState state) {
    switch (state) {
        case StrategyState::estimated: return "estimated";
        case StrategyState::infeasible: return "infeasible";
        // Leaves the switch so that a value outside the enum ends in the same text as unknown.
        // With no default label, compilers can warn when a new state has no case.
        case StrategyState::unknown: break;
    }
    return "unknown";
}

std::string_view stop_recommendation_text(StopRecommendation recommendation) {
    switch (recommendation) {
        case StopRecommendation::no_stop_required: return "noStopRequired";
        case StopRecommendation::estimated_future_stop: return "estimatedFutureStop";
        case StopRecommendation::estimated_pit_this_lap: return "estimatedPitThisLap";
        case StopRecommendation::unavailable: break;
    }
    return "unavailable";
}

// An age equal to the budget is no longer fresh, in line with age_freshness, which marks the lease
// expired at that same point.
bool freshness_is_fresh(const live::FreshnessLease& lease) {
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms < lease.budget_ms;
}

// Gives seconds per lap, either from the policy as it stands or as the mean of observed crossings.
// Crossings count only from the frame's own epoch, from no later revision than the frame, and with
// at least two eligible observations.
std::expected<double, StrategyReason> resolve_pace(const PacePolicy& pace, const live::LiveStatusDto& frame,
                                                   const kernel::ObservedCrossingPopulation* crossings,
                                                   std::vector<StrategyReason>& assumptions) {
    if (const auto* explicit_pace = std::get_if<PaceExplicitSeconds>(&pace)) {
        assumptions.push_back(Reason::manual_pace);
        return explicit_pace->value;
    }
    const kernel::ObservedCrossingPopulation* p = crossings;
    if (p == nullptr || p->schema_version != 1 || p->state != kernel::PopulationState::partial ||
        p->epoch != kernel::ObservationEpoch{frame.generation, frame.context_revision, kernel::simulator_byte(frame.selected_source)} ||
        p->snapshot_revision > frame.revision || p->eligible_observations < 2) {
        return std::unexpected(Reason::pace_unavailable);
    }
    // Listed before the mean is examined, so it remains in the assumptions even if the mean is
    // then refused.
    assumptions.push_back(Reason::official_validity_unknown);
    const kernel::MeasuredValue& mean = p->mean_observed_seconds;
    if (mean.origin == kernel::ValueOrigin::unavailable || !std::isfinite(mean.value) || mean.value <= 0.0 ||
        mean.value > kMaxPaceSeconds) {
        return std::unexpected(Reason::pace_unavailable);
    }
    return mean.value;
}

// Resolves the horizon in the policy to racing laps, then adds the policy's extra laps. Horizons
// taken from the session go through session_checks; explicit ones skip it, so they work with stale
// or missing session limits. The pace is returned with the laps so that the planner can estimate
// driving time.
std::expected<RacingLaps, StrategyReason> racing_laps_from_now(const live::LiveStatusDto& frame,
                                                               const kernel::FuelPitObservations& observations,
                                                               const StrategyPolicy& policy,
                                                               const kernel::ObservedCrossingPopulation* crossings,
                                                               std::vector<StrategyReason>& assumptions) {
    const SessionFacts facts = session_facts_of(observations);
    // Time left as laps at the horizon's pace, after the session checks.
    const auto timed = [&](const PacePolicy& pace_policy) -> std::expected<RacingLaps, Reason> {
        // The pace is resolved before the session is checked, so a missing pace is the reported
        // reason even when the session is stale too.
        const auto pace = ZV_TRY(resolve_pace(pace_policy, frame, crossings, assumptions));
        ZV_TRY(session_checks(observations, facts));
        if (!facts.remaining_s) return std::unexpected(Reason::session_limit_unknown);
        const auto laps = ZV_TRY(laps_over(*facts.remaining_s + policy.overtime_seconds, pace, assumptions));
        return RacingLaps{laps, true, pace};
    };
    std::expected<RacingLaps, Reason> horizon = std::visit(
        core::Overloaded{
            [&](const HorizonNativeLapLimit&) -> std::expected<RacingLaps, Reason> {
                ZV_TRY(session_checks(observations, facts));
                if (!facts.remaining_laps) return std::unexpected(Reason::session_limit_unknown);
                // No pace takes part in a lap limit, so pace_known is false and the plan's driving
                // time stays unknown.
                return RacingLaps{*facts.remaining_laps, false, 0.0};
            },
            [&](const HorizonNativeTimeLimit& h) { return timed(h.pace); },
            [&](const HorizonEarlierOfNativeLimits& h) -> std::expected<RacingLaps, Reason> {
                // The lap limit is checked before the time assumptions are listed.
                const auto pace = ZV_TRY(resolve_pace(h.pace, frame, crossings, assumptions));
                ZV_TRY(session_checks(observations, facts));
                if (!facts.remaining_s) return std::unexpected(Reason::session_limit_unknown);
                // The same ceiling as in laps_over, written out here because that helper would
                // list its assumptions before the lap limit is checked.
                const double laps = std::ceil((*facts.remaining_s + policy.overtime_seconds) / pace);
                if (!std::isfinite(laps) || laps < 0.0 || laps > static_cast<double>(kMaxStrategyLaps)) {
                    return std::unexpected(Reason::invalid_policy);
                }
                if (!facts.remaining_laps) return std::unexpected(Reason::session_limit_unknown);
                assumptions.push_back(Reason::whole_lap_time_ceiling);
                assumptions.push_back(Reason::time_does_not_subtract_pit_loss);
                // The shorter limit wins: 41 laps from time against 38 laps remaining gives 38.
                return RacingLaps{std::min(static_cast<std::uint32_t>(laps), *facts.remaining_laps), true, pace};
            },
            [&](const HorizonExplicitRemainingLaps& h) -> std::expected<RacingLaps, Reason> {
                assumptions.push_back(Reason::manual_horizon);
                return RacingLaps{h.value, false, 0.0};
            },
            [&](const HorizonExplicitRemainingSeconds& h) -> std::expected<RacingLaps, Reason> {
                assumptions.push_back(Reason::manual_horizon);
                const auto pace = ZV_TRY(resolve_pace(h.pace, frame, crossings, assumptions));
                // Overtime from the policy is added to a manual time as well as to a native one.
                const auto laps = ZV_TRY(laps_over(h.value + policy.overtime_seconds, pace, assumptions));
                return RacingLaps{laps, true, pace};
            },
        },
        policy.horizon);
    // A failed horizon leaves before the next three assumptions are listed; a successful one lists
    // them even when the amounts are zero.
    if (!horizon) return horizon;
    assumptions.push_back(Reason::extra_lap_explicit);
    assumptions.push_back(Reason::overtime_explicit);
    assumptions.push_back(Reason::reserve_explicit);
    // Added in 64 bits so that the sum cannot wrap in 32 bits before it is compared with the cap.
    const std::uint64_t total = std::uint64_t{horizon->laps} + policy.extra_racing_laps;
    if (total > kMaxStrategyLaps) return std::unexpected(Reason::invalid_policy);
    horizon->laps = static_cast<std::uint32_t>(total);
    return horizon;
}

// Returns a result for every input, with refusals expressed as state and reason. The steps depend
// on each other: the digest must exist before consumption is resolved, the leases must be aged
// before they are judged, and the plan must be stored before recommend runs.
LiveStrategyResult compute_live_strategy(const StrategyPolicy& policy, const live::LiveStatusDto& frame,
                                         const std::optional<kernel::FuelPitObservations>& observations,
                                         const StrategyEvidence& evidence, std::uint64_t now_us) {
    LiveStrategyResult result;
    result.sim = frame.selected_source;
    result.generation = frame.generation;
    result.context_revision = frame.context_revision;
    result.snapshot_revision = frame.revision;
    result.continuity_unknown = frame.quality.continuity_unknown;
    result.coherence = frame.quality.coherence;
    // Placeholders for a refusal that comes before the observations are accepted: no lease and no
    // published ratio.
    result.telemetry_freshness.state = live::LeaseState::no_lease;
    result.session_freshness.state = live::LeaseState::no_lease;
    result.virtual_energy_ratio.status = live::ChannelStatus::absent;
    result.virtual_energy_ratio.reason = live::ChannelIssue::not_published;

    result.policy_revision = static_cast<double>(policy.revision) < kTwoPow53 ? policy.revision : 0;
    // Digest and applied policy are set only after this check, so a result refused here carries
    // neither.
    if (!is_valid_strategy_policy(policy)) return refuse(result, Reason::invalid_policy);
    const std::string policy_text = write_strategy_policy(policy);
    result.policy_digest = core::sha256_hex(policy_text);
    result.applied_policy = policy;

    if (!observations) return refuse(result, Reason::no_source);
    // The times are unsigned, so an observation from after now_us would turn the subtraction below
    // into a huge age.
    if (now_us < evidence.observed_at_us) return refuse(result, Reason::clock_conflict);
    // A copy, because aging changes the leases and the caller's observations must stay as they
    // are.
    kernel::FuelPitObservations o = *observations;
    const std::uint64_t elapsed_us = now_us - evidence.observed_at_us;
    // Rounded up so that the age is not understated: 1500 us counts as 2 ms.
    const std::uint64_t elapsed_ms = elapsed_us / 1000 + (elapsed_us % 1000 != 0 ? 1 : 0);
    age_freshness(o.telemetry_freshness, elapsed_ms);
    age_freshness(o.session_freshness, elapsed_ms);
    // Tested before anything is copied from the observations, so a mismatch leaves the frame's own
    // quality values in the result.
    if (!observations_in_scope(o, frame)) return refuse(result, Reason::scope_changed);

    result.telemetry_freshness = o.telemetry_freshness;
    result.session_freshness = o.session_freshness;
    result.adapter = o.adapter;
    result.continuity_unknown = o.continuity_unknown;
    result.coherence = o.coherence;
    // Judged with the aged lease, so a ratio can turn stale between the observation and this call.
    result.virtual_energy_ratio =
        screened_energy_ratio(o.virtual_energy_ratio, freshness_is_fresh(o.telemetry_freshness));
    if (!source_ready_and_fresh(frame, o.telemetry_freshness)) return refuse(result, Reason::source_stale);

    auto consumption =
        consumption_of(policy, frame, o, evidence, *result.policy_digest, now_us, result.assumptions);
    if (!consumption) return refuse(result, consumption.error());
    result.consumption_evidence_digest = consumption->digest;
    result.consumption_population = consumption->population;
    const double w = consumption->litres_per_lap;
    // The planner divides by this value, so zero or near-zero consumption has to stop here.
    if (!std::isfinite(w) || w < 1e-6 || w > kMaxStrategyLitres) return refuse(result, Reason::consumption_unavailable);

    if (!o.current_fuel || !std::isfinite(*o.current_fuel) || *o.current_fuel < 0.0F ||
        *o.current_fuel > static_cast<float>(kMaxStrategyLitres)) {
        return refuse(result, Reason::current_fuel_unavailable);
    }
    // Negative zero passes the range check above; this turns it into plain zero so that it does
    // not show up in the plan.
    const double current = *o.current_fuel == 0.0F ? 0.0 : static_cast<double>(*o.current_fuel);
    const auto tank = tank_of(policy, o, result.assumptions);
    if (!tank) return refuse(result, tank.error());
    // The planner expects no more fuel on board than the tank holds; a reading above it means that
    // the tank size is wrong for this car or policy.
    if (current > *tank) return refuse(result, Reason::tank_capacity_conflict);

    const kernel::ObservedCrossingPopulation* crossings = evidence.crossings ? &*evidence.crossings : nullptr;
    const auto laps = racing_laps_from_now(frame, o, policy, crossings, result.assumptions);
    if (!laps) return refuse(result, laps.error());
    // Recorded because observed pit durations are present, while the plan takes its pit loss from
    // the policy's service settings alone.
    if (!o.pit_passages.empty()) result.assumptions.push_back(Reason::pit_duration_is_not_pit_loss);

    // Filled by position, so the order must follow the fields of FuelPlanInput; several are
    // doubles, and swapping two would still compile.
    auto plan = plan_fuel_legs(FuelPlanInput{laps->pace_known, laps->pace_seconds, w, current, *tank, laps->laps},
                               policy);
    if (!plan) return refuse(result, plan.error());
    result.plan = std::move(*plan);
    result.state = StrategyState::estimated;
    result.reason = Reason::none;
    recommend(result, policy, frame, o, evidence, now_us);
    return result;
}

}  // namespace zv::strategy
