// The bookkeeping of a sign-in: what the service takes over (token, user id,
// counters, the signed-in flag, a running cycle's stop, the server waits of
// the previous account), what the database is brought to (scope, race caches,
// deferred setup snapshots, ledger and adoption), a token without a user id,
// database steps that fail on their own, and readers that never see the new
// token beside the previous account's user id.

#include "sync/account/sign_in.hpp"

#include "core/clock.hpp"
#include "storage/account/account_ledger.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/session_ownership.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_crash_scope.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zv::sync::sign_in_testing {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

constexpr const char* kNewUser = "driver-new";

// SetUp, the sign-in (through options_) and ledger() all use this one source. The constant id lets
// an encrypted setting written by one be read by the others, whatever machine runs the tests.
storage::MachineIdSource sign_in_machine_id() {
    return [] { return std::expected<std::string, std::string>("machine-of-the-sign-in-tests"); };
}

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The open seeded the ledger under the system's key; these tests use their own.
        exec("DELETE FROM engineer_settings WHERE key IN ('account_seed:v1', 'account_ledger:v1', "
             "'active_account:v1')");
        auto db = harness_.service->db.lock();
        // ASSERT ends SetUp when the seed can't be written, because what follows depends on it.
        // The seed is confirmed with legacy_max_rowid 0, while SQLite numbers the first row of an
        // empty table 1, so sessions a test inserts lie above that mark.
        ASSERT_TRUE(storage::write_encrypted_setting(*db, storage::kAccountSeedKey,
                                                     R"({"confirmed":true,"legacy_max_rowid":0})", options_.machine_id));
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A failed query marks the test as failed and yields a default T, so the checks after it still
    // run. It uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    template <class T>
    T value(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto v = db->query_value<T>(sql);
        EXPECT_TRUE(v) << sql;
        return v.value_or(T{});
    }
    // The insert leaves out the owner columns, so owner_user_id stays NULL and the row counts as
    // unowned. The id is pasted into the SQL text and must not contain a quote.
    void unowned_session(const std::string& id) {
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) VALUES ('" + id +
             "', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z')");
    }
    // Runs the sign-in to its end on the harness, so callers can check its results right after the
    // call.
    void apply(std::string token, std::optional<std::string> user) {
        harness_.run(apply_sign_in(*harness_.service, std::move(token), std::move(user), options_));
    }
    // The read has two layers: a failed read fails the test, while a setting that was never
    // written comes back as nullopt without a failure.
    std::optional<std::string> ledger() {
        auto db = harness_.service->db.lock();
        auto text = storage::read_encrypted_setting(*db, storage::kAccountLedgerKey, options_.machine_id);
        EXPECT_TRUE(text);
        return text.value_or(std::nullopt);
    }
    std::optional<storage::AccountScope> scope() {
        auto db = harness_.service->db.lock();
        auto held = storage::active_account_scope(*db);
        EXPECT_TRUE(held);
        return held.value_or(std::nullopt);
    }

    // The clock and the folder must be declared before the harness, which takes the clock's
    // address and opens its database in the folder while being constructed. Members are destroyed
    // in reverse, so the harness goes before both.
    core::FakeClock clock_;
    test::TempDir folder_;
    ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", &clock_, {},
                            testing::migrated_database(folder_.path())};
    test::RecordedCrashScope crash_scope_;
    SignInOptions options_{.machine_id = sign_in_machine_id()};
};

