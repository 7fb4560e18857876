/*
 * Runs the session step of a sync cycle: it selects the account's eligible sessions, sets aside
 * those under a backfill hold, and uploads the rest one after another up to a limit. For each
 * session sync_one_session reads the token, calls upload_session, and hands the result to
 * record_success or record_failure. These update the database and the shared cycle outcome and
 * answer whether the loop goes on or stops. Database locks are taken in short blocks and released
 * before any network wait.
 */
#include "sync/uploads/sessions_phase.hpp"

#include "core/log_fmt.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/uploads/upload_phase_rows.hpp"
#include "sync/uploads/lap_outcome.hpp"
#include "sync/cycle/phase_signal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::sync {

namespace {

namespace e = sync_errors;
using core::log::logger;

constexpr std::int64_t kFirstRetrySeconds = 60;
constexpr std::int64_t kLongestRetrySeconds = 3600;
// Bounds the shift in session_retry_wait. Six doublings give 60 << 6 = 3840 seconds, already over
// the longest wait, so more would change nothing and a large count could overflow.
constexpr std::int64_t kMostRetryDoublings = 6;

const auto& session_log() { return logger<"sync::cycle">(); }

// An account without an owner has no scope. The selection then runs unscoped, and record_success
// leaves out the binding of corners.
std::optional<storage::AccountScope> scope_of(const core::AccountKey& account) {
    if (account.owner_user_id.empty()) return std::nullopt;
    return storage::account_scope_of(account);
}

// A 409 naming a foreign key: the race the session links to is gone in the cloud.
bool names_missing_race(const SyncError& error) {
    const auto* api = std::get_if<e::Api>(&error);
    // Works on the error text, so it depends on the status standing at its very start. A 409 for
    // another reason does not match and is handled as an ordinary failure.
    return api && api->text.starts_with("409") && core::ascii_lower(api->text).find("fk_violation") != std::string::npos;
}

using SessionUploadResult = std::expected<std::optional<std::string>, SyncError>;

// Drops the session's race link and registers it once more without; the first
// answer stands when the link cannot be dropped.
core::async::Task<SessionUploadResult> upload_without_race_link(SyncService& service, const std::string& token,
                                                                SessionUploadRecord& record,
                                                                SessionUploadResult first) {
    const std::string& id = record.session.id;
    storage::Result<int> dropped = 0;
    {
        auto db = co_await service.db.lock_async();
        // The stored link has to go before the second upload, because upload_session reads the
        // link from the database again and prefers it to the record.
        dropped = storage::set_session_race_link(*db, id, std::nullopt, std::nullopt);
    }
    if (!dropped) {
        session_log()->warn("[sync] could not drop the stale race link of session {}: {}", id, dropped.error().text());
        // The first error then reaches record_failure, so the session is handled like any other
        // failed one.
        co_return first;
    }
    session_log()->warn("[sync] Session {} named a race the cloud no longer has; uploading it without the link", id);
    // The record is cleared as well, because upload_session falls back to these fields when it
    // cannot read the stored link, and the stale race would return.
    record.session.race_event_id.reset();
    record.session.practice_type.reset();
    // Passing false rules out the skip for an unchanged body. The answer is not checked for a
    // missing race again, so there is at most one such resend.
    co_return co_await upload_session(service, token, record, false);
}

core::async::Task<bool> read_cloud_accepted(SyncService& service, const std::string& id) {
    auto db = co_await service.db.lock_async();
    // A failed read counts as not accepted, which at worst repeats an upload; the opposite default
    // could skip a session the cloud does not have.
    co_return storage::session_cloud_accepted(*db, id).value_or(false);
}

// Also runs for a session skipped as unchanged, with `sent` false: it still counts as having
// reached the cloud, but not as synced in the outcome, and needs no pause before the next one. The
// database writes are best effort, and their failure is only logged.
core::async::Task<PhaseStep> record_success(SyncService& service, const SessionUploadRecord& record, bool sent,
                                            CycleOutcome& outcome, const UploadPhaseContext& context) {
    const std::string& id = record.session.id;
    {
        auto db = co_await service.db.lock_async();
        if (auto done = storage::record_session_reached_cloud(*db, id); !done) {
            session_log()->warn("[sync] could not record that session {} reached the cloud: {}", id,
                              done.error().text());
        }
    }
    const auto scope = scope_of(outcome.account);
    // The upload waited on the network, so the sign-in may have changed since the cycle began.
    // Corners are bound only if it is still current and the owner is a well-formed UUID.
    if (scope && account_epoch_current(service.backend, context.pins.sign_in_generation) &&
        core::parse_uuid(scope->owner)) {
        auto db = co_await service.db.lock_async();
        if (auto bound = storage::bind_session_corner_generations(*db, id, *scope); !bound) {
            session_log()->warn("[sync] could not bind session {} to its account: {}", id, bound.error().text());
        }
    }
    outcome.reached_cloud.push_back(id);
    if (sent) ++outcome.sessions_synced;
    if (context.operation) {
        context.operation->add_completed();
        context.operation->add_sessions_synced();
        context.operation->set_current_item(record.session.track_name);
        context.announce_progress();
    }
    if (sent) co_await core::async::sleep_for(service.uploads.upload_spacing);
    // A pause holds the loop here between two sessions. If it ends in a cancel, this session stays
    // recorded as a success and only the following ones are left out.
    if (!co_await wait_while_sync_paused(service.state->control(), context.operation, context.announce)) {
        session_log()->info("[sync] Session upload cancelled by user");
        co_return PhaseStep::stop;
    }
    co_return PhaseStep::go_on;
}

core::async::Task<void> record_counted_failure(SyncService& service, const std::string& id, const SyncError& error,
                                               bool counted) {
    // Filled inside the lock block and read after it, so the lock is free again when
    // force_session_laps_stuck is given the database.
    std::optional<storage::Result<std::optional<std::int64_t>>> recorded;
    {
        auto db = co_await service.db.lock_async();
        // Read under the same lock as the write that follows, so the wait is worked out from the
        // count that write starts from. An unreadable count is taken as 0 and gives the shortest
        // counted wait.
        const std::int64_t before = storage::session_sync_error_count(*db, id).value_or(0);
        recorded = storage::record_session_sync_failure(*db, id, sync_error_reason(error), counted,
                                                        session_retry_wait(before, counted));
    }
    if (!*recorded) {
        session_log()->warn("[sync] Failed to record the failure of session {}: {}", id, recorded->error().text());
        co_return;
    }
    const auto& count = **recorded;
    // Only a counted failure can use up the budget; an uncounted one is stored with its reason and
    // wait but does not make the laps stuck here.
    if (counted && count && *count >= storage::kSessionErrorBudget) {
        session_log()->warn("[sync] Session {} exhausted its upload budget ({} failures); its laps now derive `stuck`",
                          id, *count);
        co_await force_session_laps_stuck(service.db, id, error, is_permanent_rejection(error));
    }
}

core::async::Task<PhaseStep> record_failure(SyncService& service, const std::string& id, SyncError error,
                                            CycleOutcome& outcome, const UploadPhaseContext& context) {
    // Comes first, so that the logged text, the classification and the stored reason all describe
    // the error after escalation.
    error = escalate_backend_not_ready(service.backend, std::move(error));
    const std::string error_text = fmt_sync_error(error);
    session_log()->warn("Failed to sync session {}: {}", id, error_text);

    if (std::holds_alternative<e::SessionDeleted>(error)) {
        storage::Result<void> tombstoned;
        {
            auto db = co_await service.db.lock_async();
            tombstoned = storage::tombstone_session(*db, id, service.backend.clock);
        }
        if (!tombstoned) {
            session_log()->warn("[sync] could not record the cloud deletion of session {}: {}", id,
                              tombstoned.error().text());
        } else {
            session_log()->info("[sync] Session {} was deleted in the cloud; marked deleted here, not re-uploaded", id);
        }
        // A deletion in the cloud is not a failure of the upload: it bypasses the failed count and
        // the retry wait, and the next session follows even if the mark could not be written.
        co_return PhaseStep::go_on;
    }

    const PhaseSignal signal = classify_phase_error(error);
    // Must precede the returns below, so that the outcome carries the signal also when the phase
    // stops because of it.
    absorb_phase_signal(outcome, signal);
    if (signal.required_version) {
        session_log()->warn("[sync] 426 from session upload — server requires v{}; leaving session {} queued",
                          *signal.required_version, id);
        // A required version and a server pause concern the server and not this session, so both
        // stop the phase before any failure is recorded against it.
        co_return PhaseStep::stop;
    }
    if (signal.pause) {
        session_log()->warn("[sync] Server pause ({}) while uploading session {}; pausing for {}s",
                          server_pause_reason_text(signal.pause->reason), id, signal.pause->seconds);
        record_server_pause(service.backend, signal.pause->seconds, signal.pause->reason,
                            context.pins.sign_in_generation);
        co_return PhaseStep::stop;
    }
    const bool counted = signal.counts_as_failure;
    // A permanent rejection marks the laps stuck at once instead of waiting for the budget to run
    // out. The failure is still recorded below.
    if (counted && is_permanent_rejection(error)) co_await force_session_laps_stuck(service.db, id, error, true);
    // A refused or missing token says nothing about the session itself.
    if (!std::holds_alternative<e::NotAuthenticated>(error) && !std::holds_alternative<e::TokenExpired>(error)) {
        co_await record_counted_failure(service, id, error, counted);
    }
    // Token errors count here too, although nothing was stored against the session for them.
    ++outcome.sessions_failed;
    if (context.operation) {
        context.operation->add_failed();
        context.operation->push_error(fmt::format("Session {}: {}", id, error_text));
        context.announce_progress();
    }
    co_return PhaseStep::go_on;
}

}  // namespace

