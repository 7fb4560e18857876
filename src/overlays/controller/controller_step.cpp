/*
 * Decides, from values handed in and without keeping anything between calls, whether the overlays
 * may be placed over the simulator's window. A delivery's timing becomes a budget, the budget a
 * freshness answer, and that answer is a parameter of the decision, which yields a category and a
 * cause. The category maps to a status state, while the two predicates match the cause as text, so
 * renaming a cause means changing both sides.
 */
#include "overlays/controller/controller_step.hpp"

#include <algorithm>

namespace zv::overlays {

std::optional<std::uint64_t> delivery_budget_ms(const std::optional<BridgeDelivery>& delivery) {
    if (!delivery || delivery->untimed) return std::nullopt;
    // Comparing first keeps the unsigned subtraction from wrapping: a limit of 600 with an age of
    // 700 leaves 0. A limit of 2000 with an age of 300 leaves 1700, which the cap cuts to 500.
    const std::uint64_t left = delivery->stale_after_ms > delivery->age_ms ? delivery->stale_after_ms - delivery->age_ms : 0;
    return std::min(left, kDeliveryBudgetCapMs);
}

bool bridge_state_fresh(const std::optional<BridgeDelivery>& delivery, std::chrono::nanoseconds since_posted) {
    const auto budget = delivery_budget_ms(delivery);
    if (!budget) return false;
    // The budget is at most 500 ms, so it is the tighter bound as long as the cap stays under the
    // one-second limit.
    return since_posted < kPostedStateLimit && since_posted <= std::chrono::milliseconds(*budget);
}

OverlayDecision decide_overlay(const FenceAnswer& fence, const BridgeState* state, bool fresh,
                               const SimWindowObserve& observe) {
    if (fence.verdict == FenceVerdict::RefusedForSafety) return {DecisionCategory::Fence, fence.name, {}, {}};
    // Has to stay above the checks that dereference `state`.
    if (!state) return {DecisionCategory::NoState, "noState", {}, {}};
    if (fence.verdict == FenceVerdict::Unverified) return {DecisionCategory::Fence, "unverified", {}, {}};
    if (state->phase == BridgePhase::not_in_car) return {DecisionCategory::Bridge, "notInCar", {}, {}};
    if (state->phase != BridgePhase::ready) return {DecisionCategory::Bridge, "runtime", {}, {}};
    // Tested after the phase, so an old delivery from a driver out of the car reports notInCar,
    // not staleDelivery.
    if (!fresh) return {DecisionCategory::Bridge, "staleDelivery", {}, {}};
    if (!observe || !state->sim) return {DecisionCategory::Failure, "observer", {}, {}};
    const SimWindowAnswer answer = observe(*state->sim);
    if (!answer) return {DecisionCategory::Failure, "observer", {}, {}};
    // An empty answer has already failed above; one that holds something other than an observation
    // means the simulator is in the background.
    const auto* observation = std::get_if<SimWindowObservation>(&*answer);
    if (!observation) return {DecisionCategory::Background, "foreground", {}, {}};
    if (observation->sim != *state->sim || observation->displayMode == SimWindowMode::FullscreenUnverified) {
        return {DecisionCategory::Qualification, "displayMode", {}, observation->displayMode};
    }
    return {DecisionCategory::Shown, "", *observation, observation->displayMode};
}

bool overlay_cause_held(std::string_view cause) {
    return cause == "unverified" || cause == "notInCar" || cause == "staleDelivery" || cause == "foreground" ||
           cause == "observer";
}

bool overlay_cause_seen_by_driver(std::string_view cause) {
    return cause == "frame" || cause == "observer" || cause == "unverified" || cause == "staleDelivery";
}

OverlayRuntimeState overlay_status_state(bool active, bool hidden_by_request, DecisionCategory category,
                                         std::optional<BridgePhase> phase, bool window_failed) {
    if (!active) return hidden_by_request ? OverlayRuntimeState::HiddenEmergency : OverlayRuntimeState::Disabled;
    switch (category) {
        case DecisionCategory::Bridge:
            // A ready phase comes with the Bridge category when decide_overlay found the delivery
            // stale, which is why it counts as stalled.
            if (phase == BridgePhase::live_stalled || phase == BridgePhase::sim_stalled || phase == BridgePhase::ready) {
                return OverlayRuntimeState::BridgeStalled;
            }
            return phase == BridgePhase::not_in_car ? OverlayRuntimeState::WaitingForCar : OverlayRuntimeState::WaitingForSim;
        case DecisionCategory::Background: return OverlayRuntimeState::SimInBackground;
        case DecisionCategory::Qualification: return OverlayRuntimeState::PendingQualification;
        case DecisionCategory::Shown: return window_failed ? OverlayRuntimeState::Error : OverlayRuntimeState::Visible;
        case DecisionCategory::Failure: return OverlayRuntimeState::Error;
        // None, Fence and NoState end here.
        default: return OverlayRuntimeState::WaitingForSim;
    }
}

std::optional<readout::SceneSessionKind> overlay_status_session_kind(const BridgeState& state) {
    // With a scene id the committed result alone decides; the delivery's session type is read only
    // without one.
    if (state.scene_id) {
        if (state.committed.result.scene) return state.committed.result.scene->session_kind;
        return state.committed.result.session_kind;
    }
    if (!state.delivery) return std::nullopt;
    switch (state.delivery->session_type) {
        case live::SessionKindTag::qualifying: return readout::SceneSessionKind::Qualify;
        case live::SessionKindTag::race: return readout::SceneSessionKind::Race;
        case live::SessionKindTag::unknown: return std::nullopt;
        default: return readout::SceneSessionKind::Practice;
    }
}

}  // namespace zv::overlays
