// Corner rows of a session: template corners replaced as a whole, lap rows
// inserted as prepared, and rows marked uploaded in chunks.

#include "storage/sessions/session_corners.hpp"

#include "processing_fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

namespace zv::storage {
namespace {


// Gives each test a fresh database with one session and one lap. Template rows and lap rows share
// the session_corners table and differ in lap_id, which is NULL for template rows.
class SessionCorners : public ::testing::Test {
protected:
    // The condition is pasted into the SQL as it stands, so callers quote their own text values.
    std::int64_t count(const std::string& where) {
        return *db.db().query_value<std::int64_t>("SELECT COUNT(*) FROM session_corners WHERE " + where);
    }

    // Must stay declared before session and lap: members are initialised in declaration order, and
    // both of those insert into this database.
    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    std::string lap = testing::insert_lap(db, session);
    core::FakeClock clock;
};

// The fractions and speeds are exact in binary, so they can be compared with == after widening to
// double and a trip through SQLite.
telemetry::TemplateCorner template_corner(std::uint16_t index) {
    telemetry::TemplateCorner c;
    c.index = index;
    c.classification = "corner";
    c.direction = "left";
    c.mean_start_dist_pct = 0.125F;
    c.mean_end_dist_pct = 0.25F;
    c.entry_speed_mean = 60.0F;
    c.min_speed_mean = 30.5F;
    return c;
}

TEST_F(SessionCorners, TemplateMetadata) {
    telemetry::TemplateCorner c = template_corner(4);
    // JSON has no infinity, so a mean that is not finite is written as null.
    c.exit_speed_mean = std::numeric_limits<float>::infinity();
    // The float nearest 0.1 is widened to double before printing, hence 0.10000000149011612 in the
    // expected text.
    c.consistency = 0.1F;
    c.has_rotation = true;
    EXPECT_EQ(template_corner_metadata(c),
              R"({"avg_brake_point_dist":0.0,"avg_entry_speed":60.0,"avg_exit_speed":null,"avg_max_brake":0.0,)"
              R"("avg_min_speed":30.5,"avg_peak_yaw_rate":0.0,"brake_point_std_dev":0.0,)"
              R"("consistency_pct":0.10000000149011612,"direction":"left","has_yaw_rotation":true,)"
              R"("is_template":true,"linked_corner_index":null,"min_speed_std_dev":0.0,"template_version":1,)"
              R"("zone_classification":"corner"})");
    c.reference_corner_index = 2;
    EXPECT_NE(template_corner_metadata(c).find(R"("linked_corner_index":2,)"), std::string::npos);
}

// Storing templates replaces the session's whole template set, not just matching indexes: after 0
// and 1 are stored, storing 7 alone leaves one template row. The two lap rows are untouched.
TEST_F(SessionCorners, TemplateRowsAreReplacedAndLapRowsStay) {
    const std::vector<LapCornerRow> lap_rows = build_lap_corner_rows(std::vector<telemetry::LapCorner>(2), {});
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), session, lap, lap_rows, "2025-02-02T00:00:00+00:00"));

    const std::vector<telemetry::TemplateCorner> first = {template_corner(0), template_corner(1)};
    ASSERT_TRUE(store_session_corners(db.db(), session, first, clock));
    // Read before the second store, which deletes this row.
    const std::string old_id =
        *db.db().query_value<std::string>("SELECT id FROM session_corners WHERE lap_id IS NULL AND corner_index = 0");

    const std::vector<telemetry::TemplateCorner> second = {template_corner(7)};
    ASSERT_TRUE(store_session_corners(db.db(), session, second, clock));
    EXPECT_EQ(count("lap_id IS NULL"), 1);
    EXPECT_EQ(count("lap_id IS NOT NULL"), 2);
    EXPECT_EQ(count("id = '" + old_id + "'"), 0) << "template rows get new ids";

    auto stmt = db.db().prepare(
        "SELECT corner_index, corner_type, start_dist, end_dist, entry_speed, apex_speed, exit_speed, created_at, "
        "is_synced FROM session_corners WHERE lap_id IS NULL");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(*stmt->get<std::int64_t>(0), 7);
    EXPECT_EQ(*stmt->get<std::string>(1), "corner");
    EXPECT_EQ(*stmt->get<double>(2), 0.125);
    EXPECT_EQ(*stmt->get<double>(3), 0.25);
    EXPECT_EQ(*stmt->get<double>(4), 60.0);
    EXPECT_EQ(*stmt->get<double>(5), 30.5);
    EXPECT_TRUE(stmt->column_is_null(6));
    // Template rows take created_at from the clock, whereas lap rows take the text handed to
    // insert_lap_corner_rows.
    EXPECT_EQ(*stmt->get<std::string>(7), "2025-01-01T00:00:00+00:00");
    // New rows start at 0, the one state from which mark_session_corners_synced moves them.
    EXPECT_EQ(*stmt->get<std::int64_t>(8), 0);
}