// Gives 60 s after the first counted failure (count before it 0), 120 s after the second, 480 s at
// a count of 3, 1920 s at 5, and 3600 s from 6 on. A negative count is treated as 0.
std::int64_t session_retry_wait(std::int64_t count_before, bool counted) {
    if (!counted) return kUncountedSessionRetrySeconds;
    const std::int64_t doublings = std::min(std::max<std::int64_t>(count_before, 0), kMostRetryDoublings);
    return std::min(kFirstRetrySeconds << doublings, kLongestRetrySeconds);
}

core::async::Task<PhaseStep> sync_one_session(SyncService& service, SessionUploadRecord record, CycleOutcome& outcome,
                                              const UploadPhaseContext& context) {
    // Read anew for each session, so a sign-out between two uploads stops the phase before another
    // request goes out.
    auto token = co_await read_access_token(service.backend, context.pins);
    if (!token) {
        session_log()->warn("[sync] Token gone mid-sync (logout?), stopping session uploads");
        outcome.unauthorized = true;
        co_return PhaseStep::stop;
    }
    const std::string id = record.session.id;
    const bool accepted = co_await read_cloud_accepted(service, id);
    auto uploaded = co_await upload_session(service, *token, record, accepted);
    // The resend is tried only if the selected record itself named a race; without one the error
    // goes straight to record_failure.
    if (!uploaded && names_missing_race(uploaded.error()) && record.session.race_event_id) {
        uploaded = co_await upload_without_race_link(service, *token, record, std::move(uploaded));
    }
    if (uploaded) co_return co_await record_success(service, record, uploaded->has_value(), outcome, context);
    co_return co_await record_failure(service, id, std::move(uploaded.error()), outcome, context);
}

