// The companion of a lap stored on this computer: built from the database
// for the scope's own session, its laps and track corners; its digest checked
// against a source reference's; rows altered by hand refused.

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "storage/sessions/session_corners.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;

const core::Uuid kCompanionOwner = *core::parse_uuid("6c5b4a39-2817-4f6e-9d5c-4b3a29180716");
// A well-formed id that owns nothing here, so a refusal comes from the ownership and not from the
// form of the id.
const core::Uuid kCompanionStranger = *core::parse_uuid("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");

// Makes a corner that passes validation: it ends 0.05 after its start, so a start of 0.5 gives an
// end of 0.55. The speeds are in metres per second; the companion reports them in km/h, 50
// becoming 180.
telemetry::TemplateCorner companion_corner(std::uint16_t index, float start) {
    telemetry::TemplateCorner c;
    c.index = index;
    c.classification = "corner";
    c.direction = "right";
    c.mean_start_dist_pct = start;
    c.mean_end_dist_pct = start + 0.05F;
    c.entry_speed_mean = 50.0F;
    c.min_speed_mean = 25.0F;
    return c;
}

class LocalCompanionTest : public ::testing::Test {
protected:
    LocalCompanionTest() { seed(); }

    // A fresh database with one owned session of three laps and two track
    // corners.
    void seed() {
        // The old database is closed before its directory is replaced, since the files of an open
        // database should not be removed under it.
        database.reset();
        dir.emplace();
        journal.emplace();
        auto opened = test::open_fresh_database(dir->path());
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
        auto lock = database->lock();
        test::StoredPractice stored = test::store_practice_session(*lock, 3, "Suzuka", *journal);
        session_id = std::move(stored.session_id);
        lap_ids = std::move(stored.lap_ids);
        // Stored with index 1 before index 0, so the test that expects index 0 first shows that
        // the companion is ordered by index and not by insertion.
        const std::vector<telemetry::TemplateCorner> corners = {companion_corner(1, 0.5F), companion_corner(0, 0.1F)};
        if (!storage::store_session_corners(*lock, session_id, corners)) throw std::runtime_error("corners");
        // No WHERE clause is needed with a single session in the database. Without this owner the
        // lookups would end in blob_missing, as they do for a stranger.
        auto owned = lock->execute("UPDATE sessions SET owner_user_id=?1, owner_environment='production'",
                                   kCompanionOwner.to_string());
        if (!owned) throw std::runtime_error(owned.error().text());
    }

