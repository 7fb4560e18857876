#pragma once

// Live pace: one record per timed closed lap saying whether it counts towards
// the driver's pace (its class, then a robust outlier test against the recent
// counting laps of the same stint and pace group, with a lasting shift of pace
// accepted as a new pace group), and the pace of each finished stint. Runs in
// the live lap machine on the kernel thread; `read_stint_pace` is the read of
// other threads and never waits for the kernel.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_reference_grid.hpp"
#include "live/frame.hpp"

namespace zv::kernel {


inline constexpr std::size_t kMaxPaceRecords = 512;
inline constexpr std::size_t kMaxStintSummaries = 4;
inline constexpr std::uint32_t kIndexOutsideStint = std::numeric_limits<std::uint32_t>::max();

enum class PaceStatus : std::uint8_t { counts = 0, outlier = 1, excluded = 2 };

struct PaceLapRecord {
    std::optional<std::uint32_t> lap_number;
    double lap_time_s = 0.0;
    std::uint32_t stint_number = 0;
    std::uint32_t index_in_stint = 0;
    std::uint32_t pace_group = 0;
    PaceStatus status = PaceStatus::counts;
    LapClass lap_class = LapClass::clean;
    std::int8_t side = 0;  // +1 slower than the median, -1 faster

    bool operator==(const PaceLapRecord&) const = default;
};

struct StintPaceSummary {
    MachineValue spread;       // seconds
    MachineValue degradation;  // seconds per lap
    double pace_s = 0.0;
    double best_s = 0.0;
    std::uint32_t laps = 0;

    bool operator==(const StintPaceSummary&) const = default;
};

struct PaceState {
    PaceState() {
        records.reserve(kMaxPaceRecords + 1);
        scratch.reserve(kMaxPaceRecords);
    }

    std::vector<PaceLapRecord> records;  // oldest first
    std::vector<StintPaceSummary> summaries;
    std::optional<double> reference_lap_time_s;
    // The race laps left to project the pace over; written by the overlays.
    std::optional<std::uint32_t> laps_horizon;
    std::vector<double> scratch;  // reused by `read_stint_pace`

    bool operator==(const PaceState&) const = default;
};

// The frame identity a reader expects the kernel to be on.
struct PaceFrameIdentity {
    std::uint8_t simulator = kNoSimulator;
    live::SessionKey session;
    std::optional<std::string> track;

    bool operator==(const PaceFrameIdentity&) const = default;
};

struct PaceWindowStats {
    std::uint32_t count = 0;
    std::optional<double> mean;
    std::optional<double> sd;
};
std::optional<double> pace_ema(std::span<const double> values, std::uint8_t span);
// `sorted` in ascending order; not empty.
double median(std::span<const double> sorted);
std::optional<double> sample_sd(std::span<const double> values);
struct SlopeFit {
    double slope = 0.0;
    double standard_error = 0.0;
};
std::optional<SlopeFit> slope_fit(std::span<const std::pair<double, double>> points);

}  // namespace zv::kernel
