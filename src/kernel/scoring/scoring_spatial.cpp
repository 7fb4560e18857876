/*
 * Turns the kernel's copied scoring observations into a JSON reply that carries its own verdict on
 * whether they can be used. compute_live_scoring_window drives it: read the status, copy the
 * observations, read the status again, build the window from the second read, then serialize it.
 * The build step is a pure function of status, observations and time, and it works through
 * refusals in a fixed order before it emits points. Failures of the read itself come back as
 * LiveReadFailure, while doubtful data comes back as a state and a reason inside a normal reply.
 */
#include "kernel/scoring/scoring_spatial.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/try.hpp"
#include "kernel/fuel/fuel_pit_json.hpp"
#include "kernel/native/native_observation.hpp"
#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

using core::Json;
using live::ChannelIssue;
using live::ChannelStatus;
using live::LiveChannelValue;

// Whole milliseconds from `then` to `now`, rounded up (0 when `then` is later).
std::uint64_t age_ms_rounded_up(std::uint64_t now_us, std::uint64_t then_us) {
    // Rounding up keeps an observation from looking younger than it is: a span of 2,500 us gives 3
    // ms and 1 us gives 1 ms. The early return also keeps the unsigned subtraction below from
    // wrapping.
    if (then_us >= now_us) return 0;
    const std::uint64_t span = now_us - then_us;
    return span / 1000 + (span % 1000 != 0 ? 1 : 0);
}

LiveChannelValue absent_channel(ChannelIssue reason) {
    LiveChannelValue out;
    out.status = ChannelStatus::absent;
    out.reason = reason;
    return out;
}

// A present value that fails its bounds on the way out becomes absent.
LiveChannelValue bounded_channel(LiveChannelValue channel, double low, double high) {
    // An absent channel passes through unchanged so that its original reason survives. The
    // finiteness test has to come before the range test, because both comparisons are false for
    // NaN and would let it through.
    if (channel.status == ChannelStatus::absent) return channel;
    if (!std::isfinite(channel.value)) return absent_channel(ChannelIssue::non_finite);
    if (channel.value < low || channel.value > high) return absent_channel(ChannelIssue::out_of_range);
    return channel;
}

LiveChannelValue lap_fraction_channel(const ScoringObservation& observation) {
    // Only the lap_fraction basis carries a meaningful fraction. For an unresolved position the
    // status picks the reason: outside_length becomes out_of_range, and the remaining case becomes
    // non_finite. A distance of 1,500 on a length of 6,000 leaves here as a derived 0.25.
    if (observation.basis != ScoringPositionBasis::lap_fraction) {
        return absent_channel(observation.status == ScoringPositionStatus::outside_length ? ChannelIssue::out_of_range
                                                                                         : ChannelIssue::non_finite);
    }
    LiveChannelValue out;
    out.status = ChannelStatus::derived;
    out.derived_origin = true;
    out.value = observation.fraction;
    return bounded_channel(out, 0.0, 1.0);
}

ScoringWindowPoint point_of(const ScoringObservation& observation, std::uint64_t now_us) {
    // With infinite bounds the distance is tested for finiteness alone, so a negative or overlong
    // distance is still shown as read, while lap_fraction for the same point is absent. The track
    // length has a floor of 0, so a negative one becomes absent.
    constexpr double kUnbounded = HUGE_VAL;
    return ScoringWindowPoint{
        .producer_revision = observation.producer_revision,
        .observed_at_us = observation.observed_at_us,
        .age_ms = age_ms_rounded_up(now_us, observation.observed_at_us),
        .scoring_clock_s = observation.session_time_s,
        .completed_laps = observation.completed_laps,
        .lap_distance_m = bounded_channel(observation.lap_distance_m, -kUnbounded, kUnbounded),
        .track_length_m = bounded_channel(observation.track_length_m, 0.0, kUnbounded),
        .lap_fraction = lap_fraction_channel(observation),
    };
}

// The set was recorded under the status's context, session and adapter.
bool bound_to_status(const ScoringObservationSet& set, const live::LiveStatusDto& status) {
    // Observations without a binding, or a status without a session, can't be matched to each
    // other and count as unbound. The build step dereferences set.binding later on the strength of
    // this test.
    if (!set.binding || !status.session) return false;
    const ScoringContext& binding = *set.binding;
    const live::LiveSession& session = *status.session;
    return binding.epoch == status_epoch(status) && session.sim == status.selected_source &&
           binding.session_key == session.source_session_key && binding.identity == session.identity &&
           binding.adapter == session.adapter;
}

