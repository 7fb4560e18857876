#include "calibration/transform.hpp"
#include "track_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace zv::calibration {
namespace {

using testing::make_track;
using testing::svg_document;

// As the coarse search turns whole degrees into radians.
double radians(double degrees) { return degrees * (std::numbers::pi / 180.0); }

TEST(SvgPathWalk, BoundsTakeControlPointsAndArcExtentsPointsOnlyEnds) {
    const std::string d = "M 10 20 C 0 -5 30 40 50 60 Q 70 -30 80 20 S 120 90 100 20 T 110 25 A 5 -7 0 0 1 90 20 Z h 5";
    auto bounds = walk_svg_bounds(d);
    ASSERT_TRUE(bounds.has_value()) << bounds.error();
    EXPECT_EQ(bounds->min_x, 0.0);    // first control point of C
    EXPECT_EQ(bounds->max_x, 120.0);  // the control point of S
    EXPECT_EQ(bounds->min_y, -30.0);  // the control point of Q
    EXPECT_EQ(bounds->max_y, 90.0);

    auto points = walk_svg_points(d);
    ASSERT_TRUE(points.has_value());
    const std::vector<Point> ends = {{10, 20}, {50, 60}, {80, 20}, {100, 20}, {110, 25}, {90, 20}, {15, 20}};
    EXPECT_EQ(*points, ends);

    // An arc widens by its radii around its end point.
    auto arc = walk_svg_bounds("M 0 0 A 5 -7 0 0 1 10 0");
    ASSERT_TRUE(arc.has_value());
    EXPECT_EQ(arc->max_x, 15.0);
    EXPECT_EQ(arc->min_y, -7.0);
    EXPECT_EQ(arc->max_y, 7.0);

    EXPECT_FALSE(walk_svg_points("L 1 1").has_value());
}

TEST(RotationFit, KeepsAtMost500MapPointsEveryKth) {
    std::vector<Point> points;
    for (int i = 0; i < 1200; ++i) points.push_back({static_cast<double>(i), 0.0});
    const auto kept = select_fit_points(points);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept[1].x, 2.0);
    EXPECT_EQ(kept.back().x, 998.0);
    EXPECT_EQ(select_fit_points(std::span(points).first(500)).size(), 500u);
    EXPECT_EQ(select_fit_points(std::span(points).first(1499)).back().x, 998.0);
}

TEST(RotationFit, FineSearchCentresOnTheTruncatedCoarseDegree) {
    // Radians and back lose a hair at these angles, so truncation lands one
    // degree towards zero; -175 comes back exact.
    const std::pair<double, int> cases[] = {
        {30, 2 * 29 - 10},   {-30, 2 * -29 - 10}, {15, 2 * 14 - 10},  {60, 2 * 59 - 10},
        {120, 2 * 119 - 10}, {-175, -360},        {0, -10},
    };
    for (const auto& [degrees, first] : cases) EXPECT_EQ(fine_search_first_step(radians(degrees)), first) << degrees;
}

TEST(RotationFit, FindsTheHalfDegreeThatLinesTheTracesUp) {
    // GPS points with a 0..1 range in both axes, and map points that are the
    // same points turned by a known angle in the normalised frame.
    std::vector<GpsPoint> gps;
    for (int i = 0; i < 60; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 60.0;
        // No symmetry: no other angle lines it up.
        gps.push_back({0.5 + 0.3 * std::sin(a) + 0.1 * std::sin(2 * a) + 0.08 * std::cos(3 * a),
                       0.5 + 0.4 * std::cos(a) + 0.1 * std::cos(2 * a)});
    }
    const GpsBounds bounds{0.0, 1.0, 0.0, 1.0};
    for (const double turn : {12.5, -97.5, 172.5}) {
        std::vector<Point> map;
        for (const GpsPoint& g : gps) {
            const double u = g.longitude - 0.5;
            const double v = g.latitude - 0.5;
            const double t = radians(turn);
            map.push_back({u * std::cos(t) - v * std::sin(t) + 0.5, v * std::cos(t) + u * std::sin(t) + 0.5});
        }
        const RotationFit fit = find_rotation(gps, map, bounds);
        EXPECT_NEAR(fit.angle, radians(turn), 1e-9) << turn;
        EXPECT_NEAR(fit.error, 0.0, 1e-12) << turn;
    }
    const std::vector<Point> centre = {{0.5, 0.5}};
    EXPECT_EQ(rotation_fit_error(gps, centre, GpsBounds{0.0, 0.000009, 0.0, 1.0}, 0.0),
              std::numeric_limits<double>::infinity());
    // Nothing finite: the rotation stays 0.
    EXPECT_EQ(find_rotation(gps, {}, bounds).angle, 0.0);
}

