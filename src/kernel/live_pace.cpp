/*
 * Keeps the pace history of the live lap machine and computes the figures drawn from it. A timed
 * lap becomes a record that counts, is an outlier or is excluded; only clean laps of the machine's
 * current stint go through the outlier test. The counting records of that stint then feed the
 * moving average, the window statistics and the summary stored when the stint ends. Records, stint
 * number and pace group live in the machine, so a finished stint must be summarised before its
 * number is replaced, and new laps recorded after that.
 */
#include "kernel/live_pace.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "kernel/live_lap_machine.hpp"
#include "live/counters.hpp"

namespace zv::kernel {

namespace {

constexpr std::size_t kPaceFilterLaps = 6;
// This is 3 times 1.4826, the usual factor that turns a median absolute deviation into a standard
// deviation for normal data, so the limit lies at about three deviations.
constexpr double kHampelScale = 4.4478;
// In a very even stint the deviation is close to zero; without this floor a few hundredths of a
// second would make an outlier.
constexpr double kHampelFloorSeconds = 0.3;
constexpr double kShiftRelative = 0.01;
constexpr double kShiftFloorSeconds = 1.5;
constexpr std::uint8_t kPaceDetail = 5;

// Takes a copy, so the caller's values keep their order. It needs at least one value, since the
// median of an empty list would index out of range.
double sorted_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return median(values);
}

// The Hampel test of `t` against the earlier counting laps of its stint and pace group.
void judge_pace_lap(LiveLapMachine& machine, PaceLapRecord& record) {
    std::vector<PaceLapRecord>& records = machine.pace.records;
    std::vector<double> window;
    window.reserve(kPaceFilterLaps + 1);
    for (const PaceLapRecord& earlier : records) {
        // Laps from before a confirmed shift carry an older pace group, so the new level is not
        // measured against the old one.
        if (earlier.status == PaceStatus::counts && earlier.stint_number == record.stint_number &&
            earlier.pace_group == record.pace_group) {
            window.push_back(earlier.lap_time_s);
        }
    }
    if (window.size() > kPaceFilterLaps) window.erase(window.begin(), window.end() - kPaceFilterLaps);
    const std::size_t earlier_count = window.size();
    const double t = record.lap_time_s;
    window.push_back(t);
    // With fewer than two earlier laps there is nothing to judge against, and the record keeps its
    // initial status.
    if (earlier_count <= 1) return;

    const double m = sorted_median(window);
    std::vector<double> deviations;
    deviations.reserve(window.size());
    for (const double x : window) deviations.push_back(std::fabs(x - m));
    const double mad = sorted_median(std::move(deviations));
    // Example: earlier laps 90.0, 90.2 and 90.4 with t = 92.0 give a median of 90.3 and deviations
    // 0.3, 0.1, 0.1 and 1.7, whose median is 0.2. The limit is 0.89 s, and t is 1.7 s away, so it
    // goes on as an outlier.
    const double threshold = std::max(kHampelScale * mad, kHampelFloorSeconds);
    if (std::fabs(t - m) <= threshold) return;

    // An outlier, unless it confirms a lasting shift together with earlier outliers on its side.
    const std::int8_t side = t > m ? 1 : -1;
    std::vector<std::size_t> same_side;
    // Walks back from the newest record. Excluded laps of the same stint and group are stepped
    // over, while a counting lap or an outlier on the other side ends the run.
    for (std::size_t i = records.size(); i-- > 0;) {
        const PaceLapRecord& earlier = records[i];
        if (earlier.stint_number != record.stint_number || earlier.pace_group != record.pace_group) break;
        if (earlier.status == PaceStatus::excluded) continue;
        if (earlier.status != PaceStatus::outlier || earlier.side != side) break;
        same_side.push_back(i);
    }
    // Two earlier outliers and this lap make the three that can confirm a shift. With 92.0 and
    // 92.3 before t = 92.5 the spread is 0.5 s, within the 1.5 s floor, so all three count in a
    // new pace group. The relative limit exceeds the floor only when the fastest of them is above
    // 150 s.
    if (same_side.size() >= 2) {
        double lo = t;
        double hi = t;
        for (const std::size_t i : same_side) {
            lo = std::min(lo, records[i].lap_time_s);
            hi = std::max(hi, records[i].lap_time_s);
        }
        if (hi - lo <= std::max(kShiftRelative * lo, kShiftFloorSeconds)) {
            live::bump(machine.pace_group);
            // The earlier outliers move into the new group too, so the next lap already has three
            // laps at the new level to be judged against.
            for (const std::size_t i : same_side) {
                records[i].status = PaceStatus::counts;
                records[i].lap_class = LapClass::clean;
                records[i].side = 0;
                records[i].pace_group = machine.pace_group;
            }
            record.pace_group = machine.pace_group;
            return;
        }
    }
    record.status = PaceStatus::outlier;
    record.lap_class = LapClass::hampel;
    record.side = side;
}

// Visits in stored order, which lets callers trim from the front to keep the newest laps. With the
// gate on, a lap without a number is dropped as well as one below `first_lap`; with it off,
// `first_lap` has no effect.
template <class Visit>
void visit_stint_counting(const LiveLapMachine& machine, bool gate, std::uint32_t first_lap, Visit&& visit) {
    for (const PaceLapRecord& record : machine.pace.records) {
        if (record.status != PaceStatus::counts || record.stint_number != machine.stint_number) continue;
        if (gate && (!record.lap_number || *record.lap_number < first_lap)) continue;
        visit(record);
    }
}

// A missing, NaN or infinite value is stored as 0.0 under a different leading code, so readers
// must check that code before using the number.
MachineValue pace_value(std::optional<double> value) {
    if (value && std::isfinite(*value)) return MachineValue{1, kPaceDetail, *value};
    return MachineValue{4, kPaceDetail, 0.0};
}

}  // namespace

