// Migration from every older shape: numbered versions, unversioned files,
// interrupted and failed upgrades, and the data that individual steps move.

#include "storage/internal/migrations.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_catalog.hpp"
#include "storage/internal/schema_verify.hpp"
#include "storage/recordings/start_correction_rows.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace zv::storage {
namespace {

using testing::plain_connection;
using testing::TempDir;

// ASSERT leaves only this helper, so a test goes on after a failed statement, though it is already
// marked as failed.
void exec(Connection& c, std::string_view sql) {
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << sql << "\n" << done.error().text();
}

// On failure the test is marked and a default value returned, so a comparison that follows still
// prints what it expected.
template <class T>
T value(Connection& c, std::string_view sql) {
    auto v = c.query_value<T>(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
    return v ? *v : T{};
}

// If the shape cannot be listed, the error text is returned in place of the digest. It cannot
// equal the canonical digest, and the failed comparison shows the cause.
std::string canonical_digest_of(Connection& c) {
    auto listing = schema_shape_listing(c);
    return listing ? schema_shape_digest(*listing) : listing.error().text();
}

// Runs the migrations and returns the steps that ran, in order.
std::vector<int> migrate_recording(Connection& c) {
    // Only committed steps are recorded. A step reports the applied stage before that, while its
    // changes can still be rolled back.
    std::vector<int> steps;
    auto done = run_migrations(c, [&steps](const MigrationProgress& p) {
        if (p.stage == MigrationStage::committed) steps.push_back(p.step);
    });
    EXPECT_TRUE(done) << done.error().text();
    return steps;
}

class Migrations : public ::testing::Test {
protected:
    // A file as a program of schema version `version` left it.
    Connection& at_version(int version) {
        // Runs the real steps up to the given version, so the file has the shape those steps
        // produce. The connection returned is the fixture's own db.
        auto done = migrate_schema_to(db, version);
        EXPECT_TRUE(done) << done.error().text();
        return db;
    }

    // The order matters: path is built from dir, and db opens path. On destruction the connection
    // closes before the directory is removed.
    TempDir dir;
    std::filesystem::path path = dir / "zarnel.db";
    Connection db = plain_connection(path);
};

TEST(MigrationsFromEveryVersion, EndAtTheCanonicalShape) {
    // Starts at 0, an empty file, and covers each version below the latest. The first step must be
    // the one right after the file's version, the last must be the latest, and all routes must end
    // in the same shape.
    for (int version = 0; version < kLatestSchemaVersion; ++version) {
        TempDir dir;
        auto db = plain_connection(dir / "zarnel.db");
        ASSERT_TRUE(migrate_schema_to(db, version));
        const auto steps = migrate_recording(db);
        ASSERT_FALSE(steps.empty()) << version;
        EXPECT_EQ(steps.front(), version + 1);
        EXPECT_EQ(steps.back(), kLatestSchemaVersion);
        EXPECT_EQ(canonical_digest_of(db), kCanonicalShapeDigest) << "from version " << version;
    }
}

TEST_F(Migrations, UpToDateFileRunsNoStepButStillGetsItsRepairs) {
    at_version(kLatestSchemaVersion);  // the steps alone leave out the upload-state index
    // Makes sure the index is really missing beforehand. No step runs afterwards, yet the shape
    // becomes canonical, so the repair must happen outside the numbered steps.
    ASSERT_FALSE(*catalog::index_exists(db, "idx_laps_upload_state"));
    EXPECT_TRUE(migrate_recording(db).empty());
    EXPECT_EQ(canonical_digest_of(db), kCanonicalShapeDigest);
}

TEST(UnversionedFiles, InferTheirVersionFromWhatTheyContain) {
    // Setting user_version to 0 hides the version, so the runner has to work it out from the
    // tables, columns and indexes. A file of version 4, for example, must start at step 5; a wrong
    // guess would show in the first step.
    for (int version = 1; version <= 7; ++version) {
        TempDir dir;
        auto db = plain_connection(dir / "zarnel.db");
        ASSERT_TRUE(migrate_schema_to(db, version));
        testing::set_user_version(db, 0);
        const auto steps = migrate_recording(db);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), version + 1) << "file of version " << version;
        EXPECT_EQ(canonical_digest_of(db), kCanonicalShapeDigest);
        // A version 7 file still has this index, as the next test shows by dropping it. Its
        // absence here means that step 8 ran.
        if (version == 7) {
            // Step 8 dropped the indexes that step 3 duplicated.
            EXPECT_FALSE(*catalog::index_exists(db, "idx_laps_session"));
        }
    }
}

