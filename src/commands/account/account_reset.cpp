/*
 * Runs the account-wide recovery operations: marking local rows to be synced again, erasing an
 * account's data in the cloud and on this PC, and listing what a deletion would cover. The erasure
 * first shuts out competing work (sync, lap reads, the engineer), then moves the account epoch,
 * deletes the cloud data, and finally clears local rows, conversations and the analysis cache.
 * Because the account can switch during any wait, each operation compares the epoch again after
 * waiting. Once the cloud deletion has succeeded, a failed check gets its own error, since the
 * reset can no longer be called off without effect.
 */
#include "commands/account/account_reset.hpp"

#include "history/lap_reader.hpp"
#include "commands/files/ibt_queue.hpp"
#include "commands/account/retained_analysis.hpp"
#include "core/command_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_fmt.hpp"
#include "storage/sessions/session_reset.hpp"
#include "storage/time_text.hpp"
#include "sync/account/auth.hpp"
#include "sync/account/deletion.hpp"
#include "telemetry/read_budget.hpp"
#include "core/try.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace zv::commands {

namespace {

using core::log::logger;
namespace errors = sync::sync_errors;

constexpr std::string_view kResetAccountChanged = "Reset cancelled because the account changed.";

std::string force_resync_json(const storage::AccountResyncCounts& counts) {
    core::Json result = core::Json::object();
    result["cornersReset"] = counts.corners_reset;
    // Skipped snapshots are taken off the lap count, stopping at zero so that the subtraction
    // cannot go below it: 10 reset with 3 skipped gives 7, and 2 with 3 gives 0.
    result["lapsReset"] = counts.laps_reset > counts.snapshots_skipped ? counts.laps_reset - counts.snapshots_skipped : 0;
    result["reportsReset"] = counts.reports_reset;
    result["sessionsReset"] = counts.sessions_reset;
    result["snapshotsSkipped"] = counts.snapshots_skipped;
    result["strandedLapsFreed"] = counts.stranded_laps_freed;
    return core::write_json(result);
}

// Used only when the cloud copy is gone but the local wipe has not begun, which is what lets the
// text promise that this PC is unchanged. It must not be returned after `wipe_account_data` has
// run.
std::string remote_done_error() {
    return core::command_error_to_json(sync::command_error_from_texts(
        "RESET_REMOTE_DONE_ACCOUNT_CHANGED",
        "The cloud data was deleted, but the account changed before this PC was cleared. Nothing on this PC was "
        "changed."));
}

// The retry delay of a failure that asks to come back later; none for the others.
std::optional<std::uint64_t> retry_later_seconds(const sync::SyncError& error) {
    // These failures make the reset stop before anything local is deleted, so that a retry can
    // still clear both sides. An error that yields none here may instead let the local wipe go
    // ahead without the cloud.
    if (const auto* limited = std::get_if<errors::RateLimited>(&error)) return limited->seconds;
    if (const auto* draining = std::get_if<errors::UploadsDraining>(&error)) return draining->seconds;
    if (const auto* not_ready = std::get_if<errors::BackendNotReady>(&error)) return not_ready->seconds;
    return std::nullopt;
}

// `remote` is the default-constructed response when the cloud deletion failed, so `remoteDeleted`
// is what tells a reader whether the cloud counts mean anything.
std::string reset_result_json(bool remote_deleted, const sync::NuclearDeleteResponse& remote,
                              const engineer::EngineerWipeOutcome& conversations,
                              const storage::AccountWipeCounts& local) {
    core::Json local_result = core::Json::object();
    local_result["sessionsDeleted"] = local.sessions_deleted;
    local_result["lapsDeleted"] = local.laps_deleted;
    local_result["cornersDeleted"] = local.corners_deleted;
    local_result["reportsDeleted"] = local.reports_deleted;
    local_result["trackOutlinesDeleted"] = local.track_outlines_deleted;
    local_result["ibtFilesReset"] = local.files_reset;
    core::Json result = core::Json::object();
    result["remoteDeleted"] = remote_deleted;
    result["localConversationsDeleted"] = conversations.conversations_deleted;
    result["keptUnattributed"] = conversations.kept_unattributed;
    result["erasedUnattributed"] = conversations.erased_unattributed;
    result["r2CleanupFailures"] = remote.r2_cleanup_failures;
    result["setupSnapshotsDeleted"] = remote.deleted_setup_snapshots;
    result["setupSnapshotCleanupFailures"] = remote.setup_snapshot_cleanup_failures;
    result["localResult"] = std::move(local_result);
    return core::write_json(result);
}

// Lets go of the engineer's reset lease, once taken, when the worker ends.
class LeaseRelease {
public:
    // Keeps a reference, not a copy, so it can be set up while the handle is still empty and will
    // release whatever is assigned later. The handle must be declared before this object so that
    // it is destroyed after it.
    explicit LeaseRelease(engineer::ResetLeaseHandle& lease) : lease_(lease) {}
    LeaseRelease(const LeaseRelease&) = delete;
    LeaseRelease& operator=(const LeaseRelease&) = delete;
    ~LeaseRelease() { engineer::release_reset_lease(lease_); }

private:
    engineer::ResetLeaseHandle& lease_;
};

}  // namespace

