// The orphan and unowned session lists of the History view on a real
// database: what they list, what the driver's decisions write, and the
// refusals for a stale revision, a signed-out user and foreign sessions.

#include "commands/sync/orphan_sessions.hpp"

#include "commands/files/ibt_queue.hpp"
#include "storage/uploads/orphan_ledger.hpp"
#include "storage/session_data_revision.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::commands::orphan_sessions_testing {
namespace {

using sync::testing::kUserId;
using sync::testing::ServiceHarness;
using ::testing::HasSubstr;

// Owner of the rows that the signed-in kUserId must be refused: the ownership tests store sessions
// under this id and expect them to stay as they are.
constexpr const char* kOtherUser = "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f";

// Gives each test its own migrated database in a temporary folder, with kUserId signed in. Rows
// are written straight into the tables, past the service, so a test decides the exact owner, sync
// state and record that a command meets.
class OrphanSessionsTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in("header.payload.signature", kUserId); }

    // The database lock is held until the helper returns, so it is free again before a command
    // runs. A failed ASSERT_TRUE leaves this helper but not the calling test, which goes on
    // without the rows.
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(db->execute_batch(sql)) << sql;
    }
    // A session of `owner` (empty: recorded signed out) with one lap in the same sync state.
    void session(const std::string& id, const std::string& owner, int is_synced, const std::string& started) {
        // Owner and environment are NULL together or set together, so a session recorded signed
        // out carries neither.
        const std::string owner_sql = owner.empty() ? "NULL" : "'" + owner + "'";
        // `started` fills started_at as well as created_at, and the lap takes the session's
        // is_synced, so a test can check that a command changes both tables. The lap id comes from
        // the session id, which keeps laps of different sessions apart. Doubled braces are fmt
        // escapes: '{{}}' is stored as '{}'.
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, is_synced, total_laps) VALUES ('{0}', 'Spa', 'GT3', "
                         "'Race', '{4}', '{4}', {1}, {2}, {3}, 1); "
                         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                         "created_at, is_synced) VALUES ('lap-{0}', '{0}', 1, 90000, '{{}}', '[]', '{4}', {3});",
                         id, owner_sql, owner.empty() ? "NULL" : "'production'", is_synced, started));
    }
    // The result is dereferenced unchecked, so the statement must yield a value; callers wrap
    // nullable columns in COALESCE.
    std::string query(const std::string& sql) {
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(sql);
    }
    // Stores the record under kUserId whoever is signed in. Callers fill it by position: the
    // listed ids, the dismissed ids, then the time that the list command answers as checkedAt.
    void ledger(storage::OrphanInventoryRecord record) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::save_orphan_ledger(*db, kUserId, record));
    }
    // Loading has two layers, a read that may fail and a record that may be absent. Either one
    // fails the test through EXPECT_TRUE, since ASSERT cannot be used in a function that returns a
    // value, and the empty record lets the caller carry on without dereferencing nothing.
    storage::OrphanInventoryRecord stored_ledger() {
        auto db = harness_.service->db.lock();
        auto loaded = storage::load_orphan_ledger(*db, kUserId);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : storage::OrphanInventoryRecord{};
    }
    // The commands' tasks may differ in result type; converting each result to CommandReply lets
    // the tests compare them all with the same expected values.
    template <class T>
    CommandReply run(core::async::Task<T> task) {
        return harness_.run(std::move(task));
    }
    // Asked anew at each call, so after a sign-out a command gets the current revision and is
    // refused for being signed out, not for a stale revision.
    std::string rev() const { return harness_.confirmed_revision(); }
    // Whether the sync loop was woken since the last look (the wake-up keeps one permit).
    bool woken() { return harness_.run(service().state->sync_wake().notified_within(std::chrono::nanoseconds(0))); }
    sync::SyncService& service() { return *harness_.service; }
    LocalRead local() { return local_read_of(harness_.service); }

    // Must stay declared before harness_: the harness opens its database in this folder, and
    // members are destroyed in reverse order, so the database goes before its folder does.
    test::TempDir folder_;
    ServiceHarness harness_{"https://127.0.0.1:1", "key", nullptr, {},
                            sync::testing::migrated_database(folder_.path())};
};

