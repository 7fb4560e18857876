#pragma once

// The session programme card of one overlay frame: the running programme's
// view as the kernel's engine gives it, converted into the card's record,
// with the phase of the session it was planned for, and the card's state
// while the frame decides which widgets are present.

#include <cstdint>
#include <optional>

#include "live/frame.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/frame/widget_data_records.hpp"
#include "programme_model/view.hpp"

namespace zv::readout {

// A session's phase is the kind scenes are assigned to.
using SessionPhase = SceneSessionKind;

// The running programme as the card shows it, and the phase its plan was made for.
struct ProgrammePlanView {
    ProgrammeView view;
    SessionPhase phase = SessionPhase::Practice;
};

// A programme plans a practice or a qualifying session.
ProgrammePlanView programme_plan_view(const programme_model::ProgrammeObjectiveView& view);

// `waiting` until the frame's presence is decided; `unavailable` for a frame
// built for no session, or once the frame's own lease ran out.
enum class ProgrammeCardState : std::uint8_t { waiting, decided, unavailable };

struct ProgrammeCardBlock {
    ProgrammeCardState state = ProgrammeCardState::unavailable;
    // None while no programme runs.
    std::optional<ProgrammePlanView> plan;
};

// The card's widget data: the programme's view with the lap being driven
// (`frame` is the live frame the step read; null leaves the lap out). None
// without a programme, or when its view breaks the card's contract: the card
// is hidden rather than shown wrong.
std::optional<SessionProgramData> programme_card_data(const ProgrammeCardBlock& card, const live::LiveFrame* frame);

}  // namespace zv::readout
