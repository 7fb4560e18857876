#pragma once

// The live service: one per process, built by the live host. It keeps the live
// runtime behind a mutex that the live commands, the live demand owner and the
// quit share; readers never wait on that mutex (`fetch_live_snapshot` tries it
// once). The quit flag, once set, keeps live observation from starting again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kernel/live_analysis_worker.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "live/runtime.hpp"
#include "observation/demand_owner.hpp"

namespace zv::observation {

struct LiveServiceParts {
    // Opens the selected simulator's source; the product's wraps each in the single-reader guard.
    std::shared_ptr<live::LiveSourceFactory> source_factory;
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    live::LiveRuntimeSettings settings = {};
    live::ThreadStarter start_thread = live::default_thread_starter("live-observer");
};

// The one permit of the live read computations, held while one runs; handed
// back when dropped.
class LiveOwnerPermit {
public:
    explicit LiveOwnerPermit(std::shared_ptr<std::atomic<bool>> taken) : taken_(std::move(taken)) {}
    ~LiveOwnerPermit() {
        if (taken_) taken_->store(false, std::memory_order_release);
    }
    LiveOwnerPermit(LiveOwnerPermit&& other) noexcept = default;
    LiveOwnerPermit& operator=(LiveOwnerPermit&&) = delete;
    LiveOwnerPermit(const LiveOwnerPermit&) = delete;
    LiveOwnerPermit& operator=(const LiveOwnerPermit&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> taken_;
};

class LiveService {
public:
    using RuntimeLock = core::async::Mutex<std::unique_ptr<live::LiveRuntime>>;

    // Builds the runtime; its publisher publishes the disabled status first.
    // No worker starts here.
    explicit LiveService(LiveServiceParts parts);

    RuntimeLock& runtime() { return runtime_; }
    const std::shared_ptr<live::LiveSourceHandle>& clock() const { return live_clock_; }
    // Where the runtime publishes; read by placement, which copies frames with their own lease cuts.
    live::LivePublisher& publisher() const { return *publisher_; }
    const std::shared_ptr<live::LiveSourceFactory>& source_factory() const { return source_factory_; }
    const std::shared_ptr<LiveDemandOwner>& demand_owner() const { return demand_owner_; }
    // Raised by parts of the program that want live data; the demand owner follows it.
    const std::shared_ptr<std::atomic<bool>>& live_demand() const { return live_demand_; }
    // Whether the overlay bridge may share the scene document instead of
    // copying it; the demand owner clears it every pass.
    const std::shared_ptr<std::atomic<std::uint8_t>>& scene_sharing_mark() const { return scene_sharing_mark_; }

    bool quitting() const { return quitting_.load(std::memory_order_acquire); }

    // The analysis worker started with the service; its sink is the runtime's.
    // Stopped after live observation, so that it drains what the last
    // observations handed over.
    void attach_analysis(std::shared_ptr<kernel::LiveAnalysisWorker> worker);
    const std::shared_ptr<kernel::LiveAnalysisWorker>& analysis() const { return analysis_; }
    // The one permit the live read computations share, taken without waiting:
    // while one computes, the others are refused rather than queued.
    std::optional<LiveOwnerPermit> try_take_owner_permit();

    // One try of the runtime's mutex: none when it is held or broken.
    std::optional<live::LiveStatusDto> fetch_live_snapshot();
    // The last published status through the lease cuts at the live clock's
    // now, read under the publisher's own short lock: it never depends on who
    // holds the runtime's mutex at this moment, so a demand pass or a start
    // in progress does not make a reader see no live state.
    live::LiveStatusDto published_live_snapshot() const;
    // The same status as the publisher shares it, without a copy: readers
    // many times a second (the overlay bridge) hold the cut itself.
    live::SharedStatus published_live_status() const;

    // Shuts live observation down for good by `deadline`: sets the quit flag,
    // stops the worker (refusing when less than the stop deadline is left
    // while one runs), then the analysis worker, then the demand owner's thread.
    bool wait_live_stopped(std::chrono::steady_clock::time_point deadline);

    // `wait_live_stopped` 5 s ahead; logs when that did not complete.
    bool shutdown_live();

private:
    std::shared_ptr<live::LiveSourceFactory> source_factory_;
    std::shared_ptr<live::LiveSourceHandle> live_clock_;
    RuntimeLock runtime_;
    std::shared_ptr<live::LivePublisher> publisher_;
    std::shared_ptr<LiveDemandOwner> demand_owner_ = std::make_shared<LiveDemandOwner>();
    std::shared_ptr<std::atomic<bool>> live_demand_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint8_t>> scene_sharing_mark_ = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::atomic<bool> quitting_{false};
    std::shared_ptr<kernel::LiveAnalysisWorker> analysis_;
    std::shared_ptr<std::atomic<bool>> owner_permit_taken_ = std::make_shared<std::atomic<bool>>(false);
};

// Where the overlay runtime's live views (its timing views and track-gap view)
// are cleared when live observation stops; the overlay runtime plugs in here.
void clear_overlay_live_views();

// Whether iRacing runs as the live source last saw it: no when the selected
// source is not iRacing or it has no connection, none when the runtime is
// busy at this moment (the caller does not wait).
std::optional<bool> probe_iracing_live(LiveService& service);

}  // namespace zv::observation
