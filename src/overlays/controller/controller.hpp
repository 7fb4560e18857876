#pragma once

// The overlay controller: the one answer to whether the in-game overlays
// should be up. A long-lived thread ("divuved-overlay-controller") and a
// shared handle through which the rest of the program arms, disarms, stops
// and re-arms it. The state every request and the thread share is lock-free
// (`ControllerFlags`); what the bridge hands over waits in the mailbox; every
// piece of work another thread carries out later is guarded by a
// `DeliveryFence` taken when it was prepared.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/wake_signal.hpp"
#include "live/runtime.hpp"
#include "overlays/controller/controller_verdicts.hpp"
#include "overlays/controller/runtime_status.hpp"
#include "overlays/delivery/sim_window_observer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace zv::overlays {

// Where a request came from, logged with its events.
using Caller = std::source_location;
std::string caller_text(const Caller& caller);

struct ControllerFlags {
    // Raised by every arm and every disarm: work prepared under an older one is stale.
    std::atomic<std::uint64_t> generation{0};
    // Raised by the bridge with every state it posts: a fence that saw an older one is superseded.
    std::atomic<std::uint64_t> delivery_generation{0};
    std::atomic<bool> armed{false};
    // While set no overlay script may be evaluated (a placement edit holds the overlays).
    std::atomic<bool> editor_paused{false};
    std::atomic<bool> stopped{false};
    // The overlays were hidden only because live observation stopped.
    std::atomic<bool> resume_on_live_start{false};
    // Hidden by an explicit hide: "hiddenEmergency" rather than "disabled".
    std::atomic<bool> hidden_by_request{false};
};

// The bridge's latest overlay state; its layout is the bridge's.
struct BridgeState;

struct ControllerMailbox {
    std::shared_ptr<const BridgeState> bridge_state;
    std::shared_ptr<const DeliveryCheck> delivery_check;
    std::uint64_t sequence = 0;
    std::optional<core::MonotonicTime> posted_at;
};

class DeliveryFence {
public:
    DeliveryFence(std::shared_ptr<const ControllerFlags> flags, std::uint64_t generation,
                  std::uint64_t delivery_generation, std::shared_ptr<const DeliveryCheck> delivery_check);

    // Safety first (not armed, paused, stopped or a newer arm or disarm),
    // then the bridge's check when it gave one, else the delivery generation.
    FenceAnswer check() const;
    // The main thread's yes or no just before it evaluates a queued script.
    // A newer generation refuses here too: a frame queued before a hide and
    // a fast re-arm must not be shown, for another scene or simulator least of all.
    bool quick_check() const;

private:
    bool unsafe() const;

    std::shared_ptr<const ControllerFlags> flags_;
    std::uint64_t generation_;
    std::uint64_t delivery_generation_;
    std::shared_ptr<const DeliveryCheck> delivery_check_;
};

// Empty messages, at most one waiting: a request that finds one waiting adds
// nothing, since the thread wakes anyway.
class WakeChannel {
public:
    enum class Wait : std::uint8_t { Woken, TimedOut, Closed };
    void send();
    void close();
    Wait wait_for(std::chrono::milliseconds timeout);
    // The same without a time-out.
    Wait wait();

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = false;
    bool closed_ = false;
};

using StatusListener = std::function<void(const OverlayRuntimeStatus&)>;

class SceneWindowHost;

struct ControllerParts {
    std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
    live::ThreadStarter start_thread = live::default_thread_starter("divuved-overlay-controller");
    // The window presentations go to; without one nothing is ever shown.
    std::shared_ptr<SceneWindowHost> window;
    // Where the simulator's window is, asked on every tick that may show.
    std::function<SimWindowAnswer(core::SimulatorKind)> observe;
    std::shared_ptr<OverlayPerfCounters> perf = std::make_shared<OverlayPerfCounters>();
    // Told to the overlay page when its window is built.
    std::string rig_execution = "live";
    // Notified after every arm and every disarm, for a thread that waits
    // for the overlays to be wanted again (the bridge at rest); none: nobody.
    std::shared_ptr<core::WakeSignal> armings = nullptr;
};

enum class ArmOutcome : std::uint8_t { Armed, Refused };

class OverlayController {
public:
    // Starts the controller thread; its first tick publishes the status.
    static std::expected<std::shared_ptr<OverlayController>, std::string> start(ControllerParts parts);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    ArmOutcome arm(const Caller& caller = Caller::current());
    void disarm(bool resume_on_live_start, const Caller& caller = Caller::current());
    // Arms when the last disarm asked to resume once live observation starts again.
    void rearm_after_live_restart(const Caller& caller = Caller::current());
    // Disarms for good and waits for the thread by `timeout`, checked every
    // 1 ms; past it the thread is left to end by itself.
    bool stop(std::chrono::milliseconds timeout);

    const std::shared_ptr<ControllerFlags>& flags() const;
    core::async::Mutex<ControllerMailbox>& mailbox() const;
    DecisionCategory recorded_outcome() const;
    OverlayRuntimeStatus runtime_status() const;
    void set_status_listener(StatusListener listener);
    // Wakes the thread without changing anything.
    void wake();

    struct Shared;

private:
    explicit OverlayController(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::mutex thread_mutex_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> thread_done_;
};

}  // namespace zv::overlays
