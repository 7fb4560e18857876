#pragma once

// Which widgets a frame presents, and why: everything while the driver is
// out on track (or where the car is is not known), nothing in the garage,
// and only the programme card while the car stands where a practice or
// qualifying programme is what the driver looks at.

#include <cstdint>
#include <optional>
#include <string_view>

#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "readout/frame/runtime_programme.hpp"

namespace zv::readout {

enum class DrivingState : std::uint8_t { on_track, garage, pit_stall, sim_closed, live_off, unknown };
enum class OverlayPresence : std::uint8_t { everything, programme_only, nothing };

std::string_view driving_state_text(DrivingState state);
std::string_view overlay_presence_text(OverlayPresence presence);

// The driving state a frame shows: a car in its pit stall counts as on track
// here, since the frame alone cannot tell a stop from the start of a run.
DrivingState driving_state_of(const live::LiveFrame& frame);

struct PresenceDecision {
    OverlayPresence presence = OverlayPresence::everything;
    std::optional<DrivingState> driving;
    // The programme's phase, else the session's.
    std::optional<SessionPhase> session;
};

// Decides while `card` waits, and takes it out of waiting once the decision
// no longer depends on it; none when the card does not wait. `driving` is
// none without a live observation.
std::optional<PresenceDecision> decide_overlay_presence(std::optional<DrivingState> driving, ProgrammeCardBlock& card,
                                                        live::SessionKindTag session_type);

// Keeps the decision in `last` and logs it when it differs from the one
// kept (none counts as everything).
void note_overlay_presence(std::optional<OverlayPresence>& last, const PresenceDecision& decision);

}  // namespace zv::readout
