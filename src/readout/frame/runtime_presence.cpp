/*
 * Works out how much of the overlay a frame presents from where the car is, and logs the answer
 * when it changes. A live frame is reduced to a driving state; the decision combines that state
 * with the programme card's plan or, without one, the session type. When it settles on less than
 * everything it also moves the card from waiting to decided, which ends further decisions on that
 * card. The caller keeps the last presence between frames, so a steady state stays out of the log.
 */
#include "readout/frame/runtime_presence.hpp"

#include "core/log.hpp"
#include "live/car_place.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::readout {

std::string_view driving_state_text(DrivingState state) {
    switch (state) {
        case DrivingState::on_track: return "onTrack";
        case DrivingState::garage: return "garage";
        case DrivingState::pit_stall: return "pitStall";
        case DrivingState::sim_closed: return "simClosed";
        case DrivingState::live_off: return "liveOff";
        case DrivingState::unknown: return "unknown";
    }
    return "unknown";
}

std::string_view overlay_presence_text(OverlayPresence presence) {
    switch (presence) {
        case OverlayPresence::everything: return "everything";
        case OverlayPresence::programme_only: return "programmeOnly";
        case OverlayPresence::nothing: return "nothing";
    }
    return "everything";
}

// Yields only garage, on_track or unknown; the other states reach the decision below only when a
// caller passes them itself.
DrivingState driving_state_of(const live::LiveFrame& frame) {
    switch (live::car_place_of(frame)) {
        case live::CarPlace::garage: return DrivingState::garage;
        case live::CarPlace::pit_stall:
        case live::CarPlace::on_track: return DrivingState::on_track;
        case live::CarPlace::unknown: break;
    }
    return DrivingState::unknown;
}

std::optional<PresenceDecision> decide_overlay_presence(std::optional<DrivingState> driving, ProgrammeCardBlock& card,
                                                        live::SessionKindTag session_type) {
    if (card.state != ProgrammeCardState::waiting) return std::nullopt;
    PresenceDecision decision;
    decision.driving = driving;
    decision.session = card.plan ? std::optional(card.plan->phase) : scene_session_kind(session_type);
    // These states keep the default presence and leave the card waiting, so a later call can still
    // decide.
    if (!driving || *driving == DrivingState::on_track || *driving == DrivingState::live_off ||
        *driving == DrivingState::unknown) {
        return decision;
    }
    if (*driving == DrivingState::garage) {
        decision.presence = OverlayPresence::nothing;
        card.state = ProgrammeCardState::decided;
        return decision;
    }
    // The car stands in its stall, or the simulator is closed: a practice or
    // qualifying programme is what is left to look at.
    if (!card.plan) {
        const std::optional<SessionPhase> phase = scene_session_kind(session_type);
        // A race, or a session type without a phase, keeps everything shown and the card waiting.
        if (phase && *phase != SessionPhase::Race) {
            decision.presence = OverlayPresence::programme_only;
            card.state = ProgrammeCardState::decided;
        }
        return decision;
    }
    // The plan's phase outranks the session type: a practice plan gives programme_only even where
    // the session type maps to a race.
    if (card.plan->phase == SessionPhase::Practice || card.plan->phase == SessionPhase::Qualify) {
        decision.presence = OverlayPresence::programme_only;
        card.state = ProgrammeCardState::decided;
    }
    return decision;
}

void note_overlay_presence(std::optional<OverlayPresence>& last, const PresenceDecision& decision) {
    // A first decision of everything is therefore silent, while a first decision of nothing logs a
    // change from everything.
    const OverlayPresence before = last.value_or(OverlayPresence::everything);
    last = decision.presence;
    if (before == decision.presence) return;
    core::log::event(core::log::logger<"overlays::runtime">(), core::log::Level::info, "overlay presence changed",
                     {{"from", overlay_presence_text(before)},
                      {"to", overlay_presence_text(decision.presence)},
                      {"driving", decision.driving ? driving_state_text(*decision.driving) : std::string_view("none")},
                      {"session", decision.session ? scene_session_kind_text(*decision.session) : std::string_view("none")}});
}

}  // namespace zv::readout
