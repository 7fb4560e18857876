#pragma once

// The read side of the kernel's native observations for readers on other
// threads (the strategy computation, the overlay cards, the live objective):
// a snapshot that belongs to the reader's frame, taken only once the kernel
// has caught up with the reader's observation epoch (and, when asked, with a
// given retained lap), within the reader's budget; and the partial fuel mean
// over the last observed laps with its evidence digest. Nothing here writes
// kernel state: every call works on copies taken under the kernel lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/fuel/fuel_lap.hpp"
#include "kernel/kernel_types.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "kernel/native/native_clock_bounds.hpp"
#include "kernel/native/native_metrics.hpp"
#include "kernel/native/observation_state.hpp"
#include "core/hash.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::kernel {

inline constexpr std::string_view kPartialFuelMeanDomain = "partial-observed-upper-fuel-mean-iracing-caution-screened-v2";

// The keys of a frame that a reader's copies must share with it.
struct ObservationScopeKeys {
    std::optional<std::int32_t> lap_sequence;
    live::SessionKey session_key;
    std::optional<live::SessionIdentityDto> identity;
    SessionTexts texts;

    bool operator==(const ObservationScopeKeys&) const = default;
};

// A retained lap the snapshot must hold before it is taken.
struct RetainedLapKey {
    std::uint64_t generation = 0;
    std::string digest;
};

struct ObservationRequest {
    ObservationEpoch epoch;
    std::optional<RetainedLapKey> retained_lap;
    std::uint64_t revision_bound = 0;
    ObservationScopeKeys keys;
    std::optional<bool> telemetry_stale;  // must be present and clear
    bool session_stale = false;
    std::uint64_t observation_age_ms = 0;
    std::uint64_t max_age_ms = 0;
    // Copy the kernel's scoring spatial window too (it is large, so only on request).
    bool scoring_window = false;
    // Wait for the kernel to reach the epoch (instead of copying at once while
    // it is behind) and, when given, to have counted this many completed laps.
    bool await_epoch = false;
    std::optional<std::uint32_t> await_completed_laps;
    // Now on the live clock, to age the scoring hand-off by; without it the
    // snapshot carries no hand-off view.
    std::optional<std::uint64_t> now_us;
};

// The worker's scoring hand-off as it belongs to a request, with its age.
struct ScoringHandoffView {
    SharedScoringHandoff handoff;
    std::uint64_t age_ms = 0;  // since its scoring stamp, rounded up
    bool stale = false;        // the age exceeds the request's maximum age
};

enum class SnapshotFailure : std::uint8_t {
    cancelled = 0,
    deadline = 1,
    scope_changed = 2,  // the kernel moved past the request
    stopped = 3,
    key_mismatch = 4,   // the retained-lap key does not fit the request
};

struct NativeObservationSnapshot {
    std::vector<SharedRetainedWindow> retained;  // oldest first
    std::uint64_t observation_revision = 0;
    FuelLapObservation fuel_laps;
    NativeMetricsTracker native_metrics;
    ClockBoundTracker clock_bounds;
    // Whatever epoch it was recorded in: its context says which.
    std::optional<KernelScoringWindow> scoring_window;
    std::optional<ScoringHandoffView> scoring_handoff;
};

// The hand-off of the request's epoch and session, no newer than the request's
// revision bound and its now; none while the kernel is stopped or the request
// carries no telemetry stale flag.
std::optional<ScoringHandoffView> scoring_handoff_view(AnalysisKernel& kernel, const ObservationRequest& request);

// Waits within the budget until the kernel has caught up with the request,
// then copies; the trackers come out empty when the kernel's epoch is not
// the request's.
std::expected<NativeObservationSnapshot, SnapshotFailure> read_native_observations(
    AnalysisKernel& kernel, const ObservationRequest& request, const telemetry::ReadBudget& budget);

struct PartialFuelBracket {
    std::string text;
    std::uint64_t stamp = 0;
    double litres = 0.0;
    std::uint32_t lap = 0;
    std::uint16_t flags = 0;
};

struct PartialFuelBrackets {
    ObservationEpoch epoch;
    ObservationScopeKeys keys;
    std::uint64_t publication_us = 0;
    std::uint64_t observation_revision = 0;
    std::vector<PartialFuelBracket> brackets;  // oldest first
};

bool same_bracket_scope(const PartialFuelBrackets& brackets, const ObservationRequest& request);

// The mean litres per lap over the last N (2, 3, 5 or 8) consecutive laps,
// for fresh brackets of the request's scope; `now_us` on the brackets' clock.
std::optional<double> partial_fuel_mean(const PartialFuelBrackets& brackets, const ObservationRequest& request,
                                        std::size_t n, std::uint64_t now_us);

// SHA-256 over the domain, N and the last N brackets; only when the mean exists.
std::optional<core::Sha256Digest> partial_fuel_evidence_digest(const PartialFuelBrackets& brackets,
                                                               const ObservationRequest& request, std::size_t n,
                                                               std::uint64_t now_us);

}  // namespace zv::kernel
