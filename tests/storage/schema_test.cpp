// The final schema: the shape digest of a fresh database and the behaviour
// that its constraints and triggers promise to the rest of the program.

#include "storage/internal/migrations.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_verify.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::storage {
namespace {

using testing::plain_connection;
using testing::TempDir;

// Each test gets a new database file brought to the latest schema by the migrations. exec is for
// statements that must succeed, outcome for those whose refusal is the point, and value reads a
// single result back.
class FreshDatabase : public ::testing::Test {
protected:
    // If the migration fails, this fatal check keeps the test body from running on a database
    // without tables.
    void SetUp() override { ASSERT_TRUE(run_migrations(db)) << "fresh database did not migrate"; }

    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with its next line after the failure is recorded.
    void exec(std::string_view sql) {
        auto done = db.execute_batch(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }
    // "accepted", or the kind of failure, so that a refusal for a typo shows.
    std::string outcome(std::string_view sql) {
        auto done = db.execute_batch(sql);
        if (done) return "accepted";
        // The pointer is null when the error did not come from SQLite; the error's own text is
        // returned then.
        const auto* failure = done.error().sqlite_failure();
        return failure != nullptr ? std::string(sqlite_error_kind_name(failure->kind)) : done.error().text();
    }
    // A failed query is recorded without stopping the test, and a default value such as 0 or an
    // empty string is returned so that the caller can go on.
    template <class T>
    T value(std::string_view sql) {
        auto v = db.query_value<T>(sql);
        EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
        return v ? *v : T{};
    }

    // The directory is declared before the connection because the connection's path is built from
    // it. Destruction runs the other way round, so the database is closed before its directory
    // goes.
    TempDir dir;
    Connection db = plain_connection(dir / "zarnel.db");
};

TEST_F(FreshDatabase, ReproducesTheCanonicalShapeDigestAndListing) {
    auto listing = schema_shape_listing(db);
    ASSERT_TRUE(listing);
    // The line count is checked as well as the digest, because it tells at once whether something
    // was added or lost, which a digest cannot. A change to the schema has to be matched in these
    // constants.
    EXPECT_EQ(listing->size(), kCanonicalShapeLines);
    EXPECT_EQ(schema_shape_digest(*listing), kCanonicalShapeDigest);
    EXPECT_EQ(testing::user_version(db), kLatestSchemaVersion);

    // Looks for a complete line, so one different field is enough to miss.
    auto has = [&listing](std::string_view line) {
        return std::find(listing->begin(), listing->end(), line) != listing->end();
    };
    // Defaults in their written form, automatic indexes in constraint order,
    // expression index columns, and foreign keys numbered from the last declared.
    EXPECT_TRUE(has("column:sessions:total_laps:INTEGER:0:Some(\"0\"):0"));
    EXPECT_TRUE(has("column:ibt_files:status:TEXT:1:Some(\"'discovered'\"):0"));
    EXPECT_TRUE(has("column:r2_orphan_queue:created_at:TEXT:1:Some(\"datetime('now')\"):0"));
    EXPECT_TRUE(has("index:sqlite_autoindex_setup_snapshots_3:setup_snapshots:<sqlite-autoindex>"));
    EXPECT_TRUE(has("index-column:sqlite_autoindex_setup_snapshots_2:0:Some(\"raw_snapshot_object_key\")"));
    // An index column that is an expression has no column name in SQLite, hence None in place of
    // Some.
    EXPECT_TRUE(has("index-column:idx_laps_chronology:1:None"));
    // CASCADE and SET NULL are the rules for deleting the session. They decide whether a row goes
    // with it or stays without one, which the cascade test below shows for program_results.
    EXPECT_TRUE(has("fk:corner_snapshots:0:0:session_id->sessions.Some(\"id\"):NO ACTION:CASCADE:NONE"));
    EXPECT_TRUE(has("fk:program_results:0:0:session_id->sessions.Some(\"id\"):NO ACTION:SET NULL:NONE"));
}

// Shows that the listing, and with it the digest, notices a column that no migration made. The
// size is asserted first, so that the new line is the only addition.
TEST_F(FreshDatabase, AnAddedColumnShowsAsOneLineInTheListing) {
    auto before = schema_shape_listing(db);
    exec("ALTER TABLE laps ADD COLUMN extra INTEGER DEFAULT 0");
    auto after = schema_shape_listing(db);
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->size(), before->size() + 1);
    EXPECT_NE(std::find(after->begin(), after->end(), "column:laps:extra:INTEGER:0:Some(\"0\"):0"), after->end());
}

TEST_F(FreshDatabase, DeletingASessionCascadesOrDetachesEverythingHangingOffIt) {
    // Parents are inserted before the rows that refer to them, since an enforced foreign key
    // refuses a child without its parent. The delete at the end also depends on that enforcement,
    // as SQLite runs no cascades without it.
    exec(R"(
INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ('s1', 'T', 'C', 'Practice', 'x', 'x');
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) VALUES ('l1', 's1', 1, 90000, '{}', '[]', 'x');
INSERT INTO source_file_sessions VALUES ('ibt', 'f1', 's1');
INSERT INTO session_race_facts VALUES ('s1', '{}', 'x');
INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, created_at) VALUES ('c1', 's1', 'l1', 1, 'slow', 0.1, 0.2, 'x');
INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, created_at, updated_at) VALUES ('r1', 's1', 1, 't', '{}', 'x', 'x');
INSERT INTO program_results (id, session_id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, origin, outcome, plan_json, outcome_json, created_at, updated_at)
  VALUES ('p1', 's1', 'live', 'iracing', 'x', 'x', 1, 1, 1, 'preset', 'perfect', '{}', '{}', 'x', 'x');
