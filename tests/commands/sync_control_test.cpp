// The front end's hold on sync and processing: flags, wake-ups, the kept
// pause, and the retry of laps that used up their upload tries.

#include "commands/sync/sync_control.hpp"

#include "core/command_error.hpp"
#include "storage/recordings/file_settings.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using sync::testing::ServiceHarness;

// Runs the pause, manual sync, state and retry commands on a harness and checks what they leave
// behind: shared flags, the sync loop's wake-up, emitted events and stored rows. Each state()
// hands the commands the same flags, so what one command sets is seen by the next. The retry cases
// store sessions with different owners and error counts, run the retry and read the counts back.
// Asking loop_woken uses up the wake-up, so each answer covers what ran since it was last asked.
constexpr const char* kOtherUser = "0b7e5f3a-1c2d-4e6f-9a8b-7c6d5e4f3a2b";

class SyncControlTest : public ::testing::Test {
protected:
    // The flags are the fixture's own, but activity is new on each call, so no processing is ever
    // under way in these cases. The emitter copies the event name, since a string_view need not
    // outlive the call, and locks so that it may run on another thread.
    SyncControlState state() {
        return SyncControlState{
            .emit = [this](std::string_view event, const core::Json& payload) {
                std::lock_guard lock(mutex_);
                events_.emplace_back(std::string(event), payload);
            },
            .service = harness_.service,
            .auto_sync_paused = auto_paused_,
            .processing_paused = processing_paused_,
            .manual_sync_requested = manual_,
            .activity = std::make_shared<files::ProcessingActivity>(),
        };
    }

    void sign_in(const char* user = sync::testing::kUserId) {
        harness_.sign_in(sync::testing::kToken, user);
    }

    // Whether the sync loop was woken (and takes the wake-up).
    bool loop_woken() { return harness_.run(harness_.service->state->sync_wake().notified_within(0ms)); }

    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto done = db->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().text();
    }

    // A session of `owner` (NULL: nobody) with one lap of the given tries.
    void store(std::string_view session, std::optional<std::string> owner, int is_synced, int errors,
               bool rejected = false) {
        auto db = harness_.service->db.lock();
        // Owner and environment are set together or both left NULL: the CASE gives 'production'
        // just when an owner was passed.
        ASSERT_TRUE(db->execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                                "owner_user_id, owner_environment, is_synced) VALUES (?1, 'T', 'C', 'Practice', "
                                "'2025-03-01T10:00:00+00:00', '2025-03-01T10:00:00+00:00', ?2, "
                                "CASE WHEN ?2 IS NULL THEN NULL ELSE 'production' END, ?3)",
                                session, owner, is_synced));
        // The lap's id comes from its session's, so 's-ten' gets 's-ten-lap' and a session can be
        // stored once. The lap is not uploaded whatever the session's is_synced says, and a
        // non-NULL sync_rejected is what marks it as refused.
        ASSERT_TRUE(db->execute("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, "
                                "is_in_lap, telemetry_blob, summary, braking_zones, created_at, is_synced, "
                                "sync_error_count, sync_rejected) VALUES (?1 || '-lap', ?1, 1, 90000, 1, 0, 0, "
                                "X'1f8b', '{}', '[]', '2025-03-01T10:05:00+00:00', 0, ?2, ?3)",
                                session, errors, rejected ? std::optional<std::string>("refused") : std::nullopt));
    }

    // Gives -1 when the query yields no value, so a missing lap cannot pass for one whose count
    // was reset to 0.
    std::int64_t lap_errors(std::string_view session) {
        auto db = harness_.service->db.lock();
        return db->query_value<std::int64_t>("SELECT sync_error_count FROM laps WHERE session_id = ?1", session)
            .value_or(-1);
    }

    // No list and an empty list differ: nullopt asks for every session within reach, while an
    // empty vector names none.
    CommandReply retry(std::optional<std::vector<std::string>> ids = std::nullopt) {
        return harness_.run(retry_stuck_uploads(state(), std::move(ids)));
    }

    test::TempDir dir_;
    ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", nullptr, {},
                            sync::testing::migrated_database(dir_.path())};
    std::shared_ptr<std::atomic<bool>> auto_paused_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> processing_paused_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> manual_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

// The pause lives in three places that must agree: the shared flag, the sync control and the
// stored settings. Setting it wakes nothing; releasing it wakes the loop, so waiting uploads need
// not sit until the next cycle.
TEST_F(SyncControlTest, TheAutomaticPauseHoldsTheCycleIsKeptAndItsReleaseWakesTheLoop) {
    EXPECT_EQ(harness_.run(set_auto_sync_paused(state(), true)), CommandReply("null"));
    EXPECT_TRUE(auto_paused_->load());
    EXPECT_TRUE(harness_.service->state->control().paused());
    EXPECT_FALSE(loop_woken());
    {
        // The lock is confined to this block because the next command stores the setting through
        // the same database and would otherwise wait on the test itself.
        auto db = harness_.service->db.lock();
        EXPECT_TRUE(storage::load_ibt_settings(*db)->auto_sync_paused);
    }
    EXPECT_EQ(harness_.run(set_auto_sync_paused(state(), false)), CommandReply("null"));
    EXPECT_FALSE(harness_.service->state->control().paused());
    EXPECT_TRUE(loop_woken());
    {
        auto db = harness_.service->db.lock();
        EXPECT_FALSE(storage::load_ibt_settings(*db)->auto_sync_paused);
    }
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0], std::make_pair(std::string("sync:auto-paused"), core::Json{{"paused", true}}));
    EXPECT_EQ(events_[1], std::make_pair(std::string("sync:auto-paused"), core::Json{{"paused", false}}));
}

