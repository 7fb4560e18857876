#include "sync/account/sign_in.hpp"

#include "core/log_fmt.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/login_ownership.hpp"
#include "storage/uploads/race_caches.hpp"
#include "storage/sealed.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/uploads/setup_snapshot_sync.hpp"
#include "sync/account/crash_scope.hpp"

#include <asio/this_coro.hpp>

#include <utility>

namespace zv::sync {

namespace {

using core::log::logger;

// The database side of a sign-in, under the database lock. The steps are
// independent: each logs its own failure and the next one still runs.
void align_database_with_account(storage::Connection& db, const storage::AccountScope& account,
                                 const SignInOptions& options, const core::Clock& clock) {
    const auto log = logger<"sync::auth">();
    if (auto rearmed = storage::rearm_deferred_setup_snapshots(db, account.owner, clock); !rearmed) {
        log->warn("[setup-snapshot-sync] failed to rearm deferred queue: {}", rearmed.error().text());
    }
    if (auto scoped = storage::set_active_account_scope(db, account); !scoped) {
        log->warn("[sync] failed to record the signed-in account scope for {}: {}",
                  storage::account_fingerprint(account), scoped.error().text());
    }
    if (auto purged = storage::purge_other_accounts_race_programmes(db, account); !purged) {
        log->warn("[sync] failed to purge other accounts' cached race programmes: {}", purged.error().text());
    }
    if (auto purged = storage::purge_other_accounts_race_lists(db, account); !purged) {
        log->warn("[sync] failed to purge other accounts' cached race lists: {}", purged.error().text());
    }
    auto ownership = storage::record_login_ownership(db, account, options.machine_id);
    if (!ownership) {
        log->warn("[sync] failed to record the login of {} in the account ledger: {}",
                  storage::account_fingerprint(account), ownership.error());
    } else if (ownership->adopted != 0 || ownership->unassigned != 0) {
        log->info("[sync] unowned sessions at login: {} adopted, {} awaiting assignment", ownership->adopted,
                  ownership->unassigned);
    }
}

// The two database steps of a sign-out; a failure of the first does not stop
// the second. Without `generation` each step runs; with it, only while the
// sign-in generation still has that value.
void record_signed_out(storage::Connection& db, const SyncService& service,
                       const storage::MachineIdSource& machine_id, std::optional<std::uint64_t> generation) {
    const auto log = logger<"sync::auth">();
    const auto current = [&] { return !generation || service.backend.sign_in_generation.load() == *generation; };
    if (current()) {
        if (auto scope = storage::set_active_account_scope(db, std::nullopt); !scope) {
            log->warn("[sync] failed to clear the account scope at sign-out");
        }
    }
    if (current()) {
        if (auto recorded =
                storage::write_encrypted_setting(db, storage::kActiveAccountKey, "", machine_id, service.backend.clock);
            !recorded) {
            log->warn("[sync] failed to record the sign-out");
        }
    }
}

core::async::Task<void> sign_out_of_account(SharedSyncService service, SignInOptions options) {
    {
        auto token = co_await service->backend.access_token.write_async();
        ++service->backend.sign_in_generation;
        ++service->backend.account_epoch;
        if (service->sync_in_progress().load()) service->state->control().cancel();
        token->reset();
        {
            auto user = co_await service->user_id().write_async();
            user->reset();
        }
        clear_server_holds(service->backend, service->uploads);
    }
    const std::uint64_t generation = service->backend.sign_in_generation.load();
    if (auto db = service->db.try_lock()) {
        record_signed_out(**db, *service, options.machine_id, std::nullopt);
    } else {
        const core::async::Executor executor = co_await asio::this_coro::executor;
        core::async::spawn(executor, "record sign-out", record_sign_out_later(service, generation, options.machine_id));
    }
    service->backend.account_change_notify.notify_all();
    crash_scope_clear_user();
}

}  // namespace

core::async::Task<void> record_sign_out_later(SharedSyncService service, std::uint64_t generation,
                                              storage::MachineIdSource machine_id) {
    auto db = co_await service->db.lock_async();
    record_signed_out(*db, *service, machine_id, generation);
}

core::async::Task<void> apply_account_change(SharedSyncService service, std::optional<std::string> access_token,
                                             std::optional<std::string> user_id, bool signing_in,
                                             SignInOptions options) {
    if (!signing_in) {
        co_await sign_out_of_account(std::move(service), std::move(options));
        co_return;
    }
    if (!access_token) co_return;
    co_await apply_sign_in(*service, std::move(*access_token), std::move(user_id), std::move(options));
}

core::async::Task<void> complete_sign_in(SharedSyncService service, std::string access_token,
                                         std::optional<std::string> user_id,
                                         SignInOptions options) {
    *service->backend.auth_cooldown_until.lock() = service->backend.clock.monotonic_now() + kPostSignInCooldown;
    logger<"sync::auth">()->info("[auth-cooldown] Set {}s post-login cooldown", kPostSignInCooldown.count());
    co_await apply_account_change(service, std::move(access_token), std::move(user_id), true, std::move(options));
    *co_await service->state->signed_in_flag().write_async() = true;
}

core::async::Task<void> apply_sign_in(SyncService& service, std::string access_token,
                                      std::optional<std::string> user_id, SignInOptions options) {
    {
        // Signed-in flag, token, user id: the order every writer takes them in.
        // Token and user id change together under both locks, so a reader that
        // holds the token and then asks for the user id never pairs the new
        // token with the previous account's id. The counters move in the same
        // step, before anything else: work begun for the previous sign-in is
        // stale from here on.
        auto signed_in = co_await service.state->signed_in_flag().write_async();
        auto token = co_await service.backend.access_token.write_async();
        auto user = co_await service.user_id().write_async();
        *token = std::move(access_token);
        *user = user_id;
        *signed_in = true;
        ++service.backend.sign_in_generation;
        ++service.backend.account_epoch;
        if (service.sync_in_progress().load()) service.state->control().cancel();
    }
    // Waits the server asked of the previous account must not delay this one.
    clear_server_holds(service.backend, service.uploads);

    if (user_id) {
        crash_scope_set_user(*user_id);
        const storage::AccountScope account{*user_id, std::string(core::production_environment)};
        auto db = co_await service.db.lock_async();
        align_database_with_account(*db, account, options, service.backend.clock);
    }
    service.backend.account_change_notify.notify_all();
}

}  // namespace zv::sync
