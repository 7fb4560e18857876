// The full sync verification against the stand-in backend: batches as sent,
// the one lenient reading of the reply, tombstones for cloud deletions, the
// orphan record with its dismissals, and the refusals and cancellations. The
// quick check: the account's count against the cloud's, its skip, refusals
// and failures.

#include "sync/cycle/full_verification.hpp"

#include "storage/sessions/deletion_marks.hpp"
#include "storage/uploads/orphan_ledger.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::sync::full_verification_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kUserId;
using testing::ServiceHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kUsableToken = testing::kLongLivedToken;
const std::string kVerifyPath(kVerifySyncPath);

// The ids one recorded request asked about, in the order sent. at() throws when the body has no
// "session_ids", so a request of another shape fails the test instead of reading as an empty
// batch.
std::vector<std::string> asked_ids(const test::RecordedRequest& seen) {
    return core::Json::parse(seen.body).at("session_ids").get<std::vector<std::string>>();
}

// Gives a test a signed-in account on a migrated database in its own temporary folder. The helpers
// reach the database through the service's own lock and hold it only until they return, so no
// helper still holds it when a verification starts.
class FullVerificationTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kUsableToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // Uploaded sessions of the account, in row order.
    void synced(std::initializer_list<std::string> ids, const std::string& owner = kUserId) {
        // One insert per id keeps the row order equal to the order given, which the test of the
        // sent ids relies on. The values are pasted into the SQL text, so an id must not contain a
        // quote.
        for (const auto& id : ids) {
            exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                             "owner_user_id, owner_environment, is_synced) VALUES ('{}', 'T', 'C', 'Race', "
                             "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', 1);",
                             id, owner));
        }
    }
    // Reads the mark the tests judge by: 1 is an uploaded session, 2 a tombstone for one deleted
    // in the cloud. The result is dereferenced unchecked, so the row must exist.
    int sync_state(const std::string& id) {
        auto db = harness_.service->db.lock();
        return *db->query_value<int>("SELECT is_synced FROM sessions WHERE id = ?1", id);
    }
    // Puts an earlier record in place before a run. A failed ASSERT here leaves only this helper,
    // not the test that called it.
    void ledger(storage::OrphanInventoryRecord record) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::save_orphan_ledger(*db, kUserId, record));
    }
    // Tells two outcomes apart: nullopt means no record was ever saved for the account, while a
    // record with empty ids means a check ended without orphans. A failed load is reported as a
    // test failure and then reads as nullopt.
    std::optional<storage::OrphanInventoryRecord> stored_ledger() {
        auto db = harness_.service->db.lock();
        auto loaded = storage::load_orphan_ledger(*db, kUserId);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    // Takes the revision the user confirmed as an argument, so that a test can hand in one that
    // does not fit the present sign-in.
    std::expected<std::string, std::string> verify(std::string revision) {
        return harness_.run(run_full_sync_verification(*harness_.service, std::move(revision)));
    }
    // Reads the revision right before the run, so it belongs to whoever is signed in at that
    // moment and the account check passes.
    std::expected<std::string, std::string> verify() { return verify(harness_.confirmed_revision()); }

    // The order matters: harness_ is built from backend_ and from the folder's path, so it comes
    // last. It is then also destroyed first, while the server and the database folder still exist.
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(FullVerificationTest, AsksInBatchesOfTwoHundredWithSessionIds) {
    // The ids are padded to three digits, so s000 to s449 come in the same sequence by row and by
    // text. The batch borders checked below therefore hold for either order.
    std::string sql;
    for (int i = 0; i < 450; ++i) {
        sql += fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                           "owner_user_id, owner_environment, is_synced) VALUES ('s{:03}', 'T', 'C', 'Race', "
                           "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', 1);",
                           i, kUserId);
    }
    exec(sql);
    // The cloud holds everything it is asked about; the reply leaves "deleted" out.
    backend_.route_responder("POST", kVerifyPath, [](const test::RecordedRequest& seen) {
        // Echoing the asked ids back leaves no orphan in a batch, and the missing "deleted" has to
        // read as an empty list, not as a malformed reply.
        return FakeReply(200, core::Json{{"existing_ids", asked_ids(seen)}}.dump());
    });
    EXPECT_EQ(verify(), R"({"checked":450,"orphansFound":0,"orphansReset":0,"skippedBusy":false,"orphanSessionIds":[]})");
    const auto seen = backend_.requests_to("POST", kVerifyPath);
    // 450 ids make batches of 200, 200 and 50. The first takes s000 to s199, so the second has to
    // start at s200.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(asked_ids(seen[0]).size(), 200u);
    EXPECT_EQ(asked_ids(seen[1]).front(), "s200");
    EXPECT_EQ(asked_ids(seen[2]).size(), 50u);
    EXPECT_EQ(core::Json::parse(seen[0].body).size(), 1u);  // "session_ids" only
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kUsableToken);
    // A check without orphans still saves a record, which sets it apart from an account that was
    // never checked.
    ASSERT_TRUE(stored_ledger());
    EXPECT_TRUE(stored_ledger()->ids.empty());
}