TEST_F(SignInTest, TheServiceAndTheDatabaseTakeOverTheNewAccount) {
    SyncService& service = *harness_.service;
    harness_.sign_in("old-token", "driver-old");
    *service.state->signed_in_flag().write() = false;  // the old token was refused
    *service.backend.server_pause.lock() = ServerPause{clock_.monotonic_now() + 600s, ServerPauseReason::rate_limited};
    *service.uploads.backfill_hold.lock() = BackfillHold{clock_.monotonic_now() + 600s, clock_.wall_now()};
    // Both counters are read after the old account's sign-in, so the later checks for exactly one
    // step measure the new sign-in alone.
    const auto generation = service.backend.sign_in_generation.load();
    const auto epoch = service.backend.account_epoch.load();

    unowned_session("recorded-signed-out");
    exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
         "owner_environment) VALUES ('mine', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', "
         "'driver-new', 'production')");
    // Each cache gets one row per account, so the test shows both that the other account's row is
    // purged and that the new account's own row stays.
    for (const char* owner : {"driver-old", kNewUser}) {
        exec(std::string("INSERT INTO race_lists (owner_user_id, environment, fetched_at, races_json) VALUES ('") +
             owner + "', 'production', '2025-01-01T00:00:00Z', '[]'); "
             "INSERT INTO race_programmes (owner_user_id, environment, race_event_id, preparation_id, updated_at, "
             "fetched_at, phases_json) VALUES ('" + owner + "', 'production', 'race-1', 'prep', 'u', "
             "'2025-01-01T00:00:00Z', '[]')");
    }
    // Both snapshots start deferred with three errors and the same retry time. Only the owner
    // differs, so a reset that ignored the owner would show up in the old account's row.
    for (const char* owner : {"driver-old", kNewUser}) {
        exec(std::string("INSERT INTO setup_snapshots (id, session_id, owner_user_id, source_run_id, sim, channel, "
                         "mapping_diagnostics_json, parse_status, captured_at, created_at, updated_at, sync_state, "
                         "sync_error_count, last_sync_error, next_retry_at) VALUES ('snap-") +
             owner + "', 'mine', '" + owner + "', 'run-" + owner + "', 'iracing', 'ibt', '{}', 'partial', 'c', 'c', 'u', "
             "'deferred_client_outdated', 3, 'outdated', '2025-01-02T00:00:00Z')");
    }
    // The waiter is registered before the sign-in, so a notification sent during it is not missed
    // by the wait further down.
    auto switched = service.backend.account_change_notify.register_waiter(harness_.runtime.executor());

    apply("new-token", kNewUser);

    EXPECT_EQ(*service.backend.access_token.read(), "new-token");
    EXPECT_EQ(*service.user_id().read(), kNewUser);
    EXPECT_TRUE(service.state->signed_in());
    EXPECT_EQ(service.backend.sign_in_generation.load(), generation + 1);
    EXPECT_EQ(service.backend.account_epoch.load(), epoch + 1);
    EXPECT_FALSE(*service.backend.server_pause.lock());
    EXPECT_FALSE(*service.uploads.backfill_hold.lock());
    // Comparing the whole list also proves that the crash scope was told exactly once and recorded
    // no other call.
    EXPECT_EQ(crash_scope_.calls(), std::vector<std::string>{std::string("user ") + kNewUser});
    harness_.run(switched.wait());

    EXPECT_EQ(scope(), (storage::AccountScope{kNewUser, "production"}));
    EXPECT_EQ(value<std::string>("SELECT group_concat(owner_user_id) FROM race_lists"), kNewUser);
    EXPECT_EQ(value<std::string>("SELECT group_concat(owner_user_id) FROM race_programmes"), kNewUser);
    // The subquery orders by id, which puts snap-driver-new before snap-driver-old. The coalesce
    // calls are needed because joining text with NULL gives NULL, and group_concat skips NULLs:
    // the reset row would vanish from the result instead of showing as "-".
    EXPECT_EQ(value<std::string>("SELECT group_concat(owner_user_id || ':' || sync_state || ':' || sync_error_count "
                                 "|| ':' || coalesce(last_sync_error, '-') || ':' || coalesce(next_retry_at, '-'), "
                                 "' ') FROM (SELECT * FROM setup_snapshots ORDER BY id)"),
              "driver-new:pending:0:-:- driver-old:deferred_client_outdated:3:outdated:2025-01-02T00:00:00Z");
    // The ledger is a JSON array, here with the single fingerprint of the new user in the
    // production environment.
    EXPECT_EQ(ledger(), "[\"" + storage::account_fingerprint({kNewUser, "production"}) + "\"]");
    EXPECT_EQ(value<std::string>("SELECT owner_user_id FROM sessions WHERE id = 'recorded-signed-out'"), kNewUser);
}

