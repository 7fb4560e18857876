/*
 * Parses the lap argument into an int32 and formats doubles and strings as output text. The
 * functions share no state. A rejected argument comes back as an Error whose message passes
 * through in_quotes, the same escaping that JSON strings get.
 */
#include "numbers.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace zv::lap_extractor {

std::expected<std::int32_t, Error> parse_lap_number(std::string_view text) {
    auto invalid = [&] { return std::unexpected(Error{"invalid lap number " + in_quotes(text)}); };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Catches both empty input and a lone sign.
    if (digits.empty()) {
        return invalid();
    }
    // The magnitude of the smallest int32 is one more than the largest.
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return invalid();
        }
        // Testing the limit after each digit keeps magnitude at 2^31 or less before this step, so
        // 64 bits hold the product. "2147483648" passes only with a minus sign.
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            return invalid();
        }
    }
    // Negating in 64 bits reaches -2147483648 without int32 overflow.
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::string json_float(double value) {
    // to_chars would write "inf" or "nan", which JSON does not allow.
    if (!std::isfinite(value)) {
        return "null";
    }
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string fixed(double value, int decimals) {
    // Room for the 309 integer digits of the largest double plus decimals.
    std::array<char, 400> buffer{};
    // to_chars ignores the locale, so the decimal separator is a point.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    return {buffer.data(), result.ptr};
}

std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    std::array<char, 8> escape{};
                    std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
                    out += escape.data();
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace zv::lap_extractor
