// The corner and straight rows of one lap and their metadata texts.

#include "storage/sessions/lap_corner_rows.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::storage {
namespace {

// One corner and one straight go in with a different value in nearly each field, so a value
// written to the wrong column shows up. The straight's own index lands in the same corner_index
// column, and corner_type tells the two apart.
TEST(LapCornerRows, CornersThenStraightsWithTheirMetadata) {
    telemetry::LapCorner corner;
    corner.corner_index = 3;
    corner.start_dist_pct = 0.25F;
    corner.end_dist_pct = 0.5F;
    corner.entry_speed = 50.0F;
    corner.apex_speed = 30.0F;
    corner.exit_speed = 45.0F;
    corner.max_lateral_g = 1.5F;
    corner.steering_corrections = 2;
    corner.braking_zone_index = 4;
    // 0.1 has no exact binary form, so the float widened to a double prints as 0.10000000149011612
    // in the expected metadata.
    corner.abs_activation_pct = 0.1F;
    // JSON has no infinity, so this value drives the null case.
    corner.avg_steering = std::numeric_limits<float>::infinity();
    corner.duration = 3.0F;
    corner.peak_steering = -0.75F;
    telemetry::LapStraight straight;
    straight.straight_index = 0;
    straight.start_dist_pct = 0.5F;
    straight.end_dist_pct = 0.9F;
    straight.max_speed = 80.0F;
    straight.avg_speed = 70.5F;
    straight.duration = 12.25F;

    const std::vector<telemetry::LapCorner> corners = {corner};
    const std::vector<telemetry::LapStraight> straights = {straight};
    const auto rows = build_lap_corner_rows(corners, straights);
    // Fatal on a mismatch, because both rows are indexed below.
    ASSERT_EQ(rows.size(), 2U);

    const LapCornerRow& c = rows[0];
    EXPECT_EQ(c.corner_type, "corner");
    EXPECT_EQ(c.corner_index, 3);
    EXPECT_EQ(c.entry_speed, 50.0F);
    EXPECT_EQ(c.apex_speed, 30.0F);
    EXPECT_EQ(c.exit_speed, 45.0F);
    EXPECT_EQ(c.max_lateral_g, 1.5F);
    EXPECT_EQ(c.steering_corrections, 2);
    EXPECT_EQ(c.braking_zone_index, 4);
    // Keys ascending, 32-bit values widened, no traction control and an
    // infinite average written null.
    EXPECT_EQ(c.metadata_json,
              R"({"abs_activation_pct":0.10000000149011612,"acceleration_unit":"g","avg_steering":null,)"
              R"("duration_secs":3.0,"peak_steering":-0.75,"tc_activation_pct":null})");

    const LapCornerRow& s = rows[1];
    EXPECT_EQ(s.corner_type, "straight");
    EXPECT_EQ(s.corner_index, 0);
    EXPECT_EQ(s.start_dist, 0.5F);
    EXPECT_EQ(s.end_dist, 0.9F);
    EXPECT_EQ(s.entry_speed, 80.0F) << "a straight's maximum speed";
    // One true operand is enough to fail this, so none of the five corner measures may carry a
    // value on a straight.
    EXPECT_FALSE(s.apex_speed || s.exit_speed || s.max_lateral_g || s.steering_corrections || s.braking_zone_index);
    EXPECT_EQ(s.metadata_json, R"({"avg_speed":70.5,"duration_secs":12.25})");

    // The earlier vector holds its own copy of the corner, so the change needs a new vector. The
    // closing brace in the searched text also pins the key as the last member.
    corner.tc_activation_pct = 12.5F;
    const std::vector<telemetry::LapCorner> with_tc = {corner};
    EXPECT_NE(build_lap_corner_rows(with_tc, {})[0].metadata_json.find(R"("tc_activation_pct":12.5})"),
              std::string::npos);
}

TEST(LapCornerRows, RebuildingGivesTheSameRowsWithNewIds) {
    const std::vector<telemetry::LapCorner> corners(2);
    const std::vector<telemetry::LapStraight> straights(1);
    // Both calls get the same default-built input, which leaves the ids as the only permitted
    // difference.
    auto first = build_lap_corner_rows(corners, straights);
    auto second = build_lap_corner_rows(corners, straights);
    ASSERT_EQ(first.size(), 3U);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_NE(first[i].id, second[i].id);
        // With the id copied over, the whole-row comparison covers all the other fields.
        second[i].id = first[i].id;
        EXPECT_EQ(first[i], second[i]);
    }
    EXPECT_TRUE(build_lap_corner_rows({}, {}).empty());
}

}  // namespace
}  // namespace zv::storage