// Ids and metadata are made by build_lap_corner_rows, and the insert writes them unchanged, so the
// caller knows the ids without reading the rows back.
TEST_F(SessionCorners, LapRowsAreInsertedAsPrepared) {
    telemetry::LapCorner corner;
    corner.corner_index = 2;
    corner.start_dist_pct = 0.1F;
    corner.braking_zone_index = 3;
    telemetry::LapStraight straight;
    straight.max_speed = 81.25F;
    const auto rows = build_lap_corner_rows(std::vector{corner}, std::vector{straight});
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), session, lap, rows, "2025-02-02T00:00:00+00:00"));

    // Sorting by type puts the corner before "straight", so the first row read is rows[0].
    auto stmt = db.db().prepare(
        "SELECT id, corner_type, corner_index, start_dist, entry_speed, apex_speed, steering_corrections, "
        "braking_zone_index, metadata_json, created_at FROM session_corners WHERE lap_id = ?1 ORDER BY corner_type");
    ASSERT_TRUE(stmt && stmt->bind_all(lap));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->get<std::string>(0), rows[0].id);
    EXPECT_EQ(*stmt->get<std::int64_t>(2), 2);
    // The stored value is the widened float, which is not equal to the double 0.1.
    EXPECT_EQ(*stmt->get<double>(3), static_cast<double>(0.1F));
    // Zero corrections on a corner is stored as 0, while a straight has NULL there.
    EXPECT_EQ(*stmt->get<std::int64_t>(6), 0);
    EXPECT_EQ(*stmt->get<std::int64_t>(7), 3);
    EXPECT_EQ(*stmt->get<std::string>(8), rows[0].metadata_json);
    EXPECT_EQ(*stmt->get<std::string>(9), "2025-02-02T00:00:00+00:00");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->get<std::string>(1), "straight");
    // A straight keeps its top speed in entry_speed, the column session_corner_rows decodes it
    // from.
    EXPECT_EQ(*stmt->get<double>(4), 81.25);
    EXPECT_TRUE(stmt->column_is_null(5) && stmt->column_is_null(6) && stmt->column_is_null(7));

    // A failing row ends the call; the caller's transaction decides what stays.
    EXPECT_FALSE(insert_lap_corner_rows(db.db(), session, lap, rows, "again"));
}

// Counts statements run, not the trigger programs they start ("-- name").
int count_updates(unsigned, void* counter, void*, void* text) {
    if (std::string_view(static_cast<const char*>(text)).starts_with("UPDATE session_corners")) {
        ++*static_cast<int*>(counter);
    }
    return 0;
}

TEST_F(SessionCorners, MarkSyncedInChunksAndOnlyWhatIsStillInTheCloud) {
    // 1001 ids need three statements at, for example, 500 a chunk: 500, 500 and 1.
    const auto rows = build_lap_corner_rows(std::vector<telemetry::LapCorner>(1001), {});
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), session, lap, rows, "t"));
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);

    int updates = 0;
    sqlite3_trace_v2(db.db().handle(), SQLITE_TRACE_STMT, count_updates, &updates);
    ASSERT_TRUE(mark_session_corners_synced(db.db(), ids));
    // Tracing must end before the test returns, because SQLite holds a pointer to the local
    // counter and the fixture's database outlives it.
    sqlite3_trace_v2(db.db().handle(), 0, nullptr, nullptr);
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(count("is_synced = 1"), 1001);
    // An empty list succeeds without any row to mark.
    ASSERT_TRUE(mark_session_corners_synced(db.db(), {}));

    // Rows of a session or lap removed in the cloud, or rows not at 0, stay.
    const std::string gone_session = testing::insert_session(db);
    // This session stays live and only its lap is removed, so the lap condition is tested apart
    // from the session condition.
    const std::string gone_lap_session = testing::insert_session(db);
    const std::string gone_lap = testing::insert_lap(db, gone_lap_session);
    const auto a = build_lap_corner_rows(std::vector<telemetry::LapCorner>(1), {});
    const auto b = build_lap_corner_rows(std::vector<telemetry::LapCorner>(1), {});
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), gone_session, testing::insert_lap(db, gone_session), a, "t"));
    ASSERT_TRUE(insert_lap_corner_rows(db.db(), gone_lap_session, gone_lap, b, "t"));
    db.exec("UPDATE sessions SET is_synced = 2 WHERE id = '" + gone_session + "'");
    db.exec("UPDATE laps SET is_synced = 2 WHERE id = '" + gone_lap + "'");
    // This row was marked 1 above; moving it to 2 checks that a removed row is not brought back.
    db.exec("UPDATE session_corners SET is_synced = 2 WHERE id = '" + ids[0] + "'");
    const std::vector<std::string> more = {a[0].id, b[0].id, ids[0]};
    // None of the three ids may change, yet the call still succeeds: skipped rows are not an
    // error.
    ASSERT_TRUE(mark_session_corners_synced(db.db(), more));
    EXPECT_EQ(count("id IN ('" + a[0].id + "', '" + b[0].id + "') AND is_synced = 0"), 2);
    EXPECT_EQ(count("id = '" + ids[0] + "' AND is_synced = 2"), 1);
}

}  // namespace
}  // namespace zv::storage
