// Corner generations: sealing a lap, what a re-seal keeps and changes, strict
// loading, and the checks on ids and account keys.

#include "storage/uploads/corner_generations.hpp"

#include "core/hash.hpp"
#include "processing_fixtures.hpp"
#include "storage/internal/schema.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {


// Checks what sealing a lap stores, and when sealing it again keeps the stored generation or
// replaces it. The fixture seeds a session and a lap but seals nothing, so a test begins without a
// generation and calls seal with a time it chooses. Changes made between two seals, to the lap,
// the session or the generation row itself, then show in the reloaded id, state, binding and
// times. The last tests give the loader values it must refuse and try the checks on ids and
// account keys.
bool invalid_data(const Result<void>& r) {
    return !r && r.error().other_error() && r.error().other_error()->kind == OtherErrorKind::invalid_data;
}

class CornerGenerations : public ::testing::Test {
protected:
    // A failed load is reported as a test failure and gives back a default row, so the calling
    // test can carry on instead of dereferencing nothing.
    CornerSnapshotRow load() {
        auto row = load_corner_snapshot(db.db(), lap);
        EXPECT_TRUE(row && *row) << (row ? "no generation" : row.error().text());
        return row && *row ? **row : CornerSnapshotRow{};
    }
    // A column name cannot be a bound parameter, so it is joined into the text, while the lap id
    // is bound. The column must hold text, as the result is dereferenced unchecked.
    std::string column(const std::string& name) {
        return *db.db().query_value<std::string>("SELECT " + name + " FROM corner_snapshots WHERE lap_id = ?1", lap);
    }
    void seal(std::string_view now) {
        auto sealed = seal_corner_snapshot(db.db(), lap, now);
        ASSERT_TRUE(sealed) << sealed.error().text();
    }

    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
    std::string lap = testing::insert_lap(db, session);
};

TEST_F(CornerGenerations, FirstSealIsAPendingGenerationOfTheBuild) {
    EXPECT_FALSE(*corner_snapshot_exists(db.db(), lap));
    EXPECT_FALSE(*load_corner_snapshot(db.db(), lap));
    seal("2025-01-01T00:00:00+00:00");
    EXPECT_TRUE(*corner_snapshot_exists(db.db(), lap));

    const CornerSnapshotRow row = load();
    // Builds again from the same lap, so a match shows that the stored texts and digests are those
    // of the current data.
    auto build = build_corner_snapshot(db.db(), lap);
    ASSERT_TRUE(build);
    EXPECT_TRUE(corner_snapshot_matches(row, *build));
    EXPECT_EQ(row.schema_version, 1);
    EXPECT_EQ(row.codec, kCornerSnapshotCodec);
    EXPECT_EQ(row.session_id, session);
    EXPECT_EQ(row.lap_id, lap);
    EXPECT_EQ(row.state, "pending");
    EXPECT_FALSE(row.invalidation_reason || row.owner_user_id || row.environment || row.expected_generation_id);
    EXPECT_TRUE(require_canonical_uuid(row.generation_id));
    EXPECT_EQ(row.source_metadata_sha256, core::sha256_hex(build->source_metadata_json));

    CornerSnapshotRow other = row;
    other.corner_snapshot_sha256 = std::string(64, '0');
    EXPECT_FALSE(corner_snapshot_matches(other, *build)) << "a stored digest must match its text";
    other = row;
    other.state = "invalidated";
    other.generation_id = "x";
    EXPECT_TRUE(corner_snapshot_matches(other, *build)) << "state and generation take no part";
}

TEST_F(CornerGenerations, ResealOfUnchangedDataWritesNothing) {
    seal("2025-01-01T00:00:00+00:00");
    const CornerSnapshotRow first = load();
    // With the state set to acked and a later time for the second seal, a rewrite would show in
    // either column.
    db.exec("UPDATE corner_snapshots SET state = 'acked'");
    seal("2025-01-02T00:00:00+00:00");
    EXPECT_EQ(load().generation_id, first.generation_id);
    EXPECT_EQ(column("state"), "acked");
    EXPECT_EQ(column("updated_at"), "2025-01-01T00:00:00+00:00");
}

