#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or, as a negative
// number, the length of its longest ill-formed prefix (at least one byte).
std::ptrdiff_t utf8_sequence_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// Valid text is returned as is; each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view s);

void append_utf8(std::string& out, char32_t code_point);

// Bytes of the Unicode White_Space character that `s` starts with (tab to
// carriage return, space, NEL, no-break space, the U+2000 spaces and the
// like), or 0.
std::size_t white_space_at_start(std::string_view s);
// Unicode White_Space removed from both ends.
std::string_view trim_white_space(std::string_view text);

// The first `limit` characters (code points) of valid UTF-8 text; all of it
// when it has no more.
std::string_view first_code_points(std::string_view text, std::size_t limit);
// The number of characters (code points) of valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// A control character in UTF-8 text: a code point below 32 or from 127 to 159
// (U+0080..U+009F are the two bytes C2 80..C2 9F).
bool has_control_character(std::string_view text);
// Valid UTF-8 text with each control character written out ("\n", "\r",
// "\t", else "\x1b" or "\u0085"), so that text from outside stays on one
// log line and cannot send escape codes to a terminal.
std::string escape_control_characters(std::string_view text);

// The text with A to Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The code points of the text in order; ill-formed bytes are skipped.
std::vector<char32_t> code_points_of(std::string_view text);
// A letter or digit of any script (ASCII, or what Unicode calls alphabetic or
// numeric). The tables are the C library's Unicode ones, whatever the
// process locale says.
bool is_unicode_alphanumeric(char32_t cp);
// The lower-case form of one code point (unchanged when it has none).
char32_t unicode_lower(char32_t cp);
// Every code point lowered; ill-formed bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace zv::core
