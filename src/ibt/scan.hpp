#pragma once

// Small text helpers for the line scanners of the session-info text: Unicode
// white space, lines, and the strict number forms those scanners accept.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zv::ibt {

// Unicode White_Space at either end removed (tab, line feed, carriage return,
// space, NEL, no-break space, the U+2000 spaces and the like).
std::string_view trim(std::string_view text);
// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Calls `line(text)` for each line; lines end at line feeds.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    while (true) {
        const std::size_t end = text.find('\n');
        line(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// One or more ASCII digits and nothing else.
bool all_digits(std::string_view s);

// An optional single "+" or "-", then one or more ASCII digits, nothing else;
// a sign alone, any other character or an overflow fails.
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// An optional "+", then one or more ASCII digits.
std::optional<std::uint32_t> parse_u32_plus(std::string_view text);
// Decimal notation with an optional sign, fraction and exponent ("5.1",
// "-.5", "1e3"); nothing else, so no "inf", "nan" or hexadecimal.
std::optional<double> parse_float(std::string_view text);

}  // namespace zv::ibt