INSERT INTO program_activations (live_session_id, origin, activated_at, session_id, link_state) VALUES ('live', 'preset', 'x', 's1', 'none');
INSERT INTO program_activation_sessions VALUES ('live', 's1', 'applied', NULL);
DELETE FROM sessions WHERE id = 's1';
)");
    // In each of these tables the one row inserted refers to s1, so a count of 0 means that the
    // delete reached it.
    for (auto table : {"laps", "source_file_sessions", "session_race_facts", "session_corners", "engineer_reports",
                       "program_activation_sessions"}) {
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    }
    // Results and activations outlive their session: the row stays and only the reference to it
    // becomes NULL.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM program_results WHERE session_id IS NULL"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM program_activations WHERE session_id IS NULL"), 1);
}

TEST_F(FreshDatabase, ConstraintsRefuseWhatTheSchemaForbids) {
    exec(R"(INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ('s1', 'T', 'C', 'P', 'x', 'x');
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) VALUES ('l1', 's1', 1, 1, '{}', '[]', 'x');)");
    // The insert names no sim, so this value comes from the column default.
    EXPECT_EQ(value<std::string>("SELECT sim FROM sessions WHERE id = 's1'"), "iracing");

    // Used for two laps that differ in id and lap number, so that nothing but the source lap they
    // name can clash.
    const std::string chronology = R"({"sourceContentSha256":"ab","sourceSegment":0,"sourceLapStart":5})";
    struct Case {
        const char* what;
        std::string sql;
        bool accepted;
    };
    // The column list is shared by both setup snapshot cases, whose values must follow this order
    // exactly.
    const std::string snapshot_columns =
        "INSERT INTO setup_snapshots (id, session_id, source_run_id, sim, channel, mapping_diagnostics_json, "
        "parse_status, captured_at, created_at, updated_at, raw_snapshot_gzip, raw_snapshot_hash, "
        "raw_snapshot_size_bytes, exact_eligible, is_potentially_mixed, algorithm, fingerprint_version, "
        "fingerprint_sha256, car_key, value_space, canonical_vector_json, adapter_id, adapter_version, "
        "mapping_coverage) VALUES ";
    // Has the length and alphabet of a SHA-256 digest; no case depends on it matching any content.
    const std::string hex64(64, 'a');
    const std::string corner = "INSERT INTO corner_snapshots (lap_id, session_id, generation_id, owner_user_id, "
                               "environment, schema_version, codec, analysis_version, compressed_sha256, decoded_sha256, "
                               "source_metadata_json, source_metadata_sha256, corner_snapshot_json, "
                               "corner_snapshot_sha256, state, invalidation_reason, created_at, updated_at) VALUES ";
    // Holds the values between the environment and the state. A case writes the owner and
    // environment before it and the state and reason after it, which are the parts under test.
    const std::string corner_tail = ", 1, '" + std::string(kCornerSnapshotCodec) + "', 7, '" + hex64 + "', '" + hex64 +
                                    "', '{}', '" + hex64 + "', '[]', '" + hex64 + "', ";
    // The cases run in order on one database, so l3 is refused only because l2 has already taken
    // the source lap. Some limits in numbers: the blob x'0102' has 2 bytes but is declared as 3,
    // and the conditions text is 6 + 4090 + 2 = 4098 bytes, just over 4096. NULL is treated in two
    // ways: two outlines with a NULL config do not clash, but a NULL personality counts as
    // 'balanced'.
    const Case cases[] = {
        {"second credentials row", "INSERT INTO credentials VALUES (2, x'01', x'02', 'u', 'x', 'x')", false},
        {"second ibt settings row", "INSERT INTO ibt_settings (id, created_at, updated_at) VALUES (2, 'x', 'x')", false},
        {"second lmu settings row", "INSERT INTO lmu_settings (id, created_at, updated_at) VALUES (2, 'x', 'x')", false},
        {"first lap of a source lap",
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, chronology_json) "
         "VALUES ('l2', 's1', 2, 1, '{}', '[]', 'x', '" + chronology + "')", true},
        {"the same source lap again",
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, chronology_json) "
         "VALUES ('l3', 's1', 3, 1, '{}', '[]', 'x', '" + chronology + "')", false},
        {"laps without chronology are not limited",
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
         "VALUES ('l4', 's1', 1, 1, '{}', '[]', 'x')", true},
        {"chronology that is not JSON",
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, chronology_json) "
         "VALUES ('l5', 's1', 5, 1, '{}', '[]', 'x', 'nope')", false},
        {"outlines with a NULL config twice",
         "INSERT INTO track_outlines (id, track_id, points, bounds, created_at) VALUES ('o1', 9, '[]', '{}', 'x'), "
         "('o2', 9, '[]', '{}', 'x')", true},
        {"corner snapshot with an owner but no environment",
         corner + "('l1', 's1', 'g1', 'u', NULL" + corner_tail + "'pending', NULL, 'x', 'x')", false},
        {"invalidated corner snapshot without a reason",
         corner + "('l1', 's1', 'g1', NULL, NULL" + corner_tail + "'invalidated', NULL, 'x', 'x')", false},
        {"corner snapshot with another codec",
         "INSERT INTO corner_snapshots SELECT 'l1', 's1', 'g1', NULL, NULL, 1, 'other-codec', 7, '" + hex64 + "', '" +
             hex64 + "', '{}', '" + hex64 + "', '[]', '" + hex64 + "', 'pending', NULL, 'x', 'x', NULL, 0",
         false},
        {"exact setup snapshot that is potentially mixed",
         snapshot_columns + "('u1', 's1', 'run1', 'iracing', 'ibt', '{}', 'exact_eligible', 'x', 'x', 'x', x'0102', '" +
             hex64 + "', 2, 1, 1, 'a', 1, '" + hex64 + "', 'car', 'space', '{}', 'ad', 1, 1)",
         true},
        {"setup snapshot whose size disagrees with its blob",
         snapshot_columns + "('u2', 's1', 'run2', 'iracing', 'ibt', '{}', 'partial', 'x', 'x', 'x', x'0102', '" + hex64 +
             "', 3, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0)",
         false},
        {"two reports of one stint, NULL personality against 'balanced'",
         "INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, personality, created_at, "
         "updated_at) VALUES ('r1', 's1', 1, 't', '{}', NULL, 'x', 'x'), ('r2', 's1', 1, 't', '{}', 'balanced', 'x', 'x')",
         false},
        {"programme conditions that are not an object",
         "INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, origin, "
         "outcome, plan_json, outcome_json, created_at, updated_at, conditions_json) VALUES ('p1', 'live', 'lmu', 'x', "
         "'x', 1, 1, 1, 'preset', 'missed', '{}', '{}', 'x', 'x', '[1]')",
         false},
        {"programme conditions over 4096 bytes",
         "INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, origin, "
         "outcome, plan_json, outcome_json, created_at, updated_at, conditions_json) VALUES ('p2', 'live', 'lmu', 'x', "
         "'x', 1, 1, 2, 'preset', 'missed', '{}', '{}', 'x', 'x', '{\"a\":\"" + std::string(4090, 'x') + "\"}')",
         false},
        {"quali activation",
         "INSERT INTO program_activations (live_session_id, origin, race_event_id, practice_type, preparation_id, "
         "phase_id, activated_at, link_state) VALUES ('a1', 'preparation', 'e', 'quali', 'p', 'ph', 'x', 'pending')",
         true},
    };
    for (const auto& c : cases) {
        // Asks for the exact kind of failure, since a misspelt column would also be refused, but
        // with another kind.
        EXPECT_EQ(outcome(c.sql), c.accepted ? "accepted" : "ConstraintViolation") << c.what;
    }
}

