/*
 * Turns widget rectangles between fractions of a display and pixels, and works out where widgets
 * go and how large they are. Functions given a scene pick one display, the viewport first and then
 * fallback_display, so size and scale factor come from the same source. Snapping and anchoring
 * compute in pixels and return to fractions through normalized_rect_from_fractions, which does the
 * last clamping. place_at_anchor expects a size in pixels, like those the two size functions
 * return, and tests each candidate with rects_overlap. No state is kept between calls.
 */
#include "overlays/editor/placement_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "readout/scene/widget_settings.hpp"

namespace zv::overlays {
namespace {

constexpr double kFallbackWidth = 1920;
constexpr double kFallbackHeight = 1080;

// Halves round away from zero, so 60 pixels become 80 while 59 become 40. Anything under 20 pixels
// becomes 0, which is why sizes are raised to a minimum afterwards.
double grid_round(double pixels) { return kPlacementGridPx * std::round(pixels / kPlacementGridPx); }

// The display a scene falls back to when it has no viewport, in order of preference.
const PlacementDisplay* fallback_display(const readout::Scene& scene, const PlacementDisplay* target,
                                         std::span<const PlacementDisplay> displays) {
    // The target wins even when its sims do not include the scene's. The pointer returned refers
    // to the caller's own display and is good only as long as that lives.
    if (target != nullptr) return target;
    for (const PlacementDisplay& d : displays)
        if (std::ranges::find(d.sims, scene.sim) != d.sims.end()) return &d;
    for (const PlacementDisplay& d : displays)
        if (d.primary) return &d;
    return displays.empty() ? nullptr : &displays.front();
}

std::uint32_t shown_pedal_bars(const readout::PedalsSettings& p) {
    return static_cast<std::uint32_t>(p.bars.throttle.show) + static_cast<std::uint32_t>(p.bars.brake.show) +
           static_cast<std::uint32_t>(p.bars.clutch.show) + static_cast<std::uint32_t>(p.bars.ffb.show);
}

// Across the bars and along them, unscaled.
PixelSize pedal_bar_block(const readout::PedalsSettings& p, std::uint32_t bars) {
    // Needs at least one bar: bars is unsigned, so bars - 1 would wrap at zero, and both callers
    // test for that first. Three bars of width 20 with a gap of 5 give 60 + 10 = 70.
    const double extent = static_cast<double>(bars) * p.bar_width + static_cast<double>(bars - 1) * p.bar_gap;
    const double length = static_cast<double>(p.bar_length) + p.inner_gap + p.max_indicator_height;
    if (p.orientation == readout::PedalsOrientation::Vertical) return {extent, length};
    return {length, extent};
}

PixelSize reference_line_base(readout::ReferenceLineShape shape) {
    switch (shape) {
        case readout::ReferenceLineShape::Square: return {250, 210};
        case readout::ReferenceLineShape::Tall: return {210, 300};
        case readout::ReferenceLineShape::Wide: return {330, 170};
        case readout::ReferenceLineShape::Hud: return {560, 120};
    }
    // A value the switch does not name gets the Tall size.
    return {210, 300};
}

double reference_line_factor(readout::WidgetSize size) {
    switch (size) {
        case readout::WidgetSize::S: return 0.86;
        case readout::WidgetSize::M: return 1.0;
        case readout::WidgetSize::L: return 1.18;
    }
    return 1.0;
}

// The factors for S and L are reciprocals and apply to the current rect: 400 pixels shrink to 320
// at S, and L brings them back to 400.
double anchored_factor(std::optional<readout::WidgetSize> size) {
    if (!size) return 1.0;
    switch (*size) {
        case readout::WidgetSize::S: return 0.8;
        case readout::WidgetSize::M: return 1.0;
        case readout::WidgetSize::L: return 1.25;
    }
    return 1.0;
}

}  // namespace

DisplaySize scene_display_size(const readout::Scene& scene, const PlacementDisplay* target,
                               std::span<const PlacementDisplay> displays) {
    if (scene.viewport) return {scene.viewport->width, scene.viewport->height};
    const PlacementDisplay* d = fallback_display(scene, target, displays);
    if (d == nullptr) return {static_cast<std::uint32_t>(kFallbackWidth), static_cast<std::uint32_t>(kFallbackHeight)};
    return {d->width, d->height};
}

double scene_display_scale(const readout::Scene& scene, const PlacementDisplay* target,
                           std::span<const PlacementDisplay> displays) {
    double s = 1;
    if (scene.viewport) {
        s = scene.viewport->scale_factor;
    } else if (const PlacementDisplay* d = fallback_display(scene, target, displays)) {
        s = d->scale_factor;
    }
    // A viewport's own factor passes this test too, so callers can multiply by the result without
    // checking it.
    return std::isfinite(s) && s > 0 ? s : 1;
}

bool is_valid_normalized_rect(const readout::NormalizedRect& r) {
    // Fractions made by dividing pixels can add up to a rounding step above 1; without this slack
    // a rect flush with the right or bottom edge could be refused.
    constexpr double limit = 1 + std::numeric_limits<double>::epsilon();
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= limit && r.y + r.height <= limit;
}

readout::NormalizedRect normalized_rect_from_fractions(double x, double y, double width, double height) {
    // The cap comes before the clamp, whose upper bound 1 - width must not fall below 0. Small
    // sizes are not raised: a zero width stays zero, and is_valid_normalized_rect rejects it.
    width = std::min(width, 1.0);
    height = std::min(height, 1.0);
    return {std::clamp(x, 0.0, 1 - width), std::clamp(y, 0.0, 1 - height), width, height};
}

readout::NormalizedRect snap_rect_to_display(const readout::NormalizedRect& rect, DisplaySize display) {
    const double W = display.width;
    const double H = display.height;
    // The cap at W comes last, so it beats the minimum on a narrow display and keeps W - w from
    // going negative. On 1920 pixels a width of 0.03 is 57.6, rounds to 40 and is raised to 80.
    const double w = std::min(std::max(grid_round(rect.width * W), kPlacementMinWidthPx), W);
    const double h = std::min(std::max(grid_round(rect.height * H), kPlacementMinHeightPx), H);
    // The clamp can leave a position off the grid: on a display 1366 pixels wide, an 80-pixel
    // widget pushed to the right stops at 1286.
    const double x = std::clamp(grid_round(rect.x * W), 0.0, W - w);
    const double y = std::clamp(grid_round(rect.y * H), 0.0, H - h);
    return normalized_rect_from_fractions(x / W, y / H, w / W, h / H);
}

std::optional<PixelSize> anchored_widget_size(const readout::NormalizedRect& rect, std::optional<readout::WidgetSize> size,
                                              DisplaySize display) {
    // These lower bounds keep W - 80 and H - 80 at 240 and 120 or more, so the caps below cannot
    // undercut the minimum sizes.
    if (display.width < 320 || display.width > 32768 || display.height < 200 || display.height > 32768)
        return std::nullopt;
    const double W = display.width;
    const double H = display.height;
    const double f = anchored_factor(size);
    // The cap leaves the 80 pixels of room that place_at_anchor demands. At L on a 1920-pixel
    // display, a width of 0.25 gives 600, while a full width gives 2400 and is cut to 1840.
    const double w = std::min(std::max(grid_round(f * W * rect.width), kPlacementMinWidthPx), W - 80);
    const double h = std::min(std::max(grid_round(f * H * rect.height), kPlacementMinHeightPx), H - 80);
    return PixelSize{w, h};
}

std::vector<double> anchor_grid_stops(double free_room) {
    std::vector<double> stops;
    // Room of 100 gives 0, 40, 80 and then 100. The tolerance below avoids a near-duplicate stop
    // when the room exceeds the last one by mere rounding.
    for (double s = 0; s <= free_room; s += kPlacementGridPx) stops.push_back(s);
    if (stops.empty() || stops.back() < free_room - kPlacementTolerance) stops.push_back(free_room);
    return stops;
}

std::optional<readout::NormalizedRect> place_at_anchor(PlacementAnchor anchor, PixelSize size, DisplaySize display,
                                              std::span<const readout::NormalizedRect> obstacles) {
    const double W = display.width;
    const double H = display.height;
    // The room is also the largest valid x or y. The tests below are negated comparisons so that a
    // NaN size yields none as well.
    const double RW = W - size.width;
    const double RH = H - size.height;
    // Below 80 pixels of room the anchors' margins no longer fit.
    if (!(RW >= 80) || !(RH >= 80)) return std::nullopt;
    // Relies on the enumerators' order, row by row: BottomLeft is 6, giving column 0 and row 2.
    const auto column = static_cast<int>(anchor) % 3;
    const auto row = static_cast<int>(anchor) / 3;
    const auto preferred = [](int at, double room) {
        // The middle is rounded to the grid, so it can sit up to 20 pixels off the true centre:
        // room of 1286 gives 640, not 643.
        const double p = at == 0 ? kPlacementGridPx : at == 1 ? grid_round(room / 2) : room - kPlacementGridPx;
        return std::clamp(p, 0.0, room);
    };
    const double px = preferred(column, RW);
    const double py = preferred(row, RH);
    const auto rect_at = [&](double x, double y) {
        return normalized_rect_from_fractions(x / W, y / H, size.width / W, size.height / H);
    };
    const auto free = [&](const readout::NormalizedRect& r) {
        return std::ranges::none_of(obstacles, [&](const readout::NormalizedRect& o) { return rects_overlap(r, o); });
    };
    // Tested apart from the stops because it may not be one of them: with 1286 pixels of room the
    // right-hand position is 1246.
    if (const readout::NormalizedRect r = rect_at(px, py); free(r)) return r;
    const std::vector<double> xs = anchor_grid_stops(RW);
    const std::vector<double> ys = anchor_grid_stops(RH);
    std::optional<readout::NormalizedRect> best;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const double y : ys) {
        for (const double x : xs) {
            const double distance = (x - px) * (x - px) + (y - py) * (y - py);
            // Skips the overlap test for stops that cannot improve the result. On a tie the
            // earlier stop stays, which is the upper one, then the one further left.
            if (distance >= best_distance) continue;
            if (const readout::NormalizedRect r = rect_at(x, y); free(r)) {
                best = r;
                best_distance = distance;
            }
        }
    }
    return best;
}

