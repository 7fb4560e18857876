// The manifest of a stored session read back from a real database: only the
// scope's own session, its live laps by id with the facts their rows store,
// at most 64 corners per lap, unusable rows told from straights, and a budget
// that ends the read without a partial answer.

#include "history/session_manifest.hpp"

#include "core/hash.hpp"
#include "support/read_budgets.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;

const core::Uuid kSessionManifestOwner = *core::parse_uuid("2f1e0d9c-8b7a-4695-a4b3-c2d1e0f9a8b7");
const core::Uuid kSessionManifestStranger = *core::parse_uuid("7c6b5a49-3827-4165-b4a3-928170695847");
// Parentheses matter: braces would make a string of the two characters 64 and 'a' instead of 64
// letters, the length of a SHA-256 in hex.
const std::string kSessionManifestSourceSha(64, 'a');

// The environment carries a suffix after the colon, while the session row stores just
// "production"; the ownership test relies on the two matching. An empty owner reads a session that
// has no owner, which is how the fixture stores it.
core::OwnerScope session_manifest_scope(std::optional<core::Uuid> owner) {
    return core::OwnerScope{.environment = "production:abc",
                            .workspace_id = *core::parse_uuid("5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716"),
                            .account_epoch = 3,
                            .owner_id = owner};
}

// Gives each test a fresh database with one unowned session of three laps. Tests then bend the
// stored rows with sql() and corner() and look at what read() makes of them.
class SessionManifestRead : public ::testing::Test {
protected:
    SessionManifestRead() {
        auto opened = test::open_fresh_database(dir.path());
        // GoogleTest's fatal assertions cannot be used in a constructor, so a failed open is
        // thrown and reported as a failure of the test.
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
        stored = test::store_practice_session(*database->lock(), 3, "Spa", journal);
        session = *core::parse_uuid(stored.session_id);
    }

    std::expected<SessionManifest, LapReadFailure> read(const core::OwnerScope& scope,
                                                        const telemetry::ReadBudget& budget = test::open_read_budget()) {
        // The same scope goes in twice, so the check for a changed scope passes; the test of that
        // check calls the function directly. The database lock lasts for this one statement, so
        // don't call read() while holding a guard.
        return read_session_manifest(*database->lock(), session, scope, scope, budget);
    }
    // A failed ASSERT leaves this helper but not the calling test, which runs on; the statement is
    // printed to show which one failed.
    void sql(const std::string& statement) { ASSERT_TRUE(database->lock()->execute(statement)) << statement; }

    // A corner row of `lap` given as SQL literals after the id.
    void corner(const std::string& id, const std::string& lap, int index, const std::string& type, double start,
                double end, const std::string& tail = "30.0,12.0,25.0,2.0,NULL,0") {
        // The tail fills entry, apex and exit speed, lateral g, metadata and is_synced, in that
        // order, so a caller can set NULLs or mark the row removed. Values are pasted in
        // unescaped, and text inside the tail must bring its own quotes.
        sql("INSERT INTO session_corners (id,session_id,lap_id,corner_index,corner_type,start_dist,end_dist,"
            "entry_speed,apex_speed,exit_speed,max_lateral_g,metadata_json,is_synced,created_at) VALUES ('" +
            id + "','" + stored.session_id + "','" + lap + "'," + std::to_string(index) + ",'" + type + "'," +
            std::to_string(start) + "," + std::to_string(end) + "," + tail + ",'2025-04-02T09:00:00Z')");
    }

    test::TempDir dir;
    storage::SessionIdentityJournal journal;
    std::optional<storage::LocalDatabase> database;
    test::StoredPractice stored;
    core::Uuid session;
};