// Of four recorded ids, "b" drops out as dismissed and "d" because its is_synced is 0. The two
// left come back by start time, "c" before "a", which is the reverse of their order in the record.
TEST_F(OrphanSessionsTest, ListsPendingOrphansStillUploadedNewestFirst) {
    session("a", kUserId, 1, "2025-01-01T10:00:00Z");
    session("b", kUserId, 1, "2025-01-02T10:00:00Z");
    session("c", kUserId, 1, "2025-01-03T10:00:00Z");
    session("d", kUserId, 0, "2025-01-04T10:00:00Z");  // no longer uploaded
    ledger({{"a", "b", "c", "d"}, {"b"}, "2025-02-01T00:00:00+00:00"});

    auto reply = run(get_orphan_sessions(local(), rev()));
    ASSERT_TRUE(reply) << reply.error();
    const auto json = core::Json::parse(*reply);
    EXPECT_EQ(json.at("checkedAt"), "2025-02-01T00:00:00+00:00");
    ASSERT_EQ(json.at("sessions").size(), 2u);
    EXPECT_EQ(json.at("sessions")[0].at("id"), "c");
    EXPECT_EQ(json.at("sessions")[1].at("id"), "a");
    // Compares the whole text, so key names, key order and explicit nulls are all fixed. The start
    // time stored with "Z" comes back with "+00:00". bestLapTime is null although the lap has a
    // time, because session() writes that time to the lap alone.
    EXPECT_EQ(json.at("sessions")[0].dump(),
              R"({"id":"c","trackName":"Spa","trackConfig":null,"carName":"GT3","sessionType":"Race",)"
              R"("startedAt":"2025-01-03T10:00:00+00:00","totalLaps":1,"bestLapTime":null,"isSynced":true,)"
              R"("uploadComplete":true,"cloudDeleted":false,"sim":"iracing"})");
}

// Separates three empty answers: no record gives a null checkedAt, a record with nothing left to
// show keeps its time, and signed out the time is null again although the record is still stored.
TEST_F(OrphanSessionsTest, ListsAreEmptyWithoutRecordOrSignIn) {
    EXPECT_EQ(run(get_orphan_sessions(local(), rev())), CommandReply(R"({"checkedAt":null,"sessions":[]})"));
    // "a" is dismissed and also has no session row, so the list is empty while checkedAt still
    // tells when the check was made.
    ledger({{"a"}, {"a"}, "2025-02-01T00:00:00+00:00"});
    EXPECT_EQ(run(get_orphan_sessions(local(), rev())),
              CommandReply(R"({"checkedAt":"2025-02-01T00:00:00+00:00","sessions":[]})"));
    // An unowned live session, which a signed-in account would be offered; signed out, the unowned
    // list must still be empty.
    session("u", "", 0, "2025-01-01T10:00:00Z");
    harness_.sign_out();
    EXPECT_EQ(run(get_orphan_sessions(local(), rev())), CommandReply(R"({"checkedAt":null,"sessions":[]})"));
    EXPECT_EQ(run(get_unowned_sessions(local(), rev())), CommandReply("[]"));
}

TEST_F(OrphanSessionsTest, EveryCommandRefusesAStaleRevision) {
    // One less than the current epoch, the revision a view would hold from before the latest
    // account change. Neither a record nor a session "a" exists here, so getting this refusal
    // shows that the revision is checked ahead of any lookup.
    const std::string stale = sync::auth_scope_revision_text(service().backend.account_epoch.load() - 1);
    const std::string refusal(sync::kAccountChangedBeforeConfirmation);
    EXPECT_EQ(run(get_orphan_sessions(local(), stale)), std::unexpected(refusal));
    EXPECT_EQ(run(dismiss_orphan_session(local(), "a", stale)), std::unexpected(refusal));
    EXPECT_EQ(run(requeue_orphan_session(local(), "a", stale)), std::unexpected(refusal));
    EXPECT_EQ(run(get_unowned_sessions(local(), stale)), std::unexpected(refusal));
    EXPECT_EQ(run(adopt_unowned_session(local(), "a", stale)), std::unexpected(refusal));
    EXPECT_EQ(run(adopt_unowned_sessions(local(), {"a"}, stale)), std::unexpected(refusal));
}

// Dismissing is repeatable: the second call also answers null and adds no second entry to the
// record. An id outside the record is refused, and signed out even a listed id is.
TEST_F(OrphanSessionsTest, DismissHidesAListedOrphanOnce) {
    session("a", kUserId, 1, "2025-01-01T10:00:00Z");
    ledger({{"a"}, {}, "2025-02-01T00:00:00+00:00"});
    EXPECT_EQ(run(dismiss_orphan_session(local(), "a", rev())), CommandReply("null"));
    EXPECT_EQ(run(dismiss_orphan_session(local(), "a", rev())), CommandReply("null"));
    EXPECT_EQ(stored_ledger().dismissed, std::vector<std::string>{"a"});
    EXPECT_EQ(run(dismiss_orphan_session(local(), "x", rev())), std::unexpected(std::string(kNotListedOrphan)));
    harness_.sign_out();
    EXPECT_EQ(run(dismiss_orphan_session(local(), "a", rev())), std::unexpected(std::string(kNotSignedIn)));
}

