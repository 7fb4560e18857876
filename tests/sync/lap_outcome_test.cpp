// What a failed lap upload does to the stored lap, the cycle's tally, the
// service's holds and the followed operation, on a real database.

#include "sync/uploads/lap_outcome.hpp"

#include "core/clock.hpp"
#include "storage/open.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zv::sync::lap_outcome_test {
namespace {

using namespace std::chrono_literals;
namespace e = sync_errors;

constexpr std::string_view kSession = "5f0e1d2c-3b4a-4596-8877-a6b5c4d3e2f1";
// No test stores a session with this id, so a lap that points at it has lost its session.
constexpr std::string_view kOtherSession = "6a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
constexpr std::string_view kLap = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The backfill test compares hold cutoffs with this start, and its later cutoff lies one hour
// after it.
constexpr std::string_view kSessionStart = "2025-03-01T10:00:00+00:00";

// One lap's upload bookkeeping as read back from the database. An empty optional means the column
// is NULL.
struct StoredLap {
    std::int64_t error_count = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> rejected;
    // parked_until minus SQLite's now, when parked.
    std::optional<std::int64_t> parked_for;
};

// Runs handle_lap_outcome on one stored lap, with a real database, a fake clock and a two-worker
// runtime. The outcome and the context are members, so tallies add up over the calls of a test
// unless it resets them. The service is declared after the runtime, the clock and the directory it
// uses, and so is destroyed before them.
class LapOutcome : public ::testing::Test {
protected:
    LapOutcome() {
        auto opened = test::open_fresh_database(dir.path());
        // Throws because GoogleTest's fatal assertions cannot be used in a constructor.
        if (!opened) throw std::runtime_error("no database");
        service = std::make_shared<SyncService>(SyncServiceSetup{
            .base_url = "https://backend.invalid",
            .api_key = "key",
            .database = std::move(*opened),
            .state = std::make_shared<core::SyncState>(runtime.executor()),
            .blocking = runtime.blocking_executor(),
            .clock = &clock,
        });
        store_session(kSession, kSessionStart);
        store_lap(kLap, kSession);
        // The record has to name the row stored above, since the handler is given this record
        // while stored() reads the row.
        lap.id = kLap;
        lap.session_id = kSession;
    }

    // The start time fills created_at as well, through the reused ?2.
    void store_session(std::string_view id, std::string_view started_at) {
        auto db = service->db.lock();
        must(db->execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) "
                         "VALUES (?1, 'Track', 'Car', 'Practice', ?2, ?2)",
                         id, started_at));
    }

    // Pass 1 for is_synced to get a lap that counts as already uploaded.
    void store_lap(std::string_view id, std::string_view session, int is_synced = 0) {
        auto db = service->db.lock();
        must(db->execute("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, "
                         "telemetry_blob, summary, braking_zones, created_at, is_synced) "
                         "VALUES (?1, ?2, 1, 90000, 1, 0, 0, X'1f8b', '{}', '[]', '2025-03-01T10:05:00+00:00', ?3)",
                         id, session, is_synced));
    }

    // Turns a failed statement into an exception, so the helpers work in the constructor too and a
    // broken setup cannot pass for a result.
    static void must(const storage::Result<int>& done) {
        if (!done) throw std::runtime_error(done.error().text());
    }

    StoredLap stored(std::string_view id = kLap) {
        auto db = service->db.lock();
        // The park time is compared with SQLite's own clock, which the fake clock does not move,
        // so parked_for is real seconds from now. When parked_until is NULL the subtraction gives
        // NULL too.
        auto row = db->prepare(
            "SELECT COALESCE(sync_error_count, 0), last_sync_error, sync_rejected, "
            "parked_until - CAST(strftime('%s','now') AS INTEGER) FROM laps WHERE id = ?1");
        EXPECT_TRUE(row && row->bind(1, id) && row->step().value_or(false));
        StoredLap lap_row;
        // The fallbacks are values no test expects, so a column that cannot be read does not look
        // like NULL or zero.
        lap_row.error_count = row->get<std::int64_t>(0).value_or(-1);
        lap_row.last_error = row->get<std::optional<std::string>>(1).value_or("<unreadable>");
        lap_row.rejected = row->get<std::optional<std::string>>(2).value_or("<unreadable>");
        lap_row.parked_for = row->get<std::optional<std::int64_t>>(3).value_or(-1);
        return lap_row;
    }

    // Runs one failure through the handler and waits for it, so the database, the outcome and the
    // service can be read straight afterwards.
    LapPhaseStep handle(SyncError error) {
        return harness_run(handle_lap_outcome(*service, lap, std::move(error), outcome, context));
    }

    // Starts the task on the runtime and blocks the test thread until it ends. An exception thrown
    // in the task comes out of get().
    template <class T>
    T harness_run(core::async::Task<T> task) {
        auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
        if (future.wait_for(testing::kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            // The task works on fixture members such as the lap and the outcome. Leaving the test
            // would destroy them while it may still run, and there is no T to return.
            std::abort();
        }
        return future.get();
    }

    test::TempDir dir;
    core::FakeClock clock;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<SyncService> service;
    LapUploadRecord lap;
    CycleOutcome outcome;
    LapPhaseContext context;
};

