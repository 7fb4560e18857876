#pragma once

// The overlay strategy worker: a latest-request slot that the bridge feeds
// and the "divuved-overlay-strategy" thread that runs the live strategy
// evaluation for the slot's request with the stored strategy policy, and
// publishes the result for the frame step's strategy readout. The plan is
// evaluated again while the request stands, so the readout follows the fuel
// burnt and the laps driven.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "core/owner_scope.hpp"
#include "live/publisher.hpp"
#include "live/runtime.hpp"
#include "readout/frame/strategy_readout.hpp"
#include "readout/frame/strategy_request_key.hpp"
#include "strategy/live_strategy_run.hpp"
#include "strategy/strategy_policy_commands.hpp"

namespace zv::readout {

// How soon a run refused because the live state moved is tried again, and how
// long dropping the worker waits for its thread.
inline constexpr std::chrono::milliseconds kStrategyWorkerIdleWait{100};
// The budget of one evaluation run, and how often a standing request is evaluated again.
inline constexpr std::chrono::seconds kStrategyRunBudget{2};
inline constexpr std::chrono::seconds kStrategyRefreshEvery{1};
// How long a published plan may be shown: a few refreshes, so that a run
// refused because the live state moved under it does not blank the widget.
inline constexpr std::uint64_t kStrategyPlanBudgetMs = 5000;

struct StrategyRequest {
    std::string key;
    // The stored policy, its revision handle and the scope (owner included) it was applied under.
    strategy::StrategyPolicyContents policy;
};

// The request for `frame`, taking the policy slot without waiting: none
// while the slot is busy, holds no policy, or holds one that is not current
// for the frame or for the account whose epoch is `account_epoch`.
std::optional<StrategyRequest> strategy_request(strategy::StrategyPolicySlot& slot, const live::LiveStatusDto& frame,
                                                std::uint64_t account_epoch);

struct StrategyWorkerParts {
    strategy::StrategyLiveSide side;
    live::ThreadStarter start_thread = live::default_thread_starter("divuved-overlay-strategy");
};

class OverlayStrategyWorker {
public:
    static std::expected<std::shared_ptr<OverlayStrategyWorker>, std::string> start(StrategyWorkerParts parts);
    ~OverlayStrategyWorker();
    OverlayStrategyWorker(const OverlayStrategyWorker&) = delete;
    OverlayStrategyWorker& operator=(const OverlayStrategyWorker&) = delete;

    // Keeps only the latest request; one with the key of the latest, or with
    // a key past 512 bytes, is not posted. True when posted.
    bool post(StrategyRequest request);
    // Drops the request and the published result, and abandons a run under way.
    void cancel();
    // The published result with the slot's generation now, while it was
    // computed under `account_epoch` and its policy is still the published one.
    std::optional<StrategyResultHandle> current_result(std::uint64_t account_epoch) const;

    // Ends the thread after its current run; false when it had not ended by
    // `timeout` (it is then left to end by itself).
    bool stop(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit OverlayStrategyWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace zv::readout