TEST_F(SessionManifestRead, LapsComeSortedByIdWithTheFactsTheirRowsStore) {
    const std::string& first = stored.lap_ids[0];
    // Gives the first lap a value for each optional fact except is_in_lap, which is set to NULL to
    // show that unknown is kept apart from false.
    sql("UPDATE laps SET chronology_json='{\"chronologyVersion\":1,\"sourceContentSha256\":\"" + kSessionManifestSourceSha +
        "\",\"sourceSegment\":4,\"sourceLapStart\":100,\"sourceLapEnd\":250,\"sourceStartUs\":0,\"sourceEndUs\":"
        "2500000}', summary='{\"pitContext\":{\"detectorVersion\":1,\"state\":\"on_track\",\"reason\":null,"
        "\"stintStartSample\":100,\"stintEndSample\":900}}', track_coverage_pct=97.0, is_in_lap=NULL WHERE id='" +
        first + "'");
    // Fetches the stored bytes so that the expected digest comes from the row itself and not from
    // a fixed value.
    auto blob = database->lock()->query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1",
                                                                         first);
    ASSERT_TRUE(blob);

    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest) << telemetry::lap_read_failure_text(manifest.error());
    EXPECT_EQ(manifest->sim, core::SimulatorKind::iracing);
    EXPECT_EQ(manifest->live_laps, 3u);
    EXPECT_TRUE(manifest->inventory_complete);
    ASSERT_EQ(manifest->laps.size(), 3u);
    ASSERT_EQ(manifest->corners.size(), 3u);
    // Comparing by position works because stored.lap_ids is in id order as well; later tests use
    // the same index for both lists.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(manifest->laps[i].lap_id.to_string(), stored.lap_ids[i]);

    const SessionLapRow& row = manifest->laps[0];
    // The presence check comes first, since reading an empty optional is undefined.
    EXPECT_TRUE(row.derived_lap_ms && *row.derived_lap_ms >= 100'000);
    EXPECT_EQ(row.official_lap_ms, row.derived_lap_ms);
    EXPECT_EQ(row.sim_clean, true);
    EXPECT_EQ(row.is_valid, true);
    EXPECT_EQ(row.is_out_lap, false);
    EXPECT_EQ(row.is_in_lap, std::nullopt);
    ASSERT_TRUE(row.track_coverage);
    // The column holds a percentage and the manifest a fraction: 97.0 becomes 0.97, compared with
    // a tolerance because the division need not be exact.
    EXPECT_DOUBLE_EQ(*row.track_coverage, 0.97);
    EXPECT_EQ(row.source_content_sha256, kSessionManifestSourceSha);
    EXPECT_EQ(row.source_segment, 4u);
    EXPECT_EQ(row.lap_start_sample, 100u);
    EXPECT_EQ(row.lap_end_sample, 250u);
    ASSERT_TRUE(row.pit_context);
    EXPECT_EQ(row.pit_context->state, "on_track");
    // The JSON null for the reason reads as no value, and the rest of the pit context stays
    // usable.
    EXPECT_EQ(row.pit_context->reason, std::nullopt);
    EXPECT_EQ(row.pit_context->stint_end_sample, 900u);
    // The digest covers the blob exactly as stored, with no decoding before it.
    EXPECT_EQ(row.stored_sample_digest, core::sha256_hex(*blob));
    EXPECT_FALSE(row.unusable_content);

    // A lap without chronology or pit context keeps them unknown.
    EXPECT_EQ(manifest->laps[1].source_content_sha256, std::nullopt);
    EXPECT_EQ(manifest->laps[1].lap_start_sample, std::nullopt);
    EXPECT_EQ(manifest->laps[1].pit_context, std::nullopt);
    EXPECT_TRUE(manifest->laps[1].stored_sample_digest);
}

TEST_F(SessionManifestRead, StoredValuesThatDoNotReadStayUnknown) {
    const std::string& lap = stored.lap_ids[1];
    // Four unreadable values in one row: a pit context with an extra key and others absent, a
    // chronology that is an array, a coverage above 100 percent and a text flag. Each becomes
    // unknown by itself, and the lap stays in the manifest.
    sql("UPDATE laps SET summary='{\"pitContext\":{\"state\":\"on_track\",\"extra\":1}}', chronology_json='[1]', "
        "track_coverage_pct=150.0, sim_clean='yes' WHERE id='" + lap + "'");
    sql("UPDATE laps SET telemetry_blob=NULL WHERE id='" + stored.lap_ids[2] + "'");
    // The column accepts text too, so this row has content of the wrong type, unlike the NULL
    // above, which is just absent.
    sql("UPDATE laps SET telemetry_blob='not a blob' WHERE id='" + stored.lap_ids[0] + "'");

    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest) << telemetry::lap_read_failure_text(manifest.error());
    ASSERT_EQ(manifest->laps.size(), 3u);
    const SessionLapRow& broken = manifest->laps[1];
    EXPECT_EQ(broken.pit_context, std::nullopt);
    EXPECT_EQ(broken.source_content_sha256, std::nullopt);
    EXPECT_EQ(broken.track_coverage, std::nullopt);
    EXPECT_EQ(broken.sim_clean, std::nullopt);
    EXPECT_FALSE(broken.unusable_content);
    // No blob: no digest, but nothing unusable either; a blob stored as text is.
    EXPECT_EQ(manifest->laps[2].stored_sample_digest, std::nullopt);
    EXPECT_FALSE(manifest->laps[2].unusable_content);
    EXPECT_EQ(manifest->laps[0].stored_sample_digest, std::nullopt);
    EXPECT_TRUE(manifest->laps[0].unusable_content);
}

