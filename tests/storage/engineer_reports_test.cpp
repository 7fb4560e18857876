// Stint reports of a session: listing in stint order and the upsert with its
// upload state.

#include "storage/programmes/engineer_reports.hpp"

#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {


// Exercises the upsert and the per-session listing of stint reports against a freshly seeded
// database. The tests set is_synced with raw SQL to stand for an upload result, call the upsert
// again under a fake clock and read the flag back through synced, which needs an existing id
// because it dereferences the query result. Members initialise in declaration order, so db must
// stay above session, whose row is inserted into it.
class EngineerReports : public ::testing::Test {
protected:
    std::int64_t synced(const std::string& id) { return *db.db().query_value<std::int64_t>(
        "SELECT is_synced FROM engineer_reports WHERE id = ?1", id); }

    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    core::FakeClock clock;
};

TEST_F(EngineerReports, UpsertKeepsOneRowPerStintAndItsUploadState) {
    auto empty = engineer_reports_for_session(db.db(), session);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto id = upsert_engineer_report(db.db(), session, 1, "Good stint", R"({"stintNumber":1})", clock);
    ASSERT_TRUE(id) << id.error().text();
    // Marks the report as uploaded, so the next two upserts show whether they keep the 1 or reset
    // it to 0.
    db.exec("UPDATE engineer_reports SET is_synced = 1");

    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(*upsert_engineer_report(db.db(), session, 1, "Good stint", R"({"stintNumber":1})", clock), *id);
    EXPECT_EQ(synced(*id), 1) << "unchanged report keeps its state";

    // Only this step changes the text, so updated_at ends at 5 s + 250 ms = 00:00:05.250 while
    // created_at keeps the clock's start.
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(*upsert_engineer_report(db.db(), session, 1, "Better stint", R"({"stintNumber":1})", clock), *id);
    EXPECT_EQ(synced(*id), 0) << "changed report uploads again";

    auto rows = engineer_reports_for_session(db.db(), session);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1U);
    const EngineerReportRow& row = rows->front();
    EXPECT_EQ(row.report_text, "Better stint");
    EXPECT_EQ(row.personality, "balanced");
    EXPECT_FALSE(row.phase || row.report_summary || row.model_used);
    EXPECT_EQ(row.created_at, "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(row.updated_at, "2025-01-01T00:00:05.250+00:00");

    db.exec("UPDATE engineer_reports SET is_synced = 2");
    ASSERT_TRUE(upsert_engineer_report(db.db(), session, 1, "Third text", "{}", clock));
    EXPECT_EQ(synced(*id), 2) << "removed in the cloud stays removed";
}

TEST_F(EngineerReports, OtherModelsAndPersonalitiesAreOtherReports) {
    // Same session and stint as the upsert below, but one row names a model and the other another
    // personality, so the upsert matches neither and adds its own.
    db.exec("INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, model_used, "
              "personality, created_at, updated_at) VALUES ('by-model', '" + session +
                  "', 2, 't', '{}', 'gpt', 'balanced', 't', 't'), ('strict', '" + session +
                  "', 2, 't', '{}', NULL, 'strict', 't', 't')");
    auto id = upsert_engineer_report(db.db(), session, 2, "auto", "{}", clock);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, "by-model");
    EXPECT_NE(*id, "strict");
    ASSERT_TRUE(upsert_engineer_report(db.db(), session, 1, "first", "{}", clock));
    ASSERT_TRUE(upsert_engineer_report(db.db(), session, 3, "third", "{}", clock));

    auto rows = engineer_reports_for_session(db.db(), session);
    ASSERT_TRUE(rows);
    std::vector<std::int32_t> stints;
    for (const auto& r : *rows) stints.push_back(r.stint_number);
    // Stint 2 appears three times, two rows from SQL and one upserted; stint 1 was written after
    // them and still comes first.
    EXPECT_EQ(stints, (std::vector<std::int32_t>{1, 2, 2, 2, 3}));
}

}  // namespace
}  // namespace zv::storage