// The record lists "a" twice and also has it as dismissed. Requeueing must remove each of these
// entries while keeping the order of the others: ids a, keep, a, b become keep, b, and dismissed
// b, a becomes b.
TEST_F(OrphanSessionsTest, RequeuePutsTheOrphanBackAndDropsItFromTheRecord) {
    session("a", kUserId, 1, "2025-01-01T10:00:00Z");
    session("b", kUserId, 0, "2025-01-02T10:00:00Z");
    session("keep", kUserId, 1, "2025-01-03T10:00:00Z");
    ledger({{"a", "keep", "a", "b"}, {"b", "a"}, "2025-02-01T00:00:00+00:00"});

    // Makes sure no wake-up is left over from the set-up; otherwise the check after the requeue
    // could pass on an old permit.
    EXPECT_FALSE(woken());
    EXPECT_EQ(run(requeue_orphan_session(local(), "a", rev())), CommandReply("true"));
    EXPECT_TRUE(woken());
    // Session and lap must both go back to 0, hence the join over both flags: "0/0" stands for
    // session/lap.
    EXPECT_EQ(query("SELECT s.is_synced || '/' || l.is_synced FROM sessions s JOIN laps l ON l.session_id = s.id "
                    "WHERE s.id = 'a'"),
              "0/0");
    EXPECT_EQ(stored_ledger().ids, (std::vector<std::string>{"keep", "b"}));
    EXPECT_EQ(stored_ledger().dismissed, (std::vector<std::string>{"b"}));

    // No longer uploaded: not requeued, still dropped from the record.
    EXPECT_EQ(run(requeue_orphan_session(local(), "b", rev())), CommandReply("false"));
    // Nothing became pending, so the sync loop is left asleep even though the record changed.
    EXPECT_FALSE(woken());
    EXPECT_EQ(stored_ledger().ids, std::vector<std::string>{"keep"});
    EXPECT_EQ(stored_ledger().dismissed, std::vector<std::string>{});
    // The session row of "a" still exists, but its id has left the record, and the record decides
    // what may be requeued.
    EXPECT_EQ(run(requeue_orphan_session(local(), "a", rev())), std::unexpected(std::string(kNotListedOrphan)));
}

// Each refused id stands in the record, so the refusals come from the session itself: another
// owner, no owner, or no row at all.
TEST_F(OrphanSessionsTest, RequeueRefusesWhatTheAccountMayNotTouch) {
    session("theirs", kOtherUser, 1, "2025-01-01T10:00:00Z");
    session("nobodys", "", 1, "2025-01-01T10:00:00Z");
    ledger({{"theirs", "nobodys", "ghost"}, {}, "2025-02-01T00:00:00+00:00"});
    // A success is turned into the text "accepted", so a missing refusal shows up as a plain
    // mismatch instead of reading the error of a reply that has none.
    const auto refusal = [&](const char* id) {
        auto reply = run(requeue_orphan_session(local(), id, rev()));
        return reply ? std::string("accepted") : reply.error();
    };
    EXPECT_THAT(refusal("theirs"), HasSubstr("SESSION_OWNED_BY_OTHER_ACCOUNT"));
    EXPECT_THAT(refusal("nobodys"), HasSubstr("SESSION_NOT_ADOPTED"));
    EXPECT_EQ(refusal("ghost"), "Session not found: ghost");
    // Two rows exist, since "ghost" has none, and both still hold 1: a refused requeue leaves the
    // sync state alone.
    EXPECT_EQ(query("SELECT group_concat(is_synced) FROM sessions"), "1,1");

    // Signed out: refused before the database is read.
    *service().state->signed_in_flag().write() = false;
    // The same id was refused above for its owner, so the different text shows that the sign-in
    // check comes first.
    EXPECT_EQ(refusal("theirs"), kNotSignedIn);
}

// The rows left out are checked from both sides: 1500 eligible sessions exceed the limit of 1000,
// and two newer sessions would head the list if ownership or deletion state were ignored.
TEST_F(OrphanSessionsTest, UnownedListShowsTheThousandMostRecent) {
    std::string sql = "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                      "is_synced, total_laps) VALUES ";
    // Start times rise by one second per row, i / 60 giving the minute and i % 60 the second: row
    // 1499 starts at 00:24:59. Newest first, the thousand listed rows are therefore 1499 down to
    // 500. The parity of i sets is_synced, so neighbours differ: 1499 is synced and 1498 is not.
    for (int i = 0; i < 1500; ++i) {
        sql += fmt::format("{}('s{:04}', 'T', 'C', 'Race', '2025-01-01T00:{:02}:{:02}Z', '2025-01-01T00:00:00Z', {}, 3)",
                           i == 0 ? "" : ", ", i, i / 60, i % 60, i % 2);
    }
    exec(sql + ";");
    // Both start in 2030, ahead of the generated rows: "owned" is left out for its owner and
    // "gone" for its is_synced of 2.
    session("owned", kUserId, 0, "2030-01-01T00:00:00Z");
    session("gone", "", 2, "2030-01-01T00:00:00Z");

    auto reply = run(get_unowned_sessions(local(), rev()));
    ASSERT_TRUE(reply) << reply.error();
    const auto rows = core::Json::parse(*reply);
    ASSERT_EQ(rows.size(), 1000u);
    // Unlike the orphan list, this one returns the start time as stored, with its "Z", and has a
    // shorter set of keys.
    EXPECT_EQ(rows[0].dump(), R"({"id":"s1499","trackName":"T","carName":"C","startedAt":"2025-01-01T00:24:59Z",)"
                              R"("totalLaps":3,"isSynced":true})");
    EXPECT_EQ(rows[999].at("id"), "s0500");
    EXPECT_EQ(rows[1].at("isSynced"), false);
}

