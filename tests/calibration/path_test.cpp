#include "calibration/internal/path_data.hpp"
#include "calibration/path_interpolation.hpp"
#include "calibration/svg_parser.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace zv::calibration {
namespace {

TrackPath build(const std::string& d) {
    auto path = build_track_path(1, "<svg/>", d, core::WallTime{});
    EXPECT_TRUE(path.has_value()) << d << ": " << (path ? "" : path.error().display());
    return path ? *path : TrackPath{};
}

std::string parse_failure(const std::string& d) {
    auto path = build_track_path(1, "<svg/>", d, core::WallTime{});
    return path ? "(built)" : path.error().display();
}

// Length of a segment measured as a polyline of very many chords.
double chord_length(const Segment& segment) {
    double total = 0.0;
    Point previous = evaluate(segment, 0.0);
    constexpr int kSteps = 200'000;
    for (int i = 1; i <= kSteps; ++i) {
        const Point p = evaluate(segment, static_cast<double>(i) / kSteps);
        total += std::hypot(p.x - previous.x, p.y - previous.y);
        previous = p;
    }
    return total;
}

TEST(SvgPathExtraction, TakesTheFirstPathWhoseDIsPrecededByWhiteSpace) {
    struct Case {
        std::string svg;
        std::string expected;  // empty: no path found
    };
    const Case cases[] = {
        {R"(<svg><path d="M 1 2 L 3 4"/><path d="M 9 9"/></svg>)", "M 1 2 L 3 4"},
        {R"(<svg><path id="a" fill='none' d='M 5 5 L 6 6'/></svg>)", "M 5 5 L 6 6"},
        {"<svg><path\n\td=\"M 7 7\"/></svg>", "M 7 7"},
        // The first path has no d; the next one that has is found.
        {R"(<svg><path id="x"/><path class="t" d="M 8 8"/></svg>)", "M 8 8"},
        // The value runs to the next quote of either kind.
        {R"(<svg><path d="M 1 1 L 2 2'bad"/></svg>)", "M 1 1 L 2 2"},
        {R"(<svg><path id="a"d="M 1 1"/></svg>)", ""},
        {R"(<svg><rect d="M 1 1"/></svg>)", ""},
        {R"(<svg><path d=""/></svg>)", ""},
    };
    for (const auto& c : cases) {
        auto d = extract_svg_path(c.svg);
        if (c.expected.empty()) {
            ASSERT_FALSE(d.has_value()) << c.svg;
            EXPECT_EQ(d.error().display(), "Failed to parse SVG path: No path element found in SVG");
        } else {
            ASSERT_TRUE(d.has_value()) << c.svg;
            EXPECT_EQ(*d, c.expected);
        }
    }
}

TEST(PathData, ReadsRelativeImplicitAndShorthandCommandsAsAbsolute) {
    auto commands = read_path_data("m 10,10 5 0 h 5 v-5 L 0 0 q1 1 2 2 t 3 3 c 1 1 2 2 3 3 s 1 1 2 2 a5 5 0 0110 0 z m 1 1");
    ASSERT_TRUE(commands.has_value()) << commands.error();
    using K = PathCommand::Kind;
    const std::vector<std::pair<K, Point>> expected = {
        {K::move, {10, 10}},     {K::line, {15, 10}},         {K::line, {20, 10}},     {K::line, {20, 5}},
        {K::line, {0, 0}},       {K::quad, {2, 2}},           {K::smooth_quad, {5, 5}}, {K::cubic, {8, 8}},
        {K::smooth_cubic, {10, 10}}, {K::arc, {20, 10}},      {K::close, {10, 10}},    {K::move, {11, 11}},
    };
    ASSERT_EQ(commands->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*commands)[i].kind, expected[i].first) << i;
        EXPECT_EQ((*commands)[i].end, expected[i].second) << i;
    }
    const PathCommand& arc = (*commands)[9];
    EXPECT_FALSE(arc.large_arc);
    EXPECT_TRUE(arc.sweep);
    EXPECT_EQ((*commands)[7].control1, (Point{6, 6}));
}

TEST(PathData, RefusesMalformedData) {
    const std::string prefix = "Failed to parse SVG path: path data parser: SVG parse error: ";
    const std::pair<std::string, std::string> cases[] = {
        {"Z", "path data must start with a move command at offset 0"},
        {"L 1 1", "path data must start with a move command at offset 0"},
        {"10 10", "path data must start with a move command at offset 0"},
        {"M 0 0 Z 5 5", "number after a close command at offset 8"},
        {"M 0 0 L 5", "expected a number at offset 9"},
        {"M 0 0 L", "expected a number at offset 7"},
        {"M 0 0 X 1 1", "unexpected command 'X' at offset 6"},
        {"M 0 0 L 1 # 1", "expected a number at offset 10"},
        {"M 0 0 A 5 5 0 2 1 9 9", "expected a flag (0 or 1) at offset 14"},
        {"M 0 0 L 1e999 0", "number out of range at offset 8"},
        {"M", "expected a number at offset 1"},
    };
    for (const auto& [d, reason] : cases) EXPECT_EQ(parse_failure(d), prefix + reason) << d;
}

