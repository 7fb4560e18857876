/*
 * Evaluates the fuel strategy on a background thread for the latest request and hands the result
 * to readers. A post stores the request under the mutex, moves the generation and wakes the
 * thread, which evaluates with the mutex released and publishes a handle if the generation has not
 * moved meanwhile. The same request then runs again on a timer until a post replaces it or a
 * cancel drops it. The mutex guards the shared slot, apart from the atomic `done` and the parts,
 * which are set before the thread starts.
 */
#include "readout/frame/strategy_worker.hpp"

#include <atomic>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "readout/lock.hpp"

namespace zv::readout {

namespace {

const auto& strategy_worker_log() { return core::log::logger<"overlays::strategy">(); }

}  // namespace

std::optional<StrategyRequest> strategy_request(strategy::StrategyPolicySlot& slot, const live::LiveStatusDto& frame,
                                                std::uint64_t account_epoch) {
    auto copy = slot.copy_contents();
    // A busy slot gives no copy, so the caller gets no request this time and has to ask again on a
    // later frame.
    if (!copy || !copy->policy || !copy->scope) return std::nullopt;
    const core::OwnerScope& owner = copy->scope->owner;
    if (owner.account_epoch != account_epoch || !strategy::is_policy_copy_current(*copy, frame, owner)) {
        return std::nullopt;
    }
    auto key = strategy_request_key(owner, frame, copy->policy->revision);
    if (!key) return std::nullopt;
    return StrategyRequest{std::move(*key), std::move(*copy)};
}

// ---- the slot and its thread -------------------------------------------------------

struct OverlayStrategyWorker::Shared {
    StrategyWorkerParts parts;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Lets stop() wait with a time limit, which std::thread::join does not offer.
    std::atomic<bool> done{false};
    // Moves with every post and cancel: a run made for an older one is not published.
    std::uint64_t generation = 0;
    std::optional<StrategyRequest> pending;
    // The latest request, kept after the thread took it so that it is evaluated again.
    std::optional<StrategyRequest> standing;
    // The generation when the thread took the request; a later post or cancel makes the two
    // differ.
    std::uint64_t standing_generation = 0;
    // Empty means run at once, which is why a post clears it.
    std::optional<std::chrono::steady_clock::time_point> next_run;
    std::optional<core::async::CancelFlag> running;
    std::shared_ptr<const StrategyResultHandle> result;
};

namespace {

using StrategyShared = OverlayStrategyWorker::Shared;

// The handle of a run's output, when the run's own frame still gives the request's key.
std::shared_ptr<const StrategyResultHandle> strategy_handle_of(const StrategyRequest& request,
                                                               std::uint64_t generation,
                                                               strategy::StrategyRunOutput output) {
    const core::OwnerScope& owner = request.policy.scope->owner;
    const std::uint64_t revision = request.policy.policy->revision;
    // The evaluation reads the live state itself, so its frame may be newer than the one the
    // request was made for. A changed session, context or quality gives another key, and the
    // output is dropped.
    const auto key = strategy_request_key(owner, output.frame, revision);
    if (!key || *key != request.key) return nullptr;
    auto handle = std::make_shared<StrategyResultHandle>();
    handle->made_for_generation = generation;
    handle->current_generation = generation;
    handle->scope = output.frame.session;
    handle->result = std::make_shared<const strategy::LiveStrategyResult>(std::move(output.result));
    handle->set_at_us = output.computed_at_us;
    handle->plan_budget_ms = kStrategyPlanBudgetMs;
    handle->account_epoch = owner.account_epoch;
    handle->owner = owner;
    handle->request_key = request.key;
    handle->policy_revision = revision;
    // Holds its own copy of the revision handle, so a policy change ends the plan without the
    // worker being told. An empty handle counts as not alive.
    handle->alive = [published = request.policy.revision_handle, revision] {
        return published && published->load(std::memory_order_acquire) == revision;
    };
    return handle;
}

void run_overlay_strategy_worker(StrategyShared& shared) {
    std::unique_lock lock(shared.mutex);
    while (!shared.stop) {
        const auto now = std::chrono::steady_clock::now();
        if (shared.pending) {
            shared.standing = std::move(shared.pending);
            // Moving out of an optional leaves it engaged; without the reset the next pass would
            // take an emptied request.
            shared.pending.reset();
            shared.standing_generation = shared.generation;
        } else if (!shared.standing) {
            // Nothing to compute until a request comes: a post, a cancel and
            // the stop all wake the worker.
            shared.wake.wait(lock);
            continue;
        } else if (shared.next_run && now < *shared.next_run) {
            // A post, cancel or stop can end this wait early, so the loop starts over and checks
            // the state again.
            shared.wake.wait_until(lock, *shared.next_run);
            continue;
        }
        // Copied under the lock, because a post or cancel may replace the standing request while
        // the evaluation runs unlocked.
        const StrategyRequest request = *shared.standing;
        const std::uint64_t generation = shared.standing_generation;
        const core::async::CancelFlag cancel;
        // Stored before the lock is released, so that a post, cancel or stop during the run finds
        // a flag to cancel.
        shared.running = cancel;
        lock.unlock();

        telemetry::ReadBudget budget;
        budget.cancel = cancel;
        budget.deadline = std::chrono::steady_clock::now() + kStrategyRunBudget;
        const strategy::StrategyLiveSide& side = shared.parts.side;
        auto output = strategy::run_live_strategy_evaluation(side, side.publication(), *request.policy.policy, budget);
        std::shared_ptr<const StrategyResultHandle> handle;
        if (output) handle = strategy_handle_of(request, generation, std::move(*output));

        lock.lock();
        shared.running.reset();
        // For example, a run begun at generation 4 is dropped when a post has moved the slot to 5,
        // and the next pass takes the new request without delay.
        if (shared.stop || cancel.cancelled() || shared.generation != generation) continue;
        // A run refused because the live state moved is tried again soon; the
        // earlier plan stays until its budget runs out.
        shared.next_run = std::chrono::steady_clock::now() + (handle ? std::chrono::duration_cast<std::chrono::milliseconds>(kStrategyRefreshEvery)
                                                                     : kStrategyWorkerIdleWait);
        if (handle) shared.result = std::move(handle);
    }
}

}  // namespace

std::expected<std::shared_ptr<OverlayStrategyWorker>, std::string> OverlayStrategyWorker::start(
    StrategyWorkerParts parts) {
    const strategy::StrategyLiveSide& side = parts.side;
    if (!side.publication || !side.now_us || !side.read_status || !side.kernel || !side.competition) {
        return std::unexpected(std::string("no live side for the strategy worker"));
    }
    auto shared = std::make_shared<Shared>();
    shared->parts = std::move(parts);
    std::shared_ptr<OverlayStrategyWorker> worker(new OverlayStrategyWorker(shared));
    // The thread holds the shared state and not the worker, so the state outlives a worker
    // destroyed while its thread is still running.
    worker->thread_ = ZV_TRY(shared->parts.start_thread([shared] {
        // An exception leaving a thread function would terminate the process.
        try {
            run_overlay_strategy_worker(*shared);
        } catch (...) {
            core::log::event(strategy_worker_log(), core::log::Level::error, "overlay strategy worker ended abnormally");
        }
        // Placed after the catch so that it is set on both the normal and the failed way out.
        shared->done.store(true, std::memory_order_release);
    }));
    return worker;
}

OverlayStrategyWorker::~OverlayStrategyWorker() {
    // Destroying a joinable std::thread terminates the process, so a thread still running after
    // 100 ms is detached.
    if (!stop(kStrategyWorkerIdleWait)) thread_.detach();
}

bool OverlayStrategyWorker::post(StrategyRequest request) {
    if (request.key.size() > kStrategyRequestKeyMaxBytes || !request.policy.policy || !request.policy.scope) return false;
    {
        const std::scoped_lock lock(shared_->mutex);
        // The pending request is newer than the standing one. With A standing and B pending,
        // posting B again is refused, while posting A is accepted.
        const std::optional<StrategyRequest>& latest = shared_->pending ? shared_->pending : shared_->standing;
        if (latest && latest->key == request.key) return false;
        ++shared_->generation;
        shared_->pending = std::move(request);
        // The old plan goes at once, so readers get nothing until the new request has produced a
        // result.
        shared_->result.reset();
        shared_->next_run.reset();
        if (shared_->running) shared_->running->cancel();
    }
    shared_->wake.notify_all();
    return true;
}

void OverlayStrategyWorker::cancel() {
    {
        const std::scoped_lock lock(shared_->mutex);
        // Cancelling an empty slot leaves the generation alone and does not wake the thread.
        if (!shared_->pending && !shared_->standing && !shared_->result && !shared_->running) return;
        ++shared_->generation;
        shared_->pending.reset();
        shared_->standing.reset();
        shared_->result.reset();
        shared_->next_run.reset();
        if (shared_->running) shared_->running->cancel();
    }
    shared_->wake.notify_all();
}

std::optional<StrategyResultHandle> OverlayStrategyWorker::current_result(std::uint64_t account_epoch) const {
    // The pointer is copied under the lock and the handle is checked and copied after it, which
    // keeps the time the thread can be blocked short.
    std::shared_ptr<const StrategyResultHandle> held;
    std::uint64_t generation = 0;
    {
        const std::scoped_lock lock(shared_->mutex);
        held = shared_->result;
        generation = shared_->generation;
    }
    if (!held || held->account_epoch != account_epoch || !held->alive || !held->alive()) return std::nullopt;
    StrategyResultHandle handle = *held;
    handle.current_generation = generation;
    if (handle.made_for_generation != handle.current_generation) return std::nullopt;
    return handle;
}

bool OverlayStrategyWorker::stop(std::chrono::milliseconds timeout) {
    {
        const std::scoped_lock lock(shared_->mutex);
        shared_->stop = true;
        if (shared_->running) shared_->running->cancel();
    }
    shared_->wake.notify_all();
    // No thread to wait for: it did not start, or it was joined before.
    if (!thread_.joinable()) return true;
    return join_overlay_thread(thread_, shared_->done, std::chrono::steady_clock::now() + timeout);
}

}  // namespace zv::readout