TEST_F(CornerGenerations, ChangedOrInvalidatedSourceGetsANewUnboundGeneration) {
    seal("2025-01-01T00:00:00+00:00");
    const std::string owner = "6f1d2c3b-4a59-4687-9012-abcdef012345";
    db.exec("UPDATE corner_snapshots SET owner_user_id = '" + owner +
                  "', environment = 'prod', expected_generation_id = generation_id, expected_head_bound = 1");
    const CornerSnapshotRow bound = load();

    // A changed lap fires the fence trigger; the new payload differs too.
    db.exec("UPDATE laps SET summary = '{\"changed\":true}' WHERE id = '" + lap + "'");
    EXPECT_EQ(column("invalidation_reason"), "source_changed");
    seal("2025-01-03T00:00:00+00:00");
    const CornerSnapshotRow resealed = load();
    EXPECT_NE(resealed.generation_id, bound.generation_id);
    EXPECT_EQ(resealed.state, "pending");
    EXPECT_FALSE(resealed.invalidation_reason);
    EXPECT_FALSE(resealed.expected_generation_id);
    EXPECT_FALSE(resealed.expected_head_bound);
    // The account stays with the lap across generations, whereas the binding belonged to the
    // replaced one and is dropped.
    EXPECT_EQ(resealed.owner_user_id, owner);
    EXPECT_EQ(resealed.environment, "prod");
    EXPECT_EQ(column("created_at"), "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(column("updated_at"), "2025-01-03T00:00:00+00:00");

    // Invalidated with the same payload: still a new generation.
    db.exec("UPDATE corner_snapshots SET state = 'invalidated', invalidation_reason = 'source_changed'");
    seal("2025-01-04T00:00:00+00:00");
    EXPECT_NE(load().generation_id, resealed.generation_id);
    EXPECT_EQ(column("state"), "pending");
}

TEST_F(CornerGenerations, DeletedStaysDeleted) {
    db.exec("UPDATE sessions SET is_synced = 2");
    seal("2025-01-01T00:00:00+00:00");
    const CornerSnapshotRow first = load();
    EXPECT_EQ(first.state, "invalidated");
    EXPECT_EQ(first.invalidation_reason, "deleted");

    // Even once the session is back, only a restore clears the reason.
    db.exec("UPDATE sessions SET is_synced = 0");
    seal("2025-01-02T00:00:00+00:00");
    const CornerSnapshotRow second = load();
    EXPECT_EQ(second.invalidation_reason, "deleted");
    // An invalidated generation gets a new id on a re-seal even though the reason is carried over.
    EXPECT_NE(second.generation_id, first.generation_id);
}

TEST_F(CornerGenerations, LoadingIsStrict) {
    seal("t");
    // zeroblob(1048577) gives 2097154 hex digits, and swapping '00' for 'ab' keeps that length, 2
    // characters over 2 MiB. The loader refuses so long a text as a wrong column type.
    db.exec("UPDATE corner_snapshots SET corner_snapshot_json = replace(hex(zeroblob(1048577)), '00', 'ab')");
    auto too_long = load_corner_snapshot(db.db(), lap);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().other_error()->kind, OtherErrorKind::wrong_column_type);

    // The text is short again, so the integer is what gets refused: 4294967296 is 2^32, one past
    // the largest 32-bit unsigned value, and must not be cut to 0.
    db.exec("UPDATE corner_snapshots SET corner_snapshot_json = '[]', analysis_version = 4294967296");
    auto out_of_range = load_corner_snapshot(db.db(), lap);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().other_error()->kind, OtherErrorKind::out_of_range);
}

TEST_F(CornerGenerations, IdsAndAccountKeys) {
    // The first four spell an id in other ways: upper case, braces, a urn prefix and no hyphens.
    // Accepting them would let one id appear as several different texts.
    for (const char* id : {"6F1D2C3B-4A59-4687-9012-ABCDEF012345", "{6f1d2c3b-4a59-4687-9012-abcdef012345}",
                           "urn:uuid:6f1d2c3b-4a59-4687-9012-abcdef012345", "6f1d2c3b4a5946879012abcdef012345",
                           "00000000-0000-0000-0000-000000000000", ""}) {
        EXPECT_TRUE(invalid_data(require_canonical_uuid(id))) << id;
        auto checked = load_corner_snapshot_checked(db.db(), id);
        EXPECT_TRUE(!checked && checked.error().other_error()->kind == OtherErrorKind::invalid_data) << id;
    }
    EXPECT_TRUE(require_canonical_uuid("6f1d2c3b-4a59-1687-9012-abcdef012345")) << "any version";

    const std::string owner = "6f1d2c3b-4a59-4687-9012-abcdef012345";
    // An environment may have 256 characters; 257 is refused below.
    EXPECT_TRUE(validate_corner_generation_keys({owner, std::string(256, 'e')}));
    EXPECT_TRUE(validate_corner_generation_keys({owner, "prod_eu.1:a-b"}));
    EXPECT_TRUE(invalid_data(validate_corner_generation_keys({owner, std::string(257, 'e')})));
    // Underscore, dot, colon and hyphen pass in the key above, while a slash does not.
    EXPECT_TRUE(invalid_data(validate_corner_generation_keys({owner, "prod/eu"})));
    EXPECT_TRUE(invalid_data(validate_corner_generation_keys({owner, ""})));
    EXPECT_TRUE(invalid_data(validate_corner_generation_keys({"6F1D2C3B-4A59-4687-9012-ABCDEF012345", "prod"})));
}

}  // namespace
}  // namespace zv::storage
