#pragma once

// The driver's recent clean laps of one simulator, car and track, from the
// sessions of a race or of a preparation, most recent sessions first, and
// the stored conditions of those sessions' programme results: what an
// activated preparation phase measures its baselines against.

#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

inline constexpr std::int64_t kCleanLapLimit = 2000;

struct CleanLapRow {
    std::string session_id;
    std::optional<std::int64_t> lap_number;
    std::optional<std::int64_t> lap_time_ms;  // the official time when stored
    std::optional<std::string> sector_times;
    std::optional<double> track_temp_c;
    std::optional<double> precipitation;
    friend bool operator==(const CleanLapRow&, const CleanLapRow&) = default;
};

struct CleanLapFilter {
    std::optional<AccountScope> scope;
    std::string sim;  // "iracing" or "lmu"
    std::string car_name;
    std::string track_name;
    std::string race_event_id;
    std::string preparation_id;
};

Result<std::vector<CleanLapRow>> clean_lap_rows(Connection& connection, const CleanLapFilter& filter);

struct SessionConditionsRow {
    std::string session_id;
    std::string conditions_json;
};

// The conditions of the sessions' programme results, in one statement for all of them.
Result<std::vector<SessionConditionsRow>> session_result_conditions(Connection& connection,
                                                                    std::span<const std::string> session_ids);

// Whether an iRacing clean lap is what the stored recording vouches for: the
// account's, of this car and track, valid, clean and not an out- or in-lap,
// and among the clean laps the recording's race facts list.
Result<bool> clean_lap_verified(Connection& connection, std::string_view session_id, std::int64_t lap_number,
                                std::string_view owner, std::string_view environment, std::string_view car_id,
                                std::string_view track_id);

struct BaselineLapRow {
    std::optional<std::vector<std::uint8_t>> telemetry_blob;
    std::optional<std::string> sector_times;
    std::optional<std::int64_t> lap_time_ms;
};

struct BaselineLapKey {
    std::string session_id;
    std::int64_t lap_number = 0;
    std::string owner;
    std::string environment;
    std::int32_t car_id = 0;
    std::int32_t track_id = 0;
    std::string sim;
};

// At most two rows: only a single one identifies the lap.
Result<std::vector<BaselineLapRow>> baseline_lap_rows(Connection& connection, const BaselineLapKey& key);

}  // namespace zv::storage
