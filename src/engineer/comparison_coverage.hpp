#pragma once

// One element of the strict check of a historical lap comparison from the
// remote engineer server: the zone coverage of each compared lap.

#include "core/json.hpp"

#include <cstdint>

namespace zv::engineer {

// Counters above this are refused; the comparison's zone list has the same bound.
inline constexpr std::uint64_t kMaxComparisonZones = 512;

// Whether the compared lap's "coverage" is an object of exactly the four
// counters "referenceZones", "comparedZones", "matched" and "ambiguous",
// each a JSON integer from 0 to 512. A number written with a fraction or an
// exponent is not an integer, whatever its value. A comparison whose
// counters fail is refused as a whole.
bool coverage_counters_valid(const core::Json& compared_lap);

}  // namespace zv::engineer
