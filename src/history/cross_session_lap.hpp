#pragma once

// One row of the cross-session lap list that the historical session pages get
// from the backend, the reader of such a list from already parsed JSON and
// its writer back into the record's JSON form.

#include "core/json.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zv::history {

struct CrossSessionLap {
    core::Uuid lap_id;
    core::Uuid session_id;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::uint64_t> derived_lap_time_ms;
    std::optional<std::uint64_t> official_lap_time_ms;
    std::optional<bool> measurement_valid;
    std::optional<bool> sim_clean;
    std::optional<std::string> created_at;
    std::optional<std::string> car_name;
    std::optional<std::string> car_class;
    std::optional<std::string> session_type;
    std::optional<std::string> session_date;
    std::optional<double> air_temp_c;
    std::optional<double> track_temp_c;
    std::optional<std::string> skies;
    std::optional<std::uint64_t> irating;
    std::optional<std::string> license_string;
    std::optional<double> fuel_used;
    std::optional<double> fuel_at_start;
    std::optional<double> tire_wear_avg;
    std::optional<core::Json> sector_times;  // kept as sent

    friend bool operator==(const CrossSessionLap&, const CrossSessionLap&) = default;
};

// An array whose elements are each an object with exactly the 21 keys (null
// reads as absent; an unknown or repeated key refuses it) or an array of the
// 21 values in key order. The ids must be canonical lower-case UUID text,
// RFC 4122 variant, version 1 to 8. The first bad element refuses the whole
// list, with the reader's wording ("missing field `carName`", "invalid length
// 20, expected struct CrossSessionLap with 21 elements", ...).
std::expected<std::vector<CrossSessionLap>, core::JsonError> read_cross_session_laps(const core::Json& value);

// The lap as an object with its 21 keys in order, absent values null.
core::Json cross_session_lap_value(const CrossSessionLap& lap);

}  // namespace zv::history
