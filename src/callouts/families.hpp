#pragma once

// Every trigger family in its slot, and the scheduler the program runs with.

#include <memory>

#include "callouts/scheduler.hpp"
#include "core/clock.hpp"

namespace zv::callouts {

// Fills every slot a family exists for.
void install_callout_families(TriggerState& state);

// The program's scheduler: the default settings, the passes the program runs
// with, no voice side, and every family installed.
std::unique_ptr<CalloutScheduler> make_program_scheduler(std::shared_ptr<const core::Clock> clock);

}  // namespace zv::callouts
