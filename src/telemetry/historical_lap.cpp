/*
 * Converts lap and corner records to and from JSON and checks their ranges. The three steps are
 * separate: the append functions write whatever they are given, the deserialize functions build a
 * record or return an error, and the validate functions judge a finished record. A record read
 * from JSON therefore still needs its validate call before its numbers can be relied on. The
 * writers share small helpers that place separators by looking at the text already written, and
 * the key tables tie the readers to the same names.
 */
#include "telemetry/historical_lap.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "telemetry/json_form.hpp"
#include "telemetry/wire_uuid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zv::telemetry {

namespace {

// Writes the separator and the key of the next member.
void key(std::string& out, std::string_view name) {
    // The last character tells whether a member came before: only a just-opened object ends in
    // '{', since a finished value ends in a quote, digit, letter or closing bracket. The caller
    // must have pushed the '{' first, because back() on an empty string is undefined.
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

// An absent time passes, a present 0 does not. The upper bound is included and equals 24 hours: 24
// * 3600 * 1000 = 86,400,000 ms.
bool is_lap_time(const std::optional<std::int64_t>& ms) {
    return !ms || (*ms >= 1 && *ms <= kMaxHistoricalLapTimeMs);
}

void optional_number(std::string& out, std::string_view name, const std::optional<double>& value) {
    key(out, name);
    if (value) {
        core::append_f64(out, *value);
    } else {
        out += "null";
    }
}

// Written so that NaN fails.
bool within(double value, double low, double high) { return value >= low && value <= high; }
// With finite bounds this also rejects a present infinity.
bool absent_or_within(const std::optional<double>& value, double low, double high) {
    return !value || within(*value, low, high);
}
// T is deduced from both arguments, so the limit constant must have exactly the optional's value
// type. The lower bound is fixed at 0, and 0 itself passes.
template <class T>
bool absent_or_at_most(const std::optional<T>& value, T high) {
    return !value || (*value >= 0 && *value <= high);
}

// The names the lap reader hands to Record::read. They match what append_historical_lap_json
// writes, in the same order; a key added to one side needs adding to the other, or written records
// no longer fit the reader.
constexpr std::array<std::string_view, 14> kHistoricalLapKeys = {
    "lapId",           "compressedSha256", "decodedSha256",    "versionEvidence", "derivedLapTimeMs",
    "officialLapTimeMs", "simClean",       "measurementValid", "trackCoveragePct", "isOutLap",
    "isInLap",         "analysisVersion",  "chronology",       "pitContext"};

constexpr std::array<std::string_view, 12> kHistoricalCornerKeys = {
    "rowId",         "cornerIndex",  "cornerType",  "startFraction", "endFraction",         "entrySpeedKmh",
    "apexSpeedKmh",  "exitSpeedKmh", "maxSpeedKmh", "maxLateralG",   "steeringCorrections", "brakingZoneIndex"};

}  // namespace

// The two texts are spelled again in read_version_evidence, and both places must change together
// for a written value to be read back.
std::string_view version_evidence_text(VersionEvidence evidence) {
    return evidence == VersionEvidence::explicit_v2 ? "explicitV2" : "implicitV2DefaultUncertain";
}

std::expected<VersionEvidence, core::JsonError> read_version_evidence(const core::Json& value) {
    static constexpr std::array<std::string_view, 2> kNames = {"explicitV2", "implicitV2DefaultUncertain"};
    auto text = ZV_TRY(core::read_string(value));
    if (text == kNames[0]) return VersionEvidence::explicit_v2;
    if (text == kNames[1]) return VersionEvidence::implicit_v2_default_uncertain;
    return std::unexpected(core::unknown_variant(text, kNames));
}

std::string historical_lap_to_json(const HistoricalLapDto& lap) {
    std::string out;
    append_historical_lap_json(out, lap);
    return out;
}

// Appends without clearing `out`, which lets write_canonical_companion put laps straight into its
// array. No range is checked here.
void append_historical_lap_json(std::string& out, const HistoricalLapDto& lap) {
    out.push_back('{');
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
    // The comma is pushed by hand because this last member does not go through key();
    // serialize_pit_context writes both the `pitContext` key and its value.
    out.push_back(',');
    serialize_pit_context(out, lap.pit_context);
    out.push_back('}');
}

std::expected<HistoricalLapDto, core::JsonError> deserialize_historical_lap(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value, core::RecordShape{.name = "HistoricalLapDto", .fields = kHistoricalLapKeys, .allow_array = false}));
    FieldReader f(record);
    HistoricalLapDto lap;
    std::string lap_id;
    f.required("lapId", lap_id);
    // Parses the id only if the key was read; otherwise the still empty text would be reported as
    // a bad id on top of the real error.
    if (!f.error()) {
        auto id = parse_wire_uuid(lap_id);
        if (id) {
            lap.lap_id = *id;
        } else {
            f.fail("lapId", core::JsonError{core::JsonErrorKind::InvalidValue, id.error(), 0});
        }
    }
    f.nullable("compressedSha256", lap.compressed_sha256);
    f.nullable("decodedSha256", lap.decoded_sha256);
    // A JSON null leaves the optional empty and is no error; only a value that is there goes to
    // the parser.
    if (const core::Json* v = f.present("versionEvidence"); v != nullptr && !v->is_null()) {
        auto evidence = read_version_evidence(*v);
        if (evidence) {
            lap.version_evidence = *evidence;
        } else {
            f.fail("versionEvidence", std::move(evidence.error()));
        }
    }
    f.nullable("derivedLapTimeMs", lap.derived_lap_time_ms);
    f.nullable("officialLapTimeMs", lap.official_lap_time_ms);
    f.nullable("simClean", lap.sim_clean);
    f.nullable("measurementValid", lap.measurement_valid);
    f.nullable("trackCoveragePct", lap.track_coverage_pct);
    f.nullable("isOutLap", lap.is_out_lap);
    f.nullable("isInLap", lap.is_in_lap);
    f.nullable("analysisVersion", lap.analysis_version);
    if (const core::Json* v = f.present("chronology"); v != nullptr && !v->is_null()) {
        auto chronology = chronology_from_json(*v);
        if (chronology) {
            lap.chronology = std::move(*chronology);
        } else {
            f.fail("chronology", std::move(chronology.error()));
        }
    }
    // Unlike versionEvidence and chronology, a null is passed on here, and deserialize_pit_context
    // decides what it becomes.
    if (const core::Json* v = f.present("pitContext")) {
        auto context = deserialize_pit_context(*v);
        if (context) {
            lap.pit_context = std::move(*context);
        } else {
            f.fail("pitContext", std::move(context.error()));
        }
    }
    // Failures are collected in the reader and looked at once, after the last field, so a partly
    // filled record is never returned.
    if (f.error()) return std::unexpected(std::move(*f.error()));
    return lap;
}