core::async::Task<CommandReply> force_resync_all(LocalRead local, std::string expected_auth_scope_revision) {
    const auto log = logger<"commands::recovery">();
    log->info("[cmd:force-resync] Requested");
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(local.account_epoch->load(), expected_auth_scope_revision));
    if (!local.state->signed_in()) co_return std::unexpected(std::string(kNotSignedIn));
    const auto account = core::current_account(*local.state);

    storage::AccountResyncCounts counts;
    {
        // Waiting for the database can outlast an account switch, so the epoch is compared once
        // the lock is held and before any row is touched.
        auto db = co_await local.db.lock_async();
        if (local.account_epoch->load() != confirmed) {
            co_return std::unexpected(std::string("Account changed during resync. Refresh and try again."));
        }
        std::optional<storage::AccountScope> scope;
        // Without a current account the scope stays empty, and the storage call is handed that
        // absence rather than a made-up scope.
        if (account) scope = storage::account_scope_of(*account);
        auto marked = storage::resync_account_rows(*db, scope, storage::now_text(local.clock));
        if (!marked) co_return std::unexpected(fmt::format("Force resync failed: {}", marked.error().text()));
        counts = *marked;
    }
    // Comes after the block above has released the database and the rows are marked, so the woken
    // loop finds the new work and is not held up by this lock.
    local.state->wake_sync_loop();
    // The log carries the raw lap count, while the reply subtracts the skipped snapshots, so the
    // two can differ for the same run.
    log->info("[cmd:force-resync] Done: sessions={} laps={} corners={} reports={} stranded_freed={}",
              counts.sessions_reset, counts.laps_reset, counts.corners_reset, counts.reports_reset,
              counts.stranded_laps_freed);
    co_return force_resync_json(counts);
}

std::expected<void, std::string> ensure_reset_current(const sync::BackendConnection& backend, std::uint64_t expected,
                                                      core::MonotonicTime deadline) {
    // The account is tested before the deadline, so when both have failed the caller hears about
    // the account change. Reaching the deadline exactly already counts as exceeded.
    if (backend.account_epoch.load() != expected) return std::unexpected(std::string(kResetAccountChanged));
    if (backend.clock.monotonic_now() >= deadline) {
        return std::unexpected(std::string("Reset deadline exceeded. Please retry."));
    }
    return {};
}

