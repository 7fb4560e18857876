#pragma once

// Zone enrichment: ties each braking zone of a lap to the track template,
// splits it into its phases, lists the events inside it, and completes the
// lap summary with the values that need the template and the enriched zones.

#include <vector>

#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/track_template.hpp"

namespace zv::telemetry {

struct EnrichedLap {
    LapSummary summary;
    std::vector<BrakingZone> zones;

    bool operator==(const EnrichedLap&) const = default;
};

// Rewrites the zones of `lap.analysis` in place and returns the completed
// summary with a copy of those zones. A template without valid laps leaves
// every zone unclassified.
EnrichedLap enrich_lap(LapIntelligenceInput& lap, const TrackTemplate& track_template);

}  // namespace zv::telemetry
