#pragma once

// The live runtime: owns the one "live-observer" thread that reads the
// selected simulator's source, accepts frames, publishes the live status and
// offers accepted observations to the analysis sink. It is started and
// stopped on demand; a thread that misses the stop deadline is kept as the
// late worker, and no new one starts until it has ended. The runtime itself
// is not thread-safe: its owner keeps it behind a mutex (the live service).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "live/analysis_sink.hpp"
#include "live/demand_generation.hpp"
#include "live/live_clock.hpp"
#include "live/publisher.hpp"
#include "live/source.hpp"

namespace zv::live {

// Opens the live source of a simulator. Each worker opens its source once, at
// the start of its thread, and closes it when it ends.
class LiveSourceFactory {
public:
    virtual ~LiveSourceFactory() = default;
    virtual std::unique_ptr<LiveSource> open_live_source(SimulatorKind simulator) = 0;
};

struct LiveRuntimeSettings {
    std::chrono::microseconds stale_after{500'000};
    std::chrono::microseconds spare_interval{100'000};  // kept for the overlay side; the runtime does not read it
    std::chrono::milliseconds stop_deadline{2'000};
    std::chrono::microseconds idle_period{250'000};
};

// Starts a named thread running `body`; an error text when it cannot.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::function<void()> body)>;
ThreadStarter default_thread_starter(std::string name);

struct LiveRuntimeParts {
    std::shared_ptr<LiveSourceFactory> source_factory;
    // Waits between rounds; the worker's stop ends a wait early.
    std::shared_ptr<core::Clock> clock;
    std::shared_ptr<LiveSourceHandle> live_clock;
    std::shared_ptr<DemandGenerations> demand = std::make_shared<DemandGenerations>();
    std::shared_ptr<LivePublisher> publisher = std::make_shared<LivePublisher>();
    LiveRuntimeSettings settings = {};
    ThreadStarter start_thread = default_thread_starter("live-observer");
};

enum class SpawnOutcome : std::uint8_t { already_running, started };
enum class SpawnFailure : std::uint8_t { late_worker_busy, thread_failed };

// 0 stopped, 1 stopped after its thread ended abnormally, 2 no worker, 3 still busy.
enum class StopOutcome : std::uint8_t { stopped = 0, stopped_abnormally = 1, no_worker = 2, still_busy = 3 };

// The period of one round when the loop paces itself (a source without a data
// event): with a frame, half the simulator's tick interval (60 Hz when the
// rate is absent or 0) but never below 2 ms; without one the idle period.
std::chrono::microseconds live_round_period(bool has_frame, std::optional<std::uint32_t> tick_rate,
                                            std::chrono::microseconds idle_period);

// The next wake-up on a fixed grid: the previous deadline plus one period, or,
// when that has passed already, the first grid point after `now`.
core::MonotonicTime next_live_wakeup(core::MonotonicTime previous, std::chrono::microseconds period,
                                     core::MonotonicTime now);

// "owner_busy", "source_mismatch", ... for codes 0 to 7 (code 5 with its
// detail); none for the codes that are not errors.
std::optional<std::string> live_read_error_text(const LiveReadResult& result);

class LiveRuntime {
public:
    explicit LiveRuntime(LiveRuntimeParts parts);
    // Stops a running worker first (within the stop deadline).
    ~LiveRuntime();
    LiveRuntime(const LiveRuntime&) = delete;
    LiveRuntime& operator=(const LiveRuntime&) = delete;

    std::expected<SpawnOutcome, SpawnFailure> spawn_live_worker();
    StopOutcome stop_live_worker();
    void reap_late_worker();
    // The status through the lease cuts at the live clock's now.
    LiveStatusDto current_live_snapshot();

    // A new selection: the factory answers for `simulator` from now on and the
    // status says the source was changed. Stopping the old worker is the caller's.
    void select_source(SimulatorKind simulator, std::shared_ptr<LiveSourceFactory> factory);
    SimulatorKind selected_source() const { return selected_source_; }
    bool source_changed() const { return source_changed_; }
    const std::shared_ptr<LiveSourceFactory>& source_factory() const { return source_factory_; }

    // The analysis kernel installs its sink once it runs.
    void set_sink(std::shared_ptr<AnalysisSink> sink) { sink_ = std::move(sink); }

    bool has_worker() const { return worker_ != nullptr; }
    bool has_late_worker() const { return late_worker_ != nullptr; }
    std::uint64_t generation() const { return generation_; }
    const LiveRuntimeSettings& settings() const { return settings_; }
    const std::shared_ptr<LivePublisher>& publisher() const { return publisher_; }
    const std::shared_ptr<DemandGenerations>& demand() const { return demand_; }
    const std::shared_ptr<LiveSourceHandle>& live_clock() const { return live_clock_; }

    struct Worker;

private:
    std::unique_ptr<Worker> worker_;
    std::uint64_t generation_ = 0;
    std::unique_ptr<Worker> late_worker_;
    LiveRuntimeSettings settings_;
    std::shared_ptr<LiveSourceFactory> source_factory_;
    std::shared_ptr<core::Clock> clock_;
    std::shared_ptr<LiveSourceHandle> live_clock_;
    std::shared_ptr<DemandGenerations> demand_;
    std::shared_ptr<LivePublisher> publisher_;
    std::shared_ptr<AnalysisSink> sink_;
    ThreadStarter start_thread_;
    SimulatorKind selected_source_ = SimulatorKind::iracing;
    bool source_changed_ = false;
};

}  // namespace zv::live