TEST_F(SessionManifestRead, OnlyTheScopesOwnSessionIsRead) {
    // No WHERE is needed, as the database holds a single session. From here it belongs to the
    // stranger in "production".
    sql("UPDATE sessions SET owner_user_id='" + kSessionManifestStranger.to_string() + "', owner_environment='production'");
    // A wrong owner, no owner and a wrong environment give the same answer, so the failure does
    // not reveal which part of the scope differed.
    EXPECT_EQ(read(session_manifest_scope(kSessionManifestOwner)), std::unexpected(LapReadFailure::blob_missing));
    EXPECT_EQ(read(session_manifest_scope(std::nullopt)), std::unexpected(LapReadFailure::blob_missing));
    auto elsewhere = session_manifest_scope(kSessionManifestStranger);
    elsewhere.environment = "staging:abc";
    EXPECT_EQ(read(elsewhere), std::unexpected(LapReadFailure::blob_missing));
    // "production:abc" matches the stored "production", while "staging:abc" above did not.
    auto own = read(session_manifest_scope(kSessionManifestStranger));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->laps.size(), 3u);

    // The request's scope must still be the current one.
    auto lock = database->lock();
    // The two scopes differ in their owner alone, which is enough to refuse the read.
    EXPECT_EQ(read_session_manifest(*lock, session, session_manifest_scope(kSessionManifestOwner), session_manifest_scope(kSessionManifestStranger),
                                    test::open_read_budget()),
              std::unexpected(LapReadFailure::scope_changed));
    // With matching scopes the scope check passes, so this failure comes from the
    // default-constructed session id.
    EXPECT_EQ(read_session_manifest(*lock, core::Uuid{}, session_manifest_scope(kSessionManifestStranger),
                                    session_manifest_scope(kSessionManifestStranger), test::open_read_budget()),
              std::unexpected(LapReadFailure::invalid_data));
}

TEST_F(SessionManifestRead, RemovedLapsAreLeftOutAndARemovedSessionIsNotRead) {
    // The value 2 marks a removed row, which is neither listed nor counted; NULL in the next
    // statement still counts as live. That leaves laps 0 and 2, so the third stored lap moves to
    // position 1.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[1] + "'");
    sql("UPDATE laps SET is_synced=NULL WHERE id='" + stored.lap_ids[2] + "'");
    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->live_laps, 2u);
    EXPECT_TRUE(manifest->inventory_complete);
    ASSERT_EQ(manifest->laps.size(), 2u);
    EXPECT_EQ(manifest->laps[1].lap_id.to_string(), stored.lap_ids[2]);

    // An unknown state is bad data, not a removal: 7 gives invalid_data where 2 gives tombstoned.
    sql("UPDATE sessions SET is_synced=7");
    EXPECT_EQ(read(session_manifest_scope(std::nullopt)), std::unexpected(LapReadFailure::invalid_data));
    sql("UPDATE sessions SET is_synced=2");
    EXPECT_EQ(read(session_manifest_scope(std::nullopt)), std::unexpected(LapReadFailure::tombstoned));
}

TEST_F(SessionManifestRead, ALapRowWithoutAUsableIdLeavesTheInventoryIncomplete) {
    // This row is live, so it is counted, but its id cannot be parsed and it cannot be listed. The
    // count of 4 against 3 listed laps is what makes the inventory incomplete.
    sql("INSERT INTO laps (id,session_id,lap_number,lap_time_ms,summary,braking_zones,created_at) VALUES "
        "('not-a-uuid','" + stored.session_id + "',9,100009,'{}','[]','2025-04-02T09:30:00Z')");
    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->live_laps, 4u);
    EXPECT_EQ(manifest->laps.size(), 3u);
    EXPECT_FALSE(manifest->inventory_complete);
}

TEST_F(SessionManifestRead, ASessionWithoutLapsIsAnEmptyCompleteManifest) {
    // Having no laps is a valid answer, not a failure, and nothing was left out, so the inventory
    // is complete.
    sql("DELETE FROM laps");
    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->live_laps, 0u);
    EXPECT_TRUE(manifest->inventory_complete);
    EXPECT_TRUE(manifest->laps.empty());
    EXPECT_TRUE(manifest->corners.empty());
}