std::optional<PixelSize> settings_sized_widget_size(const readout::Widget& widget, const readout::Scene& scene,
                                                    const PlacementDisplay* target,
                                                    std::span<const PlacementDisplay> displays) {
    const double s = scene_display_scale(scene, target, displays);
    if (const auto* p = widget.settings.get_if<readout::WidgetKind::Pedals>()) {
        const std::uint32_t bars = shown_pedal_bars(*p);
        // With no bar shown the widget keeps a 24-pixel square, and pedal_bar_block is not called
        // with zero bars.
        if (bars == 0) return PixelSize{24 * s, 24 * s};
        const PixelSize block = pedal_bar_block(*p, bars);
        return PixelSize{block.width * s, block.height * s};
    }
    if (const auto* t = widget.settings.get_if<readout::WidgetKind::Trailing>()) {
        double width = t->display_width;
        // Attached pedals only widen the widget; their own height is not counted.
        if (t->pedals.attached) {
            const readout::PedalsSettings& p = t->pedals.settings;
            if (const std::uint32_t bars = shown_pedal_bars(p); bars > 0)
                width += p.bar_gap + pedal_bar_block(p, bars).width;
        }
        const double height = static_cast<double>(t->display_height) + 2.0 * t->display_margin;
        return PixelSize{width * s, height * s};
    }
    if (const auto* r = widget.settings.get_if<readout::WidgetKind::ReferenceLine>()) {
        const PixelSize base = reference_line_base(r->shape);
        const double f = reference_line_factor(widget.size);
        // Rounding comes before the display scale, so the result can be fractional: Square at S is
        // 215 x 181, and at scale 1.5 it is 322.5 x 271.5.
        const double width = std::round(base.width * f) * s;
        const double height = std::round(base.height * f) * s;
        const DisplaySize d = scene_display_size(scene, target, displays);
        const double pct = static_cast<double>(scene.text.scale_pct) / 100;
        const double text_scale = std::isfinite(pct) && pct > 0 ? pct : 1;
        // Text scaling may enlarge the widget only until it fills the display. Being at least 1,
        // this limit does not shrink a widget already larger than that. A 560 x 120 widget on 1920
        // x 1080 can grow about 3.43 times.
        const double fit = std::max(1.0, std::min(d.width / width, d.height / height));
        const double k = std::min(text_scale, fit);
        return PixelSize{width * k, height * k};
    }
    return std::nullopt;
}

bool widget_too_small(readout::WidgetKind kind, const readout::NormalizedRect& rect, DisplaySize display) {
    if (kind == readout::WidgetKind::Pedals || kind == readout::WidgetKind::Trailing) return false;
    // The limits sit a billionth below 80 and 32, so a widget snapped to exactly the minimum still
    // passes when its fraction multiplies back slightly short.
    return display.width * rect.width < 79.999999999 || display.height * rect.height < 31.999999999;
}

bool rects_overlap(const readout::NormalizedRect& a, const readout::NormalizedRect& b) {
    // A negative value is the gap between the two. The tolerance is compared with fractions of the
    // display here, whereas anchor_grid_stops applies it to pixels.
    const double ox = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double oy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return ox > kPlacementTolerance && oy > kPlacementTolerance;
}

}  // namespace zv::overlays