void record_pace_lap(LiveLapMachine& machine, const ClosedLapRecord& lap, std::uint32_t lap_time_ms) {
    PaceLapRecord record;
    record.lap_number = lap.lap_sequence_at_start;
    record.lap_time_s = static_cast<double>(lap_time_ms) / 1000.0;
    record.stint_number = lap.stint_number;
    record.pace_group = machine.pace_group;
    const LapClass lap_class = classify_closed_lap(lap);
    record.lap_class = lap_class;
    // A lap of another stint is not tested for outliers and does not advance the lap count,
    // because both belong to the machine's current stint.
    if (lap.stint_number != machine.stint_number) {
        record.status = lap_class == LapClass::clean ? PaceStatus::counts : PaceStatus::excluded;
        record.index_in_stint = kIndexOutsideStint;
    } else {
        // The index is taken before the count moves on, so the first lap of a stint gets 0.
        // Excluded laps use up an index as well.
        record.index_in_stint = machine.laps_in_stint;
        live::bump(machine.laps_in_stint);
        if (lap_class != LapClass::clean) {
            record.status = PaceStatus::excluded;
        } else {
            judge_pace_lap(machine, record);
        }
    }
    std::vector<PaceLapRecord>& records = machine.pace.records;
    // Appended only after the judgement, so a lap is never found among its own earlier laps.
    records.push_back(record);
    if (records.size() > kMaxPaceRecords) records.erase(records.begin());
}

// Reads the stint by the machine's number, so it must run before that number changes. A stint with
// fewer than two counting laps leaves no summary.
void summarise_finished_stint(LiveLapMachine& machine) {
    PaceState& pace = machine.pace;
    std::vector<double> times;
    std::vector<std::pair<double, double>> points;
    for (const PaceLapRecord& record : pace.records) {
        if (record.status != PaceStatus::counts || record.stint_number != machine.stint_number) continue;
        times.push_back(record.lap_time_s);
        // The index, not the position among counting laps, is the x value, so gaps left by
        // excluded or untimed laps stay in the slope.
        points.emplace_back(static_cast<double>(record.index_in_stint), record.lap_time_s);
    }
    const std::optional<double> ema = pace_ema(times, pace.span);
    if (!ema) return;
    StintPaceSummary summary;
    summary.pace_s = *ema;
    summary.best_s = *std::min_element(times.begin(), times.end());
    const std::size_t tail = std::min<std::size_t>(pace.span, times.size());
    const std::span<const double> last(times.data() + (times.size() - tail), tail);
    summary.spread = pace_value(tail >= 3 ? sample_sd(last) : std::nullopt);
    const std::optional<SlopeFit> fit = slope_fit(points);
    summary.degradation = pace_value(fit ? std::optional(fit->slope) : std::nullopt);
    summary.laps = static_cast<std::uint32_t>(std::min<std::size_t>(times.size(), UINT32_MAX));
    if (pace.summaries.size() >= kMaxStintSummaries) pace.summaries.erase(pace.summaries.begin());
    pace.summaries.push_back(summary);
}

