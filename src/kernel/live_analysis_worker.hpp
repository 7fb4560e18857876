#pragma once

// The live analysis worker: the one thread ("divuved-native-analysis") that
// turns the stream of live hand-over messages into kernel state. The live
// runtime hands messages to the worker's sink, which queues them in a bounded
// channel and never blocks (a full channel refuses at once). The worker
// applies each message with `step_analysis_kernel` under the kernel lock and
// then tells waiting readers that the kernel moved on. Asked to stop, it
// drains what is queued before it ends; when every sender is gone it ends too.
//
// Readers on other threads take the kernel lock only to copy what they need
// (`snapshot_observation`); retained windows are immutable shared records, so
// a copied handle stays valid after the lock is released.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/programme/hold_prompt.hpp"
#include "kernel/kernel_step.hpp"
#include "kernel/scoring/live_competition.hpp"
#include "kernel/overlay_params.hpp"
#include "kernel/scoring/scoring_handoff.hpp"
#include "live/analysis_sink.hpp"
#include "live/runtime.hpp"

namespace zv::kernel {

inline constexpr std::size_t kAnalysisChannelCapacity = 256;
inline constexpr std::string_view kAnalysisThreadName = "divuved-native-analysis";

// A bounded queue of kernel inputs between the live runtime (any number of
// sink handles) and the worker. Closed when the last sink handle is gone.
//
// Waking the worker for each frame costs two thread switches a frame, most of
// the worker's time. So a message offered while the worker waits with nothing
// queued is claimed by its sender instead, which applies it on its own thread
// right after the hand-over (`KernelSink::settle`), only if it finds the
// kernel free at once; otherwise the claim goes to the worker as before. The
// worker takes nothing from the queue while a claim is out, so messages are
// applied in the order they were offered, each once.
class KernelChannel {
public:
    explicit KernelChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    live::SinkAnswer try_send(KernelInput message);
    void close_sending();

    enum class Receive : std::uint8_t { message, timed_out, disconnected, woken, claim_failed, claimed };
    // Waits until a message arrives, the deadline passes, every sender is gone,
    // `wake` is called or a claimed message failed to apply; the message is
    // moved into `out`. Without a deadline the worker rests: then a claim
    // wakes it too (`claimed` when its sender is already settling it), since
    // no time-out would hand it a claim its sender never takes.
    Receive receive_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::optional<KernelInput>& out);
    // Messages claimed so far: the worker tells from it whether frames came
    // while it waited.
    std::uint64_t claims() const;
    // One message without waiting, or none.
    std::optional<KernelInput> try_receive();
    void wake();

    // The claimed message, for its sender to apply; none when nothing was
    // claimed. A claim not taken falls to the worker at its next wake-up.
    std::optional<KernelInput> take_claim();
    // The claimed message was applied.
    void finish_claim();
    // The claimed message goes to the worker, ahead of anything queued after it.
    void return_claim(KernelInput message);
    // Applying the claimed message threw: the worker ends with what was thrown.
    void fail_claim(std::exception_ptr failure);
    std::exception_ptr claim_failure() const;
    // No more claims; waits until the one out, if any, is settled. The worker
    // calls it before it drains the queue for good.
    void close_claims();

    std::size_t size() const;

private:
    void end_claim(std::unique_lock<std::mutex>& lock, bool wake_worker);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<KernelInput> queue_;
    std::size_t capacity_;
    bool senders_gone_ = false;
    bool woken_ = false;
    bool worker_waiting_ = false;
    // The worker waits without a deadline: a claim wakes it.
    bool worker_resting_ = false;
    std::uint64_t claims_ = 0;
    bool claims_closed_ = false;
    // Offered while the worker waited, not yet taken by its sender.
    std::optional<KernelInput> claimed_;
    // Taken by its sender and being applied (or handed back).
    bool settling_ = false;
    std::exception_ptr claim_failure_;
};

// The kernel state behind its one mutex, with the progress signal that is
// raised after every fully applied message and once when the worker ends.
class AnalysisKernel {
public:
    explicit AnalysisKernel(KernelState state) : state_(std::move(state)) {}

    std::mutex& mutex() { return mutex_; }
    // Only with `mutex()` held.
    KernelState& state() { return state_; }
    std::uint32_t progress_generation() const { return progress_generation_; }
    // Raised once the worker is asked to stop (or ends); readers stop waiting.
    void mark_stopped() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // With `mutex()` held: advance the progress generation and wake every waiter.
    void advance_progress();
    void wake_waiters() { progress_.notify_all(); }

    // Holding `lock`, waits up to `bound` for the progress generation to move
    // past `seen`; true when it did.
    bool wait_progress(std::unique_lock<std::mutex>& lock, std::uint32_t seen, std::chrono::milliseconds bound);

    // The scoring hand-off the worker keeps for readers; its own lock, taken
    // after the kernel's when both are held.
    ScoringHandoffSlot& scoring_handoff() { return scoring_handoff_; }

