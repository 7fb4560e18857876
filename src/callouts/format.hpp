#pragma once

// The formatting every call-out text shares: lap clocks, localized decimals,
// the choice between the English and the Spanish text, and the word count
// that every word limit of the call-outs is measured with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "callouts/payload.hpp"

namespace zv::callouts {

constexpr bool is_english(CalloutLanguage language) { return language == CalloutLanguage::english; }

// A fixed text in both languages.
struct TextPair {
    std::string_view english;
    std::string_view spanish;

    constexpr std::string_view in(CalloutLanguage language) const { return is_english(language) ? english : spanish; }
};

// m:ss.mmm, minutes unpadded; "," before the thousandths in Spanish.
std::string format_lap_time_clock(std::uint32_t ms, CalloutLanguage language);
// Fixed point with exactly `decimals` digits; every "." becomes "," in Spanish.
std::string format_decimal_localized(double value, int decimals, CalloutLanguage language);
std::string choose_language_text(std::string_view english, std::string_view spanish, CalloutLanguage language);
// The non-empty pieces between runs of Unicode white space.
std::size_t count_words(std::string_view text);

}  // namespace zv::callouts
