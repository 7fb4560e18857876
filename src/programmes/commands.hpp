#pragma once

// The programmes' IPC commands on the services they need: read the button
// bindings view, and set or clear one slot.

#include "core/event_emitter.hpp"
#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/programme_controller.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace zv::programmes {

// What the commands take of the desktop side: the application data folder,
// asked when the bindings are first loaded, and the events to the front end.
struct ProgrammeFrontEnd {
    std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
    core::EventEmitter emit;
};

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