// Each counted failure adds one to the lap's error count. After nine the lap can still be
// uploaded; the tenth makes it stuck, and the session then has nothing left to upload.
TEST_F(LapOutcome, CountedFailuresSpendTheBudgetUntilTheLapIsStuck) {
    test::LogCapture log("warn");
    auto operation = std::make_shared<core::OperationState>("op-1", 3);
    int announced = 0;
    context.operation = operation;
    context.announce = [&](const core::OperationState&) { ++announced; };
    const SyncError failure = e::Api{"400: lap refused for now"};

    for (int i = 1; i <= 9; ++i) EXPECT_EQ(handle(failure), LapPhaseStep::go_on);
    EXPECT_EQ(stored().error_count, 9);
    EXPECT_FALSE(log.contains("exhausted retry budget"));
    {
        // The lock lives only in this block, so the database is free again when the next failure
        // has to be written.
        auto db = service->db.lock();
        EXPECT_EQ(storage::has_uploadable_laps(*db, kSession), true);
    }

    EXPECT_EQ(handle(failure), LapPhaseStep::go_on);
    const auto lap_row = stored();
    EXPECT_EQ(lap_row.error_count, 10);
    // The counted failure keeps the full display text, and is no refusal.
    EXPECT_EQ(lap_row.last_error, fmt_sync_error(failure));
    EXPECT_EQ(lap_row.rejected, std::nullopt);
    // The warning appears once, on the failure that reaches ten, and not on the nine before it.
    EXPECT_EQ(log.count("exhausted retry budget (10 errors)"), 1u);
    {
        auto db = service->db.lock();
        EXPECT_EQ(storage::has_uploadable_laps(*db, kSession), false);
    }

    EXPECT_EQ(outcome.laps_failed, 10u);
    // A stuck lap does not end the cycle; other laps can go on.
    EXPECT_FALSE(outcome.stopped());
    EXPECT_EQ(operation->failed(), 10u);
    EXPECT_EQ(announced, 10);
    ASSERT_EQ(operation->errors().size(), 10u);
    EXPECT_EQ(operation->errors().back(), fmt::format("Lap {}: {}", kLap, fmt_sync_error(failure)));
}

// A single InvalidData sets the count straight to 10. Unlike a counted failure it stores the short
// reason, and stores it as the rejection too.
TEST_F(LapOutcome, PermanentFailureSpendsTheWholeBudgetAtOnceWithTheShortReason) {
    test::LogCapture log("warn");
    const SyncError refusal = e::InvalidData{"lap_time_ms"};
    EXPECT_EQ(handle(refusal), LapPhaseStep::go_on);
    const auto lap_row = stored();
    EXPECT_EQ(lap_row.error_count, 10);
    EXPECT_EQ(lap_row.last_error, sync_error_reason(refusal));
    EXPECT_EQ(lap_row.rejected, sync_error_reason(refusal));
    EXPECT_TRUE(log.contains(fmt::format("Lap {} forced to stuck (permanent failure)", kLap)));
    // The cycle's tally counts failures and not budget spent, so one refusal adds 1 although the
    // lap's count jumped to 10.
    EXPECT_EQ(outcome.laps_failed, 1u);
}

