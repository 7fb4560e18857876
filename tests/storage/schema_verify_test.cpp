// After migrating: repairs of missing schema objects, refusal of incomplete
// shapes and broken foreign keys, and the logged digest comparison.

#include "storage/internal/migrations.hpp"
#include "storage/internal/schema.hpp"
#include "storage/internal/schema_catalog.hpp"
#include "storage/internal/schema_verify.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::plain_connection;
using testing::TempDir;

// Steps forward by one character after a match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each test starts on a database that has already been migrated once, so the run_migrations call
// inside a test shows what a later open does to a schema that was changed in between. dir is
// declared before db so that the connection closes before its directory goes away.
class SchemaVerify : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run_migrations(db)); }
    void exec(std::string_view sql) {
        auto done = db.execute_batch(sql);
        // A failed ASSERT leaves only this helper, not the test that called it; the SQL text in
        // the message tells which statement broke.
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }

    TempDir dir;
    Connection db = plain_connection(dir / "zarnel.db");
};

TEST_F(SchemaVerify, MissingFenceTriggerIsRecreatedWithOneLogEvent) {
    exec("DROP TRIGGER corner_snapshot_lap_changed");
    // Capturing starts after the setup migration, so the text holds only what the second run logs.
    LogCapture log;
    ASSERT_TRUE(run_migrations(db));
    EXPECT_TRUE(*catalog::trigger_exists(db, "corner_snapshot_lap_changed"));
    const auto text = log.text();
    EXPECT_EQ(count(text, "Corner snapshot fence triggers were missing"), 1u) << text;
    EXPECT_NE(text.find("zarnel_divuved::storage::migrations"), std::string::npos);
    // The newline right after the name pins the end of the list: a further trigger reported as
    // missing would follow it and break the match.
    EXPECT_NE(text.find("missing=corner_snapshot_lap_changed\n"), std::string::npos) << text;
    // Everything is back, so the digest comparison has nothing to say.
    EXPECT_EQ(text.find("shape differs"), std::string::npos);
}

// Uses a new database for each case, because a refusal leaves the damage in place and would
// otherwise decide the outcome of the next case too.
TEST_F(SchemaVerify, IncompleteShapesStopTheOpenWithoutRepairingThem) {
    struct Case {
        const char* damage;
        std::string message;
    };
    const Case cases[] = {
        {"DROP TABLE session_race_facts", "Vodeviv race facts storage shape is incomplete; no data was deleted."},
        {"DROP INDEX idx_corner_snapshots_session",
         "Vodeviv corner snapshot storage shape is incomplete; no data was deleted."},
        {"DROP INDEX idx_laps_chronology", "Vodeviv chronology storage shape is incomplete; no data was deleted."},
        {"DROP TABLE source_file_sessions",
         "Vodeviv source_file_sessions linkage shape is incomplete; no data was deleted."},
        {"DROP TABLE engineer_settings",
         "Vodeviv database reached schema version " + std::to_string(kLatestSchemaVersion) +
             " but the v5 sync hardening shape is incomplete, so the application cannot query it safely. No data was "
             "deleted."},
        {"DROP INDEX idx_setup_snapshots_session",
         "Vodeviv database reached schema version " + std::to_string(kLatestSchemaVersion) +
             " but the v14 setup snapshots shape is incomplete, so the application cannot query it safely. No data was "
             "deleted."},
    };
    for (const auto& c : cases) {
        TempDir case_dir;
        auto damaged = plain_connection(case_dir / "zarnel.db");
        ASSERT_TRUE(run_migrations(damaged));
        ASSERT_TRUE(damaged.execute_batch(c.damage));
        // Taken after the damage, so the comparison below proves that the refused run neither
        // recreated the dropped object nor removed anything else.
        const auto before = schema_shape_listing(damaged);
        auto refused = run_migrations(damaged);
        ASSERT_FALSE(refused) << c.damage;
        EXPECT_EQ(refused.error().text(), c.message);
        EXPECT_EQ(refused.error().other_error()->kind, OtherErrorKind::invalid_data);
        EXPECT_EQ(schema_shape_listing(damaged), before) << c.damage;
    }
}

TEST_F(SchemaVerify, BrokenForeignKeysStopTheOpen) {
    // Enforcement has to be off for a lap whose session 'gone' does not exist. SQLite does not
    // recheck stored rows when enforcement is turned back on, so the orphan stays for the
    // migration's own check, and one such row gives the count of 1 in the message.
    exec(R"(PRAGMA foreign_keys=OFF;
INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) VALUES ('l1', 'gone', 1, 1, '{}', '[]', 'x');
PRAGMA foreign_keys=ON;)");
    auto refused = run_migrations(db);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Vodeviv database migration found 1 foreign-key violations");
}

TEST_F(SchemaVerify, ExtraIndexChangesTheDigestOfItsTableOnlyAndStartupContinues) {
    auto canonical = schema_shape_listing(db);
    ASSERT_TRUE(canonical);
    // An additional index is tolerated where a missing one stops the open: the run succeeds and
    // only logs the difference.
    exec("CREATE INDEX idx_user_added ON laps(lap_time_ms)");
    LogCapture log;
    ASSERT_TRUE(run_migrations(db));
    auto drifted = schema_shape_listing(db);
    ASSERT_TRUE(drifted);
    // Computed here from the listing, so the log must name the digest of the schema as it now
    // stands.
    const auto observed = schema_shape_digest(*drifted);
    EXPECT_NE(observed, kCanonicalShapeDigest);

    const auto text = log.text();
    EXPECT_NE(text.find("Local database shape differs from canonical. Startup CONTINUED"), std::string::npos);
    EXPECT_NE(text.find("observed=" + observed), std::string::npos) << text;
    EXPECT_NE(text.find("expected=" + std::string(kCanonicalShapeDigest)), std::string::npos);

    // Entry by entry, only the laps table reads differently.
    auto entries = [](const std::string& summary) {
        // Splits the summary at spaces. The space appended to the input flushes the last entry:
        // "a=1 b=2" becomes "a=1" and "b=2".
        std::vector<std::string> out;
        std::string item;
        for (char ch : summary + ' ') {
            if (ch == ' ') {
                out.push_back(item);
                item.clear();
            } else {
                item += ch;
            }
        }
        return out;
    };
    const auto before = entries(per_table_shape_summary(*canonical));
    const auto after = entries(per_table_shape_summary(*drifted));
    // The loop indexes both lists with one counter, so unequal lengths must end the test here.
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Compares two booleans, which checks both directions: the laps entry must have changed
        // and each other entry must not have.
        EXPECT_EQ(before[i] != after[i], before[i].starts_with("laps=")) << before[i] << " / " << after[i];
    }
    EXPECT_NE(text.find("per_table=\"" + per_table_shape_summary(*drifted) + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::storage