// Covers the ways a session can be answered in one reply: "held" exists, "gone" is deleted, "both"
// is in the two lists, and "lost" and "lost2" are in neither, which makes them orphans.
// "not-asked" is a deletion for an id that was not in the request and must have no effect.
TEST_F(FullVerificationTest, RecordsOrphansAndMarksCloudDeletions) {
    synced({"held", "gone", "lost", "lost2", "both"});
    // A synced session of another owner on the same machine. It must be neither asked about nor
    // counted, which is why "checked" is 5 and not 6 below.
    synced({"theirs"}, "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f");
    // The earlier record lists two orphans, both dismissed. Only "lost" is an orphan again in this
    // run, so only its dismissal may survive; "earlier" has to drop out of both lists.
    ledger({{"lost", "earlier"}, {"lost", "earlier"}, "2025-01-01T00:00:00+00:00"});
    backend_.route("POST", kVerifyPath,
                   FakeReply(200, R"({"existing_ids":["held","both"],"deleted":["gone","both","not-asked"]})"));

    // Of the five asked, "held", "gone" and "both" are accounted for by the reply, which leaves
    // two orphans. They are reported in row order.
    EXPECT_EQ(verify(),
              R"({"checked":5,"orphansFound":2,"orphansReset":0,"skippedBusy":false,"orphanSessionIds":["lost","lost2"]})");
    EXPECT_THAT(asked_ids(backend_.requests_to("POST", kVerifyPath).at(0)),
                ElementsAre("held", "gone", "lost", "lost2", "both"));
    EXPECT_EQ(sync_state("gone"), 2);
    // A deletion outranks existence: an id found in both lists still becomes a tombstone.
    EXPECT_EQ(sync_state("both"), 2);
    EXPECT_EQ(sync_state("held"), 1);
    EXPECT_EQ(sync_state("lost"), 1);  // orphans stay as they are
    const auto stored = stored_ledger();
    ASSERT_TRUE(stored);
    EXPECT_THAT(stored->ids, ElementsAre("lost", "lost2"));
    EXPECT_THAT(stored->dismissed, ElementsAre("lost"));  // still an orphan: still dismissed
    // The time of the check is renewed even though one of the orphans was known before.
    EXPECT_NE(stored->checked_at, "2025-01-01T00:00:00+00:00");
}

TEST_F(FullVerificationTest, MarksLapsTheCloudDeletedWhileTheAccountMoved) {
    synced({"held"});
    // Two uploaded laps of one session that the cloud still holds. They differ only in the note
    // made for held-1 below, so a different outcome can come only from that note.
    exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, is_synced, "
         "is_valid) VALUES ('held-1', 'held', 1, 90000, '{}', '[]', 'x', 1, 1), "
         "('held-2', 'held', 2, 91000, '{}', '[]', 'x', 1, 1);");
    {
        // The inner block gives the database lock back before verify() runs on the same database.
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::note_lap_gone_from_cloud(*db, "held-1"));
    }
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["held"]})"));
    // The reply speaks of sessions only and names no lap, so the mark on held-1 cannot come from
    // it.
    ASSERT_TRUE(verify());
    auto db = harness_.service->db.lock();
    EXPECT_EQ(*db->query_value<int>("SELECT is_synced FROM laps WHERE id = 'held-1'"), 2);
    EXPECT_EQ(*db->query_value<int>("SELECT is_synced FROM laps WHERE id = 'held-2'"), 1);
}

// With nothing to ask, the run still succeeds and still replaces the record: an orphan that is no
// longer a synced session goes, and its dismissal goes with it. No request is spent on an empty
// batch.
TEST_F(FullVerificationTest, NoSyncedSessionEmptiesTheRecord) {
    ledger({{"a"}, {"a"}, "2025-01-01T00:00:00+00:00"});
    EXPECT_EQ(verify(), R"({"checked":0,"orphansFound":0,"orphansReset":0,"skippedBusy":false,"orphanSessionIds":[]})");
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(stored_ledger()->ids.empty());
    EXPECT_TRUE(stored_ledger()->dismissed.empty());
}

