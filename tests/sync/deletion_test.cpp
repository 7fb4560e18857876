// Cloud deletions against the stand-in backend: a lap's or a session's rows
// and lap objects (a failed object delete queued as an orphan), the session
// delete that marks the session here first, the deletion of all of the
// account's data, and the paged deletion inventory.

#include "sync/account/deletion.hpp"

#include "storage/sessions/deletion_marks.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::sync {
namespace {

using test::FakeBackend;
using test::FakeReply;
using test::ObjectStoreFault;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

// Every test here starts signed in, so a missing sign-in cannot be the reason for a refusal. The
// tests route canned replies on backend_, run the deletion call to its end through harness_, then
// look at the outcome, the recorded requests and the orphan queue.
class DeletionTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }

    std::expected<DeleteSessionOutcome, SyncError> delete_session(const std::string& id) {
        // Reads the account epoch at the moment of the call, so the deletion sees the account it
        // was confirmed for. A test of an account switch has to keep an older epoch and call
        // delete_cloud_session itself.
        return harness_.run(
            delete_cloud_session(*harness_.service, id, harness_.service->backend.account_epoch.load()));
    }

    std::vector<std::string> orphan_rows() {
        auto db = harness_.service->db.lock();
        // Each row becomes one string of object key, user id and reason, in the order queued. In
        // SQL a NULL in any of the three makes the whole string NULL, which then shows up as "?".
        auto stmt = db->prepare("SELECT r2_key || ' ' || user_id || ' ' || reason FROM r2_orphan_queue ORDER BY id");
        std::vector<std::string> rows;
        while (stmt && stmt->step().value_or(false)) rows.push_back(stmt->get<std::string>(0).value_or("?"));
        // A statement that cannot be prepared gives an empty list and a step that fails ends the
        // list early, so the tests compare with the exact rows they expect.
        return rows;
    }

    // The order of these three members matters: harness_ is built from backend_ and from a
    // database in dir_, so both must exist before it. They are destroyed in reverse, the harness
    // first.
    test::TempDir dir_;
    FakeBackend backend_;
    ServiceHarness harness_{backend_, testing::migrated_database(dir_.path())};
};

TEST_F(DeletionTest, TheBackendsLapIdsAreRemovedOneByOneAndAFailureBecomesAnOrphan) {
    // This reply has no r2_cleanup_failures field, and that is what makes the client delete the
    // lap objects itself. The cases of the next test that carry the field lead to no object
    // request.
    backend_.route("POST", std::string(kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":["l1","l2","l3"],"laps_deleted":3})"));
    // Only one object request fails. The laps go in the order of lap_ids, so the failure hits l1,
    // while l2 and l3 still go through.
    backend_.fail_object_requests(1, ObjectStoreFault{403, std::nullopt, "<Error><Code>AccessDenied</Code></Error>"});

    auto outcome = delete_session("s1");
    ASSERT_TRUE(outcome) << fmt_sync_error(outcome.error());
    EXPECT_TRUE(outcome->deleted);
    // laps_deleted is the backend's own count of rows, while blobs_deleted counts the objects that
    // really went: three laps less the one refused makes 2. The failed object does not turn the
    // session delete into an error.
    EXPECT_EQ(outcome->laps_deleted, 3u);
    EXPECT_EQ(outcome->blobs_deleted, 2u);
    ASSERT_EQ(outcome->errors.size(), 1u);
    EXPECT_TRUE(outcome->errors[0].starts_with("R2 delete l1: ")) << outcome->errors[0];
    // The queued row keeps the object's full key, its owner and the reason, so the object left
    // behind can still be found once the cloud rows are gone.
    EXPECT_EQ(orphan_rows(), std::vector<std::string>{lap_object_key(kUserId, "l1") + " " + kUserId + " " +
                                                      std::string(storage::kOrphanDeleteSessionFailed)});
    const auto sent = backend_.requests_to("POST", std::string(kDeleteSessionPath));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"session_id":"s1"})");
    testing::expect_convention_headers(sent[0], "sb_publishable_key", kLongLivedToken);
}