TEST_F(SignInTest, ATokenWithoutAUserIdLeavesTheDatabaseAlone) {
    SyncService& service = *harness_.service;
    harness_.sign_in("old-token", "driver-old");
    unowned_session("recorded-signed-out");
    const auto epoch = service.backend.account_epoch.load();
    auto switched = service.backend.account_change_notify.register_waiter(harness_.runtime.executor());

    apply("new-token", std::nullopt);

    EXPECT_EQ(*service.backend.access_token.read(), "new-token");
    // The previous user id must be cleared, not kept, or the new token would stand beside
    // driver-old.
    EXPECT_EQ(*service.user_id().read(), std::nullopt);
    EXPECT_EQ(service.backend.account_epoch.load(), epoch + 1);
    harness_.run(switched.wait());
    EXPECT_TRUE(crash_scope_.calls().empty());
    // SetUp deleted the stored scope and ledger, so nullopt here means that neither sign-in wrote
    // them.
    EXPECT_EQ(scope(), std::nullopt);
    EXPECT_EQ(ledger(), std::nullopt);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sessions WHERE owner_user_id IS NULL"), 1);
}

TEST_F(SignInTest, ARunningCycleIsAskedToStopAndAnIdleServiceIsNot) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        SyncService& service = *harness_.service;
        // The control outlives each pass. Without the reset, the stop requested in the running
        // pass would still be set when the idle pass checks that there is none.
        service.state->control().reset();
        // The flag alone stands for a running cycle; no real one is started.
        service.sync_in_progress().store(running);
        apply("token", kNewUser);
        EXPECT_EQ(service.state->control().cancelled(), running);
        service.sync_in_progress().store(false);
    }
}

TEST_F(SignInTest, EachDatabaseStepFailsOnItsOwn) {
    unowned_session("recorded-signed-out");
    // With the table gone, the purge of cached race lists must fail, while the scope and the
    // adoption don't need it and must still go through.
    exec("DROP TABLE race_lists");
    test::LogCapture log;

    apply("new-token", kNewUser);

    EXPECT_TRUE(log.contains("[sync] failed to purge other accounts' cached race lists: ")) << log.text();
    EXPECT_EQ(scope(), (storage::AccountScope{kNewUser, "production"}));
    EXPECT_EQ(value<std::string>("SELECT owner_user_id FROM sessions WHERE id = 'recorded-signed-out'"), kNewUser);
    EXPECT_TRUE(log.contains("[sync] unowned sessions at login: 1 adopted, 0 awaiting assignment")) << log.text();
}

// A reader that holds the token and then asks for the user id, as every
// reader of both does, must see one account's pair, at every moment of a
// sign-in: right after the token changed (where the crash reporter is told)
// and while sign-ins run back to back.
TEST_F(SignInTest, NoReaderPairsTheNewTokenWithThePreviousUserId) {
    SyncService& service = *harness_.service;
    // The token is derived from the user, as in token-of-driver-a for driver-a, so a reader can
    // judge a pair without knowing which sign-in is under way.
    const auto token_of = [](const std::string& user) { return "token-of-" + user; };
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    // The token's read guard is still held while the user id is read, and the order matters: token
    // first, then user. An absent token is not a mismatch, but a token without a user id is.
    const auto read_pair = [&] {
        auto token = service.backend.access_token.read();
        auto user = service.user_id().read();
        if (*token && (!*user || **token != token_of(**user))) ++mismatches;
        ++reads;
    };
    // The callback runs inside the sign-in, so every sign-in that reports its user is checked at
    // that fixed moment, not only where the reader thread happens to land.
    set_account_crash_scope(
        AccountCrashScope{.set_user = [&](const std::string&) { read_pair(); }, .clear_user = {}, .warning = {}});

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) read_pair();
    });
    // Even rounds sign in driver-a and odd rounds driver-b, so each round changes the account.
    // Repeating one user would hide a mixed pair, since the old and new values would be equal.
    for (int i = 0; i < 40; ++i) {
        const std::string user = i % 2 == 0 ? "driver-a" : "driver-b";
        apply(token_of(user), user);
    }
    // The thread uses the test's local variables by reference, so it must be stopped and joined
    // before they go out of scope and before the counts are final.
    stop.store(true);
    reader.join();
    EXPECT_EQ(mismatches.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace zv::sync::sign_in_testing
