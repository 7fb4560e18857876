/*
 * Places the laps of a split recording on the file's own clock, as a segment number, a half-open
 * range of sample indices, and start and end times counted from the start of that segment. The
 * clock passed in must first prove sound and equal to the one stored in the file; then the "Lap"
 * rows are read into time-ordered entries, and the laps are matched to them by binary search. A
 * failure that concerns the whole file leaves all results empty, while a failure in one lap leaves
 * just that lap empty.
 */
#include "lmu/internal/chronology.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lmu/internal/table_rows.hpp"

namespace zv::lmu {

namespace {

using engine::ValueKind;

// A "Lap" row in row order, with the segment it belongs to and that segment's start.
struct LapEntry {
    double ts = 0.0;
    std::uint32_t segment = 0;
    double segment_base = 0.0;
};

// An empty span passes, so the caller has to test for emptiness itself.
bool strictly_increasing_finite(std::span<const double> ticks) {
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        if (!std::isfinite(ticks[i]) || (i > 0 && !(ticks[i] > ticks[i - 1]))) return false;
    }
    return true;
}

// The file's clock, read again, must be exactly the one the samples were built on.
bool clock_reads_back(engine::Connection& connection, std::span<const double> master_clock) {
    std::size_t count = 0;
    auto read = read_rows(
        connection, "GPS Time", "SELECT value FROM \"GPS Time\"", {ValueKind::real},
        [&](const engine::Chunk& chunk, std::size_t i, std::size_t index) -> std::expected<void, LmuParseError> {
            ++count;
            // More rows than the clock has ticks end the read here, before the index could run
            // past the span.
            if (index >= master_clock.size() || chunk.is_null(0, i)) return std::unexpected(InvalidData{});
            auto v = chunk.real(0, i);
            // The comparison is exact on purpose: a value that is merely close would mean the
            // samples were built on another clock.
            if (!v || !std::isfinite(*v) || *v != master_clock[index]) return std::unexpected(InvalidData{});
            return {};
        });
    // The count catches a file with fewer rows than the clock, which no row on its own can reveal.
    return read.has_value() && count == master_clock.size();
}

std::optional<std::vector<LapEntry>> lap_entries(engine::Connection& connection, double first_tick) {
    std::vector<LapEntry> entries;
    std::uint32_t segment = 0;
    // The first segment counts from the first clock tick, not from the first "Lap" row, which may
    // come later.
    double base = first_tick;
    std::int32_t previous_lap = 0;
    auto read = read_rows(
        connection, "Lap", "SELECT ts,value FROM \"Lap\"", {ValueKind::real, ValueKind::int32},
        [&](const engine::Chunk& chunk, std::size_t i, std::size_t) -> std::expected<void, LmuParseError> {
            if (chunk.is_null(0, i) || chunk.is_null(1, i)) return std::unexpected(InvalidData{});
            auto ts = chunk.real(0, i);
            auto lap = chunk.int32(1, i);
            if (!ts || !lap || !std::isfinite(*ts) || *lap < 0) return std::unexpected(InvalidData{});
            if (!entries.empty()) {
                // Rows must move strictly forward in time, because the caller finds entries by
                // binary search on ts.
                if (!(*ts > entries.back().ts)) return std::unexpected(InvalidData{});
                // Lap numbers starting over mean a new session in the same file.
                if (*lap < previous_lap) {
                    // Lap numbers 0, 1, 2, 0, 1 give segments 0, 0, 0, 1, 1, and the second
                    // segment counts from the ts of the second 0. An equal number does not start a
                    // segment.
                    if (segment < std::numeric_limits<std::uint32_t>::max()) ++segment;
                    base = *ts;
                }
            }
            previous_lap = *lap;
            entries.push_back({*ts, segment, base});
            return {};
        });
    if (!read) return std::nullopt;
    return entries;
}

}  // namespace

std::vector<std::optional<telemetry::DivuveddLapChronology>> build_lmu_lap_chronologies(
    engine::Connection& connection, std::span<const double> master_clock,
    std::span<const telemetry::LapSample> samples, const LmuLapSplit& split, std::string_view content_digest) {
    std::vector<std::optional<telemetry::DivuveddLapChronology>> out(split.samples.size());
    // Samples and ticks share their indices, so the two lengths must agree; the emptiness test
    // also guards the front() call below.
    if (master_clock.size() != samples.size() || master_clock.empty() || !strictly_increasing_finite(master_clock) ||
        !clock_reads_back(connection, master_clock)) {
        return out;
    }
    const auto entries = lap_entries(connection, master_clock.front());
    if (!entries) return out;

    const std::size_t ticks = master_clock.size();
    for (std::size_t k = 0; k < split.samples.size(); ++k) {
        const auto& lap = split.samples[k];
        if (lap.empty()) continue;
        const double first_time = lap.front().session_time;
        // The search relies on samples being ordered by session_time. The lap's first time must
        // then match a sample exactly, otherwise its position in the clock is unknown and the lap
        // is skipped.
        const auto found = std::partition_point(samples.begin(), samples.end(), [first_time](const auto& s) {
            return s.session_time < first_time;
        });
        if (found == samples.end() || found->session_time != first_time) continue;
        const auto start = static_cast<std::size_t>(found - samples.begin());
        // The end is exclusive: a lap of 50 samples starting at index 100 ends at 150, and its
        // last tick is number 149.
        const std::size_t end = start + lap.size();
        if (end > ticks) continue;

        const double start_tick = master_clock[start];
        const double last_tick = master_clock[end - 1];
        // Finds the entry in force when the lap starts, the last one at or before its first tick.
        // With entries at 0, 90 and 180 and a start at 95, the search stops at 180 and the entry
        // before it, 90, is used.
        auto after = std::partition_point(entries->begin(), entries->end(),
                                          [start_tick](const LapEntry& e) { return e.ts <= start_tick; });
        if (after == entries->begin()) continue;
        const LapEntry& entry = *(after - 1);
        bool spans_segments = false;
        // A restart of the lap numbers between the first and last tick would leave two possible
        // bases for the times, so such a lap gets no chronology.
        for (auto it = after; it != entries->end() && it->ts <= last_tick; ++it) {
            spans_segments = spans_segments || it->segment != entry.segment;
        }
        if (spans_segments) continue;
        out[k] = telemetry::new_lap_chronology(content_digest, entry.segment, start, end,
                                               start_tick - entry.segment_base, last_tick - entry.segment_base);
    }
    return out;
}

}  // namespace zv::lmu
