// The guarded transitions of a corner generation: adopt, bind, acknowledge,
// rotate and regenerate, each answering false (or none) and writing nothing
// when a guard no longer holds.

#include "storage/uploads/corner_generation_transitions.hpp"

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zv::storage {
namespace {

// Takes a sealed corner generation through its guarded transitions and checks both the answers and
// what is left in the database. The fixture seals a lap with one corner, so a test starts from a
// pending generation without an owner. The usual path is adopt, then bind to an expected
// generation or to nothing, then acknowledge; rotation also works on a bound generation, and
// regeneration starts again with an unbound one. A refused guard is a false or empty value inside
// a successful result, while a malformed id is an error, which invalid_data recognises.
const AccountScope kMine{"6f1d2c3b-4a59-4687-9012-abcdef012345", "prod"};
const AccountScope kOther{"7a2e3d4c-5b6a-4798-8123-bcdef0123456", "prod"};
const StillCurrent kCurrent = [] { return true; };
const StillCurrent kGone = [] { return false; };

bool invalid_data(const auto& result) {
    return !result && result.error().other_error() &&
           result.error().other_error()->kind == OtherErrorKind::invalid_data;
}

class CornerTransitions : public ::testing::Test {
protected:
    void SetUp() override {
        db.corner(core::new_uuid_v4().to_string(), session, lap);
        auto sealed = seal_corner_snapshot(db.db(), lap, "2025-01-01T00:00:00+00:00");
        ASSERT_TRUE(sealed) << sealed.error().text();
    }
    // Reads the row afresh on each call, so identity() follows changes made in between. The two
    // dereferences pass over the error and the no-generation case, so a generation must exist.
    CornerSnapshotRow row() { return **load_corner_snapshot(db.db(), lap); }
    GenerationKey identity() { return GenerationKey::of(row()); }
    void own(const AccountScope& scope) {
        ASSERT_TRUE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, scope));
    }
    // Binds to no expected generation; own() has to come first because a bind without an owner is
    // refused.
    void own_and_bind() {
        own(kMine);
        ASSERT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));
    }
    // Counts the rows changed on this connection, by triggers too, and does not go back on a
    // rollback. An unchanged count thus shows that no row was changed, even briefly.
    std::int64_t writes() { return sqlite3_total_changes64(db.db().handle()); }
    // Puts the lap's flag before its corners': "00" while both wait, "11" once both are uploaded.
    // It relies on there being one lap and one corner.
    std::string lap_and_corners_synced() {
        return db.value<std::string>("SELECT (SELECT is_synced FROM laps) || group_concat(is_synced) FROM "
                                     "session_corners");
    }

    testing::SeededDatabase db;
    core::FakeClock clock;
    std::string session = testing::insert_session(db);
    std::string lap = testing::insert_lap(db, session);
};

TEST_F(CornerTransitions, AdoptGivesAnUnownedGenerationToTheAccount) {
    EXPECT_TRUE(invalid_data(adopt_corner_snapshot_owner(db.db(), "not-a-uuid", row().generation_id, kMine)));
    EXPECT_TRUE(invalid_data(adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, {"someone", "prod"})));
    EXPECT_FALSE(*adopt_corner_snapshot_owner(db.db(), lap, core::new_uuid_v4().to_string(), kMine));

    own(kMine);
    EXPECT_EQ(row().owner_user_id, kMine.owner);
    EXPECT_EQ(row().environment, kMine.environment);
    const std::int64_t before = writes();
    EXPECT_TRUE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, kMine)) << "already ours";
    EXPECT_EQ(writes(), before);
    EXPECT_FALSE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, kOther));
    EXPECT_FALSE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, {kMine.owner, "staging"}));

    // The owner is cleared as well, so that the invalidated state alone can cause the refusal.
    db.exec("UPDATE corner_snapshots SET owner_user_id = NULL, environment = NULL, state = 'invalidated', "
            "invalidation_reason = 'source_changed'");
    EXPECT_FALSE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, kMine));
}

TEST_F(CornerTransitions, BindOnceToAnExpectationAndAnswerForItAfterwards) {
    const std::string expected = core::new_uuid_v4().to_string();
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, identity(), expected)) << "not owned yet";
    own(kMine);
    EXPECT_TRUE(invalid_data(bind_expected_generation(db.db(), kMine, identity(), "NOT-CANONICAL")));
    // The generation id still matches; one differing digest in the key is enough for a refusal.
    GenerationKey stale = identity();
    stale.decoded_sha256 = std::string(64, '0');
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, stale, expected));
    EXPECT_FALSE(*bind_expected_generation(db.db(), kOther, identity(), expected));

    EXPECT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), expected));
    EXPECT_EQ(row().expected_generation_id, expected);
    EXPECT_TRUE(row().expected_head_bound);
    const std::int64_t before = writes();
    EXPECT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), expected));
    EXPECT_EQ(writes(), before) << "the second bind writes nothing";
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, identity(), core::new_uuid_v4().to_string()));
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));

    // Bound to nothing: NULL with the bound flag, and a later bind to nothing agrees.
    db.exec("UPDATE corner_snapshots SET expected_generation_id = NULL, expected_head_bound = 0");
    EXPECT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));
    EXPECT_FALSE(row().expected_generation_id);
    // expected_generation_id is NULL both before a bind and after a bind to nothing, so this flag
    // is what tells them apart.
    EXPECT_TRUE(row().expected_head_bound);
    EXPECT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, identity(), expected));
}

