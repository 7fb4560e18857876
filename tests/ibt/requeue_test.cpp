// The operation that sends processed files back to the upload queue: every
// kind of file in one run (not ready, queued, restored with a lap held back,
// another account's, without a session, unknown), the hand-over to the upload
// phase, a run without an account scope and with nothing left to upload, a
// cancelled run, and the sync command's refusal and reply.

#include "ibt/requeue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/scratch_dir.hpp"
#include "storage/account_scope.hpp"
#include "stored_rows.hpp"
#include "support/ibt_writer.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::FileRow;
using testing::SessionRow;

// Drives the requeue operation against a real local database, operation registry and sync state,
// while the clock is a fake and waits return at once. Each test inserts rows, runs the operation,
// then checks four places where it leaves a trace: the operation's counters and errors, the
// published events, the recorded waits and the database rows. The account is set both in the sync
// state and as the database's active scope before a test starts. Most runs block until the
// operation ends; the one started through the sync command goes on in the background, so that test
// waits for the registry to empty.
const storage::AccountScope kAccount{"owner-1", "production"};

// The service callbacks capture this fixture, so an operation must have ended before the fixture
// goes away. Tests that start one without waiting for it have to wait themselves.
class RequeueTest : public test::ScratchDirTest {
protected:
    // The base class goes first because the database path is built from its dir_. The sync state
    // and the database then name the same owner, so a requeue for kAccount matches on both sides.
    void SetUp() override {
        ScratchDirTest::SetUp();
        db_.emplace(testing::fresh_database(dir_ / "db"));
        sync_->set_user_id(kAccount.owner);
        auto lock = db_->lock();
        ASSERT_TRUE(storage::set_active_account_scope(*lock, kAccount));
    }
    // The database lives under dir_, so it is closed before the base class finishes with the
    // directory.
    void TearDown() override {
        db_.reset();
        ScratchDirTest::TearDown();
    }

    // Builds a fresh set of services on each call, but they all point to the fixture's shared
    // state, so what one run records is visible to the whole test.
    RequeueServices services() {
        RequeueServices s(*db_);
        s.app = [this](std::string_view event, const Json& payload) {
            // Events arrive from the runtime's executor while the test thread may be reading them,
            // so both sides take the mutex.
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(std::string(event), payload);
        };
        s.sync = sync_;
        s.registry = registry_;
        // Records the requested time and returns without sleeping, so the 30 s linger costs a test
        // nothing. The hook runs before the wait ends, which lets a test look at the state the
        // operation has while it lingers.
        s.wait = [this](std::chrono::milliseconds d) -> core::async::Task<void> {
            waits_.push_back(d);
            if (on_wait_) on_wait_(d);
            co_return;
        };
        s.clock = &clock_;
        s.executor = runtime_.executor();
        return s;
    }

    // Runs one requeue to its end and returns the operation, whose counters stay readable through
    // the handle even after the registry has dropped it. An exception from the coroutine comes out
    // of get() and fails the test.
    core::OperationHandle run(std::vector<std::string> ids, std::optional<storage::AccountScope> scope,
                              bool cancel_first = false) {
        // The size is taken here, before the ids are moved into the coroutine below.
        core::OperationHandle op = registry_->create_operation(static_cast<std::uint32_t>(ids.size()));
        // Cancelled before the coroutine is started, so the run sees the cancellation from its
        // first check and the outcome does not depend on timing.
        if (cancel_first) op->cancel();
        asio::co_spawn(runtime_.executor(), requeue_files_for_sync(services(), std::move(ids), op, std::move(scope)),
                       asio::use_future)
            .get();
        return op;
    }

    // Returns the sync_queued messages in the order they were published. The file activity event
    // carries a type, so the event name alone is not enough to pick them out.
    std::vector<Json> queued() {
        std::lock_guard lock(events_mutex_);
        std::vector<Json> out;
        for (const auto& [event, payload] : events_) {
            if (event == files::kFileActivityEvent && payload["type"] == "sync_queued") out.push_back(payload);
        }
        return out;
    }

