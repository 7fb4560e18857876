/*
 * Runs one sync cycle for the signed-in account, from setting the database's account scope to the
 * summary line. Adoption and the two re-queue steps come first, so that what they find is in the
 * queue when the upload phases start. The phases share one CycleOutcome: its flags decide whether
 * laps are sent and whether the token is dropped, and its list of reached sessions feeds the
 * settling step. A missing account, a scope that cannot be set or an error returned by the
 * sessions or laps phase ends the cycle with that error, while failed re-queues and marks are only
 * logged.
 */
#include "sync/cycle/sync_cycle.hpp"

#include "core/log_fmt.hpp"
#include "storage/account_scope.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/cycle/auxiliary_phase.hpp"
#include "sync/account/cloud_adoption.hpp"
#include "sync/uploads/corner_generation_upload.hpp"
#include "sync/cycle/orphan_objects.hpp"
#include "sync/uploads/laps_phase.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync/uploads/sessions_phase.hpp"
#include "sync/cycle/upload_phase.hpp"
#include "sync/account/token_health.hpp"
#include "core/try.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zv::sync {
namespace {

// Sessions already marked synced that still own a lap waiting under its budget go back into the queue.
core::async::Task<void> requeue_sessions_with_pending_laps(SyncService& service, const storage::AccountScope& scope) {
    // One lock spans the query and the updates, so other holders of this database lock cannot
    // change the sessions in between.
    auto lock = co_await service.db.lock_async();
    auto ids = storage::synced_sessions_with_pending_laps(*lock, scope, storage::kLapErrorBudget);
    if (!ids) {
        core::log::logger<"sync::cycle">()->warn("[sync] Failed to check for orphaned sessions: {}", ids.error().text());
        co_return;
    }
    if (ids->empty()) co_return;
    core::log::logger<"sync::cycle">()->info("[sync] Found {} session(s) with pending laps, re-queuing", ids->size());
    for (const std::string& id : *ids) {
        // A session that cannot be re-queued is logged and passed over, so it does not keep the
        // rest from being queued.
        if (auto done = storage::requeue_session(*lock, id, false); !done) {
            core::log::logger<"sync::cycle">()->warn("[sync] Failed to re-queue session {}: {}", id, done.error().text());
        }
    }
}

// Synced sessions whose waiting programme results need the session's source
// identity in the cloud go back into the queue, unless that identity was
// sent with the session within the identity window.
core::async::Task<void> requeue_sessions_for_identity(SyncService& service, const core::AccountKey& account) {
    // The rows are moved out and the lock released at the end of the inner scope, because the loop
    // below takes the lock again for each session.
    std::vector<storage::PendingIdentitySession> waiting;
    {
        auto lock = co_await service.db.lock_async();
        auto read = storage::pending_program_result_uploads(*lock, account.owner_user_id, account.environment);
        if (!read) {
            core::log::logger<"sync::cycle">()->warn("[sync] could not read the sessions waiting for their identity: {}",
                                          read.error().text());
            co_return;
        }
        waiting = std::move(*read);
    }
    std::int64_t queued = 0;
    for (const storage::PendingIdentitySession& session : waiting) {
        if (!session.session_uploaded) continue;
        // Results can stay pending over several cycles; without this check their session could be
        // queued again in each of them.
        if (programme_identity_recently_sent(service, session.session_id, session.parts)) continue;
        auto lock = co_await service.db.lock_async();
        auto changed = storage::requeue_session(*lock, session.session_id, true);
        if (!changed) {
            core::log::logger<"sync::cycle">()->warn("[sync] could not queue session {} again for its identity: {}",
                                          session.session_id, changed.error().text());
        } else if (*changed > 0) {
            // An update that changed no row is neither a failure nor counted, so the message below
            // reports only sessions that really went back into the queue.
            ++queued;
        }
    }
    if (queued > 0) {
        core::log::event(core::log::logger<"sync::cycle">(), core::log::Level::info,
                         "[sync] sessions queued again so the cloud learns the identity their programme results need",
                         {{"queued", queued}});
    }
}

// Sessions that reached the cloud and have no lap left to send are marked synced.
core::async::Task<void> settle_reached_sessions(SyncService& service, const std::vector<std::string>& reached) {
    for (const std::string& id : reached) {
        // The check for laps and the mark run under the same lock, so no lap can be added through
        // it between the two.
        auto lock = co_await service.db.lock_async();
        auto pending = storage::has_uploadable_laps(*lock, id);
        // A failed read is treated like laps still waiting: the session keeps its state, since
        // marking it synced on a guess could leave laps behind.
        if (!pending || *pending) continue;
        if (auto marked = storage::mark_session_synced(*lock, id); marked) {
            // Done only after the mark is stored; if the write fails, the acceptance stays
            // remembered.
            forget_accepted_session(service, id);
        } else {
            core::log::logger<"sync::cycle">()->warn("[sync] Failed to mark empty session {} synced: {}", id,
                                          marked.error().text());
        }
    }
}

// A token the backend refused is dropped, unless the account changed during
// the cycle or the refusal came inside the grace period after a sign-in.
core::async::Task<void> react_to_refused_token(SyncService& service, const AccountPins& pins,
                                               const CycleOutcome& outcome, const UploadPhaseContext& context) {
    // The pins carry the sign-in generation the cycle ran with. A refusal of that sign-in's token
    // must not cost a newer sign-in its own.
    if (!outcome.unauthorized || !account_epoch_current(service.backend, pins.sign_in_generation)) co_return;
    {
        // An empty cooldown means no grace period, and one that has just been reached no longer
        // protects the token. The lock sits in its own scope so that it is released before the
        // await below.
        auto cooldown = service.backend.auth_cooldown_until.lock();
        if (*cooldown && service.backend.clock.monotonic_now() < **cooldown) {
            core::log::logger<"sync::cycle">()->info(
                "[sync] 401 received but within auth cooldown — skipping invalidation");
            co_return;
        }
    }
    co_await invalidate_on_unauthorized(service, pins);
    if (context.operation) {
        // Reached only when the token is really dropped; inside the grace period the operation
        // keeps its phase.
        context.operation->set_phase(core::OperationPhase::failed);
        context.announce_progress();  // the followed operation's last word; the loop removes it later
    }
}

void log_summary(const CycleOutcome& outcome, std::chrono::steady_clock::time_point start) {
    const bool counted = outcome.sessions_synced != 0 || outcome.sessions_failed != 0 || outcome.laps_synced != 0 ||
                         outcome.laps_failed != 0;
    // A cycle that moved and failed nothing stays silent unless a client version was demanded, so
    // a refused sign-in alone writes no summary.
    if (!counted && !outcome.required_client_version) return;
    std::string suffix;
    // A refused sign-in takes precedence when a version was demanded in the same cycle; the line
    // then names only the first.
    if (outcome.unauthorized) {
        suffix = " [AUTH_ERROR]";
    } else if (outcome.required_client_version) {
        suffix = " [CLIENT_OUTDATED requires v" + *outcome.required_client_version + "]";
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    core::log::logger<"sync::cycle">()->info("[sync] Complete in {}ms: sessions={}/{} laps={}/{} (ok/fail){}", ms,
                                  outcome.sessions_synced, outcome.sessions_failed, outcome.laps_synced,
                                  outcome.laps_failed, suffix);
}

}  // namespace

core::async::Task<std::expected<CycleOutcome, SyncError>> run_sync_cycle(SyncService& service, AccountPins pins,
                                                                         core::OperationHandle operation,
                                                                         core::EventEmitter emit) {
    const auto start = std::chrono::steady_clock::now();
    // Read once and used to the end, so that scope, adoption and outcome all speak of the same
    // account even if the sign-in changes meanwhile.
    const std::optional<core::AccountKey> account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(sync_errors::NotAuthenticated{});
    const storage::AccountScope scope = storage::account_scope_of(*account);
    {
        auto lock = co_await service.db.lock_async();
        // Has to succeed before any step below, which could otherwise run while the database still
        // has another account's scope active.
        if (auto set = storage::set_active_account_scope(*lock, scope); !set) {
            co_return std::unexpected(sync_errors::Database{set.error()});
        }
    }
    CycleOutcome outcome;
    outcome.account = *account;

    // Adoption precedes the re-queue steps so that sessions it brings into the account can be
    // found by them in this same cycle.
    outcome.sessions_adopted = co_await adopt_unowned_sessions_from_cloud(service, pins, *account);
    co_await requeue_sessions_with_pending_laps(service, scope);
    co_await requeue_sessions_for_identity(service, *account);

    // The announcer captures its own copy of the emitter, so it does not depend on the parameter
    // when a phase calls it.
    const UploadPhaseContext context{
        .pins = pins,
        .operation = operation,
        .announce = [emit](const core::OperationState& op) { core::emit_operation_progress(emit, core::kOperationProgressEvent, op); },
        .events = emit};
    ZV_CO_TRY_VOID(co_await run_sessions_phase(service, outcome, context));
    // A cancelled cycle returns its outcome as a value, not as an error, with the counts so far.
    // Everything below is skipped, including settling, the reaction to a refused token and the
    // summary.
    if (check_cycle_cancelled(service, outcome, "sessions", context)) co_return outcome;
    // A stop flag skips only the laps. The steps after them still run, which a refused token needs
    // in order to be dealt with further down.
    if (!outcome.stopped()) {
        ZV_CO_TRY_VOID(co_await run_laps_phase(service, outcome, context,
            LapsPhaseOptions{.corner_generations = upload_lap_corner_generation}));
    }
    if (check_cycle_cancelled(service, outcome, "laps", context)) co_return outcome;

    // Placed after the laps phase so that laps sent a moment ago no longer count as waiting and
    // their session can be settled now.
    co_await settle_reached_sessions(service, outcome.reached_cloud);
    co_await sync_auxiliary_phase(service, pins, outcome);
    // Comes after the upload steps so that a refusal recorded in the outcome is answered once, and
    // not while those steps still need the token.
    co_await react_to_refused_token(service, pins, outcome, context);
    co_await clean_r2_orphans(service, pins);
    log_summary(outcome, start);
    co_return outcome;
}

}  // namespace zv::sync
