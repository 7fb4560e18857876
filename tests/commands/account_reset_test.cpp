// The commands on all of the account's data: the re-sync marks only the
// account's uploaded rows, the full reset deletes the account's and unowned
// data here after the cloud (another account's sessions and queued object
// deletions stay), pauses the engineer host and has it wipe its store after
// the local wipe, an account switch while the cloud answers leaves this PC
// untouched, and the deletion preview passes the backend's rows on.

#include "commands/account/account_reset.hpp"

#include "backend_command_test.hpp"
#include "support/analysis_cache_entries.hpp"
#include "support/log_capture.hpp"
#include "sync/account/deletion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace zv::commands {
namespace {

using test::FakeReply;

// Owner of the rows that a reset of the signed-in account has to leave alone.
constexpr const char* kSecondAccount = "0b6f7c1e-2d3a-4f5b-9c8d-7e6f5a4b3c2d";
const core::Uuid kWorkspace = *core::parse_uuid("5f0c6b3e-8d1a-4c2b-9e7f-1a2b3c4d5e6f");

// Plays the engineer host's side of the reset lease from a thread of its own:
// pauses for an installed lease, answers a wipe request with `wipe`, and lets
// go of the lease once the reset released it.
class EngineerHostStandIn {
public:
    // The thread starts in the constructor body, when all members are built, including stop_,
    // which serve reads first.
    explicit EngineerHostStandIn(engineer::ResetLeaseState wipe) : wipe_(wipe) {
        thread_ = std::thread([this] { serve(); });
    }
    // The join has to come before the members go, because serve uses them until it sees stop_. It
    // takes about one pass of the loop.
    ~EngineerHostStandIn() {
        stop_ = true;
        thread_.join();
    }
    // The thread holds this, so a copy would leave it working on the wrong object.
    EngineerHostStandIn(const EngineerHostStandIn&) = delete;
    EngineerHostStandIn& operator=(const EngineerHostStandIn&) = delete;

