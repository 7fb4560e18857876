// The upload state of setup snapshots: deferral and the terminal mark, each
// keyed by id and owner, the upload queue's selection and its row mapping.

#include "storage/uploads/setup_snapshot_sync.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::Cells;

constexpr std::string_view kOwner = "owner-a";
// Filler of 64 hex digits, not the digest of the blob that snapshot() stores.
const std::string kHash(64, 'a');

// Each test seeds rows with snapshot(), runs one or more of the upload state functions and
// compares row_text() with the full expected state, so a column changed by mistake shows up as
// well as one left unchanged.
class SetupSnapshotSync : public ::testing::Test {
protected:
    void SetUp() override {
        // Uploaded, owned by owner-a and in "prod": what the queue asks of a snapshot's session.
        // The sessions added in the queue test each break one of these.
        db.session("s1", {{"is_synced", std::int64_t{1}}, {"owner_user_id", "owner-a"}, {"owner_environment", "prod"}});
    }
    // A pending row of kOwner with a 3-byte blob (or none); `cells` add or override.
    void snapshot(const std::string& id, const Cells& cells = {}, bool with_blob = true) {
        // The id must be one character and one digit, because the digit completes the seconds of
        // created_at: "a3" is created at 00:00:03. The defaults include two errors, an error text
        // and a retry time, so that a test can tell which of them a call keeps and which it
        // clears.
        db.insert("setup_snapshots", testing::merged({{"id", id},
                                                      {"session_id", "s1"},
                                                      {"owner_user_id", std::string(kOwner)},
                                                      {"source_run_id", "run-" + id},
                                                      {"sim", "iracing"},
                                                      {"channel", "ibt"},
                                                      {"mapping_diagnostics_json", "{}"},
                                                      {"parse_status", "partial"},
                                                      {"sync_error_count", std::int64_t{2}},
                                                      {"next_retry_at", "2025-01-01T00:00:00+00:00"},
                                                      {"last_sync_error", "earlier"},
                                                      {"captured_at", "c"},
                                                      {"created_at", "2025-01-01T00:00:0" + id.substr(1) + "+00:00"},
                                                      {"updated_at", "u"}},
                                                     cells));
        // The blob and its facts go in together, as the table's check wants.
        if (with_blob) {
            // The literal holds three bytes, matching the size of 3. Without a blob this update is
            // skipped, and the row stands for one that the queue must pass over.
            db.exec("UPDATE setup_snapshots SET raw_snapshot_gzip = x'1f8b08', raw_snapshot_hash = '" + kHash +
                    "', raw_snapshot_size_bytes = 3 WHERE id = '" + id + "'");
        }
    }
    std::string row_text(const std::string& id) {
        // The fields are state, error count, last error, last attempt, next retry and update time.
        // Nullable columns are coalesced to '-', as a single NULL would turn the whole joined text
        // into NULL.
        return db.value<std::string>(
            "SELECT sync_state || '|' || sync_error_count || '|' || coalesce(last_sync_error, '-') || '|' || "
            "coalesce(last_sync_attempt_at, '-') || '|' || coalesce(next_retry_at, '-') || '|' || updated_at "
            "FROM setup_snapshots WHERE id = '" + id + "'");
    }

    // Its clock reads 2025-01-01T00:00:00+00:00, which is the time the expected rows show after a
    // call that is given db.clock.
    testing::SeededDatabase db;
};

