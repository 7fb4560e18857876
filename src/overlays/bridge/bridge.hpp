#pragma once

// The overlay bridge: the "divuved-overlay-bridge" thread that turns live
// telemetry into overlay state. Every visual period it runs the widget
// runtime's frame step and posts the result, the bridge state, into the
// controller's mailbox together with the check that every delivery fence
// consults; the controller presents it. The bridge never touches a window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rig_diagnostic.hpp"
#include "core/wake_signal.hpp"
#include "live/runtime.hpp"
#include "overlays/controller/controller.hpp"
#include "overlays/bridge/reference_line_worker.hpp"
#include "readout/frame/runtime.hpp"
#include "kernel/overlay_trace.hpp"
#include "overlays/bridge/bridge_state.hpp"
#include "overlays/bridge/bridge_trace.hpp"
#include "readout/callout_seam.hpp"
#include "overlays/controller/runtime_status.hpp"
#include "readout/scene/scene_repository.hpp"
#include "overlays/bridge/static_lane.hpp"
#include "readout/frame/strategy_worker.hpp"

namespace zv::overlays {

BridgePhase bridge_phase(readout::FrameResultStatus status);

BridgeState make_bridge_state(readout::CommittedFrame committed, const readout::SceneSettings* document);

// Whether the live status the state was built from is still the published
// one: a new generation or context, or no live session, refuses for safety.
DeliveryCheck bridge_delivery_check(std::function<live::SharedStatus()> published, std::uint64_t generation,
                                    std::uint64_t context_revision);

enum class BridgePost : std::uint8_t { Posted, Closed, NativeScopeChanged, OlderScope };
std::string_view bridge_post_name(BridgePost post);

// Posts `state` unless the controller is stopped, the check no longer
// answers current, or the mailbox holds a newer state of the same scope. A
// newer scope zeroes the overlay counters of the old one.
BridgePost post_bridge_state(OverlayController& controller, std::shared_ptr<const BridgeState> state,
                             DeliveryCheck check, OverlayPerfCounters& perf);

// Why a pass delivered nothing. `idle` when there was nothing to deliver to
// (no live session: no simulator, or live observation off), which is no fault.
struct DeliveryNote {
    std::string text;
    bool idle = false;
};

// The note of the last refusal, logged when it changes (a warning, or a debug
// line when idle) and when delivery resumes.
class DeliveryHealth {
public:
    void update(std::optional<DeliveryNote> note);
    const std::optional<std::string>& note() const { return held_; }

private:
    std::optional<std::string> held_;
};

// The bridge's rig record: boundary "bridge", and with a source (the live
// context of the frame) its hashed "source" identifier over
// "{sim}:{generation}:{context revision}"; without one the simulator is "unknown".
core::RigDiagnostic bridge_diagnostic(core::RigReason reason, const readout::RuntimeSessionKey* source);

// The frame with `card` in its runtime context (copied, since it is shared);
// a frame without a context has no card to show.
void publish_callout_card(readout::CommittedFrame& committed, std::optional<readout::CalloutCardState> card);

struct BridgeParts {
    readout::OverlayLiveSources sources;
    std::function<std::expected<readout::SceneDocumentHandle, readout::SceneStoreError>()> scenes;
    std::shared_ptr<OverlayController> controller;
    std::shared_ptr<OverlayPerfCounters> perf;
    // The thread's time: its deadlines and its waits.
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
    live::ThreadStarter start_thread = live::default_thread_starter("divuved-overlay-bridge");
    // Where the fast lane's trace batches go; none: they are dropped.
    std::shared_ptr<SceneWindowHost> window = nullptr;
    // The frozen reference the live objective commands keep; none: the
    // frozen-delta readouts stay unavailable.
    std::shared_ptr<readout::StrategyHostState> strategy_state = nullptr;
    // The strategy worker, started and stopped with the bridge, with the
    // policy slot and the account epoch its requests are made under; without
    // it the strategy widget shows no plan.
    std::optional<readout::StrategyWorkerParts> strategy = std::nullopt;
    std::shared_ptr<strategy::StrategyPolicySlot> strategy_policy = nullptr;
    std::function<std::uint64_t()> account_epoch = {};
    // The reference-line worker's state, whose request the bridge keeps cancelled.
    std::shared_ptr<ReferenceLineWorkerState> reference_line = nullptr;
    // The call-out loop, run on the bridge's thread and dropped when it ends;
    // none: no call-outs.
    readout::CalloutLoop callouts = {};
    // Notified when the live status moves and when the overlays are armed or
    // disarmed. With the overlays off and no live session a pass builds the
    // same nothing until one of those happens, so the thread waits for it
    // instead of for its floor; none: it keeps the floor.
    std::shared_ptr<core::WakeSignal> news = nullptr;
};

// Whether the scene the frame chose shows an enabled strategy widget.
bool scene_shows_strategy(const std::optional<readout::ChosenScene>& scene);

// Whether a trace batch may go to the page now: armed, neither paused nor
// stopped, and the bridge state's check (when there is one) current.
bool trace_batch_may_go(const ControllerFlags& flags, const std::shared_ptr<const DeliveryCheck>& check);

// When a visual frame is due: never yet, 100 ms since the last, or 25 ms
// since the last when the kernel's trace tap took another live frame.
struct BridgeClock {
    // The trace tap's stamp; a presence of 2 is a stamp never read.
    using Stamp = kernel::TraceStamp;
    static constexpr std::uint32_t kNeverRead = 2;
    Stamp stamp{.presence = kNeverRead};
    std::optional<core::MonotonicTime> last_visual;