    std::shared_ptr<engineer::EngineerHostShared> host = std::make_shared<engineer::EngineerHostShared>();
    // The scope of the last lease installed; written under the host's lock.
    std::optional<engineer::EngineerScope> leased;
    // Atomic because the test polls it without the host's lock, unlike leased.
    std::atomic<bool> dropped{false};

private:
    // Looks at the lease slot about once a millisecond. The host's lock is held only for the inner
    // block and released before the sleep, so that the reset can get at the slot between two
    // passes. Once a lease is there, the pass records its scope, reports the engineer as paused,
    // answers a wipe request and tries to drop the lease, which succeeds only after the reset has
    // released it.
    void serve() {
        while (!stop_) {
            {
                auto state = host->lock();
                if (auto lease = state->reset_slot) {
                    leased = lease->scope;
                    engineer::update_reset_lease(*lease, [this](engineer::ResetLeaseState& s) {
                        s.engineer_paused = true;
                        // Answers only while the status is pending. With a final status written,
                        // later passes leave the result as the reset may already have read it.
                        if (s.wipe_requested && s.wipe_status == engineer::kWipePending) {
                            s.wipe_status = wipe_.wipe_status;
                            s.wipe_code = wipe_.wipe_code;
                            s.conversations_deleted = wipe_.conversations_deleted;
                            s.kept_unattributed = wipe_.kept_unattributed;
                            s.erased_unattributed = wipe_.erased_unattributed;
                        }
                    });
                    if (engineer::drop_released_lease(*state)) dropped = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    engineer::ResetLeaseState wipe_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seeds three uploaded sessions, one owned by the signed-in account, one by nobody and one by a
// second account, each with two laps and one file. The expected counts follow from this: a reset
// that takes the first two deletes 2 sessions and 4 laps and resets 2 files.
class AccountResetTest : public testing::BackendCommandTest {
protected:
    void SetUp() override {
        BackendCommandTest::SetUp();
        add_session("mine", sync::testing::kUserId, 1);
        add_session("unowned", nullptr, 1);
        add_session("theirs", kSecondAccount, 1);
    }

    // A null owner leaves both owner columns NULL, which makes the session unowned. The synced
    // value goes to the session and both laps alike. Ids are built from the session's, so "mine"
    // gets "mine-lap1", "mine-lap2" and "mine-file".
    void add_session(const std::string& id, const char* owner, std::int64_t synced) {
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
             "owner_environment, is_synced) VALUES (?1, 'T', 'C', 'Practice', '2025-01-01T10:00:00+00:00', 'x', ?2, ?3, "
             "?4)",
             id, owner ? std::optional<std::string>(owner) : std::nullopt,
             owner ? std::optional<std::string>("production") : std::nullopt, synced);
        for (int n = 1; n <= 2; ++n) {
            exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, "
                 "is_synced) VALUES (?1, ?2, ?3, 90000, '{}', '[]', 'x', ?4)",
                 id + "-lap" + std::to_string(n), id, n, synced);
        }
        exec("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, file_modified_at, status, session_id, "
             "discovered_at, created_at, updated_at) VALUES (?1, ?2, ?1, 1, 'x', 'ready', ?3, 'x', 'x', 'x')",
             id + "-file", "/t/" + id, id);
    }

    // Lists the ids in the order they were inserted, so an untouched database reads
    // "mine,unowned,theirs". COALESCE turns the NULL that group_concat gives for an empty table
    // into an empty string.
    std::string sessions() {
        return value<std::string>("SELECT COALESCE(group_concat(id, ','), '') FROM (SELECT id FROM sessions ORDER BY rowid)");
    }

    // Runs a whole reset and returns its reply. The cache travels inside lap_host_, so it is set
    // on every call, and leaving it out removes one set by an earlier call. limits_ is read at the
    // call, so a test changes it beforehand.
    CommandReply reset(std::optional<engineer::EngineerHostHandles> engineer = std::nullopt,
                       std::shared_ptr<history::persistent_cache::AnalysisCacheState> cache = nullptr) {
        lap_host_->analysis_cache = std::move(cache);
        return harness_.run(nuclear_reset(harness_.service, harness_.confirmed_revision(),
                                          ResetHosts{.workspace = kWorkspace,
                                                     .engineer = std::move(engineer),
                                                     .lap_host = lap_host_,
                                                     .blocking = harness_.runtime.blocking_executor()},
                                          limits_));
    }

    std::shared_ptr<LapHostState> lap_host_ = std::make_shared<LapHostState>();
    ResetLimits limits_{.exclusion_wait = std::chrono::milliseconds(200)};

};

TEST_F(AccountResetTest, ForceResyncMarksTheAccountsUploadedRowsAndWakesTheLoop) {
    // Its state is 2, not 1, and it has to stay 2 although the account owns it: the re-sync turns
    // back only rows marked as uploaded.
    add_session("gone", sync::testing::kUserId, 2);
    // A lap that was never uploaded and has three errors against it. It is counted under
    // strandedLapsFreed, apart from the two uploaded laps of "mine" that make up lapsReset.
    exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, is_synced, "
         "sync_error_count) VALUES ('stranded', 'mine', 3, 90000, '{}', '[]', 'x', 0, 3)");
    const CommandReply reply =
        harness_.run(force_resync_all(local_read_of(harness_.service), harness_.confirmed_revision()));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core::Json::parse(*reply), core::Json::parse(R"({"cornersReset":0,"lapsReset":2,"reportsReset":0,
        "sessionsReset":1,"snapshotsSkipped":0,"strandedLapsFreed":1})"));
    EXPECT_EQ(value<std::string>("SELECT group_concat(id || '=' || is_synced, ',') FROM sessions ORDER BY id"),
              "mine=0,unowned=1,theirs=1,gone=2");
    // The wake-up is remembered for the loop's next wait.
    EXPECT_TRUE(harness_.run(harness_.service->state->sync_wake().notified_within(std::chrono::seconds(0))));

    // The stale revision is refused with the bare sentence, before anything is marked again.
    EXPECT_EQ(harness_.run(force_resync_all(local_read_of(harness_.service), "0:true")),
              std::unexpected(std::string("Account changed before confirmation. Refresh and try again.")));
}

TEST_F(AccountResetTest, TheResetDeletesTheAccountsAndUnownedDataAfterTheCloud) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    const std::uint64_t epoch = harness_.service->backend.account_epoch.load();
    // One queued object deletion for each account; only the second account's may survive the
    // reset.
    for (const auto& [key, owner] : {std::pair{"k-mine", sync::testing::kUserId}, std::pair{"k-theirs", kSecondAccount}}) {
        exec("INSERT INTO r2_orphan_queue (r2_key, user_id, reason) VALUES (?1, ?2, 'delete failed')", std::string(key),
             std::string(owner));
    }

