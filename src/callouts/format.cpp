/*
 * Renders lap times and decimals with fmt, picks between two texts and counts words; a language
 * other than English gets the comma and the Spanish text.
 */
#include "callouts/format.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/utf8.hpp"

namespace zv::callouts {

std::string format_lap_time_clock(std::uint32_t ms, CalloutLanguage language) {
    const char separator = language == CalloutLanguage::english ? '.' : ',';
    // 83456 ms gives 1:23.456 in English. Minutes do not roll over into hours, so 3600000 ms gives
    // 60:00.000.
    return fmt::format("{}:{:02}{}{:03}", ms / 60000, (ms % 60000) / 1000, separator, ms % 1000);
}

std::string format_decimal_localized(double value, int decimals, CalloutLanguage language) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (language != CalloutLanguage::english) std::ranges::replace(text, '.', ',');
    return text;
}

std::string choose_language_text(std::string_view english, std::string_view spanish, CalloutLanguage language) {
    return std::string(language == CalloutLanguage::english ? english : spanish);
}

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    while (!text.empty()) {
        // A Unicode space can take several bytes, so the whole width is dropped; 0 means a word
        // byte comes next.
        if (const std::size_t n = core::white_space_at_start(text)) {
            in_word = false;
            text.remove_prefix(n);
            continue;
        }
        if (!in_word) ++words;
        in_word = true;
        text.remove_prefix(1);
    }
    return words;
}

}  // namespace zv::callouts
