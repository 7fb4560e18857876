#include "lmu/internal/pit_stints.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "files/pit_context.hpp"

namespace zv::lmu {

namespace {

// A tick may lie this far before its segment's computed origin: the origin
// comes back through microsecond rounding.
constexpr double kOriginTolerance = 0.000001;
// A longer pause in the clock means the pit signal may have changed unseen.
constexpr double kMaxTickGap = 1.0;

// "In Pits" in row order, or none when any row cannot be trusted.
std::optional<std::vector<PitRow>> read_pit_rows(engine::Connection& connection) {
    auto result = connection.query("SELECT ts, value FROM \"In Pits\"");
    if (!result || !result->check_kind(0, engine::ValueKind::real)) return std::nullopt;
    // Integers keep their value (2 is "unknown"); a boolean column reads as 0 or 1.
    const bool integers = result->check_kind(1, engine::ValueKind::int32).has_value();
    if (!integers && !result->check_kind(1, engine::ValueKind::flag)) return std::nullopt;

    std::vector<PitRow> rows;
    for (;;) {
        auto chunk = result->next_chunk();
        if (!chunk) return std::nullopt;
        if (!*chunk) return rows;
        const engine::Chunk& c = **chunk;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (c.is_null(0, i)) return std::nullopt;
            auto ts = c.real(0, i);
            if (!ts || !std::isfinite(*ts) || (!rows.empty() && !(*ts > rows.back().ts))) return std::nullopt;
            std::int64_t value = kPitStateUnknown;
            if (!c.is_null(1, i)) {
                if (integers) {
                    auto v = c.int32(1, i);
                    if (!v) return std::nullopt;
                    value = *v;
                } else {
                    value = c.flag(1, i) ? 1 : 0;
                }
            }
            rows.push_back({*ts, value});
        }
    }
}

// Which segment a tick belongs to: the highest-numbered segment whose origin
// is at or before it. Segments are few; ticks are many, so the answer for
// every origin is prepared once.
class SegmentFinder {
public:
    explicit SegmentFinder(const std::map<std::uint32_t, double>& origins) {
        for (const auto& [segment, origin] : origins) by_origin_.push_back({origin, segment});
        std::sort(by_origin_.begin(), by_origin_.end());
        std::uint32_t highest = 0;
        for (auto& [origin, segment] : by_origin_) {
            highest = std::max(highest, segment);
            segment = highest;
        }
    }

    std::optional<std::uint32_t> at(double t) const {
        const auto after = std::upper_bound(by_origin_.begin(), by_origin_.end(), t + kOriginTolerance,
                                            [](double x, const auto& entry) { return x < entry.first; });
        if (after == by_origin_.begin()) return std::nullopt;
        return (after - 1)->second;
    }

private:
    // (origin, highest segment number among the origins up to this one), by origin.
    std::vector<std::pair<double, std::uint32_t>> by_origin_;
};

}  // namespace

telemetry::PitContext unavailable_pit_context(std::string_view reason) {
    telemetry::PitContext context;
    context.state = "unknown";
    context.reason = std::string(reason);
    return context;
}

std::vector<telemetry::PitContext> unavailable_pit_contexts(std::size_t laps) {
    return std::vector<telemetry::PitContext>(laps, unavailable_pit_context(files::kPitChannelUnavailable));
}

std::vector<telemetry::PitContext> lmu_pit_contexts(
    std::span<const PitRow> rows, std::span<const double> master_clock,
    std::span<const std::optional<telemetry::DivuveddLapChronology>> chronologies) {
    // Each segment starts where its laps say it does; the last lap of a segment decides.
    std::map<std::uint32_t, double> origins;
    for (const auto& chronology : chronologies) {
        if (!chronology) continue;
        if (chronology->source_lap_start >= master_clock.size()) return unavailable_pit_contexts(chronologies.size());
        origins[chronology->source_segment] = master_clock[chronology->source_lap_start] -
                                              static_cast<double>(chronology->source_start_us) / 1'000'000.0;
    }
    const SegmentFinder segment_of(origins);

    files::PitContextDetector detector;
    for (std::size_t i = 0; i < master_clock.size(); ++i) {
        const double t = master_clock[i];
        const auto segment = segment_of.at(t);
        if (!segment) continue;
        if (i > 0 && t - master_clock[i - 1] > kMaxTickGap) {
            detector.mark_pit_segment_flag(*segment, files::kPitSignalDiscontinuous);
        }
        const auto after =
            std::upper_bound(rows.begin(), rows.end(), t, [](double x, const PitRow& row) { return x < row.ts; });
        const std::int64_t value = after == rows.begin() ? kPitStateUnknown : (after - 1)->value;
        if (value == kPitStateUnknown) {
            detector.mark_pit_segment_flag(*segment, files::kPitChannelUnavailable);
        } else {
            detector.observe_pit_sample(i, *segment, value % 2 != 0);
        }
    }

    std::vector<telemetry::PitContext> contexts;
    contexts.reserve(chronologies.size());
    for (const auto& chronology : chronologies) contexts.push_back(detector.classify_lap_pit_context(chronology));
    return contexts;
}

std::vector<telemetry::PitContext> build_lmu_pit_contexts(
    engine::Connection& connection, std::span<const double> master_clock,
    std::span<const std::optional<telemetry::DivuveddLapChronology>> chronologies) {
    const auto rows = read_pit_rows(connection);
    if (!rows) return unavailable_pit_contexts(chronologies.size());
    return lmu_pit_contexts(*rows, master_clock, chronologies);
}

}  // namespace zv::lmu