// The map is drawn with y growing downwards, so the fit must compare the
// GPS trace with the map flipped, as gps_to_map places fixes; the map's own
// quarter turns are then found exactly.
TEST(TrackCalibrationCreate, FitsTheMapAndPlacesFixesOnTheDrawnTrack) {
    for (const double turn : {0.0, 90.0, -90.0, 180.0}) {
        const auto track = make_track(400, turn);
        auto cal = calibration_from_svg(77, track.svg, track.lap, core::WallTime{});
        ASSERT_TRUE(cal.has_value()) << cal.error().display();
        EXPECT_EQ(cal->track_id, 77);
        EXPECT_EQ(cal->svg_hash, svg_content_hash(track.svg));
        EXPECT_NEAR(std::cos(cal->rotation), std::cos(radians(turn)), 1e-9) << turn;
        EXPECT_NEAR(std::sin(cal->rotation), std::sin(radians(turn)), 1e-9) << turn;
        for (std::size_t i = 0; i < track.lap.size(); ++i) {
            const auto p = cal->gps_to_map(track.lap[i].latitude, track.lap[i].longitude);
            ASSERT_TRUE(p.has_value());
            EXPECT_NEAR(p->x, track.map_points[i].x, 1.0) << turn << " " << i;
            EXPECT_NEAR(p->y, track.map_points[i].y, 1.0) << turn << " " << i;
        }
    }
}

TEST(TrackCalibrationCreate, GpsFixesMustCoverEightyPercentOfTheLap) {
    const auto track = make_track(100);
    auto lap = track.lap;
    for (std::size_t i = 0; i < 21; ++i) lap[i].longitude.reset();
    auto short_of_fixes = calibration_from_svg(1, track.svg, lap, core::WallTime{});
    ASSERT_FALSE(short_of_fixes.has_value());
    EXPECT_EQ(short_of_fixes.error().display(), "Insufficient GPS data: need at least 80 samples, got 79");

    lap[0].longitude = track.lap[0].longitude;
    EXPECT_TRUE(calibration_from_svg(1, track.svg, lap, core::WallTime{}).has_value());

    // A latitude of exactly 0, or a coordinate that is not finite, is no fix.
    lap[0].latitude = 0.0F;
    EXPECT_EQ(calibration_from_svg(1, track.svg, lap, core::WallTime{}).error().got, 79u);
    lap[0].latitude = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(calibration_from_svg(1, track.svg, lap, core::WallTime{}).error().got, 79u);

    for (auto& s : lap) s.latitude = 0.0F;
    EXPECT_EQ(calibration_from_svg(1, track.svg, lap, core::WallTime{}).error(), CalibrationError::no_gps());
}

TEST(TrackCalibrationCreate, RefusesUnusableMapsAndTraces) {
    const auto track = make_track(100);
    auto still = track.lap;
    for (auto& s : still) s.latitude = *track.lap[0].latitude + 0.000001F * static_cast<float>(s.lap_dist_pct);
    const std::pair<std::string, std::vector<telemetry::LapSample>> cases[] = {
        {"<svg/>", track.lap},
        {svg_document("M 0 0 L 10 0 L 20 0"), track.lap},
        {svg_document("M 0 0 L 10 # 0"), track.lap},
        {svg_document("M 0 0 L -1e308 1e308 L 1e308 -1e308"), track.lap},
        {track.svg, still},
    };
    const std::string expected[] = {
        "Failed to parse SVG path: No path element found in SVG",
        "Failed to parse SVG path: Path bounds have zero area",
        "Failed to parse SVG path: Path parse error: expected a number at offset 11",
        "Failed to parse SVG path: Path bounds have zero area",
        "Failed to parse SVG path: GPS bounds have insufficient range",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto cal = calibration_from_svg(1, cases[i].first, cases[i].second, core::WallTime{});
        ASSERT_FALSE(cal.has_value()) << i;
        EXPECT_EQ(cal.error().display(), expected[i]);
    }
}

TEST(GpsToMap, NormalisesRotatesFlipsAndClampsToTheCanvas) {
    TrackCalibration cal;
    cal.svg_min_x = 100.4;
    cal.svg_max_x = 1500.0;
    cal.svg_min_y = 50.0;
    cal.svg_max_y = 1000.6;
    cal.gps_min_lat = 45.0;
    cal.gps_max_lat = 45.01;
    cal.gps_min_lon = 7.0;
    cal.gps_max_lon = 7.02;

    EXPECT_EQ(cal.gps_to_map(45.0, 7.0), (MapPoint{100, 1001}));
    EXPECT_EQ(cal.gps_to_map(45.01, 7.02), (MapPoint{1500, 50}));
    EXPECT_EQ(cal.gps_to_map(45.005, 7.01), (MapPoint{800, 525}));
    // Half a range beyond the bounds at most, then the canvas edge.
    EXPECT_EQ(cal.gps_to_map(45.0, 9.0), (MapPoint{1920, 1001}));
    EXPECT_EQ(cal.gps_to_map(40.0, 7.0), (MapPoint{100, 1080}));

    for (const auto& [lat, lon] : std::vector<std::pair<std::optional<double>, std::optional<double>>>{
             {std::nullopt, 7.0}, {45.0, std::nullopt}, {0.0, 7.0}, {45.0, 0.0}, {std::nan(""), 7.0}}) {
        EXPECT_FALSE(cal.gps_to_map(lat, lon).has_value());
    }

    // A quarter turn: east goes up the map.
    cal.rotation = std::numbers::pi / 2;
    EXPECT_EQ(cal.gps_to_map(45.005, 7.02), (MapPoint{800, 50}));

    cal.gps_max_lat = 45.000009;
    EXPECT_EQ(cal.gps_to_map(45.0, 7.0), (MapPoint{960, 540}));
}

}  // namespace
}  // namespace zv::calibration
