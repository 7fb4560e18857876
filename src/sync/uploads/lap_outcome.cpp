/*
 * Decides what a failed lap upload costs and whether the laps phase goes on or stops. The error is
 * escalated first, then matched against the kinds that mean waiting (held, cancelled, archived);
 * whatever remains is classified, folded into the cycle's outcome and, if it counts, charged to
 * the lap. The backfill hold and the interruption tallies are shared through `service.uploads`,
 * while parking, error counts and stuck marks go to the local database. A failed database write is
 * logged and never changes the answer.
 */
#include "sync/uploads/lap_outcome.hpp"

#include "core/log_fmt.hpp"
#include "sync/cycle/phase_signal.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

namespace zv::sync {

namespace {

namespace e = sync_errors;
using core::log::logger;

// A hold asked for centuries is still a hold; the cap keeps the time point in range.
constexpr std::uint64_t kLongestHoldSeconds = std::uint64_t{100} * 365 * 24 * 3600;

// Widens an active hold to cover this session too; an elapsed one is replaced.
void extend_backfill_hold(SyncService& service, core::WallTime session_start, std::uint64_t seconds) {
    const auto now = service.backend.clock.monotonic_now();
    // The minimum is taken before the cast, so a huge unsigned value cannot turn negative;
    // anything above 3,153,600,000 seconds counts as that many.
    const auto expiry =
        now + std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestHoldSeconds)));
    // The guard spans both the check and the write, so two callers cannot both find an elapsed
    // hold and overwrite each other. An active hold only grows: with 40 s left, a request for 10 s
    // keeps the 40 and one for 60 s makes it 60.
    auto hold = service.uploads.backfill_hold.lock();
    if (*hold && (*hold)->expiry > now) {
        (*hold)->cutoff = std::max((*hold)->cutoff, session_start);
        (*hold)->expiry = std::max((*hold)->expiry, expiry);
    } else {
        *hold = BackfillHold{expiry, session_start};
    }
}

// A failed read and a session without a start stay apart: the first is the outer error, the second
// an empty optional inside a good result. The database guard ends with this coroutine, so the
// caller does not hold it while it takes the hold's lock.
core::async::Task<storage::Result<std::optional<core::WallTime>>> read_session_start(
    const storage::LocalDatabase& database, const std::string& session_id) {
    auto db = co_await database.lock_async();
    co_return storage::session_started_at(*db, session_id);
}

// The error to handle as an ordinary failure, or none once the hold was recorded.
core::async::Task<std::optional<SyncError>> hold_back_older_sessions(SyncService& service,
                                                                    const LapUploadRecord& lap, std::uint64_t seconds,
                                                                    const LapPhaseContext& context) {
    auto log = logger<"sync::lap_outcome">();
    const auto started = co_await read_session_start(service.db, lap.session_id);
    if (started && *started) {
        // After an account switch the hold is not recorded, as it would delay the new account's
        // sessions. The answer is still none, so the phase stops either way.
        if (account_epoch_current(service.backend, context.pinned_epoch)) {
            extend_backfill_hold(service, **started, seconds);
        }
        log->info("[sync] Backfill guard full: sessions started at or before {} wait {}s; newer sessions keep uploading",
                  storage::rfc3339_text(**started), seconds);
        co_return std::nullopt;
    }
    if (started) {
        log->warn("[sync] Backfill guard full for session {}, which is gone locally; pausing the cycle for {}s",
                  lap.session_id, seconds);
    } else {
        log->warn("[sync] Backfill guard full for session {}; could not read its start ({}); pausing the cycle for {}s",
                  lap.session_id, started.error().text(), seconds);
    }
    // Without the session's start no cutoff can be drawn: every client waits instead.
    co_return SyncError(e::RateLimited{seconds});
}

// Every failure that gets here costs one count with the full error text; a permanent rejection
// then also forces the lap to stuck with the short reason. If the count cannot be written, the
// forcing is still tried.
core::async::Task<void> spend_error_budget(const storage::LocalDatabase& database, const LapUploadRecord& lap,
                                           const SyncError& error, const std::string& error_text) {
    auto log = logger<"sync::lap_outcome">();
    {
        // The block releases the database guard before the same coroutine asks for it again
        // further down.
        auto db = co_await database.lock_async();
        const auto count = storage::count_lap_sync_failure(*db, lap.id, error_text);
        if (!count) {
            log->warn("[sync] Failed to record sync error for lap {}: {}", lap.id, count.error().text());
        } else if (*count >= storage::kLapErrorBudget) {
            log->warn("[sync] Lap {} exhausted retry budget ({} errors); now derives `stuck`", lap.id, *count);
        }
    }
    if (!is_permanent_rejection(error)) co_return;
    const std::string reason = sync_error_reason(error);
    auto db = co_await database.lock_async();
    // The result is the number of laps changed, so 0 is a success with nothing to report.
    const auto forced = storage::force_lap_stuck(*db, lap.id, reason);
    if (!forced) {
        log->warn("[sync] Failed to force lap {} to stuck: {}", lap.id, forced.error().text());
    } else if (*forced > 0) {
        log->warn("[sync] Lap {} forced to stuck (permanent failure): {}", lap.id, reason);
    }
}

}  // namespace