// Only a failed selection is returned as an error. What goes wrong with single sessions is kept in
// the outcome, and the phase still returns success.
core::async::Task<std::expected<void, SyncError>> run_sessions_phase(SyncService& service, CycleOutcome& outcome,
                                                                     const UploadPhaseContext& context) {
    std::vector<SessionUploadRecord> sessions;
    {
        auto db = co_await service.db.lock_async();
        auto selected = storage::eligible_upload_sessions(*db, scope_of(outcome.account), service.backend.clock);
        if (!selected) co_return std::unexpected(e::Database{std::move(selected.error())});
        sessions = std::move(*selected);
    }
    outcome.selected_sessions.clear();
    // Filled before the hold is applied, so the list also names sessions that are set aside below
    // and those beyond the limit.
    for (const auto& session : sessions) outcome.selected_sessions.push_back(session.session.id);

    if (const auto hold = active_backfill_hold(service.uploads, service.backend.clock.monotonic_now())) {
        // A session that started exactly at the cutoff waits too. Held sessions are only removed
        // from this run's list; no failure or retry wait is stored for them.
        const auto held = std::erase_if(
            sessions, [&](const SessionUploadRecord& session) { return session.session.started_at <= hold->cutoff; });
        if (held > 0) session_log()->info("[sync] {} older session(s) wait for the server's backfill guard", held);
    }
    if (sessions.empty()) co_return std::expected<void, SyncError>{};

    session_log()->info("[sync] Starting: {} session(s) eligible, up to {} attempted this cycle", sessions.size(),
                      kSessionsPerCycle);
    std::uint32_t examined = 0;
    std::uint32_t attempted = 0;
    for (auto& session : sessions) {
        if (attempted >= kSessionsPerCycle) break;
        ++examined;
        // Counted before the result is known, so sessions skipped as unchanged and failed ones use
        // up the limit as well.
        ++attempted;
        if (co_await sync_one_session(service, std::move(session), outcome, context) == PhaseStep::stop) break;
        // A refused token fails every further session the same way.
        if (outcome.stopped()) break;
    }
    session_log()->info("[sync] Sessions: {} attempted, {} examined", attempted, examined);
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
