// File rows of a processed session: marking a file ready, the session of a
// file, and the start-time correction marker.

#include "storage/recordings/file_rows.hpp"

#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zv::storage {
namespace {

using core::SimulatorKind;
using telemetry::TelemetryFileRef;

// Runs mark_file_ready, file_session_id and start_backfill_done against a seeded database and
// checks the stored rows afterwards. The tests plant rows with add_file, call the function under
// test on the same connection, then read single cells back as text through column. GoogleTest
// builds a new fixture for each test, so the database handle and the session are set up again each
// time.
class FileRows : public ::testing::Test {
protected:
    // The id is bound once and stored as file_path too. The old error text and the count of 3 are
    // planted so that a test can see them cleared. The table name is joined into the SQL because a
    // bound parameter cannot stand for an identifier.
    void add_file(std::string_view table, std::string_view id, std::string_view status) {
        auto done = db.db().execute(
            "INSERT INTO " + std::string(table) +
                " (id, file_path, file_name, file_size_bytes, file_modified_at, status, error_message, "
                "discovered_at, created_at, updated_at, interrupted_count) "
                "VALUES (?1, ?1, 'f', 1, 't', ?2, 'old error', 't', 't', 't', 3)",
            id, status);
        // A fatal assertion in a helper leaves the helper only; the calling test runs on.
        ASSERT_TRUE(done) << done.error().text();
    }
    // CAST lets number columns be compared as text, so a lap count of 5 reads "5". SQL NULL
    // survives the cast and comes back as the word "NULL"; a failed query returns the same word
    // but also records a test failure.
    std::string column(std::string_view table, std::string_view id, std::string_view name) {
        auto v = db.db().query_value<std::optional<std::string>>(
            "SELECT CAST(" + std::string(name) + " AS TEXT) FROM " + std::string(table) + " WHERE id = ?1", id);
        EXPECT_TRUE(v) << v.error().text();
        return v && *v ? **v : "NULL";
    }
    bool is_no_row(const Result<void>& r) {
        return !r && r.error().other_error() && r.error().other_error()->kind == OtherErrorKind::no_row;
    }

    testing::SeededDatabase db;
    // Must stay below db: members are initialised in declaration order, and this one inserts
    // through it.
    std::string session = testing::insert_session(db);
};

TEST_F(FileRows, MarkReadyOnlyFromProcessingOrReady) {
    // The status doubles as the row's id, so the rows sit side by side in one table. Accepting
    // "ready" means that a finished file can be marked again.
    for (const char* status : {"processing", "ready"}) {
        add_file("ibt_files", status, status);
        const TelemetryFileRef file{core::SimulatorKind::iracing, status, 5, std::nullopt};
        auto done = mark_file_ready(db.db(), file, session, "Spa", "GT3", "2025-03-01T10:00:00+00:00");
        ASSERT_TRUE(done) << status << ": " << done.error().text();
        EXPECT_EQ(column("ibt_files", status, "status"), "ready");
        EXPECT_EQ(column("ibt_files", status, "session_id"), session);
        EXPECT_EQ(column("ibt_files", status, "track_name"), "Spa");
        EXPECT_EQ(column("ibt_files", status, "car_name"), "GT3");
        EXPECT_EQ(column("ibt_files", status, "laps_count"), "5");
        EXPECT_EQ(column("ibt_files", status, "processed_at"), "2025-03-01T10:00:00+00:00");
        EXPECT_EQ(column("ibt_files", status, "updated_at"), "2025-03-01T10:00:00+00:00");
        EXPECT_EQ(column("ibt_files", status, "error_message"), "NULL");
        EXPECT_EQ(column("ibt_files", status, "interrupted_count"), "0");
    }
    for (const char* status : {"discovered", "parse_error", "skipped"}) {
        add_file("ibt_files", status, status);
        const TelemetryFileRef file{core::SimulatorKind::iracing, status, 5, std::nullopt};
        EXPECT_TRUE(is_no_row(mark_file_ready(db.db(), file, session, "Spa", "GT3", "now"))) << status;
        EXPECT_EQ(column("ibt_files", status, "status"), status);
    }
    // An unknown id gives the same error kind as a row in the wrong status, so the kind alone does
    // not tell the two apart.
    const TelemetryFileRef missing{core::SimulatorKind::iracing, "missing", 5, std::nullopt};
    EXPECT_TRUE(is_no_row(mark_file_ready(db.db(), missing, session, "Spa", "GT3", "now")));
}

TEST_F(FileRows, MarkReadyOnTheKindsTableWithTheNamedSession) {
    add_file("lmu_files", "f1", "processing");
    const std::string named = testing::insert_session(db, "lmu");
    // A session named in the file reference wins over the session argument. Here the argument is a
    // real session and the named id is one this test never inserts, so the error shows that there
    // is no fallback to the argument.
    const TelemetryFileRef ghost{core::SimulatorKind::lmu, "f1", 2,
                                 std::string("00000000-0000-4000-8000-000000000000")};
    EXPECT_TRUE(is_no_row(mark_file_ready(db.db(), ghost, session, "Le Mans", "Hypercar", "now")));
    EXPECT_EQ(column("lmu_files", "f1", "status"), "processing") << "nothing written";

    const TelemetryFileRef tied{core::SimulatorKind::lmu, "f1", 2, named};
    ASSERT_TRUE(mark_file_ready(db.db(), tied, session, "Le Mans", "Hypercar", "now"));
    EXPECT_EQ(column("lmu_files", "f1", "session_id"), named);

    // The lap count is 4294967295, which is refused as out of range. The row is "ready" by now and
    // no session is named, so neither of those can be the reason.
    const TelemetryFileRef huge{core::SimulatorKind::lmu, "f1", std::numeric_limits<std::uint32_t>::max(),
                                std::nullopt};
    auto refused = mark_file_ready(db.db(), huge, session, "Le Mans", "Hypercar", "later");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().other_error()->kind, OtherErrorKind::out_of_range);
    // Still the time of the earlier call, not "later": the refused call left the row alone.
    EXPECT_EQ(column("lmu_files", "f1", "processed_at"), "now");
}

TEST_F(FileRows, SessionOfAFileAndTheBackfillMarker) {
    add_file("ibt_files", "tied", "ready");
    add_file("ibt_files", "loose", "discovered");
    db.exec("UPDATE ibt_files SET session_id = '" + session + "' WHERE id = 'tied'");
    EXPECT_EQ(*file_session_id(db.db(), core::SimulatorKind::iracing, "tied"), session);
    // A row without a session and a missing row both give an empty optional inside a successful
    // result.
    EXPECT_EQ(*file_session_id(db.db(), core::SimulatorKind::iracing, "loose"), std::nullopt);
    EXPECT_EQ(*file_session_id(db.db(), core::SimulatorKind::iracing, "absent"), std::nullopt);
    EXPECT_EQ(*file_session_id(db.db(), core::SimulatorKind::lmu, "tied"), std::nullopt) << "another table";

    // Three states are walked through: no settings row, a row whose marker is NULL, and a marker
    // that is set. The first two both read as not done, without an error. The text 't' is enough
    // to count as done, so the marker need not hold a readable time.
    EXPECT_FALSE(*start_backfill_done(db.db()));
    db.exec("INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (1, 't', 't')");
    EXPECT_FALSE(*start_backfill_done(db.db()));
    db.exec("UPDATE ibt_settings SET start_backfill_done_at = 't'");
    EXPECT_TRUE(*start_backfill_done(db.db()));
}

}  // namespace
}  // namespace zv::storage
