#include "sync/cycle/sync_loop.hpp"

#include "core/log_fmt.hpp"
#include "sync/account/auth.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/cycle/sync_cycle.hpp"
#include "sync/account/token_health.hpp"
#include "core/try.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using CycleResult = std::expected<CycleOutcome, SyncError>;

std::uint64_t whole_seconds(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// A pause the server asked for and the sign-in generation it was asked under.
struct PauseWindow {
    std::uint64_t seconds = 0;
    std::uint64_t generation = 0;
};

class Loop {
public:
    explicit Loop(SyncLoopInputs inputs) : in_(std::move(inputs)), service_(*in_.service) {}

    core::async::Task<void> run() {
        executor_ = co_await asio::this_coro::executor;
        iteration_generation_ = service_.backend.sign_in_generation.load();
        while (!stopping()) {
            co_await wait();
            if (stopping()) break;
            co_await iterate();
        }
    }

private:
    bool stopping() const { return in_.stop.cancelled(); }
    core::async::Notify& sync_wake() { return service_.state->sync_wake(); }
    core::UploadOperationSlot& slot() { return service_.state->upload_slot(); }
    bool processing() const { return in_.processing_active && in_.processing_active(); }

    void emit(std::string_view event, const core::Json& payload) const {
        if (in_.emit) in_.emit(event, payload);
    }

    void emit_log(std::string_view level, std::string_view key, core::Json params, core::Json action) const {
        emit("app:log", core::Json{{"message", ""},
                                   {"level", level},
                                   {"i18nKey", key},
                                   {"i18nParams", std::move(params)},
                                   {"action", std::move(action)}});
    }

    // Sets the operation's final phase, tells the front end and removes it after the linger.
    void finish_operation(const core::OperationHandle& op, core::OperationPhase phase,
                          std::chrono::milliseconds linger) const {
        op->set_phase(phase);
        op->set_current_item(std::nullopt);
        core::emit_operation_progress(in_.emit, core::kOperationProgressEvent, *op);
        if (in_.operations) {
            core::async::spawn(executor_, "sync-operation-linger",
                               core::remove_operation_later(in_.operations, op->operation_id(), linger));
        }
    }

    // The delay, then the wait that fits it.
    core::async::Task<void> wait() {
        std::optional<PauseWindow> window = std::exchange(pause_window_, std::nullopt);
        std::chrono::milliseconds delay;
        if (window) {
            delay = std::chrono::seconds(window->seconds);
            first_run_ = false;
        } else if (first_run_) {
            delay = in_.timings.first_wait;
            first_run_ = false;
        } else {
            delay = sync_backoff(failures_, in_.timings);
        }
        core::log::logger<"setup">()->debug("[sync-loop] Sleeping for {}s (failures={})", whole_seconds(delay), failures_);

        if (!window) {
            const bool woken = co_await sync_wake().notified_within(delay);
            if (woken) {
                core::log::logger<"setup">()->info("[sync-loop] Woken by notify_one()!");
            } else {
                core::log::logger<"setup">()->debug("[sync-loop] Woke from timer");
            }
            co_return;
        }
        // A server-directed pause: the user's wake-ups do not shorten it, an
        // account switch ends it at once.
        const auto deadline = std::chrono::steady_clock::now() + delay;
        while (!stopping()) {
            if (service_.backend.sign_in_generation.load() != window->generation) {
                failures_ = 0;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, in_.timings.pause_poll);
            if (co_await sync_wake().notified_within(slice)) {
                const auto left = deadline - std::chrono::steady_clock::now();
                const auto left_s = std::max<std::int64_t>(
                    0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
                core::log::logger<"setup">()->debug("[sync-loop] Woken during throttle window; deadline stands ({}s remain)",
                                         left_s);
            }
        }
        core::log::logger<"setup">()->debug("[sync-loop] Rate-limit window elapsed");
    }

    // Steps 3 to 10: the gates, the guarded cycle and what its answer leads to.
    core::async::Task<void> iterate() {
        const bool manual = in_.manual_sync_requested && in_.manual_sync_requested->load();
        const bool paused = in_.auto_sync_paused && in_.auto_sync_paused->load();
        if (processing()) {
            if (paused && !manual) {
                core::log::logger<"setup">()->debug("[sync-loop] Auto-sync paused, skipping cycle");
            } else {
                core::log::logger<"setup">()->debug("[sync-loop] Telemetry processing in progress, deferring sync");
            }
            co_return;
        }
        if (paused && !slot().current() && !manual) {
            core::log::logger<"setup">()->debug("[sync-loop] Auto-sync paused, skipping cycle");
            co_return;
        }

        const bool authenticated = (*co_await service_.backend.access_token.read_async()).has_value();
        core::log::logger<"setup">()->info("[sync-loop] Starting sync iteration (authenticated={})", authenticated);
        if (!authenticated) {
            if (core::OperationHandle op = slot().take()) {
                core::log::logger<"setup">()->warn("[sync-loop] Not authenticated with active operation — marking Failed");
                finish_operation(op, core::OperationPhase::failed, in_.timings.failed_linger);
            }
            co_return;
        }

        const core::OperationHandle op = slot().current();
        if (paused && !manual && !op) {
            core::log::logger<"setup">()->debug("[sync-loop] Auto-sync paused at pre-sync check, skipping");
            co_return;
        }
        if (processing()) {
            core::log::logger<"setup">()->debug("[sync-loop] Processing started before pending read, deferring sync");
            co_return;
        }
        if (!op) {
            if (auto lock = service_.db.try_lock()) {
                const storage::PendingUploads pending = storage::pending_upload_total(**lock);
                if (pending.readable && pending.total > 0) emit("sync:cycle-start", core::Json{{"pending", pending.total}});
            }
        }
        if (processing()) {
            core::log::logger<"setup">()->debug("[sync-loop] Processing started before sync execution, deferring sync");
            co_return;
        }
        if (in_.manual_sync_requested) in_.manual_sync_requested->store(false);
        iteration_generation_ = service_.backend.sign_in_generation.load();

        const CycleResult result = co_await guarded_cycle(op);

        const std::uint32_t adopted = service_.uploads.adopted_sessions.exchange(0);
        if (adopted > 0) emit("sessions:adopted", core::Json{{"adopted", adopted}});

        if (!result) {
            on_error(result.error(), op);
            co_return;
        }
        co_await on_outcome(*result, op);
    }

    // The cycle under the exclusion, bounded by the deadline.
    core::async::Task<CycleResult> guarded_cycle(core::OperationHandle op) {
        if (!service_.backend.configured()) {
            core::log::logger<"sync::cycle">()->debug("Sync skipped: Supabase not configured");
            co_return CycleOutcome{};
        }
        bool expected = false;
        if (!service_.sync_in_progress().compare_exchange_strong(expected, true)) co_return CycleOutcome{};
        core::SyncControl& control = service_.state->control();
        control.reset();
        const std::uint64_t cycle_generation = service_.backend.sign_in_generation.load();

        CycleResult result = co_await cycle_within_deadline(std::move(op));

        service_.sync_in_progress().store(false);
        if (service_.backend.sign_in_generation.load() != cycle_generation) co_return CycleOutcome{};
        co_return result;
    }

    // What the cycle's own task shares with the deadline watch. The task owns
    // its share, so that a cycle dropped at the deadline still finds its
    // cancellation signal and result slot when its last wait ends.
    struct CycleFinish {
        std::mutex mutex;
        std::optional<CycleResult> result;
        asio::cancellation_signal drop;
    };

    static core::async::Task<void> run_cycle_task(SharedSyncService service, core::OperationHandle op,
                                                  core::EventEmitter emit, std::shared_ptr<CycleFinish> finish,
                                                  std::shared_ptr<core::async::Notify> done) {
        const AccountPins pins = pin_sign_in_generation(service->backend);
        CycleResult result = co_await require_and_run(*service, pins, std::move(op), std::move(emit));
        {
            std::lock_guard lock(finish->mutex);
            finish->result = std::move(result);
        }
        done->notify_one();
    }

    // Runs the cycle as its own task and counts unpaused time beside it; at the
    // deadline the cycle is dropped where it waits and its committed work stays.
    core::async::Task<CycleResult> cycle_within_deadline(core::OperationHandle op) {
        const auto executor = co_await asio::this_coro::executor;
        auto finish = std::make_shared<CycleFinish>();
        auto done = std::make_shared<core::async::Notify>(executor);
        auto task = run_cycle_task(in_.service, std::move(op), in_.emit, finish, done);
        // The completion handler holds the shared part until the task is gone.
        auto completed = [finish](const std::exception_ptr&) {};
        asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(finish->drop.slot(), completed));

        const std::chrono::milliseconds deadline = service_.uploads.cycle_deadline;
        const std::chrono::milliseconds period = std::min<std::chrono::milliseconds>(deadline / 10, 1s);
        std::chrono::milliseconds elapsed{0};
        while (true) {
            const bool woken = co_await done->notified_within(period);
            {
                std::lock_guard lock(finish->mutex);
                if (finish->result) co_return std::move(*finish->result);
            }
            if (woken) continue;
            if (!service_.state->control().paused()) elapsed += period;
            if (elapsed >= deadline) {
                core::log::logger<"sync::cycle">()->warn(
                    "[sync] Cycle exceeded its {}s deadline; abandoning it, pending work stays queued",
                    whole_seconds(deadline));
                finish->drop.emit(asio::cancellation_type::terminal);
                co_return std::unexpected(SyncError{sync_errors::Api{"sync cycle deadline exceeded"}});
            }
        }
    }

    static core::async::Task<CycleResult> require_and_run(SyncService& service, AccountPins pins,
                                                          core::OperationHandle op, core::EventEmitter emit) {
        ZV_CO_TRY(auto token, co_await require_valid_token(service, pins));
        co_return co_await run_sync_cycle(service, pins, std::move(op), std::move(emit));
    }

    // A round that failed: its error, the back-off and the followed operation.
    void on_error(const SyncError& error, const core::OperationHandle& op) {
        core::log::logger<"setup">()->warn("Sync error: {}", fmt_sync_error(error));
        const bool first = failures_ == 0;
        failures_ = saturating_increment(failures_);
        if (first) emit_log("error", "log.sync.failed", core::Json{{"error", fmt_sync_error(error)}}, nullptr);
        if (failures_ >= 2) {
            core::log::logger<"setup">()->info("Backoff: next sync in {} seconds",
                                    whole_seconds(sync_backoff(failures_, in_.timings)));
        }
        if (op) {
            if (core::OperationHandle held = slot().take()) {
                finish_operation(held, core::OperationPhase::failed, in_.timings.failed_linger);
            }
        }
    }

    // A round that ran: its tally, the pause the server asked for, the followed operation.
    core::async::Task<void> on_outcome(const CycleOutcome& outcome, const core::OperationHandle& op) {
        if (service_.backend.sign_in_generation.load() != iteration_generation_) {
            failures_ = 0;
            co_return;
        }
        const bool failed = outcome.sessions_failed > 0 || outcome.laps_failed > 0;
        const bool worked = outcome.sessions_synced > 0 || outcome.laps_synced > 0;
        if (worked) {
            core::log::logger<"setup">()->info("Sync progress: {} sessions, {} laps synced{}", outcome.sessions_synced,
                                    outcome.laps_synced, failed ? " (partial)" : "");
            if (!op && !failed) {
                emit_log("success", "log.sync.complete",
                         core::Json{{"sessions", outcome.sessions_synced}, {"laps", outcome.laps_synced}}, nullptr);
            }
            emit("sync:complete", core::Json{{"sessions", outcome.sessions_synced}, {"laps", outcome.laps_synced}});
            core::log::logger<"setup">()->info("[sync-loop] Emitted sync:complete (sessions={}, laps={})",
                                    outcome.sessions_synced, outcome.laps_synced);
        }
        if (op) {
            std::uint32_t pending = 1;  // a busy database counts as work left
            if (auto lock = service_.db.try_lock()) {
                const storage::PendingUploads read = storage::pending_upload_total(**lock);
                pending = read.readable ? read.total : 1;
            }
            if (pending == 0) {
                if (core::OperationHandle held = slot().take()) {
                    finish_operation(held, core::OperationPhase::complete, in_.timings.complete_linger);
                    core::log::logger<"setup">()->info("[sync-loop] All uploads complete, marked operation as Complete");
                }
            } else if (worked && !outcome.server_pause_secs && !failed) {
                core::log::logger<"setup">()->info("[sync-loop] {} items remaining, retrying shortly", pending);
                co_await core::async::sleep_for(in_.timings.retry_shortly);
                // "Shortly": the next round starts without its usual wait.
                sync_wake().notify_one();
                co_return;
            }
        }
        if (outcome.server_pause_secs) {
            const std::uint64_t seconds = *outcome.server_pause_secs;
            const std::string_view reason = server_pause_reason_text(outcome.server_pause_reason);
            core::log::logger<"setup">()->warn("[sync-loop] Server rate limit; next sync in {} seconds", seconds);
            emit("sync:rate-limited", core::Json{{"retryAfterSeconds", seconds}, {"reason", reason}});
            pause_window_ = PauseWindow{seconds, iteration_generation_};
        } else if (failed) {
            core::log::logger<"setup">()->warn("Sync failures: {} sessions, {} laps failed", outcome.sessions_failed,
                                    outcome.laps_failed);
            if (failures_ == 0 && !op) {
                emit_log("warning", "log.sync.partial",
                         core::Json{{"sessions", outcome.sessions_synced},
                                    {"laps", outcome.laps_synced},
                                    {"failed", outcome.sessions_failed + outcome.laps_failed}},
                         nullptr);
            }
            const bool had_failures = failures_ > 0;
            failures_ = saturating_increment(failures_);
            if (had_failures) {
                core::log::logger<"setup">()->info("Backoff: next sync in {} seconds",
                                        whole_seconds(sync_backoff(failures_, in_.timings)));
            }
        } else {
            if (failures_ > 0) core::log::logger<"setup">()->info("Sync recovered, resetting backoff");
            failures_ = 0;
        }
        if (outcome.required_client_version) {
            core::log::logger<"setup">()->warn("[sync-loop] 426: server requires v{} — emitting app:update-mandatory",
                                    *outcome.required_client_version);
            emit("app:update-mandatory", core::Json{{"minVersion", *outcome.required_client_version}});
            if (in_.start_update_check) in_.start_update_check();
        }
        co_await check_token_kept();
    }

    // A token the server took away signs the application out.
    core::async::Task<void> check_token_kept() {
        if ((*co_await service_.backend.access_token.read_async()).has_value()) co_return;
        {
            auto cooldown = service_.backend.auth_cooldown_until.lock();
            if (*cooldown && service_.backend.clock.monotonic_now() < **cooldown) co_return;
        }
        // The drop of a refused token already lowered the signed-in flag; the
        // user must still hear of it. A sign-out by the user moved the sign-in
        // generation and never gets here.
        *service_.state->signed_in_flag().write() = false;
        core::log::logger<"setup">()->info("User logged out due to expired/invalid token");
        emit_log("error", "log.auth.expired", nullptr, "reauthenticate");
        if (core::OperationHandle held = slot().take()) {
            finish_operation(held, core::OperationPhase::failed, in_.timings.failed_linger);
        }
    }

    SyncLoopInputs in_;
    SyncService& service_;
    core::async::Executor executor_;
    std::uint32_t failures_ = 0;
    bool first_run_ = true;
    std::optional<PauseWindow> pause_window_;
    std::uint64_t iteration_generation_ = 0;
};

}  // namespace

std::chrono::milliseconds sync_backoff(std::uint32_t failures, const SyncLoopTimings& timings) {
    if (failures == 0) return timings.backoff_base;
    const std::uint32_t doublings = std::min<std::uint32_t>(failures, 4);
    return std::min<std::chrono::milliseconds>(timings.backoff_base * (1LL << doublings), timings.backoff_cap);
}

core::async::Task<void> run_sync_loop(SyncLoopInputs inputs) {
    Loop loop(std::move(inputs));
    co_await loop.run();
}

}  // namespace zv::sync
