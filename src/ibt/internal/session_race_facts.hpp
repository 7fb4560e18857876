#pragma once

// The race facts of one stored session, taken from the file's race-facts
// document: field, grid, finish, incidents, laps completed, race duration and
// clean laps, each with how completely the recording covers it. Pure
// computation on the values handed in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "ibt/internal/lap_split.hpp"
#include "files/lap_limits.hpp"

namespace zv::ibt {

// The session's race facts as compact JSON text (keys in byte order), or none
// when the document holds no readable observation for the session or its
// times cannot be placed on the wall clock. The anchor pair says which
// wall-clock instant matches which SessionTime of this session. `laps` may be
// all laps of the file: only those of this session number are consulted.
// `t` moved by `seconds`, rounded to whole milliseconds half away from zero;
// none when the shift or the result leaves the range of the clock.
std::optional<core::WallTime> shift_by_seconds(core::WallTime t, double seconds);

std::optional<std::string> derive_session_race_facts(const core::Json& document, std::int32_t session_num,
                                                     core::WallTime anchor_wall, double anchor_session_time,
                                                     std::span<const files::RecordedLap> laps);

}  // namespace zv::ibt