    // Returns the progress payloads oldest first; the first test relies on that order to tell the
    // marking pass from the hand-over.
    std::vector<Json> progress() {
        std::lock_guard lock(events_mutex_);
        std::vector<Json> out;
        for (const auto& [event, payload] : events_) {
            if (event == "ibt:progress") out.push_back(payload);
        }
        return out;
    }

    bool sync_loop_woken() {
        // Waits on the same signal the upload loop would wait on. The result is false only when no
        // wake-up has come within the bound.
        auto woken = asio::co_spawn(runtime_.executor(), sync_->sync_wake().notified(), asio::use_future);
        // A wake-up is remembered: a given one is seen at once; the bound is for a fault.
        return woken.wait_for(30s) == std::future_status::ready;
    }

    // A session of the account (or of `owner`) at `is_synced` with one lap, and its ready file.
    void file_with_session(const std::string& name, std::int64_t is_synced, std::string owner = kAccount.owner) {
        // Ids are derived from the name: "ready" gives session s-ready, lap lap-ready, file
        // f-ready and the path ready.ibt. Names must therefore differ within one test.
        const std::string session = "s-" + name;
        testing::insert_session(*db_, SessionRow{.id = session, .is_synced = is_synced, .owner = owner,
                                                  .environment = kAccount.environment});
        // The lap gets the same is_synced as its session, so the two start out in agreement.
        testing::exec(*db_,
                      "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, is_synced, "
                      "created_at) VALUES (?1, ?2, 1, 60000, '{}', '[]', ?3, 'x')",
                      "lap-" + name, session, is_synced);
        testing::insert_ibt_file(*db_, FileRow{.id = "f-" + name, .path = (dir_ / (name + ".ibt")).string(),
                                               .session_id = session});
    }

    core::FakeClock clock_;
    // Declared before sync_, because members are initialized in this order and sync_ takes its
    // executor from the runtime.
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
    std::shared_ptr<core::SyncState> sync_ = std::make_shared<core::SyncState>(runtime_.executor());
    core::SharedOperationRegistry registry_ = std::make_shared<core::OperationRegistry>();
    // Optional because it can be opened only in SetUp, once dir_ exists, and has to be closed
    // early in TearDown.
    std::optional<storage::LocalDatabase> db_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, Json>> events_;
    // Has no lock of its own: tests read it after run() has returned, when the operation no longer
    // writes to it.
    std::vector<std::chrono::milliseconds> waits_;
    // Called from inside the operation's wait; left empty, it is skipped.
    std::function<void(std::chrono::milliseconds)> on_wait_;
};