TEST_F(DeletionTest, RepliesThatSettleTheObjectsOrRefuseTheDelete) {
    struct Case {
        const char* what;
        FakeReply reply;
        // Either the full outcome or the error. Fields left out of a designated initializer keep
        // their defaults, so the comparison also covers the counts a case does not mention.
        std::expected<DeleteSessionOutcome, SyncError> expected;
    };
    // With r2_cleanup_failures present the backend has dealt with the objects: 3 becomes one
    // pending message in errors, and 0 with two lap ids gives blobs_deleted 2. A 409 means blocked
    // only when its body tells of the foreign key; any other body is passed on in the text with
    // the status.
    const Case cases[] = {
        {"not found, cleanup pending", FakeReply(200, R"({"deleted":false,"lap_ids":[],"laps_deleted":0,"r2_cleanup_failures":3})"),
         DeleteSessionOutcome{.deleted = false, .errors = {"Cloud telemetry cleanup pending: 3 objects"}}},
        {"objects removed by the backend", FakeReply(200, R"({"deleted":true,"lap_ids":["a","b"],"laps_deleted":2,"r2_cleanup_failures":0})"),
         DeleteSessionOutcome{.deleted = true, .errors = {}, .laps_deleted = 2, .blobs_deleted = 2}},
        {"blocked by a foreign key", FakeReply(409, R"({"code":"FK_VIOLATION"})"),
         std::unexpected(SyncError(e::DeleteBlocked{}))},
        {"another conflict", FakeReply(409, "busy"),
         std::unexpected(SyncError(e::Api{"Failed to delete session: 409 Conflict busy"}))},
    };
    for (const Case& c : cases) {
        backend_.route("POST", std::string(kDeleteSessionPath), c.reply);
        EXPECT_EQ(delete_session("s"), c.expected) << c.what;
    }
    // Here laps_deleted is missing. That alone makes the reply unreadable, since the first test's
    // reply lacks r2_cleanup_failures too and is accepted.
    backend_.route("POST", std::string(kDeleteSessionPath), FakeReply(200, R"({"deleted":true,"lap_ids":[]})"));
    const auto unreadable = delete_session("s");
    ASSERT_FALSE(unreadable);
    // Only the start of the text is compared, because the rest is the parser's own message.
    const auto* api = std::get_if<e::Api>(&unreadable.error());
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->text.starts_with("Failed to parse delete response: ")) << api->text;
    // No reply asked for an object delete here.
    EXPECT_TRUE(backend_.requests_to("POST", FakeBackend::kPresignPath).empty());
}

TEST_F(DeletionTest, AnAccountSwitchBeforeTheCallCancelsIt) {
    // Taken before the second sign-in, like a confirmation given while the earlier sign-in still
    // held.
    const std::uint64_t confirmed = harness_.service->backend.account_epoch.load();
    // The same user and token sign in again, and that is enough to make the earlier epoch stale.
    // The check is on the epoch and not on the user id, and it comes before the first request.
    harness_.sign_in(kLongLivedToken, kUserId);
    auto outcome = harness_.run(delete_cloud_session(*harness_.service, "s", confirmed));
    EXPECT_EQ(outcome, std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(DeletionTest, ALapDeleteSucceedsEvenWhenItsObjectMustWaitAsAnOrphan) {
    backend_.route("POST", std::string(kDeleteLapPath), FakeReply(200, "{}"));
    // The backend has already accepted the lap delete when the object request fails. The result
    // must stay a success, with the object's key left in the queue.
    backend_.fail_object_requests(1, ObjectStoreFault{403, std::nullopt, "<Error><Code>AccessDenied</Code></Error>"});
    const auto done =
        harness_.run(delete_cloud_lap(*harness_.service, "lap-1", harness_.service->backend.account_epoch.load()));
    ASSERT_TRUE(done) << fmt_sync_error(done.error());
    // The key is written out here instead of being built with lap_object_key, so a change in the
    // layout of the object path fails this test.
    EXPECT_EQ(orphan_rows(), std::vector<std::string>{"production/users/" + std::string(kUserId) + "/laps/lap-1.json.gz " +
                                                      kUserId + " " + std::string(storage::kOrphanDeleteLapFailed)});
    const auto sent = backend_.requests_to("POST", std::string(kDeleteLapPath));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"lap_id":"lap-1"})");
    testing::expect_convention_headers(sent[0], "sb_publishable_key", kLongLivedToken);
}

