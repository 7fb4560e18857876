/*
 * Carries a staged update through to the installer, or keeps it staged when it has to wait.
 * restart_to_install takes the restart permit and the full-check permit without waiting;
 * restart_with_permits then drains sync, takes the update out of its slot and has
 * prepare_staged_install verify and launch it on the blocking pool. While processing is busy, a
 * waiter coroutine watches for its end and calls restart_to_install again with the same identity.
 * The slot, `deferred_identity` and `changes` in the staging are what these coroutines share, so
 * an update taken out for an attempt must go back before it is deferred.
 */
#include "commands/updates/update_restart.hpp"

#include "commands/updates/updater_trail.hpp"
#include "core/async_impl.hpp"
#include "core/log_fmt.hpp"

#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

const auto& restart_log() { return logger<"updater">(); }

enum class InstallOutcome { installed, processing_active, unsaved_results, failed };

// `error` carries text for the failed outcome; `staged` is filled for processing_active and
// unsaved_results, the two after which the caller puts the update back into the slot.
struct Prepared {
    InstallOutcome outcome = InstallOutcome::failed;
    std::string error{};
    // Back in the caller's hands unless it was consumed or discarded.
    std::optional<StagedUpdate> staged{};
};

// Waits on the injected clock from the blocking pool, so that tests drive time.
core::async::Task<void> restart_pause(const RestartServices& services, std::chrono::nanoseconds duration) {
    // The closure owns a share of the clock, and its empty stop token means that nothing cuts the
    // pause short.
    auto pause = [clock = services.clock, duration] { (void)clock->sleep_for(duration, std::stop_token{}); };
    co_await core::async::run_blocking(services.blocking, std::move(pause));
}

bool processing_active(const RestartServices& services) {
    return services.activity && services.activity->lock()->busy;
}

bool staged_identity_is(UpdaterStaging& staging, std::uint64_t identity) {
    auto slot = staging.slot.lock();
    return slot->has_value() && (*slot)->identity == identity;
}

// Clears the deferral only while it still belongs to `identity`. If the waiter for 7 ends after 8
// was deferred, the exchange finds 8, fails and leaves the newer deferral alone.
void clear_deferred_identity(UpdaterStaging& staging, std::uint64_t identity) {
    std::uint64_t held = identity;
    staging.deferred_identity.compare_exchange_strong(held, 0, std::memory_order_acq_rel);
}

void emit_restart_event(const RestartServices& services, std::string_view event, core::Json payload) {
    if (services.emit) services.emit(event, payload);
}

// Drops the staged update and announces the failure. With `expected` set it acts only if that very
// update is still in the slot; without it, whatever is staged goes, and with it any deferral. It
// works without staging too, where only the log line and the event remain.
void fail_update_restart(const RestartServices& services, std::optional<std::uint64_t> expected, const std::string& text) {
    if (!services.staging && expected) return;
    if (services.staging) {
        std::optional<StagedUpdate> dropped;
        {
            auto slot = services.staging->slot.lock();
            // A failure of an update that is gone concerns nobody.
            if (expected && (!slot->has_value() || (*slot)->identity != *expected)) return;
            // Moved out under the lock but destroyed at the end of the function, so the file is
            // removed without holding the slot.
            dropped = std::exchange(*slot, std::nullopt);
        }
        if (expected) {
            clear_deferred_identity(*services.staging, *expected);
        } else {
            services.staging->deferred_identity.store(0, std::memory_order_release);
        }
        services.staging->notify_change();
        services.staging->ready_version.lock()->reset();
    }
    restart_log()->warn("Update was not installed: {}", text);
    emit_restart_event(services, "app:update-restart-failed", core::Json{{"error", text}});
}

void report_restart_blocked_by_sync(const RestartServices& services) {
    restart_log()->info("Update remains staged while cloud sync is active");
    emit_restart_event(services, "app:update-restart-blocked-by-sync", core::Json::object());
}

core::async::Task<void> await_processing_then_restart(RestartServices services, std::uint64_t identity);

// Announces the wait and makes sure one coroutine is waiting for this identity. The first request
// for 7 swaps out another value and spawns the waiter; a second swaps out 7 and stops there. If 8
// is deferred later, it gets its own waiter, and the one for 7 ends when it sees that
// `deferred_identity` no longer matches.
void defer_restart_for_processing(const RestartServices& services, std::uint64_t identity) {
    restart_log()->info("[updater] Restart deferred: telemetry processing in progress");
    updater_breadcrumb(UpdaterTrailLevel::info, "update_restart_deferred_divuved_active");
    emit_restart_event(services, "app:update-restart-blocked-by-divuved", core::Json::object());
    if (!services.staging) return;
    // One waiter per identity: a second request only repeats the event.
    if (services.staging->deferred_identity.exchange(identity, std::memory_order_acq_rel) == identity) return;
    services.staging->notify_change();
    // The waiter gets its own copy of the services, because the coroutine that deferred ends long
    // before it does.
    core::async::spawn(services.executor, "deferred update restart", await_processing_then_restart(services, identity));
}