// The lap id is taken by value so that it lives in the coroutine across the wait for the lock; the
// database is only referenced and must outlive the task.
core::async::Task<void> park_lap(const storage::LocalDatabase& database, std::string lap_id, std::uint64_t seconds) {
    auto db = co_await database.lock_async();
    if (auto parked = storage::park_lap_upload(*db, lap_id, seconds); !parked) {
        logger<"sync::lap_outcome">()->warn("[sync] could not park lap {}: {}", lap_id, parked.error().text());
    }
}

core::async::Task<LapPhaseStep> handle_lap_outcome(SyncService& service, const LapUploadRecord& lap, SyncError error,
                                                   CycleOutcome& outcome, const LapPhaseContext& context) {
    auto log = logger<"sync::lap_outcome">();
    // This has to come first: the escalation may hand back a different kind of error, and every
    // branch below goes by the kind.
    error = escalate_backend_not_ready(service.backend, std::move(error));

    if (const auto* held = std::get_if<e::BackfillHeld>(&error)) {
        auto unresolved = co_await hold_back_older_sessions(service, lap, held->seconds, context);
        if (!unresolved) co_return LapPhaseStep::stop;
        // `held` points into `error` and must not be used after this assignment. The replacement
        // is a rate limit, which skips the other branches and is classified below like any other
        // failure.
        error = std::move(*unresolved);
    } else if (std::holds_alternative<e::Cancelled>(error)) {
        log->info("[sync] Lap {} upload interrupted; it stays pending", lap.id);
        // A cancelled cycle or a switched account owes this lap nothing.
        if (service.state->control().cancelled()) co_return LapPhaseStep::stop;
        if (!account_epoch_current(service.backend, context.pinned_epoch)) co_return LapPhaseStep::stop;
        // An interruption gets this far when, for example, `mark_lap` found the row changed during
        // the upload. A lap that keeps changing is thus parked in the end instead of being sent in
        // every cycle; without a cooldown it just stays pending.
        if (const auto cooldown = note_lap_interruption(service.uploads, lap.id)) {
            log->warn("[sync] Lap {} was interrupted repeatedly; parking it for {}s", lap.id, *cooldown);
            co_await park_lap(service.db, lap.id, *cooldown);
        }
        co_return LapPhaseStep::go_on;
    } else if (const auto* archived = std::get_if<e::SourceArchived>(&error)) {
        log->info("[sync] Lap {} parked for {}s: its cloud source is archived", lap.id, archived->seconds);
        co_await park_lap(service.db, lap.id, archived->seconds);
        co_return LapPhaseStep::go_on;
    }

    // Any other failure breaks the run of interruptions, so the tally starts afresh.
    clear_lap_interruptions(service.uploads, lap.id);
    const std::string error_text = fmt_sync_error(error);
    log->warn("Failed to sync lap {}: {}", lap.id, error_text);
    const PhaseSignal signal = classify_phase_error(error);
    // Absorbed before the early returns below, so the cycle learns of a version demand or a pause
    // even though the phase stops there. Those two returns also come before the budget and the
    // failed count, which leaves the lap untouched.
    absorb_phase_signal(outcome, signal);
    if (signal.required_version) {
        log->warn("[sync] 426 from lap upload — server requires v{}; leaving lap {} queued", *signal.required_version,
                  lap.id);
        co_return LapPhaseStep::stop;
    }
    if (signal.pause) {
        log->warn("[sync] Server pause ({}) while uploading lap {}; pausing for {}s without consuming retry budget",
                  server_pause_reason_text(signal.pause->reason), lap.id, signal.pause->seconds);
        record_server_pause(service.backend, signal.pause->seconds, signal.pause->reason, context.pinned_epoch);
        co_return LapPhaseStep::stop;
    }
    // A failure that does not count leaves the lap as it was, for the next cycle.
    if (signal.counts_as_failure) co_await spend_error_budget(service.db, lap, error, error_text);

    // Counted even when the budget was spared: this tallies the cycle's failed laps, the budget
    // only those failures the lap has to answer for.
    ++outcome.laps_failed;
    if (context.operation) {
        context.operation->add_failed();
        context.operation->push_error(fmt::format("Lap {}: {}", lap.id, error_text));
        if (context.announce) context.announce(*context.operation);
    }
    co_return LapPhaseStep::go_on;
}

core::async::Task<void> force_session_laps_stuck(const storage::LocalDatabase& database, std::string session_id,
                                                 SyncError error, bool rejected) {
    const std::string reason = sync_error_reason(error);
    // The 0 is a placeholder that lets the result leave the locked block, so that logging happens
    // after the database is released.
    storage::Result<int> forced = 0;
    {
        auto db = co_await database.lock_async();
        forced = storage::force_session_laps_stuck(*db, session_id, reason, rejected);
    }
    auto log = logger<"sync::lap_outcome">();
    if (!forced) {
        log->warn("[sync] Failed to force session {} laps to stuck: {}", session_id, forced.error().text());
    } else if (*forced > 0) {
        log->warn("[sync] {} lap(s) of session {} forced to stuck (permanent failure): {}", *forced, session_id,
                  reason);
    }
}

}  // namespace zv::sync