// Fills the machine's shared scratch buffer, so the caller needs exclusive access to the machine
// even though this is a read.
std::optional<double> stint_pace_ema(LiveLapMachine& machine) {
    std::vector<double>& times = machine.pace.scratch;
    times.clear();
    visit_stint_counting(machine, false, 0, [&](const PaceLapRecord& record) { times.push_back(record.lap_time_s); });
    return pace_ema(times, machine.pace.span);
}

// Uses the same filter and trimming as the window statistics, so equal arguments name exactly the
// laps behind those figures.
std::vector<std::optional<std::uint32_t>> pace_window_laps(const LiveLapMachine& machine, std::size_t n, bool gate,
                                                           std::uint32_t first_lap) {
    std::vector<std::optional<std::uint32_t>> laps;
    visit_stint_counting(machine, gate, first_lap, [&](const PaceLapRecord& record) { laps.push_back(record.lap_number); });
    if (laps.size() > n) laps.erase(laps.begin(), laps.end() - static_cast<std::ptrdiff_t>(n));
    return laps;
}

PaceWindowStats pace_window_stats(const LiveLapMachine& machine, std::size_t n, bool gate, std::uint32_t first_lap) {
    std::vector<double> times;
    visit_stint_counting(machine, gate, first_lap, [&](const PaceLapRecord& record) { times.push_back(record.lap_time_s); });
    if (times.size() > n) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(n));
    PaceWindowStats stats;
    stats.count = static_cast<std::uint32_t>(std::min<std::size_t>(times.size(), UINT32_MAX));
    if (!times.empty()) {
        double sum = 0.0;
        for (const double t : times) sum += t;
        stats.mean = sum / static_cast<double>(times.size());
    }
    if (times.size() >= 3) stats.sd = sample_sd(times);
    return stats;
}

// Seeds with the mean of up to three first values, then smooths the rest. With span 5 and 90, 91,
// 92, 94 the seed is 91 and alpha is 1/3, giving 92. A span of 0 yields NaN, not an empty result.
std::optional<double> pace_ema(std::span<const double> values, std::uint8_t span) {
    if (values.size() < 2) return std::nullopt;
    if (span == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t seed_count = std::min<std::size_t>({span, 3, values.size()});
    double e = 0.0;
    for (std::size_t i = 0; i < seed_count; ++i) e += values[i];
    e /= static_cast<double>(seed_count);
    if (values.size() <= std::min<std::size_t>(span, 3)) return e;
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    for (std::size_t i = seed_count; i < values.size(); ++i) e = alpha * values[i] + (1.0 - alpha) * e;
    return e;
}

double median(std::span<const double> sorted) {
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

std::optional<double> sample_sd(std::span<const double> values) {
    if (values.size() < 2) return std::nullopt;
    double mean = 0.0;
    for (const double x : values) mean += x;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double x : values) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// Least-squares line through the points, returning the slope and its standard error, which uses n
// - 2 because two parameters are fitted. Times rising from 90.0 to 90.4 in even steps over indexes
// 0 to 4 give sxy 1.0 over sxx 10, a slope of 0.1.
std::optional<SlopeFit> slope_fit(std::span<const std::pair<double, double>> points) {
    const std::size_t n = points.size();
    if (n < 5) return std::nullopt;
    double mean_x = 0.0;
    double mean_y = 0.0;
    for (const auto& [x, y] : points) {
        mean_x += x;
        mean_y += y;
    }
    mean_x /= static_cast<double>(n);
    mean_y /= static_cast<double>(n);
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& [x, y] : points) {
        sxx += (x - mean_x) * (x - mean_x);
        sxy += (x - mean_x) * (y - mean_y);
    }
    // Equal x values would divide by zero; the negated form also turns away NaN.
    if (!(sxx > 0.0)) return std::nullopt;
    const double slope = sxy / sxx;
    const double intercept = mean_y - slope * mean_x;
    double residuals = 0.0;
    for (const auto& [x, y] : points) {
        const double r = y - (intercept + slope * x);
        residuals += r * r;
    }
    return SlopeFit{slope, std::sqrt(residuals / static_cast<double>(n - 2) / sxx)};
}

}  // namespace zv::kernel