core::async::Task<CommandReply> reset_account_data(std::shared_ptr<sync::SyncService> service,
                                                   core::OwnerScope expected, core::MonotonicTime deadline,
                                                   ResetHosts hosts, ResetLimits limits) {
    const auto log = logger<"commands::recovery">();
    // The exclusion guard lives until this coroutine ends, which keeps sync from running between
    // the cloud deletion and the last local cleanup.
    auto guard = co_await core::acquire_sync_exclusion(limits.exclusion_wait, *service->state);
    if (!guard) {
        co_return std::unexpected(
            std::string("Reset cancelled because telemetry sync is still active. Please retry when sync finishes."));
    }
    // Lap reads stay out until the retained analysis is cleared; a read still
    // running is waited for, not stopped.
    std::optional<history::LapReader::Guard> analysis_gate;
    if (hosts.lap_host) {
        // This wait has its own limit, counted from now, and does not look at the deadline of the
        // whole reset. Time spent here still uses up that deadline, which is first tested after
        // the engineer has been paused.
        const telemetry::ReadBudget gate_wait{
            .cancel = {},
            .deadline = service->backend.clock.monotonic_now() +
                        std::chrono::duration_cast<core::MonotonicTime::duration>(limits.analysis_gate_wait),
            .clock = &service->backend.clock};
        auto gate = co_await hosts.lap_host->reader.wait_turn(gate_wait, history::LapReader::DeadlineOrder::deadline_first);
        if (!gate) {
            co_return std::unexpected(std::string("Analysis read is still active. Please retry after it finishes."));
        }
        analysis_gate.emplace(std::move(*gate));
    }
    // The account must still be the one the request was accepted for.
    const core::OwnerScope before = co_await sync::current_owner_scope(*service, expected.workspace_id);
    // The whole scope is compared, including the account epoch, because the waits above may have
    // let the account change. This has to happen before the epoch is moved below, after which the
    // comparison would fail by design.
    if (before != expected) co_return std::unexpected(std::string(kResetAccountChanged));
    if (!before.owner_id) co_return std::unexpected(std::string("Not authenticated"));
    // Moving the epoch supersedes every cloud operation still running for the account.
    ++service->backend.account_epoch;
    service->backend.account_change_notify.notify_all();
    const core::OwnerScope after = co_await sync::current_owner_scope(*service, expected.workspace_id);
    // The epoch is left out on purpose, as it has just been moved: if the request was accepted at
    // 7, it is now at least 8. Owner, environment and workspace must still match, or the reset
    // would go on for another account.
    if (after.owner_id != before.owner_id || after.environment != before.environment ||
        after.workspace_id != before.workspace_id) {
        co_return std::unexpected(std::string(kResetAccountChanged));
    }
    // From here on this new value, not the one the caller confirmed, identifies the reset; any
    // later move of the epoch stops it until the local wipe has begun.
    const std::uint64_t epoch = after.account_epoch;

    // Released on every way out once taken.
    engineer::ResetLeaseHandle lease;
    const LeaseRelease release_on_exit{lease};
    if (hosts.engineer) {
        // The engineer's scope carries the moved epoch, so it agrees with the checks made during
        // the rest of the reset.
        const auto engineer_scope =
            engineer::new_engineer_scope(after.owner_id, after.environment, after.workspace_id, epoch);
        if (!engineer_scope) co_return std::unexpected(std::string("Reset scope unavailable"));
        auto begun = engineer::begin_engineer_reset(*hosts.engineer, *engineer_scope, sync::read_account_epoch(service),
                                                    service->backend.clock, deadline);
        if (!begun) {
            co_return std::unexpected(std::string("Reset cancelled because the engineer could not pause safely."));
        }
        lease = std::move(*begun);
        // Any code other than `proceed` ends the reset while both cloud and local data are still
        // untouched. Without an engineer host this whole step is skipped and the lease stays
        // empty.
        if (co_await engineer::reset_engineer_store(lease) != engineer::EngineerErrorCode::proceed) {
            co_return std::unexpected(std::string("Reset cancelled while waiting for the engineer to stop."));
        }
    }
    ZV_CO_TRY_VOID(ensure_reset_current(service->backend, epoch, deadline));

    // The pins tie the cloud deletion to this sign-in and this epoch, so both are fixed before the
    // request starts.
    const sync::AccountPins pins{.backend = &service->backend,
                                 .sign_in_generation = service->backend.sign_in_generation.load(),
                                 .account_epoch = epoch};
    // Starts out as cancelled, so if the check below skips the cloud call, the result takes the
    // same path as a cancelled deletion and is refused as an account change.
    std::expected<sync::NuclearDeleteResponse, sync::SyncError> remote =
        std::unexpected(sync::SyncError(errors::Cancelled{}));
    if (service->backend.account_epoch.load() == epoch && sync::account_epoch_current(service->backend, std::nullopt)) {
        remote = co_await sync::delete_all_user_data(*service, pins);
    }
    bool remote_deleted = false;
    sync::NuclearDeleteResponse cloud;
    if (remote) {
        log->info("[cmd:nuclear-reset] Remote delete OK: sessions={} laps={} setup_snapshots={} "
                  "setup_snapshot_failures={}",
                  remote->deleted_sessions, remote->deleted_laps, remote->deleted_setup_snapshots,
                  remote->setup_snapshot_cleanup_failures);
        remote_deleted = true;
        cloud = *remote;
    } else if (std::holds_alternative<errors::NotAuthenticated>(remote.error()) ||
               std::holds_alternative<errors::Cancelled>(remote.error())) {
        // Nothing local is cleared in these cases: a lost sign-in or a cancelled call means the
        // scope chosen above can no longer be relied on.
        co_return std::unexpected(std::string(kResetAccountChanged));
    } else if (std::holds_alternative<errors::ResetAccountChanged>(remote.error())) {
        // Here the cloud side itself reports that the account changed, and the reply says that its
        // data is already gone.
        co_return std::unexpected(remote_done_error());
    } else if (const auto seconds = retry_later_seconds(remote.error())) {
        log->info("[cmd:nuclear-reset] Remote reset temporarily blocked; retry after {}s", *seconds);
        co_return std::unexpected(
            fmt::format("Reset is waiting for active cloud uploads. Please retry in {} seconds.", *seconds));
    } else {
        // Other failures do not stop the reset. `remote_deleted` stays false, and the local wipe
        // still runs, so the reply can report a reset of this PC alone.
        log->warn("[cmd:nuclear-reset] Remote delete failed: {} (continuing with local)",
                  sync::fmt_sync_error(remote.error()));
    }

    // After a successful cloud deletion a plain refusal would hide that data is already gone, so
    // the coded error replaces it. Before that, the original text passes through.
    const auto still_current = [&]() -> std::expected<void, std::string> {
        auto current = ensure_reset_current(service->backend, epoch, deadline);
        if (!current && remote_deleted) return std::unexpected(remote_done_error());
        return current;
    };
    ZV_CO_TRY_VOID(still_current());
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(after);
    // The owner can be dereferenced because it was checked to be present before the epoch moved
    // and compared equal afterwards.
    const storage::AccountScope account{*keys.owner, keys.environment};
    storage::AccountWipeCounts local;
    {
        auto db = co_await service->db.lock_async();
        // Repeated under the lock because waiting for the database may have used up the deadline
        // or let the account change. This is the last point at which the reset can stop with local
        // rows intact.
        ZV_CO_TRY_VOID(still_current());
        auto wiped = storage::wipe_account_data(*db, account, storage::now_text(service->backend.clock));
        if (!wiped) co_return std::unexpected(fmt::format("Local reset failed: {}", wiped.error().text()));
        local = *wiped;
    }

    engineer::EngineerWipeOutcome conversations;
    // A failed conversation wipe is only remembered here, so the analysis cache is still cleared
    // before the error is returned. It stays true when no engineer takes part, since there was
    // nothing to wipe.
    bool conversations_wiped = true;
    if (lease) {
        auto outcome = co_await engineer::wipe_engineer_store(lease);
        if (outcome) {
            conversations = *outcome;
            // Rows left behind are logged as an error but do not fail the reset; the count also
            // reaches the caller as `keptUnattributed`.
            if (conversations.kept_unattributed > 0) {
                log->error("[cmd:nuclear-reset] engineer rows that no scope can attribute were left in the store "
                           "kept={}",
                           conversations.kept_unattributed);
            }
            if (conversations.erased_unattributed > 0) {
                log->info("[cmd:nuclear-reset] erased engineer rows that no scope could attribute erased={}",
                          conversations.erased_unattributed);
            }
        } else {
            conversations_wiped = false;
        }
    }
    auto analysis_cache = hosts.lap_host ? hosts.lap_host->analysis_cache : nullptr;
    auto analysis_cleared = co_await cleanup_retained_analysis_for_reset(std::move(analysis_cache), hosts.blocking,
                                                                         service->backend.clock, deadline);
    // Lap reads are let in again as soon as the cleanup has returned, whether or not it succeeded.
    // Opening the gate earlier would allow a read to run against analysis that is still being
    // cleared.
    analysis_gate.reset();
    if (!analysis_cleared) co_return std::unexpected(std::move(analysis_cleared.error()));
    // Reported after the cache error, so if both cleanups failed the caller gets the cache's text.
    // By now the local rows are already deleted, and a retry runs the whole sequence again.
    if (!conversations_wiped) {
        co_return std::unexpected(std::string(
            "Telemetry and analysis caches were reset, but conversation cleanup did not finish. Please retry."));
    }
    log->info("[cmd:nuclear-reset] Done: remote={} local_sessions={} local_laps={} ibt_reset={}", remote_deleted,
              local.sessions_deleted, local.laps_deleted, local.files_reset);
    co_return reset_result_json(remote_deleted, cloud, conversations, local);
}

