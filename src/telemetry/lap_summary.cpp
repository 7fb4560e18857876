/*
 * Converts lap summaries and pit contexts to JSON and back. Writing goes through two templates
 * that take either a value-building or a text-building object, so the upload form and the stored
 * form share one list of keys. Reading parses the text, opens it as a record, fills the plain
 * fields through a field reader, and then handles the index list and the nested context
 * separately. The summary tolerates unknown keys, while the context inside it does not.
 */
#include "telemetry/lap_summary.hpp"

#include "core/try.hpp"
#include "telemetry/json_form.hpp"

namespace zv::telemetry {

namespace {

// Called from write_summary for the nested object and from serialize_pit_context for a standalone
// one, so a change here alters both. An absent reason is written as an explicit null.
template <class Sink>
void write_pit_context(Sink& s, const PitContext& c) {
    s.integer("detectorVersion", c.detector_version);
    s.text("state", c.state);
    if (c.reason) {
        s.text("reason", *c.reason);
    } else {
        s.null("reason");
    }
    nullable_integer(s, "stintStartSample", c.stint_start_sample);
    nullable_integer(s, "stintEndSample", c.stint_end_sample);
}

// The order of the calls is the key order of the stored text, so moving a line changes that text.
// The names must match the ones deserialize_lap_summary asks for.
template <class Sink>
void write_summary(Sink& s, const LapSummary& m) {
    // An absent context leaves the key out here, whereas serialize_pit_context writes null for it.
    if (m.pit_context) s.object("pitContext", [&](auto& o) { write_pit_context(o, *m.pit_context); });
    s.f32("avgSpeedKmh", m.avg_speed_kmh);
    s.f32("maxSpeedKmh", m.max_speed_kmh);
    s.f32("minSpeedKmh", m.min_speed_kmh);
    s.f32("avgBrakePressure", m.avg_brake_pressure);
    s.f32("maxBrakePressure", m.max_brake_pressure);
    s.integer("brakingZoneCount", m.braking_zone_count);
    s.f32("throttleTimePct", m.throttle_time_pct);
    s.f32("coastTimePct", m.coast_time_pct);
    s.f32("brakeTimePct", m.brake_time_pct);
    s.integer("offTracks", m.off_tracks);
    s.integer("incidents", m.incidents);
    s.f32("maxLatG", m.max_lat_g);
    s.f32("maxLongG", m.max_long_g);
    optional_f32(s, "avgTrailBrakeScore", m.avg_trail_brake_score);
    optional_integer(s, "totalAbsActivations", m.total_abs_activations);
    optional_integer(s, "totalTcActivations", m.total_tc_activations);
    optional_integer(s, "totalGearChanges", m.total_gear_changes);
    optional_f32(s, "brakePointDeviationAvg", m.brake_point_deviation_avg);
    optional_f32(s, "minSpeedDeviationAvg", m.min_speed_deviation_avg);
    optional_integer(s, "anomalyZoneCount", m.anomaly_zone_count);
    // Tests whether the list is present, not whether it has entries: an empty list is still
    // written and so stays distinct from an absent one.
    if (m.anomaly_zone_indices) s.integer_array("anomalyZoneIndices", *m.anomaly_zone_indices);
    optional_f32(s, "fuelAtStart", m.fuel_at_start);
    optional_f32(s, "fuelAtEnd", m.fuel_at_end);
    optional_f32(s, "avgBrakeApplicationRate", m.avg_brake_application_rate);
    optional_integer(s, "totalOverlapMs", m.total_overlap_ms);
    optional_integer(s, "totalZoneCoastMs", m.total_zone_coast_ms);
}

// Key names handed to the record reader; keep them in step with write_summary and
// deserialize_lap_summary when a field is added.
constexpr std::string_view kSummaryFields[] = {
    "pitContext",         "avgSpeedKmh",           "maxSpeedKmh",          "minSpeedKmh",
    "avgBrakePressure",   "maxBrakePressure",      "brakingZoneCount",     "throttleTimePct",
    "coastTimePct",       "brakeTimePct",          "offTracks",            "incidents",
    "maxLatG",            "maxLongG",              "avgTrailBrakeScore",   "totalAbsActivations",
    "totalTcActivations", "totalGearChanges",      "brakePointDeviationAvg", "minSpeedDeviationAvg",
    "anomalyZoneCount",   "anomalyZoneIndices",    "fuelAtStart",          "fuelAtEnd",
    "avgBrakeApplicationRate", "totalOverlapMs",   "totalZoneCoastMs",
};
// This list decides which keys a context may hold. A key added to write_pit_context but not here
// would make freshly written contexts fail to read back.
constexpr std::string_view kPitContextFields[] = {"detectorVersion", "state", "reason", "stintStartSample",
                                                  "stintEndSample"};

}  // namespace

core::Json serialize_lap_summary(const LapSummary& summary) {
    ValueObject o;
    write_summary(o, summary);
    return o.finish();
}

std::string lap_summary_to_text(const LapSummary& summary) {
    std::string out;
    // Only a starting capacity to spare early reallocations; longer summaries still grow the
    // string.
    out.reserve(512);
    // The writer appends straight into out, so finish must run before out is returned.
    TextObject o(out);
    write_summary(o, summary);
    o.finish();
    return out;
}

// Appends to what the caller has already written and never clears out.
void serialize_pit_context(std::string& out, const std::optional<PitContext>& context) {
    core::append_json_string(out, "pitContext");
    out.push_back(':');
    if (!context) {
        out += "null";
        return;
    }
    TextObject o(out);
    write_pit_context(o, *context);
    o.finish();
}

// The result has two layers: the outer one tells whether the read succeeded, the inner one whether
// there is a context. A JSON null is therefore a success holding an empty optional, not an error.
std::expected<std::optional<PitContext>, core::JsonError> deserialize_pit_context(const core::Json& value) {
    if (value.is_null()) return std::optional<PitContext>{};
    // Stricter than the other records: a key it does not know fails the read.
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "PitContext", .fields = kPitContextFields, .allow_array = false}));
    FieldReader f(record);
    PitContext c;
    f.required("detectorVersion", c.detector_version);
    f.required("state", c.state);
    f.optional("reason", c.reason);
    f.optional("stintStartSample", c.stint_start_sample);
    f.optional("stintEndSample", c.stint_end_sample);
    // The reader keeps its error instead of returning it from each call, so this one test covers
    // all five reads above. Without it a partly filled context would be returned as good.
    if (f.error()) return std::unexpected(*f.error());
    return std::optional<PitContext>(std::move(c));
}

