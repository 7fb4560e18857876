/*
 * Supplies the defaults of the attached pedal bars and judges a whole trailing record. The check
 * looks at values first and at orders last, so its result names the more basic failure when a
 * record has both.
 */
#include "readout/scene/trailing_settings.hpp"

namespace zv::readout {

TrailingPedals default_trailing_pedals() {
    // Starts from the full pedals default, then hides the clutch and force feedback bars; being
    // attached, the result does not count as default below.
    TrailingPedals pedals{true, default_pedals_settings()};
    pedals.settings.bars.clutch.show = false;
    pedals.settings.bars.ffb.show = false;
    return pedals;
}

bool trailing_pedals_is_default(const TrailingPedals& pedals) {
    return !pedals.attached && pedals.settings == default_pedals_settings();
}

namespace {

template <class Line>
bool line_ok(const Line& line) {
    // A width of 0 fails here, whereas a reference line may have it.
    return line.width >= 1 && line.width <= 20 && is_colour(line.color);
}

}  // namespace

std::uint8_t check_trailing(const TrailingSettings& s) {
    const auto& l = s.lines;
    const bool lines = line_ok(l.tc_activation) && line_ok(l.abs_activation) && line_ok(l.throttle) &&
                       line_ok(l.brake) && line_ok(l.clutch) && line_ok(l.ffb) && line_ok(l.steering) &&
                       line_ok(l.speed) && line_ok(l.wheel_lock) && line_ok(l.wheel_slip) &&
                       line_ok(l.slip_angle_difference) && l.wheel_lock.threshold_pct >= 1 &&
                       l.wheel_lock.threshold_pct <= 100 && l.wheel_slip.threshold_pct >= 1 &&
                       l.wheel_slip.threshold_pct <= 100 && l.slip_angle_difference.max_degrees >= 1 &&
                       l.slip_angle_difference.max_degrees <= 30;
    // All five slots are checked, those of width 0 too.
    bool references = true;
    for (const auto& r : s.reference_lines) {
        references = references && r.offset_pct <= 100 && r.width <= 10 && is_colour(r.color);
    }
    const bool display = s.display_width >= 20 && s.display_width <= 1200 && s.display_height >= 2 &&
                         s.display_height <= 600 && s.display_margin <= 40 && s.display_scale >= 1 &&
                         s.display_scale <= 10 && s.time_scale_pct >= 25 && s.time_scale_pct <= 200 &&
                         s.time_scale_pct % 25 == 0 && s.maximum_paused_frames <= 60 &&
                         is_colour(s.background_color);
    if (!lines || !references || !display) return 0;
    const std::uint8_t pedals = check_pedals(s.pedals.settings);
    if (pedals == 0) return 0;
    // Reached only with valid values, so a bad order of lines gives 1 even where the pedals gave
    // 2.
    if (!names_each_once(s.order)) return 1;
    return pedals;
}

}  // namespace zv::readout