    const CommandReply reply = reset();
    ASSERT_TRUE(reply) << reply.error();
    // The local counts come from this database, not from the cloud's reply of 1 session and 2
    // laps: "mine" and "unowned" together give 2 and 4. The conversation counts are zero because
    // no engineer host was passed.
    EXPECT_EQ(core::Json::parse(*reply), core::Json::parse(R"({"remoteDeleted":true,"localConversationsDeleted":0,
        "keptUnattributed":0,"erasedUnattributed":0,"r2CleanupFailures":0,
        "setupSnapshotsDeleted":0,"setupSnapshotCleanupFailures":0,"localResult":{"sessionsDeleted":2,"lapsDeleted":4,
        "cornersDeleted":0,"reportsDeleted":0,"trackOutlinesDeleted":0,"ibtFilesReset":2}})"));
    EXPECT_EQ(sessions(), "theirs");
    // File rows are not deleted but go back to "discovered", so the files can be taken in again;
    // the second account's stays "ready".
    EXPECT_EQ(value<std::string>("SELECT group_concat(id || '=' || status, ',') FROM ibt_files ORDER BY id"),
              "mine-file=discovered,unowned-file=discovered,theirs-file=ready");
    EXPECT_EQ(value<std::string>("SELECT group_concat(r2_key) FROM r2_orphan_queue"), "k-theirs");
    // Cloud work still pinned to the old epoch gives up.
    EXPECT_EQ(harness_.service->backend.account_epoch.load(), epoch + 1);
    // The reset shuts out syncing while it runs, so the flag has to be free again afterwards or no
    // sync could start.
    EXPECT_FALSE(harness_.service->state->sync_in_progress());
}

TEST_F(AccountResetTest, TheResetClearsTheRetainedAnalysisOrSaysItCouldNot) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    const auto data = dir_ / "data";
    std::filesystem::create_directories(data);
    const auto cache_folder = data / std::string(history::persistent_cache::kCacheFolderName);
    // One entry for each account. Unlike the session rows, the cache is not sorted by owner: both
    // entries have to go.
    test::leave_cache_entry(data, *core::parse_uuid(sync::testing::kUserId), core::new_uuid_v4());
    test::leave_cache_entry(data, *core::parse_uuid(kSecondAccount), core::new_uuid_v4());
    auto cache = history::persistent_cache::make_analysis_cache_state(data);
    ASSERT_TRUE(reset(std::nullopt, cache));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_folder), {}), 1);  // the lock alone

    // A name the cache never makes keeps every entry; the local wipe is done by then.
    add_session("later", sync::testing::kUserId, 1);
    const std::string kept = test::leave_cache_entry(data, *core::parse_uuid(sync::testing::kUserId), core::new_uuid_v4());
    std::ofstream(cache_folder / "notes.txt") << "x";
    // The error replaces the whole result even though "later" has already been deleted from the
    // database. A caller that sees this text must not take it to mean that nothing changed.
    EXPECT_EQ(reset(std::nullopt, cache), std::unexpected(std::string("Retained analysis cleanup failed")));
    EXPECT_TRUE(std::filesystem::exists(cache_folder / kept));
    EXPECT_EQ(sessions(), "theirs");
}

TEST_F(AccountResetTest, TheResetHoldsTheAnalysisGateUntilTheCacheIsClearedAndWaitsForARunningRead) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    // A function rather than one shared budget, so that the ten seconds count from each use and
    // not from the start of the test.
    const auto read_budget = [] {
        return telemetry::ReadBudget{
            .cancel = {}, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10), .clock = nullptr};
    };
    // A lap read holds the reader: the reset gives up before anything changes.
    {
        // Keeps the reader until the end of this block, which is what lets the second half of the
        // test run.
        auto reading = harness_.run(history::lap_reader_gate(read_budget(), lap_host_->reader));
        ASSERT_EQ(reading.outcome, history::LapReaderGate::acquired);
        const std::uint64_t epoch = harness_.service->backend.account_epoch.load();
        // With no time to wait, the reset gives up as soon as it finds the reader taken.
        limits_.analysis_gate_wait = std::chrono::milliseconds(0);
        EXPECT_EQ(reset(), std::unexpected(std::string("Analysis read is still active. Please retry after it finishes.")));
        // The epoch, the cloud, the rows and the sync flag are all as before, so the gate has to
        // be passed before any of them is touched, and a refusal has to give back whatever was
        // taken on the way.
        EXPECT_EQ(harness_.service->backend.account_epoch.load(), epoch);
        EXPECT_TRUE(backend_.requests().empty());
        EXPECT_EQ(sessions(), "mine,unowned,theirs");
        EXPECT_FALSE(harness_.service->state->sync_in_progress());
    }
    limits_.analysis_gate_wait = std::chrono::seconds(10);

    // While the reset runs no lap read gets the reader; it is free again once the cache is cleared.
    test::LogCapture log;
    std::atomic<bool> held_during_cloud_delete{false};
    // The log line serves as a signal from the middle of the reset: the callback runs once the
    // cloud delete has succeeded and looks at the reader at that moment. Changing the text of that
    // line in the command would leave the flag false and fail this test.
    log.on_first_line("Remote delete OK", [this, &held_during_cloud_delete] {
        held_during_cloud_delete = lap_host_->reader.held();
    });
    const auto data = dir_ / "data";
    std::filesystem::create_directories(data);
    ASSERT_TRUE(reset(std::nullopt, history::persistent_cache::make_analysis_cache_state(data)));
    EXPECT_TRUE(held_during_cloud_delete);
    EXPECT_FALSE(lap_host_->reader.held());
    EXPECT_EQ(harness_.run(history::lap_reader_gate(read_budget(), lap_host_->reader)).outcome,
              history::LapReaderGate::acquired);
}