std::string_view window_state_text(WindowState state) {
    // No default label, so a compiler can warn when an enumerator is added without a text. The
    // last case breaks out to the return below, which also covers a value outside the enumeration.
    switch (state) {
        case WindowState::partial: return "partial";
        case WindowState::empty: return "empty";
        case WindowState::stale: return "stale";
        case WindowState::unavailable: break;
    }
    return "unavailable";
}

std::string_view window_reason_text(WindowReason reason) {
    switch (reason) {
        case WindowReason::observed_scoring_domain: return "observedScoringDomain";
        case WindowReason::inactive: return "inactive";
        case WindowReason::no_observations: return "noObservations";
        case WindowReason::scope_changed: return "scopeChanged";
        case WindowReason::freshness_unavailable: return "freshnessUnavailable";
        case WindowReason::source_stale: return "sourceStale";
        case WindowReason::clock_conflict: return "clockConflict";
        case WindowReason::future_producer_revision: break;
    }
    return "futureProducerRevision";
}

Json point_json(const ScoringWindowPoint& point) {
    const auto channel = [](const LiveChannelValue& value) {
        return live::live_channel_json(value, finite_number_json(value.value));
    };
    // The cast to an unsigned integer needs a value that is not negative. update_scoring_window
    // ensures this by storing a negative lap count as an invalid channel with value 0.
    const auto laps = [](const LiveChannelValue& value) {
        return live::live_channel_json(value, Json(static_cast<std::uint32_t>(value.value)));
    };
    return Json{{"producerSnapshotRevision", point.producer_revision},
                {"scoringObservedAtMonotonicMicros", point.observed_at_us},
                {"observationAgeMs", point.age_ms},
                {"scoringClockSeconds", finite_number_json(point.scoring_clock_s)},
                {"nativeCompletedLaps", laps(point.completed_laps)},
                {"lapDistanceMetres", channel(point.lap_distance_m)},
                {"sourceNativeLengthMetres", channel(point.track_length_m)},
                {"scoringLapFraction", channel(point.lap_fraction)}};
}

Json cadence_json(const std::optional<ObservedCadence>& cadence) {
    // Null when fewer than two points were exported, since a spacing needs a pair.
    if (!cadence) return Json(nullptr);
    return Json{{"minimumSpacingMs", finite_number_json(cadence->minimum_spacing_ms)},
                {"maximumSpacingMs", finite_number_json(cadence->maximum_spacing_ms)}};
}

ScoringObservationSet observation_set_of(const KernelScoringWindow& window) {
    ScoringObservationSet set;
    set.observations.reserve(window.observations.size());
    // Order matters in this copy: the build step takes back() as the newest observation and
    // measures spacings between neighbours.
    window.observations.for_each([&](const ScoringObservation& o) { set.observations.push_back(o); });
    set.coverage_epoch = window.revision;
    set.evicted = window.pushed_out;
    set.binding = window.context;
    return set;
}

// The two reads saw the same live context, last lap and usability.
bool same_scoring_read(const live::LiveStatusDto& a, const live::LiveStatusDto& b) {
    // The status revision is left out on purpose of this comparison: it may differ between the two
    // reads without failing them, and the build step then uses the later one.
    return a.last_lap == b.last_lap && a.generation == b.generation && a.context_revision == b.context_revision &&
           a.selected_source == b.selected_source && live_status_usable(a) == live_status_usable(b);
}

}  // namespace

std::expected<ScoringObservationSet, LiveReadFailure> collect_scoring_observations(
    AnalysisKernel& kernel, const live::LiveStatusDto& status, const telemetry::ReadBudget& budget) {
    ObservationRequest request;
    request.epoch = status_epoch(status);
    request.scoring_window = true;
    request.await_epoch = true;
    // A last lap from another generation says nothing about this one, so its ordinal is only
    // waited for when the generations match. Otherwise the read waits for the epoch alone.
    if (status.last_lap && status.last_lap->generation == status.generation) {
        request.await_completed_laps = status.last_lap->ordinal;
    }
    auto snapshot = read_native_observations(kernel, request, budget);
    if (!snapshot) {
        return std::unexpected(snapshot.error() == SnapshotFailure::deadline ? LiveReadFailure::deadline_exceeded
                                                                            : LiveReadFailure::source_error);
    }
    // A snapshot without a scoring window is not a failure. The set returned has no observations
    // and no binding, which the build step reports as empty.
    if (!snapshot->scoring_window) return ScoringObservationSet{};
    return observation_set_of(*snapshot->scoring_window);
}

