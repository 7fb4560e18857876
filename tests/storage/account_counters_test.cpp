// The counters behind the status, the database totals and the history's
// total: after every kind of write that moves rows (store, sign-in adoption,
// upload failures, upload done, requeue, delete, restore, wipe) they answer
// what counting every row answers, for every scope; an older database gets
// them counted by its upgrade, and one that lost a trigger by its next open.

#include "test_accounts.hpp"
#include "storage/account/account_ledger.hpp"
#include "storage/account/login_ownership.hpp"
#include "storage/internal/migrations.hpp"
#include "storage/internal/schema.hpp"
#include "storage/open.hpp"
#include "storage/schema/schema_sql.hpp"
#include "storage/sealed.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/sessions/session_history.hpp"
#include "storage/sessions/session_reset.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/uploads/requeue.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/uploads/upload_phase_rows.hpp"

#include "seeded_database.hpp"
#include "storage_test_support.hpp"
#include "support/stored_practice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::storage {
namespace {

using testing::kAlice;
using testing::SeededDatabase;

// A second owner, so that counts for one account can be told apart from counts over all of them.
const AccountScope kBob{"bob", "prod"};

// What the readers of the counters answer for one scope.
struct Counts {
    SyncBacklogCounts backlog;
    std::uint32_t history = 0;
    std::uint32_t history_waiting = 0;
    std::uint32_t sessions = 0;
    std::uint32_t laps = 0;

    // Compares all the fields at once, so one EXPECT_EQ covers each reader.
    friend bool operator==(const Counts&, const Counts&) = default;
};

// GoogleTest prints both sides of a failed comparison through this, which shows which number is
// off.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    const auto& b = c.backlog;
    return out << "backlog " << b.pending_sessions << '/' << b.pending_laps << '/' << b.stuck_laps << '/'
               << b.parked_laps << '/' << b.rejected_laps << ", history " << c.history << '/' << c.history_waiting
               << ", totals " << c.sessions << '/' << c.laps;
}

// Throws instead of using ASSERT, which a function returning a value can't do. GoogleTest reports
// the exception as a failure, and its text carries the statement that went wrong.
std::uint32_t count(Connection& db, const std::string& sql, std::vector<NamedParam> params) {
    auto stmt = db.prepare(sql);
    if (!stmt) throw std::runtime_error(sql + ": " + stmt.error().text());
    if (!stmt->bind_named(params)) throw std::runtime_error(sql + ": bind");
    auto row = stmt->step();
    if (!row || !*row) throw std::runtime_error(sql + ": no row");
    return stmt->get<std::uint32_t>(0).value();
}

// Joins the scope's parameters with those of the statement. The scope has to be the one the
// statement's clause was built from, since the values are bound by name.
std::vector<NamedParam> with(const std::optional<AccountScope>& scope, std::initializer_list<NamedParam> more) {
    auto params = account_scope_params(scope);
    params.insert(params.end(), more.begin(), more.end());
    return params;
}

// Every count taken over the rows themselves, with the upload conditions the sync cycle selects by.
Counts counted_in_full(Connection& db, const std::optional<AccountScope>& scope) {
    const std::string lap_scope = lap_scope_clause(scope);
    // A lap is parked only while its time lies in the future; with no time, or one already past,
    // it isn't.
    const std::string parked = fmt::format("(parked_until IS NOT NULL AND parked_until > {})", kUnixNowSql);
    Counts c;
    c.backlog.pending_sessions =
        count(db,
              "SELECT COUNT(*) FROM sessions WHERE is_synced = 0 AND " + session_upload_ready_clause() + " AND " +
                  account_scope_clause("sessions", scope),
              with(scope, {lap_budget_param(), session_budget_param()}));
    c.backlog.pending_laps =
        count(db, "SELECT COUNT(*) FROM laps WHERE " + lap_upload_ready_clause(scope), with(scope, {lap_budget_param()}));
    // COALESCE turns a missing error count into 0, so such a lap is below the budget and not
    // stuck.
    c.backlog.stuck_laps = count(db, "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) >= :max AND " + lap_scope,
                                 with(scope, {lap_budget_param()}));
    // The stuck condition with one more test, so a rejected lap is counted among the stuck ones as
    // well.
    c.backlog.rejected_laps = count(db,
                                    "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) "
                                    ">= :max AND sync_rejected IS NOT NULL AND " + lap_scope,
                                    with(scope, {lap_budget_param()}));
    // Needs an error count below the budget, where stuck needs one at or above it, so no lap is in
    // both counts.
    c.backlog.parked_laps = count(db,
                                  "SELECT COUNT(*) FROM laps WHERE is_synced = 0 AND COALESCE(sync_error_count, 0) < "
                                  ":max AND " + parked + " AND " + lap_scope,
                                  with(scope, {lap_budget_param()}));
    const std::string owner = owner_scope_clause("sessions", scope);
    // In SQL, NULL != 2 isn't true, so a session with no sync state is left out here as well as
    // those in state 2.
    c.history = count(db, "SELECT COUNT(*) FROM sessions WHERE is_synced != 2 AND " + owner, account_scope_params(scope));
    c.history_waiting =
        count(db, "SELECT COUNT(*) FROM sessions WHERE is_synced = 0 AND " + owner, account_scope_params(scope));
    // These two totals ignore the scope and must come out the same whichever account is asked for.
    c.sessions = count(db, "SELECT COUNT(*) FROM sessions WHERE is_synced != 2", {});
    c.laps = count(db, "SELECT COUNT(*) FROM laps WHERE is_synced != 2", {});
    return c;
}