// Runs to its reports only if this process is still alive after the pause; a successful restart
// ends it together with the process.
core::async::Task<void> watch_restart(RestartServices services) {
    co_await restart_pause(services, kRestartWatchdog);
    restart_log()->warn("Restart did not replace process within {}; assuming failure", "5s");
    if (services.staging) services.staging->ready_version.lock()->reset();
    updater_breadcrumb(UpdaterTrailLevel::warning, "update_restart_failed");
    updater_crash_message(UpdaterTrailLevel::warning, "Vodeviv update restart did not replace process");
    emit_restart_event(services, "app:update-restart-failed", core::Json{{"error", "Restart did not replace process"}});
}

// Runs on the blocking pool and owns the update for the attempt. The order matters: the bytes are
// verified first, the two reasons to wait are checked while the file still exists, and only then
// is the update consumed. Both waiting outcomes hand the update back whole; a failure lets it go.
// The sync exclusion is held as a parameter, so no sync can begin before the installer has been
// called.
Prepared prepare_staged_install(StagedUpdate staged, const RestartServices& services,
                                core::SyncExclusionGuard exclusion) {
    auto bytes = staged.read_verified();
    if (!bytes) return Prepared{InstallOutcome::failed, bytes.error(), std::nullopt};
    // Held until the installer is launched: no processing may start in between.
    std::optional<files::ProcessingActivity::Lock> activity;
    if (services.activity) {
        activity.emplace(services.activity->lock());
        if ((*activity)->total != 0) return Prepared{InstallOutcome::processing_active, {}, std::move(staged)};
    }
    if (services.results_unsaved && services.results_unsaved()) {
        return Prepared{InstallOutcome::unsaved_results, {}, std::move(staged)};
    }
    // From here the update cannot be staged again: its file is gone and the installer works from
    // the bytes in memory.
    if (auto consumed = staged.consume(); !consumed) return Prepared{InstallOutcome::failed, consumed.error(), {}};
    auto installed = services.install ? services.install(*bytes)
                                      : std::expected<void, std::string>(std::unexpected("No installer is available"));
    (void)exclusion;
    if (!installed) return Prepared{InstallOutcome::failed, installed.error(), {}};
    return Prepared{InstallOutcome::installed, {}, {}};
}

// The part of a restart that runs under both permits.
core::async::Task<void> restart_with_permits(const RestartServices& services, std::optional<std::uint64_t> expected) {
    // Without the application state there is no full-check permit to hold, so the attempt fails
    // and the staged update is dropped.
    if (!services.updater) {
        fail_update_restart(services, std::nullopt, "Updater application state unavailable");
        co_return;
    }
    UpdaterStaging& staging = *services.staging;
    std::uint64_t identity = 0;
    {
        auto slot = staging.slot.lock();
        if (slot->has_value()) identity = (*slot)->identity;
    }
    // next_staging_identity hands out a value plus one and stops before overflow, so 0 is free to
    // mean that nothing is staged.
    if (identity == 0) {
        fail_update_restart(services, std::nullopt, "No verified update is staged");
        co_return;
    }
    // A deferred restart for 7 that finds 8 staged ends silently; the newer update has to be asked
    // for on its own.
    if (expected && *expected != identity) co_return;
    if (processing_active(services)) {
        defer_restart_for_processing(services, identity);
        co_return;
    }
    // The drain polls every 100 ms for up to 3 seconds, so about 30 times. When the time is up the
    // update stays in its slot and a later request can try again.
    const auto deadline = services.clock->monotonic_now() + kRestartSyncDrain;
    bool draining_logged = false;
    while (services.sync && services.sync->sync_in_progress()) {
        if (services.clock->monotonic_now() >= deadline) {
            report_restart_blocked_by_sync(services);
            co_return;
        }
        if (!draining_logged) {
            restart_log()->info("Restart requested while sync in progress — draining");
            draining_logged = true;
        }
        co_await restart_pause(services, kRestartSyncPoll);
    }
    // Asked again because processing may have started during the drain of up to 3 seconds.
    if (processing_active(services)) {
        defer_restart_for_processing(services, identity);
        co_return;
    }
    std::optional<core::SyncExclusionGuard> exclusion;
    if (services.sync) {
        // The zero wait means a sync that began after the drain loop counts as blocking at once,
        // instead of adding a second wait.
        exclusion = co_await core::acquire_sync_exclusion(std::chrono::nanoseconds::zero(), *services.sync);
        if (!exclusion) {
            report_restart_blocked_by_sync(services);
            co_return;
        }
    } else {
        // Without a sync state the guard stands on a flag of its own, so the preparation has a
        // guard to carry in either case.
        exclusion.emplace(std::make_shared<std::atomic<bool>>(true));
    }
    // The slot is empty from here on. Each outcome below either puts the update back or reports a
    // failure, so none may return without doing one of the two.
    std::optional<StagedUpdate> taken = std::exchange(*staging.slot.lock(), std::nullopt);
    if (!taken) {
        exclusion.reset();
        fail_update_restart(services, std::nullopt, "No verified update is staged");
        co_return;
    }
    // The shared pointers let the closure be copied without copying the update or the guard.
    // `services` may be captured by reference because this coroutine stays suspended until the
    // closure has run.
    auto prepare = [staged = std::make_shared<StagedUpdate>(std::move(*taken)), &services,
                    guard = std::make_shared<core::SyncExclusionGuard>(std::move(*exclusion))]() mutable {
        return prepare_staged_install(std::move(*staged), services, std::move(*guard));
    };
    std::optional<Prepared> prepared;
    // An exception out of the preparation takes the update with it, so it is reported like a
    // failure, not retried.
    try {
        prepared = co_await core::async::run_blocking(services.blocking, std::move(prepare));
    } catch (...) {
        prepared.reset();
    }
    if (!prepared) {
        fail_update_restart(services, std::nullopt, "Installer preparation failed");
        co_return;
    }
    switch (prepared->outcome) {
        // Reached when the installer returned without error and this process still runs. The
        // watchdog is spawned before the shell is asked, so a restart that never happens still
        // gets reported.
        case InstallOutcome::installed:
            core::async::spawn(services.executor, "update restart watchdog", watch_restart(services));
            if (services.restart_shell) services.restart_shell();
            break;
        case InstallOutcome::processing_active:
            *staging.slot.lock() = std::move(prepared->staged);
            defer_restart_for_processing(services, identity);
            break;
        case InstallOutcome::unsaved_results: {
            // Copied first, because the next statement moves the release away with the update.
            const std::string version = prepared->staged->release.version;
            *staging.slot.lock() = std::move(prepared->staged);
            // Ends the automatic restart: a waiter finds its deferral gone and leaves. The update
            // remains staged until the user asks again.
            clear_deferred_identity(staging, identity);
            staging.notify_change();
            emit_restart_event(services, "app:update-ready", core::Json{{"version", version}});
            if (services.show_unsaved_results) services.show_unsaved_results();
            break;
        }
        case InstallOutcome::failed:
            fail_update_restart(services, std::nullopt, prepared->error);
            break;
    }
}