TEST_F(SetupSnapshotSync, DeferralAcceptsOnlyTheOutdatedClientStateOfTheOwnersRow) {
    snapshot("a1");
    const std::string before = row_text("a1");
    // The owner and id match here, so the refusal comes from the state argument alone.
    auto wrong_state = set_setup_snapshot_deferred(db.db(), "a1", kOwner, "pending", db.clock);
    ASSERT_FALSE(wrong_state);
    EXPECT_EQ(wrong_state.error(),
              DatabaseError::other(OtherErrorKind::invalid_parameter, "invalid setup snapshot deferred state"));
    // A wrong owner gives the same no_row error as an unknown id. The row must also be unchanged
    // after both refusals, which the comparison with `before` proves.
    auto other_owner = set_setup_snapshot_deferred(db.db(), "a1", "owner-b", kSetupSnapshotDeferredState, db.clock);
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error().other_error()->kind, OtherErrorKind::no_row);
    EXPECT_EQ(row_text("a1"), before);

    ASSERT_TRUE(set_setup_snapshot_deferred(db.db(), "a1", kOwner, kSetupSnapshotDeferredState, db.clock));
    // Deferral drops the last error and the retry time but keeps the error count of 2; updated_at
    // moves from "u" to the clock's time.
    EXPECT_EQ(row_text("a1"), "deferred_client_outdated|2|-|-|-|2025-01-01T00:00:00+00:00");
}

TEST_F(SetupSnapshotSync, RearmingWakesOnlyTheOwnersDeferredRows) {
    const Cells deferred{{"sync_state", std::string(kSetupSnapshotDeferredState)}};
    snapshot("a1", deferred);
    snapshot("a2");
    snapshot("a3", testing::merged(deferred, {{"owner_user_id", "owner-b"}}));
    const std::string pending = row_text("a2");
    const std::string other = row_text("a3");

    // The result is the number of rows woken. Unlike deferral, rearming resets the error count,
    // here from 2 to 0. Row a2 was already pending, so it keeps its count, its error and its retry
    // time, and a3 belongs to another owner.
    EXPECT_EQ(rearm_deferred_setup_snapshots(db.db(), kOwner, db.clock), 1);
    EXPECT_EQ(row_text("a1"), "pending|0|-|-|-|2025-01-01T00:00:00+00:00");
    EXPECT_EQ(row_text("a2"), pending);
    EXPECT_EQ(row_text("a3"), other);
}

TEST_F(SetupSnapshotSync, TerminalMarkKeepsTheErrorCountAndClearsTheRetryTime) {
    snapshot("a1");
    auto other_owner = mark_setup_snapshot_failed_terminal(db.db(), "a1", "owner-b", "boom", db.clock);
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error().other_error()->kind, OtherErrorKind::no_row);
    auto missing = mark_setup_snapshot_failed_terminal(db.db(), "zz", kOwner, "boom", db.clock);
    EXPECT_FALSE(missing);

    ASSERT_TRUE(mark_setup_snapshot_failed_terminal(db.db(), "a1", kOwner, "boom", db.clock));
    // The reason replaces "earlier", the attempt time is filled from the clock and the retry time
    // becomes NULL, while the count stays at 2.
    EXPECT_EQ(row_text("a1"),
              "failed_terminal|2|boom|2025-01-01T00:00:00+00:00|-|2025-01-01T00:00:00+00:00");
}