// Fills the same fields through the functions under test. The flag given to count_history_sessions
// narrows the history to sessions still waiting, which corresponds to `is_synced = 0` in the full
// count.
Counts from_counters(Connection& db, const std::optional<AccountScope>& scope) {
    Counts c;
    c.backlog = sync_backlog_counts(db, scope).value();
    c.history = count_history_sessions(db, false, scope).value();
    c.history_waiting = count_history_sessions(db, true, scope).value();
    c.sessions = count_sessions_not_deleted(db).value();
    c.laps = count_laps_not_deleted(db).value();
    return c;
}

// The counter rows that hold anything, in key order.
std::string counter_rows(SeededDatabase& s) {
    // Rows with nothing but zeros are skipped, so a counter brought down to zero compares equal to
    // a row that doesn't exist. Sorting by the line makes the text independent of storage order,
    // and COALESCE gives an empty string when no row is left.
    return s.value<std::string>(
        "SELECT COALESCE(group_concat(line, ' '), '') FROM (SELECT owner_user_id || ',' || owner_environment || ',' || "
        "owner_nulls || ',' || session_state || ':' || sessions_kept || ',' || sessions_waiting || ',' || laps_kept || "
        "',' || laps_ready || ',' || laps_stuck || ',' || laps_rejected AS line FROM account_counters WHERE "
        "sessions_kept OR sessions_waiting OR laps_kept OR laps_ready OR laps_stuck OR laps_rejected ORDER BY 1)");
}

// Compares in two ways. The readers must match a full count for each scope, and the stored counter
// rows must match what a recount would write. The second also catches a number kept under the
// wrong key, which sums over a scope could hide.
void expect_agrees(SeededDatabase& s, const std::string& after) {
    SCOPED_TRACE("after " + after);
    for (const std::optional<AccountScope>& scope :
         {std::optional<AccountScope>{}, std::optional(kAlice), std::optional(kBob)}) {
        SCOPED_TRACE(scope ? scope->owner : "signed out");
        EXPECT_EQ(from_counters(s.db(), scope), counted_in_full(s.db(), scope));
    }
    const std::string kept = counter_rows(s);
    // The recount runs inside a savepoint and is undone afterwards. If it were kept, it would
    // repair a counter that had drifted and hide the error from the steps that follow.
    s.exec("SAVEPOINT recount");
    ASSERT_TRUE(s.db().execute_batch(sql::recount_account_counters()));
    EXPECT_EQ(kept, counter_rows(s));
    s.exec("ROLLBACK TO recount");
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be
    // released.
    s.exec("RELEASE recount");
}