ScoringSpatialWindow build_scoring_spatial_window(const live::LiveStatusDto& status,
                                                  const ScoringObservationSet& set, std::uint64_t now_us) {
    ScoringSpatialWindow window;
    window.sim = status.selected_source;
    window.generation = status.generation;
    window.context_revision = status.context_revision;
    window.snapshot_revision = status.revision;
    window.coverage_epoch = set.coverage_epoch;

    const live::LiveStateKind kind = status.state.kind;
    // Only active and stale statuses go on. For the others the default state, empty, stays and
    // just the reason changes to inactive.
    if (kind != live::LiveStateKind::active && kind != live::LiveStateKind::stale) {
        window.reason = WindowReason::inactive;
        return window;
    }
    // Returns with the defaults of the window, which are the state empty and the reason
    // no_observations.
    if (set.observations.empty()) return window;

    window.state = WindowState::unavailable;
    // Refusals return before adapter, counts, freshness and points are filled in, so a refused
    // window shows 0 retained points even when the set holds some. Only the status fields and the
    // coverage epoch are already set.
    const auto unavailable = [&](WindowReason reason) {
        window.reason = reason;
        return window;
    };
    // Checked first, because the revision comparison that follows only makes sense when
    // observations and status share one context.
    if (!bound_to_status(set, status)) return unavailable(WindowReason::scope_changed);
    const auto& all = set.observations;
    // One observation handed over under a revision later than the status's refuses the whole
    // window; the others are not shown without it.
    if (std::ranges::any_of(all, [&](const ScoringObservation& o) { return o.producer_revision > status.revision; })) {
        return unavailable(WindowReason::future_producer_revision);
    }
    // An observation stamped after now_us would get an age of 0 from the rounding helper and look
    // perfectly fresh, so it is refused here instead.
    if (std::ranges::any_of(all, [&](const ScoringObservation& o) {
            return o.observed_at_us > now_us || !std::isfinite(o.session_time_s);
        })) {
        return unavailable(WindowReason::clock_conflict);
    }
    if (!status.freshness || status.freshness->scoring.state != live::LeaseState::tracked) {
        return unavailable(WindowReason::freshness_unavailable);
    }

    const live::FreshnessLease& lease = status.freshness->scoring;
    const ScoringContext& binding = *set.binding;
    window.freshness.state = live::LeaseState::tracked;
    // The age is that of the newest observation kept, not the age in the status's lease; only the
    // budget is taken from the lease.
    window.freshness.age_ms = age_ms_rounded_up(now_us, all.back().observed_at_us);
    window.freshness.budget_ms = lease.budget_ms;
    window.freshness.budget = lease.budget;
    window.freshness.continuity = binding.continuity_unknown ? 1 : 0;
    // The age must be strictly below the budget, and a budget of 0 is never fresh. With a budget
    // of 2,000 ms, a span of 1,999,001 us rounds up to 2,000 ms and is already stale.
    const bool fresh = lease.budget_ms != 0 && window.freshness.age_ms < lease.budget_ms;
    window.freshness.expired = !fresh;
    window.adapter = binding.adapter;
    window.coherence = binding.coherence;
    window.continuity_unknown = binding.continuity_unknown;
    window.retained_points = all.size();
    window.evicted_points = set.evicted;
    // A stale window keeps its adapter, freshness and counts but has no points, so its retained
    // count can be above 0 while the exported count is 0.
    if (!fresh) {
        window.state = WindowState::stale;
        window.reason = WindowReason::source_stale;
        return window;
    }

    window.state = WindowState::partial;
    window.reason = WindowReason::observed_scoring_domain;
    // Past the export limit the newest points win. With 600 retained, first is 88 and points 88 to
    // 599 go out, 512 in all, while retained_points still says 600.
    window.projection_truncated = all.size() > kScoringWindowExportLimit;
    const std::size_t first = window.projection_truncated ? all.size() - kScoringWindowExportLimit : 0;
    window.points.reserve(all.size() - first);
    for (std::size_t i = first; i < all.size(); ++i) {
        window.points.push_back(point_of(all[i], now_us));
        // The first exported point has no exported predecessor, so the cadence covers exported
        // neighbours only and not the gap to a point cut off before it. Stamps 16,667 us apart
        // give a spacing of 16.667 ms.
        if (i == first) continue;
        const std::uint64_t before = all[i - 1].observed_at_us;
        const std::uint64_t after = all[i].observed_at_us;
        const double spacing = after > before ? static_cast<double>(after - before) / 1000.0 : 0.0;
        if (!window.cadence) {
            window.cadence = ObservedCadence{spacing, spacing};
        } else {
            window.cadence->minimum_spacing_ms = std::min(window.cadence->minimum_spacing_ms, spacing);
            window.cadence->maximum_spacing_ms = std::max(window.cadence->maximum_spacing_ms, spacing);
        }
    }
    return window;
}

