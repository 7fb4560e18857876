/*
 * Runs one strategy evaluation against a live status and the kernel's native observations, and
 * hands back a result only if the ground did not shift meanwhile. It reads the status once,
 * derives an observation request from it, gathers crossings, a fuel anchor and sometimes fuel
 * brackets under that request, then computes. The publication number and a reread status are
 * compared with the first ones around the computation, and a mismatch ends the run as moved. The
 * read budget is checked at the start, passed to the kernel read and checked again at the end.
 */
#include "strategy/live_strategy_run.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "kernel/live_blocks.hpp"
#include "kernel/native/native_observation.hpp"
#include "strategy/strategy_policy_commands.hpp"
#include "kernel/scoring/window_checks.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"

namespace zv::strategy {

namespace {

bool strategy_budget_spent(const telemetry::ReadBudget& budget) { return !telemetry::check_read_budget(budget); }

// The scope of a kernel fuel observation as the request's keys carry it.
kernel::ObservationScopeKeys fuel_observation_keys(const kernel::FuelObservation& observation) {
    // Fills the same two keys that observation_request_of fills, so that the scope comparison
    // between anchor and request compares like with like.
    kernel::ObservationScopeKeys keys;
    keys.session_key = observation.session_key;
    keys.identity = observation.identity;
    return keys;
}

// An observation that fails a condition still yields an anchor, with its level and stamp but
// usable set to false. One unknown is enough: an in-pit state that is not known disqualifies the
// level even when the car is on track.
FuelLevelAnchor anchor_of(const kernel::FuelObservation& o, std::uint64_t revision) {
    const bool usable = !o.continuity_unknown && !o.coherence_limited && o.on_track == 1 && o.track_signal == 1 &&
                        o.in_pit_unknown == 0 && o.identity.has_value();
    return FuelLevelAnchor{o.epoch, fuel_observation_keys(o), o.acquisition_us, revision, o.fuel_litres, usable};
}

// Hashed first, so changing this text changes the digest of every bracket even when the frames are
// identical.
constexpr std::string_view kPartialBracketDomain = "native-partial-fuel-crossing-brackets-iracing-caution-screened-v2";
constexpr double kMaxBracketLitres = 2'000.0;

// Writes the lowest byte first whatever the machine's byte order, so digests agree across
// platforms. The value 0x0102 in 4 bytes becomes 02 01 00 00. The count must not exceed 8, the
// size of the buffer.
void bracket_digest_le(core::Sha256& digest, std::uint64_t value, std::size_t bytes) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest.update(std::span<const std::uint8_t>(out.data(), bytes));
}

// A frame always adds 28 bytes (8 + 8 + 8 + 4), so frames can follow one another without
// separators. The fuel level is hashed by its bit pattern, which avoids any rounding through text.
void bracket_digest_frame(core::Sha256& digest, const kernel::FuelObservation& o) {
    bracket_digest_le(digest, o.acquisition_us, 8);
    bracket_digest_le(digest, o.publication_serial, 8);
    bracket_digest_le(digest, std::bit_cast<std::uint64_t>(o.fuel_litres), 8);
    bracket_digest_le(digest, static_cast<std::uint32_t>(o.lap_counter), 4);
}

// A list of what is tolerated: a limitation not named here, including one added to the enum later,
// refuses the bracket.
bool bracket_limitation_allowed(kernel::Limitation flag) {
    return flag == kernel::Limitation::native_continuity_unknown || flag == kernel::Limitation::coherence_limited ||
           flag == kernel::Limitation::missing_track_signal || flag == kernel::Limitation::source_unqualified;
}

// The bracket of one closed fuel lap from the first retained window that is
// its own; that window alone decides.
std::optional<kernel::PartialFuelBracket> bracket_of(const kernel::ClosedFuelLap& lap, const kernel::NativeObservationSnapshot& snapshot) {
    const kernel::FuelObservation& first = lap.start.line.after;
    const kernel::RetainedWindow* own = nullptr;
    for (const kernel::SharedRetainedWindow& handle : snapshot.retained) {
        if (!handle) continue;
        const std::optional<std::uint32_t> number = kernel::official_facts_consistent(*handle);
        // Lap number, time span and digest must all agree; the digest ties the window to the very
        // one the closed lap recorded, where number and times alone could fit another.
        if (number && *number == lap.lap && kernel::window_belongs_to_lap(*handle, first, lap.end.before.acquisition_us) &&
            lap.window_digest && *lap.window_digest == handle->provenance_digest) {
            own = handle.get();
            break;
        }
    }
    // Only an explicit invalid verdict refuses here, so a validity that is not known passes. A
    // single dropped or evicted sample is enough to refuse.
    if (own == nullptr || own->official_validity == live::Validity::invalid ||
        own->completeness.transport_dropped_samples != 0 || own->completeness.evicted_samples != 0) {
        return std::nullopt;
    }
    for (const kernel::Limitation flag : own->completeness.limitations) {
        if (!bracket_limitation_allowed(flag)) return std::nullopt;
    }
    const auto metrics = kernel::find_lap_metrics(snapshot.native_metrics.queue, *own);
    const auto spatial = metrics ? kernel::spatial_observation_of(*metrics, *own) : std::nullopt;
    if (!spatial) return std::nullopt;
    // The line was crossed somewhere between two frames, so the lap's use is only bounded. With
    // 50.0 then 49.9 litres around the start and 47.2 then 47.1 around the end, lower is 49.9 -
    // 47.2 = 2.7 and upper is 50.0 - 47.1 = 2.9. The argument order matters: std::max returns its
    // first argument when that is NaN, so the finite check below still sees it.
    const double lower = std::max(first.fuel_litres - lap.end.before.fuel_litres, 0.0);
    const double upper = std::max(lap.start.line.before.fuel_litres - lap.end.after.fuel_litres, 0.0);
    // Lower exceeds upper when the level rises across a crossing: 49.8 then 50.0 at the start with
    // 47.0 in both end frames gives 3.0 against 2.8, and no bracket.
    if (!std::isfinite(lower) || !std::isfinite(upper) || upper > kMaxBracketLitres || lower > upper) {
        return std::nullopt;
    }
    core::Sha256 digest;
    digest.update(kPartialBracketDomain);
    digest.update(spatial->proof_digest);
    digest.update(own->provenance_digest);
    // The frame order is part of the digest; reordering this list changes it for the same lap.
    for (const kernel::FuelObservation* frame : {&lap.start.line.before, &lap.start.line.after, &lap.end.before, &lap.end.after}) {
        bracket_digest_frame(digest, *frame);
    }
    const core::Sha256Digest bytes = digest.finish();
    // Bit 0 marks a missing track signal and bit 1 an unknown pit state, both taken from the start
    // of the lap; together they give 3.
    const std::uint16_t flags = static_cast<std::uint16_t>((lap.start.missing_track_signal ? 1U : 0U) |
                                                           (lap.start.in_pit_unknown ? 2U : 0U));
    return kernel::PartialFuelBracket{core::to_hex(bytes), lap.end.before.acquisition_us, upper, lap.lap, flags};
}

// The status stands where the run found it: same context, session and readiness.
bool status_unmoved(const live::LiveStatusDto& first, const live::LiveStatusDto& again) {
    // The revision is left out on purpose of the comparison: a newer status in the same context,
    // session and readiness still counts as unmoved.
    return first.generation == again.generation && first.context_revision == again.context_revision &&
           first.selected_source == again.selected_source && first.session == again.session &&
           is_policy_frame_ready_and_fresh(first) == is_policy_frame_ready_and_fresh(again);
}

}  // namespace