// The steps build on each other's rows, so their order matters: a later step relies on the owners
// and sync states left by earlier ones. Each stage ends in expect_agrees, whose text names the
// write that broke the counters.
TEST(AccountCounters, AgreeWithAFullCountAfterEveryWriteThatMovesRows) {
    SeededDatabase s;
    Connection& db = s.db();
    const SessionIdentityJournal journal;
    // Recorded signed out, as a new install holds its history before the first sign-in.
    const auto first = test::store_practice_session(db, 4, "Track A", journal);
    const auto second = test::store_practice_session(db, 3, "Track B", journal);
    // Laps without a corner generation, which the lap upload marks itself.
    const auto plain = test::store_practice_session(db, 2, "Track C", journal);
    s.exec("DELETE FROM corner_snapshots WHERE session_id = '" + plain.session_id + "'");
    // A session whose state is NULL, the case that comparisons such as `is_synced != 2` leave out.
    s.session("stateless", {{"is_synced", nullptr}});
    s.lap("stateless-lap", "stateless");
    expect_agrees(s, "store");

    // The first sign-in of the only account this PC has seen adopts every unowned session.
    const MachineIdSource machine = testing::fixed_machine_id("0123456789abcdef0123456789abcdef");
    // Clears the stored ledger and active account along with the seed, so the sign-in below starts
    // from the seed written on the next line.
    s.exec("DELETE FROM engineer_settings WHERE key IN ('account_seed:v1', 'account_ledger:v1', 'active_account:v1')");
    ASSERT_TRUE(write_encrypted_setting(db, kAccountSeedKey, R"({"confirmed":true,"legacy_max_rowid":0})", machine));
    const auto login = record_login_ownership(db, kAlice, machine);
    ASSERT_TRUE(login) << login.error();
    // Three stored sessions and the stateless one. This shows that adoption really moved them; the
    // comparison alone would also pass if nothing had changed owner.
    ASSERT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE owner_user_id = 'alice'"), 4);
    expect_agrees(s, "sign-in adoption");
    // Added after the adoption, because an unowned session would have gone to alice. From here on
    // the scope for bob has rows of its own to count.
    s.session("bobs", {{"owner_user_id", kBob.owner}, {"owner_environment", kBob.environment}});
    s.lap("bobs-lap", "bobs");

    // Puts the laps of one session into different states: the first uses up its error budget, the
    // second is forced stuck, the third is parked and the fourth is left waiting.
    for (int i = 0; i < kLapErrorBudget; ++i) ASSERT_TRUE(count_lap_sync_failure(db, first.lap_ids[0], "503"));
    ASSERT_TRUE(force_lap_stuck(db, first.lap_ids[1], "refused"));
    ASSERT_TRUE(park_lap_upload(db, first.lap_ids[2], 3600));
    // Repeats the failure until the session's own error budget is spent, which takes it out of the
    // sessions ready for upload.
    for (int i = 0; i < kSessionErrorBudget; ++i) {
        ASSERT_TRUE(record_session_sync_failure(db, second.session_id, "timeout", true, 0));
    }
    expect_agrees(s, "upload failures");

    ASSERT_EQ(record_session_reached_cloud(db, plain.session_id), 1);
    auto loaded = pending_upload_laps(db, std::vector{plain.session_id}, kAlice, 10);
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto& waiting = *loaded;
    // Without this check an empty list would skip the loops below, and the stage would pass with
    // no lap marked.
    ASSERT_EQ(waiting.size(), 2u);
    for (const auto& lap : waiting) ASSERT_TRUE(lap.record) << lap.record.error().text();
    // Calls any two records equal, so a difference in content can't keep a lap from being marked.
    // The stage is about the counters, not about laps that change during an upload.
    const auto same = [](const UploadLapRecord&, const UploadLapRecord&) { return true; };
    for (const auto& lap : waiting) ASSERT_EQ(mark_uploaded_lap_synced(db, lap.record.value(), same), LapMark::marked);
    ASSERT_EQ(mark_session_synced(db, plain.session_id), 1);
    ASSERT_EQ(mark_session_synced(db, first.session_id), 1);
    expect_agrees(s, "upload done");

    ASSERT_EQ(reset_stuck_lap_uploads(db, std::nullopt, kAlice), 1u);
    ASSERT_EQ(requeue_session_upload(db, first.session_id), false);  // its waiting laps sent it back already
    // Marked synced once more so that the next requeue has a session to move; it returns true here
    // where the call before returned false.
    ASSERT_EQ(mark_session_synced(db, first.session_id), 1);
    ASSERT_EQ(requeue_session_upload(db, first.session_id), true);
    expect_agrees(s, "requeue");

    // Covers three ways of deletion: a single lap, a whole session, and the reset of a session,
    // here the one without a sync state.
    ASSERT_TRUE(tombstone_lap(db, second.lap_ids[0]));
    ASSERT_TRUE(tombstone_session(db, first.session_id));
    ASSERT_TRUE(reset_reprocessed_session(db, "stateless", "2025-05-01T00:00:00Z"));
    expect_agrees(s, "delete");

    // Brings back the session deleted in the stage before, so the counters have to rise again.
    ASSERT_EQ(restore_session_for_resync(db, first.session_id, "2025-05-02T00:00:00Z").value().sessions_restored, 1u);
    expect_agrees(s, "restore");

    ASSERT_TRUE(wipe_account_data(db, kAlice, "2025-05-03T00:00:00Z"));
    // The four stored sessions went to alice at sign-in and are wiped with her data. One remains
    // in the count, as the session owned by bob is outside the wipe.
    EXPECT_EQ(count_sessions_not_deleted(db), 1u);
    expect_agrees(s, "wipe");
}