TEST_F(LapOutcome, FailuresThatOnlySayWaitLeaveTheBudgetAlone) {
    // Each row gives a failure and what may change because of it: the step returned, the lap's own
    // park time, the pause on all uploads, the client version asked for and the cycle's tally. A
    // pause that covers every upload comes with stop, while a wait for one lap comes with go_on.
    const struct {
        const char* name;
        SyncError error;
        LapPhaseStep step;
        std::optional<std::int64_t> parked_for;
        std::optional<std::uint64_t> server_pause;
        std::optional<std::string> required_version;
        std::uint32_t laps_failed;
    } cases[] = {
        {"rate limited", e::RateLimited{30}, LapPhaseStep::stop, std::nullopt, 30, std::nullopt, 0},
        {"draining", e::UploadsDraining{45}, LapPhaseStep::stop, std::nullopt, 45, std::nullopt, 0},
        // The first "not ready" of a run already waits a minute.
        {"not ready", e::BackendNotReady{5}, LapPhaseStep::stop, std::nullopt, 60, std::nullopt, 0},
        {"outdated", e::ClientOutdated{"2.0.0", "update"}, LapPhaseStep::stop, std::nullopt, std::nullopt, "2.0.0", 0},
        {"archived source", e::SourceArchived{900}, LapPhaseStep::go_on, 900, std::nullopt, std::nullopt, 0},
        // Not counted, but still a failure of this cycle.
        {"network", e::Network{"connection reset"}, LapPhaseStep::go_on, std::nullopt, std::nullopt, std::nullopt, 1},
        {"missing parent", e::ParentMissing{}, LapPhaseStep::go_on, std::nullopt, std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts clean. A pause left by the row before would show up in the next one,
        // and an earlier "not ready" would make that row no longer the first of its run.
        outcome = CycleOutcome{};
        service->backend.server_pause.lock()->reset();
        service->backend.backend_not_ready_count.store(0);
        {
            auto db = service->db.lock();
            must(db->execute("UPDATE laps SET parked_until = NULL WHERE id = ?1", kLap));
        }

        EXPECT_EQ(handle(c.error), c.step);
        const auto lap_row = stored();
        // The error count is not reset between rows, so a failure that was wrongly counted would
        // show in the later rows too.
        EXPECT_EQ(lap_row.error_count, 0);
        EXPECT_EQ(lap_row.last_error, std::nullopt);
        if (c.parked_for) {
            // SQLite's clock may tick between the two statements.
            ASSERT_TRUE(lap_row.parked_for.has_value());
            EXPECT_NEAR(static_cast<double>(*lap_row.parked_for), static_cast<double>(*c.parked_for), 1.0);
        } else {
            EXPECT_EQ(lap_row.parked_for, std::nullopt);
        }
        EXPECT_EQ(outcome.server_pause_secs, c.server_pause);
        EXPECT_EQ(outcome.required_client_version, c.required_version);
        EXPECT_EQ(outcome.laps_failed, c.laps_failed);
        // A pause has to appear twice: in the cycle's outcome and as a hold on the service.
        const auto pause = *service->backend.server_pause.lock();
        if (c.server_pause) {
            ASSERT_TRUE(pause.has_value());
            // This compares exactly because the fake clock stands still: a wait of 30 ends at now
            // plus 30 seconds. The park time above needs its one-second tolerance because SQLite's
            // clock runs on.
            EXPECT_EQ(pause->until, clock.monotonic_now() + std::chrono::seconds(*c.server_pause));
        } else {
            EXPECT_FALSE(pause.has_value());
        }
    }
}

TEST_F(LapOutcome, RepeatedInterruptionsParkTheLapFromTheThird) {
    // The first two interruptions are free. The third parks the lap for 60 seconds, and the wait
    // then doubles to 120 and 240; the sixth would be 480 but is held at 300.
    const std::optional<std::int64_t> parked[] = {std::nullopt, std::nullopt, 60, 120, 240, 300};
    for (const auto& expected : parked) {
        EXPECT_EQ(handle(e::Cancelled{}), LapPhaseStep::go_on);
        const auto lap_row = stored();
        EXPECT_EQ(lap_row.error_count, 0);
        if (expected) {
            ASSERT_TRUE(lap_row.parked_for.has_value());
            EXPECT_NEAR(static_cast<double>(*lap_row.parked_for), static_cast<double>(*expected), 1.0);
        } else {
            EXPECT_EQ(lap_row.parked_for, std::nullopt);
        }
    }
    EXPECT_EQ(outcome.laps_failed, 0u);

    // Any other failure starts the lap's interruptions again.
    handle(e::Network{"reset"});
    {
        auto db = service->db.lock();
        // Clears the old wait, so the NULL checked below means that the two new interruptions, the
        // first and second of a new run, did not park the lap.
        must(db->execute("UPDATE laps SET parked_until = NULL WHERE id = ?1", kLap));
    }
    handle(e::Cancelled{});
    handle(e::Cancelled{});
    EXPECT_EQ(stored().parked_for, std::nullopt);
}

TEST_F(LapOutcome, InterruptionOfACancelledCycleOrAnotherAccountStopsWithoutATally) {
    // The user cancelled: three interruptions would otherwise park the lap.
    service->state->control().cancel();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handle(e::Cancelled{}), LapPhaseStep::stop);
    // Undoes the cancel, so the stops in the second half can only come from the account change.
    service->state->control().reset();

    // The account switched since the cycle started.
    context.pinned_epoch = service->backend.sign_in_generation.load();
    // Moves the sign-in generation one past the pinned value, as a new sign-in since the start of
    // the cycle would.
    ++service->backend.sign_in_generation;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handle(e::Cancelled{}), LapPhaseStep::stop);

    EXPECT_EQ(stored().parked_for, std::nullopt);
    EXPECT_EQ(outcome.laps_failed, 0u);
    // The phase ends through the returned step alone; the outcome does not record a stop.
    EXPECT_FALSE(outcome.stopped());
    // None of them was tallied: the next interruption is the first.
    EXPECT_EQ(note_lap_interruption(service->uploads, kLap), std::nullopt);
}

