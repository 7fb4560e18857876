// The local checks before a stored lap is served: removed in the cloud within
// the scope's rows, the sync states of a session and its lap, and a local
// lap's blob against the digest the request expects.

#include "history/lap_read_queries.hpp"

#include "core/hash.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using telemetry::LapReadFailure;

// Two different accounts: one comes to own the stored session, the other must not see it.
const core::Uuid kQueryOwner = *core::parse_uuid("4d3c2b1a-0f9e-4d8c-9b7a-695847362514");
const core::Uuid kQueryStranger = *core::parse_uuid("9a8b7c6d-5e4f-4321-8fed-cba987654321");

// Stores one practice session in a fresh database and keeps the ids of that session and its first
// lap. Tests then edit the rows with plain SQL and call the queries through helpers that take the
// database lock for each call.
class LapReadQueriesTest : public ::testing::Test {
protected:
    LapReadQueriesTest() {
        auto opened = test::open_fresh_database(dir.path());
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
        // The lock lasts until the constructor returns, so the helpers can take it afterwards.
        auto lock = database->lock();
        stored = test::store_practice_session(*lock, 2, "Spa", journal);
        session = *core::parse_uuid(stored.session_id);
        lap = *core::parse_uuid(stored.lap_ids[0]);
    }

    // Gives each call its own uncancelled budget with an hour left, so a failure comes from the
    // rows or the arguments and not from the budget.
    static telemetry::ReadBudget open_budget() {
        return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + 1h, .clock = nullptr};
    }
    // The default environment carries a suffix after the colon, while the rows below store the
    // plain word production. The ownership test relies on the two matching.
    static core::OwnerScope scope_of(std::optional<core::Uuid> owner, std::string environment = "production:abc") {
        return core::OwnerScope{.environment = std::move(environment),
                                .workspace_id = *core::parse_uuid("1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9"),
                                .account_epoch = 2,
                                .owner_id = owner};
    }
    // Holds the lock for this one statement; it is released before the next helper runs.
    void sql(const std::string& statement) { ASSERT_TRUE(database->lock()->execute(statement)) << statement; }
    // Hashes the bytes actually stored, so the expected digest follows the support code's blob
    // instead of a fixed constant.
    std::string blob_digest() {
        auto blob = database->lock()->query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1",
                                                                             stored.lap_ids[0]);
        if (!blob) throw std::runtime_error(blob.error().text());
        return core::sha256_hex(*blob);
    }

    // Passing no lap id asks about the session row alone.
    std::expected<bool, LapReadFailure> tombstoned(std::optional<core::Uuid> lap_id, const core::OwnerScope& scope) {
        auto lock = database->lock();
        return is_session_or_lap_tombstoned(*lock, session, lap_id, scope, open_budget());
    }
    std::expected<bool, LapReadFailure> sync_states() {
        auto lock = database->lock();
        return read_session_lap_sync_states(*lock, session, lap, open_budget());
    }
    // The default simulator is the one the stored session is accepted with; a test passes another
    // to provoke a mismatch.
    std::expected<void, LapReadFailure> verify(std::string_view digest,
                                               core::SimulatorKind sim = core::SimulatorKind::iracing) {
        auto lock = database->lock();
        return verify_local_lap_blob(*lock, session, lap, sim, digest, open_budget());
    }

    // Members are destroyed in reverse order, so the database closes before its directory goes
    // away. Keep the directory declared first.
    test::TempDir dir;
    storage::SessionIdentityJournal journal;
    std::optional<storage::LocalDatabase> database;
    test::StoredPractice stored;
    core::Uuid session;
    core::Uuid lap;
};

TEST_F(LapReadQueriesTest, TombstonesAreSeenOnlyThroughTheScopesOwnRows) {
    EXPECT_EQ(tombstoned(lap, scope_of(std::nullopt)), false);
    // The value 2 marks a row as removed in the cloud. The lap's mark counts even though its
    // session is not marked.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_EQ(tombstoned(lap, scope_of(std::nullopt)), true);
    // Without a lap id only the session row itself counts.
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(std::nullopt)), false);
    sql("UPDATE sessions SET is_synced=2");
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(std::nullopt)), true);

    // Once the session has an owner, the scope must name that owner and the same environment. The
    // same removed row then yields true for the owner, and false for no owner, for another account
    // and for staging.
    sql("UPDATE sessions SET owner_user_id='" + kQueryOwner.to_string() + "', owner_environment='production'");
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(kQueryOwner)), true);
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(std::nullopt)), false);
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(kQueryStranger)), false);
    EXPECT_EQ(tombstoned(std::nullopt, scope_of(kQueryOwner, "staging:abc")), false);
}

