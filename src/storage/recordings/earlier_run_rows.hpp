#pragma once

// What an earlier run of a recording left in the database: the sessions
// holding a lap cut from the same content and segment, and the lap keys of a
// stored session, which a new run of the same file compares its laps with.

#include "storage/connection.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::storage {

// Up to two distinct sessions of simulator `sim` with a lap whose chronology
// names this source content digest and segment.
Result<std::vector<std::string>> sessions_with_chronicled_lap(Connection& connection, std::string_view sim,
                                                              std::string_view source_content_sha256,
                                                              std::uint32_t source_segment);

// (lap number, lap time in ms) of the laps of a stored session.
using StoredLapKeys = std::set<std::pair<std::int64_t, std::int64_t>>;
Result<StoredLapKeys> stored_lap_keys(Connection& connection, std::string_view session_id);

}  // namespace zv::storage