// A reply that cannot be used must leave both the sessions and the earlier record as they were.
// The session "a" and the ledger entry "old" are checked after each case, so a partial write would
// show at the case that caused it.
TEST_F(FullVerificationTest, ABadReplyChangesNothing) {
    synced({"a", "b"});
    ledger({{"old"}, {}, "2025-01-01T00:00:00+00:00"});
    struct Case {
        const char* what;
        FakeReply reply;
        const char* failure;
    };
    // The first case names "a" as deleted but lacks the required list. The deletion must not be
    // applied on its own: the reply counts as a whole or not at all. The texts also fix which
    // failures keep the reply's status and body and which become the request to log in again.
    const Case cases[] = {
        {"no existing_ids", FakeReply(200, R"({"deleted":["a"]})"),
         "Verify sync failed: API error: Failed to parse response: missing field `existing_ids`"},
        {"not JSON", FakeReply(200, "<html>", "text/html"), "Verify sync failed: API error: Failed to parse response: "},
        {"refused", FakeReply(500, "down", "text/plain"), "Verify sync failed: API error: Verify sync failed: 500 down"},
        {"token refused", FakeReply(401, R"({"error":"unauthorized"})"),
         "Verify sync failed: Token expired or invalid - please log in again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kVerifyPath, c.reply);
        const auto result = verify();
        ASSERT_FALSE(result);
        // Only the beginning is compared, because the parser's own wording follows "Failed to
        // parse response: ".
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.failure));
        EXPECT_EQ(sync_state("a"), 1);
        EXPECT_THAT(stored_ledger()->ids, ElementsAre("old"));
    }
    // The array form of the reply reads as the object form.
    backend_.route("POST", kVerifyPath, FakeReply(200, R"([["a"],["b"]])"));
    // Position takes the place of the field names: the first list is what exists, the second what
    // was deleted. So "a" is held, "b" becomes a tombstone, and neither is an orphan.
    EXPECT_EQ(verify(), R"({"checked":2,"orphansFound":0,"orphansReset":0,"skippedBusy":false,"orphanSessionIds":[]})");
    EXPECT_EQ(sync_state("b"), 2);
}

// Goes through the conditions that end a run before its first request. Offline is still in force
// when the sign-in is taken away, so the last answer also shows which of the two is looked at
// first.
TEST_F(FullVerificationTest, RefusesOrSkipsBeforeAskingTheCloud) {
    synced({"a"});
    // A revision that does not match the present sign-in is refused, so a confirmation given for
    // one account cannot start a run for another.
    EXPECT_EQ(verify("0:true"), std::unexpected(std::string(kAccountChangedBeforeConfirmation)));
    {
        // Claims the sync flag as a running sync would. Being busy is not an error: the call
        // succeeds with zero counts and skippedBusy set. The flag's former value is put back so
        // that the skip cannot stand in for the refusals below.
        auto flag = harness_.service->sync_in_progress().exchange(true);
        EXPECT_EQ(verify(),
                  R"({"checked":0,"orphansFound":0,"orphansReset":0,"skippedBusy":true,"orphanSessionIds":[]})");
        harness_.service->sync_in_progress().store(flag);
    }
    // Looping until the state flips keeps the test free of how many failures it takes to count as
    // offline.
    while (harness_.service->backend.connectivity->is_online()) {
        harness_.service->backend.connectivity->record_request_failure();
    }
    EXPECT_EQ(verify(), std::unexpected(std::string("Offline — cannot verify sync without connection.")));
    *harness_.service->state->signed_in_flag().write() = false;
    // The connection is still down here, so this text shows that the sign-in is checked before the
    // connection.
    EXPECT_EQ(verify(), std::unexpected(std::string("Not authenticated. Please sign in.")));
    EXPECT_TRUE(backend_.requests().empty());
}

// The reply would make "a" a tombstone and "b" an orphan. Because the account changes while the
// batch is under way, neither may be written.
TEST_F(FullVerificationTest, ASignInDuringABatchCancelsWithoutWriting) {
    synced({"a", "b"});
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":[],"deleted":["a"]})"));
    backend_.hold();
    // start() is used instead of run() because the test has to act while the verification waits.
    // The revision is taken now, so it is valid at the start and goes stale only with the sign-in
    // below.
    auto pending = harness_.start(run_full_sync_verification(*harness_.service, harness_.confirmed_revision()));
    // Waiting for the request to arrive puts the account switch after the checks made before
    // sending; without it the run might be refused earlier, with another text.
    ASSERT_TRUE(backend_.await_requests(1));
    harness_.sign_in(kUsableToken, "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f");
    backend_.release();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(std::string("Verify sync failed: Sync cancelled by user")));
    EXPECT_EQ(sync_state("a"), 1);
    // Not even an empty record is saved for the first account, so a cancelled run does not look
    // like a finished one.
    EXPECT_FALSE(stored_ledger());
}

