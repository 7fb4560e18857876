/*
 * Decides whether the inputs and pedals settings hold values the widgets offer, and answers with
 * the check codes declared in the header. Each check reads one finished record, changes nothing
 * and gives no hint of which value failed. Colour texts pass through the same test as a lone
 * colour does, and the bar order is judged last.
 */
#include "readout/scene/pedals_settings.hpp"

#include <initializer_list>

namespace zv::readout {

namespace {

bool within(unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

PedalsSettings default_pedals_settings() { return PedalsSettings{}; }

bool is_colour(std::string_view text) {
    // The length is tested first, so `text[0]` is not read from an empty text. "#FF2200" has 7
    // characters and passes; "#F20" has 4 and fails.
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return false;
    for (const char c : text.substr(1)) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

std::uint8_t check_inputs(const InputsSettings& s) {
    const bool window_ok = s.window_s == 5 || s.window_s == 8 || s.window_s == 12 || s.window_s == 15;
    return window_ok && within(s.line_thickness, 1, 3) ? 2 : 0;
}

std::uint8_t check_pedals(const PedalsSettings& s) {
    const auto& b = s.bars;
    bool colours = true;
    // Colours of a bar with `show` off are tested as well.
    for (const std::string* c : {&b.throttle.color, &b.throttle.text_color, &b.throttle.background, &b.brake.color,
                                 &b.brake.text_color, &b.brake.background, &b.clutch.color, &b.clutch.text_color,
                                 &b.clutch.background, &b.ffb.color, &b.ffb.clipping_color, &b.ffb.text_color,
                                 &b.ffb.background}) {
        colours = colours && is_colour(*c);
    }
    // `offset_px` is signed and compared directly: passed to `within`, -1 would turn into a huge
    // unsigned number and fail.
    const bool ranges = within(s.bar_length, 10, 400) && within(s.bar_width, 1, 80) && s.bar_gap <= 20 &&
                        s.inner_gap <= 20 && s.max_indicator_height <= 20 && s.readings_offset_pct <= 100 &&
                        within(s.font.size_px, 6, 40) && s.font.offset_px >= -20 && s.font.offset_px <= 20;
    // A bad range or colour outranks a bad order: `bar_length` 5 with a repeated kind gives 0, not
    // 1.
    if (!ranges || !colours) return 0;
    return names_each_once(s.order) ? 2 : 1;
}

}  // namespace zv::readout
