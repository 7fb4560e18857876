#pragma once

// The live demand owner's work: once a second it starts live observation while
// another part of the program wants live data (the service's live demand flag)
// and stops the observation it started itself once nobody does. Observation
// that someone else started is never stopped here. The overlays' own demand
// and the simulator in front join the plan with the overlay controller and
// the simulator-window observer.

#include <memory>
#include <optional>
#include <string>

#include "live_host/live_service.hpp"

namespace zv::live_host {

// Kept between passes by the owner's thread alone.
struct DemandOwnerMemory {
    bool started_live = false;
    std::optional<std::string> last_failure;  // the reason last logged
};

void run_demand_pass(LiveService& service, DemandOwnerMemory& memory);

// The thread body: a pass, then a wait of a second (or until woken), until
// stopped. It holds the service weakly, so the service's owners decide its life.
void run_live_demand_owner(const std::weak_ptr<LiveService>& service, LiveDemandOwner& owner);

}  // namespace zv::live_host
