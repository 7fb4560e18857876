#pragma once

// What the driver asks of the running programme, done on the kernel's run
// state: run the current stint again, skip it, or open the stint that waits.
// A stint that is open closes first (its result is stored like any other);
// the engine's own verdict of that close does not decide which stage comes
// next, the action does. Every call runs with the kernel lock held.

#include <cstdint>

#include "kernel/programme/program_run.hpp"

namespace zv::kernel {

// The codes are those of the programme action the front end and the buttons send.
enum class StageAction : std::uint8_t { repeat = 0, skip = 1, resume = 2 };

// Whether the programme changed. A programme held (paused or suspended)
// takes no action.
bool act_on_programme_run(ProgrammeRunState& run, StageAction action);

}  // namespace zv::kernel