// While a hold is active, an answer can only widen it: the later expiry and the later cutoff win,
// each on its own.
TEST_F(LapOutcome, BackfillAnswerWidensAnActiveHoldAndStopsThePhase) {
    const auto later_cutoff = *core::parse_rfc3339("2025-03-01T11:00:00Z");
    const auto far_expiry = clock.monotonic_now() + 600s;
    *service->uploads.backfill_hold.lock() = BackfillHold{far_expiry, later_cutoff};

    // 120 seconds is less than the 600 still to run, so the expiry does not move.
    EXPECT_EQ(handle(e::BackfillHeld{120}), LapPhaseStep::stop);
    // The session started at 10:00: the later cutoff and the later expiry stay.
    EXPECT_EQ(*service->uploads.backfill_hold.lock(), (BackfillHold{far_expiry, later_cutoff}));

    // A longer wait lengthens the hold.
    EXPECT_EQ(handle(e::BackfillHeld{900}), LapPhaseStep::stop);
    // 900 seconds outlasts the 600, so the expiry moves, while the cutoff stays at 11:00 because
    // this session started at 10:00.
    EXPECT_EQ(*service->uploads.backfill_hold.lock(), (BackfillHold{clock.monotonic_now() + 900s, later_cutoff}));

    // Once the hold elapsed, the next answer draws a new one at this session's start.
    clock.advance(901s);
    // The hold ran 900 seconds and the clock moved 901, so nothing is left to widen. The new hold
    // lasts 60 seconds, and its cutoff goes back from 11:00 to 10:00.
    EXPECT_EQ(handle(e::BackfillHeld{60}), LapPhaseStep::stop);
    EXPECT_EQ(*service->uploads.backfill_hold.lock(),
              (BackfillHold{clock.monotonic_now() + 60s, *core::parse_rfc3339(kSessionStart)}));

    EXPECT_EQ(stored().error_count, 0);
    EXPECT_EQ(outcome.laps_failed, 0u);
    EXPECT_FALSE(outcome.stopped());
}

