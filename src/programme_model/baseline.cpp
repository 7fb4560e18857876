/*
 * Reduces a list of past laps to the figures a run is compared with, in two independent passes
 * over the laps that match the conditions. The first groups laps by sector count and takes the
 * best sectors and ideal lap from the largest group. The second takes the best and average from
 * lap times, including laps without usable sectors.
 */
#include "programme_model/baseline.hpp"

#include <cmath>
#include <limits>
#include <map>

namespace zv::programme_model {

namespace {

// Laps slower than this multiple of the best stay out of the average: with a best of 90000 ms the
// ceiling is 96300 ms.
constexpr double kAverageCeiling = 1.07;

bool matches(const HistoryLap& lap, const std::optional<ConditionsKey>& key) {
    return !key || lap_matches_conditions(lap, *key, kConditionsToleranceC);
}

// One zero sector rules the lap out, since a zero would win its sector and make the ideal lap too
// short.
bool has_usable_sectors(const HistoryLap& lap) {
    if (lap.sector_ms.empty()) return false;
    for (const auto ms : lap.sector_ms) {
        if (ms == 0) return false;
    }
    return true;
}

}  // namespace

bool lap_matches_conditions(const HistoryLap& lap, const ConditionsKey& key, float tolerance_c) {
    // The temperature rejects a lap only when both values are known and finite. With a tolerance
    // of 5, 30 and 35 degrees still match.
    if (key.track_temp_c && lap.track_temp_c && std::isfinite(*key.track_temp_c) && std::isfinite(*lap.track_temp_c) &&
        std::abs(*key.track_temp_c - *lap.track_temp_c) > tolerance_c) {
        return false;
    }
    if (key.wetness == kWetnessUnknown) return true;
    if (lap.wetness == kWetnessUnknown) return key.wetness != kWetnessWet;
    return lap.wetness == key.wetness;
}

std::optional<std::uint32_t> lap_time_of(const HistoryLap& lap) {
    if (lap.lap_ms) return lap.lap_ms;
    if (lap.sector_ms.empty()) return std::nullopt;
    // Summed in 64 bits, so that a total too large for the result is detected instead of wrapping.
    std::uint64_t sum = 0;
    for (const auto ms : lap.sector_ms) sum += ms;
    if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(sum);
}

BaselinePopulation compute_baseline_population(const std::optional<ConditionsKey>& key,
                                               std::span<const HistoryLap> laps) {
    BaselinePopulation population;

    std::map<std::size_t, std::vector<const HistoryLap*>> by_sector_count;
    for (const auto& lap : laps) {
        if (has_usable_sectors(lap) && matches(lap, key)) by_sector_count[lap.sector_ms.size()].push_back(&lap);
    }
    // The most common count; walking upwards, a tie goes to the larger.
    const std::vector<const HistoryLap*>* group = nullptr;
    for (const auto& [count, members] : by_sector_count) {
        if (group == nullptr || members.size() >= group->size()) group = &members;
    }
    if (group != nullptr) {
        population.group_laps = group->size();
        std::optional<std::uint32_t> group_best;
        for (const auto* lap : *group) {
            const auto time = lap_time_of(*lap);
            if (time && (!group_best || *time < *group_best)) group_best = time;
        }
        population.group_best_ms = group_best.value_or(0);
        // Below three laps the winners stay absent and the ideal stays 0, though the group's size
        // and best are still reported.
        if (group->size() >= 3) {
            std::vector<SectorWinner> winners;
            std::uint64_t ideal = 0;
            const std::size_t sectors = group->front()->sector_ms.size();
            for (std::size_t s = 0; s < sectors; ++s) {
                const HistoryLap* best = nullptr;
                for (const auto* lap : *group) {
                    // The strict comparison leaves a tied sector with the earlier lap. Indexing by
                    // `s` is valid because the group shares one sector count.
                    if (best == nullptr || lap->sector_ms[s] < best->sector_ms[s]) best = lap;
                }
                ideal += best->sector_ms[s];
                winners.push_back(SectorWinner{s, best->session_id, best->lap});
            }
            if (ideal <= std::numeric_limits<std::uint32_t>::max()) {
                population.winners = std::move(winners);
                population.ideal_ms = static_cast<std::uint32_t>(ideal);
            }
        }
    }

    std::vector<std::uint32_t> times;
    for (const auto& lap : laps) {
        if (!matches(lap, key)) continue;
        if (const auto time = lap_time_of(lap)) times.push_back(*time);
    }
    if (!times.empty()) {
        std::uint32_t best = times.front();
        for (const auto t : times) best = std::min(best, t);
        population.best_present = true;
        population.best_ms = best;
        const double ceiling = static_cast<double>(best) * kAverageCeiling;
        double sum = 0;
        std::size_t n = 0;
        for (const auto t : times) {
            // The best lap passes its own ceiling, so `n` is at least 1 for the division. Times of
            // 90000, 95000 and 100000 average to 92500, the last being left out.
            if (static_cast<double>(t) <= ceiling) {
                sum += t;
                ++n;
            }
        }
        population.average_present = true;
        population.average_ms = sum / static_cast<double>(n);
    }
    return population;
}

}  // namespace zv::programme_model
