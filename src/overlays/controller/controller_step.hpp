#pragma once

// The pieces of the controller's tick that decide: whether the bridge state
// is fresh enough to show, whether the overlays may be shown over the
// simulator's window and why not, which causes are held through a short
// interruption, and which runtime status state a decision reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "overlays/bridge/bridge_state.hpp"
#include "overlays/controller/controller_verdicts.hpp"
#include "overlays/controller/runtime_status.hpp"
#include "overlays/delivery/sim_window_observer.hpp"

namespace zv::overlays {

inline constexpr std::uint64_t kDeliveryBudgetCapMs = 500;
inline constexpr auto kPostedStateLimit = std::chrono::seconds(1);
inline constexpr auto kOverlayHold = std::chrono::seconds(1);

// What is left of the state's stale-after limit once its age is taken off,
// capped at 500 ms; none when the state carries no timing.
std::optional<std::uint64_t> delivery_budget_ms(const std::optional<BridgeDelivery>& delivery);
bool bridge_state_fresh(const std::optional<BridgeDelivery>& delivery, std::chrono::nanoseconds since_posted);

using SimWindowObserve = std::function<SimWindowAnswer(core::SimulatorKind)>;

struct OverlayDecision {
    DecisionCategory category = DecisionCategory::NoState;
    std::string_view cause = "noState";
    // Where to show, with the decision to show.
    std::optional<SimWindowObservation> placement;
    // The window mode the observer reported, when it reported one.
    std::optional<SimWindowMode> window_mode;
};

// First match wins: a fence refused for safety, no state, an unverified
// fence, the bridge's phase, freshness, then the simulator's window.
OverlayDecision decide_overlay(const FenceAnswer& fence, const BridgeState* state, bool fresh,
                               const SimWindowObserve& observe);

// Causes that keep a shown overlay up for a second before it goes.
bool overlay_cause_held(std::string_view cause);
// Causes whose hide after the hold is a driver losing an overlay they could see.
bool overlay_cause_seen_by_driver(std::string_view cause);

OverlayRuntimeState overlay_status_state(bool active, bool hidden_by_request, DecisionCategory category,
                                         std::optional<BridgePhase> phase, bool window_failed);

// The session kind a status names: the scene's, else the frame's session type.
std::optional<readout::SceneSessionKind> overlay_status_session_kind(const BridgeState& state);

}  // namespace zv::overlays