TEST_F(DeletionTest, ALapDeleteTheBackendRefuses) {
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError error;
    };
    // The first case has no FK_VIOLATION code, only the words of the constraint message, and still
    // counts as blocked. The 404 is reported as an error and not taken as a lap already deleted.
    const Case cases[] = {
        {"linked records", FakeReply(409, "update violates foreign key constraint"), e::DeleteBlocked{}},
        {"unknown lap", FakeReply(404, "gone"), e::Api{"Failed to delete lap: 404 Not Found gone"}},
    };
    for (const Case& c : cases) {
        backend_.route("POST", std::string(kDeleteLapPath), c.reply);
        EXPECT_EQ(
            harness_.run(delete_cloud_lap(*harness_.service, "l", harness_.service->backend.account_epoch.load())),
            std::unexpected(c.error))
            << c.what;
    }
    // A refused lap keeps its cloud row, so its object must stay as well: not even a presigned
    // address is asked for.
    EXPECT_TRUE(backend_.requests_to("POST", FakeBackend::kPresignPath).empty());
}

// Adds local session rows to the fixture. In these tests is_synced is 1 for a session already in
// the cloud and 2 once it is marked as deleted, and a separate flag tells whether the cloud has
// yet to confirm.
class SessionTombstoneTest : public DeletionTest {
protected:
    void add_session(const std::string& id, std::optional<std::string> owner) {
        // An absent owner must be the bare word NULL, since a quoted one would be an owner of that
        // name. The values are put straight into the SQL, so ids and owners must not contain a
        // quote.
        harness_.exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                                  "owner_user_id, owner_environment, is_synced) VALUES ('{}', 'T', 'C', 'Practice', "
                                  "'2025-01-01T10:00:00+00:00', 'x', {}, 'production', 1)",
                                  id, owner ? "'" + *owner + "'" : std::string("NULL")));
    }
    std::expected<DeleteSessionOutcome, SyncError> delete_marked(const std::string& id) {
        return harness_.run(
            tombstone_and_delete_cloud_session(*harness_.service, id, harness_.service->backend.account_epoch.load()));
    }
    // is_synced and whether the cloud's confirmation is still missing.
    std::string state_of(const std::string& id) {
        auto db = harness_.service->db.lock();
        auto synced = storage::session_sync_state(*db, id);
        auto unconfirmed = storage::session_cloud_delete_unconfirmed(*db, id);
        // Either read failing gives "?", which matches none of the expected states.
        if (!synced || !unconfirmed) return "?";
        return fmt::format("{}{}", *synced, *unconfirmed ? " unconfirmed" : "");
    }
};

TEST_F(SessionTombstoneTest, AFailedCloudDeleteKeepsTheMarkUntilTheCloudConfirms) {
    add_session("s", std::string(kUserId));
    // The mark is set before the cloud is asked, so the 503 leaves the session at 2 with the
    // confirmation still open.
    backend_.route("POST", std::string(kDeleteSessionPath), FakeReply(503, "down"));
    EXPECT_FALSE(delete_marked("s"));
    EXPECT_EQ(state_of("s"), "2 unconfirmed");

    // The second call works on a session that is already marked. Success clears the open
    // confirmation but leaves is_synced at 2, so the session does not come back.
    backend_.route("POST", std::string(kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":[],"laps_deleted":0,"r2_cleanup_failures":0})"));
    EXPECT_TRUE(delete_marked("s"));
    EXPECT_EQ(state_of("s"), "2");
}

TEST_F(SessionTombstoneTest, OnlyTheAccountsOwnOrCloudOnlySessionsGoToTheCloud) {
    add_session("theirs", std::string("someone-else"));
    add_session("unowned", std::nullopt);
    // Ownership is checked before the mark: both sessions stay at 1 and nothing is sent. A session
    // without an owner is refused just like one of another account.
    for (const char* id : {"theirs", "unowned"}) {
        EXPECT_EQ(delete_marked(id), std::unexpected(SyncError(e::Api{"Session is not owned by this account"}))) << id;
        EXPECT_EQ(state_of(id), "1") << id;
    }
    EXPECT_TRUE(backend_.requests().empty());

    backend_.route("POST", std::string(kDeleteSessionPath),
                   FakeReply(200, R"({"deleted":true,"lap_ids":[],"laps_deleted":0,"r2_cleanup_failures":0})"));
    // This id has no local row, so there is no owner to compare and nothing to mark, yet the
    // delete still goes to the cloud.
    EXPECT_TRUE(delete_marked("cloud-only"));
    EXPECT_EQ(backend_.requests_to("POST", std::string(kDeleteSessionPath)).size(), 1u);
}

