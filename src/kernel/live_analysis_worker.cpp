#include "kernel/live_analysis_worker.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"

#include <utility>

namespace zv::kernel {

namespace {

using core::log::logger;
using core::log::Level;

}  // namespace

live::SinkAnswer KernelChannel::try_send(KernelInput message) {
    {
        std::unique_lock lock(mutex_);
        if (senders_gone_) return live::SinkAnswer::closed;
        if (worker_waiting_ && !claims_closed_ && !claimed_ && !settling_ && !claim_failure_ && queue_.empty()) {
            claimed_ = std::move(message);
            ++claims_;
            // A resting worker has no time-out to pick up a claim never
            // taken: it hears of the first one, and waits timed from then on.
            const bool wake = worker_resting_;
            lock.unlock();
            if (wake) changed_.notify_all();
            return live::SinkAnswer::accepted;
        }
        // A claim its sender has not taken yet goes ahead of this message, to the worker.
        const std::size_t queued = queue_.size() + (claimed_ ? 1 : 0);
        if (queued >= capacity_) return live::SinkAnswer::refused;
        if (claimed_) queue_.push_back(*std::exchange(claimed_, std::nullopt));
        queue_.push_back(std::move(message));
    }
    changed_.notify_one();
    return live::SinkAnswer::accepted;
}

std::optional<KernelInput> KernelChannel::take_claim() {
    const std::scoped_lock lock(mutex_);
    if (!claimed_) return std::nullopt;
    settling_ = true;
    return std::exchange(claimed_, std::nullopt);
}

void KernelChannel::end_claim(std::unique_lock<std::mutex>& lock, bool wake_worker) {
    settling_ = false;
    // Only when someone waits for it: a needless wake-up is the switch the claim saves.
    const bool wake = wake_worker || !queue_.empty() || claims_closed_;
    lock.unlock();
    if (wake) changed_.notify_all();
}

void KernelChannel::finish_claim() {
    std::unique_lock lock(mutex_);
    end_claim(lock, false);
}

void KernelChannel::return_claim(KernelInput message) {
    std::unique_lock lock(mutex_);
    queue_.push_front(std::move(message));
    end_claim(lock, true);
}

void KernelChannel::fail_claim(std::exception_ptr failure) {
    std::unique_lock lock(mutex_);
    claim_failure_ = std::move(failure);
    end_claim(lock, true);
}

std::exception_ptr KernelChannel::claim_failure() const {
    const std::scoped_lock lock(mutex_);
    return claim_failure_;
}

void KernelChannel::close_claims() {
    std::unique_lock lock(mutex_);
    claims_closed_ = true;
    if (claimed_) queue_.push_front(*std::exchange(claimed_, std::nullopt));
    changed_.wait(lock, [this] { return !settling_; });
}

void KernelChannel::close_sending() {
    {
        const std::scoped_lock lock(mutex_);
        senders_gone_ = true;
    }
    changed_.notify_all();
}

KernelChannel::Receive KernelChannel::receive_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    std::optional<KernelInput>& out) {
    std::unique_lock lock(mutex_);
    worker_waiting_ = true;
    const std::uint64_t claims_before = claims_;
    const auto ready = [this] { return (!queue_.empty() && !settling_) || senders_gone_ || woken_ || claim_failure_; };
    if (deadline) {
        changed_.wait_until(lock, *deadline, ready);
    } else {
        worker_resting_ = true;
        changed_.wait(lock, [&] { return ready() || claims_ != claims_before; });
        worker_resting_ = false;
    }
    worker_waiting_ = false;
    if (claim_failure_) return Receive::claim_failed;
    // A claim its sender never took (it did not settle) falls to the worker.
    if (claimed_ && !settling_) queue_.push_front(*std::exchange(claimed_, std::nullopt));
    if (!queue_.empty() && !settling_) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Receive::message;
    }
    if (senders_gone_) return Receive::disconnected;
    if (woken_) {
        woken_ = false;
        return Receive::woken;
    }
    return deadline ? Receive::timed_out : Receive::claimed;
}

std::uint64_t KernelChannel::claims() const {
    const std::scoped_lock lock(mutex_);
    return claims_;
}

