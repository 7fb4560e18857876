#pragma once

// SVG path data ("M 10 20 L 30 40 Z") read into drawing commands with
// absolute coordinates. Separators are space, tab, carriage return, line
// feed and comma. The data must start with a move; numbers that follow a
// command without a new letter repeat it (pairs after a move continue as
// lines); a number after a close is an error.

#include "calibration/internal/geometry.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zv::calibration {

// Path data comes from outside; more drawing commands than this are refused
// before anything is built from them (an arc becomes at most four segments).
inline constexpr std::size_t kMaxPathCommands = 100'000;

struct PathCommand {
    enum class Kind { move, line, quad, smooth_quad, cubic, smooth_cubic, arc, close };

    Kind kind = Kind::move;
    // Where the command ends; for a close, the start of its subpath.
    Point end;
    // quad: its control point; cubic: the first control point.
    Point control1;
    // cubic and smooth_cubic: the second control point.
    Point control2;
    // arc: radii as written, x-axis rotation in degrees, flags.
    double rx = 0.0;
    double ry = 0.0;
    double rotation = 0.0;
    bool large_arc = false;
    bool sweep = false;
};

// Reads the whole path data, or gives the reason it does not parse. Refuses
// data with more than kMaxPathCommands drawing commands, counted in a first
// pass that allocates nothing.
std::expected<std::vector<PathCommand>, std::string> read_path_data(std::string_view data);

}  // namespace zv::calibration
