#pragma once

// How a class gap changes from lap to lap. The lap is cut into 400 timing
// lines; each line crossed on two consecutive laps gives one change of the
// gap (this lap's gap at the line minus last lap's). Three changes of one
// sign, spread over a quarter of a second at least, make a trend: their
// median, in seconds per lap, positive when the gap grows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "callouts/payload.hpp"

namespace zv::callouts {

inline constexpr std::uint32_t kGapLines = 400;
// A crossing older than this ends a trend.
inline constexpr double kTrendWindowS = 15.0;

// One neighbour pair at one timing line on two consecutive laps: the lead
// and follow crossing times on lap L, then on lap L + 1.
struct GapLineReading {
    std::uint64_t row = 0;
    double lead = 0.0;
    double follow = 0.0;
    std::uint32_t lap = 0;
    std::uint64_t next_row = 0;
    double next_lead = 0.0;
    double next_follow = 0.0;
    std::uint32_t next_lap = 0;

    // (gap on lap L + 1) - (gap on lap L).
    double change() const { return (next_follow - next_lead) - (follow - lead); }
    bool operator==(const GapLineReading&) const = default;
};

// Orders the readings by their later follow crossing, by IEEE total order.
void sort_gap_readings(std::array<GapLineReading, 3>& readings);

// The median change of three readings, or none when a change is not finite,
// the changes are not all of one strict sign, or the later follow crossings
// span less than 0.249999999 s.
std::optional<double> median_lap_change(std::array<GapLineReading, 3> readings);

// What a trend was computed under: the neighbour pair and its side, and the
// earliest crossing time it accepts.
struct GapTrendKey {
    std::uint64_t neighbour = 0;
    GapSide side = GapSide::ahead;
    std::array<std::uint64_t, 2> view_counters{};

    bool operator==(const GapTrendKey&) const = default;
};

struct GapTrendState {
    GapTrendKey key;
    double base_time = 0.0;
    std::array<GapLineReading, 3> readings{};
};

struct GapTrendContext {
    GapTrendKey key;
    double current_time = 0.0;
};

// The trend of the state's three readings as of the context, seconds per
// lap; none unless every reading is a clean pair of crossings of one line
// on consecutive laps, after the base time, within 15 s of now.
std::optional<double> gap_trend(const GapTrendState& state, const GapTrendContext& context);

// ---- the lap tables the trigger fills ------------------------------------------

struct LapBin {
    bool filled = false;
    double lead = 0.0;
    double trail = 0.0;
    std::uint32_t lap = 0;

    bool operator==(const LapBin&) const = default;
};

struct LapBinTable {
    std::optional<std::uint32_t> lap;
    std::array<LapBin, kGapLines> bins{};
    // A bin was filled since the table was made or cleared. The trigger
    // clears its tables on every tick it cannot use, and a table never
    // filled is cleared without rewriting its 400 bins.
    bool any_filled = false;

    // As a table just made.
    void clear();
    void fill(std::uint32_t line, const LapBin& bin);
    bool operator==(const LapBinTable&) const = default;
};

struct GapTrend {
    std::array<GapLineReading, 3> entries{};  // by their later trail crossing
    double median = 0.0;                       // seconds per lap

    bool operator==(const GapTrend&) const = default;
};

// The binning of one side's samples, with the last three lap changes it
// gave and the trend they form.
struct GapLapBins {
    std::optional<GapTrendKey> context;
    double reference_time = 0.0;
    LapBinTable current;
    std::optional<LapBinTable> previous;
    std::optional<ClassGapReading> last;
    std::array<std::optional<GapLineReading>, 3> changes{};
    std::size_t next = 0;
    std::optional<GapTrend> trend;

    // Everything binned, the context kept.
    void clear();
    bool operator==(const GapLapBins&) const = default;
};

// Whether the sample's times may be binned: finite and ordered, the
// crossings after the reference time and agreeing with the gap.
bool sample_times_consistent(const ClassGapReading& reading, double reference_time);

// Bins one sample; true when it wrote a new lap change (the tick then
// judges the trend).
bool bin_gap_sample(GapLapBins& bins, const ClassGapReading& reading, double reference_time);

// The trend may still be judged at `current_time`: every crossing of it is
// at most 15 s old and none lies ahead.
bool current_gap_trend(const GapTrend& trend, double current_time);

}  // namespace zv::callouts
