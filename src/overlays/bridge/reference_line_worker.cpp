/*
 * Computes reference lines on a thread of its own and publishes the latest one for readers. A
 * posted job waits in a single slot until the thread takes it, computes it without the lock, and
 * publishes only if the job is still current. The mutex in the shared state guards the slot, the
 * running job's cancel flag, the published result and the wake mark. Stopping is cooperative, and
 * a thread that doesn't end in time is detached.
 */
#include "overlays/bridge/reference_line_worker.hpp"

#include "core/log.hpp"
#include "readout/lock.hpp"

namespace zv::overlays {

// Owned jointly by the worker and its thread's closure, so a detached thread can go on using it
// after the worker is gone.
struct ReferenceLineWorker::Shared {
    ReferenceLineWorkerParts parts;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
};

void ReferenceLineWorkerState::post(ReferenceLineJob job) {
    {
        const std::scoped_lock lock(mutex_);
        // Raising the generation with the job makes a computation still running for an earlier one
        // unpublishable. A job still waiting is replaced, so only the newest is computed.
        generation_ = job.generation;
        pending_ = std::move(job);
        woken_ = true;
    }
    wake_.notify_all();
}

void ReferenceLineWorkerState::abandon_running() {
    const std::scoped_lock lock(mutex_);
    // Affects only the job under way; a pending one stays and is taken next.
    if (running_) running_->cancel();
}

std::shared_ptr<const ReferenceLineResult> ReferenceLineWorkerState::published() const {
    const std::scoped_lock lock(mutex_);
    return published_;
}

std::uint64_t ReferenceLineWorkerState::current_generation() const {
    const std::scoped_lock lock(mutex_);
    return generation_;
}

void cancel_reference_line_request(ReferenceLineWorkerState& state) {
    const std::scoped_lock lock(state.mutex_);
    state.pending_.reset();
    state.published_.reset();
    // A computation already under way answers for a request nobody holds any more.
    if (state.running_) state.running_->cancel();
}

namespace {

const auto& reference_line_log() { return core::log::logger<"overlays::reference_line">(); }

// A job without a key check counts as not holding, so it is neither computed nor published.
bool reference_line_key_holds(const ReferenceLineJob& job) { return job.key_check && *job.key_check && (*job.key_check)(); }

}  // namespace

std::expected<std::shared_ptr<ReferenceLineWorker>, std::string> ReferenceLineWorker::start(
    ReferenceLineWorkerParts parts) {
    if (!parts.state || !parts.clock) return std::unexpected(std::string("no reference-line state"));
    auto shared = std::make_shared<Shared>();
    shared->parts = std::move(parts);
    std::shared_ptr<ReferenceLineWorker> worker(new ReferenceLineWorker(shared));
    auto thread = shared->parts.start_thread([shared] {
        ReferenceLineWorkerState& state = *shared->parts.state;
        try {
            std::unique_lock lock(state.mutex_, std::defer_lock);
            while (!shared->stop.load(std::memory_order_acquire)) {
                lock.lock();
                // The pass returns with the lock held in either case, which both the wait and the
                // unlock below rely on.
                if (!pass(state, *shared->parts.clock, shared->stop, lock)) {
                    // Nothing pending: a post and the stop both wake the worker.
                    state.wake_.wait(lock, [&] { return state.woken_; });
                    state.woken_ = false;
                }
                lock.unlock();
            }
        } catch (...) {
            core::log::event(reference_line_log(), core::log::Level::error,
                             "overlay reference-line worker ended abnormally");
        }
        // Set after an exception too, since stop uses this mark to learn that the thread has
        // finished.
        shared->done.store(true, std::memory_order_release);
    });
    if (!thread) return std::unexpected(std::move(thread.error()));
    worker->thread_ = std::move(*thread);
    return worker;
}

// Expects the lock held. Answers false when nothing was pending, and true when a job was taken,
// whether or not it led to a result.
bool ReferenceLineWorker::pass(ReferenceLineWorkerState& state, core::Clock& clock, const std::atomic<bool>& stop,
                               std::unique_lock<std::mutex>& lock) {
    if (!state.pending_) return false;
    ReferenceLineJob job = std::move(*state.pending_);
    state.pending_.reset();
    const core::async::CancelFlag cancel;
    // Stored before the lock is released, so that a cancel arriving during the computation finds
    // the flag.
    state.running_ = cancel;
    lock.unlock();

    const core::MonotonicTime deadline = clock.monotonic_now() + kReferenceLineDeadline;
    std::optional<ReferenceLineAsset> line;
    if (reference_line_key_holds(job) && !cancel.cancelled() && clock.monotonic_now() <= deadline && job.compute) {
        line = job.compute(cancel);
    }
    // Destroys the closure and whatever it captured before the lock is taken again.
    job.compute = nullptr;

    lock.lock();
    state.running_.reset();
    // Everything is checked again, as it may have changed during the computation: if generation 5
    // was posted while 4 ran, 4 is discarded. The key check runs under the mutex here, so it must
    // not call anything that locks this state.
    const bool publish = !stop.load(std::memory_order_acquire) && !cancel.cancelled() &&
                         clock.monotonic_now() <= deadline && state.generation_ == job.generation &&
                         reference_line_key_holds(job);
    if (publish) {
        if (line) {
            state.published_ = std::make_shared<const ReferenceLineResult>(ReferenceLineResult{
                std::move(job.result_key), job.params,
                std::make_shared<const ReferenceLineAsset>(std::move(*line)), job.key_check});
        } else {
            // A current job that produced no line withdraws the previous result; a job that is no
            // longer current leaves it in place.
            state.published_.reset();
        }
    }
    return true;
}

ReferenceLineWorker::~ReferenceLineWorker() {
    if (!stop(kReferenceLineIdleWait)) thread_.detach();
}

bool ReferenceLineWorker::stop(std::chrono::milliseconds timeout) {
    shared_->stop.store(true, std::memory_order_release);
    {
        const std::scoped_lock lock(shared_->parts.state->mutex_);
        // The wait tests only this mark and not the stop flag, so without it an idle worker would
        // sleep on. The stop flag is set first so that the woken thread sees it.
        shared_->parts.state->woken_ = true;
    }
    shared_->parts.state->wake_.notify_all();
    // A worker whose thread never started, or was already joined, has nothing to wait for, so
    // stopping again is harmless.
    if (!thread_.joinable()) return true;
    return readout::join_overlay_thread(thread_, shared_->done, std::chrono::steady_clock::now() + timeout);
}

}  // namespace zv::overlays