TEST(PathData, RefusesMorePathCommandsThanTheCapBeforeBuilding) {
    std::string d = "M 0 0";
    for (std::size_t i = 0; i < kMaxPathCommands; ++i) d += i % 2 == 0 ? " L 1 0" : " L 0 0";
    EXPECT_EQ(parse_failure(d),
              "Failed to parse SVG path: path data parser: SVG parse error: path data has more than 100000 commands");
    // One command fewer is built.
    d.resize(d.size() - 6);
    EXPECT_EQ(build(d).segments.size(), kMaxPathCommands - 1);
}

TEST(TrackPathBuild, LinesAndCloseGiveSegmentsWithRunningLengths) {
    const TrackPath path = build("M 0 0 L 10 0 Z");
    ASSERT_EQ(path.segments.size(), 2u);
    EXPECT_EQ(path.segments[0].length, 10.0);
    EXPECT_EQ(path.segments[1].start_length, 10.0);
    EXPECT_EQ(path.segments[1].length, 10.0);
    EXPECT_EQ(path.total_length, 20.0);
    EXPECT_EQ(path.svg_hash, svg_content_hash("<svg/>"));

    const std::pair<double, MapPoint> points[] = {
        {0.75, {5, 0}}, {0.25, {5, 0}},  {0.5, {10, 0}},      {-0.3, {0, 0}},
        {1.0, {0, 0}},  {7.0, {0, 0}},   {std::nan(""), {0, 0}},
    };
    for (const auto& [fraction, expected] : points) EXPECT_EQ(path.point_at_lap_fraction(fraction), expected) << fraction;
}

TEST(TrackPathBuild, DropsEmptySegmentsAndRefusesPathsWithoutLength) {
    // A close at its own start point adds nothing; zero-length lines are dropped.
    const TrackPath path = build("M 0 0 L 0 0 L 3 4 L 0 0 Z M 9 9 Z");
    ASSERT_EQ(path.segments.size(), 2u);
    EXPECT_EQ(path.total_length, 10.0);

    EXPECT_EQ(parse_failure("M 5 5"), "Failed to parse SVG path: SVG path has no segments");
    EXPECT_EQ(parse_failure("M 5 5 L 5 5 Z"), "Failed to parse SVG path: SVG path has no segments");
    EXPECT_EQ(parse_failure("M 0 0 L 0.5 0"), "Failed to parse SVG path: SVG path too short: 0.5 pixels");
    EXPECT_EQ(build("M 0 0 L 1 0").total_length, 1.0);
    EXPECT_EQ(parse_failure("M -1e308 0 L 1e308 0"), "Failed to parse SVG path: SVG path coordinates out of range");
}

TEST(TrackPathBuild, CurvesWithHugeCoordinatesAreMeasuredPromptlyOrRefused) {
    // Rounding of coordinates this large exceeds the length accuracy: the
    // measure used to halve the curve to the full depth, which took hours.
    const TrackPath huge = build("M 0 0 C 23333333333333333 0 0 5e16 1 1");
    EXPECT_TRUE(std::isfinite(huge.total_length));
    EXPECT_GT(huge.total_length, 5e16);
    (void)huge.point_at_lap_fraction(0.3);
    // Coordinates whose speeds overflow give no finite length.
    EXPECT_EQ(parse_failure("M 0 0 C 1e308 0 -1e308 1e308 1 1"),
              "Failed to parse SVG path: SVG path coordinates out of range");
    // An arc whose ellipse cannot be worked out in doubles.
    EXPECT_EQ(parse_failure("M 100 2e220 A 25 15 30 1 0 250 260"),
              "Failed to parse SVG path: SVG path coordinates out of range");
}

TEST(TrackPathBuild, MapPositionsRoundHalfAwayFromZeroAndClampTo16Bits) {
    EXPECT_EQ(build("M 0 0 L 40000 -40000").point_at_lap_fraction(1.0), (MapPoint{32767, -32768}));
    EXPECT_EQ(build("M -0.5 2.5 L 10 0").point_at_lap_fraction(0.0), (MapPoint{-1, 3}));
}

