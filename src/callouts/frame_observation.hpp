#pragma once

// The core of the call-out tick's live record, read from the frame the
// overlay bridge committed: which session it is, where the car is, the laps,
// the pedals, the lap time estimate, the completed lap the lap-time family
// announces and what the calm test reads. The family inputs of the flags, the
// pit lane, the race order, the session and the programme are filled beside it.

#include <cstdint>
#include <memory>
#include <optional>

#include "callouts/triggers.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::callouts {

// What the record keeps between ticks: the session its laps belong to, with
// the lap list and session marker handed out for it, the best lap of the
// session, and the newest completed lap with the instant it was first seen.
struct FrameObservationMemory {
    struct SeenLap {
        std::uint32_t ordinal = 0;
        std::uint64_t first_seen_ms = 0;
        // None for the lap already closed when the session was first seen:
        // it is not news.
        std::shared_ptr<const CompletedLapRecord> record;
        std::shared_ptr<LapSpeakingPermit> permit;
    };
    std::optional<CalloutSessionIdentity> session;
    std::shared_ptr<const LapListRecord> lap_list;
    std::shared_ptr<SessionMarker> session_marker;
    std::optional<std::uint32_t> best_lap_ms;
    std::optional<SeenLap> lap;
};

// The session type call-outs are admitted for: the kind the scene was chosen
// for, else the live session's kind (qualifying 1, race 2, anything else 0).
std::uint8_t callout_session_type(const readout::CommittedFrame& frame);

// The record of a frame with a live frame; `now_ms` is the scheduler's clock.
TriggerContext observe_callout_frame(const readout::CommittedFrame& frame, std::uint64_t now_ms,
                                     FrameObservationMemory& memory);

}  // namespace zv::callouts
