/*
 * Turns lists of braking zones into JSON and back. Writing goes through one set of templates, from
 * zone to phases and events, which run on either a ValueObject or a TextObject, so the upload
 * value and the stored text get their keys from the same code. Reading goes the other way in two
 * steps: the text is parsed whole, then each object is checked against a list of known keys and
 * its fields are copied out. The first error found at any depth is passed up through every reader
 * and ends the whole read. A new field therefore needs a line in the writer, in the key list and
 * in the reader.
 */
#include "telemetry/braking_zone.hpp"

#include "core/try.hpp"
#include "telemetry/json_form.hpp"

namespace zv::telemetry {

namespace {

// Shared by all four phases; a phase has no optional parts, so its three keys are written every
// time, even for a phase left at zero.
template <class Sink>
void write_phase(Sink& s, const BrakingZonePhaseInfo& p) {
    s.f32("startDistPct", p.start_dist_pct);
    s.f32("endDistPct", p.end_dist_pct);
    s.integer("durationMs", p.duration_ms);
}

// The type text is written as it stands, with no check against the known event names. The value
// goes through the optional helper because an event need not carry one.
template <class Sink>
void write_event(Sink& s, const BrakingZoneEvent& e) {
    s.text("type", e.type);
    s.f32("distPct", e.dist_pct);
    s.integer("elapsedMs", e.elapsed_ms);
    optional_f32(s, "value", e.value);
}

// The order of the calls is the key order of the stored text, so moving a line changes that text.
// The two sums overlap_seconds and coast_seconds are left out here on purpose of their
// declaration; just the millisecond fields derived from them are stored.
template <class Sink>
void write_zone(Sink& s, const BrakingZone& z) {
    s.integer("zoneNumber", z.zone_number);
    s.f32("startDistPct", z.start_dist_pct);
    s.f32("endDistPct", z.end_dist_pct);
    s.f32("maxBrake", z.max_brake);
    s.f32("peakBrakeDistPct", z.peak_brake_dist_pct);
    s.f32("entrySpeed", z.entry_speed);
    s.f32("minSpeed", z.min_speed);
    s.f32("exitSpeed", z.exit_speed);
    s.f32("duration", z.duration);
    s.f32("initialBrakeDistPct", z.initial_brake_dist_pct);
    s.f32("trailBrakeDistPct", z.trail_brake_dist_pct);
    s.f32("avgInitialBrake", z.avg_initial_brake);
    s.f32("avgTrailBrake", z.avg_trail_brake);
    s.f32("mrpDistPct", z.mrp_dist_pct);
    s.f32("mrpYawRate", z.mrp_yaw_rate);
    s.f32("mrpSpeed", z.mrp_speed);
    s.f32("mrpBrake", z.mrp_brake);
    s.f32("mrpThrottle", z.mrp_throttle);
    s.f32("decelRateAvg", z.decel_rate_avg);
    s.f32("decelRatePeak", z.decel_rate_peak);
    s.f32("peakLatG", z.peak_lat_g);
    s.f32("peakLongG", z.peak_long_g);
    s.f32("absActivationPct", z.abs_activation_pct);
    nullable_f32(s, "tcActivationPct", z.tc_activation_pct);
    s.f32("steeringAtMrp", z.steering_at_mrp);
    s.f32("peakSteering", z.peak_steering);
    s.integer("gearAtEntry", z.gear_at_entry);
    s.integer("gearAtExit", z.gear_at_exit);
    s.integer("gearChanges", z.gear_changes);
    optional_f32(s, "brakeApplicationRate", z.brake_application_rate);
    optional_f32(s, "overlapPct", z.overlap_pct);
    optional_integer(s, "overlapDurationMs", z.overlap_duration_ms);
    optional_f32(s, "coastPct", z.coast_pct);
    optional_integer(s, "coastDurationMs", z.coast_duration_ms);
    // An empty optional writes no key at all, which read_zone takes as no classification.
    if (z.classification) s.text("classification", *z.classification);
    optional_integer(s, "templateCornerIndex", z.template_corner_index);
    if (z.phases) {
        // The lambdas take their object as auto& so that the same body works with the nested
        // object of either sink. All four phases are written together or not at all.
        s.object("phases", [&](auto& p) {
            p.object("attack", [&](auto& o) { write_phase(o, z.phases->attack); });
            p.object("trail", [&](auto& o) { write_phase(o, z.phases->trail); });
            p.object("rotation", [&](auto& o) { write_phase(o, z.phases->rotation); });
            p.object("exit", [&](auto& o) { write_phase(o, z.phases->exit); });
        });
    }
    // The test is for a missing list, not an empty one: a present list without events still writes
    // the key, and read_zone gives back an empty list rather than none.
    if (z.events) {
        s.object_array("events", *z.events, [](auto& o, const BrakingZoneEvent& e) { write_event(o, e); });
    }
}

// The 38 keys of a zone, in the order write_zone emits them. Keep the names equal to those used in
// write_zone and read_zone; they are matched as plain text, so the compiler cannot notice a
// difference.
constexpr std::string_view kZoneFields[] = {
    "zoneNumber",          "startDistPct",     "endDistPct",         "maxBrake",
    "peakBrakeDistPct",    "entrySpeed",       "minSpeed",           "exitSpeed",
    "duration",            "initialBrakeDistPct", "trailBrakeDistPct", "avgInitialBrake",
    "avgTrailBrake",       "mrpDistPct",       "mrpYawRate",         "mrpSpeed",
    "mrpBrake",            "mrpThrottle",      "decelRateAvg",       "decelRatePeak",
    "peakLatG",            "peakLongG",        "absActivationPct",   "tcActivationPct",
    "steeringAtMrp",       "peakSteering",     "gearAtEntry",        "gearAtExit",
    "gearChanges",         "brakeApplicationRate", "overlapPct",     "overlapDurationMs",
    "coastPct",            "coastDurationMs",  "classification",     "templateCornerIndex",
    "phases",              "events",
};
// The order matters here: read_phases uses the index of each name to pick the member it fills.
constexpr std::string_view kPhasesFields[] = {"attack", "trail", "rotation", "exit"};
constexpr std::string_view kPhaseFields[] = {"startDistPct", "endDistPct", "durationMs"};
constexpr std::string_view kEventFields[] = {"type", "distPct", "elapsedMs", "value"};

// Newer writers may add keys; the reader passes over what it does not know.
constexpr core::RecordShape shape(std::string_view name, std::span<const std::string_view> fields) {
    return core::RecordShape{.name = name, .fields = fields, .allow_array = false, .ignore_unknown = true};
}

// All three keys are required, so a phase is either complete or an error.
std::expected<BrakingZonePhaseInfo, core::JsonError> read_phase(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, shape("BrakingZonePhaseInfo", kPhaseFields)));
    FieldReader f(record);
    BrakingZonePhaseInfo p;
    f.required("startDistPct", p.start_dist_pct);
    f.required("endDistPct", p.end_dist_pct);
    f.required("durationMs", p.duration_ms);
    // One check after the last field covers all of them, so a partly filled phase never leaves
    // this function.
    if (f.error()) return std::unexpected(*f.error());
    return p;
}