TEST_F(Migrations, UnversionedFileWithoutItsFirstIndexesStartsAtStepOne) {
    at_version(7);
    // One missing index is enough to make the file count as older than version 1's end state. All
    // steps then run over tables and columns that already exist, so they must cope with finding
    // their work done.
    exec(db, "DROP INDEX idx_laps_session; PRAGMA user_version = 0");
    EXPECT_EQ(migrate_recording(db).front(), 1);
    EXPECT_EQ(canonical_digest_of(db), kCanonicalShapeDigest);
}

TEST_F(Migrations, UnversionedFoundationOnlyIsMigratedFromStepOne) {
    // Three bare tables with one session and one lap, and user_version still at the 0 of a new
    // file. The file is recognised as the program's own but has none of the first step's
    // additions.
    exec(db, R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, track_name TEXT NOT NULL, track_config TEXT, car_name TEXT NOT NULL,
  session_type TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, total_laps INTEGER DEFAULT 0,
  best_lap_time_ms INTEGER, is_synced INTEGER DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE laps (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  lap_number INTEGER NOT NULL, lap_time_ms INTEGER NOT NULL, is_valid INTEGER DEFAULT 1, telemetry_blob BLOB,
  summary TEXT NOT NULL, braking_zones TEXT NOT NULL, is_synced INTEGER DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE track_outlines (id TEXT PRIMARY KEY, track_id INTEGER NOT NULL, track_config TEXT, points TEXT NOT NULL,
  bounds TEXT NOT NULL, created_at TEXT NOT NULL, UNIQUE (track_id, track_config));
INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ('s1', 'T', 'C', 'P', 'x', 'x');
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) VALUES ('l1', 's1', 1, 9, '{}', '[]', 'x');
)");
    EXPECT_EQ(migrate_recording(db).front(), 1);
    EXPECT_EQ(canonical_digest_of(db), kCanonicalShapeDigest);
    // The lap hangs on its session through ON DELETE CASCADE, so a step that deleted the session
    // row could take the lap with it. The count shows that it survived.
    EXPECT_EQ(value<std::int64_t>(db, "SELECT COUNT(*) FROM laps WHERE session_id = 's1'"), 1);
}

TEST_F(Migrations, UnversionedFileWithoutItsFoundationIsRefusedUntouched) {
    struct Case {
        const char* what;
        const char* sql;
        const char* table;
    };
    // In the first case sessions is complete and laps lacks one column, so laps is named. In the
    // second both tables are missing and the message names sessions, so that table is looked at
    // first.
    const Case cases[] = {
        {"laps without braking_zones",
         "CREATE TABLE sessions (id, track_name, track_config, car_name, session_type, started_at, ended_at, total_laps, "
         "best_lap_time_ms, is_synced, created_at); CREATE TABLE laps (id, session_id, lap_number, lap_time_ms, "
         "is_valid, telemetry_blob, summary, is_synced, created_at)",
         "laps"},
        {"someone else's tables", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", "sessions"},
    };
    for (const auto& c : cases) {
        TempDir case_dir;
        const auto file = case_dir / "zarnel.db";
        {
            auto fixture = plain_connection(file);
            exec(fixture, c.sql);
        }
        // The bytes are read after the fixture connection has closed and before the next one
        // opens. The comparison at the end therefore covers opening the file as well as the
        // refused migration.
        const auto before = testing::file_bytes(file);
        auto opened = plain_connection(file);
        auto refused = run_migrations(opened);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().text(), "Unsupported unversioned Vodeviv database: foundational table `" +
                                              std::string(c.table) +
                                              "` is missing or incomplete. The database was left untouched.")
            << c.what;
        EXPECT_EQ(testing::file_bytes(file), before) << c.what;
    }
}

