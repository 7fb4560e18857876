#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zv::core {

// Marker appended to a text cut by truncate_with_marker: U+2026 followed by "[truncated]".
inline constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6[truncated]";

// Removes keys, bearer tokens, JWTs, credential assignments, e-mail addresses,
// user names in home-folder paths and UUIDs (replaced by a salted pseudonym) from
// text that leaves the process. Never fails.
std::string redact_text(std::string_view salt, std::string_view text);

// Structural redaction of a JSON value: sensitive member names get "[Filtered]",
// strings are redacted as text, objects come back with names in ascending byte order.
nlohmann::ordered_json redact_json_value(const nlohmann::ordered_json& value, std::string_view salt,
                                         int depth = 0);

// Cuts a text longer than limit_bytes at the last UTF-8 character boundary at or below
// the limit and appends the marker; shorter texts are returned unchanged.
std::string truncate_with_marker(std::string_view text, std::size_t limit_bytes);

// Largest prefix length <= limit that ends on a UTF-8 character boundary.
std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit);

}  // namespace zv::core
