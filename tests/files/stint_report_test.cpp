// The derived rows of a stored session: which stints get a report under each
// simulator's rule, and that an unchanged report is left alone.

#include "files/stint_report.hpp"

#include "core/clock.hpp"
#include "storage/programmes/engineer_reports.hpp"
#include "storage/local_database.hpp"
#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::files {
namespace {

// Runs store_derived_rows against a real database in a temporary directory and reads the
// engineer_reports table back. The fixture opens the database, inserts session s1 and holds three
// stints with matching summaries, which the tests pass in whole or cut short. Time comes from a
// fake clock, so a rewritten report can be told from an untouched one by its updated_at. The
// helpers take the database lock themselves, and the tests end their own locked block before
// calling them.
class StoreDerivedRows : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_fresh_database(dir.path());
        ASSERT_TRUE(opened) << opened.error().text();
        db.emplace(std::move(*opened));
        auto lock = db->lock();
        ASSERT_TRUE(lock->execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, "
                                  "created_at, sim) VALUES ('s1', 't', 'c', 'Race', '2025-01-01T00:00:00+00:00', "
                                  "'2025-01-01T00:00:00+00:00', 'iracing')"));
    }

    // Stint numbers of the session's reports, in stint order.
    std::vector<std::int32_t> reported() {
        // Held until the function returns, so the rows are read under the same lock as the query.
        auto lock = db->lock();
        auto rows = storage::engineer_reports_for_session(*lock, "s1");
        EXPECT_TRUE(rows);
        std::vector<std::int32_t> out;
        for (const auto& row : *rows) out.push_back(row.stint_number);
        return out;
    }

    std::string updated_at(std::int32_t stint) {
        auto lock = db->lock();
        // Dereferenced without a check, so the stint must already have a report. The query does
        // not filter by session, which is enough while s1 is the sole session in the database.
        return *lock->query_value<std::string>("SELECT updated_at FROM engineer_reports WHERE stint_number = ?1",
                                               stint);
    }

    // Declared before db and therefore destroyed after it: the database is closed before its
    // directory goes away.
    test::TempDir dir;
    std::optional<storage::LocalDatabase> db;
    core::FakeClock clock;
    // Stint 2 has no timed lap: its best lap is 0.
    std::vector<telemetry::Stint> stints{stint(1, {1, 2}), stint(2, {3}), stint(3, {4, 5})};
    // Lines up with stints by position, and the numbers agree: the second entry of both lists is
    // stint 2.
    std::vector<telemetry::StintSummary> summaries{summary(1, 90'000), summary(2, 0), summary(3, 89'000)};

    static telemetry::Stint stint(std::uint16_t number, std::vector<std::uint32_t> laps) {
        telemetry::Stint s;
        s.stint_number = number;
        s.lap_numbers = std::move(laps);
        return s;
    }
    static telemetry::StintSummary summary(std::uint16_t number, std::uint32_t best_ms) {
        telemetry::StintSummary s;
        s.stint_number = number;
        s.best_lap_ms = best_ms;
        // A stint without a timed lap keeps 0 as its average too. For example, 90'000 gives an
        // average of 91'000, while 0 stays 0 instead of becoming 1'000.
        s.avg_lap_ms = best_ms == 0 ? 0 : best_ms + 1'000;
        return s;
    }
};

TEST_F(StoreDerivedRows, EveryStintOrOnlyTimedStintsGetAReport) {
    const struct {
        StintReports which;
        std::vector<std::int32_t> stints;
    } cases[] = {
        {StintReports::every_stint, {1, 2, 3}},
        {StintReports::timed_stints, {1, 3}},
    };
    for (const auto& c : cases) {
        {
            auto lock = db->lock();
            // Both cases share one database. Without the delete, the report of stint 2 from the
            // first case could still be there when the second expects 1 and 3.
            ASSERT_TRUE(lock->execute("DELETE FROM engineer_reports"));
            ASSERT_TRUE(store_derived_rows(*lock, "s1", {}, stints, summaries, c.which, clock));
        }
        EXPECT_EQ(reported(), c.stints);
    }
}

TEST_F(StoreDerivedRows, StopsAtTheShorterListAndLeavesAnUnchangedReport) {
    {
        auto lock = db->lock();
        // Three stints meet one summary, so stints 2 and 3 have no partner and get no report, even
        // under every_stint.
        ASSERT_TRUE(store_derived_rows(*lock, "s1", {}, stints, std::span(summaries).first(1),
                                       StintReports::every_stint, clock));
    }
    EXPECT_EQ(reported(), std::vector<std::int32_t>{1});
    const std::string first = updated_at(1);

    // Without this step a rewrite would carry the same time as the first store, and the comparison
    // below could not see it.
    clock.advance(std::chrono::seconds(5));
    // Moves the average from 91'000 to 91'001, which is enough to make the report count as
    // changed.
    summaries[0].avg_lap_ms += 1;
    {
        auto lock = db->lock();
        // Now the stint list is the shorter one, one stint against three summaries, so both
        // directions of the length mismatch are covered.
        ASSERT_TRUE(store_derived_rows(*lock, "s1", {}, std::span(stints).first(1), summaries,
                                       StintReports::timed_stints, clock));
    }
    EXPECT_NE(updated_at(1), first);
    const std::string changed = updated_at(1);

    clock.advance(std::chrono::seconds(5));
    {
        auto lock = db->lock();
        ASSERT_TRUE(store_derived_rows(*lock, "s1", {}, std::span(stints).first(1), summaries,
                                       StintReports::timed_stints, clock));
    }
    // The input is the same as in the previous store but the clock is 5 seconds further on, so an
    // equal time means the row was not written again.
    EXPECT_EQ(updated_at(1), changed);
}

}  // namespace
}  // namespace zv::files