TEST_F(RequeueTest, EveryKindOfFileInOneRunThenTheUploadPhase) {
    // A file whose session the cloud removed: stored by processing, then marked removed.
    const fs::path path = dir_ / "deleted.ibt";
    ASSERT_TRUE(test::write_lap_recording(
        test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
        path, test::driven_laps(test::DrivePlan{.laps = 4, .lap_seconds = 60.0})));
    // Goes through real processing, so the session has laps with stored samples that a restore can
    // work on, unlike the bare rows of file_with_session.
    const std::string removed =
        testing::store_recording(*db_, runtime_, clock_, path, "f-deleted", files::WallClockZone::utc()).session_id;
    // Value 2 on the session and its laps marks them as removed from the cloud. The owner is set
    // to kAccount as well, since a session of another account would be refused before any restore.
    testing::exec(*db_, "UPDATE sessions SET owner_user_id = ?1, owner_environment = ?2, is_synced = 2 WHERE id = ?3",
                  kAccount.owner, kAccount.environment, removed);
    testing::exec(*db_, "UPDATE laps SET is_synced = 2 WHERE session_id = ?1", removed);
    testing::exec(*db_, "UPDATE ibt_files SET status = 'deleted_from_cloud' WHERE id = 'f-deleted'");
    // One lap lost its samples: its corner generation cannot be re-sealed.
    testing::exec(*db_, "UPDATE laps SET telemetry_blob = NULL WHERE id = (SELECT min(id) FROM laps WHERE "
                        "session_id = ?1)",
                  removed);
    // Counted in the database, so the later comparison with lapsProcessed does not depend on how
    // many of the driven laps were stored.
    const auto laps = testing::value<std::int64_t>(*db_, "SELECT count(*) FROM laps WHERE session_id = ?1", removed);

    file_with_session("ready", 1);
    file_with_session("other", 1, "owner-2");
    testing::insert_ibt_file(*db_, FileRow{.id = "f-discovered", .path = (dir_ / "discovered.ibt").string(),
                                           .status = "discovered"});
    testing::insert_ibt_file(*db_, FileRow{.id = "f-none", .path = (dir_ / "none.ibt").string()});

    // Six ids with six outcomes. f-ready and f-none count as completed; f-discovered, f-deleted,
    // f-other and the unknown id count as failed. f-deleted is both failed and queued, because one
    // lap is held back while the rest can still go up.
    const auto op = run({"f-discovered", "f-ready", "f-deleted", "f-other", "f-none", "missing"}, kAccount);

    // The counts of the marking pass, as published before the hand-over reset them.
    const auto published = progress();
    // Guards the index below: with fewer than two payloads, size() - 2 would wrap around.
    ASSERT_GE(published.size(), 2U);
    // The last payload already shows the counters reset for the upload phase, so the result of the
    // marking pass, 2 completed and 4 failed, is in the one before it.
    const Json& marked = published[published.size() - 2];
    EXPECT_EQ(marked["completed"], 2);
    EXPECT_EQ(marked["failed"], 4);
    EXPECT_EQ(marked["phase"], "syncing");
    // Errors keep the order in which the ids were given, one for each of the four failures.
    EXPECT_EQ(op->errors(),
              (std::vector<std::string>{
                  "File discovered.ibt is not ready for sync (status: discovered)",
                  "1 lap(s) of deleted.ibt could not be restored for re-sync",
                  "other.ibt: {\"code\":\"SESSION_OWNED_BY_OTHER_ACCOUNT\",\"message\":\"The session of this file "
                  "does not belong to the signed-in account.\"}",
                  "File not found: missing",
              }));
    const auto sent = queued();
    // Three messages against two completed files: the third belongs to f-deleted, which is queued
    // despite its held-back lap.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(core::write_json(sent[0]),
              R"({"carName":"Test GT","fileId":"f-ready","filename":"ready.ibt","lapsProcessed":null,)"
              R"("restoreSkippedLaps":0,"trackName":"testring","type":"sync_queued"})");
    EXPECT_EQ(sent[1]["fileId"], "f-deleted");
    EXPECT_EQ(sent[1]["restoreSkippedLaps"], 1);
    // The processed count still includes the lap that was held back; restoreSkippedLaps tells the
    // two apart.
    EXPECT_EQ(sent[1]["lapsProcessed"], laps);
    EXPECT_EQ(sent[2]["fileId"], "f-none");

    // The removed session is local-only again, but for the lap held back; the rest is untouched.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT is_synced || cloud_restore_requested || cloud_accepted FROM "
                                                "sessions WHERE id = ?1",
                                          removed),
              "010");
    // The joined text above reads is_synced 0, cloud_restore_requested 1, cloud_accepted 0. The
    // one lap still at 2 is the one whose samples were cleared.
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT count(*) FROM laps WHERE session_id = ?1 AND is_synced = 2",
                                           removed),
              1);
    // Queueing a file whose session is already at 1 leaves that mark alone, and so does refusing
    // the other account's file.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT group_concat(is_synced) FROM sessions WHERE id IN "
                                                "('s-ready', 's-other')"),
              "1,1");
    // The requeue does not rewrite the file's own status; the restore is recorded on the session.
    EXPECT_EQ(testing::value<std::string>(*db_, "SELECT status FROM ibt_files WHERE id = 'f-deleted'"),
              "deleted_from_cloud");

    // Uploads are pending: the operation waits in the upload slot, counting them, instead of being removed.
    EXPECT_EQ(published.back()["completed"], 0);
    EXPECT_GT(op->total(), 0U);
    EXPECT_EQ(sync_->upload_slot().current(), op);
    EXPECT_EQ(op->phase(), core::OperationPhase::syncing);
    EXPECT_EQ(registry_->get_operation(op->operation_id()), op);
    // The short wait alone, without the 30 s linger: the operation stays registered because the
    // upload phase takes it over.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{100ms}));
    EXPECT_TRUE(sync_loop_woken());
}