    // Takes the database lock for this one statement, so tests call it before they take a lock of
    // their own.
    void sql(const std::string& statement) { ASSERT_TRUE(database->lock()->execute(statement)) << statement; }
    // The digest is over the compressed bytes as stored, not over the unpacked samples, and it is
    // taken from the row as it is at the moment of the call.
    std::string blob_digest(const std::string& lap_id) {
        auto blob = database->lock()->query_value<std::vector<std::uint8_t>>(
            "SELECT telemetry_blob FROM laps WHERE id=?1", lap_id);
        if (!blob) throw std::runtime_error(blob.error().text());
        return core::sha256_hex(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    }

    LocalLapRequest request(const std::string& lap_id, std::optional<core::Uuid> owner = kCompanionOwner) {
        core::OwnerScope scope{"production:" + std::string(64, 'a'),
                               *core::parse_uuid("2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901"), 3, owner};
        return LocalLapRequest{std::move(scope), *core::parse_uuid(session_id), *core::parse_uuid(lap_id),
                               blob_digest(lap_id)};
    }
    // Repeats the identity of the request, so the two agree. A test for a mismatch changes one
    // field of the result.
    static LapSourceRef source(const LocalLapRequest& r) {
        LapSourceRef ref;
        ref.session_id = r.session_id;
        ref.lap_id = r.lap_id;
        ref.owner_id = r.scope.owner_id;
        ref.expected_compressed_sha256 = r.expected_compressed_sha256;
        return ref;
    }
    static telemetry::ReadBudget budget() {
        telemetry::ReadBudget b;
        // An hour is far more than a test needs, so the deadline never decides a result here.
        b.deadline = std::chrono::steady_clock::now() + 1h;
        return b;
    }
    // Holds the lock for the length of the build. Tests that already hold it call
    // build_local_companion directly.
    std::expected<HistoricalCompanionDto, LapReadFailure> build(const LocalLapRequest& r) {
        auto lock = database->lock();
        return build_local_companion(*lock, r, source(r), budget());
    }

    // Declared before the database, so it is destroyed after it and the directory outlives the
    // open files.
    std::optional<test::TempDir> dir;
    std::optional<storage::LocalDatabase> database;
    std::optional<storage::SessionIdentityJournal> journal;
    std::string session_id;
    std::vector<std::string> lap_ids;  // in id order
};

TEST_F(LocalCompanionTest, BuildsTheSessionsLapsAndCornersOfTheRequestedLap) {
    // The second lap in id order is requested, so finding it at the front of the companion cannot
    // be a matter of plain id order.
    const LocalLapRequest r = request(lap_ids[1]);
    auto companion = build(r);
    ASSERT_TRUE(companion) << static_cast<int>(companion.error());
    EXPECT_EQ(companion->lap_id, r.lap_id);
    EXPECT_EQ(companion->sim, core::SimulatorKind::iracing);
    EXPECT_EQ(companion->total_laps, 3u);
    EXPECT_TRUE(companion->inventory_complete);
    ASSERT_EQ(companion->laps.size(), 3u);
    EXPECT_EQ(companion->laps[0].lap_id, r.lap_id);  // the requested lap first
    EXPECT_EQ(companion->laps[0].compressed_sha256, r.expected_compressed_sha256);
    ASSERT_EQ(companion->corners.size(), 2u);
    EXPECT_EQ(companion->corners[0].corner_index, 0);
    EXPECT_DOUBLE_EQ(*companion->corners[0].entry_speed_kmh, 180.0);  // 50 m/s
    EXPECT_TRUE(companion->corners_complete);
    EXPECT_TRUE(validate_historical_companion(*companion));

    const std::string digest = *companion_sha256(*companion);
    auto lock = database->lock();
    EXPECT_TRUE(verify_local_companion(*lock, r, source(r), digest, budget()));
    // A digest of the right length but the wrong value and one that is a character short give the
    // same failure; the length is not reported as a separate kind of error.
    EXPECT_EQ(verify_local_companion(*lock, r, source(r), std::string(64, '0'), budget()).error(),
              LapReadFailure::content_changed);
    EXPECT_EQ(verify_local_companion(*lock, r, source(r), digest.substr(1), budget()).error(),
              LapReadFailure::content_changed);
}

TEST_F(LocalCompanionTest, AChangedLapOrSessionIsNoLongerTheSameCompanion) {
    const LocalLapRequest r = request(lap_ids[0]);
    const std::string digest = *companion_sha256(*build(r));
    // The requested lap itself is untouched. The digest still changes, because the companion also
    // describes the other laps of the session.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + lap_ids[2] + "'");  // another lap removed in the cloud
    auto lock = database->lock();
    EXPECT_EQ(verify_local_companion(*lock, r, source(r), digest, budget()).error(), LapReadFailure::content_changed);
}

TEST_F(LocalCompanionTest, RowsAlteredByHandAreRefused) {
    struct Case {
        const char* name;
        std::string statement;
        LapReadFailure failure;
    };
    // '%' stands for the requested lap's id and is filled in below; it is not a LIKE pattern. The
    // first two cases differ in kind: another lap's blob is readable but has the wrong digest,
    // which is content_changed, while a damaged blob is invalid_data.
    const std::vector<Case> cases = {
        {"requested blob replaced by another lap's",
         "UPDATE laps SET telemetry_blob=(SELECT telemetry_blob FROM laps WHERE id<>'%' LIMIT 1) WHERE id='%'",
         LapReadFailure::content_changed},
        {"requested blob damaged", "UPDATE laps SET telemetry_blob=X'1f8b0800' WHERE id='%'",
         LapReadFailure::invalid_data},
        {"requested lap removed", "UPDATE laps SET is_synced=2 WHERE id='%'", LapReadFailure::tombstoned},
        {"corner ends before it starts", "UPDATE session_corners SET end_dist=0.01", LapReadFailure::invalid_data},
        {"corner speed out of range", "UPDATE session_corners SET apex_speed=1000.0", LapReadFailure::invalid_data},
        {"corner index not an integer", "UPDATE session_corners SET corner_index='x'", LapReadFailure::invalid_data},
        {"session removed", "UPDATE sessions SET is_synced=2", LapReadFailure::tombstoned},
        {"session of another simulator", "UPDATE sessions SET sim='lmu'", LapReadFailure::invalid_data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed();
        // The request is built before the statement runs, so it carries the digest of the original
        // blob. Built afterwards it would match the replaced blob, and that case would no longer
        // be refused for its content.
        const LocalLapRequest r = request(lap_ids[1]);
        std::string statement = c.statement;
        // The search goes on from the start of the inserted id. An id has no '%' in it, so the
        // loop moves on to the next placeholder and ends.
        for (auto at = statement.find('%'); at != std::string::npos; at = statement.find('%', at)) {
            statement.replace(at, 1, lap_ids[1]);
        }
        sql(statement);
        auto companion = build(r);
        ASSERT_FALSE(companion);
        EXPECT_EQ(companion.error(), c.failure);
    }
}

TEST_F(LocalCompanionTest, OnlyTheOwnersLocalLapIsBuilt) {
    // A stranger and a scope without an owner get the same blob_missing, so the failure does not
    // say that a lap with this id is stored.
    EXPECT_EQ(build(request(lap_ids[0], kCompanionStranger)).error(), LapReadFailure::blob_missing);
    EXPECT_EQ(build(request(lap_ids[0], std::nullopt)).error(), LapReadFailure::blob_missing);

    const LocalLapRequest r = request(lap_ids[0]);
    // Two references that do not fit the request: one is marked as a cloud source, the other names
    // a lap that exists in the same session but is not the requested one. Both are refused as
    // invalid_data.
    LapSourceRef cloud = source(r);
    cloud.cloud = true;
    LapSourceRef other_lap = source(r);
    other_lap.lap_id = *core::parse_uuid(lap_ids[1]);
    auto lock = database->lock();
    for (const LapSourceRef& ref : {cloud, other_lap}) {
        EXPECT_EQ(build_local_companion(*lock, r, ref, budget()).error(), LapReadFailure::invalid_data);
    }
    telemetry::ReadBudget cancelled = budget();
    // Cancelled before the call, with the request and the source otherwise valid, so the budget
    // alone explains the failure.
    cancelled.cancel.cancel();
    EXPECT_EQ(build_local_companion(*lock, r, source(r), cancelled).error(), LapReadFailure::cancelled);
}

}  // namespace
}  // namespace zv::sync
