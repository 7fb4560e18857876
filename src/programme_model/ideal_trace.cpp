/*
 * Turns a captured lap into a compact trace, and joins the traces of the sector winners into one
 * elapsed-time curve for the ideal lap. Captured points are checked, thinned and pinned to the
 * exact lap time before they become a trace. Freezing then takes the winners in order, finds each
 * one's trace, rescales its sector to the timed sector and appends it where the previous one
 * ended. Any input that fails a check yields no trace at all, not a partial one. The frozen result
 * carries digests of the population and the points.
 */
#include "programme_model/ideal_trace.hpp"

#include "programme_model/trace.hpp"

#include <cmath>

namespace zv::programme_model {

namespace {

// Each winner needs one sector start: the first exactly 0, the rest strictly rising and below 1.
// The end of the last sector is implied as 1, so it must not be listed.
bool fractions_usable(std::span<const double> fractions, std::size_t winners) {
    if (fractions.size() != winners || fractions.empty() || fractions.front() != 0.0) return false;
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        const double f = fractions[i];
        if (!std::isfinite(f) || f < 0.0 || f >= 1.0) return false;
        if (i > 0 && !(f > fractions[i - 1])) return false;
    }
    return true;
}

// The first match wins, and the pointer refers into the caller's span. Lap numbers are optional,
// so a winner without one matches a trace of the same session that also has none.
const LapTrace* trace_of(const SectorWinner& winner, std::span<const LapTrace> traces) {
    for (const auto& trace : traces) {
        if (trace.session_id == winner.session_id && trace.lap == winner.lap) return &trace;
    }
    return nullptr;
}

std::optional<double> elapsed_at(const LapTrace& trace, double fraction) {
    std::vector<TracePoint> points;
    points.reserve(trace.points.size());
    for (const auto& p : trace.points) points.push_back(TracePoint{p.fraction, p.elapsed_ms});
    return value_at_fraction(points, fraction);
}

constexpr double kCaptureMaxStep = 0.01;
constexpr double kCaptureThinStep = 5e-4;

// Repeated fractions and times are accepted but neither may go backwards. The ends may fall short
// of the line by 0.002 of a lap, and the last time must agree with the lap time within the drift
// limit.
bool capture_points_usable(std::span<const IdealPoint> points, std::uint32_t lap_ms) {
    if (points.size() < 2 || points.size() > kMaxCapturedPoints) return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const IdealPoint& p = points[i];
        if (!std::isfinite(p.fraction) || !std::isfinite(p.elapsed_ms) || p.fraction < 0.0 || p.fraction > 1.0 ||
            p.elapsed_ms < 0.0) {
            return false;
        }
        if (i == 0) continue;
        const IdealPoint& before = points[i - 1];
        if (p.fraction < before.fraction || p.fraction - before.fraction > kCaptureMaxStep ||
            p.elapsed_ms < before.elapsed_ms) {
            return false;
        }
    }
    return points.front().fraction <= 0.002 && points.back().fraction >= 0.998 &&
           std::abs(points.back().elapsed_ms - static_cast<double>(lap_ms)) <= kMaxSectorTraceDriftMs;
}

}  // namespace

std::optional<LapTrace> divuved_ideal_trace(std::string identity, std::optional<std::uint32_t> lap,
                                            std::uint32_t lap_ms, std::vector<std::uint32_t> sector_ms,
                                            std::span<const IdealPoint> points) {
    if (lap_ms == 0 || !capture_points_usable(points, lap_ms)) return std::nullopt;
    std::vector<IdealPoint> kept{IdealPoint{0.0, 0.0}};
    for (const IdealPoint& p : points) {
        // Points are thinned against the last one kept, not the last one read: after 0.0100, a
        // point at 0.0103 is dropped and one at 0.0106 is kept. Points at 0 or 1 are left out
        // because exact end points replace them.
        if (!(p.fraction > 0.0 && p.fraction < 1.0) || p.fraction < kept.back().fraction + kCaptureThinStep) continue;
        if (kept.size() >= kMaxIdealPoints - 2) return std::nullopt;
        kept.push_back(p);
    }
    kept.push_back(IdealPoint{1.0, static_cast<double>(lap_ms)});
    // Summed in 64 bits so that large sector times cannot wrap round and match the lap time by
    // accident.
    std::uint64_t sum = 0;
    for (const std::uint32_t ms : sector_ms) {
        if (ms == 0) return std::nullopt;
        sum += ms;
    }
    if (sector_ms.empty() || sum != lap_ms) return std::nullopt;
    return LapTrace{.session_id = std::move(identity), .lap = lap, .sector_ms = std::move(sector_ms), .points = std::move(kept)};
}