TEST_F(OrphanSessionsTest, AdoptionGivesOnlyUnownedLiveSessions) {
    session("free", "", 0, "2025-01-01T10:00:00Z");
    session("free2", "", 1, "2025-01-01T10:00:00Z");
    session("taken", kOtherUser, 0, "2025-01-01T10:00:00Z");
    session("gone", "", 2, "2025-01-01T10:00:00Z");
    // The counter is reached without naming a database, so other tests may have moved it; the
    // checks below compare with this starting value instead of a fixed number.
    const auto revision = storage::session_data_revision().load();

    EXPECT_EQ(run(adopt_unowned_session(local(), "free", rev())), CommandReply("true"));
    EXPECT_TRUE(woken());
    // The session now has an owner, so a repeat answers false, wakes nothing and leaves the data
    // revision where the first adoption put it.
    EXPECT_EQ(run(adopt_unowned_session(local(), "free", rev())), CommandReply("false"));
    EXPECT_FALSE(woken());
    EXPECT_EQ(storage::session_data_revision().load(), revision + 1);

    test::LogCapture log;
    // A batch skips what it cannot assign instead of failing as a whole: "free2" is taken over,
    // while "taken" has an owner, "gone" has is_synced 2 and "ghost" has no row. The reply counts
    // the one assigned, the log sets it against the four asked for.
    EXPECT_EQ(run(adopt_unowned_sessions(local(), {"free2", "taken", "gone", "ghost"}, rev())), CommandReply("1"));
    EXPECT_THAT(log.text(), HasSubstr("[ownership] the driver assigned 1 of 4 listed unowned session(s) to account "));
    // The inner ORDER BY fixes the order in which the rows are joined, and COALESCE shows a
    // missing owner as "-", since a NULL would drop the row from group_concat.
    EXPECT_EQ(query("SELECT group_concat(id || '=' || COALESCE(owner_user_id, '-'), ' ') FROM "
                    "(SELECT * FROM sessions ORDER BY id)"),
              fmt::format("free={0} free2={0} gone=- taken={1}", kUserId, kOtherUser));

    EXPECT_TRUE(woken());
    // An empty list is a success that is still logged, but it wakes nothing and does not move the
    // revision.
    EXPECT_EQ(run(adopt_unowned_sessions(local(), {}, rev())), CommandReply("0"));
    EXPECT_FALSE(woken());
    EXPECT_THAT(log.text(), HasSubstr("assigned 0 of 0 listed"));
    // Two in total: one for the single adoption and one for the batch, however many ids the batch
    // named.
    EXPECT_EQ(storage::session_data_revision().load(), revision + 2);
}

TEST_F(OrphanSessionsTest, AdoptionIsRefusedBeyondAThousandIdsAndWhileSignedOut) {
    session("free", "", 0, "2025-01-01T10:00:00Z");
    // Exactly 1000 ids are still accepted, and a repeated id counts once because the first
    // assignment already gives the session an owner.
    EXPECT_EQ(run(adopt_unowned_sessions(local(), std::vector<std::string>(1000, "free"), rev())), CommandReply("1"));
    harness_.sign_out();
    // Refused for its size before the account is read.
    EXPECT_EQ(run(adopt_unowned_sessions(local(), std::vector<std::string>(1001, "x"), rev())),
              std::unexpected(std::string("At most 1000 sessions can be assigned at once.")));
    // Still signed out, a batch within the limit gets the sign-in refusal, where 1001 ids got the
    // size refusal.
    EXPECT_EQ(run(adopt_unowned_sessions(local(), {"x"}, rev())), std::unexpected(std::string(kNotSignedIn)));
    EXPECT_EQ(run(adopt_unowned_session(local(), "x", rev())), std::unexpected(std::string(kNotSignedIn)));
}

}  // namespace
}  // namespace zv::commands::orphan_sessions_testing