core::async::Task<CommandReply> nuclear_reset(std::shared_ptr<sync::SyncService> service,
                                              std::string expected_auth_scope_revision, ResetHosts hosts,
                                              ResetLimits limits) {
    logger<"commands::recovery">()->info("[cmd:nuclear-reset] Requested");
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(service->backend.account_epoch.load(), expected_auth_scope_revision));
    if (!service->state->signed_in()) co_return std::unexpected(std::string(kNotSignedIn));
    // The clock starts before the waits for sync and lap reads, so these count towards the limit
    // of the whole reset.
    const core::MonotonicTime deadline = service->backend.clock.monotonic_now() +
                                         std::chrono::duration_cast<core::MonotonicTime::duration>(limits.whole_reset);
    // An all-zero workspace id means that none was set, and a scope built on it would not name a
    // real workspace.
    if (hosts.workspace == core::Uuid{}) co_return std::unexpected(std::string("Workspace unavailable"));
    core::OwnerScope scope = co_await sync::current_owner_scope(*service, hosts.workspace);
    // Reading the scope may suspend, so its epoch is held against the confirmed one. The scope
    // then becomes the `expected` value that `reset_account_data` compares with again after its
    // own waits.
    if (scope.account_epoch != confirmed) {
        co_return std::unexpected(std::string("Account changed before reset. Refresh and try again."));
    }
    if (!scope.owner_id) co_return std::unexpected(std::string("Not authenticated"));
    co_return co_await reset_account_data(std::move(service), std::move(scope), deadline, std::move(hosts), limits);
}

core::async::Task<CommandReply> preview_telemetry_deletion(std::shared_ptr<sync::SyncService> service,
                                                           std::string expected_auth_scope_revision) {
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(service->backend.account_epoch.load(), expected_auth_scope_revision));
    auto rows = co_await sync::read_deletion_inventory(service->backend);
    if (!rows) co_return std::unexpected(core::command_error_to_json(sync::sync_command_error(std::move(rows.error()))));
    // The inventory was read across a suspension, so rows fetched for one account are dropped if
    // another has taken its place. With no rows and an unchanged account the reply is an empty
    // array.
    if (service->backend.account_epoch.load() != confirmed) co_return std::unexpected(std::string("Account changed"));
    core::Json array = core::Json::array();
    for (core::Json& row : *rows) array.push_back(std::move(row));
    co_return core::write_json(array);
}

}  // namespace zv::commands
