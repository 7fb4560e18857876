// What waits for upload, what is stuck or parked, and the session sync state.

#include "test_accounts.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"

#include "seeded_database.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using ::testing::HasSubstr;
using testing::Cells;
using test::LogCapture;
using testing::SeededDatabase;

using testing::kAlice;
// The same pair as kAlice; the scoped counts compare both the user and the environment.
const Cells kAlicesSession = {{"owner_user_id", "alice"}, {"owner_environment", "prod"}};

// parked_until values relative to SQLite's clock.
testing::Cell seconds_from_now(std::int64_t delta) {
    // Uses the real time in Unix seconds, because the queries compare parked_until with SQLite's
    // own clock and not with a test clock. Keep the distance into the future well above a test's
    // running time.
    return static_cast<std::int64_t>(std::time(nullptr)) + delta;
}

class SyncBookkeepingTest : public ::testing::Test {
protected:
    SyncBacklogCounts backlog(const std::optional<AccountScope>& scope) {
        auto counts = sync_backlog_counts(s.db(), scope);
        EXPECT_TRUE(counts) << counts.error().text();
        // A failed read is reported above and then stands in as all zeros, so the test goes on
        // instead of reading an absent value.
        return counts.value_or(SyncBacklogCounts{});
    }
    void snapshot(std::string_view lap_id, std::string_view session_id, testing::Cell owner, testing::Cell env) {
        // One filler serves all four digest columns; the tests vary the lap, the owner and the
        // environment, and pass nullptr for a NULL owner.
        const std::string digest(64, 'a');
        s.insert("corner_snapshots", {{"lap_id", std::string(lap_id)},
                                      {"session_id", std::string(session_id)},
                                      {"generation_id", "g-" + std::string(lap_id)},
                                      {"owner_user_id", std::move(owner)},
                                      {"environment", std::move(env)},
                                      {"schema_version", std::int64_t{1}},
                                      {"codec", std::string(kCornerSnapshotCodec)},
                                      {"analysis_version", std::int64_t{7}},
                                      {"compressed_sha256", digest},
                                      {"decoded_sha256", digest},
                                      {"source_metadata_json", "{}"},
                                      {"source_metadata_sha256", digest},
                                      {"corner_snapshot_json", "{}"},
                                      {"corner_snapshot_sha256", digest},
                                      {"state", "pending"},
                                      {"created_at", "x"},
                                      {"updated_at", "x"}});
    }

    SeededDatabase s;
};

TEST_F(SyncBookkeepingTest, LapsArePendingStuckRejectedOrParkedByBudgetAndTime) {
    s.session("s", {{"is_synced", std::int64_t{1}}});
    // A lap has ten tries: nine errors, or a NULL count, still leave it pending, and the tenth
    // makes it stuck.
    s.lap("nine_errors", "s", {{"sync_error_count", std::int64_t{9}}});
    s.lap("null_errors", "s", {{"sync_error_count", nullptr}});
    s.lap("ten_errors", "s", {{"sync_error_count", std::int64_t{10}}});
    s.lap("rejected", "s", {{"sync_error_count", std::int64_t{12}}, {"sync_rejected", "too old"}});
    s.lap("parked", "s", {{"parked_until", seconds_from_now(60)}});
    // A parking time that has passed counts as no parking, so this lap is pending again.
    s.lap("park_over", "s", {{"parked_until", seconds_from_now(-1)}});
    s.lap("uploaded", "s", {{"is_synced", std::int64_t{1}}});
    // The session is uploaded, hence 0. The 3 are nine_errors, null_errors and park_over; the 2
    // are ten_errors and rejected, whose 12 errors make it stuck too. The ones are the rejected
    // lap again and the parked lap. The uploaded lap appears nowhere.
    EXPECT_EQ(backlog(std::nullopt), (SyncBacklogCounts{0, 3, 2, 1, 1}));
    EXPECT_EQ(has_uploadable_laps(s.db(), "s"), true);
    EXPECT_EQ(pending_upload_counts(s.db()).value(), (PendingCounts{0, 3}));
}