TEST_F(Migrations, VersionsNoBuildWroteAreRefusedBeforeAnyWrite) {
    at_version(5);
    // One version above the latest and one below zero, both on a file whose tables are those of
    // version 5. Setting the version writes to the file, so the bytes are taken afterwards.
    for (int version : {kLatestSchemaVersion + 1, -1}) {
        testing::set_user_version(db, version);
        const auto before = testing::file_bytes(path);
        auto refused = run_migrations(db);
        ASSERT_FALSE(refused);
        // Must be an ASSERT, because the next line follows the pointer.
        ASSERT_NE(refused.error().other_error(), nullptr);
        EXPECT_EQ(refused.error().other_error()->kind, OtherErrorKind::invalid_data);
        EXPECT_EQ(testing::file_bytes(path), before);
        EXPECT_EQ(testing::user_version(db), version);
    }
    // The loop ended with -1, so the newer version is set again to get the message meant for it.
    testing::set_user_version(db, kLatestSchemaVersion + 1);
    EXPECT_EQ(check_schema_version(db).error().text(),
              "Vodeviv database schema version " + std::to_string(kLatestSchemaVersion + 1) +
                  " is newer than this app supports (maximum " + std::to_string(kLatestSchemaVersion) +
                  "). Update Vodeviv before opening this database.");
}

TEST_F(Migrations, FailedStepLeavesThePreviousVersionAndNoneOfItsChanges) {
    at_version(15);
    // Step 16 creates this index without asking first; the name is taken.
    exec(db, "CREATE INDEX idx_laps_chronology ON sessions(track_name)");
    // Index names are unique across a SQLite database, so an index on sessions blocks one of the
    // same name on laps. The step fails partway, and its earlier changes have to go with it.
    auto failed = run_migrations(db);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("already exists"), std::string::npos) << failed.error().text();
    EXPECT_EQ(testing::user_version(db), 15);
    EXPECT_FALSE(*catalog::has_columns(db, "laps", {"chronology_json"}));  // the step's ALTER was rolled back
    // No transaction may be left open after the failure, or later statements on this connection
    // would silently join it.
    EXPECT_TRUE(db.in_autocommit());
}

// A process killed inside a step or between steps: the next run resumes at
// the first step that did not commit.
TEST_F(Migrations, InterruptedUpgradeResumesWhereItStopped) {
    // left_at is the version the file must show after the kill. A step that was only applied does
    // not count, so killing step 16 there leaves 15; once committed, it leaves 16.
    struct Case {
        int step;
        MigrationStage stage;
        int left_at;
    };
    for (const Case c : {Case{16, MigrationStage::applied, 15}, Case{16, MigrationStage::committed, 16},
                         Case{23, MigrationStage::applied, 22}}) {
        TempDir case_dir;
        const auto file = case_dir / "zarnel.db";
        {
            // The process ends through _exit, which runs no destructors: the connection is neither
            // closed nor rolled back by its owner, much like a kill. Exit code 0 means the hook
            // was reached, 2 that WAL could not be set, 3 that the migration finished without
            // meeting the hook.
            testing::Child child([&](testing::Child&) {
                auto conn = plain_connection(file);
                // In WAL mode changes go to a separate log first. Frames without a commit are
                // ignored by the next connection, which is how an applied but uncommitted step
                // disappears.
                if (!conn.execute_batch("PRAGMA journal_mode=WAL")) return 2;
                (void)run_migrations(conn, [&](const MigrationProgress& p) {
                    if (p.step == c.step && p.stage == c.stage) ::_exit(0);
                });
                return 3;  // the hook was never reached
            });
            ASSERT_EQ(child.wait(), 0);
        }
        auto conn = plain_connection(file);
        EXPECT_EQ(testing::user_version(conn), c.left_at);
        // Step 16 adds this column, so it must be there exactly when that step committed. It is
        // absent at 15 and present at 16 and 22.
        EXPECT_EQ(*catalog::has_columns(conn, "laps", {"chronology_json"}), c.left_at >= 16);
        const auto steps = migrate_recording(conn);
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), c.left_at + 1);
        EXPECT_EQ(canonical_digest_of(conn), kCanonicalShapeDigest);
    }
}

