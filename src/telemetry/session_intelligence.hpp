#pragma once

// What only the laps of a whole session show together: the track template,
// the enriched zones and summaries of every lap, and the stints.

#include <optional>
#include <span>
#include <vector>

#include "telemetry/stint_records.hpp"
#include "telemetry/stints.hpp"
#include "telemetry/track_template.hpp"
#include "telemetry/zone_enrichment.hpp"

namespace zv::telemetry {

struct DerivedIntelligence {
    TrackTemplate track_template;
    std::vector<EnrichedLap> laps;  // one per input lap, in input order
    std::vector<Stint> stints;
    std::vector<StintSummary> stint_summaries;  // one per stint

    bool operator==(const DerivedIntelligence&) const = default;
};

// Runs over the session's laps in session order; the zones of `laps` are
// enriched in place. Total: empty or degenerate input gives empty lists.
DerivedIntelligence run_session_intelligence(std::span<LapIntelligenceInput> laps,
                                             std::optional<double> track_length_km);

}  // namespace zv::telemetry
