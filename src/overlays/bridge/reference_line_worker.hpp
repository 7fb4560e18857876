#pragma once

// The reference-line worker: the "divuved-overlay-reference-line" thread that
// computes one reference line at a time, away from the threads that ask for
// it. The overlay side posts into a single pending slot and reads the last
// published result; a result is published only while nothing superseded,
// cancelled or outran its request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "live/runtime.hpp"
#include "overlays/bridge/static_lane.hpp"

namespace zv::overlays {

// The live context a line is asked for, carried into its result.
struct ReferenceLineParams {
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;

    bool operator==(const ReferenceLineParams&) const = default;
};

// Whether the request still applies; readers of a result may ask again.
using ReferenceLineKeyCheck = std::function<bool()>;

struct ReferenceLineJob {
    std::uint64_t generation = 0;
    std::string request_key;
    std::string result_key;
    ReferenceLineParams params;
    std::shared_ptr<const ReferenceLineKeyCheck> key_check;
    // Run at most once, with the job's cancel flag; none when there is no line.
    std::function<std::optional<ReferenceLineAsset>(const core::async::CancelFlag&)> compute;
};

struct ReferenceLineResult {
    std::string key;
    ReferenceLineParams params;
    std::shared_ptr<const ReferenceLineAsset> line;
    std::shared_ptr<const ReferenceLineKeyCheck> key_check;
};

class ReferenceLineWorkerState {
public:
    // Replaces an unclaimed job; the job's generation becomes the current one.
    void post(ReferenceLineJob job);
    // Abandons the computation running now: it may finish, but is not published.
    void abandon_running();
    std::shared_ptr<const ReferenceLineResult> published() const;
    std::uint64_t current_generation() const;

private:
    friend class ReferenceLineWorker;
    friend void cancel_reference_line_request(ReferenceLineWorkerState& state);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::optional<ReferenceLineJob> pending_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const ReferenceLineResult> published_;
    std::optional<core::async::CancelFlag> running_;
};

// Drops the pending job and the published result, and abandons the running
// computation so that it cannot publish for the request just cancelled.
void cancel_reference_line_request(ReferenceLineWorkerState& state);

// How long dropping the worker waits for its thread, which sleeps until a job comes.
inline constexpr std::chrono::milliseconds kReferenceLineIdleWait{100};
inline constexpr std::chrono::seconds kReferenceLineDeadline{4};

struct ReferenceLineWorkerParts {
    std::shared_ptr<ReferenceLineWorkerState> state;
    // Measures the computation deadline.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    live::ThreadStarter start_thread = live::default_thread_starter("divuved-overlay-reference-line");
};

class ReferenceLineWorker {
public:
    static std::expected<std::shared_ptr<ReferenceLineWorker>, std::string> start(ReferenceLineWorkerParts parts);
    ~ReferenceLineWorker();
    ReferenceLineWorker(const ReferenceLineWorker&) = delete;
    ReferenceLineWorker& operator=(const ReferenceLineWorker&) = delete;

    // Sets the stop flag; the thread ends after its current pass. False when
    // it had not ended by `timeout` (it is then left to end by itself).
    bool stop(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit ReferenceLineWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // One pass of the loop, entered and left holding `lock`; false when there was no job to take.
    static bool pass(ReferenceLineWorkerState& state, core::Clock& clock, const std::atomic<bool>& stop,
                     std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace zv::overlays