// Any failure, whether in the parse, a field, an index or the nested context, ends the read with
// that error; no partial summary is returned.
std::expected<LapSummary, core::JsonError> deserialize_lap_summary(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    // Ignoring unknown keys lets a summary carrying additional fields still load.
    auto record = ZV_TRY(core::Record::read(value, core::RecordShape{.name = "LapSummary",
                                                                     .fields = kSummaryFields,
                                                                     .allow_array = false,
                                                                     .ignore_unknown = true}));
    FieldReader f(record);
    LapSummary m;
    f.required("avgSpeedKmh", m.avg_speed_kmh);
    f.required("maxSpeedKmh", m.max_speed_kmh);
    f.required("minSpeedKmh", m.min_speed_kmh);
    f.required("avgBrakePressure", m.avg_brake_pressure);
    f.required("maxBrakePressure", m.max_brake_pressure);
    f.required("brakingZoneCount", m.braking_zone_count);
    f.required("throttleTimePct", m.throttle_time_pct);
    f.required("coastTimePct", m.coast_time_pct);
    f.required("brakeTimePct", m.brake_time_pct);
    f.required("offTracks", m.off_tracks);
    f.required("incidents", m.incidents);
    f.required("maxLatG", m.max_lat_g);
    f.required("maxLongG", m.max_long_g);
    f.optional("avgTrailBrakeScore", m.avg_trail_brake_score);
    f.optional("totalAbsActivations", m.total_abs_activations);
    f.optional("totalTcActivations", m.total_tc_activations);
    f.optional("totalGearChanges", m.total_gear_changes);
    f.optional("brakePointDeviationAvg", m.brake_point_deviation_avg);
    f.optional("minSpeedDeviationAvg", m.min_speed_deviation_avg);
    f.optional("anomalyZoneCount", m.anomaly_zone_count);
    f.optional("fuelAtStart", m.fuel_at_start);
    f.optional("fuelAtEnd", m.fuel_at_end);
    f.optional("avgBrakeApplicationRate", m.avg_brake_application_rate);
    f.optional("totalOverlapMs", m.total_overlap_ms);
    f.optional("totalZoneCoastMs", m.total_zone_coast_ms);
    // Must come before the success return, since the field reads above report failure only through
    // the reader.
    if (f.error()) return std::unexpected(*f.error());

    // A missing key and a null both leave the list absent, while [] yields a present list with no
    // entries.
    if (const core::Json* indices = f.find("anomalyZoneIndices"); indices != nullptr && !indices->is_null()) {
        auto items = ZV_TRY(core::read_array(*indices));
        std::vector<std::uint32_t> list;
        list.reserve(items.size());
        for (const core::Json& item : items) {
            // Each entry must read as an unsigned 32-bit integer; one bad entry rejects the whole
            // summary rather than being skipped.
            auto index = ZV_TRY(core::read_integer<std::uint32_t>(item));
            list.push_back(index);
        }
        m.anomaly_zone_indices = std::move(list);
    }
    // Only a missing key is handled here, because deserialize_pit_context itself turns null into
    // an absent context.
    if (const core::Json* context = f.find("pitContext"); context != nullptr) {
        auto read = ZV_TRY(deserialize_pit_context(*context));
        m.pit_context = std::move(read);
    }
    return m;
}

}  // namespace zv::telemetry