TEST_F(SetupSnapshotSync, TheQueueHoldsTheAccountsDueRowsOfUploadedSessionsOldestFirst) {
    // This session has not been uploaded yet, so its snapshot a6 has to wait for it.
    db.session("s-waiting", {{"owner_user_id", "owner-a"}, {"owner_environment", "prod"}});
    db.session("s-staging", {{"is_synced", std::int64_t{1}}, {"owner_user_id", "owner-a"},
                             {"owner_environment", "staging"}});
    // A NULL retry time means due at once. The earlier created_at puts a3 ahead of a1 and a2,
    // which shows that the order follows the creation time and not the id.
    snapshot("a3", {{"next_retry_at", nullptr}, {"created_at", "2025-01-01T00:00:00+00:00"}});
    // A row waiting for cleanup shares the queue with the pending ones.
    snapshot("a1", {{"sync_state", "delete_pending"}});
    // The retry time equals the time passed to the query below, so the limit is inclusive: a row
    // is due at that very second, and a4, one second later, is not.
    snapshot("a2", {{"next_retry_at", "2025-01-01T00:00:00+00:00"}});
    snapshot("a4", {{"next_retry_at", "2025-01-01T00:00:01+00:00"}});  // not yet due
    // From here each row fails one condition: another owner, a session not uploaded, a session of
    // another environment, a state that is already synced, and no blob.
    snapshot("a5", {{"owner_user_id", "owner-b"}});
    snapshot("a6", {{"session_id", "s-waiting"}});
    snapshot("a7", {{"session_id", "s-staging"}});
    snapshot("a8", {{"sync_state", "synced"}});
    snapshot("a9", {}, false);

    // The limit of 10 is above the number of due rows, so the conditions alone decide what comes
    // back; the second query below tests the limit itself.
    auto queue = queued_setup_snapshots(db.db(), kOwner, "prod", "2025-01-01T00:00:00+00:00", 10);
    ASSERT_TRUE(queue) << queue.error().text();
    std::vector<std::string> ids;
    for (const QueuedSetupSnapshot& q : *queue) ids.push_back(q.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a3", "a1", "a2"}));
    // Index 1 is a1, the delete_pending row, and not the head of the queue, which is a3. Its unset
    // fingerprint_version must arrive as an empty optional.
    const QueuedSetupSnapshot& first = (*queue)[1];
    EXPECT_EQ(first.raw_snapshot_gzip, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08}));
    EXPECT_EQ(first.sync_state, "delete_pending");
    EXPECT_EQ(first.sync_error_count, 2);
    EXPECT_FALSE(first.fingerprint_version);

    auto limited = queued_setup_snapshots(db.db(), kOwner, "prod", "2025-01-01T00:00:00+00:00", 2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 2U);
}

TEST_F(SetupSnapshotSync, UploadWritesAreGuardedByTheObjectKey) {
    snapshot("a1");
    const auto key_text = [&] {
        return db.value<std::string>(
            "SELECT coalesce(raw_snapshot_object_key, '-') || '|' || coalesce(materialized_at, '-') || '|' || "
            "coalesce(synced_at, '-') FROM setup_snapshots WHERE id = 'a1'");
    };
    // True just for a failure of kind no_row; a success gives false, because `!r` is tested before
    // the error is read.
    const auto no_row = [](const Result<void>& r) { return !r && r.error().other_error()->kind == OtherErrorKind::no_row; };
    // Nothing to mark without a stored object.
    EXPECT_TRUE(no_row(mark_setup_snapshot_synced(db.db(), "a1", kOwner, "t1")));
    EXPECT_TRUE(no_row(mark_setup_snapshot_cleanup_pending(db.db(), "a1", kOwner, "t1", "t9")));

    // The times t1 to t9 are plain labels that the functions store as given, so each expected row
    // shows which call wrote which column. The key has to be recorded first, since both marks
    // above are refused without it.
    ASSERT_TRUE(record_setup_snapshot_object_key(db.db(), "a1", kOwner, "u/setup-snapshots/a1.json.gz", "t1"));
    // The same key again keeps the first materialisation time; another key is refused.
    ASSERT_TRUE(record_setup_snapshot_object_key(db.db(), "a1", kOwner, "u/setup-snapshots/a1.json.gz", "t2"));
    EXPECT_TRUE(no_row(record_setup_snapshot_object_key(db.db(), "a1", kOwner, "other", "t2")));
    EXPECT_EQ(key_text(), "u/setup-snapshots/a1.json.gz|t1|-");
    // The repeated call still moved updated_at to t2. Recording a key also clears the seeded error
    // and retry time but leaves the count at 2.
    EXPECT_EQ(row_text("a1"), "pending|2|-|-|-|t2");

    ASSERT_TRUE(schedule_setup_snapshot_retry(db.db(), "a1", kOwner, "why", "t3", "t4"));
    // A retry adds one error, from 2 to 3, and takes two times: t3 for the attempt and the update,
    // t4 for the next try.
    EXPECT_EQ(row_text("a1"), "pending|3|why|t3|t4|t3");
    ASSERT_TRUE(mark_setup_snapshot_cleanup_pending(db.db(), "a1", kOwner, "t5", "t6"));
    // A failed cleanup adds an error too, from 3 to 4, and writes its own fixed error text, since
    // the call takes no reason.
    EXPECT_EQ(row_text("a1"), "delete_pending|4|setup snapshot cleanup failed|t5|t6|t5");
    ASSERT_TRUE(mark_setup_snapshot_cleared(db.db(), "a1", kOwner, "gone", "t7"));
    // Clearing ends the row's life in the queue: the state is terminal, the retry time goes and
    // the count stays at 4. The object key and its materialisation time are emptied with it.
    EXPECT_EQ(row_text("a1"), "failed_terminal|4|gone|t7|-|t7");
    EXPECT_EQ(key_text(), "-|-|-");

    snapshot("a2");
    ASSERT_TRUE(record_setup_snapshot_object_key(db.db(), "a2", kOwner, "k2", "t1"));
    // The key alone is not enough, as the owner must match as well.
    EXPECT_TRUE(no_row(mark_setup_snapshot_synced(db.db(), "a2", "owner-b", "t8")));
    ASSERT_TRUE(mark_setup_snapshot_synced(db.db(), "a2", kOwner, "t8"));
    EXPECT_EQ(row_text("a2"), "synced|2|-|-|-|t8");
}

