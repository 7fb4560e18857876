#pragma once

// The answer to the front end's question which races of the driver's
// calendar a track and car could be practice for.

#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <span>
#include <string>

namespace zv::sync {

// The kept races as a JSON array of {id, name, raceDate, raceTime, track,
// car, fpTypes}. A race whose programme could not be read is left out
// (logged); when every matched race was left out, the first such error.
std::expected<core::Json, SyncError> matching_races_reply(std::span<MatchedRace> races);

// Matches races of every simulator by the track and car names alone.
core::async::Task<std::expected<core::Json, SyncError>> matching_races_for_names(SyncService& service,
                                                                                 std::string track_name,
                                                                                 std::string car_name);

}  // namespace zv::sync
