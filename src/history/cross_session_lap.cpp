/*
 * Reads a parsed JSON array into lap rows and writes one row back as a JSON object. Each element
 * passes a shape check, then its two ids, its nullable values and its sector times are read. The
 * first error ends the whole read, so a caller gets either every lap or none. The key names stand
 * in the field table, in the reader and in the writer, and the three have to change together.
 */
#include "core/try.hpp"
#include "history/cross_session_lap.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zv::history {

namespace {

// The order is part of the format: an element sent as a bare array has its values matched to these
// names by position. Moving a name here would silently read such a value into another field.
constexpr std::array<std::string_view, 21> kLapFields = {
    "lapId",       "sessionId",   "lapNumber",   "derivedLapTimeMs", "officialLapTimeMs", "measurementValid",
    "simClean",    "createdAt",   "carName",     "carClass",         "sessionType",       "sessionDate",
    "airTempC",    "trackTempC",  "skies",       "irating",          "licenseString",     "fuelUsed",
    "fuelAtStart", "tireWearAvg", "sectorTimes",
};

constexpr std::string_view kLapStructName = "CrossSessionLap";

constexpr core::RecordShape kLapShape{
    .name = kLapStructName,
    .fields = kLapFields,
    .allow_array = true,
};

// Reads an id that must be present. Text that is not an accepted UUID becomes an error that
// carries the offending JSON value.
std::expected<core::Uuid, core::JsonError> read_lap_uuid(const core::Record& record, std::string_view field) {
    auto text = ZV_TRY(record.get<std::string_view>(field));
    const auto id = core::parse_rfc4122_uuid(text);
    if (!id) {
        // The field is looked up again only to quote it in the error; it is there, since the read
        // above has already succeeded.
        return std::unexpected(core::invalid_value(**record.require(field), "a canonical RFC 4122 UUID"));
    }
    return *id;
}

// Reads `field` into `out`, or keeps the first error.
template <class T>
void read_nullable(const core::Record& record, std::string_view field, std::optional<T>& out,
                   std::optional<core::JsonError>& error) {
    // Once an error is held, later calls do nothing. This lets the caller make a run of calls and
    // test for failure once at the end.
    if (error) return;
    auto value = record.get_nullable<T>(field);
    if (!value) {
        error = std::move(value.error());
        return;
    }
    out = std::move(*value);
}

std::expected<CrossSessionLap, core::JsonError> read_one(const core::Json& element) {
    // Any other array size is refused in the struct's words; the record's
    // own check would name only the sequence for a longer array.
    if (element.is_array() && element.size() != kLapFields.size()) {
        return std::unexpected(core::invalid_length(
            element.size(), "struct " + std::string(kLapStructName) + " with " + std::to_string(kLapFields.size()) +
                                " elements"));
    }
    auto record = ZV_TRY(core::Record::read(element, kLapShape));

    CrossSessionLap lap;
    // Both ids come before the other values, so a bad id is reported ahead of, say, a bad
    // "carName".
    auto lap_id = ZV_TRY(read_lap_uuid(record, "lapId"));
    lap.lap_id = lap_id;
    auto session_id = ZV_TRY(read_lap_uuid(record, "sessionId"));
    lap.session_id = session_id;

    // Shared by the calls below, which follow the order of the field table. If both "lapNumber"
    // and "irating" are wrong, the error is about "lapNumber", wherever the keys stood in the
    // input.
    std::optional<core::JsonError> error;
    read_nullable(record, "lapNumber", lap.lap_number, error);
    read_nullable(record, "derivedLapTimeMs", lap.derived_lap_time_ms, error);
    read_nullable(record, "officialLapTimeMs", lap.official_lap_time_ms, error);
    read_nullable(record, "measurementValid", lap.measurement_valid, error);
    read_nullable(record, "simClean", lap.sim_clean, error);
    read_nullable(record, "createdAt", lap.created_at, error);
    read_nullable(record, "carName", lap.car_name, error);
    read_nullable(record, "carClass", lap.car_class, error);
    read_nullable(record, "sessionType", lap.session_type, error);
    read_nullable(record, "sessionDate", lap.session_date, error);
    read_nullable(record, "airTempC", lap.air_temp_c, error);
    read_nullable(record, "trackTempC", lap.track_temp_c, error);
    read_nullable(record, "skies", lap.skies, error);
    read_nullable(record, "irating", lap.irating, error);
    read_nullable(record, "licenseString", lap.license_string, error);
    read_nullable(record, "fuelUsed", lap.fuel_used, error);
    read_nullable(record, "fuelAtStart", lap.fuel_at_start, error);
    read_nullable(record, "tireWearAvg", lap.tire_wear_avg, error);
    // Has to come before the lap is returned: a field that failed, and those skipped after it, are
    // still empty and would pass for absent values.
    if (error) return std::unexpected(std::move(*error));

    // The key must be there, but its value may be any JSON and is not checked further. Null leaves
    // the member empty, which the writer turns back into null.
    auto sector_times = ZV_TRY(record.require("sectorTimes"));
    if (!sector_times->is_null()) lap.sector_times = *sector_times;
    return lap;
}

}  // namespace

std::expected<std::vector<CrossSessionLap>, core::JsonError> read_cross_session_laps(const core::Json& value) {
    if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
    std::vector<CrossSessionLap> laps;
    laps.reserve(value.size());
    for (const auto& element : value) {
        // On failure the laps gathered so far are dropped with the vector.
        auto lap = ZV_TRY(read_one(element));
        laps.push_back(std::move(lap));
    }
    return laps;
}

core::Json cross_session_lap_value(const CrossSessionLap& lap) {
    using core::optional_json;
    // Absent values are written as null rather than left out, because the reader refuses a lap
    // with a missing key.
    return core::Json{
        {"lapId", lap.lap_id.to_string()},
        {"sessionId", lap.session_id.to_string()},
        {"lapNumber", optional_json(lap.lap_number)},
        {"derivedLapTimeMs", optional_json(lap.derived_lap_time_ms)},
        {"officialLapTimeMs", optional_json(lap.official_lap_time_ms)},
        {"measurementValid", optional_json(lap.measurement_valid)},
        {"simClean", optional_json(lap.sim_clean)},
        {"createdAt", optional_json(lap.created_at)},
        {"carName", optional_json(lap.car_name)},
        {"carClass", optional_json(lap.car_class)},
        {"sessionType", optional_json(lap.session_type)},
        {"sessionDate", optional_json(lap.session_date)},
        {"airTempC", optional_json(lap.air_temp_c)},
        {"trackTempC", optional_json(lap.track_temp_c)},
        {"skies", optional_json(lap.skies)},
        {"irating", optional_json(lap.irating)},
        {"licenseString", optional_json(lap.license_string)},
        {"fuelUsed", optional_json(lap.fuel_used)},
        {"fuelAtStart", optional_json(lap.fuel_at_start)},
        {"tireWearAvg", optional_json(lap.tire_wear_avg)},
        {"sectorTimes", lap.sector_times.value_or(core::Json(nullptr))},
    };
}

}  // namespace zv::history