// This value is hashed into the ideal digest, so changing a key or its content changes the digest
// for the same population.
Json baseline_population_value(const BaselinePopulation& population) {
    if (!population.winners) return Json(nullptr);
    Json winners = Json::array();
    for (const auto& w : *population.winners) {
        winners.push_back(Json::array(
            {w.sector, Json{{"sessionId", w.session_id}, {"lap", w.lap ? Json(*w.lap) : Json(nullptr)}}}));
    }
    return Json{{"ms", population.ideal_ms},
                {"winners", std::move(winners)},
                {"laps", population.group_laps},
                {"bestLapMs", population.group_best_ms}};
}

Json ideal_points_value(std::span<const IdealPoint> points) {
    Json out = Json::array();
    for (const auto& p : points) out.push_back(Json{{"fraction", p.fraction}, {"elapsedMs", p.elapsed_ms}});
    return out;
}

std::optional<FrozenIdeal> freeze_ideal_trace(const BaselinePopulation& population,
                                              std::span<const double> sector_fractions,
                                              std::span<const LapTrace> traces) {
    if (!population.winners || traces.empty()) return std::nullopt;
    const auto& winners = *population.winners;
    if (!fractions_usable(sector_fractions, winners.size())) return std::nullopt;

    std::vector<IdealPoint> points;
    double base = 0;
    for (std::size_t i = 0; i < winners.size(); ++i) {
        const SectorWinner& winner = winners[i];
        const LapTrace* trace = trace_of(winner, traces);
        if (trace == nullptr) return std::nullopt;
        const double start_f = sector_fractions[i];
        const double end_f = i + 1 < sector_fractions.size() ? sector_fractions[i + 1] : 1.0;
        const auto start_t = elapsed_at(*trace, start_f);
        const auto end_t = elapsed_at(*trace, end_f);
        // A strictly positive span is required because it is the divisor when the sector is
        // rescaled below.
        if (!start_t || !end_t || !(*end_t > *start_t)) return std::nullopt;
        if (winner.sector >= trace->sector_ms.size()) return std::nullopt;
        const double sector = trace->sector_ms[winner.sector];
        const double span = *end_t - *start_t;
        if (std::abs(sector - span) > kMaxSectorTraceDriftMs) return std::nullopt;

        // Neighbouring sectors share their boundary fraction, so the previous end point already
        // serves as this start; only the first sector adds one.
        if (points.empty() || points.back().fraction != start_f) points.push_back(IdealPoint{start_f, base});
        for (const auto& p : trace->points) {
            if (p.fraction > start_f && p.fraction < end_f) {
                // Stretches trace time to the timed sector. With base 30000, sector 20000 and span
                // 20010, a point 10005 ms after the start lands at 40000.
                points.push_back(IdealPoint{p.fraction, base + sector * (p.elapsed_ms - *start_t) / span});
            }
        }
        points.push_back(IdealPoint{end_f, base + sector});
        if (points.size() > kMaxIdealPoints) return std::nullopt;
        base += sector;
    }
    // Whole milliseconds add up exactly in a double, so exact comparison works; it rejects traces
    // whose sector times do not add up to the population's ideal.
    if (base != static_cast<double>(population.ideal_ms)) return std::nullopt;

    FrozenIdeal ideal;
    ideal.ideal_digest = core::canonical_sha256_hex(baseline_population_value(population));
    // Including the ideal digest ties the points to their population: the same curve from
    // different winners gets another trace digest.
    ideal.trace_digest =
        core::canonical_sha256_hex(Json{{"ideal", ideal.ideal_digest}, {"points", ideal_points_value(points)}});
    ideal.points = std::move(points);
    return ideal;
}

}  // namespace zv::programme_model