// ---- data moved by individual steps ----

constexpr std::string_view kSession =
    "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ";

TEST_F(Migrations, Step5StampsInstallTimeOnlyWhenItAddsTheColumn) {
    at_version(4);
    exec(db, "INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (1, 'x', 'x')");
    ASSERT_TRUE(migrate_schema_to(db, 5));
    // The arrow opens the query result, so has_value() asks whether the stored column is non-NULL,
    // not whether the query worked.
    EXPECT_TRUE(db.query_value<std::optional<std::string>>("SELECT installed_at FROM ibt_settings")->has_value());

    TempDir other;
    auto older = plain_connection(other / "zarnel.db");
    ASSERT_TRUE(migrate_schema_to(older, 4));
    // The column is added by hand before step 5, with a row that leaves it NULL. The step finds
    // the column present and must not stamp it, since the real install time is unknown.
    exec(older, "ALTER TABLE ibt_settings ADD COLUMN installed_at TEXT; "
                "INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (1, 'x', 'x')");
    ASSERT_TRUE(migrate_schema_to(older, 5));
    EXPECT_FALSE(older.query_value<std::optional<std::string>>("SELECT installed_at FROM ibt_settings")->has_value());
}

TEST_F(Migrations, Steps12And17SettleFileRowsAndLinkThemToSessions) {
    at_version(11);
    // Each file row stands for one way to a session. fi2 names s1 itself and is also named by lap
    // l1; fi3 carries the lap id 'l2' where a session id belongs; fi4 names nothing that exists;
    // fl1 is reached only through lap l2.
    exec(db, std::string(kSession) + "('s1', 'T', 'C', 'P', 'x', 'x'), ('s2', 'T', 'C', 'P', 'x', 'x');" + R"(
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, ibt_file_id)
  VALUES ('l1', 's1', 1, 9, '{}', '[]', 'x', 'fi2'), ('l2', 's2', 1, 9, '{}', '[]', 'x', 'fl1');
INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, error_message, session_id, discovered_at, created_at, updated_at) VALUES
  ('fi1', '/a', 'a', 1, 'x', 'parse_error', 'No valid laps found', NULL, 'x', 'x', 'x'),
  ('fi2', '/b', 'b', 1, 'x', 'sync_error', 'upload failed', 's1', 'x', 'x', 'x'),
  ('fi3', '/c', 'c', 1, 'x', 'synced', NULL, 'l2', 'x', 'x', 'x'),
  ('fi4', '/d', 'd', 1, 'x', 'parse_error', 'Other failure', 'gone', 'x', 'x', 'x');
INSERT INTO lmu_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, discovered_at, created_at, updated_at) VALUES
  ('fl1', '/e', 'e', 1, 'x', 'ready', 'x', 'x', 'x');
)");
    ASSERT_TRUE(migrate_schema_to(db, 17));
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || COALESCE(error_code, '-'), ' ') FROM "
                                     "(SELECT * FROM ibt_files ORDER BY id)"),
              "fi1:NO_VALID_LAPS fi2:- fi3:- fi4:-");
    // Both sync states become ready and the upload error is cleared, while parse errors keep their
    // status and text. Only the known message of fi1 gets an error code.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || status || ':' || COALESCE(error_message, '-'), "
                                     "' ') FROM (SELECT * FROM ibt_files ORDER BY id)"),
              "fi1:parse_error:No valid laps found fi2:ready:- fi3:ready:- fi4:parse_error:Other failure");
    // By file row, by lap, and by a file row that named a lap id.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(file_kind || '/' || file_id || '/' || session_id, ' ') FROM "
                                     "(SELECT * FROM source_file_sessions ORDER BY file_kind, file_id)"),
              "ibt/fi2/s1 ibt/fi3/s2 lmu/fl1/s2");
}

