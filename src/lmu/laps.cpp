/*
 * Turns the lap and lap-time rows of a file into judged laps over master-clock samples. The track
 * length is estimated first, because splitting divides native distances by it and needs to know
 * whether timed laps confirmed it. Splitting then cuts the samples at consecutive lap rows,
 * measures coverage and continuity on the native distance rows, repairs the copied samples and
 * sets the validity flags; selection reduces the result to the indices worth storing. The step
 * lookups are independent of that sequence. Nothing is kept between calls, and the binary searches
 * throughout rely on rows and clock being in time order.
 */
#include "lmu/internal/laps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "files/lap_limits.hpp"

namespace zv::lmu {

namespace {

using core::log::logger;

// An official time and a lap boundary belong together within this many seconds.
constexpr double kLapTimeMatch = 0.1;
constexpr std::uint32_t kMinLapTimeFloorMs = 5'000;
// A 6,000 m track gives 6000 / 120 = 50 s, so a lap under 50,000 ms is implausible there. A 300 m
// track would give 2,500 ms, and the 5,000 ms floor applies instead.
constexpr double kMaxAverageSpeed = 120.0;  // m/s
constexpr double kMinTrackLength = 100.0;   // m
constexpr float kCompleteCoverage = 0.95F;
// Shared by two tests: a jump between native rows that disqualifies a lap, and a drop in the
// resampled fractions that may be a restart.
constexpr float kDiscontinuityStep = 0.05F;
// The sample minimums form steps: 50 for a lap to enter the split at all, 60 to be selected for
// storing, 100 to count as valid or untimed. A lap of 70 samples is therefore recorded but never
// passes the split's own tests.
constexpr std::size_t kMinValidSamples = 100;
constexpr std::size_t kMinRecordedSamples = 50;
constexpr std::size_t kMinStoredSamples = 60;
constexpr std::size_t kMinRepairSamples = 21;
constexpr std::size_t kRestartLookAhead = 100;

// Milliseconds of a duration, truncated toward zero and clamped to 32 bits; NaN is 0.
std::uint32_t truncated_ms(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // ends here and never reaches the cast.
    if (!(ms > 0.0)) return 0;
    // Casting a double beyond the 32-bit range is undefined, so the clamp has to come before it.
    if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

// First index whose time is not before t.
std::size_t first_at_or_after(std::span<const double> times, double t) {
    // Gives times.size() when every time is earlier, so callers can use the result as an exclusive
    // end.
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

// Number of rows at or before t.
template <class T>
std::size_t rows_at_or_before(std::span<const Event<T>> rows, double t) {
    // The count doubles as a lookup: the row in force is at count - 1, and a count of 0 means none
    // has started. Among rows with equal times the last one wins.
    return static_cast<std::size_t>(
        std::partition_point(rows.begin(), rows.end(), [t](const Event<T>& r) { return r.ts <= t; }) - rows.begin());
}

// The first official time (in row order) within 0.1 s of t.
const LapTimeEvent* lap_time_near(std::span<const LapTimeEvent> lap_times, double t) {
    // Rows are sorted by time, so only a window around t can match; the window
    // is wider than the match so that rounding at its edges cannot drop a row.
    auto it = std::partition_point(lap_times.begin(), lap_times.end(),
                                   [t](const LapTimeEvent& r) { return r.ts < t - 2 * kLapTimeMatch; });
    for (; it != lap_times.end() && it->ts <= t + 2 * kLapTimeMatch; ++it) {
        // The first match is taken even if a later row lies closer to t.
        if (std::fabs(it->ts - t) < kLapTimeMatch) return &*it;
    }
    return nullptr;
}

// Largest value in the range, NaN passed over; none when nothing is a number.
std::optional<double> max_number(std::span<const double> values) {
    std::optional<double> best;
    for (double v : values) {
        if (std::isnan(v)) continue;
        if (!best || v > *best) best = v;
    }
    return best;
}

float clamp_fraction(float f) { return f < 0.0F ? 0.0F : (f > 1.0F ? 1.0F : f); }  // NaN stays NaN

// Two consecutive native fractions more than 5 % of the lap apart, other than
// the step down across the line.
bool has_discontinuity(std::span<const float> fractions) {
    for (std::size_t i = 1; i < fractions.size(); ++i) {
        const float prev = fractions[i - 1];
        const float next = fractions[i];
        // The negated comparison also skips pairs that contain NaN, so an unusable distance does
        // not count as a jump.
        if (!(std::fabs(next - prev) > kDiscontinuityStep)) continue;
        // A step from 0.98 to 0.02 is the car crossing the line and is accepted; one from 0.60 to
        // 0.10 is a jump.
        const bool wrap = prev > 0.9F && next < 0.1F && next < prev;
        if (!wrap) return true;
    }
    return false;
}

// Last index of the strictly decreasing run of fractions that starts at `from`.
std::size_t end_of_decreasing_run(std::span<const telemetry::LapSample> lap, std::size_t from) {
    // An equal or higher next value ends the run, so the result is `from` itself when nothing
    // falls after it.
    std::size_t i = from;
    while (i + 1 < lap.size() && lap[i + 1].lap_dist_pct < lap[i].lap_dist_pct) ++i;
    return i;
}

// Makes a lap's fractions start at 0 and never step back, except where the lap
// genuinely restarts.
void repair_fractions(std::span<telemetry::LapSample> lap) {
    // The tail of the previous lap before the line crossing becomes 0.
    std::size_t first_low = 0;
    // Without a sample below one half, first_low stays 0 and only a run falling from the very
    // first sample is zeroed.
    for (std::size_t i = 0; i < lap.size(); ++i) {
        if (lap[i].lap_dist_pct < 0.5F) {
            first_low = i;
            break;
        }
    }
    // For 0.99, 0.45, 0.01, 0.02 the first low sample is index 1 and the run falls on to index 2,
    // so indices 0 and 1 become 0. Following the run catches in-between values such as 0.45 that
    // belong to neither side of the line.
    const std::size_t crossing = end_of_decreasing_run(lap, first_low);
    for (std::size_t i = 0; i < crossing; ++i) lap[i].lap_dist_pct = 0.0F;

    // Highest fraction accepted so far; later samples are held at this level until the lap passes
    // it or restarts.
    float high = 0.0F;
    std::size_t s = 0;
    while (s < lap.size()) {
        const float w = lap[s].lap_dist_pct;
        // Only a drop of more than 0.05 from above 0.9 can be a restart; smaller or earlier dips
        // are treated as noise and flattened below.
        if (high > 0.9F && w < high - kDiscontinuityStep) {
            const std::size_t m = end_of_decreasing_run(lap, s);
            // The restart counts only if the fraction 100 samples after the bottom of the drop is
            // higher than at the bottom. A drop too near the end of the lap cannot show this and
            // is flattened too.
            if (m + kRestartLookAhead < lap.size() && lap[m + kRestartLookAhead].lap_dist_pct > lap[m].lap_dist_pct) {
                for (std::size_t i = s; i < m; ++i) lap[i].lap_dist_pct = 0.0F;
                // The high mark must be lowered here, otherwise every sample after the restart
                // would be raised back to the old level.
                high = lap[m].lap_dist_pct;
                s = m + 1;
                continue;
            }
        }
        // For 0.50, 0.49, 0.51 the middle value becomes 0.50. A NaN fraction fails the comparison,
        // stays as it is and leaves the high mark alone.
        if (high > w) lap[s].lap_dist_pct = high;
        high = std::max(high, lap[s].lap_dist_pct);
        ++s;
    }
}

}  // namespace

std::uint32_t min_plausible_lap_ms(double track_length_m) {
    // An unknown length must not disable the time check, so NaN, infinity, zero and negative
    // lengths all give the floor.
    if (!std::isfinite(track_length_m) || track_length_m <= 0.0) return kMinLapTimeFloorMs;
    const std::uint32_t ms = truncated_ms(track_length_m / kMaxAverageSpeed);
    return ms <= kMinLapTimeFloorMs ? kMinLapTimeFloorMs : ms;
}

std::expected<void, telemetry::TelemetryParseError> check_lmu_lap_channels(bool has_lap, bool has_lap_time,
                                                                          std::size_t lap_rows) {
    if (has_lap) {
        if (lap_rows == 0) return std::unexpected(telemetry::NoValidLaps{});
        if (has_lap_time) return {};
        // A single lap row has no following row to close a lap, so the file is reported as having
        // no laps; with two or more, the absent lap times are the reason.
        if (lap_rows == 1) return std::unexpected(telemetry::NoValidLaps{});
        return std::unexpected(telemetry::RequiredChannelMissing{"Lap Time"});
    }
    if (has_lap_time) return std::unexpected(telemetry::RequiredChannelMissing{"Lap"});
    return std::unexpected(telemetry::NoValidLaps{});
}

TrackLengthEstimate estimate_lmu_track_length(std::span<const double> lap_distance_m,
                                              std::span<const double> master_clock,
                                              std::span<const IntEvent> laps,
                                              std::span<const LapTimeEvent> lap_times) {
    std::optional<double> candidate;
    // Row k closes the lap that row k - 1 opened, so the official time is looked up at row k. The
    // distance after the last row is left out because no row closes it.
    for (std::size_t k = 1; k < laps.size(); ++k) {
        if (lap_time_near(lap_times, laps[k].ts) == nullptr) continue;
        const std::size_t c = first_at_or_after(master_clock, laps[k - 1].ts);
        const std::size_t d = first_at_or_after(master_clock, laps[k].ts);
        // Drops laps that cover no tick and keeps the subspan inside the distance channel when
        // that is shorter than the clock.
        if (c >= d || d > lap_distance_m.size()) continue;
        const auto lap_max = max_number(lap_distance_m.subspan(c, d - c));
        // The longest timed lap wins, since a lap's highest sampled distance normally falls a
        // little short of the line.
        if (lap_max && (!candidate || *lap_max > *candidate)) candidate = lap_max;
    }
    if (candidate && *candidate > kMinTrackLength) return {true, *candidate, true};

    // The fallback looks at every distance, untimed driving included, so it is never marked as
    // confirmed and no lap can become valid on it. The length is returned even when it is not
    // plausible.
    const auto whole = max_number(lap_distance_m);
    return {whole.has_value() && *whole > kMinTrackLength, whole.value_or(0.0), false};
}

LmuLapSplit split_lmu_laps(std::span<const telemetry::LapSample> samples, std::span<const IntEvent> laps,
                           std::span<const LapTimeEvent> lap_times, std::span<const double> master_clock,
                           bool track_confirmed, std::span<const DistanceRow> native_distance,
                           double track_length_m) {
    LmuLapSplit split;
    const std::uint32_t min_ms = min_plausible_lap_ms(track_length_m);
    std::vector<float> fractions;
    std::vector<telemetry::LapSample> native_positions;  // the same fractions, as the coverage measure takes them
    for (std::size_t j = 0; j < laps.size(); ++j) {
        const bool last_row = j + 1 == laps.size();
        const double start = laps[j].ts;
        // The last lap has no closing row and runs to the final clock tick. Since ranges exclude
        // their end, that tick itself is not part of the lap.
        const double end = !last_row ? laps[j + 1].ts : (master_clock.empty() ? start : master_clock.back());
        const std::size_t d = first_at_or_after(master_clock, start);
        const std::size_t e = first_at_or_after(master_clock, end);
        if (d >= e) continue;

        // A copy, because the repair below rewrites fractions. The samples must be parallel to the
        // clock, as indices found in the clock are applied to them unchecked.
        std::vector<telemetry::LapSample> lap(samples.begin() + static_cast<std::ptrdiff_t>(d),
                                              samples.begin() + static_cast<std::ptrdiff_t>(e));

        // Coverage and continuity come from the native rows, which the resampling cannot smooth over.
        const auto native_from = std::partition_point(native_distance.begin(), native_distance.end(),
                                                      [start](const DistanceRow& r) { return r.ts < start; });
        const auto native_to = std::partition_point(native_from, native_distance.end(),
                                                    [end](const DistanceRow& r) { return r.ts < end; });
        fractions.clear();
        for (auto it = native_from; it != native_to; ++it) {
            fractions.push_back(clamp_fraction(static_cast<float>(it->metres / track_length_m)));
        }
        native_positions.resize(fractions.size());
        for (std::size_t i = 0; i < fractions.size(); ++i) native_positions[i].lap_dist_pct = fractions[i];
        const float coverage = files::lap_distance_coverage(native_positions);
        const bool discontinuity = has_discontinuity(fractions);

        // Runs after coverage and continuity are measured, and those use the native rows, so
        // smoothing here cannot make a broken lap look complete.
        if (lap.size() >= kMinRepairSamples) repair_fractions(lap);

        LapDetail detail;
        detail.lap_number = laps[j].value;
        detail.track_coverage = coverage;
        detail.is_out_lap = lap.front().on_pit_road;
        detail.is_in_lap = lap.back().on_pit_road;
        std::optional<std::uint32_t> official;
        const LapTimeEvent* timed = lap_time_near(lap_times, end);
        if (timed != nullptr) {
            // The official time is rounded while the lap time is truncated: 92.3457 s gives 92,346
            // and 92,345 ms. A zero, negative or NaN value leaves the lap without an official
            // time.
            const double ms = std::round(timed->value * 1000.0);
            if (ms > 0.0) {
                official = ms >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
                detail.lap_time_ms = truncated_ms(timed->value);
            }
        }
        // Without an official time the lap lasts from its own row to the next, which still lets
        // the plausibility limits apply.
        if (!official) detail.lap_time_ms = truncated_ms(end - start);

        const bool candidate = detail.lap_number > 0 && lap.size() >= kMinValidSamples && !discontinuity &&
                               coverage >= kCompleteCoverage && detail.lap_time_ms >= min_ms &&
                               detail.lap_time_ms <= kMaxLapTimeMs;
        // Pit laps are not excluded here; a lap can be valid and still be turned down at selection
        // for starting or ending in the pits.
        detail.is_valid = candidate && official.has_value() && track_confirmed;
        // The last row is excluded because its lap was ended by the recording, not by a following
        // lap row.
        const bool untimed = candidate && !official && !last_row && !detail.is_out_lap && !detail.is_in_lap;

        if (lap.size() < kMinRecordedSamples) {
            logger<"lmu::parser">()->debug("Skipping lap {} — too few samples ({})", detail.lap_number, lap.size());
            continue;
        }
        // The four lists grow together, after the skip above, so that index k stays the same lap
        // in each.
        split.details.push_back(detail);
        split.samples.push_back(std::move(lap));
        split.official_ms.push_back(official);
        split.untimed.push_back(untimed);
    }
    return split;
}

std::expected<std::vector<std::size_t>, LmuParseError> select_lmu_laps(const LmuLapSplit& split,
                                                                        double track_length_m) {
    const std::size_t n = split.details.size();
    if (split.samples.size() != n) {
        return std::unexpected(
            InvalidData{fmt::format("Lap metadata/sample count mismatch: {} != {}", n, split.samples.size())});
    }
    if (split.official_ms.size() != n) {
        return std::unexpected(InvalidData{
            fmt::format("Lap metadata/official-time count mismatch: {} != {}", n, split.official_ms.size())});
    }
    if (split.untimed.size() != n) {
        return std::unexpected(
            InvalidData{fmt::format("Lap metadata/untimed-lap count mismatch: {} != {}", n, split.untimed.size())});
    }

    std::vector<std::size_t> selectable;
    std::size_t valid = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const LapDetail& d = split.details[k];
        // The pit flags are tested again because validity does not cover them.
        if ((d.is_valid || split.untimed[k]) && !d.is_out_lap && !d.is_in_lap &&
            split.samples[k].size() >= kMinStoredSamples) {
            selectable.push_back(k);
            if (d.is_valid) ++valid;
        }
    }
    if (selectable.empty()) {
        // The reason is judged as for .ibt files, from what each lap shows.
        std::vector<files::RecordedLap> rejected(n);
        for (std::size_t k = 0; k < n; ++k) {
            const LapDetail& d = split.details[k];
            rejected[k].lap_time_ms = d.lap_time_ms;
            rejected[k].coverage = d.track_coverage;
            rejected[k].started_on_pit_road = d.is_out_lap;
            rejected[k].ended_on_pit_road = d.is_in_lap;
        }
        return std::unexpected(
            from_telemetry_error(files::explain_no_valid_laps(rejected, min_plausible_lap_ms(track_length_m))));
    }
    // Checked before the valid-lap cap, so a count above both limits is reported as the memory
    // ceiling.
    if (valid > files::kMaxLapRecords) {
        return std::unexpected(telemetry::MemoryCeilingExceeded{valid, files::kMaxLapRecords});
    }
    if (valid > files::kMaxValidLaps) return std::unexpected(telemetry::TooManyLaps{valid, files::kMaxValidLaps});

    // Every valid lap is kept; untimed laps fill the rest of the cap in lap order.
    std::vector<std::size_t> kept;
    // Cannot wrap below zero: more valid laps than the cap has already returned an error.
    std::size_t room = files::kMaxValidLaps - valid;
    std::size_t left_out = 0;
    // With a cap of 4 and laps valid, untimed, untimed, untimed, valid, there is room for 2
    // untimed laps: indices 0, 1, 2 and 4 are kept and one is left out.
    for (std::size_t k : selectable) {
        if (split.details[k].is_valid) {
            kept.push_back(k);
        } else if (room > 0) {
            kept.push_back(k);
            --room;
        } else {
            ++left_out;
        }
    }
    if (left_out > 0) {
        logger<"lmu::parser">()->warn("LMU file holds more laps than the {}-lap cap: {} untimed laps left out",
                           files::kMaxValidLaps, left_out);
    }
    return kept;
}

std::int32_t int_step_value_at(std::span<const IntEvent> rows, double t) {
    // A row stamped exactly t is already in force.
    const std::size_t n = rows_at_or_before(rows, t);
    return n == 0 ? 0 : rows[n - 1].value;
}

bool flag_step_value_at(std::span<const FlagEvent> rows, double t) {
    const std::size_t n = rows_at_or_before(rows, t);
    return n != 0 && rows[n - 1].value;
}

double time_since_lap_start(std::span<const IntEvent> laps, double t) {
    const std::size_t n = rows_at_or_before(laps, t);
    if (n == 0) return 0.0;
    return std::max(0.0, t - laps[n - 1].ts);
}

}  // namespace zv::lmu