    // `fresh`: the thread was woken by a live frame taken after the spacing
    // had passed. A frame taken while it ran is not built at the next
    // deadline but left for the live frame after it, so that every visual
    // frame is built the moment its live frame comes; the floor still holds.
    bool visual_due(const Stamp& now_stamp, core::MonotonicTime now, bool fresh = true);
    // False while no frame can be due whatever the stamp says (under 25 ms
    // since the last); `visual_due` then answers false and changes nothing.
    bool may_be_due(core::MonotonicTime now) const;

    // How the thread waits after a pass at `now`: until the fast lane is due
    // at `fast_lane_due` or the 100 ms floor, at least 1 ms and at most one
    // fast-lane `period`, woken early by a new live frame from `heard_from`
    // on: the end of the 25 ms spacing, when it has yet to pass. A live frame
    // in the spacing could not be shown, so it wakes nothing, and the
    // spacing's end needs no wake-up of its own. Without `fast_lane_due` (the
    // last fast-lane pass found nothing to take, and a sample comes only with
    // a live frame) it waits until the floor and hears the next live frame
    // at once, for the fast lane's sake.
    struct Wait {
        core::MonotonicTime until;
        core::MonotonicTime heard_from;
    };
    Wait next_wait(core::MonotonicTime now, std::optional<core::MonotonicTime> fast_lane_due,
                   std::chrono::nanoseconds period) const;
    // The same with no fast lane at all (the overlays are off): until the
    // floor, deaf to live frames until the spacing has passed, since only a
    // visual frame can come of one.
    Wait visual_wait(core::MonotonicTime now) const;
};

// Another observation, a live frame appearing or going, or another frame of
// the same observation; a stamp never read and two without a frame are unchanged.
bool trace_stamp_changed(const BridgeClock::Stamp& held, const BridgeClock::Stamp& next);
// The tap's stamp, never read while the bridge has no tap yet.
BridgeClock::Stamp bridge_stamp(const kernel::OverlayTraceCell* tap);

class OverlayBridge {
public:
    static std::expected<std::shared_ptr<OverlayBridge>, std::string> start(BridgeParts parts);
    ~OverlayBridge();
    OverlayBridge(const OverlayBridge&) = delete;
    OverlayBridge& operator=(const OverlayBridge&) = delete;

    // Asks the thread to end without waiting; a wait of the thread ends at once.
    void request_stop();
    // Waits for it by `timeout`, checked every 1 ms; past it the thread ends by itself.
    bool stop(std::chrono::milliseconds timeout);

    struct Shared;

private:
    explicit OverlayBridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace zv::overlays
