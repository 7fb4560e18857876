/*
 * Normalizes setup labels and values so that different spellings of one setting compare equal as
 * text. Labels are split into words and rejoined as a lower-camel key. Values are held as decimals
 * or fractions of 128-bit integers, converted to the base unit and written out again without a
 * rounding step. normalize_setup_value drives the numeric helpers, which pass failure upwards as
 * an empty optional: an overflow, an endless decimal or an unknown unit gives no value instead of
 * an approximate one.
 */
#include "ibt/internal/setup_values.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/session_text.hpp"

namespace zv::ibt {

using core::trim;
using core::split_whitespace;
using core::is_digit;
using core::all_digits;

namespace {

// Built in steps that each fit the signed type; 2^127 itself would not.
constexpr Int128 kInt128Max = (((Int128{1} << 126) - 1) << 1) + 1;  // 2^127 - 1

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_letter(char c) {
    return is_upper(c) || is_lower(c);
}

// The lowest 128-bit value has no positive counterpart. digits_value stops at 2^127 - 1, so the
// numbers it returns can be negated and turned back.
Int128 abs128(Int128 v) {
    return v < 0 ? -v : v;
}

// Euclid's algorithm on the absolute values. The result is not negative, so dividing by it keeps
// the signs, and it is zero only when both inputs are zero.
Int128 gcd128(Int128 a, Int128 b) {
    a = abs128(a);
    b = abs128(b);
    while (b != 0) {
        const Int128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

std::optional<Int128> checked_mul(Int128 a, Int128 b) {
    Int128 r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// 10^38 is the largest power that fits, so a decimal that still has more than 38 places after
// stripping cannot become a fraction.
std::optional<Int128> pow10(std::uint32_t exponent) {
    Int128 r = 1;
    for (std::uint32_t i = 0; i < exponent; ++i) {
        const auto next = checked_mul(r, 10);
        if (!next) return std::nullopt;
        r = *next;
    }
    return r;
}

// The digits of a non-negative decimal number; none past the 128-bit range.
std::optional<Int128> digits_value(std::string_view digits) {
    Int128 v = 0;
    for (char c : digits) {
        const auto times_ten = checked_mul(v, 10);
        // The limit is lowered by the digit instead of adding the digit first, because the sum
        // itself could overflow.
        if (!times_ten || *times_ten > kInt128Max - (c - '0')) return std::nullopt;
        v = *times_ten + (c - '0');
    }
    return v;
}

// Digits come out lowest first and are reversed at the end. The loop body runs once even for zero,
// which gives "0". The value must not be negative, as its remainders would be negative too.
std::string unsigned_digits(Int128 v) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Gives equal decimals one form: 2500 at scale 3 becomes 25 at scale 1. It stops at scale 0, so a
// whole 100 keeps its zeros.
ExactDecimal strip_trailing_zeros(ExactDecimal d) {
    while (d.scale > 0 && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        --d.scale;
    }
    if (d.mantissa == 0) d.scale = 0;
    return d;
}

struct UnitFactor {
    std::string_view written;
    std::string_view base;
    std::string_view factor;
};

constexpr UnitFactor kUnits[] = {
    {"%", "%", "1"},
    {"L", "L", "1"},
    {"\"", "mm", "25.4"},
    {"mm", "mm", "1"},
    {"cm", "mm", "10"},
    {"in", "mm", "25.4"},
    {"kPa", "kPa", "1"},
    {"deg", "deg", "1"},
    {"degrees", "deg", "1"},
    {"psi", "kPa", "6.89475729316836"},
    {"gal", "L", "3.785411784"},
    {"N/mm", "N/mm", "1"},
    {"lb/in", "N/mm", "0.175126835246476"},
    {"lbs/in", "N/mm", "0.175126835246476"},
    {"lbf/in", "N/mm", "0.175126835246476"},
    {"click", "clicks", "1"},
    {"clicks", "clicks", "1"},
};

// "a/b" with an optional sign on a; none for any other shape.
std::optional<ExactFraction> plain_fraction(std::string_view text) {
    // "-1/8" gives -1 over 8, not yet reduced. A mixed number such as "1 1/8" fails, since "1 1"
    // is not digits only. The bottom may carry no sign and not be zero, so the denominator is
    // always positive.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view top = text.substr(0, slash);
    const std::string_view bottom = text.substr(slash + 1);
    bool negative = false;
    if (!top.empty() && (top.front() == '-' || top.front() == '+')) {
        negative = top.front() == '-';
        top.remove_prefix(1);
    }
    if (!all_digits(top) || !all_digits(bottom)) return std::nullopt;
    const auto n = digits_value(top);
    const auto d = digits_value(bottom);
    if (!n || !d || *d == 0) return std::nullopt;
    return ExactFraction{negative ? -*n : *n, *d};
}

// A number, an optional single space and a unit without spaces.
std::optional<std::pair<ExactFraction, std::string_view>> number_and_unit(std::string_view text) {
    // "165 kPa" splits into "165" and "kPa", and "25.4mm" works as well. The scan takes signs and
    // dots at any place; the checks below refuse forms such as "1-2". The returned unit is a view
    // into text, which must outlive it.
    std::size_t n = 0;
    while (n < text.size() && (is_digit(text[n]) || text[n] == '+' || text[n] == '-' || text[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    const std::string_view number = text.substr(0, n);
    std::string_view unit = text.substr(n);
    if (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    if (unit.find(' ') != std::string_view::npos) return std::nullopt;

    std::string_view body = number;
    if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
    const std::size_t dot = body.find('.');
    const std::string_view whole = body.substr(0, dot);
    if (!all_digits(whole)) return std::nullopt;
    if (dot != std::string_view::npos && !all_digits(body.substr(dot + 1))) return std::nullopt;
    const auto decimal = parse_exact_decimal(number);
    if (!decimal) return std::nullopt;
    const auto fraction = decimal_to_fraction(*decimal);
    if (!fraction) return std::nullopt;
    return std::pair{*fraction, unit};
}

}  // namespace

std::vector<std::string> setup_label_words(std::string_view label) {
    std::string spaced;
    spaced.reserve(label.size() * 2);
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (i > 0) {
            const char prev = label[i - 1];
            const char next = i + 1 < label.size() ? label[i + 1] : '\0';
            // Splits "LeftFront" before the F, "ARBBlades" into "ARB Blades" and "Gear1" before
            // the digit. A lower-case letter after a digit stays attached, so "1st" is one word.
            if (((is_lower(prev) || is_digit(prev)) && is_upper(c)) || (is_upper(prev) && is_upper(c) && is_lower(next)) ||
                (is_letter(prev) && is_digit(c))) {
                spaced.push_back(' ');
            }
        }
        spaced.push_back(c);
    }
    std::vector<std::string> words;
    std::string pending;  // single letters run together: "L F" -> "lf"
    std::string word;
    // Single letters wait in pending until a longer word or a number arrives: "L F tire" gives
    // "lf" and "tire". The flush after the loop covers a label that ends in single letters.
    const auto emit = [&] {
        if (word.empty()) return;
        if (word.size() == 1 && is_letter(word[0])) {
            pending += word;
        } else {
            if (!pending.empty()) words.push_back(std::exchange(pending, {}));
            words.push_back(word);
        }
        word.clear();
    };
    for (char c : spaced) {
        if (is_letter(c) || is_digit(c)) {
            word.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
        } else {
            emit();
        }
    }
    emit();
    if (!pending.empty()) words.push_back(pending);
    return words;
}

std::string join_lower_camel(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        if (i > 0 && !w.empty() && is_lower(w[0])) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        out += w;
    }
    return out;
}

std::optional<std::string> canonical_setup_key(std::string_view group, std::string_view parameter) {
    std::vector<std::string> group_words = setup_label_words(group);
    if (group_words.empty()) return std::nullopt;
    // "LeftFrontTire" and "LeftFront" both become "leftFront", and with "ColdPressure" the key is
    // "leftFront.coldPressure". A lone "Tire" keeps its word, as the group would otherwise be
    // empty.
    if (group_words.size() >= 2 && group_words.back() == "tire") group_words.pop_back();
    std::string group_text = join_lower_camel(group_words);
    if (group_text == "diff") group_text = "differential";
    const std::vector<std::string> parameter_words = setup_label_words(parameter);
    if (parameter_words.empty()) return std::nullopt;
    return group_text + "." + join_lower_camel(parameter_words);
}

std::optional<ExactDecimal> parse_exact_decimal(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    } else if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (!all_digits(whole)) return std::nullopt;
    if (!fraction.empty() && !all_digits(fraction)) return std::nullopt;
    // The length is cast to 32 bits below, and a longer one would wrap to a wrong scale.
    if (fraction.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The point is dropped and remembered as the scale: "-1.50" becomes the digits 150 at scale 2,
    // then -15 at scale 1.
    std::string digits(whole);
    digits.append(fraction);
    const auto mantissa = digits_value(digits);
    if (!mantissa) return std::nullopt;
    return strip_trailing_zeros(
        ExactDecimal{negative ? -*mantissa : *mantissa, static_cast<std::uint32_t>(fraction.size())});
}

std::string format_canonical_decimal(ExactDecimal value) {
    value = strip_trailing_zeros(value);
    if (value.mantissa == 0) return "0";
    std::string digits = unsigned_digits(abs128(value.mantissa));
    if (value.scale > 0) {
        // Pads so that a digit stands before the point: -5 at scale 3 goes from "5" to "0005",
        // then "0.005", and ends as "-0.005".
        if (digits.size() < value.scale + 1) digits.insert(0, value.scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - value.scale, 1, '.');
    }
    return value.mantissa < 0 ? "-" + digits : digits;
}

std::optional<ExactFraction> decimal_to_fraction(ExactDecimal value) {
    const auto denominator = pow10(value.scale);
    if (!denominator) return std::nullopt;
    return reduce_fraction(value.mantissa, *denominator);
}

ExactFraction reduce_fraction(Int128 numerator, Int128 denominator) {
    // Zero gets the single form 0/1, whatever its denominator was.
    if (numerator == 0) return ExactFraction{0, 1};
    const Int128 g = gcd128(numerator, denominator);
    return ExactFraction{numerator / g, denominator / g};
}

std::optional<std::string> fraction_to_decimal_text(ExactFraction value) {
    value = reduce_fraction(value.numerator, value.denominator);
    // A fraction ends as a decimal only if its reduced denominator has no prime factors but 2 and
    // 5. For 127/40 there are three twos and one five, so the scale is 3 and the numerator is
    // multiplied by 5 twice: 3175, written "3.175". 127/15 leaves a 3 and gives none. The
    // denominator must not be zero, or the halving loop would not end.
    Int128 rest = value.denominator;
    std::uint32_t twos = 0;
    std::uint32_t fives = 0;
    while (rest % 2 == 0) rest /= 2, ++twos;
    while (rest % 5 == 0) rest /= 5, ++fives;
    if (rest != 1) return std::nullopt;
    const std::uint32_t scale = std::max(twos, fives);
    Int128 numerator = value.numerator;
    for (std::uint32_t i = twos; i < scale; ++i) {
        const auto next = checked_mul(numerator, 2);
        if (!next) return std::nullopt;
        numerator = *next;
    }
    for (std::uint32_t i = fives; i < scale; ++i) {
        const auto next = checked_mul(numerator, 5);
        if (!next) return std::nullopt;
        numerator = *next;
    }
    return format_canonical_decimal(ExactDecimal{numerator, scale});
}

std::optional<std::string> normalize_setup_value(std::string_view raw, std::optional<std::string_view> base_unit) {
    std::string text;
    for (std::string_view piece : split_whitespace(raw)) {
        if (!text.empty()) text.push_back(' ');
        text.append(piece);
    }
    if (text.empty()) return std::nullopt;

    // Without a base unit, "+2.50" becomes "2.5", while other text, even "5 mm", is kept with its
    // white space collapsed.
    if (!base_unit) {
        if (const auto decimal = parse_exact_decimal(text)) return format_canonical_decimal(*decimal);
        return text;
    }

    std::optional<std::pair<ExactFraction, std::string_view>> value;
    // A plain fraction of inches first: 1/8 in, -1/16".
    std::string_view inches = text;
    std::string_view inch_unit;
    if (inches.ends_with('"')) {
        inches.remove_suffix(1);
        inch_unit = "\"";
    } else if (inches.size() > 1 && inches.ends_with("in")) {
        inches.remove_suffix(2);
        inch_unit = "in";
    }
    if (!inch_unit.empty()) {
        if (inches.ends_with(' ')) inches.remove_suffix(1);
        // "500 lb/in" also ends in "in", but its rest "500 lb/" is no fraction, so value stays
        // empty and number_and_unit reads the whole text.
        if (const auto fraction = plain_fraction(inches)) value = std::pair{*fraction, inch_unit};
    }
    if (!value) value = number_and_unit(text);
    // A bare number is turned down here, because its unit cannot be known.
    if (!value || value->second.empty()) return std::nullopt;

    const auto row = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const UnitFactor& u) {
        return u.written == value->second && u.base == *base_unit;
    });
    if (row == std::end(kUnits)) return std::nullopt;
    const auto factor = decimal_to_fraction(*parse_exact_decimal(row->factor));
    // Both products are formed before reducing, so one that overflows gives none even if the
    // reduced fraction would fit. For 1/8 in, the factor 127/5 leads to 127/40 and the text
    // "3.175".
    const auto numerator = checked_mul(value->first.numerator, factor->numerator);
    const auto denominator = checked_mul(value->first.denominator, factor->denominator);
    if (!numerator || !denominator) return std::nullopt;
    return fraction_to_decimal_text(reduce_fraction(*numerator, *denominator));
}

}  // namespace zv::ibt
