#pragma once

// What the calm test reads of a tick: the zones of the lap and the figures of
// the coaching record beside the pedals (`calm`).

#include <cstdint>
#include <optional>
#include <vector>

namespace zv::callouts {

// A zone of the lap as lap-distance fractions; an end below the start wraps
// past the start line.
struct TrackZone {
    double start = 0.0;
    double end = 0.0;
};

// What the calm test reads of the coaching record beside the pedals: the
// zones, the reference's track length and lap time, and the two pace figures.
struct CoachingFigures {
    std::vector<TrackZone> zones;
    std::optional<double> track_length_m;
    std::optional<std::uint32_t> reference_lap_ms;
    std::optional<double> pace_estimate_s;
    std::optional<double> second_lap_time_s;
};

// The tick's inputs for the calm test; the pedals and the lap fraction are
// the context's own fields.
struct CalmInputs {
    std::optional<double> steering;  // only its absolute value is compared
    std::optional<CoachingFigures> coaching;
};

}  // namespace zv::callouts
