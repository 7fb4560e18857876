// The background loop that drives uploads: its waits, its gates, and what a
// cycle's answer turns into.

#include "sync/cycle/sync_loop.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_jwt.hpp"
#include "sync/sync_test_support.hpp"
#include "upload_phase_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

// Runs the sync loop as a coroutine on the harness's runtime and steers it from the test thread.
// LoopRig supplies the shared flags, the operation registry, short waits and callbacks that record
// events; a test sets a flag, wakes the loop, then waits for a log line, an event or a database
// row. The three fixtures differ in their backend: one that cannot be reached, a fake one that
// answers, and a fake one that holds its replies past a one-second deadline. Their destructors
// stop the loop while the objects it uses still exist.
TEST(SyncBackoff, DoublesFromThirtySecondsUpToFiveMinutes) {
    const SyncLoopTimings timings;
    // The wait is 30 s doubled per failure: 3 gives 240 s, and 4 would give 480 s but is capped at
    // 300 s. The largest count guards against overflow, since shifting by that many bits would be
    // undefined.
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
        {0, 30s}, {1, 60s}, {2, 120s}, {3, 240s}, {4, 300s}, {5, 300s}, {UINT32_MAX, 300s}};
    for (const auto& [failures, wait] : cases) {
        EXPECT_EQ(sync_backoff(failures, timings), wait) << failures;
    }
}

// A loop with short waits whose events the test reads.
class LoopRig {
public:
    // The callbacks capture this rig, so it must outlive the loop. The flags and the registry are
    // handed over as shared pointers, so a change made by the test is what the loop reads.
    SyncLoopInputs inputs(SharedSyncService service) {
        SyncLoopInputs in;
        in.emit = [this](std::string_view event, const core::Json& payload) {
            // The loop emits from a runtime thread while the test reads the list.
            std::lock_guard lock(events_mutex_);
            events_.emplace_back(std::string(event), payload);
        };
        in.service = std::move(service);
        in.manual_sync_requested = manual;
        in.auto_sync_paused = paused;
        in.processing_active = [this] { return processing->load(); };
        in.operations = registry;
        in.start_update_check = [this] { ++update_checks; };
        in.stop = stop_;
        // Waits in milliseconds let several rounds fit into a test's bounded wait. The lingers of
        // 50 ms are long enough to be a step of their own and short enough to wait out.
        in.timings = SyncLoopTimings{.first_wait = 20ms,
                                     .backoff_base = 200ms,
                                     .backoff_cap = 2s,
                                     .retry_shortly = 10ms,
                                     .failed_linger = 50ms,
                                     .complete_linger = 50ms,
                                     .pause_poll = 10ms};
        return in;
    }

    void start(ServiceHarness& harness) { loop_ = harness.start(run_sync_loop(inputs(harness.service))); }

    // Does nothing if the loop was never started or has already been stopped, because get() leaves
    // the future invalid.
    void stop(ServiceHarness& harness) {
        if (!loop_.valid()) return;
        // Cancel before the wake: a loop woken first could find the flag still clear and go back
        // to sleep for a full wait.
        stop_.cancel();
        harness.service->state->wake_sync_loop();
        ASSERT_EQ(loop_.wait_for(testing::kBoundedWait), std::future_status::ready);
        // Passes on an exception that ended the loop, which would otherwise go unnoticed.
        loop_.get();
    }

    // Hands out a copy, so the caller can walk through it while the loop adds more events.
    std::vector<std::pair<std::string, core::Json>> events() const {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    std::vector<core::Json> events_named(std::string_view name) const {
        std::vector<core::Json> found;
        // Locks through events() alone; taking events_mutex_ here as well would lock a
        // non-recursive mutex twice.
        for (const auto& [event, payload] : events()) {
            if (event == name) found.push_back(payload);
        }
        return found;
    }

    std::shared_ptr<std::atomic<bool>> manual = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> processing = std::make_shared<std::atomic<bool>>(false);
    core::SharedOperationRegistry registry = std::make_shared<core::OperationRegistry>();
    std::atomic<int> update_checks{0};

private:
    core::async::CancelFlag stop_;
    mutable std::mutex events_mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
    std::future<void> loop_;
};

class SyncLoopTest : public ::testing::Test {
protected:
    // Stops the loop in the destructor body, before any member goes. rig_ would otherwise be
    // destroyed while the loop could still call into it.
    ~SyncLoopTest() override { rig_.stop(harness_); }
    void start() { rig_.start(harness_); }
    std::vector<std::pair<std::string, core::Json>> events() const { return rig_.events(); }

