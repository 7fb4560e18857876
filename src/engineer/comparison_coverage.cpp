/*
 * Checks a compared lap's zone coverage by comparing the member count first and then looking up
 * each expected key, so an extra, missing or misspelt key fails without a search for strangers.
 */
#include "engineer/comparison_coverage.hpp"

#include <array>
#include <string_view>

namespace zv::engineer {

namespace {

constexpr std::array<std::string_view, 4> kCounters = {"referenceZones", "comparedZones", "matched", "ambiguous"};

bool counter_valid(const core::Json& value) {
    // The strict reader keeps "3.0" and "3e0" as floats, so only integers
    // written as such get here.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= kMaxComparisonZones;
    // A signed integer needs its sign tested before the cast: -1 stops at `n >= 0`, 512 passes and
    // 513 fails the bound.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= kMaxComparisonZones;
    }
    return false;
}

}  // namespace

bool coverage_counters_valid(const core::Json& compared_lap) {
    if (!compared_lap.is_object()) return false;
    const auto coverage = compared_lap.find("coverage");
    if (coverage == compared_lap.end() || !coverage->is_object() || coverage->size() != kCounters.size()) return false;
    for (const std::string_view key : kCounters) {
        const auto counter = coverage->find(key);
        if (counter == coverage->end() || !counter_valid(*counter)) return false;
    }
    return true;
}

}  // namespace zv::engineer