TEST_F(SetupSnapshotSync, TheRowMappingIsStrictAboutStorageClasses) {
    snapshot("a1");
    // The order matters because the mapping reads by position. The numbers used below are indexes
    // into this list: 5 is the blob, 18 mapping_coverage, 20 exact_eligible and 27
    // sync_error_count.
    const std::vector<std::string> columns{
        "id", "session_id", "source_run_id", "sim", "channel", "raw_snapshot_gzip", "raw_snapshot_hash",
        "raw_snapshot_size_bytes", "raw_snapshot_object_key", "algorithm", "fingerprint_version",
        "fingerprint_sha256", "car_key", "variant_key", "value_space", "canonical_vector_json", "adapter_id",
        "adapter_version", "mapping_coverage", "mapping_diagnostics_json", "exact_eligible", "update_count",
        "is_potentially_mixed", "parse_status", "parse_error_code", "captured_at", "sync_state", "sync_error_count"};
    // The row with one column replaced by `expression`.
    const auto mapped = [&](std::size_t column, const std::string& expression) {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i > 0 ? ", " : "") + (i == column ? expression : columns[i]);
        }
        auto stmt = db.db().prepare(sql + " FROM setup_snapshots");
        // The statement must stand on a row before the mapping reads its columns. `stmt` is tested
        // first, so a failed prepare is not stepped.
        EXPECT_TRUE(stmt && *stmt->step());
        return map_queued_setup_snapshot_row(*stmt);
    };
    // An integer is accepted where a real is expected: 1 reads as 1.0.
    auto integer_coverage = mapped(18, "1");
    ASSERT_TRUE(integer_coverage) << integer_coverage.error().text();
    EXPECT_EQ(integer_coverage->mapping_coverage, 1.0);
    // A flag need not be exactly 1; 7 reads as true.
    auto flags = mapped(20, "7");
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->exact_eligible);

    // SQLite itself would convert the text '3' to the number 3 on request. The mapping has to
    // refuse it instead, as it does text in place of the blob or the coverage, and NULL in the id
    // or the error count.
    for (const auto& [column, expression] : std::vector<std::pair<std::size_t, std::string>>{
             {5, "hex(raw_snapshot_gzip)"}, {0, "NULL"}, {7, "'3'"}, {18, "'1.0'"}, {27, "NULL"}}) {
        auto refused = mapped(column, expression);
        ASSERT_FALSE(refused) << columns[column];
        EXPECT_EQ(refused.error().other_error()->kind, OtherErrorKind::wrong_column_type) << columns[column];
    }
}

}  // namespace
}  // namespace zv::storage
