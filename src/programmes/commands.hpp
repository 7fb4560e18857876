#pragma once

// The programmes' IPC commands on the services they need: read the button
// bindings view, and set or clear one slot.

#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/front_end.hpp"
#include "programmes/programme_controller.hpp"

#include <span>

namespace zv::programmes {

// Loaded by the live host's start or by the first programme command, whichever comes first.
struct ProgrammeServices {
    ipc::Slot<ProgrammeBindingsState> bindings;
    ipc::Slot<ProgrammeButtonListener> button_listener;
    ipc::Slot<ProgrammeFrontEnd> front_end;
    ipc::Slot<ProgrammeController> controller;
};

// Their rows, for the application's command table.
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_command_rows();

}  // namespace zv::programmes
