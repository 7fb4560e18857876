#pragma once

// Plane geometry of track-map paths: straight lines and quadratic and cubic
// Bézier segments in SVG user units, their arc lengths, the parameter at a
// given length along them, and elliptical arcs turned into cubics.

#include <variant>
#include <vector>

namespace zv::calibration {

struct Point {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const Point&, const Point&) = default;
};

struct Line {
    Point p0, p1;
    friend bool operator==(const Line&, const Line&) = default;
};

struct QuadBez {
    Point p0, p1, p2;
    friend bool operator==(const QuadBez&, const QuadBez&) = default;
};

struct CubicBez {
    Point p0, p1, p2, p3;
    friend bool operator==(const CubicBez&, const CubicBez&) = default;
};

using Segment = std::variant<Line, QuadBez, CubicBez>;

// Tolerance of cubic arc lengths and of every inverse arc length, in units.
inline constexpr double kArcLengthAccuracy = 0.5;

Point start_point(const Segment& segment);
Point end_point(const Segment& segment);
// The point at curve parameter t (0 at the start, 1 at the end).
Point evaluate(const Segment& segment, double t);

// Lines and quadratics exactly (up to rounding), cubics within `accuracy`.
double arc_length(const Segment& segment, double accuracy = kArcLengthAccuracy);

// The parameter t at which the length along the segment from its start is
// `distance`, within `accuracy`; `length` is the segment's arc_length. Gives 0
// for a distance of 0 or less (or a segment without length) and 1 once the
// distance reaches the length.
double parameter_at_length(const Segment& segment, double distance, double length,
                           double accuracy = kArcLengthAccuracy);

// Appends the cubics of the SVG elliptical arc from `from` to `to` (radii,
// x-axis rotation in degrees and the two flags as the SVG arc rules define
// them): nothing when the ends coincide, a line when a radius is 0, else one
// cubic per quarter turn or less; too small radii are scaled up.
void append_arc(Point from, double rx, double ry, double x_axis_rotation_degrees, bool large_arc, bool sweep,
                Point to, std::vector<Segment>& out);

}  // namespace zv::calibration