    // The programme button listener's hold prompt; its own lock, never taken
    // with the kernel's held.
    const std::shared_ptr<HoldPromptCell>& hold_prompt() const { return hold_prompt_; }

private:
    std::mutex mutex_;
    ScoringHandoffSlot scoring_handoff_;
    std::shared_ptr<HoldPromptCell> hold_prompt_ = std::make_shared<HoldPromptCell>();
    std::condition_variable progress_;
    KernelState state_;
    std::uint32_t progress_generation_ = 0;
    std::atomic<bool> stopped_{false};
};

// What a reader copies out of the kernel under its lock.
struct ObservationSnapshot {
    std::optional<ObservationEpoch> epoch;
    std::vector<SharedRetainedWindow> retained;  // oldest first
    std::uint64_t retained_revision = 0;
    std::uint64_t observation_scope_epoch = 0;
    std::uint64_t candidate_reset_count = 0;
    std::size_t candidate_records = 0;
    bool window_open = false;
    std::uint64_t open_samples = 0;
    std::size_t pending_windows = 0;
    std::uint32_t progress_generation = 0;
};

ObservationSnapshot snapshot_observation(AnalysisKernel& kernel);

// The overlays' parameters into a running kernel (`OverlayKernelConfig`):
// under the kernel lock, and only while the kernel is not stopping, the block
// into the kernel; then, under the trace tap's own lock (never both at once),
// the switches into the tap. False when the kernel was stopping and nothing
// was written.
bool push_overlay_parameters(AnalysisKernel& kernel, const OverlayKernelConfig& config,
                             const TraceTapSwitches& switches);

struct AnalysisWorkerSettings {
    std::size_t channel_capacity = kAnalysisChannelCapacity;
    std::chrono::milliseconds receive_timeout{100};
    std::chrono::milliseconds stop_deadline{5'000};
    std::chrono::milliseconds stop_poll{2};
    std::size_t sample_capacity = kDefaultSampleCapacity;
    std::size_t retained_capacity = kDefaultRetainedCapacity;
};

// What the worker's thread and the sink share; the thread keeps its own share.
struct AnalysisContext {
    std::shared_ptr<KernelChannel> channel;
    std::shared_ptr<AnalysisKernel> kernel;
    std::shared_ptr<SharedLiveCompetition> competition;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> result{false};
    std::chrono::milliseconds receive_timeout{100};
    // Keep the scoring hand-off (the live host always does).
    bool publish_scoring = true;
};

// The sending end the live runtime holds; dropping the last one disconnects the channel.
class KernelSink final : public live::AnalysisSink {
public:
    KernelSink(std::shared_ptr<KernelChannel> channel, std::shared_ptr<AnalysisContext> context)
        : channel_(std::move(channel)), context_(std::move(context)) {}
    ~KernelSink() override { channel_->close_sending(); }
    KernelSink(const KernelSink&) = delete;
    KernelSink& operator=(const KernelSink&) = delete;

    live::SinkAnswer deliver(live::SinkMessage message) override { return channel_->try_send(std::move(message)); }
    // Applies a claimed message when the kernel (and the competition record)
    // can be locked without waiting; hands it to the worker otherwise.
    void settle() override;

private:
    std::shared_ptr<KernelChannel> channel_;
    std::shared_ptr<AnalysisContext> context_;
};

class LiveAnalysisWorker {
public:
    // Builds the kernel and the channel and starts the thread; an error text
    // when a capacity is invalid or the thread cannot be created.
    static std::expected<std::shared_ptr<LiveAnalysisWorker>, std::string> start(
        live::ThreadStarter start_thread, AnalysisWorkerSettings settings = {});

    // Stops a thread still running, within the stop deadline.
    ~LiveAnalysisWorker();
    LiveAnalysisWorker(const LiveAnalysisWorker&) = delete;
    LiveAnalysisWorker& operator=(const LiveAnalysisWorker&) = delete;

    // The sending end for the live runtime.
    const std::shared_ptr<live::AnalysisSink>& sink() const { return sink_; }
    const std::shared_ptr<AnalysisKernel>& kernel() const { return kernel_; }
    const std::shared_ptr<SharedLiveCompetition>& competition() const { return competition_; }

    // Raises the stop flag, wakes the worker and waits for it, polling, until
    // the stop deadline; true when it ended and left nothing pending. Logs
    // "analysis shutdown incomplete; programme state remains pending" otherwise.
    // A second call answers what the first found.
    bool stop();

    bool finished() const { return context_->finished.load(std::memory_order_acquire); }
    bool stop_requested() const { return context_->stop.load(std::memory_order_acquire); }

    using Context = AnalysisContext;

private:
    LiveAnalysisWorker() = default;

    std::shared_ptr<Context> context_;
    std::shared_ptr<live::AnalysisSink> sink_;
    std::shared_ptr<AnalysisKernel> kernel_;
    std::shared_ptr<SharedLiveCompetition> competition_;
    std::thread thread_;
    AnalysisWorkerSettings settings_;
    std::optional<bool> stopped_;
};

// The thread body: true when shutdown left no programme result pending.
bool run_analysis_worker(LiveAnalysisWorker::Context& context);

}  // namespace zv::kernel
