#pragma once

// Identifiers as they travel in lap records: only the canonical lower-case
// hyphenated text of a UUID that is not nil.

#include "core/uuid.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zv::telemetry {

inline constexpr std::string_view kInvalidUuid = "invalid_uuid";

// Upper-case digits, braces, a missing hyphen or the nil UUID give the error
// code "invalid_uuid".
std::expected<core::Uuid, std::string> parse_wire_uuid(std::string_view text);

// Whether `text` is exactly the lower-case hyphenated text of the UUID it
// parses to (the nil UUID included).
bool is_canonical_uuid_text(std::string_view text);

}  // namespace zv::telemetry
