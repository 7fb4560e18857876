#pragma once

// What the lap-time family reads of a tick: the newest completed lap with its
// speaking permit, the lap number, the lap list and the session marker
// (`lap_time_speech`).

#include <cstdint>
#include <memory>
#include <optional>

#include "callouts/payload.hpp"

namespace zv::callouts {

// The newest completed lap as the tick reads it.
struct CompletedLapReading {
    std::shared_ptr<const CompletedLapRecord> record;
    std::shared_ptr<LapSpeakingPermit> permit;
    std::uint64_t age_ms = 0;             // since the reading was taken
    std::uint64_t since_completed_ms = 0;  // since the lap was completed
};

// The lap-time family's part of the tick's context.
struct LapTimeInputs {
    std::optional<CompletedLapReading> completed_lap;
    std::optional<std::uint32_t> lap_number;  // the tick's own lap number, when known
    std::shared_ptr<const LapListRecord> lap_list;
    std::shared_ptr<const SessionMarker> session_marker;
};

}  // namespace zv::callouts