TEST_F(CornerTransitions, ATransitionRefusesAGenerationThatNoLongerMatchesItsLap) {
    own(kMine);
    // Texts changed behind the generation's back (no fence trigger fires).
    db.exec("UPDATE corner_snapshots SET corner_snapshot_json = '[]', corner_snapshot_sha256 = '" +
            core::sha256_hex("[]") + "'");
    const std::int64_t before = writes();
    // The digest was replaced along with the text, so the two agree with each other; the refusal
    // comes from the mismatch with the lap. Even an adopt by the account that already owns the row
    // is refused.
    EXPECT_FALSE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));
    EXPECT_FALSE(*adopt_corner_snapshot_owner(db.db(), lap, row().generation_id, kMine));
    EXPECT_FALSE(*regenerate_corner_generation(db.db(), lap, kMine, clock));
    EXPECT_EQ(writes(), before);
}

TEST_F(CornerTransitions, AcknowledgeMarksTheLapAndItsCornersUploaded) {
    own(kMine);
    const std::int64_t before = writes();
    EXPECT_FALSE(*acknowledge_corner_generation(db.db(), kMine, identity(), kCurrent, clock)) << "not bound";
    EXPECT_EQ(writes(), before);

    ASSERT_TRUE(*bind_expected_generation(db.db(), kMine, identity(), std::nullopt));
    EXPECT_FALSE(*acknowledge_corner_generation(db.db(), kMine, identity(), kGone, clock));
    EXPECT_EQ(row().state, "pending");
    EXPECT_EQ(lap_and_corners_synced(), "00") << "an upload no longer current commits nothing";
    // Autocommit shows that the refused acknowledgement left no transaction open.
    EXPECT_TRUE(db.db().in_autocommit());

    db.exec("UPDATE laps SET sync_error_count = 3, last_sync_error = 'e'");
    EXPECT_TRUE(*acknowledge_corner_generation(db.db(), kMine, identity(), kCurrent, clock));
    EXPECT_EQ(row().state, "acked");
    EXPECT_EQ(lap_and_corners_synced(), "11");
    // The count 3 becomes 0 and the error 'e' becomes NULL, shown as '-', so the text reads "0-".
    EXPECT_EQ(db.value<std::string>("SELECT sync_error_count || coalesce(last_sync_error, '-') FROM laps"), "0-");
}

TEST_F(CornerTransitions, AcknowledgeNeedsTheLapStillWaiting) {
    own_and_bind();
    // A lap already marked uploaded is no longer waiting, so the generation and the corner must
    // stay as they were.
    db.exec("UPDATE laps SET is_synced = 1");
    EXPECT_FALSE(*acknowledge_corner_generation(db.db(), kMine, identity(), kCurrent, clock));
    EXPECT_EQ(row().state, "pending");
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM session_corners"), 0);
}

TEST_F(CornerTransitions, RegenerateGivesANewPendingGenerationToItsAccountOnly) {
    own(kMine);
    EXPECT_FALSE(*regenerate_corner_generation(db.db(), lap, kOther, clock));
    EXPECT_FALSE(*regenerate_corner_generation(db.db(), core::new_uuid_v4().to_string(), kMine, clock));

    // The start here is an acknowledged, bound generation: the regenerated one keeps the owner but
    // goes back to pending and loses the binding.
    db.exec("UPDATE corner_snapshots SET state = 'acked', expected_head_bound = 1");
    const std::string acked_id = row().generation_id;
    auto regenerated = regenerate_corner_generation(db.db(), lap, kMine, clock);
    ASSERT_TRUE(regenerated && *regenerated);
    EXPECT_EQ(**regenerated, row());
    EXPECT_NE(row().generation_id, acked_id);
    EXPECT_EQ(row().state, "pending");
    EXPECT_FALSE(row().expected_head_bound);
    EXPECT_EQ(row().owner_user_id, kMine.owner);
    EXPECT_EQ(db.value<std::string>("SELECT updated_at FROM corner_snapshots"), rfc3339_text(clock.wall_now()));
}

TEST_F(CornerTransitions, RotateGivesABoundGenerationANewIdAndKeepsTheBinding) {
    own_and_bind();
    const CornerSnapshotRow previous = row();
    const std::int64_t before = writes();
    EXPECT_FALSE(*rotate_corner_generation(db.db(), kMine, previous, previous.generation_id, kCurrent, clock));
    EXPECT_FALSE(*rotate_corner_generation(db.db(), kMine, previous, core::new_uuid_v4().to_string(), kGone, clock));
    // The caller's row is part of the guard: a binding that differs from the stored one is refused
    // although the id matches.
    CornerSnapshotRow other_binding = previous;
    other_binding.expected_generation_id = core::new_uuid_v4().to_string();
    EXPECT_FALSE(
        *rotate_corner_generation(db.db(), kMine, other_binding, core::new_uuid_v4().to_string(), kCurrent, clock));
    EXPECT_EQ(row(), previous);
    // Three attempts were refused, but the count rose by 1: the one with kGone changed its row
    // before the check and was rolled back, and rolled-back changes stay counted.
    EXPECT_EQ(writes() - before, 1) << "only the rolled-back attempt of the check that answered false";

    const std::string next = core::new_uuid_v4().to_string();
    EXPECT_TRUE(*rotate_corner_generation(db.db(), kMine, previous, next, kCurrent, clock));
    EXPECT_EQ(row().generation_id, next);
    EXPECT_TRUE(row().expected_head_bound);

    db.exec("UPDATE laps SET is_synced = 1");
    // row() carries the new id and the kept binding, so the uploaded lap is what makes this
    // attempt fail.
    EXPECT_FALSE(*rotate_corner_generation(db.db(), kMine, row(), core::new_uuid_v4().to_string(), kCurrent, clock));
    EXPECT_EQ(row().generation_id, next);
}

}  // namespace
}  // namespace zv::storage