    test::LogCapture log_{"debug"};
    ServiceHarness harness_;
    LoopRig rig_;
    // Short names for the rig's own pointers, bound after rig_ because members are initialized in
    // the order they are declared.
    std::shared_ptr<std::atomic<bool>>& manual_ = rig_.manual;
    std::shared_ptr<std::atomic<bool>>& paused_ = rig_.paused;
    std::shared_ptr<std::atomic<bool>>& processing_ = rig_.processing;
    core::SharedOperationRegistry& registry_ = rig_.registry;
};

TEST_F(SyncLoopTest, ASignedOutRoundFailsTheFollowedOperationAndRemovesItLater) {
    auto op = registry_->create_operation(3);
    // Handed over before the start, so the first round already finds an operation to fail.
    harness_.service->state->upload_slot().hand_over(op);
    start();
    ASSERT_TRUE(log_.await("Not authenticated with active operation — marking Failed")) << log_.text();
    EXPECT_TRUE(log_.contains("[sync-loop] Starting sync iteration (authenticated=false)"));
    // The warning comes first, the phase right after it.
    EXPECT_TRUE(test::eventually([&] { return op->snapshot().phase == core::OperationPhase::failed; }));
    // Checked without waiting, so the slot must have been let go by the time the phase reads
    // failed.
    EXPECT_FALSE(harness_.service->state->upload_slot().current());
    const auto deadline = std::chrono::steady_clock::now() + testing::kBoundedWait;
    // The registry drops the operation only after failed_linger, 50 ms in this rig, so the test
    // polls up to the bounded wait.
    while (registry_->get_operation(op->operation_id()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(registry_->get_operation(op->operation_id())) << "removed after its linger";
    const auto seen = events();
    // front() on an empty vector is undefined, so the test has to end here if no event came.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, "ibt:progress");
    EXPECT_EQ(seen.front().second["phase"], "failed") << seen.front().second;
}

TEST_F(SyncLoopTest, ProcessingHoldsBackEvenAManualTriggerUntilItEnds) {
    harness_.sign_in(testing::kToken, testing::kUserId);
    // Both flags are set before the start, so the first round meets them together.
    processing_->store(true);
    manual_->store(true);
    start();
    ASSERT_TRUE(log_.await("Telemetry processing in progress, deferring sync")) << log_.text();
    EXPECT_FALSE(log_.contains("Starting sync iteration"));
    // Deferring must not use up the request, or the sync the user asked for would be lost once
    // processing ends.
    EXPECT_TRUE(manual_->load()) << "the request waits for its round";

    processing_->store(false);
    harness_.service->state->wake_sync_loop();
    ASSERT_TRUE(log_.await("[sync-loop] Starting sync iteration (authenticated=true)")) << log_.text();
    EXPECT_TRUE(test::eventually([this] { return !manual_->load(); })) << "cleared before the cycle ran";
}

TEST_F(SyncLoopTest, PausedAutomaticSyncRunsOnlyWhenAskedFor) {
    harness_.sign_in(testing::kToken, testing::kUserId);
    paused_->store(true);
    start();
    ASSERT_TRUE(log_.await("[sync-loop] Auto-sync paused, skipping cycle")) << log_.text();
    EXPECT_FALSE(log_.contains("Starting sync iteration"));

    // The flag goes up before the wake, so the woken round sees that it was asked for and passes
    // the pause.
    manual_->store(true);
    harness_.service->state->wake_sync_loop();
    ASSERT_TRUE(log_.await("[sync-loop] Woken by notify_one()!")) << log_.text();
    ASSERT_TRUE(log_.await("[sync-loop] Starting sync iteration (authenticated=true)")) << log_.text();
    EXPECT_TRUE(test::eventually([this] { return !manual_->load(); }));
}


// Whole cycles against the stand-in backend: what their answers make of the
// loop's waits, events and sign-in state.
class SyncLoopUploadTest : public testing::UploadPhaseTest {
protected:
    SyncLoopUploadTest() {
        // The token expires 30 days from the present system time, so it is valid whenever the test
        // runs.
        harness_.sign_in(test::jwt_expiring(testing::kUserId, core::SystemClock().wall_now(), 30 * 24h),
                         testing::kUserId);
        add_session(testing::session_id(1), "2025-03-01T10:00:00+00:00");
    }
    // harness_ belongs to the base class and is still alive here, while rig_ is about to go.
    ~SyncLoopUploadTest() override { rig_.stop(harness_); }

    std::size_t iterations() const {
        std::size_t count = 0;
        // The view below points into this string, so it has to stay alive for the whole count.
        const std::string log = log_.text();
        for (std::string_view text = log;;) {
            const auto at = text.find("[sync-loop] Starting sync iteration");
            if (at == std::string_view::npos) return count;
            ++count;
            // One character past the start of the match is enough to keep the search from finding
            // it again.
            text.remove_prefix(at + 1);
        }
    }

    test::LogCapture log_{"debug"};
    LoopRig rig_;
};

// The server asks for 120 seconds and the bounded wait is far shorter, so the second cycle can
// only pass if the sign-in ends the pause early.
TEST_F(SyncLoopUploadTest, AServerPauseHoldsAgainstWakesAndEndsWithAnAccountSwitch) {
    backend_.route("POST", testing::kSessionPath,
                   test::FakeReply(429, R"({"error":"rate_limited"})", "application/json", {{"Retry-After", "120"}}));
    rig_.start(harness_);
    ASSERT_TRUE(log_.await("[sync-loop] Server rate limit; next sync in 120 seconds")) << log_.text();
    ASSERT_TRUE(test::eventually([this] { return !rig_.events_named("sync:rate-limited").empty(); }));
    EXPECT_EQ(core::write_json(rig_.events_named("sync:rate-limited").front()),
              R"({"retryAfterSeconds":120,"reason":"rate_limited"})");

    harness_.service->state->wake_sync_loop();
    ASSERT_TRUE(log_.await("[sync-loop] Woken during throttle window; deadline stands")) << log_.text();
    // The log line about the wake is already there, so a count of one means that the wake was
    // handled without a new round.
    EXPECT_EQ(iterations(), 1U) << "a wake does not shorten the server's pause";

    // The answer is changed before the sign-in, so that the cycle it sets off meets the 201.
    backend_.route("POST", testing::kSessionPath, test::FakeReply(201, testing::kSessionAccepted));
    // The user id is the same as before. The sign-in still moves the account counters and wakes
    // those waiting on them, and that is what the pause reacts to.
    harness_.sign_in(test::jwt_expiring(testing::kUserId, core::SystemClock().wall_now(), 30 * 24h),
                     testing::kUserId);
    ASSERT_TRUE(log_.await("[sync-loop] Rate-limit window elapsed")) << log_.text();
    ASSERT_TRUE(test::eventually([this] { return !rig_.events_named("sync:complete").empty(); })) << log_.text();
    EXPECT_EQ(session_synced(testing::session_id(1)), 1);
}

TEST_F(SyncLoopUploadTest, ADemandedClientVersionAsksForTheUpdateOncePerCycle) {
    backend_.route("POST", testing::kSessionPath,
                   test::FakeReply(426, R"({"error":"client_outdated","minVersion":"2.0.0"})"));
    rig_.start(harness_);
    ASSERT_TRUE(log_.await("[sync-loop] 426: server requires v2.0.0 — emitting app:update-mandatory")) << log_.text();
    ASSERT_TRUE(test::eventually([this] { return rig_.update_checks.load() >= 1; }));
    const auto demanded = rig_.events_named("app:update-mandatory");
    ASSERT_FALSE(demanded.empty());
    EXPECT_EQ(core::write_json(demanded.front()), R"({"minVersion":"2.0.0"})");
    // The two counts are compared with each other and not with 1, because the session stays queued
    // and further cycles may run into the same 426.
    EXPECT_EQ(static_cast<std::size_t>(rig_.update_checks.load()), rig_.events_named("app:update-mandatory").size());
    EXPECT_EQ(session_synced(testing::session_id(1)), 0);
}

// Follows the 401 with the backend's own code through the loop: the account is signed out, the
// followed operation fails and the user is told to sign in again.
TEST_F(SyncLoopUploadTest, ATokenTheBackendRefusesSignsOutAndFailsTheFollowedOperation) {
    backend_.route("POST", testing::kSessionPath,
                   test::FakeReply(401, R"({"error":"unauthorized"})", "application/json"));
    auto op = rig_.registry->create_operation(1);
    harness_.service->state->upload_slot().hand_over(op);
    rig_.start(harness_);
    ASSERT_TRUE(log_.await("User logged out due to expired/invalid token")) << log_.text();
    // Read straight after the log line, so the sign-out must be done before that line is written.
    EXPECT_FALSE(harness_.service->state->signed_in());
    ASSERT_TRUE(test::eventually([&] { return op->snapshot().phase == core::OperationPhase::failed; }));
    // The notice follows the log line; an earlier error round may already have failed the operation.
    const auto told = [this] {
        // Searches all the notices, since other app:log entries may come before the one about the
        // expired sign-in.
        for (const auto& entry : rig_.events_named("app:log")) {
            if (entry["i18nKey"] == "log.auth.expired" && entry["action"] == "reauthenticate") return true;
        }
        return false;
    };
    EXPECT_TRUE(test::eventually(told)) << "the user learns that signing in again is needed";
}

// A cycle that hangs on the backend: the loop's deadline on unpaused time.
class SyncLoopDeadlineTest : public testing::UploadPhaseTest {
protected:
    // The base fixture gets one second as the cycle deadline, the 1s that the log line names.
    SyncLoopDeadlineTest() : UploadPhaseTest(std::chrono::seconds{1}) {
        harness_.sign_in(test::jwt_expiring(testing::kUserId, core::SystemClock().wall_now(), 30 * 24h),
                         testing::kUserId);
        add_session(testing::session_id(1), "2025-03-01T10:00:00+00:00");
    }
    ~SyncLoopDeadlineTest() override {
        // Held replies are let go first, so that a cycle waiting for one can finish while stop()
        // waits for the loop.
        backend_.release();
        rig_.stop(harness_);
    }

    test::LogCapture log_{"debug"};
    LoopRig rig_;
};

TEST_F(SyncLoopDeadlineTest, ACycleHeldPastItsDeadlineIsAbandonedAndItsWorkGoesUpLater) {
    // Held before the start, so even the first request gets no answer.
    backend_.hold();
    rig_.start(harness_);
    ASSERT_TRUE(log_.await("[sync] Cycle exceeded its 1s deadline; abandoning it, pending work stays queued"))
        << log_.text();
    ASSERT_TRUE(log_.await("Sync error: ")) << log_.text();
    EXPECT_EQ(session_synced(testing::session_id(1)), 0) << "nothing is marked for a reply that never came";

    backend_.release();
    // The test sends no wake here: the loop must come back after its own backoff, which starts at
    // 200 ms in this rig, and upload the session that stayed queued.
    EXPECT_TRUE(test::eventually([this] { return session_synced(testing::session_id(1)) == 1; })) << log_.text();
}

}  // namespace
}  // namespace zv::sync