TEST_F(SyncControlTest, AManualSyncNeedsASignInAndThenWakesTheLoopPastAHeldCycle) {
    // Holds the cycle first, so that the refused call below has a flag it could wrongly clear.
    pause_sync(state());
    EXPECT_EQ(trigger_sync(state()), CommandReply(std::unexpect, "Not authenticated"));
    EXPECT_FALSE(manual_->load());
    EXPECT_TRUE(harness_.service->state->control().paused()) << "a refusal changes no flag";
    EXPECT_FALSE(loop_woken());

    sign_in();
    // The same call now does three things: it sets the manual request, releases the held cycle and
    // wakes the loop.
    EXPECT_EQ(trigger_sync(state()), CommandReply("null"));
    EXPECT_TRUE(manual_->load());
    EXPECT_FALSE(harness_.service->state->control().paused());
    EXPECT_TRUE(loop_woken());
    EXPECT_FALSE(auto_paused_->load());
}

TEST_F(SyncControlTest, TheStateNamesTheFiveFlagsInOrder) {
    // Setting a single flag to true shows that no two are swapped. The reply is compared as text,
    // so order counts, and the cancel below has no field of its own in it.
    processing_paused_->store(true);
    cancel_sync(state());
    EXPECT_TRUE(harness_.service->state->control().cancelled());
    EXPECT_EQ(get_sync_state(state()),
              CommandReply(R"({"isPaused":false,"isSyncing":false,"autoSyncPaused":false,"isProcessing":false,)"
                           R"("processingPaused":true})"));
}

TEST_F(SyncControlTest, RetryPutsBackOnlyLapsOutOfTriesAndNotRefusedOfTheAccount) {
    sign_in();
    // The one lap that meets every condition: ten errors, not refused, owned by the signed-in
    // account. Nine errors is still one try short, and the twelve of s-refused do not help because
    // it carries a refusal. The session starts as synced so that the reset to 0 can be seen at the
    // end.
    store("s-ten", sync::testing::kUserId, 1, 10);
    store("s-nine", sync::testing::kUserId, 0, 9);
    store("s-refused", sync::testing::kUserId, 0, 12, true);
    store("s-other", std::string(kOtherUser), 0, 10);
    store("s-nobody", std::nullopt, 0, 10);

    // Runs while s-ten is still stuck, so the 0 comes from the empty list and not from a lack of
    // laps to put back.
    EXPECT_EQ(retry(std::vector<std::string>{}), CommandReply("0")) << "an empty list puts back nothing";
    EXPECT_FALSE(loop_woken());
    EXPECT_EQ(retry(), CommandReply("1"));
    EXPECT_TRUE(loop_woken());
    EXPECT_EQ(lap_errors("s-ten"), 0);
    EXPECT_EQ(lap_errors("s-nine"), 9);
    EXPECT_EQ(lap_errors("s-refused"), 12);
    EXPECT_EQ(lap_errors("s-other"), 10);
    EXPECT_EQ(lap_errors("s-nobody"), 10);
    // Locked only after the lap_errors calls, as each of those takes the lock itself.
    auto db = harness_.service->db.lock();
    EXPECT_EQ(db->query_value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = 's-ten'").value_or(-1), 0)
        << "the session waits again for its lap";
}

TEST_F(SyncControlTest, SignedOutRetryReachesOnlyTheSessionsOfNobody) {
    store("s-nobody", std::nullopt, 0, 10);
    store("s-nobody-too", std::nullopt, 0, 10);
    store("s-mine", std::string(sync::testing::kUserId), 0, 10);
    // The list and the ownership rule both apply. s-nobody is within reach but not named, s-mine
    // is named but has an owner, so s-nobody-too alone is counted.
    EXPECT_EQ(retry(std::vector<std::string>{"s-nobody-too", "s-mine"}), CommandReply("1"));
    EXPECT_EQ(lap_errors("s-nobody"), 10);
    EXPECT_EQ(lap_errors("s-nobody-too"), 0);
    EXPECT_EQ(lap_errors("s-mine"), 10);
}

TEST_F(SyncControlTest, AnAccountSwitchWhileWaitingForTheDatabaseChangesNothing) {
    sign_in();
    store("s-ten", sync::testing::kUserId, 0, 10);
    std::future<CommandReply> answer;
    {
        // Holds the retry at the database after it has started under the first account. Raising
        // the epoch then acts as an account switch, and the retry has to notice it once it gets
        // the lock, before writing anything.
        auto held = harness_.service->db.lock();
        answer = harness_.start(retry_stuck_uploads(state(), std::nullopt));
        // The retry must have noted the old epoch before it is raised, hence the pause.
        std::this_thread::sleep_for(50ms);
        ++harness_.service->backend.account_epoch;
    }
    ASSERT_EQ(answer.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    // The error is the command error written as JSON text, so the code and the message both have
    // to match.
    EXPECT_EQ(answer.get(), CommandReply(std::unexpect, core::command_error_to_json(core::make_command_error(
                                                            "CANCELLED", "Account changed. Refresh History."))));
    EXPECT_EQ(lap_errors("s-ten"), 10);
}

}  // namespace
}  // namespace zv::commands