TEST_F(AccountResetTest, TheEngineerPausesForTheResetAndWipesItsStoreAfterTheLocalWipe) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    // Three different counts, none of them zero, so that swapped or dropped fields show in the
    // reply.
    EngineerHostStandIn engineer({.wipe_status = engineer::kWipeDone,
                                  .conversations_deleted = 5,
                                  .kept_unattributed = 1,
                                  .erased_unattributed = 2});
    const CommandReply reply = reset(engineer.host);
    ASSERT_TRUE(reply) << reply.error();
    const core::Json result = core::Json::parse(*reply);
    EXPECT_EQ(result["localConversationsDeleted"], 5);
    EXPECT_EQ(result["keptUnattributed"], 1);
    EXPECT_EQ(result["erasedUnattributed"], 2);
    EXPECT_EQ(sessions(), "theirs");
    // The lease named the account under the epoch the reset moved to, and was let go.
    {
        // leased is written by the other thread under this same lock, so it is read under it too.
        // The block ends before the loop below, because the thread needs the lock to drop the
        // lease.
        const auto held = engineer.host->lock();
        ASSERT_TRUE(engineer.leased);
        EXPECT_EQ(engineer.leased->account_id, sync::testing::kUserId);
        EXPECT_EQ(engineer.leased->workspace_id, kWorkspace);
        // Compared with the epoch as it is after the reset. A lease made before the epoch moved
        // would carry a number one lower.
        EXPECT_EQ(engineer.leased->account_epoch, harness_.service->backend.account_epoch.load());
    }
    // The reset returns once it has released the lease, but the slot is emptied by the other
    // thread on a later pass. The loop allows 5000 sleeps of at least 1 ms, about five seconds,
    // before it fails.
    for (int spins = 0; !engineer.dropped; ++spins) {
        ASSERT_LT(spins, 5000) << "the host never let go of the lease";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(AccountResetTest, AnEngineerThatCannotPauseStopsTheResetBeforeTheCloud) {
    auto busy = std::make_shared<engineer::EngineerHostShared>();
    // Fills the slot with a lease that nobody serves or releases, so the reset finds no room for
    // its own.
    busy->lock()->reset_slot = std::make_shared<engineer::EngineerResetLease>();
    // Two ways of not pausing, a host that never came up and so is only an error code, and one
    // whose slot is taken. Both must give the same answer, before the cloud is asked.
    for (const engineer::EngineerHostHandles& host :
         {engineer::EngineerHostHandles(engineer::EngineerErrorCode::storage_unavailable),
          engineer::EngineerHostHandles(busy)}) {
        EXPECT_EQ(reset(host),
                  std::unexpected(std::string("Reset cancelled because the engineer could not pause safely.")));
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(sessions(), "mine,unowned,theirs");
    EXPECT_FALSE(harness_.service->state->sync_in_progress());
}

TEST_F(AccountResetTest, AFailedConversationWipeIsReportedAfterTheLocalWipe) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    // The host does pause here and fails only at the wipe, which comes last. By then the local
    // rows are gone, so the reply has to name what was reset and what was not.
    EngineerHostStandIn engineer(
        {.wipe_status = engineer::kWipeFailed, .wipe_code = engineer::EngineerErrorCode::storage_unavailable});
    EXPECT_EQ(reset(engineer.host),
              std::unexpected(std::string("Telemetry and analysis caches were reset, but conversation cleanup did not "
                                          "finish. Please retry.")));
    EXPECT_EQ(sessions(), "theirs");
}

TEST_F(AccountResetTest, ACloudThatSaysWaitOrAFailedCloudDecideTheLocalWipe) {
    // The two halves differ in whether the local wipe goes on. An unrecognised 401 means wait, and
    // every local row stays for the retry.
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(401, R"({"message":"gateway"})"));
    EXPECT_EQ(reset(), std::unexpected(std::string("Reset is waiting for active cloud uploads. Please retry in 60 seconds.")));
    EXPECT_EQ(sessions(), "mine,unowned,theirs");

    // A success without its counts is a failed cloud delete; the local wipe goes on.
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2})"));
    const CommandReply reply = reset();
    ASSERT_TRUE(reply) << reply.error();
    // The reset as a whole succeeds, and this flag is the caller's sign that the cloud delete was
    // not confirmed.
    EXPECT_EQ(core::Json::parse(*reply)["remoteDeleted"], false);
    EXPECT_EQ(sessions(), "theirs");
}

