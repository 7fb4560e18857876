#pragma once

// The scoring spatial window reply: the kernel's recent scoring observations
// of the live session as points along the lap, with what they were recorded
// under and how fresh they are. The observations are copied out of the kernel
// once it has caught up with the live status a read is made for; the window
// is then built from them and a second read of the status, and it says
// plainly (state and reason) when it cannot be trusted instead of guessing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/live_reads.hpp"
#include "kernel/scoring/scoring_window.hpp"
#include "core/json.hpp"
#include "live/publisher.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::kernel {

inline constexpr std::size_t kScoringWindowExportLimit = 512;

enum class WindowState : std::uint8_t { partial = 0, empty = 1, stale = 2, unavailable = 3 };

enum class WindowReason : std::uint8_t {
    observed_scoring_domain = 0,
    inactive = 1,
    no_observations = 2,
    scope_changed = 3,
    freshness_unavailable = 4,
    source_stale = 5,
    clock_conflict = 6,
    future_producer_revision = 7,
};

// The kernel's scoring observations as one read copied them.
struct ScoringObservationSet {
    std::vector<ScoringObservation> observations;  // oldest first
    std::uint64_t coverage_epoch = 0;              // the window's revision
    std::uint64_t evicted = 0;                     // pushed out of the full window
    std::optional<ScoringContext> binding;
};

struct ScoringWindowPoint {
    std::uint64_t producer_revision = 0;
    std::uint64_t observed_at_us = 0;
    std::uint64_t age_ms = 0;
    double scoring_clock_s = 0.0;
    live::LiveChannelValue completed_laps;  // u32
    live::LiveChannelValue lap_distance_m;
    live::LiveChannelValue track_length_m;
    live::LiveChannelValue lap_fraction;

    bool operator==(const ScoringWindowPoint&) const = default;
};

struct ObservedCadence {
    double minimum_spacing_ms = 0.0;
    double maximum_spacing_ms = 0.0;

    bool operator==(const ObservedCadence&) const = default;
};

struct ScoringSpatialWindow {
    live::SimulatorKind sim = live::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    WindowState state = WindowState::empty;
    WindowReason reason = WindowReason::no_observations;
    std::optional<live::AdapterDto> adapter;
    std::optional<live::GuardState> coherence;
    std::optional<bool> continuity_unknown;
    live::FreshnessLease freshness;  // written unavailable unless tracked
    std::uint64_t coverage_epoch = 0;
    std::uint64_t retained_points = 0;
    std::uint64_t evicted_points = 0;
    bool projection_truncated = false;
    std::optional<ObservedCadence> cadence;
    std::vector<ScoringWindowPoint> points;  // oldest first

    bool operator==(const ScoringSpatialWindow&) const = default;
};

// The kernel's scoring observations once the kernel has caught up with the
// status's epoch; deadline exceeded when the budget's deadline passed, a
// source error when it was cancelled, the kernel stopped or moved past the
// status.
std::expected<ScoringObservationSet, LiveReadFailure> collect_scoring_observations(
    AnalysisKernel& kernel, const live::LiveStatusDto& status, const telemetry::ReadBudget& budget);

// The window of `status` over `observations` at `now_us` (the live clock's
// monotonic microseconds). Never fails: what cannot be shown is a state and a reason.
ScoringSpatialWindow build_scoring_spatial_window(const live::LiveStatusDto& status,
                                                  const ScoringObservationSet& observations, std::uint64_t now_us);

core::Json scoring_window_json(const ScoringSpatialWindow& window);
std::string write_scoring_window_json(const ScoringSpatialWindow& window);

// The "get_live_scoring_spatial_window" computation: two status reads around
// the copy of the observations, the analysis host's revision `captured`
// before it began unchanged throughout, all within `budget`.
std::expected<core::Json, LiveReadFailure> compute_live_scoring_window(const LiveReadSource& source,
                                                                       const telemetry::ReadBudget& budget,
                                                                       const std::atomic<std::uint64_t>& revision,
                                                                       std::uint64_t captured);

}  // namespace zv::kernel
