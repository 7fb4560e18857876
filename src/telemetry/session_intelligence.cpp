/*
 * Runs the session-wide steps in the order they depend on each other: the track template comes
 * from all laps before any lap is enriched against it, and the stints are built before they are
 * summarised.
 */
#include "telemetry/session_intelligence.hpp"

#include "core/log_fmt.hpp"

namespace zv::telemetry {

DerivedIntelligence run_session_intelligence(std::span<LapIntelligenceInput> laps,
                                             std::optional<double> track_length_km) {
    DerivedIntelligence out;
    out.track_template = build_track_template(laps, template_epsilon(track_length_km));
    out.laps.reserve(laps.size());
    for (auto& lap : laps) out.laps.push_back(enrich_lap(lap, out.track_template));
    core::log::target("telemetry::session_intelligence")
        ->info("[intelligence] L2+L3 complete: {} laps enriched", laps.size());
    out.stints = build_stints(laps);
    out.stint_summaries = summarize_stints(laps, out.stints);
    return out;
}

}  // namespace zv::telemetry