TEST_F(AccountResetTest, AnAccountSwitchWhileTheCloudDeletesLeavesThisPcUntouched) {
    backend_.route("POST", std::string(sync::kDeleteAllUserDataPath),
                   FakeReply(200, R"({"deleted_sessions":1,"deleted_laps":2,"r2_cleanup_failures":0})"));
    // Holding the reply puts the switch between the cloud delete and the local wipe. Signing in
    // before the request has arrived would test an earlier check instead.
    backend_.hold();
    auto pending = harness_.start(nuclear_reset(harness_.service, harness_.confirmed_revision(),
                                                ResetHosts{.workspace = kWorkspace, .engineer = std::nullopt}));
    ASSERT_TRUE(backend_.await_requests(1));
    harness_.sign_in(sync::testing::kLongLivedToken, kSecondAccount);
    backend_.release();
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    const core::Json error = core::Json::parse(pending.get().error());
    // A code of its own, since the cloud delete has gone through for the old account while nothing
    // was removed here. Even "mine" stays, because the account that confirmed the reset is no
    // longer signed in.
    EXPECT_EQ(error["code"], "RESET_REMOTE_DONE_ACCOUNT_CHANGED");
    EXPECT_EQ(sessions(), "mine,unowned,theirs");
}

TEST_F(AccountResetTest, ARunningSyncOrNoWorkspaceKeepsTheResetOut) {
    // Set by hand, so nothing clears it and the reset's wait has to run out.
    harness_.service->sync_in_progress().store(true);
    EXPECT_EQ(reset(), std::unexpected(std::string(
                           "Reset cancelled because telemetry sync is still active. Please retry when sync finishes.")));
    harness_.service->sync_in_progress().store(false);
    // Taken after the first refusal, so the comparison below covers only the missing workspace,
    // which must be noticed before the epoch moves.
    const std::uint64_t epoch = harness_.service->backend.account_epoch.load();
    EXPECT_EQ(harness_.run(nuclear_reset(harness_.service, harness_.confirmed_revision(), ResetHosts{})),
              std::unexpected(std::string("Workspace unavailable")));
    EXPECT_EQ(harness_.service->backend.account_epoch.load(), epoch);
    EXPECT_EQ(sessions(), "mine,unowned,theirs");
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AccountResetTest, ThePreviewPassesTheRowsOnUnlessTheAccountChanged) {
    backend_.route("POST", std::string(sync::kDeletionInventoryPath),
                   FakeReply(200, R"([{"id":"a","total_laps":2,"track":"T"}])"));
    EXPECT_EQ(harness_.run(preview_telemetry_deletion(harness_.service, harness_.confirmed_revision())),
              CommandReply(R"([{"id":"a","total_laps":2,"track":"T"}])"));

    backend_.hold();
    auto pending = harness_.start(preview_telemetry_deletion(harness_.service, harness_.confirmed_revision()));
    // The first preview was request 1, so the held one is number 2.
    ASSERT_TRUE(backend_.await_requests(2));
    // Token and user id stay as they are. The epoch alone has to be enough to cancel the read and
    // keep the rows back.
    ++harness_.service->backend.account_epoch;
    backend_.release();
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    const CommandReply changed = pending.get();
    ASSERT_FALSE(changed);
    // The read itself notices the move first.
    EXPECT_EQ(core::Json::parse(changed.error())["code"], "CANCELLED");
}

}  // namespace
}  // namespace zv::commands