// Takes over the sign-in, the seeding and the readers of the full verification's fixture and adds
// only the quick check, which needs no confirmed revision.
class SyncHealthTest : public FullVerificationTest {
protected:
    std::expected<std::string, std::string> check() { return harness_.run(run_sync_health_check(*harness_.service)); }
};

// Only the account's own rows with is_synced 1 count as local. "theirs" has another owner and
// "waiting" is not uploaded, so the local count is 5 out of seven rows.
TEST_F(SyncHealthTest, TheAccountsSyncedCountAgainstTheCloudsDecidesTheLowerBound) {
    synced({"a", "b", "c", "d", "e"});
    synced({"theirs"}, "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f");
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
         "owner_environment, is_synced) VALUES ('waiting', 'T', 'C', 'Race', 'x', 'x', '" +
         std::string(kUserId) + "', 'production', 0);");
    struct Case {
        const char* reply;
        const char* answer;
    };
    // The bound is the local count less the cloud's, never below zero: 5 against 0 gives 5, and 5
    // against 7 gives 0. More sessions in the cloud than here therefore still counts as a match.
    // Unknown fields are ignored, and [5] reads like {"count":5}.
    const Case cases[] = {
        {R"({"count":0})", R"({"localSynced":5,"remoteCount":0,"matches":false,"orphansAtLeast":5})"},
        {R"({"count":7,"note":"x"})", R"({"localSynced":5,"remoteCount":7,"matches":true,"orphansAtLeast":0})"},
        {R"([5])", R"({"localSynced":5,"remoteCount":5,"matches":true,"orphansAtLeast":0})"},
    };
    for (const Case& c : cases) {
        backend_.route("POST", kVerifyPath, FakeReply(200, c.reply));
        EXPECT_EQ(check(), c.answer) << c.reply;
    }
    const auto seen = backend_.requests_to("POST", kVerifyPath);
    ASSERT_EQ(seen.size(), 3u);
    // The request carries the mode alone and no session ids, unlike the batches of the full
    // verification at the same path.
    EXPECT_EQ(core::Json::parse(seen[0].body), core::Json::parse(R"({"mode":"count"})"));
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kUsableToken);
    EXPECT_EQ(sync_state("a"), 1);  // the quick check changes nothing
    EXPECT_FALSE(stored_ledger());
}

TEST_F(SyncHealthTest, RefusalsSkipsAndFailures) {
    synced({"a"});
    struct Case {
        const char* what;
        FakeReply reply;
        const char* failure;
    };
    // A reply in the full verification's form has no count and is refused, not read as zero, which
    // would report every local session as an orphan. A negative count is a parse failure as well.
    const Case cases[] = {
        {"no count", FakeReply(200, R"({"existing_ids":[]})"),
         "Verify sync failed: API error: Failed to parse response: missing field `count`"},
        {"count out of range", FakeReply(200, R"({"count":-1})"), "Verify sync failed: API error: Failed to parse response: "},
        {"refused", FakeReply(500, "down", "text/plain"),
         "Verify sync failed: API error: Verify sync count failed: 500 down"},
        {"token refused", FakeReply(401, R"({"error":"unauthorized"})"),
         "Verify sync failed: Token expired or invalid - please log in again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kVerifyPath, c.reply);
        const auto result = check();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.failure));
        // Signing in again gives each case the same start, whatever the refusal before it did to
        // the sign-in.
        harness_.sign_in(kUsableToken, kUserId);
    }
    // The cases above did reach the backend. Clearing its record lets the last line of the test
    // speak for the skip and the refusals only.
    backend_.forget_requests();
    harness_.service->sync_in_progress().store(true);
    // The skipped answer says that the counts match, with zeros on both sides, so a caller has to
    // read skippedBusy before it trusts the numbers.
    EXPECT_EQ(check(), R"({"localSynced":0,"remoteCount":0,"matches":true,"skippedBusy":true})");
    harness_.service->sync_in_progress().store(false);
    while (harness_.service->backend.connectivity->is_online()) {
        harness_.service->backend.connectivity->record_request_failure();
    }
    EXPECT_EQ(check(), std::unexpected(std::string("Offline")));
    *harness_.service->state->signed_in_flag().write() = false;
    // Still offline at this point, so the sign-in is checked first here too. The texts are shorter
    // than those of the full verification.
    EXPECT_EQ(check(), std::unexpected(std::string("Not authenticated")));
    EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace zv::sync::full_verification_testing
