/*
 * Each pass reads the demand, the simulator in front and one snapshot of the live state, turns
 * them into a short list of steps and runs these in order. The memory carried between passes
 * decides what the next plan holds: whether the overlays still need arming, and whether the
 * running observation is the owner's to stop. A failed step ends its pass, and the next pass plans
 * afresh.
 */
#include "observation/demand_pass.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include "core/log_fmt.hpp"
#include "observation/live_commands.hpp"

namespace zv::observation {

namespace {

using core::log::logger;
using core::SimulatorKind;

struct Select {
    SimulatorKind simulator;
};
struct Start {};
struct Stop {};
struct Arm {};
using Step = std::variant<Select, Start, Stop, Arm>;

std::string step_name(const Step& step) {
    if (const auto* select = std::get_if<Select>(&step)) {
        return select->simulator == SimulatorKind::iracing ? "Select(Iracing)" : "Select(Lmu)";
    }
    if (std::holds_alternative<Start>(step)) return "Start";
    if (std::holds_alternative<Stop>(step)) return "Stop";
    return "Arm";
}

// Only a change of reason is logged, so a step that fails the same way every second gives one
// line. A step that succeeds clears the reason, after which the same failure is logged again.
void note_failure(DemandOwnerMemory& memory, std::string_view reason, std::string_view step) {
    if (memory.last_failure == reason) return;
    core::log::event(logger<"overlays::live_owner::windows_owner">(), core::log::Level::warn,
                     "Live demand owner step failed", {{"reason", reason}, {"step", step}});
    memory.last_failure = std::string(reason);
}

struct LiveState {
    bool running = false;
    SimulatorKind source = SimulatorKind::iracing;
    std::uint64_t generation = 0;
};

std::optional<LiveState> read_live_state(LiveService& service) {
    auto runtime = service.runtime().lock();
    if (runtime.poisoned()) return std::nullopt;
    return LiveState{(*runtime)->has_worker(), (*runtime)->selected_source(), (*runtime)->generation()};
}

// An unreadable runtime gives 0 here, where read_live_state gives none.
std::uint64_t live_generation(LiveService& service) {
    const auto state = read_live_state(service);
    return state ? state->generation : 0;
}

// Example: live stopped on iRacing, LMU in front, overlays wanted and not yet armed gives Select,
// Start, Arm. With live already running on LMU the same demand gives Arm alone. The service's
// demand flag by itself can select and start, but never arms.
std::vector<Step> plan(const LiveState& live, std::optional<SimulatorKind> in_front, bool wanted, bool demanded,
                       const DemandOwnerMemory& memory) {
    std::vector<Step> steps;
    const bool arm = wanted && !memory.armed_by_owner;
    if (wanted || demanded) {
        if (in_front && *in_front != live.source) {
            steps.push_back(Select{*in_front});
            if (!live.running) steps.push_back(Start{});
        } else if (!live.running) {
            steps.push_back(Start{});
        }
        if (arm) steps.push_back(Arm{});
    } else if (live.running && memory.started_generation == live.generation) {
        // Reached only when nobody wants live data. With a recorded generation of 4 and a live one
        // of 5, or with none recorded, the observation is not the owner's and keeps running.
        steps.push_back(Stop{});
    }
    return steps;
}

// The reason of a failed step, none when it succeeded.
std::optional<std::string_view> run_step(LiveService& service, const DemandOwnerInputs& inputs, bool wanted,
                                         DemandOwnerMemory& memory, const Step& step) {
    const OverlayDemand& overlays = inputs.overlays;
    if (const auto* select = std::get_if<Select>(&step)) {
        // A restart of the owner's own observation stays the owner's.
        const bool owned = memory.started_generation == live_generation(service);
        if (overlays.hide_until_live_restart) overlays.hide_until_live_restart();
        if (!apply_live_source(service, select->simulator)) return "select_source";
        // Ownership was read before the switch because the switch may change the generation.
        // Without recording the new one, plan would no longer see the observation as the owner's
        // and would leave it running after the demand ends.
        if (owned) memory.started_generation = live_generation(service);
        if (wanted && overlays.rearm_after_live_restart) overlays.rearm_after_live_restart();
    } else if (std::holds_alternative<Start>(step)) {
        if (!apply_live_enabled(service, true)) return "start";
        memory.started_generation = live_generation(service);
        if (wanted && overlays.rearm_after_live_restart) overlays.rearm_after_live_restart();
    } else if (std::holds_alternative<Stop>(step)) {
        if (overlays.hide_until_live_restart) overlays.hide_until_live_restart();
        if (!apply_live_enabled(service, false)) return "stop";
        // Forgotten only after a successful stop, so that a failed one is planned again on the
        // next pass.
        memory.started_generation.reset();
    } else {
        // A missing arm callback counts as no overlay host. Either failure leaves armed_by_owner
        // false, so the next pass with overlays wanted tries again.
        const OverlayArm armed = overlays.arm ? overlays.arm() : OverlayArm::NoOverlayHost;
        if (armed == OverlayArm::NoOverlayHost) return "no_overlay_host";
        if (armed == OverlayArm::Refused) return "arm";
        memory.armed_by_owner = true;
    }
    return std::nullopt;
}

}  // namespace

void run_demand_pass(LiveService& service, const DemandOwnerInputs& inputs, DemandOwnerMemory& memory) {
    service.scene_sharing_mark()->store(0, std::memory_order_release);
    const bool wanted = inputs.overlays.wanted && inputs.overlays.wanted();
    const bool demanded = service.live_demand()->load(std::memory_order_acquire);
    const std::optional<SimulatorKind> in_front = inputs.foreground ? inputs.foreground() : std::nullopt;
    const std::optional<LiveState> live = read_live_state(service);
    if (!live) return;
    // Ends the current arming, so the overlays are armed again when they are next wanted.
    if (!wanted) memory.armed_by_owner = false;
    for (const Step& step : plan(*live, in_front, wanted, demanded, memory)) {
        // Later steps rely on earlier ones: after a failed Start, Arm is not tried in this pass.
        if (const auto failed = run_step(service, inputs, wanted, memory, step)) {
            return note_failure(memory, *failed, step_name(step));
        }
        memory.last_failure.reset();
    }
}

void run_live_demand_owner(const std::weak_ptr<LiveService>& service, LiveDemandOwner& owner,
                           const DemandOwnerInputs& inputs) {
    DemandOwnerMemory memory;
    while (!owner.stop_requested()) {
        // The strong reference lasts for the pass only and is gone before the wait, so a sleeping
        // owner does not keep the service alive.
        if (auto held = service.lock()) {
            run_demand_pass(*held, inputs, memory);
        } else {
            return;
        }
        owner.wait(std::chrono::seconds(1));
    }
    if (auto held = service.lock()) held->scene_sharing_mark()->store(0, std::memory_order_release);
}

}  // namespace zv::observation
