#include "telemetry/historical_native.hpp"

#include "core/hash.hpp"

#include <charconv>

namespace zv::telemetry {

namespace {

// Writes one member of a hand-written object.
class DetailWriter {
public:
    explicit DetailWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void finish() { out_.push_back('}'); }

    void text(std::string_view key, const std::optional<std::string>& value) {
        core::append_json_key(out_, first_, key);
        if (value) {
            core::append_json_string(out_, *value);
        } else {
            out_ += "null";
        }
    }
    template <class T>
    void integer(std::string_view key, const std::optional<T>& value) {
        core::append_json_key(out_, first_, key);
        if (!value) {
            out_ += "null";
            return;
        }
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *value).ptr;
        out_.append(buffer, end);
    }
    // Absent and not finite are both null.
    void number(std::string_view key, const std::optional<double>& value) {
        core::append_json_key(out_, first_, key);
        if (value) {
            core::append_f64(out_, *value);
        } else {
            out_ += "null";
        }
    }
    void flag(std::string_view key, const std::optional<bool>& value) {
        core::append_json_key(out_, first_, key);
        out_ += value ? (*value ? "true" : "false") : "null";
    }
    void uuid(std::string_view key, const core::Uuid& value) {
        core::append_json_key(out_, first_, key);
        core::append_json_string(out_, value.to_string());
    }
    // JSON text written by another writer, or stored as it is.
    void raw(std::string_view key, const std::optional<std::string>& json) {
        core::append_json_key(out_, first_, key);
        out_ += json ? std::string_view(*json) : std::string_view("null");
    }
    std::string& out() { return out_; }
    bool& first() { return first_; }

private:
    std::string& out_;
    bool first_ = true;
};

void write_lap_entry_fields(DetailWriter& w, const DetailLapEntry& lap) {
    w.uuid("lapId", lap.lap_id);
    w.integer("lapNumber", lap.lap_number);
    w.integer("derivedLapTimeMs", lap.derived_lap_time_ms);
    w.integer("officialLapTimeMs", lap.official_lap_time_ms);
    w.flag("measurementValid", lap.measurement_valid);
    w.flag("simClean", lap.sim_clean);
    w.flag("isOutLap", lap.is_out_lap);
    w.flag("isInLap", lap.is_in_lap);
    w.text("createdAt", lap.created_at);
}

}  // namespace

DetailLapEntry selected_lap_entry(const DetailLap& lap) {
    return {lap.lap_id,    lap.lap_number, lap.derived_lap_time_ms, lap.official_lap_time_ms, lap.measurement_valid,
            lap.sim_clean, lap.is_out_lap, lap.is_in_lap,           lap.created_at};
}

void write_analysis_lap_json(std::string& out, const DetailLap& lap) {
    DetailWriter w(out);
    // The record starts with the nine keys of its inventory entry.
    write_lap_entry_fields(w, selected_lap_entry(lap));
    w.number("fuelUsed", lap.fuel_used);
    w.number("trackCoveragePct", lap.track_coverage_pct);
    w.integer("analysisVersion", lap.analysis_version);
    w.raw("chronology", lap.chronology ? std::optional<std::string>(serialize_divuvedd_lap_chronology(*lap.chronology))
                                       : std::nullopt);
    w.raw("summary", lap.summary);
    w.raw("brakingZones", lap.braking_zones);
    w.raw("sectorTimes", lap.sector_times);
    w.finish();
}

void write_session_context_json(std::string& out, const DetailSession& s) {
    DetailWriter w(out);
    w.text("trackName", s.track_name);
    w.text("trackConfig", s.track_config);
    w.text("carName", s.car_name);
    w.text("startedAt", s.started_at);
    w.text("sessionType", s.session_type);
    w.integer("totalLaps", s.total_laps);
    w.text("raceEventId", s.race_event_id);
    w.text("practiceType", s.practice_type);
    w.flag("engineerEnabled", s.engineer_enabled);
    w.number("trackLengthKm", s.track_length_km);
    w.integer("trackId", s.track_id);
    w.number("trackWidthM", s.track_width_m);
    w.text("carClass", s.car_class);
    w.number("airTempC", s.air_temp_c);
    w.number("trackTempC", s.track_temp_c);
    w.text("skies", s.skies);
    w.integer("irating", s.irating);
    w.text("licenseString", s.license_string);
    w.finish();
}

std::string session_context_json_text(const DetailSession& session) {
    std::string out;
    out.reserve(128);
    write_session_context_json(out, session);
    return out;
}

void serialize_lap_inventory_field(std::string& out, const LapInventoryPage& inventory) {
    core::append_json_string(out, "lapInventory");
    out.push_back(':');
    DetailWriter page(out);
    page.integer("totalCount", std::optional<std::uint64_t>(inventory.total_count));
    page.integer("offset", std::optional<std::uint64_t>(inventory.offset));
    page.flag("complete", inventory.complete);
    core::append_json_key(out, page.first(), "laps");
    out.push_back('[');
    for (std::size_t i = 0; i < inventory.laps.size(); ++i) {
        if (i > 0) out.push_back(',');
        DetailWriter entry(out);
        write_lap_entry_fields(entry, inventory.laps[i]);
        entry.finish();
    }
    out.push_back(']');
    page.finish();
}

std::string write_history_detail_payload_json(const std::optional<DetailSession>& session,
                                              const LapInventoryPage& inventory,
                                              const std::optional<DetailLap>& selected_lap) {
    std::string out;
    out.reserve(128);
    out += R"({"session":)";
    if (session) {
        write_session_context_json(out, *session);
    } else {
        out += "null";
    }
    out.push_back(',');
    serialize_lap_inventory_field(out, inventory);
    out += R"(,"selectedLap":)";
    if (selected_lap) {
        write_analysis_lap_json(out, *selected_lap);
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

std::expected<void, LapReadFailure> check_json_limits(std::string_view text, std::size_t max_bytes,
                                                      std::size_t max_depth) {
    if (text.size() > max_bytes) return std::unexpected(LapReadFailure::too_large);
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return std::unexpected(LapReadFailure::too_large);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

std::expected<HistoricalDetailEnvelope, LapReadFailure> local_history_detail_document(
    const LocalLapsPage& page, const core::Uuid& session_id, const core::Uuid& lap_id, const ReadBudget& budget) {
    std::string payload = write_history_detail_payload_json(page.session, page.inventory, page.selected_lap);
    auto within = check_json_limits(payload, kMaxHistoryPayloadBytes, kMaxHistoryPayloadDepth);
    if (!within) return std::unexpected(within.error());
    std::string digest = core::sha256_hex(payload);
    auto in_time = check_read_budget(budget);
    if (!in_time) return std::unexpected(in_time.error());
    HistoricalDetailEnvelope document;
    document.schema_version = 1;
    document.contract = std::string(kHistoryDetailContract);
    document.session_id = session_id;
    document.lap_id = lap_id;
    document.sim = page.sim;
    document.metadata_sha256 = std::move(digest);
    document.metadata_json = std::move(payload);
    return document;
}

}  // namespace zv::telemetry