// Reads the four phases in a loop over their names; one that is missing or malformed fails the
// whole set, and with it the zone.
std::expected<BrakingZonePhases, core::JsonError> read_phases(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, shape("BrakingZonePhases", kPhasesFields)));
    BrakingZonePhases phases;
    // Must list the members in the order of kPhasesFields. Index 2, for example, looks up
    // "rotation" and fills phases.rotation; swapping two entries would still compile but exchange
    // their data.
    BrakingZonePhaseInfo* slots[] = {&phases.attack, &phases.trail, &phases.rotation, &phases.exit};
    for (std::size_t i = 0; i < std::size(kPhasesFields); ++i) {
        auto raw = ZV_TRY(record.require(kPhasesFields[i]));
        auto phase = ZV_TRY(read_phase(*raw));
        *slots[i] = phase;
    }
    return phases;
}

// Accepts any text as the type, so an event kind unknown to this code survives reading. Position
// and time are required, the value is not.
std::expected<BrakingZoneEvent, core::JsonError> read_event(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, shape("BrakingZoneEvent", kEventFields)));
    FieldReader f(record);
    BrakingZoneEvent e;
    f.required("type", e.type);
    f.required("distPct", e.dist_pct);
    f.required("elapsedMs", e.elapsed_ms);
    f.optional("value", e.value);
    if (f.error()) return std::unexpected(*f.error());
    return e;
}