TEST(TrackPathBuild, SmoothCurvesReflectThePreviousControlPoint) {
    const TrackPath quads = build("M 0 0 Q 10 10 20 0 T 40 0 M 0 50 T 10 50");
    ASSERT_EQ(quads.segments.size(), 3u);
    EXPECT_EQ(quads.segments[1].geometry, (Segment{QuadBez{{20, 0}, {30, -10}, {40, 0}}}));
    // Without a quadratic before it, the control point is the current point.
    EXPECT_EQ(quads.segments[2].geometry, (Segment{QuadBez{{0, 50}, {0, 50}, {10, 50}}}));

    const TrackPath cubics = build("M 0 0 C 0 10 10 10 10 0 S 20 -10 20 0 L 30 0 S 40 10 40 0");
    ASSERT_EQ(cubics.segments.size(), 4u);
    EXPECT_EQ(cubics.segments[1].geometry, (Segment{CubicBez{{10, 0}, {10, -10}, {20, -10}, {20, 0}}}));
    EXPECT_EQ(cubics.segments[3].geometry, (Segment{CubicBez{{30, 0}, {30, 0}, {40, 10}, {40, 0}}}));
}

TEST(TrackPathBuild, CurveLengthsMatchTheirMeasuredLength) {
    const std::pair<std::string, double> tolerance_by_kind[] = {
        {"M 0 0 Q 50 100 100 0", 1e-6},          // parabola, closed form
        {"M 0 0 Q 100 0 50 0", 1e-6},            // doubles back on itself (collinear)
        {"M 0 0 Q 50 1e-7 100 0", 1e-6},         // almost a straight, evenly run line
        {"M 0 0 C 100 100 0 100 100 0", 0.5},    // cubic with a cusp
        {"M 0 0 C 30 200 170 -200 200 0", 0.5},  // S-shaped cubic
    };
    for (const auto& [d, tolerance] : tolerance_by_kind) {
        const TrackPath path = build(d);
        ASSERT_EQ(path.segments.size(), 1u) << d;
        EXPECT_NEAR(path.total_length, chord_length(path.segments[0].geometry), tolerance) << d;
    }
    EXPECT_NEAR(build("M 0 0 Q 100 0 50 0").total_length, 250.0 / 3.0, 1e-9);
}

TEST(TrackPathBuild, ArcsBecomeCubicsAlongTheEllipse) {
    // A quarter circle of radius 100, and a full circle drawn as two halves.
    const TrackPath quarter = build("M 100 0 A 100 100 0 0 1 0 100");
    EXPECT_NEAR(quarter.total_length, 50.0 * std::numbers::pi, 0.1);
    EXPECT_EQ(quarter.point_at_lap_fraction(0.5), (MapPoint{71, 71}));

    const TrackPath circle = build("M 0 0 A 50 50 0 1 0 100 0 A 50 50 0 1 0 0 0");
    EXPECT_NEAR(circle.total_length, 100.0 * std::numbers::pi, 0.2);
    EXPECT_EQ(circle.segments.size(), 4u);
    // The sweep flag picks the side: the first half runs below (y > 0) the diameter.
    EXPECT_EQ(circle.point_at_lap_fraction(0.25), (MapPoint{50, 50}));

    // Radii too small for the ends are scaled up to a half ellipse; a zero radius is a line.
    EXPECT_NEAR(build("M 0 0 A 1 1 0 0 1 100 0").total_length, 50.0 * std::numbers::pi, 0.1);
    EXPECT_EQ(build("M 0 0 A 0 10 0 0 1 30 40").total_length, 50.0);
}

TEST(TrackPathBuild, PointsAlongACurveAreEvenlySpacedByLength) {
    const TrackPath path = build("M 0 0 C 0 300 300 -100 300 200 L 300 400");
    const TrackPathSegment& curve = path.segments[0];
    const double step = 0.05;
    for (double f = step; f * path.total_length < curve.length; f += step) {
        const MapPoint p = path.point_at_lap_fraction(f);
        const double t = parameter_at_length(curve.geometry, f * path.total_length, curve.length);
        // The length along the curve to the placed point equals the target distance.
        const CubicBez head = [&] {
            const auto& c = std::get<CubicBez>(curve.geometry);
            // de Casteljau split at t keeps the part from 0 to t.
            auto lerp = [](Point a, Point b, double s) { return Point{a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s}; };
            const Point ab = lerp(c.p0, c.p1, t), bc = lerp(c.p1, c.p2, t), cd = lerp(c.p2, c.p3, t);
            const Point abc = lerp(ab, bc, t), bcd = lerp(bc, cd, t);
            return CubicBez{c.p0, ab, abc, lerp(abc, bcd, t)};
        }();
        EXPECT_NEAR(chord_length(head), f * path.total_length, 0.5) << f;
        const Point exact = evaluate(curve.geometry, t);
        EXPECT_LE(std::abs(p.x - exact.x), 0.5);
        EXPECT_LE(std::abs(p.y - exact.y), 0.5);
    }
}

}  // namespace
}  // namespace zv::calibration
