#include "sync/uploads/lap_upload_record.hpp"

#include "core/json.hpp"
#include "telemetry/json_form.hpp"

#include <algorithm>

namespace zv::sync {

namespace {

// One hour in milliseconds: an official time at or above it is not a lap time.
constexpr std::uint32_t kOfficialLapTimeLimitMs = 3'600'000;

// The analysis records travel as in-memory values whose keys sort at every level.
std::string value_text(const core::Json& value) {
    return core::write_json(value, {.keys = core::KeyOrder::Sorted, .floats = core::FloatForm::Shortest});
}

}  // namespace

std::string lap_upload_body(const LapUploadRecord& lap, std::string_view user_id,
                            std::optional<std::string_view> telemetry_url) {
    std::string out;
    out.reserve(1024);
    telemetry::TextObject body(out);
    if (lap.chronology) body.raw("chronology", telemetry::serialize_divuvedd_lap_chronology(*lap.chronology));
    body.text("user_id", user_id);
    body.text("session_id", lap.session_id);
    body.text("client_id", lap.id);
    body.integer("lap_number", lap.lap_number);
    body.integer("lap_time_ms", lap.lap_time_ms);
    body.boolean("is_valid", lap.is_valid);
    body.boolean("is_out_lap", lap.is_out_lap);
    body.boolean("is_in_lap", lap.is_in_lap);
    telemetry::optional_f32(body, "fuel_used", lap.fuel_used);
    // Our writers cannot fail on these records (a non-finite float becomes
    // null, a bad text byte U+FFFD), so every present record is sent.
    body.raw("summary", value_text(telemetry::serialize_lap_summary(lap.summary)));
    body.raw("braking_zones", value_text(telemetry::braking_zones_to_json(lap.braking_zones)));
    if (lap.sector_times) body.raw("sector_times", value_text(telemetry::sector_times_to_json(*lap.sector_times)));
    if (lap.tire_data) body.raw("tire_data", value_text(telemetry::tire_snapshots_to_json(*lap.tire_data)));
    if (telemetry_url) body.text("telemetry_url", *telemetry_url);
    if (lap.track_coverage_pct) {
        // NaN stays NaN through the clamp and goes out as null.
        body.f32("track_coverage_pct", std::clamp(*lap.track_coverage_pct, 0.0F, 1.0F));
    }
    if (lap.official_lap_time_ms && *lap.official_lap_time_ms > 0 &&
        *lap.official_lap_time_ms < kOfficialLapTimeLimitMs) {
        body.integer("official_lap_time_ms", *lap.official_lap_time_ms);
    }
    if (lap.sim_clean) body.boolean("sim_clean", *lap.sim_clean);
    body.finish();
    return out;
}

}  // namespace zv::sync
