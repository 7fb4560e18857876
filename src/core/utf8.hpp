#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::core {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or, as a negative
// number, the length of its longest ill-formed prefix (at least one byte).
std::ptrdiff_t utf8_sequence_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Valid text is returned as is; each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view s);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace zv::core
