#include "ibt/scan.hpp"

#include <charconv>

namespace zv::ibt {

namespace {

// Bytes of the white-space character that `s` starts with, or 0.
std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 ||
                                             b(2) == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Bytes of the white-space character that `s` ends with, or 0.
std::size_t space_at_end(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (space_at_start(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}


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

std::string_view trim(std::string_view text) {
    while (const std::size_t n = space_at_start(text)) text.remove_prefix(n);
    while (const std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < text.size()) {
        if (const std::size_t n = space_at_start(text.substr(i))) {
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
    if (res.ec != std::errc{} || res.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace zv::ibt