TEST_F(FreshDatabase, TriggersMarkCloudSeenAndInvalidateCornerSnapshots) {
    const std::string hex64(64, 'a');
    exec(R"(INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ('s1', 'T', 'C', 'P', 'x', 'x');
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) VALUES ('l1', 's1', 1, 1, '{}', '[]', 'x');)");
    // Starts as acked, so that any invalidation shows as a change of state.
    exec("INSERT INTO corner_snapshots (lap_id, session_id, generation_id, schema_version, codec, analysis_version, "
         "compressed_sha256, decoded_sha256, source_metadata_json, source_metadata_sha256, corner_snapshot_json, "
         "corner_snapshot_sha256, state, created_at, updated_at) VALUES ('l1', 's1', 'g1', 1, '" +
         std::string(kCornerSnapshotCodec) + "', 7, '" + hex64 + "', '" + hex64 + "', '{}', '" + hex64 + "', '[]', '" +
         hex64 + "', 'acked', 'x', 'x')");
    // Joins state and reason into one text, with a dash for no reason, so that both are checked
    // together.
    auto snapshot = [this] {
        return value<std::string>("SELECT state || '/' || COALESCE(invalidation_reason, '-') FROM corner_snapshots");
    };
    // Puts the snapshot back to acked without touching the source rows. It is needed between steps
    // because 'deleted' is not replaced by a later reason, which would hide what the next change
    // does.
    auto rearm = [this] { exec("UPDATE corner_snapshots SET state = 'acked', invalidation_reason = NULL"); };

    // Columns outside the fence leave the snapshot alone; a removal marks the
    // session seen only for an upload (1), never for a removal (2).
    exec("UPDATE laps SET sync_error_count = 3, is_synced = 1");
    EXPECT_EQ(snapshot(), "acked/-");
    EXPECT_EQ(value<std::int64_t>("SELECT cloud_seen FROM sessions"), 1);
    // cloud_seen is cleared first; otherwise the 1 left by the upload above would hide whether the
    // removal sets it.
    exec("UPDATE sessions SET cloud_seen = 0; UPDATE laps SET is_synced = 2");
    EXPECT_EQ(value<std::int64_t>("SELECT cloud_seen FROM sessions"), 0);
    EXPECT_EQ(snapshot(), "invalidated/deleted");
    // A removal stays the reason through later source changes.
    exec("UPDATE laps SET summary = '{\"x\":1}'");
    EXPECT_EQ(snapshot(), "invalidated/deleted");

    rearm();
    exec("UPDATE laps SET fuel_used = NULL");  // NULL to NULL is no change
    EXPECT_EQ(snapshot(), "acked/-");
    // The lap still has is_synced 2 from the removal above, yet the reason is now source_changed:
    // it follows from what the update changes, not from the state the lap is already in.
    exec("UPDATE laps SET fuel_used = 1.5");
    EXPECT_EQ(snapshot(), "invalidated/source_changed");

    rearm();
    // The corner arrives already marked as removed, so the insert counts as a removal and not as a
    // change of the source.
    exec("INSERT INTO session_corners (id, session_id, lap_id, corner_index, corner_type, start_dist, end_dist, "
         "is_synced, created_at) VALUES ('c1', 's1', 'l1', 1, 't', 0.1, 0.2, 2, 'x')");
    EXPECT_EQ(snapshot(), "invalidated/deleted");
    rearm();
    // The corner keeps its is_synced of 2 here, so again only the changed column decides the
    // reason.
    exec("UPDATE session_corners SET braking_zone_index = 4");
    EXPECT_EQ(snapshot(), "invalidated/source_changed");
    rearm();
    // The session had the default 'iracing', so this is a real change of value and reaches the
    // snapshot through its session.
    exec("UPDATE sessions SET sim = 'lmu'");
    EXPECT_EQ(snapshot(), "invalidated/source_changed");
    rearm();
    // Deleting corner rows outright counts as a change of the source; 'deleted' is reserved here
    // for rows marked with is_synced 2.
    exec("DELETE FROM session_corners");
    EXPECT_EQ(snapshot(), "invalidated/source_changed");
    rearm();
    // The last way to 'deleted': marking the session alone is enough, without touching its lap.
    exec("UPDATE sessions SET is_synced = 2");
    EXPECT_EQ(snapshot(), "invalidated/deleted");
}

}  // namespace
}  // namespace zv::storage
