// Track outlines: which source draws one (GPS fixes or dead reckoning) and
// when there is none, normalisation and thinning, the stored JSON texts, and
// storing an outline again for the same layout.

#include "ibt/internal/track_outline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "storage/open.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace zv::ibt {
namespace {

using telemetry::LapSample;

// `count` samples around a lap; the first `fixes` carry a GPS fix on an
// ellipse `spread` degrees wide (half as high). A moving lap drives a circle
// of about 1.4 km at 40 m/s; a still one stands on the grid.
std::vector<LapSample> outline_lap(std::size_t count, std::size_t fixes, double spread, bool moving) {
    std::vector<LapSample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        LapSample& s = samples[i];
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count);
        s.lap_dist_pct = static_cast<float>(i) / static_cast<float>(count);
        if (i < fixes) {
            s.longitude = static_cast<float>(8.0 + spread * std::cos(angle));
            s.latitude = static_cast<float>(50.0 + spread / 2.0 * std::sin(angle));
        }
        if (moving) {
            s.speed = 40.0F;
            s.yaw_rate = static_cast<float>(2.0 * std::numbers::pi * 60.0 / static_cast<double>(count));
        }
    }
    return samples;
}

bool same_points(const TrackOutline& a, const TrackOutline& b) {
    return a.points == b.points && a.bounds == b.bounds;
}

TEST(TrackOutline, SourceOfTheOutline) {
    enum class From { none, gps, reckoning };
    struct Case {
        const char* name;
        std::size_t samples;
        std::size_t fixes;
        double spread;
        bool moving;
        From expected;
    };
    const Case cases[] = {
        {"99 samples draw nothing", 99, 99, 0.01, true, From::none},
        {"100 samples all with a fix", 100, 100, 0.01, false, From::gps},
        {"fixes on 80 % of the samples", 125, 100, 0.01, true, From::gps},
        {"fixes on 79 %: dead reckoning", 100, 79, 0.01, true, From::reckoning},
        {"fixes on 79 % of a car standing still", 100, 79, 0.01, false, From::none},
        {"80 % but fewer than 100 fixes", 124, 99, 0.01, true, From::reckoning},
        {"fixes all in one spot", 200, 200, 0.000001, true, From::reckoning},
        {"no fix, no movement", 200, 0, 0.0, false, From::none},
    };
    for (const Case& c : cases) {
        const std::vector<LapSample> samples = outline_lap(c.samples, c.fixes, c.spread, c.moving);
        const std::optional<TrackOutline> outline = build_track_outline(samples);
        const std::optional<TrackOutline> reckoned = build_fallback_track_outline(samples);
        switch (c.expected) {
            case From::none: EXPECT_FALSE(outline) << c.name; break;
            case From::gps:
                ASSERT_TRUE(outline) << c.name;
                EXPECT_TRUE(!reckoned || !same_points(*outline, *reckoned)) << c.name;
                EXPECT_EQ(outline->points.size(), c.fixes) << c.name;
                break;
            case From::reckoning:
                ASSERT_TRUE(outline && reckoned) << c.name;
                EXPECT_TRUE(same_points(*outline, *reckoned)) << c.name;
                break;
        }
    }
}

TEST(TrackOutline, GpsOutlineIsNormalisedByTheLargerSideAndThinned) {
    // 1,700 fixes: every second one is kept, 850 points.
    const std::vector<LapSample> samples = outline_lap(1700, 1700, 0.01, false);
    const std::optional<TrackOutline> outline = build_track_outline(samples);
    ASSERT_TRUE(outline);
    ASSERT_EQ(outline->points.size(), 850U);
    EXPECT_EQ(outline->bounds.min_x, 0.0);
    EXPECT_EQ(outline->bounds.max_x, 1.0);  // the wider side spans exactly 0 to 1
    EXPECT_EQ(outline->bounds.min_y, 0.0);
    EXPECT_NEAR(outline->bounds.max_y, 0.5, 0.001);
    // The first point is the first fix: the east end of the ellipse, half way up.
    EXPECT_NEAR(outline->points.front().x, 1.0, 1e-6);
    EXPECT_NEAR(outline->points.front().y, 0.25, 0.001);
    for (std::size_t i = 0; i < outline->points.size(); ++i) {
        const TrackOutlinePoint& p = outline->points[i];
        EXPECT_EQ(p.dist_pct, samples[2 * i].lap_dist_pct);
        EXPECT_TRUE(p.x >= 0.0 && p.x <= 1.0 && p.y >= 0.0 && p.y <= outline->bounds.max_y) << i;
    }
}