// Laps whose session is gone (written with foreign keys off) count while signed
// out, as the statements without a scope count them, and rejoin a session stored again.
TEST(AccountCounters, LapsWithoutTheirSessionAreCountedSignedOut) {
    SeededDatabase s;
    s.session("s", {{"owner_user_id", kAlice.owner}, {"owner_environment", kAlice.environment}});
    s.lap("l1", "s");
    // Ten failures are enough to make this lap stuck, while l1 stays ready, so both kinds of count
    // are followed when the session goes.
    s.lap("l2", "s", {{"sync_error_count", std::int64_t{10}}});
    // With foreign keys enforced, deleting the session would not leave its laps behind untouched.
    s.exec("PRAGMA foreign_keys = OFF");
    // Keeps whole rows in their column order, so the later INSERT brings back the same id and
    // owner.
    s.exec("CREATE TEMP TABLE kept AS SELECT * FROM sessions");
    s.exec("DELETE FROM sessions");
    expect_agrees(s, "the session deleted without its laps");
    EXPECT_EQ(from_counters(s.db(), std::nullopt).backlog.stuck_laps, 1u);
    s.exec("INSERT INTO sessions SELECT * FROM temp.kept");
    expect_agrees(s, "the session stored again");
    // Only l1 is pending under alice again; l2 returns with it but counts as stuck.
    EXPECT_EQ(from_counters(s.db(), kAlice).backlog.pending_laps, 1u);
    s.exec("PRAGMA foreign_keys = ON");
}

TEST(AccountCounters, AnOlderDatabaseIsCountedByItsUpgrade) {
    testing::TempDir dir;
    {
        // The braces close this connection before the same directory is opened as a database
        // below.
        Connection db = testing::plain_connection(dir / "zarnel.db");
        // Stops one version short of the latest, so that opening the database still has an upgrade
        // to run.
        ASSERT_TRUE(migrate_schema_to(db, kLatestSchemaVersion - 1, {}));
        // Session a belongs to alice and waits with two laps, the second with ten errors. Session
        // b has no owner and is already synced, but its lap still waits and has no error count.
        ASSERT_TRUE(db.execute_batch(
            "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, total_laps, is_synced, "
            "created_at, owner_user_id, owner_environment) VALUES "
            "('a', 't', 'c', 'Practice', '2025-01-01T00:00:00Z', 2, 0, '2025-01-01T00:00:00Z', 'alice', 'prod'), "
            "('b', 't', 'c', 'Practice', '2025-01-02T00:00:00Z', 1, 1, '2025-01-02T00:00:00Z', NULL, NULL);"
            "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, telemetry_blob, summary, "
            "braking_zones, is_synced, created_at, sync_error_count) VALUES "
            "('a1', 'a', 1, 90000, 1, x'00', '{}', '[]', 0, 'x', 0), ('a2', 'a', 2, 90000, 1, x'00', '{}', '[]', 0, "
            "'x', 10), ('b1', 'b', 1, 90000, 1, x'00', '{}', '[]', 0, 'x', NULL);"));
    }
    auto database = open_local_database(dir.path());
    ASSERT_TRUE(database);
    auto lock = database->lock();
    for (const std::optional<AccountScope>& scope : {std::optional<AccountScope>{}, std::optional(kAlice)}) {
        EXPECT_EQ(from_counters(*lock, scope), counted_in_full(*lock, scope));
    }
    // Fixed numbers, in case both ways of counting are wrong alike. Signed out, session a is the
    // one pending; laps a1 and b1 are ready, as a missing error count is taken as 0; a2 is stuck;
    // none is parked or rejected.
    EXPECT_EQ(sync_backlog_counts(*lock, std::nullopt).value(), (SyncBacklogCounts{1, 2, 1, 0, 0}));
}

TEST(AccountCounters, AMissingTriggerIsMadeAgainAndTheCountersCountedAtTheNextOpen) {
    SeededDatabase s;
    s.session("s");
    s.exec("DROP TRIGGER account_counters_lap_inserted");
    s.lap("unseen", "s");  // written while nothing counted it
    // The callback does nothing: closing and opening again is the point, since the missing trigger
    // is restored on opening.
    s.while_closed([](const std::filesystem::path&) {});
    EXPECT_EQ(s.value<std::int64_t>(
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = 'account_counters_lap_inserted'"),
              1);
    EXPECT_EQ(from_counters(s.db(), std::nullopt), counted_in_full(s.db(), std::nullopt));
    // Making the trigger again would not count a lap inserted earlier, so a 1 here shows that the
    // counters were counted anew.
    EXPECT_EQ(from_counters(s.db(), std::nullopt).backlog.pending_laps, 1u);
}

}  // namespace
}  // namespace zv::storage