TEST_F(LapReadQueriesTest, SyncStatesOfTheSessionAndItsLap) {
    EXPECT_EQ(sync_states(), false);
    sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_EQ(sync_states(), true);
    // An unexpected state is an error, not a false: reading 3 as "not removed" would let bad data
    // pass.
    sql("UPDATE laps SET is_synced=3 WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_EQ(sync_states().error(), LapReadFailure::invalid_data);
    // The lambda ends the lock's life before the next statement takes it again.
    const test::StoredPractice other = [this] {
        auto lock = database->lock();
        return test::store_practice_session(*lock, 1, "Monza", journal);
    }();
    // The state goes back to 0 so that the remaining cause of failure is that the lap now belongs
    // to another session.
    sql("UPDATE laps SET is_synced=0, session_id='" + other.session_id + "' WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_EQ(sync_states().error(), LapReadFailure::invalid_data);
    // With both rows gone there is nothing marked as removed, so the answer is false and not an
    // error.
    sql("DELETE FROM laps");
    sql("DELETE FROM sessions");
    EXPECT_EQ(sync_states(), false);
    auto lock = database->lock();
    // The same id for session and lap is refused as invalid. Two distinct ids gave false on these
    // same empty tables, so the cause is the arguments.
    EXPECT_EQ(read_session_lap_sync_states(*lock, session, session, open_budget()).error(), LapReadFailure::invalid_data);
}

TEST_F(LapReadQueriesTest, TheStoredBlobMustHaveTheExpectedDigest) {
    const std::string digest = blob_digest();
    EXPECT_TRUE(verify(digest));
    std::string upper = digest;
    // The cast to unsigned char is required because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The same digest in upper case is a malformed request, whereas a well-formed digest of other
    // bytes means the content changed. Callers can tell the two apart.
    EXPECT_EQ(verify(upper).error(), LapReadFailure::invalid_data);
    EXPECT_EQ(verify(std::string(64, 'a')).error(), LapReadFailure::content_changed);
    EXPECT_EQ(verify(digest, core::SimulatorKind::lmu).error(), LapReadFailure::invalid_data);

    // The digest is still right here, so the removed mark alone must stop the read. It is reset
    // afterwards so that the next failure can only come from the blob.
    sql("UPDATE sessions SET is_synced=2");
    EXPECT_EQ(verify(digest).error(), LapReadFailure::tombstoned);
    sql("UPDATE sessions SET is_synced=0");

    // An empty blob counts as missing, not as changed content, although its digest differs too.
    sql("UPDATE laps SET telemetry_blob=X'' WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_EQ(verify(digest).error(), LapReadFailure::blob_missing);
}

// 8 x 1024 x 1024 is 8388608. A blob of that size passes with its true digest, and one byte more
// is refused.
TEST_F(LapReadQueriesTest, TheBlobLimitIsEightMebibytesExactly) {
    sql("UPDATE laps SET telemetry_blob=zeroblob(8388608) WHERE id='" + stored.lap_ids[0] + "'");
    EXPECT_TRUE(verify(core::sha256_hex(std::vector<std::uint8_t>(8'388'608, 0))));
    sql("UPDATE laps SET telemetry_blob=zeroblob(8388609) WHERE id='" + stored.lap_ids[0] + "'");
    // The digest is wrong as well, so getting too_large and not content_changed shows that the
    // size is judged first.
    EXPECT_EQ(verify(std::string(64, 'a')).error(), LapReadFailure::too_large);
}

// With an open budget this wrong digest gives content_changed. With a cancelled one the caller
// must learn that the check was stopped, not that the lap is bad.
TEST_F(LapReadQueriesTest, AnEndedBudgetIsNeverAVerdict) {
    telemetry::ReadBudget cancelled = open_budget();
    cancelled.cancel.cancel();
    auto lock = database->lock();
    EXPECT_EQ(verify_local_lap_blob(*lock, session, lap, core::SimulatorKind::iracing, std::string(64, 'a'), cancelled)
                  .error(),
              LapReadFailure::cancelled);
    EXPECT_EQ(read_session_lap_sync_states(*lock, session, lap, cancelled).error(), LapReadFailure::cancelled);
}

}  // namespace
}  // namespace zv::history
