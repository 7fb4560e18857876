#pragma once

// Reading a lap trace (lap-distance fraction, elapsed milliseconds) at any
// fraction: the one rule the frozen ideal trace and the live comparison with
// it share. It interpolates only between close neighbours and never guesses
// across a gap or past either end.

#include <optional>
#include <span>
#include <utility>

namespace zv::programme_model {

struct TracePoint {
    double fraction = 0;
    double value = 0;
};

// Points sorted by ascending fraction. None outside 0..1, for a non-finite
// fraction, before the first point, after the last or across a gap wider than
// 0.01 of the lap.
std::optional<double> value_at_fraction(std::span<const TracePoint> points, double fraction);

}  // namespace zv::programme_model
