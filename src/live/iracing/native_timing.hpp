#pragma once

// The steward's native readings of iRacing frames. iRacing publishes the
// session time, the lap number, the running lap timer, the completed-lap count
// and the last lap's time; it publishes no lap-invalid flag, track-limit
// count, count-lap flag or withheld time, so those readings stay unavailable.
// The lap start is derived (session time less the running timer) and held for
// the lap, so that the steward sees one start per lap rather than one that
// moves with the timer's rounding; the start of the lap before is kept as the
// start the completed-lap report describes.

#include <cstdint>
#include <optional>

#include "live/frame.hpp"
#include "live/iracing/decode.hpp"
#include "live/iracing/roster.hpp"

namespace zv::live::iracing {

// A derived start that moves by more than this within one lap is taken anew
// (the timer was reset, or it lagged the lap counter at the line).
inline constexpr double kLapStartTolerance = 0.05;

class IracingNativeTiming {
public:
    // The block of one decoded frame, `info` the session info it was decoded with.
    NativeTimingBlock observe(const CoreValues& core, const IracingSessionInfo& info);
    // Forgets every lap; a new connection starts afresh.
    void reset() { *this = {}; }

private:
    struct HeldStart {
        std::int32_t lap = 0;
        double start = 0.0;
        double seen_at = 0.0;
    };
    struct Report {
        ChannelCheck completed;
        ChannelCheck last_lap_time;
        std::optional<double> start;

        bool operator==(const Report&) const = default;
    };

    std::optional<double> lap_start(const CoreValues& core);

    std::optional<HeldStart> held_;
    std::optional<double> previous_start_;
    std::optional<Report> last_report_;
};

}  // namespace zv::live::iracing
