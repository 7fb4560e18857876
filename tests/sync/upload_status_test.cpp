// The uploads' state for the status bar: which block wins, how pending work
// and a running cycle set the phase, and the exact JSON the front end reads.

#include "sync/cycle/upload_status.hpp"

#include "core/clock.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::sync::upload_status_test {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
namespace b = block_reasons;

// The fake clock's wall start, 2025-01-01T00:00:00Z.
constexpr std::int64_t kWallStartMs = 1735689600000;

// The backlog defaults to zero everywhere, so a test that leaves it out describes nothing pending.
UploadStatusReadings readings(bool logged_in, bool auto_sync_paused, storage::SyncBacklogCounts backlog = {}) {
    return UploadStatusReadings{.logged_in = logged_in, .auto_sync_paused = auto_sync_paused, .backlog = backlog};
}

// The other fields keep their defaults, which the JSON cases below show as zero counts and a null
// hold.
UploadStatus blocked_by(BlockReason reason) {
    UploadStatus status;
    status.phase = UploadState::blocked;
    status.block_reason = std::move(reason);
    return status;
}

// The status is worked out from three sources: the readings passed in, the service's own pause,
// hold and running flag, and the connectivity tracker. The service and the tracker share one fake
// clock, so a single advance moves both.
class UploadStatusTest : public ::testing::Test {
protected:
    void go_offline() {
        // Records exactly as many failures as the tracker's threshold, so the helper follows if
        // that constant changes.
        for (std::uint32_t i = 0; i < ConnectivityTracker::kOfflineAfterFailures; ++i) {
            connectivity.record_request_failure();
        }
    }

    UploadStatus status(const UploadStatusReadings& given) {
        return current_upload_status(*harness.service, connectivity, given);
    }

    // Must stay ahead of the other two members: harness takes its address and connectivity a
    // reference, both while being constructed.
    core::FakeClock clock;
    ServiceHarness harness{"https://backend.invalid", "key", &clock};
    ConnectivityTracker connectivity{clock};
};

// All four blocks hold at the start and are lifted one by one, which shows the order: signed out,
// offline, paused, server backpressure. Work stays pending throughout, so that the end of the last
// block gives waiting and not idle.
TEST_F(UploadStatusTest, FirstBlockInOrderWins) {
    // Pending sessions, pending laps, stuck, parked, rejected.
    const storage::SyncBacklogCounts pending{1, 4, 0, 0, 0};
    *harness.service->backend.server_pause.lock() =
        ServerPause{clock.monotonic_now() + 30s, ServerPauseReason::uploads_draining};
    go_offline();

    EXPECT_EQ(status(readings(false, true, pending)).block_reason,
              BlockReason(b::SignedOut{}));
    EXPECT_EQ(status(readings(true, true, pending)).block_reason,
              BlockReason(b::Offline{}));
    // A single success ends the offline state, even after a full threshold of failures.
    connectivity.record_request_success();
    EXPECT_EQ(status(readings(true, true, pending)).block_reason,
              BlockReason(b::Paused{}));
    const auto paused_by_server = status(readings(true, false, pending));
    // The pause is kept on the monotonic clock but reported as wall time: 30 s after the start is
    // 1735689600000 + 30000 = 1735689630000.
    EXPECT_EQ(paused_by_server.block_reason,
              BlockReason(b::ServerBackpressure{kWallStartMs + 30000, ServerPauseReason::uploads_draining}));
    EXPECT_EQ(paused_by_server.phase, UploadState::blocked);

    // A pause whose end has come is no block.
    clock.advance(30s);
    // The clock now stands exactly on the pause's end, so the end itself no longer counts as
    // paused.
    const auto after_pause = status(readings(true, false, pending));
    EXPECT_EQ(after_pause.block_reason, std::nullopt);
    EXPECT_EQ(after_pause.phase, UploadState::waiting);
}