std::optional<KernelInput> KernelChannel::try_receive() {
    const std::scoped_lock lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    KernelInput message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

void KernelChannel::wake() {
    {
        const std::scoped_lock lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

std::size_t KernelChannel::size() const {
    const std::scoped_lock lock(mutex_);
    return queue_.size();
}

void AnalysisKernel::advance_progress() {
    ++progress_generation_;
    progress_.notify_all();
}

bool AnalysisKernel::wait_progress(std::unique_lock<std::mutex>& lock, std::uint32_t seen,
                                   std::chrono::milliseconds bound) {
    return progress_.wait_for(lock, bound, [&] { return progress_generation_ != seen; });
}

ObservationSnapshot snapshot_observation(AnalysisKernel& kernel) {
    const std::scoped_lock lock(kernel.mutex());
    const ObservationCore& core = kernel.state().observation;
    ObservationSnapshot snapshot;
    snapshot.epoch = core.epoch;
    snapshot.retained.reserve(core.retained.size());
    core.retained.for_each([&](const SharedRetainedWindow& window) { snapshot.retained.push_back(window); });
    snapshot.retained_revision = core.retained_revision;
    snapshot.observation_scope_epoch = core.observation_scope_epoch;
    snapshot.candidate_reset_count = core.candidate_reset_count;
    snapshot.candidate_records = core.candidates.size();
    snapshot.window_open = core.open.has_value();
    snapshot.open_samples = core.open ? core.open->completeness.observed_samples : 0;
    snapshot.pending_windows = core.pending.size();
    snapshot.progress_generation = kernel.progress_generation();
    return snapshot;
}

bool push_overlay_parameters(AnalysisKernel& kernel, const OverlayKernelConfig& config,
                             const TraceTapSwitches& switches) {
    if (kernel.stopped()) return false;
    std::shared_ptr<OverlayTraceCell> tap;
    {
        const std::scoped_lock lock(kernel.mutex());
        // The stop may have come while the lock was awaited.
        if (kernel.stopped()) return false;
        KernelState& state = kernel.state();
        apply_overlay_kernel_config(state.lap_machine, config);
        tap = state.frame_analysis.overlay_trace;
    }
    if (tap) write_trace_tap_switches(*tap, switches);
    return true;
}

namespace {

// One message applied, with the kernel's lock held, and what follows it: the
// competition record (its lock taken here unless the caller holds it), the
// scoring hand-off and the progress signal. Answers the overlay trace tap,
// for the caller to announce once it let the lock go.
OverlayTraceCell& apply_kernel_message(AnalysisContext& context, const KernelInput& message, bool competition_held) {
    AnalysisKernel& kernel = *context.kernel;
    OverlayTraceCell& tap = *kernel.state().frame_analysis.overlay_trace;
    const StepResult result = step_analysis_kernel(kernel.state(), message);
    // Stale and wrong-simulator messages changed nothing a reader waits for.
    if (result == StepResult::stale || result == StepResult::wrong_simulator) return tap;
    if (context.competition) {
        std::unique_lock competition_lock(context.competition->mutex, std::defer_lock);
        if (!competition_held) competition_lock.lock();
        update_live_competition(context.competition->state, message);
    }
    if (context.publish_scoring) refresh_scoring_handoff(kernel.scoring_handoff(), message);
    kernel.advance_progress();
    return tap;
}

}  // namespace

void KernelSink::settle() {
    std::optional<KernelInput> claimed = channel_->take_claim();
    if (!claimed) return;
    AnalysisContext& context = *context_;
    // Never wait here: a reader holding either lock leaves the message to the worker.
    std::unique_lock kernel_lock(context.kernel->mutex(), std::try_to_lock);
    std::unique_lock<std::mutex> competition_lock;
    if (kernel_lock.owns_lock() && context.competition) {
        competition_lock = std::unique_lock(context.competition->mutex, std::try_to_lock);
    }
    if (!kernel_lock.owns_lock() || (context.competition && !competition_lock.owns_lock())) {
        channel_->return_claim(std::move(*claimed));
        return;
    }
    OverlayTraceCell* tap = nullptr;
    try {
        tap = &apply_kernel_message(context, *claimed, true);
    } catch (...) {
        competition_lock = {};
        kernel_lock = {};
        channel_->fail_claim(std::current_exception());
        return;
    }
    competition_lock = {};
    kernel_lock = {};
    announce_overlay_trace(*tap);
    channel_->finish_claim();
}

bool run_analysis_worker(LiveAnalysisWorker::Context& context) {
    AnalysisKernel& kernel = *context.kernel;
    KernelChannel& channel = *context.channel;
    // The worker waits timed while frames come (a claim its sender never
    // settles falls to it at the next time-out) and until its idle duty has
    // run; once a timed wait passed with no frame at all, it rests until a
    // message, a claim, a wake or the end, with nothing to look at meanwhile.
    bool resting = false;
    while (!context.stop.load(std::memory_order_acquire)) {
        std::optional<KernelInput> message;
        const std::uint64_t claims = resting ? 0 : channel.claims();
        const auto outcome = channel.receive_until(
            resting ? std::nullopt : std::optional(std::chrono::steady_clock::now() + context.receive_timeout), message);
        if (outcome == KernelChannel::Receive::disconnected) break;
        // A claimed message that threw ends the worker as its own step would.
        if (outcome == KernelChannel::Receive::claim_failed) std::rethrow_exception(channel.claim_failure());
        if (outcome != KernelChannel::Receive::message) {
            if (outcome != KernelChannel::Receive::timed_out) {
                resting = false;
                continue;
            }
            // Idle: what the programme closed meanwhile is settled without waiting for a frame.
            const std::scoped_lock lock(kernel.mutex());
            drain_closed_programme_runs(kernel.state());
            resting = channel.claims() == claims;
            continue;
        }
        resting = false;
        OverlayTraceCell* tap = nullptr;
        {
            const std::scoped_lock lock(kernel.mutex());
            tap = &apply_kernel_message(context, *message, false);
        }
        announce_overlay_trace(*tap);
    }

    // Shutdown: a claim still out is settled first, then everything queued is
    // applied before the worker ends, then the programme is closed and the
    // result writer let go.
    context.channel->close_claims();
    bool nothing_pending = false;
    {
        const std::scoped_lock lock(kernel.mutex());
        while (auto message = context.channel->try_receive()) step_analysis_kernel(kernel.state(), *message);
        nothing_pending = close_programme_for_shutdown(kernel.state());
        kernel.advance_progress();
    }
    context.result.store(nothing_pending, std::memory_order_release);
    context.stop.store(true, std::memory_order_release);
    kernel.mark_stopped();
    context.finished.store(true, std::memory_order_release);
    {
        const std::scoped_lock lock(kernel.mutex());
        kernel.wake_waiters();
    }
    return nothing_pending;
}

std::expected<std::shared_ptr<LiveAnalysisWorker>, std::string> LiveAnalysisWorker::start(
    live::ThreadStarter start_thread, AnalysisWorkerSettings settings) {
    auto state = KernelState::build(settings.sample_capacity, settings.retained_capacity);
    if (!state) return std::unexpected(std::string("validated kernel capacity"));
    std::shared_ptr<LiveAnalysisWorker> worker(new LiveAnalysisWorker());
    worker->settings_ = settings;
    worker->kernel_ = std::make_shared<AnalysisKernel>(std::move(*state));
    auto channel = std::make_shared<KernelChannel>(settings.channel_capacity);
    worker->context_ = std::make_shared<Context>();
    worker->sink_ = std::make_shared<KernelSink>(channel, worker->context_);
    worker->context_->channel = std::move(channel);
    worker->context_->kernel = worker->kernel_;
    worker->competition_ = std::make_shared<SharedLiveCompetition>();
    worker->context_->competition = worker->competition_;
    worker->context_->receive_timeout = settings.receive_timeout;

    worker->thread_ = ZV_TRY(start_thread([context = worker->context_] {
        try {
            run_analysis_worker(*context);
        } catch (...) {
            // The kernel may be half-applied: report an incomplete shutdown.
            context->result.store(false, std::memory_order_release);
            context->stop.store(true, std::memory_order_release);
            context->kernel->mark_stopped();
            context->finished.store(true, std::memory_order_release);
        }
    }));
    return worker;
}

LiveAnalysisWorker::~LiveAnalysisWorker() {
    if (thread_.joinable()) stop();
    // A thread past its deadline holds its own share of the context and ends on its own.
    if (thread_.joinable()) thread_.detach();
}

bool LiveAnalysisWorker::stop() {
    if (stopped_) return *stopped_;
    const auto began = std::chrono::steady_clock::now();
    context_->stop.store(true, std::memory_order_release);
    kernel_->mark_stopped();
    {
        const std::scoped_lock lock(kernel_->mutex());
        kernel_->wake_waiters();
    }
    context_->channel->wake();
    bool ended = false;
    while (true) {
        if (context_->finished.load(std::memory_order_acquire)) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() - began >= settings_.stop_deadline) break;
        std::this_thread::sleep_for(settings_.stop_poll);
    }
    bool result = false;
    if (ended) {
        if (thread_.joinable()) thread_.join();
        result = context_->result.load(std::memory_order_acquire);
    }
    if (!result) {
        core::log::event(logger<"analysis::live_analysis_worker">(), Level::warn,
                         "analysis shutdown incomplete; programme state remains pending", {});
    }
    stopped_ = result;
    return result;
}

}  // namespace zv::kernel