kernel::ObservationRequest observation_request_of(const live::LiveStatusDto& status) {
    kernel::ObservationRequest request;
    request.epoch = kernel::ObservationEpoch{status.generation, status.context_revision, kernel::simulator_byte(status.selected_source)};
    request.revision_bound = status.revision;
    // Without a session the keys keep their defaults.
    if (status.session) {
        request.keys.session_key = status.session->source_session_key;
        request.keys.identity = status.session->identity;
    }
    // An untracked lease leaves the staleness, age and limit fields at their defaults.
    if (status.freshness && status.freshness->telemetry.state == live::LeaseState::tracked) {
        request.telemetry_stale = status.freshness->telemetry.expired;
        request.observation_age_ms = status.freshness->telemetry.age_ms;
        request.max_age_ms = status.freshness->telemetry.budget_ms;
    }
    request.session_stale = status.state.kind != live::LiveStateKind::active;
    return request;
}

// The side's competition pointer must be set, and its kernel pointer too once the status is ready
// and fresh, as both are dereferenced unchecked.
std::expected<StrategyRunOutput, StrategyRunFailure> run_live_strategy_evaluation(
    const StrategyLiveSide& side, std::uint64_t requested_publication, const StrategyPolicy& policy,
    const telemetry::ReadBudget& budget) {
    if (strategy_budget_spent(budget)) return std::unexpected(StrategyRunFailure::budget);
    if (side.publication() != requested_publication) return std::unexpected(StrategyRunFailure::moved);
    const std::uint64_t observed_at = side.now_us();
    const std::optional<live::LiveStatusDto> frame = side.read_status();
    if (!frame) return std::unexpected(StrategyRunFailure::unreadable);

    const std::optional<kernel::FuelPitObservations> observations =
        kernel::collect_fuel_pit_observations(*side.competition, *frame, observed_at);

    StrategyEvidence evidence;
    evidence.observed_at_us = observed_at;
    evidence.request = observation_request_of(*frame);
    // Otherwise the evidence keeps just its time and request, and the computation still runs, so
    // the caller gets a result with a reason rather than a failure.
    if (is_policy_frame_ready_and_fresh(*frame)) {
        auto snapshot = kernel::read_native_observations(*side.kernel, *evidence.request, budget);
        if (!snapshot) {
            // Running out of time is reported as budget; any other refusal of the snapshot is
            // reported as moved.
            return std::unexpected(snapshot.error() == kernel::SnapshotFailure::deadline ? StrategyRunFailure::budget
                                                                                 : StrategyRunFailure::moved);
        }
        std::vector<kernel::RetainedWindowView> views;
        for (const kernel::SharedRetainedWindow& window : snapshot->retained) {
            if (auto view = kernel::snapshot_retained_window(window)) views.push_back(std::move(*view));
        }
        evidence.crossings =
            kernel::observe_crossing_population(views, evidence.request->epoch, frame->revision, &snapshot->native_metrics);
        if (const auto& current = snapshot->fuel_laps.current) {
            evidence.anchor = anchor_of(*current, snapshot->observation_revision);
            // Brackets stand in for the native windows only where those cannot be used.
            const bool limited_regime = current->continuity_unknown && current->coherence_limited;
            // The anchor must come from the same epoch and session as the status, and from a
            // revision no later than it.
            const bool in_scope = evidence.anchor->epoch == evidence.request->epoch &&
                                  evidence.anchor->keys == evidence.request->keys &&
                                  snapshot->observation_revision <= frame->revision;
            // In this regime the anchor is already unusable, since unknown continuity rules it
            // out. With more than 8 retained windows no brackets are gathered at all.
            if (limited_regime && in_scope && snapshot->retained.size() <= 8) {
                kernel::PartialFuelBrackets brackets;
                brackets.epoch = evidence.anchor->epoch;
                brackets.keys = evidence.anchor->keys;
                brackets.publication_us = current->acquisition_us;
                brackets.observation_revision = snapshot->observation_revision;
                snapshot->fuel_laps.closed.for_each([&](const kernel::ClosedFuelLap& lap) {
                    if (auto bracket = bracket_of(lap, *snapshot)) brackets.brackets.push_back(std::move(*bracket));
                });
                // Set even when no lap gave a bracket, so an empty list means that laps were
                // looked at and an absent one that they were not.
                evidence.brackets = std::move(brackets);
            }
        }
    }

    const auto stable_read = [&]() -> std::expected<void, StrategyRunFailure> {
        const std::optional<live::LiveStatusDto> again = side.read_status();
        if (!again) return std::unexpected(StrategyRunFailure::unreadable);
        if (side.publication() != requested_publication || !status_unmoved(*frame, *again)) {
            return std::unexpected(StrategyRunFailure::moved);
        }
        return {};
    };
    ZV_TRY(stable_read());
    (void)compute_live_strategy(policy, *frame, observations, evidence, side.now_us());
    ZV_TRY(stable_read());
    // The same time goes into the computation and the output, so the result can be matched to the
    // moment it was computed for.
    const std::uint64_t computed_at = side.now_us();
    LiveStrategyResult result = compute_live_strategy(policy, *frame, observations, evidence, computed_at);

    // Checked after the computation too, so a result that finishes late or under a newer
    // publication is refused.
    if (strategy_budget_spent(budget)) return std::unexpected(StrategyRunFailure::budget);
    if (side.publication() != requested_publication) return std::unexpected(StrategyRunFailure::moved);
    // Returns the status the result was computed from, not the later reread.
    return StrategyRunOutput{*frame, std::move(result), computed_at};
}

}  // namespace zv::strategy
