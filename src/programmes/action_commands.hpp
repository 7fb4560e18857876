#pragma once

// The actions on the running programme (repeat, skip, resume, deactivate),
// from the front end and from held controller buttons, and the change event
// that tells the front end to read the programme status again.

#include "programmes/commands.hpp"
#include "kernel/programme/program_actions.hpp"
#include "observation/live_service.hpp"
#include "programmes/program_buttons.hpp"
#include "programmes/programme_controller.hpp"
#include "programmes/programme_error.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace zv::programmes {

enum class ProgrammeChangeReason : std::uint8_t { activated, deactivated, action, stint_closed, suggestion, dismissed };

// Emits "divuved-program-changed" {"reason"}; the activation, the
// deactivation and a stored stint first drop the race list's copy, and the
// activation and the deactivation wake the button listener. Failures are
// logged, never returned.
void emit_programme_change(ProgrammeServices& services, ProgrammeChangeReason reason);

// A stint result was stored: the suggestions looked up before it and the
// race list's copy may no longer hold, and the front end reads the
// programme again ("stintClosed").
void programme_result_stored(ProgrammeServices& services);

// Under the controller lock, then the kernel's: the engine's action and the
// hand-over of what it closed to the result writer. Whether it changed.
std::expected<bool, ProgrammeError> apply_programme_action(ProgrammeController& controller,
                                                           observation::LiveService* live,
                                                           kernel::StageAction action);

// Installs no programme in the kernel and forgets the active one; whether one was active.
std::expected<bool, ProgrammeError> deactivate_programme(ProgrammeServices& services,
                                                         ProgrammeController& controller);

// The button listener's two operations on the programme side.
bool held_button_programme_active(ProgrammeServices& services);
HeldButtonOutcome held_button_act(ProgrammeServices& services, ProgrammeButtonAction action);

}  // namespace zv::programmes
