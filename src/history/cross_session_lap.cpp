#include "core/try.hpp"
#include "history/cross_session_lap.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zv::history {

namespace {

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
    .ignore_unknown = true,
};

std::expected<core::Uuid, core::JsonError> read_lap_uuid(const core::Record& record, std::string_view field) {
    auto text = ZV_TRY(record.get<std::string_view>(field));
    const auto id = core::parse_uuid(text);
    // Canonical text only, of the RFC 4122 variant (10xx in the top bits of
    // byte 8) and with a version number.
    if (!id || id->to_string() != text || (id->bytes[8] & 0xC0) != 0x80 || (id->bytes[6] >> 4) == 0) {
        return std::unexpected(core::invalid_value(**record.require(field), "a canonical RFC 4122 UUID"));
    }
    return *id;
}

// Reads `field` into `out`, or keeps the first error.
template <class T>
void read_nullable(const core::Record& record, std::string_view field, std::optional<T>& out,
                   std::optional<core::JsonError>& error) {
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
    auto lap_id = ZV_TRY(read_lap_uuid(record, "lapId"));
    lap.lap_id = lap_id;
    auto session_id = ZV_TRY(read_lap_uuid(record, "sessionId"));
    lap.session_id = session_id;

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
    if (error) return std::unexpected(std::move(*error));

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
        auto lap = ZV_TRY(read_one(element));
        laps.push_back(std::move(lap));
    }
    return laps;
}

}  // namespace zv::history
