#pragma once

// Small checks of untrusted JSON values that the history-browser replies
// share: a bound on a parsed value's size, depth and texts, a UTC timestamp
// form, a calendar date form, and the strict order of page rows.

#include "core/json.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::telemetry {

inline constexpr std::size_t kMaxEmbeddedJsonBytes = 131'072;
inline constexpr std::size_t kMaxEmbeddedJsonDepth = 32;
inline constexpr std::size_t kMaxEmbeddedJsonText = 512;

// Written compactly within 131,072 bytes and 32 levels, and every text and
// every object key inside it, at any depth, at most 512 bytes.
bool check_json_value_limits(const core::Json& value);

// "YYYY-MM-DDTHH:MM:SS[.f{1,6}]Z": 20 or 22 to 27 characters, a year other
// than 0000, and a real date and time.
bool is_utc_timestamp(std::string_view text);

// "YYYY-MM-DD" naming a real day of the years 0001 to 9999.
bool is_calendar_date(std::string_view text);

// A page row's sort key: a number, then an id by its bytes.
struct RowKey {
    std::uint32_t number = 0;
    core::Uuid id;
};

// True when `previous` exists and is not strictly before `current`: rows
// must ascend, so an equal key (a repeat) is refused too.
bool key_not_ascending(const std::optional<RowKey>& previous, const RowKey& current);

}  // namespace zv::telemetry
