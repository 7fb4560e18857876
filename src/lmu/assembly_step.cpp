/*
 * Builds the session to store from one parsed file and the analysis of its laps. `kept` picks laps
 * by their index in the file, and its positions line up with the analysis, so each lap is joined
 * from two sources under two indices. Both arguments come by value, so samples and derived rows
 * are moved out of them. The setup snapshot and the file link follow once the laps are in place.
 */
#include "lmu/assembly_step.hpp"

#include <cstdint>
#include <utility>

#include "core/clock.hpp"
#include "core/simulator_kind.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::lmu {
namespace {

telemetry::ProcessedSession session_from_header(const LmuParsedFile& parsed) {
    // The reader fills only the facts a DuckDB file holds; the rest stay absent.
    telemetry::ProcessedSession session = files::session_from_facts(parsed.header);
    session.started_at = parsed.session_start;
    session.source_is_lmu = true;
    session.sample_rate_hz = kLmuSampleRateHz;
    session.source_file_kind = "duckdb";
    return session;
}

}  // namespace

LmuSessionAssembly assemble_lmu_session(LmuParsedFile parsed, std::span<const std::size_t> kept,
                                        LmuLapAnalysis analysis, const std::optional<std::string>& file_id,
                                        const std::optional<std::string>& file_session) {
    LmuSessionAssembly out;
    out.session = session_from_header(parsed);
    const LmuLapSplit& split = parsed.laps;
    telemetry::DerivedIntelligence& intelligence = analysis.intelligence;
    // `k` indexes the analysis and `i` the parsed file. With kept = {1, 3} the second pass has k =
    // 1 and i = 3. The analysis needs an input for each kept lap, and `i` must lie within the
    // split.
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept[k];
        const LapDetail& detail = split.details[i];
        telemetry::LapIntelligenceInput& in = analysis.inputs[k];
        telemetry::ProcessedLap lap;
        lap.lap_number = stored_lap_number(detail);
        lap.lap_time_ms = detail.lap_time_ms;
        lap.is_valid = detail.is_valid;
        // A lap past the end of the intelligence falls back to its own analysis.
        if (k < intelligence.laps.size()) {
            lap.summary = std::move(intelligence.laps[k].summary);
            lap.braking_zones = std::move(intelligence.laps[k].zones);
        } else {
            lap.summary = std::move(in.analysis.summary);
            lap.braking_zones = std::move(in.analysis.zones);
        }
        // Set after the summary is moved in, which would otherwise overwrite it.
        if (i < parsed.pit_contexts.size()) lap.summary.pit_context = parsed.pit_contexts[i];
        if (!in.analysis.sector_times.empty()) {
            lap.sector_times = telemetry::LapSectorTimes{std::move(in.analysis.sector_times)};
        }
        lap.corners = std::move(in.analysis.corners);
        lap.straights = std::move(in.analysis.straights);
        if (i < parsed.lap_chronologies.size()) lap.facts.chronology = parsed.lap_chronologies[i];
        lap.facts.track_coverage_pct = detail.track_coverage;
        lap.facts.official_lap_time_ms = split.official_ms[i];
        lap.facts.is_out_lap = detail.is_out_lap;
        lap.facts.is_in_lap = detail.is_in_lap;
        // The session owns the samples from here on.
        in.samples = {};
        lap.samples = std::move(parsed.laps.samples[i]);
        out.session.laps.push_back(std::move(lap));
        out.lap_details.push_back(detail);
    }
    out.session_corners = std::move(intelligence.track_template.corners);
    out.stints = std::move(intelligence.stints);
    out.stint_summaries = std::move(intelligence.stint_summaries);

    // Without a file row the id comes from the start time, so the same start gives the same id.
    std::string run_id =
        file_id ? *file_id : "prepared:lmu:" + core::format_rfc3339_utc_millis(parsed.session_start);
    out.session.setup_snapshot =
        files::stored_setup_snapshot(parsed.car_setup, std::move(run_id), parsed.session_start);
    // Has to follow the assignment above, which replaces the whole snapshot.
    out.session.setup_snapshot->channel = "duckdb";
    out.session.source_file_id = file_id;
    out.session.previous_session_id = file_session;
    // The reference counts the kept laps, not all the laps of the file.
    if (file_id) {
        out.session.file_ref = telemetry::TelemetryFileRef{
            core::SimulatorKind::lmu, *file_id, static_cast<std::uint32_t>(out.lap_details.size()), file_session};
    }
    return out;
}

}  // namespace zv::lmu