TEST_F(Migrations, Step20MarksSeenSessionsAndAdoptsASingleCornerSnapshotOwner) {
    at_version(19);
    // Fills the hash columns with text of the right length; it is not the hash of the contents.
    const std::string hex64(64, 'a');
    // The owner is passed as SQL text, either NULL or a literal with its quotes. The environment
    // follows it, so a snapshot has both or neither.
    auto snapshot = [&](const char* lap, const char* session, const char* generation, const char* owner,
                        const char* state) {
        return "INSERT INTO corner_snapshots (lap_id, session_id, generation_id, owner_user_id, environment, "
               "schema_version, codec, analysis_version, compressed_sha256, decoded_sha256, source_metadata_json, "
               "source_metadata_sha256, corner_snapshot_json, corner_snapshot_sha256, state, created_at, updated_at) "
               "VALUES ('" + std::string(lap) + "', '" + session + "', '" + generation + "', " + owner + ", " +
               (std::string(owner) == "NULL" ? "NULL" : "'prod'") + ", 1, '" + std::string(kCornerSnapshotCodec) +
               "', 7, '" + hex64 + "', '" + hex64 + "', '{}', '" + hex64 + "', '[]', '" + hex64 + "', '" + state +
               "', 'x', 'x');";
    };
    // Three sessions, three situations: s1 has a lap in sync state 2 and no snapshot, s2 has an
    // acked and a pending snapshot that agree on u1, and s3 has only a pending snapshot without an
    // owner.
    exec(db, std::string(kSession) +
                 "('s1', 'T', 'C', 'P', 'x', 'x'), ('s2', 'T', 'C', 'P', 'x', 'x'), ('s3', 'T', 'C', 'P', 'x', 'x');" +
                 "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, "
                 "is_synced) VALUES ('l1', 's1', 1, 9, '{}', '[]', 'x', 2), ('l2', 's2', 1, 9, '{}', '[]', 'x', 0), "
                 "('l3', 's2', 2, 9, '{}', '[]', 'x', 0), ('l4', 's3', 1, 9, '{}', '[]', 'x', 0);" +
                 snapshot("l2", "s2", "g2", "'u1'", "acked") + snapshot("l3", "s2", "g3", "'u1'", "pending") +
                 snapshot("l4", "s3", "g4", "NULL", "pending"));
    ASSERT_TRUE(migrate_schema_to(db, 20));
    // s1 counts as seen because of its lap, but no snapshot gives it an owner. s2 is seen through
    // the acked snapshot and takes u1 and prod, the only owner its snapshots name. s3 gets
    // neither.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || cloud_seen || ':' || COALESCE(owner_user_id, '-') "
                                     "|| ':' || COALESCE(owner_environment, '-'), ' ') FROM (SELECT * FROM sessions "
                                     "ORDER BY id)"),
              "s1:1:-:- s2:1:u1:prod s3:0:-:-");
}

