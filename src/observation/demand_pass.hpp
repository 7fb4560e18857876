#pragma once

// The live demand owner's work: once a second it reconciles who wants live
// data (the overlays while they are switched on, or the service's live demand
// flag), which simulator is in front, and what live observation is doing. It
// selects the source of the simulator in front, starts observation when
// needed, arms the overlays once per demand, and stops only the observation
// it started itself: a start that the driver has since replaced by one of
// their own (live switched off and on) is no longer the owner's to stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/simulator_kind.hpp"
#include "observation/live_service.hpp"

namespace zv::observation {

enum class OverlayArm : std::uint8_t { Armed, Refused, NoOverlayHost };

// What the owner asks of the overlays; the application fills it from the
// scene store and the overlay controller.
struct OverlayDemand {
    // The scene document is readable, its overlays switch is on and the overlay service runs.
    std::function<bool()> wanted;
    std::function<OverlayArm()> arm;
    std::function<void()> hide_until_live_restart;
    std::function<void()> rearm_after_live_restart;
};

// The simulator whose window is in front, none when no simulator's is; the
// simulator-window observer answers it. Left empty, no simulator is known to
// be in front and the source is never changed.
using ForegroundSimulator = std::function<std::optional<core::SimulatorKind>()>;

struct DemandOwnerInputs {
    OverlayDemand overlays;
    ForegroundSimulator foreground;
};

// Kept between passes by the owner's thread alone.
struct DemandOwnerMemory {
    // The live generation of the owner's own start, while it is the running one.
    std::optional<std::uint64_t> started_generation;
    // The overlays were armed for the current demand.
    bool armed_by_owner = false;
    std::optional<std::string> last_failure;  // the reason last logged
};

void run_demand_pass(LiveService& service, const DemandOwnerInputs& inputs, DemandOwnerMemory& memory);

// The thread body: a pass, then a wait of a second (or until woken), until
// stopped. It holds the service weakly, so the service's owners decide its life.
void run_live_demand_owner(const std::weak_ptr<LiveService>& service, LiveDemandOwner& owner,
                           const DemandOwnerInputs& inputs);

}  // namespace zv::observation