TEST_F(DeletionTest, TheDeleteAllReplyNeedsItsThreeCounts) {
    // The object form needs the first three counts and leaves the last two at 0 when absent. The
    // array form is read by position. A repeated key is refused even when both values agree.
    EXPECT_EQ(parse_nuclear_delete_response(R"({"deleted_sessions":2,"deleted_laps":9,"r2_cleanup_failures":1})"),
              (NuclearDeleteResponse{2, 9, 1, 0, 0}));
    EXPECT_EQ(parse_nuclear_delete_response("[2,9,1,4,5]"), (NuclearDeleteResponse{2, 9, 1, 4, 5}));
    EXPECT_FALSE(parse_nuclear_delete_response(R"({"deleted_sessions":2,"deleted_laps":9})"));
    EXPECT_FALSE(parse_nuclear_delete_response(R"({"deleted_sessions":2,"deleted_sessions":2,"deleted_laps":9,"r2_cleanup_failures":1})"));
}

TEST_F(DeletionTest, TheInventoryIsReadInPagesAfterTheLastId) {
    std::string full = "[";
    // The ids run from s000 to s249, padded so that their text order is also their number order.
    // The doubled braces are literal braces for fmt, and the comma is left out only before the
    // first row.
    for (int i = 0; i < 250; ++i) full += fmt::format(R"({}{{"id":"s{:03}","total_laps":{},"extra":"x"}})", i ? "," : "", i, i);
    full += "]";
    // The first page holds exactly the limit of 250 rows, so more may follow and a second request
    // goes out. The second page has one row, and being short it ends the reading: 250 + 1 = 251.
    backend_.route_sequence("POST", std::string(kDeletionInventoryPath),
                            {FakeReply(200, full), FakeReply(200, R"([{"id":"t","total_laps":0}])")});
    auto rows = harness_.run(read_deletion_inventory(harness_.service->backend));
    ASSERT_TRUE(rows) << fmt_sync_error(rows.error());
    ASSERT_EQ(rows->size(), 251u);
    // Rows are handed on as they came, so the unknown field extra survives.
    EXPECT_EQ((*rows)[3], core::Json::parse(R"({"id":"s003","total_laps":3,"extra":"x"})"));
    const auto sent = backend_.requests_to("POST", std::string(kDeletionInventoryPath));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"p_after":null,"p_limit":250})");
    // The next page starts after the last id of the page before, here s249. The first request
    // sends null as there is no such id yet.
    EXPECT_EQ(sent[1].body, R"({"p_after":"s249","p_limit":250})");
}

TEST_F(DeletionTest, InventoryRowsAndRefusals) {
    const e::Api invalid{"Invalid deletion inventory"};
    const e::Api unavailable{"Telemetry deletion preview unavailable"};
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError error;
    };
    // One bad row refuses the whole inventory. A 401 becomes a plain unavailable error and not an
    // expired token, while the 403 naming an invalid session does count as expired.
    const Case cases[] = {
        {"a repeated id", FakeReply(200, R"([{"id":"a","total_laps":1},{"id":"a","total_laps":1}])"), invalid},
        {"a fraction of a lap", FakeReply(200, R"([{"id":"a","total_laps":3.5}])"), invalid},
        {"a negative count", FakeReply(200, R"([{"id":"a","total_laps":-1}])"), invalid},
        {"a 401 is no sign-out", FakeReply(401, R"({"error":"unauthorized"})"), unavailable},
        {"a refused session", FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"), e::TokenExpired{}},
    };
    for (const Case& c : cases) {
        backend_.route("POST", std::string(kDeletionInventoryPath), c.reply);
        EXPECT_EQ(harness_.run(read_deletion_inventory(harness_.service->backend)), std::unexpected(c.error)) << c.what;
    }
    // An empty first page is a valid answer: an account with nothing to delete, not an error.
    backend_.route("POST", std::string(kDeletionInventoryPath), FakeReply(200, "[]"));
    EXPECT_EQ(harness_.run(read_deletion_inventory(harness_.service->backend)), std::vector<core::Json>{});
}

}  // namespace
}  // namespace zv::sync