TEST_F(Migrations, Step23KeepsOneReportPerStintComparingTimesNotTexts) {
    at_version(22);
    // The letter in front of a report id marks its stint, so a, b and c are groups of two and d
    // stands alone. In group a the uploaded report is the older one, which separates the choice of
    // the surviving row from the choice of the surviving text.
    exec(db, std::string(kSession) + "('s1', 'T', 'C', 'P', 'x', 'x');" + R"(
INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, personality, model_used, is_synced, created_at, updated_at) VALUES
  ('a-old-uploaded', 's1', 1, 'old', '{}', 'balanced', NULL, 1, 'x', '2024-05-01T09:00:00+00:00'),
  ('a-new-local', 's1', 1, 'new', '{"k":1}', NULL, NULL, 0, 'x', '2024-05-01T10:00:00+00:00'),
  ('b-rfc', 's1', 2, 'earlier', '{}', NULL, 'm', 0, 'x', '2024-05-01T11:00:00+00:00'),
  ('b-sqlite', 's1', 2, 'later', '{}', NULL, 'm', 0, 'x', '2024-05-01 12:00:00'),
  ('c-1', 's1', 3, 'one', '{}', NULL, NULL, 2, 'x', '2024-05-01T08:00:00Z'),
  ('c-2', 's1', 3, 'two', '{}', NULL, NULL, 0, 'x', '2024-05-01T09:00:00Z'),
  ('d-alone', 's1', 4, 'alone', '{}', NULL, NULL, 1, 'x', 'x');
INSERT INTO setup_snapshots (id, session_id, source_run_id, sim, channel, mapping_diagnostics_json, parse_status, sync_state, sync_error_count, last_sync_error, next_retry_at, captured_at, created_at, updated_at) VALUES
  ('st1', 's1', 'r1', 'lmu', 'duckdb', '{}', 'partial', 'failed_terminal', 4, 'setup snapshot service not ready', 'later', 'x', 'x', 'x'),
  ('st2', 's1', 'r2', 'lmu', 'duckdb', '{}', 'partial', 'failed_terminal', 4, 'rejected for good', NULL, 'x', 'x', 'x');
)");
    ASSERT_TRUE(migrate_schema_to(db, 23));
    // The uploaded report survives with the newer text and goes back to the
    // queue; "12:00:00" in the other form is the later time, though it sorts
    // first as text; a group with a removed member keeps a local report but
    // stays removed.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || report_text || ':' || metrics_json || ':' || "
                                     "is_synced, ' ') FROM (SELECT * FROM engineer_reports ORDER BY id)"),
              "a-old-uploaded:new:{\"k\":1}:0 b-sqlite:later:{}:0 c-2:two:{}:2 d-alone:alone:{}:1");
    // The message decides, not the state, since both rows had failed for good after four tries.
    // st1 failed because the service was not ready, so it is queued again with its count, error
    // and retry time cleared. st2 stays as it was.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || sync_state || ':' || sync_error_count || ':' || "
                                     "COALESCE(last_sync_error, '-') || ':' || COALESCE(next_retry_at, '-'), ' ') "
                                     "FROM (SELECT * FROM setup_snapshots ORDER BY id)"),
              "st1:pending:0:-:- st2:failed_terminal:4:rejected for good:-");
}

TEST_F(Migrations, Step24AcceptsUploadedSessionsOfTheOnlyKnownAccount) {
    at_version(23);
    // Only s1 is both uploaded and owned by u1. s2 has an owner but was not uploaded, and s3 was
    // uploaded but has no owner, so neither can be accepted.
    exec(db, R"(INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced, owner_user_id, owner_environment) VALUES
  ('s1', 'T', 'C', 'P', 'x', 'x', 1, 'u1', 'prod'), ('s2', 'T', 'C', 'P', 'x', 'x', 0, 'u1', 'prod'),
  ('s3', 'T', 'C', 'P', 'x', 'x', 1, NULL, NULL);)");
    ASSERT_TRUE(migrate_schema_to(db, 24));
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id || ':' || cloud_accepted, ' ') FROM "
                                     "(SELECT * FROM sessions ORDER BY id)"),
              "s1:1 s2:0 s3:0");

    TempDir other;
    auto two_accounts = plain_connection(other / "zarnel.db");
    ASSERT_TRUE(migrate_schema_to(two_accounts, 23));
    // Both sessions are uploaded and owned, so each would pass on its own. The second owner alone
    // makes the step accept none.
    exec(two_accounts, R"(INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, is_synced, owner_user_id, owner_environment) VALUES
  ('s1', 'T', 'C', 'P', 'x', 'x', 1, 'u1', 'prod'), ('s2', 'T', 'C', 'P', 'x', 'x', 1, 'u2', 'prod');)");
    ASSERT_TRUE(migrate_schema_to(two_accounts, 24));
    EXPECT_EQ(value<std::int64_t>(two_accounts, "SELECT COUNT(*) FROM sessions WHERE cloud_accepted = 1"), 0);
}

