/*
 * Splits text and turns it into numbers under stricter rules than std::from_chars has by itself.
 * The number parsers first check the form of the text, then let from_chars convert it and insist
 * that it used every character, so bad form, leftovers and overflow all end as nullopt. They do
 * not trim, and a blank at either end makes them fail.
 */
#include "ibt/scan.hpp"

#include "core/utf8.hpp"

#include <charconv>

namespace zv::ibt {

namespace {

// For 32 bits "+5" gives 5 and "-2147483648" still fits, while "2147483648" passes the digit check
// and is then refused by from_chars as out of range.
template <class T>
std::optional<T> parse_signed(std::string_view text) {
    // from_chars takes a minus but no plus; the digits after the sign are
    // checked first so that neither a second sign nor a blank slips through.
    std::string_view digits = text;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        digits = text;
    } else if (!text.empty() && text.front() == '-') {
        digits = text.substr(1);
    }
    if (!all_digits(digits)) return std::nullopt;
    T value{};
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) { return core::trim_white_space(text); }

// start is the first byte of the current piece and i the byte under test. Within a run of blanks
// the two stay equal, so no empty piece is pushed. The pieces are views into text and must not
// outlive it.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < text.size()) {
        if (const std::size_t n = core::white_space_at_start(text.substr(i))) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    return parse_signed<std::int32_t>(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    return parse_signed<std::int64_t>(text);
}

std::optional<std::uint32_t> parse_u32_plus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
    }
    // A digit is needed before or after the point: "5." and ".5" pass, "." and "-" do not. This
    // also proves that text is not empty, which front() below relies on.
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        if (i == rest.size() || !is_digit(rest[i])) return std::nullopt;
        while (i < rest.size() && is_digit(rest[i])) ++i;
    }
    if (i != rest.size()) return std::nullopt;
    // from_chars takes a minus but no plus.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double value = 0.0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    // A well-formed number can still be too large: "1e999" is out of range and fails here.
    if (res.ec != std::errc{} || res.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace zv::ibt