// Waits for processing to end, then restarts for `identity`. Each round first confirms that the
// update is still staged and still deferred. The deadline is set once, so rounds repeated after
// changes or blocked attempts do not extend the hour.
core::async::Task<void> await_processing_then_restart(RestartServices services, std::uint64_t identity) {
    UpdaterStaging& staging = *services.staging;
    const auto deadline = services.clock->monotonic_now() + kDeferredRestartLimit;
    while (true) {
        {
            // The permit is held just for this check. restart_to_install below only tries for the
            // same permit and would give up if this scope still held it.
            auto permit = co_await staging.restart_permit.async_lock(asio::use_awaitable);
            if (!staged_identity_is(staging, identity) ||
                staging.deferred_identity.load(std::memory_order_acquire) != identity) {
                break;
            }
        }
        const std::uint64_t seen = staging.changes.load(std::memory_order_acquire);
        bool changed = false;
        bool timed_out = false;
        while (processing_active(services)) {
            // A change in the staging sends the loop back to the identity check, which decides
            // whether this waiter still has a purpose.
            if (staging.changes.load(std::memory_order_acquire) != seen) {
                changed = true;
                break;
            }
            const auto now = services.clock->monotonic_now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            // The last pause is cut to the time left: with half a second to the deadline it lasts
            // half a second, not 2.
            co_await restart_pause(services, std::min<std::chrono::nanoseconds>(kDeferredRestartPoll, deadline - now));
        }
        if (changed) continue;
        if (timed_out) {
            // Waits for a restart under way to finish; if that one installed or replaced the
            // update, the failure finds another slot content and reports nothing.
            auto permit = co_await staging.restart_permit.async_lock(asio::use_awaitable);
            fail_update_restart(services, identity, "Update restart timed out while processing remained active");
            break;
        }
        restart_log()->info("[updater] Telemetry processing complete; executing deferred restart");
        co_await restart_to_install(services, identity);
        // Still staged means the attempt was turned away, for instance by a sync or a running full
        // check, so it is repeated after 2 seconds.
        if (!staged_identity_is(staging, identity)) break;
        co_await restart_pause(services, kDeferredRestartPoll);
    }
    clear_deferred_identity(staging, identity);
}

}  // namespace

// Both permits are only tried for, so a second request returns at once instead of queueing behind
// the first. They stay held until the attempt ends, which keeps full checks out for that time.
// `services` is taken by value because the coroutines below keep references to this copy.
core::async::Task<void> restart_to_install(RestartServices services, std::optional<std::uint64_t> expected_identity) {
    if (!services.staging) {
        fail_update_restart(services, std::nullopt, "Updater staging unavailable");
        co_return;
    }
    auto permit = services.staging->restart_permit.try_lock();
    if (!permit) co_return;
    std::optional<core::FifoMutex::Guard> check_permit;
    if (services.updater) {
        check_permit = services.updater->full_check.try_lock();
        if (!check_permit) co_return;
    }
    co_await restart_with_permits(services, expected_identity);
}

}  // namespace zv::commands
