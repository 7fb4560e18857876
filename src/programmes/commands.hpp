#pragma once

// The programmes' IPC commands on the services they need: read the button
// bindings view, set or clear one slot, preview a plan, and dismiss a
// suggested preparation.

#include "core/async.hpp"
#include "ipc/command_row.hpp"
#include "ipc/slot.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/front_end.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_error.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>

namespace zv::programmes {

// What the programme commands read of live observation, given by the application.
struct ProgrammeLiveSide {
    // The key of the live session the driver is in: empty without live
    // observation or a session; "programLiveBusy" while the live state stays locked.
    std::function<core::async::Task<std::expected<std::string, ProgrammeError>>()> session_key;
};

// The slots are loaded by the live host's start or by the first programme
// command, whichever comes first; the live side is given when the services are made.
struct ProgrammeServices {
    explicit ProgrammeServices(ProgrammeLiveSide live_side) : live(std::move(live_side)) {}

    ipc::Slot<ProgrammeBindingsState> bindings;
    ipc::Slot<ProgrammeButtonListener> button_listener;
    ipc::Slot<ProgrammeFrontEnd> front_end;
    ipc::Slot<ProgrammeController> controller;
    const ProgrammeLiveSide live;
};

// Their rows, for the application's command table.
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_command_rows();
std::span<const ipc::CommandRowOf<ProgrammeServices>> programme_suggestion_command_rows();

}  // namespace zv::programmes