void append_historical_corner_json(std::string& out, const HistoricalCornerDto& corner) {
    out.push_back('{');
    key(out, "rowId");
    core::append_json_string(out, corner.row_id);
    key(out, "cornerIndex");
    out += std::to_string(corner.corner_index);
    key(out, "cornerType");
    core::append_json_string(out, corner.corner_type);
    key(out, "startFraction");
    core::append_f64(out, corner.start_fraction);
    key(out, "endFraction");
    core::append_f64(out, corner.end_fraction);
    optional_number(out, "entrySpeedKmh", corner.entry_speed_kmh);
    optional_number(out, "apexSpeedKmh", corner.apex_speed_kmh);
    optional_number(out, "exitSpeedKmh", corner.exit_speed_kmh);
    // The other optional members write null; this one drops its key, so a corner without a maximum
    // speed has 11 keys instead of 12.
    if (corner.max_speed_kmh) optional_number(out, "maxSpeedKmh", corner.max_speed_kmh);
    optional_number(out, "maxLateralG", corner.max_lateral_g);
    const auto optional_i32 = [&out](std::string_view name, const std::optional<std::int32_t>& value) {
        key(out, name);
        out += value ? std::to_string(*value) : "null";
    };
    optional_i32("steeringCorrections", corner.steering_corrections);
    optional_i32("brakingZoneIndex", corner.braking_zone_index);
    out.push_back('}');
}

// Applies no range rule of its own: the fraction order, the index limits and the text lengths are
// left to validate_historical_corner_dto.
std::expected<HistoricalCornerDto, core::JsonError> deserialize_historical_corner(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(
        value,
        core::RecordShape{.name = "HistoricalCornerDto", .fields = kHistoricalCornerKeys, .allow_array = false}));
    FieldReader f(record);
    HistoricalCornerDto corner;
    f.required("rowId", corner.row_id);
    f.required("cornerIndex", corner.corner_index);
    f.required("cornerType", corner.corner_type);
    f.required("startFraction", corner.start_fraction);
    f.required("endFraction", corner.end_fraction);
    f.nullable("entrySpeedKmh", corner.entry_speed_kmh);
    f.nullable("apexSpeedKmh", corner.apex_speed_kmh);
    f.nullable("exitSpeedKmh", corner.exit_speed_kmh);
    // Read with optional() where its neighbours use nullable(), to match the writer, which leaves
    // this key out when there is no value.
    f.optional("maxSpeedKmh", corner.max_speed_kmh);
    f.nullable("maxLateralG", corner.max_lateral_g);
    f.nullable("steeringCorrections", corner.steering_corrections);
    f.nullable("brakingZoneIndex", corner.braking_zone_index);
    if (f.error()) return std::unexpected(std::move(*f.error()));
    return corner;
}