core::Json scoring_window_json(const ScoringSpatialWindow& w) {
    Json points = Json::array();
    for (const ScoringWindowPoint& point : w.points) points.push_back(point_json(point));
    return Json{
        {"schemaVersion", 1},
        {"kind", "nativeScoringSpatialWindow"},
        {"sourceDomain", "scoring"},
        {"sim", live::serialize_simulator_kind(w.sim)},
        {"generation", w.generation},
        {"contextRevision", w.context_revision},
        {"snapshotRevision", w.snapshot_revision},
        {"state", window_state_text(w.state)},
        {"reason", window_reason_text(w.reason)},
        {"adapter", w.adapter ? live::serialize_adapter(*w.adapter) : Json(nullptr)},
        {"coherence", w.coherence ? live::serialize_guard_state(*w.coherence) : Json(nullptr)},
        {"nativeContinuity", w.continuity_unknown ? live::serialize_known(*w.continuity_unknown) : Json(nullptr)},
        {"freshness", live::live_freshness_json(w.freshness)},
        {"coverageEpoch", w.coverage_epoch},
        {"retainedPointCount", w.retained_points},
        {"exportedPointCount", static_cast<std::uint64_t>(w.points.size())},
        {"evictedPointCount", w.evicted_points},
        {"projectionTruncated", w.projection_truncated},
        {"observedCadence", cadence_json(w.cadence)},
        {"points", std::move(points)},
    };
}

std::string write_scoring_window_json(const ScoringSpatialWindow& window) {
    return core::write_json(scoring_window_json(window));
}

std::expected<core::Json, LiveReadFailure> compute_live_scoring_window(const LiveReadSource& source,
                                                                       const telemetry::ReadBudget& budget,
                                                                       const std::atomic<std::uint64_t>& revision,
                                                                       std::uint64_t captured) {
    // This first status decides which epoch and lap the kernel must have reached before its
    // observations are copied.
    const auto first = ZV_TRY(read_live_status(source));
    ScoringObservationSet observations;
    // An unusable status skips the kernel entirely and leaves the set empty, so the build step
    // answers with an empty window instead of an error.
    if (live_status_usable(first)) {
        if (source.kernel == nullptr) return std::unexpected(LiveReadFailure::source_error);
        observations = ZV_TRY(collect_scoring_observations(*source.kernel, first, budget));
    }
    ZV_TRY(live_budget_left(budget));

    const auto second = ZV_TRY(read_live_status(source));
    // The copy lies between the two reads, so a change of context or of the host's revision in
    // that span could pair observations with a status they don't belong to. Either one fails the
    // read.
    if (revision.load(std::memory_order_acquire) != captured || !same_scoring_read(first, second)) {
        return std::unexpected(LiveReadFailure::source_error);
    }
    ZV_TRY(live_budget_left(budget));

    if (!source.now_us) return std::unexpected(LiveReadFailure::source_error);
    // The clock is read after the copy, so that the ages include the time spent waiting for the
    // kernel.
    const ScoringSpatialWindow window = build_scoring_spatial_window(second, observations, source.now_us());
    // Checked again after the build, so a revision that moved meanwhile discards the result.
    if (revision.load(std::memory_order_acquire) != captured) return std::unexpected(LiveReadFailure::source_error);
    ZV_TRY(live_budget_left(budget));
    return scoring_window_json(window);
}

}  // namespace zv::kernel