// The session belongs to kAccount, but without a scope the run has nothing to match the owner
// against, so the file is refused just like one of another account. A file without a session has
// no owner to check and goes through.
TEST_F(RequeueTest, WithoutAnAccountScopeOnlyFilesWithoutASessionAreQueued) {
    file_with_session("ready", 1);
    testing::insert_ibt_file(*db_, FileRow{.id = "f-none", .path = (dir_ / "none.ibt").string()});
    bool registered_while_lingering = false;
    on_wait_ = [&](std::chrono::milliseconds d) {
        // The 30 s wait is the linger after completion. The registry still holding one operation
        // at that point shows that its result can be read until the wait ends.
        if (d == 30s) registered_while_lingering = registry_->size() == 1;
    };
    const auto op = run({"f-ready", "f-none"}, std::nullopt);

    EXPECT_EQ(op->completed(), 1U);
    EXPECT_EQ(op->failed(), 1U);
    ASSERT_EQ(op->errors().size(), 1U);
    EXPECT_TRUE(op->errors()[0].starts_with("ready.ibt: {\"code\":\"SESSION_OWNED_BY_OTHER_ACCOUNT\""));
    ASSERT_EQ(queued().size(), 1U);
    EXPECT_EQ(queued()[0]["fileId"], "f-none");
    // Nothing waits for upload: complete, readable for 30 s, then removed; the loop is woken last.
    EXPECT_EQ(op->phase(), core::OperationPhase::complete);
    EXPECT_EQ(op->current_item(), std::nullopt);
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{100ms, 30s}));
    EXPECT_TRUE(registered_while_lingering);
    EXPECT_EQ(registry_->size(), 0U);
    EXPECT_EQ(sync_->upload_slot().current(), nullptr);
    EXPECT_TRUE(sync_loop_woken());
}

TEST_F(RequeueTest, ACancelledRunTouchesNoFile) {
    // Starts at 2, a value a restore would change, so finding 2 again at the end shows that the
    // marking pass never reached the session.
    file_with_session("ready", 2);
    const auto op = run({"f-ready"}, kAccount, true);
    EXPECT_EQ(op->phase(), core::OperationPhase::cancelled);
    EXPECT_EQ(op->completed() + op->failed(), 0U);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(testing::value<std::int64_t>(*db_, "SELECT is_synced FROM sessions"), 2);
    // A cancelled operation goes through the same two waits as a completed one, so its final phase
    // can also be read for a while before removal.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{100ms, 30s}));
    EXPECT_EQ(registry_->size(), 0U);
}

TEST_F(RequeueTest, SyncCommandRefusesWhenSignedOutAndOtherwiseStartsTheOperation) {
    sync_->set_user_id(std::nullopt);
    EXPECT_EQ(sync_ibt_files(services(), {"f-1"}), std::unexpected(std::string(kSyncNotSignedIn)));
    // The refusal comes before an operation is created, so nothing is left behind in the registry.
    EXPECT_EQ(registry_->size(), 0U);

    sync_->set_user_id(kAccount.owner);
    // The same id twice is not merged: the total is 2, and each entry is looked up on its own.
    const auto reply = sync_ibt_files(services(), {"a", "a"});
    ASSERT_TRUE(reply);
    const auto json = core::parse_strict(*reply);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["total"], 2);
    // The reply describes the start of the run, so nothing has succeeded and no error is listed
    // yet, although both ids are going to fail.
    EXPECT_EQ((*json)["succeeded"], 0);
    EXPECT_EQ((*json)["errors"], Json::array());
    // The run ends by itself: both unknown files fail, and the operation leaves the registry.
    for (int i = 0; i < 3000 && registry_->size() != 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above allows 3000 steps of 10 ms, about 30 s, and then this check fails instead of
    // hanging. Waiting is also needed because the running operation still uses the fixture through
    // its callbacks.
    EXPECT_EQ(registry_->size(), 0U);
}

}  // namespace
}  // namespace zv::ibt