TEST_F(SessionManifestRead, CornersStopAtSixtyFourPerLap) {
    const std::string& busy = stored.lap_ids[0];
    for (int i = 0; i < 70; ++i) {
        // Adding 100 keeps the ids at three digits, so text order equals index order. Dividing by
        // 100.0 avoids integer division, which would put each start at 0; corner 69 runs from 0.69
        // to 0.695.
        corner("busy-" + std::to_string(100 + i), busy, i, "left", i / 100.0, i / 100.0 + 0.005);
    }
    // Exactly 64 is complete.
    const std::string& full = stored.lap_ids[1];
    for (int i = 0; i < 64; ++i) {
        corner("full-" + std::to_string(100 + i), full, i, "right", i / 100.0, i / 100.0 + 0.005);
    }
    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest);
    // Corner lists stand in the same order as the laps, so corners[0] belongs to the lap given 70
    // rows. Indexes 0 to 63 are kept and the last 6 are dropped.
    const SessionLapCorners& truncated = manifest->corners[0];
    ASSERT_EQ(truncated.rows.size(), 64u);
    EXPECT_FALSE(truncated.complete);
    EXPECT_EQ(truncated.rows.front().corner_index, 0);
    EXPECT_EQ(truncated.rows.back().corner_index, 63);
    EXPECT_EQ(manifest->corners[1].rows.size(), 64u);
    // Both lists hold 64 rows, so the size cannot show whether some were cut; the flag has to.
    EXPECT_TRUE(manifest->corners[1].complete);
    EXPECT_TRUE(manifest->corners[2].rows.empty());
    EXPECT_TRUE(manifest->corners[2].complete);
}

TEST_F(SessionManifestRead, StraightsAreKeptAndOnlyUnusableCornersMakeTheListIncomplete) {
    const std::string& lap = stored.lap_ids[0];
    // The entry speed is the one speed present, and the expected maximum follows from it: 50.0 m/s
    // times 3.6 is 180 km/h.
    corner("a-straight", lap, 0, "straight", 0.0, 0.2, "50.0,NULL,NULL,NULL,NULL,0");
    corner("b-corner", lap, 1, "left", 0.2, 0.3, "30.0,12.0,25.0,2.5,'{\"acceleration_unit\":\"g\"}',0");
    // The same 2.5 as the row above but in another unit: the lateral value becomes unknown while
    // the corner itself is kept.
    corner("c-corner", lap, 2, "right", 0.3, 0.4, "30.0,12.0,25.0,2.5,'{\"acceleration_unit\":\"m/s2\"}',0");
    // A removed corner is skipped without making the list incomplete.
    corner("d-removed", lap, 3, "left", 0.4, 0.5, "30.0,12.0,25.0,NULL,NULL,2");
    // Ends before it starts: refused by the corner rule.
    corner("e-broken-straight", lap, 4, "straight", 0.6, 0.5);
    const std::string& other = stored.lap_ids[1];
    // The same reversed range as the broken straight, but on a corner: the row is dropped and this
    // lap's list is marked incomplete, while the valid corner after it is still read.
    corner("f-broken-corner", other, 0, "left", 0.6, 0.5);
    corner("g-corner", other, 1, "left", 0.7, 0.8);

    auto manifest = read(session_manifest_scope(std::nullopt));
    ASSERT_TRUE(manifest);
    const SessionLapCorners& first = manifest->corners[0];
    EXPECT_TRUE(first.complete);
    // Five rows were stored: the removed corner and the broken straight are gone, and the straight
    // and two corners remain.
    ASSERT_EQ(first.rows.size(), 3u);
    EXPECT_EQ(first.rows[0].corner_type, "straight");
    EXPECT_EQ(first.rows[0].max_speed_kmh, 180.0);
    EXPECT_EQ(first.rows[1].max_lateral_g, 2.5);
    EXPECT_EQ(first.rows[2].max_lateral_g, std::nullopt);

    const SessionLapCorners& second = manifest->corners[1];
    EXPECT_FALSE(second.complete);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(second.rows[0].row_id, "g-corner");
}

TEST_F(SessionManifestRead, AnEndedBudgetGivesItsFailureAndNoManifest) {
    telemetry::ReadBudget cancelled = test::open_read_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read(session_manifest_scope(std::nullopt), cancelled), std::unexpected(LapReadFailure::cancelled));

    core::FakeClock fake;
    // The fake clock stands at the deadline itself, so a deadline equal to the current time
    // already counts as passed. The budget keeps a pointer to the clock, which therefore has to
    // outlive it.
    const telemetry::ReadBudget passed{.cancel = {}, .deadline = fake.monotonic_now(), .clock = &fake};
    EXPECT_EQ(read(session_manifest_scope(std::nullopt), passed), std::unexpected(LapReadFailure::deadline));

    // The deadline passes while the read is under way.
    test::TickingClock ticking;
    // The 8 ms count from the zero point of MonotonicTime, not from the moment of the call.
    // Running out midway must give the failure alone, without the laps read so far.
    const telemetry::ReadBudget running_out{
        .cancel = {}, .deadline = core::MonotonicTime{} + 8ms, .clock = &ticking};
    EXPECT_EQ(read(session_manifest_scope(std::nullopt), running_out), std::unexpected(LapReadFailure::deadline));

    // The connection is usable again afterwards.
    EXPECT_TRUE(read(session_manifest_scope(std::nullopt)));
}

}  // namespace
}  // namespace zv::history