// Pending sessions or laps give waiting, or uploading while a cycle runs; with neither pending the
// phase is idle even during a cycle. The stuck, parked and rejected counts pass through unchanged.
TEST_F(UploadStatusTest, PhaseFollowsPendingWorkAndTheRunningCycle) {
    const struct {
        const char* name;
        storage::SyncBacklogCounts backlog;
        bool cycle_running;
        UploadState phase;
    } cases[] = {
        {"laps pending, no cycle", {0, 3, 0, 0, 0}, false, UploadState::waiting},
        {"sessions pending, cycle", {2, 0, 0, 0, 0}, true, UploadState::uploading},
        {"nothing pending, cycle", {0, 0, 0, 0, 0}, true, UploadState::idle},
        // Laps that wait for nobody's action do not make uploads look busy.
        {"only stuck, parked, rejected", {0, 0, 3, 2, 1}, false,
         UploadState::idle},
    };
    for (const auto& c : cases) {
        // The flag lives in the service and outlasts the iteration, so each case sets it, false
        // included.
        harness.service->sync_in_progress().store(c.cycle_running);
        const auto result = status(readings(true, false, c.backlog));
        EXPECT_EQ(result.phase, c.phase) << c.name;
        EXPECT_EQ(result.block_reason, std::nullopt) << c.name;
        EXPECT_EQ(result.stuck_laps, c.backlog.stuck_laps) << c.name;
        EXPECT_EQ(result.parked_laps, c.backlog.parked_laps) << c.name;
        EXPECT_EQ(result.rejected_laps, c.backlog.rejected_laps) << c.name;
    }
}

TEST_F(UploadStatusTest, BackfillHoldShownOnlyWhileItLasts) {
    *harness.service->uploads.backfill_hold.lock() = BackfillHold{clock.monotonic_now() + 90s, clock.wall_now()};
    // 90 s ahead on the monotonic clock reads 1735689690000 in wall time; at that very moment the
    // hold is already gone.
    EXPECT_EQ(status(readings(true, false)).backfill_hold, kWallStartMs + 90000);
    clock.advance(90s);
    EXPECT_EQ(status(readings(true, false)).backfill_hold, std::nullopt);
}

// Comparing the whole text pins key order, spacing and the rule that an absent block or hold is
// written as null rather than left out.
TEST(UploadStatusJson, KeysInTheirOrderCompact) {
    const struct {
        UploadStatus status;
        const char* json;
    } cases[] = {
        {UploadStatus{.phase = UploadState::blocked,
                      .block_reason = b::ServerBackpressure{1735689630000, ServerPauseReason::backend_unavailable},
                      .pending_sessions = 1,
                      .pending_laps = 2,
                      .stuck_laps = 3,
                      .parked_laps = 4,
                      .rejected_laps = 5,
                      .backfill_hold = 1735689690000},
         R"({"uploadState":{"phase":"blocked","blockReason":{"kind":"serverBackpressure","resumeAtMs":1735689630000,)"
         R"("reason":"backend_unavailable"},"pendingSessions":1,"pendingLaps":2,"stuckLaps":3,"parkedLaps":4,)"
         R"("rejectedLaps":5,"backfillHold":{"resumeAtMs":1735689690000}}})"},
        {blocked_by(b::SignedOut{}),
         R"({"uploadState":{"phase":"blocked","blockReason":{"kind":"signedOut"},"pendingSessions":0,)"
         R"("pendingLaps":0,"stuckLaps":0,"parkedLaps":0,"rejectedLaps":0,"backfillHold":null}})"},
        {UploadStatus{.phase = UploadState::uploading,
                      .block_reason = std::nullopt,
                      .pending_sessions = 0,
                      .pending_laps = 7,
                      .stuck_laps = 0,
                      .parked_laps = 0,
                      .rejected_laps = 0,
                      .backfill_hold = std::nullopt},
         R"({"uploadState":{"phase":"uploading","blockReason":null,"pendingSessions":0,"pendingLaps":7,)"
         R"("stuckLaps":0,"parkedLaps":0,"rejectedLaps":0,"backfillHold":null}})"},
    };
    for (const auto& c : cases) {
        core::Json reply = core::Json::object();
        // The writer adds its uploadState key to an object the caller already has.
        write_upload_status(reply, c.status);
        EXPECT_EQ(core::write_json(reply), c.json);
    }
    // Offline and paused carry only their kind. In the fmt pattern each doubled brace stands for
    // one, giving {"kind":"offline"}.
    for (const auto& [reason, kind] : {std::pair<BlockReason, const char*>{b::Offline{}, "offline"},
                                       std::pair<BlockReason, const char*>{b::Paused{}, "paused"}}) {
        core::Json reply = core::Json::object();
        write_upload_status(reply, blocked_by(reason));
        EXPECT_EQ(core::write_json(reply["uploadState"]["blockReason"]), fmt::format(R"({{"kind":"{}"}})", kind));
    }
}

}  // namespace
}  // namespace zv::sync::upload_status_test