// Reads the flat fields first through one FieldReader and then the two nested parts, which need
// their own readers. The steps end at the first group that fails.
std::expected<BrakingZone, core::JsonError> read_zone(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, shape("BrakingZone", kZoneFields)));
    FieldReader f(record);
    BrakingZone z;
    f.required("zoneNumber", z.zone_number);
    f.required("startDistPct", z.start_dist_pct);
    f.required("endDistPct", z.end_dist_pct);
    f.required("maxBrake", z.max_brake);
    f.required("peakBrakeDistPct", z.peak_brake_dist_pct);
    f.required("entrySpeed", z.entry_speed);
    f.required("minSpeed", z.min_speed);
    f.required("exitSpeed", z.exit_speed);
    f.required("duration", z.duration);
    f.required("initialBrakeDistPct", z.initial_brake_dist_pct);
    f.required("trailBrakeDistPct", z.trail_brake_dist_pct);
    f.required("avgInitialBrake", z.avg_initial_brake);
    f.required("avgTrailBrake", z.avg_trail_brake);
    f.required("mrpDistPct", z.mrp_dist_pct);
    f.required("mrpYawRate", z.mrp_yaw_rate);
    f.required("mrpSpeed", z.mrp_speed);
    f.required("mrpBrake", z.mrp_brake);
    f.required("mrpThrottle", z.mrp_throttle);
    // From here on no flat field is required: those with a plain type are read as defaulted, those
    // held in an optional as optional.
    f.defaulted("decelRateAvg", z.decel_rate_avg);
    f.defaulted("decelRatePeak", z.decel_rate_peak);
    f.defaulted("peakLatG", z.peak_lat_g);
    f.defaulted("peakLongG", z.peak_long_g);
    f.defaulted("absActivationPct", z.abs_activation_pct);
    f.optional("tcActivationPct", z.tc_activation_pct);
    f.defaulted("steeringAtMrp", z.steering_at_mrp);
    f.defaulted("peakSteering", z.peak_steering);
    f.defaulted("gearAtEntry", z.gear_at_entry);
    f.defaulted("gearAtExit", z.gear_at_exit);
    f.defaulted("gearChanges", z.gear_changes);
    f.optional("brakeApplicationRate", z.brake_application_rate);
    f.optional("overlapPct", z.overlap_pct);
    f.optional("overlapDurationMs", z.overlap_duration_ms);
    f.optional("coastPct", z.coast_pct);
    f.optional("coastDurationMs", z.coast_duration_ms);
    f.optional("classification", z.classification);
    f.optional("templateCornerIndex", z.template_corner_index);
    // Errors of the flat fields are reported before phases and events are looked at, so a bad
    // number hides a bad event in the same zone.
    if (f.error()) return std::unexpected(*f.error());

    // A missing key and an explicit null mean the same: the zone has no phases.
    if (const core::Json* phases = f.find("phases"); phases != nullptr && !phases->is_null()) {
        auto read = ZV_TRY(read_phases(*phases));
        z.phases = read;
    }
    // A missing key or null leaves the list absent, while an empty array gives a present, empty
    // list.
    if (const core::Json* events = f.find("events"); events != nullptr && !events->is_null()) {
        auto items = ZV_TRY(core::read_array(*events));
        std::vector<BrakingZoneEvent> list;
        list.reserve(items.size());
        for (const core::Json& item : items) {
            auto event = ZV_TRY(read_event(item));
            list.push_back(std::move(event));
        }
        z.events = std::move(list);
    }
    // Equality of zones includes the two unwritten sums, so a zone with measured overlap or coast
    // time differs from its own copy read back.
    return z;
}

}  // namespace

core::Json braking_zones_to_json(const std::vector<BrakingZone>& zones) {
    return ValueObject::make_object_array(zones, [](ValueObject& o, const BrakingZone& z) { write_zone(o, z); });
}

std::string braking_zones_to_text(const std::vector<BrakingZone>& zones) {
    std::string out;
    // Room for about 900 characters per zone plus the two array brackets: 12 zones reserve 10,802.
    // It is an estimate, not a limit; a longer text just makes the string grow.
    out.reserve(zones.size() * 900 + 2);
    TextObject::append_object_array(out, zones, [](TextObject& o, const BrakingZone& z) { write_zone(o, z); });
    return out;
}

// Text that is not valid JSON fails in the first step and a value that is not an array in the
// second. An empty array gives an empty list, and zones keep their order from the text.
std::expected<std::vector<BrakingZone>, core::JsonError> deserialize_braking_zones(std::string_view text) {
    auto value = ZV_TRY(core::parse_strict(text));
    auto items = ZV_TRY(core::read_array(value));
    std::vector<BrakingZone> zones;
    zones.reserve(items.size());
    for (const core::Json& item : items) {
        auto zone = ZV_TRY(read_zone(item));
        zones.push_back(std::move(zone));
    }
    return zones;
}

}  // namespace zv::telemetry