TEST_F(SyncBookkeepingTest, ASessionWaitsUnlessItsLapsBlockItOrItsBudgetIsSpent) {
    struct Case {
        const char* name;
        Cells session;
        std::vector<Cells> laps;
        bool pending;
    };
    const Cells parked = {{"parked_until", seconds_from_now(3600)}};
    // A session's own budget is five errors, a lap's is ten. At five the session still waits if a
    // lap has tries left, as with a lap at 3, but not with a lap at 10 or with none. Below that,
    // parked laps alone hold a session back whether or not the cloud accepted it, while stuck laps
    // alone do so just for an accepted one.
    const std::vector<Case> cases = {
        {"no waiting laps", {}, {}, true},
        {"no waiting laps, accepted", {{"cloud_accepted", std::int64_t{1}}}, {{{"is_synced", std::int64_t{1}}}}, true},
        {"only parked laps, accepted", {{"cloud_accepted", std::int64_t{1}}}, {parked}, false},
        {"only parked laps", {}, {parked, parked}, false},
        {"a parked and an uploadable lap", {}, {parked, {}}, true},
        {"stuck laps, not accepted, not parked", {}, {{{"sync_error_count", std::int64_t{10}}}}, true},
        {"stuck laps, accepted", {{"cloud_accepted", std::int64_t{1}}}, {{{"sync_error_count", std::int64_t{10}}}},
         false},
        {"budget spent, a lap still has tries", {{"sync_error_count", std::int64_t{5}}},
         {{{"sync_error_count", std::int64_t{3}}}}, true},
        {"budget spent, the lap has none either", {{"sync_error_count", std::int64_t{5}}},
         {{{"sync_error_count", std::int64_t{10}}}}, false},
        {"budget spent, no laps", {{"sync_error_count", std::int64_t{5}}}, {}, false},
        {"one error short of the budget", {{"sync_error_count", std::int64_t{4}}}, {}, true},
        {"already uploaded", {{"is_synced", std::int64_t{1}}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case seeds its session under the same id "s", so the one before has to go first.
        s.exec("DELETE FROM sessions");
        s.session("s", c.session);
        for (std::size_t i = 0; i < c.laps.size(); ++i) s.lap(fmt::format("l{}", i), "s", c.laps[i]);
        EXPECT_EQ(backlog(std::nullopt).pending_sessions, c.pending ? 1u : 0u);
    }
}

TEST_F(SyncBookkeepingTest, CountsFollowTheAccountAndNeverCountRemovedSessions) {
    s.session("alice", kAlicesSession);
    s.session("bob", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    s.session("nobody");
    s.session("removed", {{"is_synced", std::int64_t{2}}});
    // Each session gets one pending and one stuck lap, so every correct count equals the number of
    // sessions in scope.
    for (const char* session : {"alice", "bob", "nobody", "removed"}) {
        s.lap(std::string(session) + "-lap", session);
        s.lap(std::string(session) + "-stuck", session, {{"sync_error_count", std::int64_t{10}}});
    }
    // Without a scope the sessions of Alice, Bob and nobody count, giving 3 of each; the removed
    // one is left out together with its laps. Under kAlice one of each remains.
    EXPECT_EQ(backlog(std::nullopt), (SyncBacklogCounts{3, 3, 3, 0, 0}));
    EXPECT_EQ(backlog(kAlice), (SyncBacklogCounts{1, 1, 1, 0, 0}));

    // The two calls below take no scope argument and use the one stored here.
    ASSERT_TRUE(set_active_account_scope(s.db(), kAlice));
    EXPECT_EQ(active_account_sync_backlog(s.db()).value(), (SyncBacklogCounts{1, 1, 1, 0, 0}));
    // The total of 2 is one waiting session plus one pending lap; the stuck lap is not added.
    EXPECT_EQ(pending_upload_total(s.db()), (PendingUploads{true, true, 2}));
}

TEST_F(SyncBookkeepingTest, ALapCarryingAnotherAccountsCornerSnapshotIsNotPending) {
    s.session("s", kAlicesSession);
    s.lap("mine", "s");
    s.lap("theirs", "s");
    s.lap("other_env", "s");
    s.lap("unowned", "s");
    // The four snapshots differ in owner and environment alone: one equal to kAlice, one of
    // another user, one of the same user in "dev", and one with both NULL. Under kAlice two of the
    // four laps drop out of the count.
    snapshot("mine", "s", "alice", "prod");
    snapshot("theirs", "s", "bob", "prod");
    snapshot("other_env", "s", "alice", "dev");
    snapshot("unowned", "s", nullptr, nullptr);
    EXPECT_EQ(backlog(kAlice).pending_laps, 2u);
    EXPECT_EQ(backlog(std::nullopt).pending_laps, 4u);  // signed out: no snapshot test
}

TEST_F(SyncBookkeepingTest, ThePendingTotalNeverFails) {
    // An empty database gives a successful reading with nothing pending, which must differ from
    // the default value returned after a failure.
    EXPECT_EQ(pending_upload_total(s.db()), (PendingUploads{true, false, 0}));
    s.exec("DROP TABLE laps");
    // The capture has to exist before the call, or the log line would be missed. The missing table
    // makes the query fail, and the caller gets a default PendingUploads instead of an error.
    LogCapture log;
    EXPECT_EQ(pending_upload_total(s.db()), (PendingUploads{}));
    const std::string lines = log.text();
    EXPECT_THAT(lines, HasSubstr("error zarnel_divuved::storage::sessions: [sync] could not read the pending counts: "
                                 "no such table: laps"));
    // One newline means one log line for the whole failure.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(SyncBookkeepingTest, SessionSyncStateMovesOnlyFromWaitingToUploaded) {
    s.session("waiting");
    s.session("removed", {{"is_synced", std::int64_t{2}}});
    s.session("seen", {{"cloud_seen", std::int64_t{1}}});
    EXPECT_EQ(session_seen_by_cloud(s.db(), "waiting"), false);
    // The result is the number of rows changed: 1 for the step from 0 to 1, then 0 when repeated.
    // A removed session, in state 2, is not moved either.
    EXPECT_EQ(mark_session_synced(s.db(), "waiting"), 1);
    EXPECT_EQ(mark_session_synced(s.db(), "waiting"), 0);
    EXPECT_EQ(mark_session_synced(s.db(), "removed"), 0);
    EXPECT_EQ(session_sync_state(s.db(), "waiting"), 1);
    EXPECT_EQ(session_sync_state(s.db(), "removed"), 2);
    // Marking a session as uploaded also records that the cloud has seen it, which was false
    // before.
    EXPECT_EQ(s.value<std::int64_t>("SELECT cloud_seen FROM sessions WHERE id = 'waiting'"), 1);
    EXPECT_EQ(session_seen_by_cloud(s.db(), "waiting"), true);
    // A removed session counts as seen through its state, though no cloud_seen was set for it.
    EXPECT_EQ(session_seen_by_cloud(s.db(), "removed"), true);
    EXPECT_EQ(session_seen_by_cloud(s.db(), "seen"), true);
    // Only state 1 is listed, so neither "removed" nor "seen", which is still waiting, appears.
    EXPECT_EQ(synced_session_ids(s.db()).value(), std::vector<std::string>{"waiting"});
    // An unknown session is an error here and not simply `false`.
    EXPECT_EQ(session_seen_by_cloud(s.db(), "missing").error().other_error()->kind, OtherErrorKind::no_row);
    EXPECT_EQ(session_sync_state(s.db(), "missing").error().other_error()->kind, OtherErrorKind::no_row);
}

TEST_F(SyncBookkeepingTest, UploadableLapsOfOneSessionIgnoreTheAccount) {
    // The session is Bob's and no account is signed in, yet the answer depends on its laps alone:
    // a parked and a stuck lap give false, and one ready lap turns it to true.
    s.session("s", {{"owner_user_id", "bob"}, {"owner_environment", "prod"}});
    s.lap("parked", "s", {{"parked_until", seconds_from_now(60)}});
    s.lap("stuck", "s", {{"sync_error_count", std::int64_t{10}}});
    EXPECT_EQ(has_uploadable_laps(s.db(), "s"), false);
    s.lap("ready", "s");
    EXPECT_EQ(has_uploadable_laps(s.db(), "s"), true);
}

}  // namespace
}  // namespace zv::storage
