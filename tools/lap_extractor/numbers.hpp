#pragma once

// Number rules of the tool's output: parsing of the lap argument, rounding,
// saturating conversions and the text forms of floats.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace zv::lap_extractor {

struct Error {
    std::string message;  // one line, without the "Error: " prefix
};

// Signed 32-bit decimal with an optional leading sign; nothing else is accepted.
std::expected<std::int32_t, Error> parse_lap_number(std::string_view text);

// Converts towards zero, clamping to Int's range; NaN becomes 0.
template <std::integral Int, std::floating_point F>
Int saturating_cast(F value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<F>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    if (value <= static_cast<F>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    return static_cast<Int>(value);
}

// Rounds half away from zero (std::round) and then saturates.
template <std::integral Int, std::floating_point F>
Int round_to(F value) {
    return saturating_cast<Int>(std::round(value));
}

// Single-precision rounding to hundredths: the division by 100 stays in float
// so that 45.67 reads back as the float nearest to it.
inline float round_hundredths(float value) {
    return std::round(value * 100.0f) / 100.0f;
}

inline std::uint32_t saturate_u32(std::uint64_t value) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value < max ? value : max);
}

// Shortest text that reads back to the same double; whole values keep ".0"
// and anything not finite is "null". Exponent forms ("1e+20") are left as
// std::to_chars writes them: they are valid JSON numbers and already read as
// floats, so no ".0" is added there.
std::string json_float(double value);

// Fixed notation with the given number of decimals ("12.346").
std::string fixed(double value, int decimals);

// The text as a JSON string literal: quoted, with quotes, backslashes and
// control bytes escaped. Serves the JSON writer, and keeps an argument or path
// from breaking an error line in two.
std::string in_quotes(std::string_view text);

}  // namespace zv::lap_extractor
