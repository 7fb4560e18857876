#include "telemetry/historical_lap.hpp"

#include "core/json.hpp"

#include <algorithm>

namespace zv::telemetry {

namespace {

// Writes the separator and the key of the next member.
void key(std::string& out, std::string_view name) {
    if (out.back() != '{') out.push_back(',');
    core::append_json_string(out, name);
    out.push_back(':');
}

void optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    key(out, name);
    if (value) {
        core::append_json_string(out, *value);
    } else {
        out += "null";
    }
}

void optional_integer(std::string& out, std::string_view name, const std::optional<std::int64_t>& value) {
    key(out, name);
    out += value ? std::to_string(*value) : "null";
}

void optional_flag(std::string& out, std::string_view name, const std::optional<bool>& value) {
    key(out, name);
    out += value ? (*value ? "true" : "false") : "null";
}

bool is_lap_time(const std::optional<std::int64_t>& ms) {
    return !ms || (*ms >= 1 && *ms <= kMaxHistoricalLapTimeMs);
}

}  // namespace

std::string_view version_evidence_text(VersionEvidence evidence) {
    return evidence == VersionEvidence::explicit_v2 ? "explicitV2" : "implicitV2DefaultUncertain";
}

std::string historical_lap_to_json(const HistoricalLapDto& lap) {
    std::string out = "{";
    key(out, "lapId");
    core::append_json_string(out, lap.lap_id.to_string());
    optional_text(out, "compressedSha256", lap.compressed_sha256);
    optional_text(out, "decodedSha256", lap.decoded_sha256);
    key(out, "versionEvidence");
    if (lap.version_evidence) {
        core::append_json_string(out, version_evidence_text(*lap.version_evidence));
    } else {
        out += "null";
    }
    optional_integer(out, "derivedLapTimeMs", lap.derived_lap_time_ms);
    optional_integer(out, "officialLapTimeMs", lap.official_lap_time_ms);
    optional_flag(out, "simClean", lap.sim_clean);
    optional_flag(out, "measurementValid", lap.measurement_valid);
    key(out, "trackCoveragePct");
    if (lap.track_coverage_pct) {
        core::append_f64(out, *lap.track_coverage_pct);
    } else {
        out += "null";
    }
    optional_flag(out, "isOutLap", lap.is_out_lap);
    optional_flag(out, "isInLap", lap.is_in_lap);
    optional_integer(out, "analysisVersion", lap.analysis_version);
    key(out, "chronology");
    out += lap.chronology ? serialize_divuvedd_lap_chronology(*lap.chronology) : "null";
    out.push_back(',');
    serialize_pit_context(out, lap.pit_context);
    out.push_back('}');
    return out;
}

bool is_lower_hex_sha256(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_consistent_pit_context(const std::optional<PitContext>& context, const HistoricalLapDto& lap) {
    if (!context) return true;
    const PitContext& c = *context;
    if (c.detector_version != 1) return false;
    const bool on_track = c.state == "on_track";
    if (!on_track && c.state != "pit_or_transition" && c.state != "unknown") return false;
    if (c.reason && c.reason->size() > kMaxPitContextReasonBytes) return false;
    if (on_track && (c.reason || !lap.chronology)) return false;
    for (const auto& sample : {c.stint_start_sample, c.stint_end_sample}) {
        if (sample && *sample >= kChronologyLimit) return false;
    }
    if (c.stint_start_sample && c.stint_end_sample && *c.stint_start_sample >= *c.stint_end_sample) return false;
    if (!on_track) return !c.stint_start_sample && !c.stint_end_sample;
    if (c.stint_start_sample && *c.stint_start_sample > lap.chronology->source_lap_start) return false;
    if (c.stint_end_sample && *c.stint_end_sample < lap.chronology->source_lap_end) return false;
    return true;
}

bool is_valid_historical_lap(const HistoricalLapDto& lap) {
    if (lap.lap_id == core::Uuid{}) return false;
    for (const auto& digest : {&lap.compressed_sha256, &lap.decoded_sha256}) {
        if (*digest && !is_lower_hex_sha256(**digest)) return false;
    }
    if (!is_lap_time(lap.derived_lap_time_ms) || !is_lap_time(lap.official_lap_time_ms)) return false;
    if (lap.analysis_version && (*lap.analysis_version < 0 || *lap.analysis_version > kMaxHistoricalAnalysisVersion)) {
        return false;
    }
    // Written so that NaN fails; -0 passes.
    if (lap.track_coverage_pct && !(*lap.track_coverage_pct >= 0.0 && *lap.track_coverage_pct <= 1.0)) return false;
    if (lap.chronology && !is_valid_chronology(*lap.chronology)) return false;
    return is_consistent_pit_context(lap.pit_context, lap);
}

}  // namespace zv::telemetry