TEST_F(LapOutcome, BackfillAnswerForAGoneSessionPausesEveryUpload) {
    test::LogCapture log("warn");
    // Without the session row there is no start time to use as a cutoff, so the wait of 90 seconds
    // becomes a pause on all uploads, filed as rate_limited.
    lap.session_id = kOtherSession;
    EXPECT_EQ(handle(e::BackfillHeld{90}), LapPhaseStep::stop);
    EXPECT_FALSE(service->uploads.backfill_hold.lock()->has_value());
    EXPECT_EQ(outcome.server_pause_secs, 90u);
    EXPECT_EQ(outcome.server_pause_reason, ServerPauseReason::rate_limited);
    EXPECT_EQ(*service->backend.server_pause.lock(),
              (ServerPause{clock.monotonic_now() + 90s, ServerPauseReason::rate_limited}));
    EXPECT_TRUE(log.contains("which is gone locally; pausing the cycle for 90s"));
}

// The step is still stop, but neither the backfill hold nor the server pause is written. Otherwise
// the account signed in now would wait for an answer given to the earlier one.
TEST_F(LapOutcome, HoldsOfAnEarlierAccountAreNotRecorded) {
    context.pinned_epoch = service->backend.sign_in_generation.load();
    ++service->backend.sign_in_generation;
    EXPECT_EQ(handle(e::BackfillHeld{120}), LapPhaseStep::stop);
    EXPECT_EQ(handle(e::RateLimited{30}), LapPhaseStep::stop);
    EXPECT_FALSE(service->uploads.backfill_hold.lock()->has_value());
    EXPECT_FALSE(service->backend.server_pause.lock()->has_value());
}

TEST_F(LapOutcome, DatabaseFailuresAreLoggedAndTheFailureStillTallied) {
    test::LogCapture log("warn");
    // With the database closed every write of the handler fails, and the failures have to end in
    // warnings and not in a changed step.
    ASSERT_TRUE(service->db.close());
    // A permanent failure writes twice, once to record the error and once to force the lap to
    // stuck, so it leaves two of the warnings checked below.
    EXPECT_EQ(handle(e::InvalidData{}), LapPhaseStep::go_on);
    EXPECT_EQ(handle(e::SourceArchived{60}), LapPhaseStep::go_on);
    EXPECT_TRUE(log.contains(fmt::format("[sync] Failed to record sync error for lap {}", kLap)));
    EXPECT_TRUE(log.contains(fmt::format("[sync] Failed to force lap {} to stuck", kLap)));
    EXPECT_TRUE(log.contains(fmt::format("[sync] could not park lap {}", kLap)));
    // Only InvalidData is tallied. An archived source adds nothing, just as when the database
    // works.
    EXPECT_EQ(outcome.laps_failed, 1u);
}

// The last argument decides about the rejection column: false clears it and true writes the short
// reason. Laps already uploaded are left out either way.
TEST_F(LapOutcome, SessionLapsForcedStuckLeaveUploadedLapsAlone) {
    test::LogCapture log("warn");
    constexpr std::string_view kSecond = "1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b";
    constexpr std::string_view kUploaded = "2c3d4e5f-6071-4829-8a3b-4c5d6e7f8a9b";
    store_lap(kSecond, kSession);
    store_lap(kUploaded, kSession, 1);
    {
        auto db = service->db.lock();
        // An old rejection is planted so that the first call can be seen to clear it; a column
        // that was NULL from the start would prove nothing.
        must(db->execute("UPDATE laps SET sync_rejected = 'old' WHERE id = ?1", kSecond));
    }
    const SyncError error = e::SessionNotOwned{};

    harness_run(force_session_laps_stuck(service->db, std::string(kSession), error, false));
    for (auto id : {kLap, kSecond}) {
        const auto lap_row = stored(id);
        EXPECT_EQ(lap_row.error_count, 10) << id;
        EXPECT_EQ(lap_row.last_error, sync_error_reason(error)) << id;
        EXPECT_EQ(lap_row.rejected, std::nullopt) << id;
    }
    EXPECT_EQ(stored(kUploaded).error_count, 0);
    // The count covers the fixture's lap and the second one, not the uploaded third.
    EXPECT_TRUE(log.contains(fmt::format("2 lap(s) of session {} forced to stuck", kSession)));

    harness_run(force_session_laps_stuck(service->db, std::string(kSession), error, true));
    // Both laps are stuck from the first call, so this also shows that a stuck lap can still be
    // given its rejection later.
    EXPECT_EQ(stored(kSecond).rejected, sync_error_reason(error));
    EXPECT_EQ(stored(kUploaded).rejected, std::nullopt);
}

}  // namespace
}  // namespace zv::sync::lap_outcome_test
