#pragma once

// Canonical keys and exact value texts of car setup parameters, so that the
// same setup gives the same canonical vector whatever units the garage shows.
// All arithmetic is exact over signed 128-bit integers and checked; a result
// without an exact decimal form is refused, never rounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::ibt {

__extension__ typedef __int128 Int128;

struct ExactDecimal {
    Int128 mantissa = 0;
    std::uint32_t scale = 0;  // value = mantissa / 10^scale
};

struct ExactFraction {
    Int128 numerator = 0;
    Int128 denominator = 1;  // positive
};

// LeftFrontTire -> left, front, tire; ARBSetting -> arb, setting; L F Damper -> lf, damper.
std::vector<std::string> setup_label_words(std::string_view label);
std::string join_lower_camel(const std::vector<std::string>& words);
// "group.parameter" in lower camel case, or none when either label has no word.
std::optional<std::string> canonical_setup_key(std::string_view group, std::string_view parameter);

std::optional<ExactDecimal> parse_exact_decimal(std::string_view text);
std::string format_canonical_decimal(ExactDecimal value);
std::optional<ExactFraction> decimal_to_fraction(ExactDecimal value);
ExactFraction reduce_fraction(Int128 numerator, Int128 denominator);
std::optional<std::string> fraction_to_decimal_text(ExactFraction value);

// The canonical text of a raw value for a key with `base_unit` (none when the
// key has no unit); none when the value is malformed.
std::optional<std::string> normalize_setup_value(std::string_view raw, std::optional<std::string_view> base_unit);

}  // namespace zv::ibt
