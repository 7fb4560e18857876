#include "live/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log_fmt.hpp"
#include "core/log_repeats.hpp"
#include "live/counters.hpp"
#include "os/thread.hpp"

namespace zv::live {

namespace {

using core::log::logger;
using core::log::Level;

constexpr std::chrono::microseconds kMinimumPeriod{2'000};
constexpr std::uint32_t kDefaultTickRate = 60;
// A fifth of the stale window: a silent simulator is read again well before
// its frame goes stale, and a stop waits at most this long.
constexpr std::chrono::microseconds kDataWaitBound{100'000};

// What the thread leaves behind for the one who stops it.
struct FinishPacket {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool abnormal = false;

    void finish(bool ended_abnormally) {
        {
            const std::scoped_lock lock(mutex);
            done = true;
            abnormal = ended_abnormally;
        }
        done_changed.notify_all();
    }
    bool wait_done(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return done_changed.wait_for(lock, bound, [this] { return done; });
    }
    bool is_done() {
        const std::scoped_lock lock(mutex);
        return done;
    }
};

// Everything the thread works with; the runtime keeps none of it.
struct Loop {
    LiveWorkerState worker;
    std::uint64_t generation = 0;
    std::shared_ptr<LiveSourceFactory> factory;
    std::shared_ptr<core::Clock> clock;
    std::shared_ptr<LiveSourceHandle> live_clock;
    std::shared_ptr<LivePublisher> publisher;
    std::shared_ptr<AnalysisSink> sink;
    std::stop_token stop;

    // The source's error after the last read, and the one the log last named
    // (none: the log last said it reads), with the guard on those lines.
    std::optional<std::string> last_error;
    std::optional<std::string> logged_error;
    core::log::RepeatedLines error_lines;
    std::optional<SinkContext> last_context;
    bool sink_closed = false;
    std::uint64_t not_taken = 0;
    bool taken_any = false;
};

// Logs where the source stands when that changed, under the repeat guard: a
// source that fails and reads again every few rounds (a FIFO under the
// simulator's name) writes a few lines a minute and their count, and once a
// summary was written, how the source now stands if the log said otherwise.
void note_source_error(Loop& loop, std::optional<std::string> text) {
    std::optional<std::string> before;
    const bool changed = text != loop.last_error;
    if (changed) before = std::exchange(loop.last_error, std::move(text));
    if (!changed && !loop.error_lines.counting()) return;
    const core::MonotonicTime now = loop.clock->monotonic_now();
    const bool summed = loop.error_lines.take_due(now, [](std::string_view kind, std::uint64_t count) {
        core::log::log_suppressed(logger<"live::publisher">(), kind, count, core::log::kRepeatWindow);
    });
    if (!changed) {
        if (!summed || loop.last_error == loop.logged_error) return;
        before = loop.logged_error;
    }
    const std::string kind = loop.last_error ? "live source error text=" + *loop.last_error : "live source reads again";
    if (!loop.error_lines.admit(kind, now)) return;
    if (loop.last_error) {
        core::log::event(logger<"live::publisher">(), Level::warn, "live source error", {{"text", *loop.last_error}});
    } else {
        core::log::event(logger<"live::publisher">(), Level::info, "live source reads again", {{"text", *before}});
    }
    loop.logged_error = loop.last_error;
}

// The worker's picture of the source after one read.
void apply_read(Loop& loop, LiveReadResult result) {
    LiveWorkerState& worker = loop.worker;
    const auto code = static_cast<std::uint8_t>(result.code);
    note_source_error(loop, live_read_error_text(result));

    if (result.code == LiveReadCode::no_new_tick) return;
    if (result.code == LiveReadCode::frame && result.frame) {
        accept_live_frame(worker, std::move(*result.frame));
        return;
    }
    // Whatever the derived windows held no longer follows from a frame of this round.
    reset_worker_windows(worker);
    switch (result.code) {
        case LiveReadCode::idle:
        case LiveReadCode::frame:  // a frame code without a frame: nothing was read
            if (!worker.current_frame) worker.simulator_present = false;
            break;
        case LiveReadCode::waiting_for_session:
        case LiveReadCode::waiting_for_simulator:
            if (worker.current_frame) {
                worker.current_frame.reset();
                bump(worker.context_revision);
                clear_lap_tracker(worker.lap_tracker);
            }
            worker.clock_ambiguous = false;
            worker.simulator_present = result.code == LiveReadCode::waiting_for_session;
            // The source says where it stands again: an earlier error no longer describes it.
            worker.status_text.reset();
            break;
        case LiveReadCode::incoherent: bump(worker.counters.incoherent_reads); break;
        default:
            if (code <= static_cast<std::uint8_t>(LiveReadCode::wait_failed)) {
                worker.status_text = loop.last_error;
                worker.current_frame.reset();
            }
            break;
    }
}

void invalidate_consumer_tokens(LiveWorkerState& worker) {
    for (TokenHandle& token : worker.capability_holds.tokens) invalidate_token(token);
    if (worker.tristate_window) invalidate_token(worker.tristate_window->token);
}

// The context message when the triple moved, then this round's observation.
// True when something was not taken, so that consumers' copies go dead.
bool hand_to_sink(Loop& loop) {
    LiveWorkerState& worker = loop.worker;
    bool missed = false;
    const SinkContext context{worker.generation, worker.context_revision, worker.selected_source};
    if (context != loop.last_context) {
        switch (loop.sink->deliver(context)) {
            case SinkAnswer::accepted:
                loop.last_context = context;
                loop.sink_closed = false;
                break;
            case SinkAnswer::refused: break;  // sent again next round
            case SinkAnswer::closed:
                bump(worker.counters.sink_disconnects);
                loop.sink_closed = true;
                missed = true;
                break;
        }
    }
    if (!worker.frame_accepted_now) return missed;
    // Stamped with the status just published for this frame, so that what the
    // kernel keeps of it is never ahead of the snapshot a reader compares it with.
    const SinkAnswer answer = loop.sink->deliver(LiveObservation{
        .context = context,
        .serial = loop.publisher->load_published_status()->revision,
        .dropped = loop.not_taken,
        .starts_run = !loop.taken_any,
        .frame = worker.current_frame,
        .tristate_window = worker.tristate_window,
        .pending_window = worker.pending_window,
        .timing_window = worker.timing_window,
        .lap_tracker = worker.lap_tracker,
    });
    if (answer == SinkAnswer::accepted) {
        loop.sink_closed = false;
        loop.not_taken = 0;
        loop.taken_any = true;
        return missed;
    }
    bump(loop.not_taken);
    bump(worker.counters.sink_dropped_frames);
    if (answer == SinkAnswer::closed && !loop.sink_closed) {
        bump(worker.counters.sink_disconnects);
        loop.sink_closed = true;
    }
    return true;
}

// Closes the source however the loop ends.
struct SourceCloser {
    LiveSource* source;
    ~SourceCloser() {
        if (source != nullptr) source->close();
    }
};

void run_live_publisher(Loop& loop) {
    LiveWorkerState& worker = loop.worker;
    std::unique_ptr<LiveSource> source = loop.factory ? loop.factory->open_live_source(worker.selected_source) : nullptr;
    const SourceCloser closer{source.get()};
    core::MonotonicTime deadline = loop.clock->monotonic_now();

    while (!loop.stop.stop_requested()) {
        worker.frame_accepted_now = false;
        LiveReadResult result;
        if (!source) {
            result.code = LiveReadCode::open_failed;
        } else if (source->kind() != worker.selected_source) {
            result.code = LiveReadCode::source_mismatch;
        } else {
            result = source->read_next(loop.live_clock->now_us());
        }
        apply_read(loop, std::move(result));
        loop.publisher->publish_live_snapshot(loop.generation, loop.live_clock->now_us(), worker);

        if (loop.sink) {
            bool missed = false;
            loop.publisher->run_for_generation(loop.generation, [&] { missed = hand_to_sink(loop); });
            if (missed) {
                invalidate_consumer_tokens(worker);
                loop.publisher->publish_live_snapshot(loop.generation, loop.live_clock->now_us(), worker);
            }
            loop.sink->settle();
        }

        const bool has_frame = worker.current_frame != nullptr;
        // While frames come, the simulator's own signal of new data wakes the
        // loop: once a tick instead of twice, and at once rather than at the
        // next point of a grid, so a late wake-up no longer loses a tick. The
        // bound keeps a simulator that stops signalling, and a stop, noticed.
        if (has_frame && source && source->wait_for_data(kDataWaitBound) != DataWait::unavailable) {
            deadline = loop.clock->monotonic_now();
            continue;
        }
        if (has_frame && source && source->pending()) continue;
        const auto period =
            live_round_period(has_frame, has_frame ? worker.current_frame->tick_rate : std::nullopt, worker.idle_period);
        deadline = next_live_wakeup(deadline, period, loop.clock->monotonic_now());
        if (loop.clock->wait_until(deadline, loop.stop) == core::WaitOutcome::stopped) break;
    }
}

std::string_view stop_result_text(bool abnormal) { return abnormal ? "ended abnormally" : "ok"; }

}  // namespace

struct LiveRuntime::Worker {
    std::thread thread;
    std::stop_source stop;
    std::shared_ptr<FinishPacket> finish;
    std::uint64_t generation = 0;
};

ThreadStarter default_thread_starter(std::string name) {
    return [name = std::move(name)](std::function<void()> body) -> std::expected<std::thread, std::string> {
        try {
            return std::thread([name, body = std::move(body)] {
                os::set_thread_name(name);
                body();
            });
        } catch (const std::system_error& error) {
            return std::unexpected(std::string(error.what()));
        }
    };
}

std::chrono::microseconds live_round_period(bool has_frame, std::optional<std::uint32_t> tick_rate,
                                            std::chrono::microseconds idle_period) {
    if (!has_frame) return idle_period;
    const std::uint64_t rate = tick_rate && *tick_rate != 0 ? *tick_rate : kDefaultTickRate;
    const std::uint64_t rounds_per_second = rate * 2;  // a u32 doubled fits a u64
    return std::max(kMinimumPeriod, std::chrono::microseconds(1'000'000 / rounds_per_second));
}

core::MonotonicTime next_live_wakeup(core::MonotonicTime previous, std::chrono::microseconds period,
                                     core::MonotonicTime now) {
    const core::MonotonicTime next = previous + period;
    if (next > now) return next;
    const auto behind = now - previous;
    return previous + (behind / period + 1) * period;
}

std::optional<std::string> live_read_error_text(const LiveReadResult& result) {
    switch (result.code) {
        case LiveReadCode::owner_busy: return "owner_busy";
        case LiveReadCode::source_mismatch: return "source_mismatch";
        case LiveReadCode::unsupported_version: return "unsupported_version";
        case LiveReadCode::malformed_layout: return "malformed_layout";
        case LiveReadCode::unsupported_build: return "unsupported_build";
        case LiveReadCode::incoherent:
            if (result.error && result.error->value == kIncoherentDeadline) return "incoherent: copy deadline passed";
            if (result.error && result.error->value == kIncoherentGuards) return "incoherent: guarded reads disagreed";
            return "incoherent";
        case LiveReadCode::open_failed: return "open_failed";
        case LiveReadCode::wait_failed: return "wait_failed";
        default: return std::nullopt;
    }
}

LiveRuntime::LiveRuntime(LiveRuntimeParts parts)
    : settings_(parts.settings),
      source_factory_(std::move(parts.source_factory)),
      clock_(std::move(parts.clock)),
      live_clock_(std::move(parts.live_clock)),
      demand_(std::move(parts.demand)),
      publisher_(std::move(parts.publisher)),
      start_thread_(std::move(parts.start_thread)) {}

LiveRuntime::~LiveRuntime() {
    stop_live_worker();
    // A thread still running here has missed its deadline; it holds its own
    // shares of what it uses, so it may end on its own.
    if (late_worker_ && late_worker_->thread.joinable()) late_worker_->thread.detach();
}

std::expected<SpawnOutcome, SpawnFailure> LiveRuntime::spawn_live_worker() {
    if (worker_) return SpawnOutcome::already_running;
    reap_late_worker();
    if (late_worker_) return std::unexpected(SpawnFailure::late_worker_busy);

    const std::uint64_t demand_generation = demand_->next_live_generation();
    const bool fresh = demand_->begin_start(selected_source_, demand_generation);
    auto loop = std::make_shared<Loop>();
    loop->worker = new_worker_state(selected_source_, source_changed_, fresh, demand_);
    loop->worker.stale_after = settings_.stale_after;
    loop->worker.idle_period = settings_.idle_period;

    const std::uint64_t generation = publisher_->begin_generation();
    publisher_->publish_live_snapshot(generation, live_clock_->now_us(), loop->worker);

    auto worker = std::make_unique<Worker>();
    worker->finish = std::make_shared<FinishPacket>();
    worker->generation = generation;
    loop->generation = generation;
    loop->factory = source_factory_;
    loop->clock = clock_;
    loop->live_clock = live_clock_;
    loop->publisher = publisher_;
    loop->sink = sink_;
    loop->stop = worker->stop.get_token();

    auto started = start_thread_([loop, finish = worker->finish] {
        bool abnormal = false;
        try {
            run_live_publisher(*loop);
        } catch (...) {
            abnormal = true;
        }
        finish->finish(abnormal);
    });
    if (!started) {
        publisher_->publish_inactive_status(generation, demand_->current());
        core::log::event(logger<"live::runtime">(), Level::error, "live observation could not start",
                         {{"error", started.error()}});
        return std::unexpected(SpawnFailure::thread_failed);
    }
    worker->thread = std::move(*started);
    worker_ = std::move(worker);
    generation_ = generation;
    core::log::event(logger<"live::runtime">(), Level::info, "live observation started",
                     {{"demand_generation", demand_generation}});
    return SpawnOutcome::started;
}

StopOutcome LiveRuntime::stop_live_worker() {
    if (!worker_) return StopOutcome::no_worker;
    std::unique_ptr<Worker> worker = std::move(worker_);
    publisher_->publish_inactive_status(worker->generation, demand_->current());
    worker->stop.request_stop();
    if (!worker->finish->wait_done(settings_.stop_deadline)) {
        core::log::event(logger<"live::runtime">(), Level::warn, "live worker still busy at the stop deadline",
                         {{"deadline_ms", static_cast<std::uint64_t>(settings_.stop_deadline.count())}});
        late_worker_ = std::move(worker);
        return StopOutcome::still_busy;
    }
    worker->thread.join();
    const bool abnormal = worker->finish->abnormal;
    core::log::event(logger<"live::runtime">(), Level::info, "live observation stopped",
                     {{"result", stop_result_text(abnormal)}});
    return abnormal ? StopOutcome::stopped_abnormally : StopOutcome::stopped;
}

void LiveRuntime::reap_late_worker() {
    if (!late_worker_ || !late_worker_->finish->is_done()) return;
    late_worker_->thread.join();
    core::log::event(logger<"live::runtime">(), Level::info, "late live worker exited",
                     {{"result", stop_result_text(late_worker_->finish->abnormal)}});
    late_worker_.reset();
}

LiveStatusDto LiveRuntime::current_live_snapshot() {
    return *publisher_->compute_live_lease_cuts(live_clock_->now_us()).status;
}

void LiveRuntime::select_source(SimulatorKind simulator, std::shared_ptr<LiveSourceFactory> factory) {
    selected_source_ = simulator;
    source_factory_ = std::move(factory);
    source_changed_ = true;
}

}  // namespace zv::live