// Uses the lap only for its chronology and does not check that chronology itself.
// validate_historical_lap_dto does so before it calls this function; a direct caller has to do the
// same.
bool validate_pit_context(const std::optional<PitContext>& context, const HistoricalLapDto& lap) {
    if (!context) return true;
    const PitContext& c = *context;
    if (c.detector_version != 1) return false;
    const bool on_track = c.state == "on_track";
    if (!on_track && c.state != "pit_or_transition" && c.state != "unknown") return false;
    if (c.reason && c.reason->size() > kMaxPitContextReasonBytes) return false;
    // Besides the rule itself, this guarantees that the chronology is present when the stint
    // checks at the end dereference it, as only "on_track" gets that far.
    if (on_track && (c.reason || !lap.chronology)) return false;
    for (const auto& sample : {c.stint_start_sample, c.stint_end_sample}) {
        if (sample && *sample >= kChronologyLimit) return false;
    }
    // Equal indices fail too, so a stint with both ends known is never empty. One end may be known
    // without the other.
    if (c.stint_start_sample && c.stint_end_sample && *c.stint_start_sample >= *c.stint_end_sample) return false;
    if (!on_track) return !c.stint_start_sample && !c.stint_end_sample;
    // The stint must enclose the lap. For a lap from 1000 to 5000, a stint from 1000 to 5000
    // passes, while a start of 1001 or an end of 4999 fails. An absent end is not compared.
    if (c.stint_start_sample && *c.stint_start_sample > lap.chronology->source_lap_start) return false;
    if (c.stint_end_sample && *c.stint_end_sample < lap.chronology->source_lap_end) return false;
    return true;
}

bool validate_historical_lap_dto(const HistoricalLapDto& lap) {
    if (lap.lap_id == core::Uuid{}) return false;
    // Loops over pointers so that the strings are not copied: the first `*` reaches the optional,
    // the second its text.
    for (const auto& digest : {&lap.compressed_sha256, &lap.decoded_sha256}) {
        if (*digest && !core::is_lower_hex_sha256(**digest)) return false;
    }
    // Each time is checked alone; the derived and the official time may differ by any amount.
    if (!is_lap_time(lap.derived_lap_time_ms) || !is_lap_time(lap.official_lap_time_ms)) return false;
    if (lap.analysis_version && (*lap.analysis_version < 0 || *lap.analysis_version > kMaxHistoricalAnalysisVersion)) {
        return false;
    }
    // Written so that NaN fails; -0 passes.
    if (lap.track_coverage_pct && !(*lap.track_coverage_pct >= 0.0 && *lap.track_coverage_pct <= 1.0)) return false;
    // Must come before the pit context check, which compares stint indices with this chronology's
    // range.
    if (lap.chronology && !is_valid_chronology(*lap.chronology)) return false;
    return validate_pit_context(lap.pit_context, lap);
}

bool validate_historical_corner_dto(const HistoricalCornerDto& c) {
    // Sizes count bytes, not characters: in UTF-8, 65 two-byte letters take 130 bytes and exceed
    // the limit of 128.
    if (c.row_id.empty() || c.row_id.size() > kMaxCornerRowIdBytes) return false;
    if (c.corner_type.empty() || c.corner_type.size() > kMaxCornerTypeBytes) return false;
    if (c.corner_index < 0 || c.corner_index > kMaxCornerIndex) return false;
    if (!within(c.start_fraction, 0.0, 1.0) || !within(c.end_fraction, 0.0, 1.0)) return false;
    // A zero-length corner fails, and so does one running over the start/finish line: 0.98 to 0.03
    // is not ascending. Both values are known to be finite by now.
    if (!(c.start_fraction < c.end_fraction)) return false;
    // Each speed is held to the same range on its own; no order among entry, apex, exit and
    // maximum is required.
    for (const auto* speed : {&c.entry_speed_kmh, &c.apex_speed_kmh, &c.exit_speed_kmh, &c.max_speed_kmh}) {
        if (!absent_or_within(*speed, 0.0, kMaxCornerSpeedKmh)) return false;
    }
    if (!absent_or_within(c.max_lateral_g, 0.0, kMaxCornerLateralG)) return false;
    return absent_or_at_most(c.steering_corrections, kMaxSteeringCorrections) &&
           absent_or_at_most(c.braking_zone_index, kMaxBrakingZoneIndex);
}

}  // namespace zv::telemetry
