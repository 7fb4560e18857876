#pragma once

// The pace widget's figures for the current stint: moving average, window
// mean, spread and its trend, pace at the stint start, degradation, the gap
// to a target and a projected race pace, computed once per overlay frame from
// the kernel's lap records while the frame step holds the kernel lock.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "readout/frame/widget_values.hpp"

namespace zv::readout {

enum class PaceLapStatus : std::uint8_t { eligible = 0, outlier = 1, excluded = 2 };

// Record kind of a closed lap that belongs in the widget's lap list.
inline constexpr std::uint32_t kListedPaceRecord = 1;

struct PaceLapRecord {
    std::uint32_t kind = kListedPaceRecord;
    std::uint32_t lap_number = 0;
    double lap_time_s = 0.0;
    std::uint32_t stint_id = 0;
    std::uint32_t regression_lap = 0;  // the lap number the degradation fit uses
    PaceLapStatus status = PaceLapStatus::eligible;
    std::optional<LapExclusionReason> exclusion;
};

struct PreviousStint {
    std::uint32_t laps = 0;
    double ema_at_end_s = 0.0;
    double best_s = 0.0;
    MeasuredNumber sigma_s;
    MeasuredNumber deg_slope_s_per_lap;

    bool operator==(const PreviousStint&) const = default;
};

// Reused from frame to frame so that no list is allocated once they have grown.
struct PaceScratch {
    std::vector<double> times;
    std::vector<std::pair<double, double>> points;
};

struct PaceStatisticsInput {
    std::span<const PaceLapRecord> records;  // in the order recorded
    std::uint32_t current_stint = 0;
    std::uint8_t window = 5;
    std::uint32_t stint_closed_laps = 0;
    std::optional<double> manual_target_s;
    std::optional<double> objective_target_s;
    std::optional<double> reference_percent;
    std::optional<double> reference_lap_s;
    std::uint64_t listed_laps = 15;
    std::optional<std::uint32_t> laps_horizon;
    std::span<const PreviousStint> previous_stints;
};

enum class PaceState : std::uint8_t { measuring, ready, no_clean_laps_since_stint };
enum class ConsistencyVerdict : std::uint8_t { improving, worsening, steady, unknown };
enum class TargetSource : std::uint8_t { manual, objective, reference };
enum class ProjectionKind : std::uint8_t { slope, flat };

struct PaceLap {
    std::uint32_t lap = 0;
    std::uint32_t time_ms = 0;
    PaceLapStatus status = PaceLapStatus::eligible;
    std::optional<LapExclusionReason> reason;

    bool operator==(const PaceLap&) const = default;
};

struct PaceSnapshot {
    PaceState state = PaceState::measuring;
    std::uint32_t stint = 0;  // the current stint's number
    std::uint8_t window_n = 0;
    std::uint32_t stint_eligible_laps = 0;
    std::uint32_t session_eligible_laps = 0;
    std::uint32_t stint_closed_laps = 0;
    MeasuredNumber ema_s;
    MeasuredNumber mean_s;
    MeasuredNumber last_s;
    MeasuredNumber best_stint_s;
    MeasuredNumber best_session_s;
    MeasuredNumber sigma_s;
    MeasuredNumber sigma_change_s;
    MeasuredNumber consistency_trend;
    ConsistencyVerdict consistency_verdict = ConsistencyVerdict::unknown;
    MeasuredNumber stint_start_s;
    MeasuredNumber trend_vs_start_s;
    MeasuredNumber deg_slope_s_per_lap;
    MeasuredNumber deg_slope_se_s_per_lap;
    MeasuredNumber target_s;
    std::optional<TargetSource> target_source;
    MeasuredNumber vs_target_s;
    MeasuredNumber projected_race_pace_s;
    std::optional<ProjectionKind> projection_kind;
    std::vector<PaceLap> laps;  // oldest first
    std::vector<PreviousStint> previous_stints;
};

PaceSnapshot compute_pace_statistics(const PaceStatisticsInput& input, PaceScratch& scratch);

}  // namespace zv::readout
