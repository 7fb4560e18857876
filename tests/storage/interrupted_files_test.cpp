// Rows left "processing" by a run that ended: queued again, or set aside from
// their second interruption on, all in one transaction.

#include "storage/recordings/interrupted_files.hpp"

#include "seeded_database.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::storage {
namespace {

using testing::SeededDatabase;

// Seeds rows in ibt_files and lmu_files, runs recover_interrupted_files once, then checks the
// rows, the returned total and the captured log. A row's status decides whether it is touched, and
// its earlier interruption count decides where it goes. Log capture has to start before the call
// for its messages to be seen. The constant must match the seeded clock's initial time, since no
// test here moves that clock.
constexpr std::string_view kRecoveryTime = "2025-01-01T00:00:00+00:00";

// Holds text throughout, so counts and missing errors can be compared with literals such as "1"
// and "NULL".
struct InterruptedRow {
    std::string status;
    std::string interrupted;
    std::string error_message;
    std::string error_code;
    std::string updated_at;
};

// The column numbers read at the end must follow the SELECT order. EXPECT is used because ASSERT
// needs a function returning void; a missing row is recorded as a failure before the columns are
// read.
InterruptedRow interrupted_row(SeededDatabase& db, std::string_view table, std::string_view id) {
    auto stmt = db.db().prepare("SELECT status, CAST(interrupted_count AS TEXT), COALESCE(error_message, 'NULL'), "
                                "COALESCE(error_code, 'NULL'), updated_at FROM " +
                                std::string(table) + " WHERE id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(id));
    auto has = stmt->step();
    EXPECT_TRUE(has && *has);
    return {*stmt->get<std::string>(0), *stmt->get<std::string>(1), *stmt->get<std::string>(2),
            *stmt->get<std::string>(3), *stmt->get<std::string>(4)};
}

// The old error text, error code and 2024 timestamp make any write visible: a touched row loses
// them, an untouched one keeps them.
void seed_interrupted(SeededDatabase& db, std::string_view table, std::string_view id, std::string_view status,
          std::int64_t interrupted) {
    db.file(table, id, status,
            {{"interrupted_count", interrupted},
             {"error_message", std::string("old")},
             {"error_code", std::string("OLD")},
             {"updated_at", std::string("2024-06-01T00:00:00+00:00")}});
}

TEST(InterruptedFiles, RowsByStatusAndCount) {
    SeededDatabase db;
    test::LogCapture log;
    // A count of 0 becomes 1 and the row is queued again; a count of 1 becomes 2 and the row is
    // set aside. The row with 7 is not "processing", so its high count has no effect.
    seed_interrupted(db, "ibt_files", "first", "processing", 0);
    seed_interrupted(db, "ibt_files", "second", "processing", 1);
    seed_interrupted(db, "ibt_files", "old-error", "parse_error", 7);
    seed_interrupted(db, "ibt_files", "done", "ready", 0);
    seed_interrupted(db, "lmu_files", "lmu-first", "processing", 0);

    auto recovered = recover_interrupted_files(db.db(), db.clock);
    ASSERT_TRUE(recovered) << recovered.error().text();
    // Made up of "first", "second" and "lmu-first": the total spans both tables and includes the
    // row set aside.
    EXPECT_EQ(*recovered, 3u);

    const InterruptedRow first = interrupted_row(db, "ibt_files", "first");
    EXPECT_EQ(first.status, "discovered");
    EXPECT_EQ(first.interrupted, "1");
    EXPECT_EQ(first.error_message, "NULL");
    EXPECT_EQ(first.error_code, "NULL");
    EXPECT_EQ(first.updated_at, kRecoveryTime);

    const InterruptedRow second = interrupted_row(db, "ibt_files", "second");
    EXPECT_EQ(second.status, "parse_error");
    EXPECT_EQ(second.interrupted, "2");
    EXPECT_EQ(second.error_message, kInterruptedTwiceMessage);
    // Setting a row aside replaces the message but clears the code, so the "OLD" one does not
    // linger beside a new message.
    EXPECT_EQ(second.error_code, "NULL");
    EXPECT_EQ(second.updated_at, kRecoveryTime);

    // Other statuses keep every field.
    for (const char* id : {"old-error", "done"}) {
        const InterruptedRow untouched = interrupted_row(db, "ibt_files", id);
        EXPECT_EQ(untouched.error_message, "old") << id;
        EXPECT_EQ(untouched.updated_at, "2024-06-01T00:00:00+00:00") << id;
    }
    EXPECT_EQ(interrupted_row(db, "ibt_files", "old-error").interrupted, "7");
    EXPECT_EQ(interrupted_row(db, "lmu_files", "lmu-first").status, "discovered");

    // The number is the count of rows set aside in that table, not of all its recovered rows. The
    // LMU table had none, so it gets no warning.
    EXPECT_TRUE(log.contains("1 ibt_files row(s) stopped Vodeviv while being read twice; set aside instead of re-queued"));
    EXPECT_FALSE(log.contains("lmu_files row(s)"));
    EXPECT_TRUE(log.contains("Recovered 3 file(s) from incomplete operations (processing → discovered)"));
}

TEST(InterruptedFiles, OneWarningPerTableAndSetAsideRowsCount) {
    SeededDatabase db;
    test::LogCapture log;
    seed_interrupted(db, "ibt_files", "a", "processing", 1);
    // Going from 4 to 5 shows that the limit is a minimum, not a match on exactly one earlier
    // interruption.
    seed_interrupted(db, "lmu_files", "b", "processing", 4);

    auto recovered = recover_interrupted_files(db.db(), db.clock);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(*recovered, 2u);
    EXPECT_EQ(interrupted_row(db, "lmu_files", "b").interrupted, "5");
    EXPECT_TRUE(log.contains("1 ibt_files row(s) stopped"));
    EXPECT_TRUE(log.contains("1 lmu_files row(s) stopped"));
    EXPECT_TRUE(log.contains("Recovered 2 file(s) from incomplete operations"));
}

TEST(InterruptedFiles, NothingProcessingChangesAndLogsNothing) {
    SeededDatabase db;
    test::LogCapture log;
    // A "discovered" row is already waiting, so recovery must not even renew its timestamp. A
    // total of zero also drops the summary line.
    seed_interrupted(db, "ibt_files", "a", "discovered", 0);
    auto recovered = recover_interrupted_files(db.db(), db.clock);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, 0u);
    EXPECT_FALSE(log.contains("Recovered"));
    EXPECT_EQ(interrupted_row(db, "ibt_files", "a").updated_at, "2024-06-01T00:00:00+00:00");
}

TEST(InterruptedFiles, FailureInTheSecondTableKeepsTheFirstAsItWas) {
    SeededDatabase db;
    test::LogCapture log;
    // The count of 1 is deliberate: this row would be set aside with a warning, which lets the log
    // checks below cover that message as well.
    seed_interrupted(db, "ibt_files", "a", "processing", 1);
    seed_interrupted(db, "lmu_files", "b", "processing", 0);
    // Makes the update of lmu_files fail, so the change to ibt_files has to be undone along with
    // it.
    db.exec("CREATE TRIGGER refuse_lmu BEFORE UPDATE ON lmu_files BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto recovered = recover_interrupted_files(db.db(), db.clock);
    ASSERT_FALSE(recovered);
    // Autocommit being on again means that the failed call closed its transaction; left open, it
    // would take in later statements on this connection.
    EXPECT_TRUE(db.db().in_autocommit());
    const InterruptedRow a = interrupted_row(db, "ibt_files", "a");
    EXPECT_EQ(a.status, "processing");
    EXPECT_EQ(a.interrupted, "1");
    EXPECT_EQ(a.error_message, "old");
    // Neither message may appear after a rollback, since it would report changes that the database
    // does not hold.
    EXPECT_FALSE(log.contains("set aside"));
    EXPECT_FALSE(log.contains("Recovered"));
}

}  // namespace
}  // namespace zv::storage