TEST_F(Migrations, Step31CopiesLinksOfPreparedActivationsWhoseSessionExists) {
    at_version(30);
    // Only a1 meets both conditions. a2 comes from a preparation but has no session, and a3 has a
    // session but comes from a preset.
    exec(db, std::string(kSession) + "('s1', 'T', 'C', 'P', 'x', 'x');" + R"(
INSERT INTO program_activations (live_session_id, origin, race_event_id, practice_type, preparation_id, phase_id, activated_at, session_id, link_state, link_updated_at) VALUES
  ('a1', 'preparation', 'e', 'fp7', 'p', 'ph', 'x', 's1', 'applied', 't1'),
  ('a2', 'preparation', 'e', 'fp1', 'p', 'ph', 'x', NULL, 'pending', NULL);
INSERT INTO program_activations (live_session_id, origin, activated_at, session_id, link_state) VALUES ('a3', 'preset', 'x', 's1', 'none');
)");
    ASSERT_TRUE(migrate_schema_to(db, 31));
    // The link state and its time must be carried over unchanged, not set anew by the step.
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(live_session_id || ':' || session_id || ':' || link_state "
                                     "|| ':' || link_updated_at, ' ') FROM program_activation_sessions"),
              "a1:s1:applied:t1");
}

TEST_F(Migrations, Step35ReleasesDeferredResultsThatNoLongerNeedTheIdentity) {
    at_version(34);
    const std::string insert =
        "INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, "
        "origin, outcome, plan_json, outcome_json, created_at, updated_at, is_synced, sync_rejected) VALUES ";
    // Every row starts out deferred with the same reason, so the outcome JSON decides which rows
    // are released.
    auto row = [&](const char* id, int run, const std::string& outcome) {
        return insert + "('" + id + "', 'live', 'lmu', 'x', 'x', 1, 1, " + std::to_string(run) + ", 'preset', " +
               "'partial', '{}', '" + outcome + "', 'x', 'x', 0, 'deferred_lmu_v2_cloud_identity');";
    };
    // v1 and no-evidence do not carry version 2 evidence and are released. v2-complete is released
    // because all three ids are texts; v2-partial has the number 7 as layoutId and stays deferred.
    exec(db, row("v1", 1, R"({"evidence":{"version":1}})") +
                 row("v2-complete", 2, R"({"evidence":{"version":2,"combo":{"carId":"c","trackId":"t","layoutId":"l"}}})") +
                 row("v2-partial", 3, R"({"evidence":{"version":2,"combo":{"carId":"c","trackId":"t","layoutId":7}}})") +
                 row("no-evidence", 4, "{}"));
    // A row that is not valid JSON any more (written before the check existed).
    exec(db, "PRAGMA ignore_check_constraints = ON;" + row("broken", 5, "{oops") +
                 "PRAGMA ignore_check_constraints = OFF;");
    ASSERT_TRUE(migrate_schema_to(db, 35));
    EXPECT_EQ(value<std::string>(db, "SELECT group_concat(id, ' ') FROM (SELECT id FROM program_results WHERE "
                                     "sync_rejected IS NOT NULL ORDER BY id)"),
              "broken v2-partial");
}

TEST_F(Migrations, Step38GivesAnUnfinishedStartCorrectionAPlaceForItsProgress) {
    at_version(37);
    // The done mark read further down is a column of ibt_settings, so a settings row has to exist
    // before the step.
    exec(db, "INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (1, 'x', 'x')");
    ASSERT_TRUE(migrate_schema_to(db, 38));
    // Not started: the next run begins at the top, and its progress is kept from then on.
    EXPECT_EQ(stored_start_correction_cursor(db), StartCorrectionCursor{});
    // The cursor is a pair and must come back as stored, so a later run can go on from that place.
    ASSERT_TRUE(store_start_correction_cursor(db, {"s1", "/p/a.ibt"}));
    EXPECT_EQ(stored_start_correction_cursor(db), (StartCorrectionCursor{"s1", "/p/a.ibt"}));
    // Saving progress must not set the done mark; the correction still counts as unfinished.
    EXPECT_EQ(value<std::int64_t>(db, "SELECT start_backfill_done_at IS NULL FROM ibt_settings"), 1);
    // Finishing also clears the saved place, so the cursor reads as empty again, just as before
    // the first run.
    ASSERT_TRUE(mark_start_backfill_done(db, "2025-01-01T00:00:00+00:00"));
    EXPECT_EQ(stored_start_correction_cursor(db), StartCorrectionCursor{});
}

}  // namespace
}  // namespace zv::storage