TEST(TrackOutline, DeadReckoningFollowsYawAndSpeedAtSixtyHertz) {
    // Facing west at 60 m/s (one metre a sample) for 120 samples, then one
    // sample turning a quarter to the left (south) and 59 more straight on.
    std::vector<LapSample> samples(180);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].speed = 60.0F;
        samples[i].lap_dist_pct = static_cast<float>(i) / 180.0F;
    }
    samples[0].yaw = static_cast<float>(std::numbers::pi);
    samples[120].yaw_rate = static_cast<float>(std::numbers::pi / 2.0 * 60.0);
    const std::optional<TrackOutline> outline = build_fallback_track_outline(samples);
    ASSERT_TRUE(outline);
    ASSERT_EQ(outline->points.size(), 180U);
    // 119 m from the first point to the corner, 60 m south after it.
    EXPECT_NEAR(outline->bounds.max_x, 1.0, 1e-9);
    EXPECT_NEAR(outline->bounds.max_y, 60.0 / 119.0, 1e-6);
    EXPECT_NEAR(outline->points.front().x, 1.0, 1e-6);
    EXPECT_NEAR(outline->points.front().y, 60.0 / 119.0, 1e-6);
    EXPECT_NEAR(outline->points[119].x, 0.0, 1e-6);
    EXPECT_NEAR(outline->points[119].y, 60.0 / 119.0, 1e-6);
    EXPECT_NEAR(outline->points.back().x, 0.0, 1e-6);
    EXPECT_NEAR(outline->points.back().y, 0.0, 1e-6);

    // A straight drive is no outline: it has no width.
    samples[120].yaw_rate = 0.0F;
    EXPECT_FALSE(build_fallback_track_outline(samples));
}

TEST(TrackOutline, JsonTextsRefuseNonFiniteValues) {
    const std::vector<TrackOutlinePoint> points{{0.0, 0.5, 0.25F}, {1.0, 0.125, 1.0F}};
    EXPECT_EQ(track_outline_points_json(points).value(),
              R"([{"x":0.0,"y":0.5,"distPct":0.25},{"x":1.0,"y":0.125,"distPct":1.0}])");
    EXPECT_EQ(track_outline_bounds_json({0.0, 1.0, 0.0, 0.5}).value(),
              R"({"minX":0.0,"maxX":1.0,"minY":0.0,"maxY":0.5})");
    EXPECT_EQ(track_outline_points_json({}).value(), "[]");

    const std::vector<TrackOutlinePoint> broken{{0.0, 0.5, 0.25F}, {std::nan(""), 0.0, 0.5F}};
    EXPECT_EQ(track_outline_points_json(broken).error(), "point 1 is not a finite number");
    EXPECT_FALSE(track_outline_bounds_json({0.0, HUGE_VAL, 0.0, 0.5}));
}

TEST(TrackOutlineStore, OneRowPerLayoutAndARefusalStaysOnlyForTheSameOutline) {
    const test::TempDir dir;
    auto db = test::open_fresh_database(dir.path());
    ASSERT_TRUE(db) << db.error().text();
    auto lock = db->lock();
    storage::Connection& c = *lock;
    const auto store = [&](std::string_view id, const std::optional<std::string>& config, std::string_view points,
                           std::string_view at) {
        auto stored = storage::store_track_outline(c, id, 7, config, {points, "{\"b\":1}"}, at);
        ASSERT_TRUE(stored) << stored.error().text();
    };
    const auto row = [&](const std::optional<std::string>& config) {
        return c
            .query_value<std::string>(
                "SELECT group_concat(id || '|' || points || '|' || created_at || '|' || coalesce(sync_rejected, '-')) "
                "FROM track_outlines WHERE track_id = 7 AND track_config IS ?1",
                config)
            .value();
    };
    const std::optional<std::string> gp = "GP";
    const std::optional<std::string> none;
    for (const auto& config : {gp, none}) {
        const std::string first = config.value_or("none") + "-1";
        store(first, config, "[1]", "t1");
        EXPECT_EQ(row(config), first + "|[1]|t1|-");
        ASSERT_TRUE(c.execute("UPDATE track_outlines SET sync_rejected = 'refused' WHERE track_config IS ?1", config));
        // The same outline again: still refused, newer time, same row.
        store(config.value_or("none") + "-2", config, "[1]", "t2");
        EXPECT_EQ(row(config), first + "|[1]|t2|refused");
        // A new outline may be offered again.
        store(config.value_or("none") + "-3", config, "[2]", "t3");
        EXPECT_EQ(row(config), first + "|[2]|t3|-");
    }
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM track_outlines").value(), 2);
}

}  // namespace
}  // namespace zv::ibt
