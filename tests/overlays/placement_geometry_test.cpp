/*
 * Checks the arithmetic that turns widget rectangles, stored as fractions of a display, into pixel
 * positions and sizes. The tests follow a placement's path: choose the scene's display, validate
 * and snap a rectangle, size the widget, then find a free spot near an anchor. Helpers convert
 * between fractions and pixels so that the expected numbers read as a layout. The last test covers
 * widgets whose size follows from their settings instead of a stored rectangle.
 */
#include "overlays/editor/placement_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "readout/scene/widget_settings.hpp"

namespace zv::overlays {
namespace {

// Both sides are whole multiples of the 40-pixel grid, 48 by 27 steps, so a snapped rectangle can
// touch the right and bottom edges without leaving the grid.
constexpr DisplaySize kFullHd{1920, 1080};

// Pixel rectangles on a display, to read the answers as a layout would.
readout::NormalizedRect px(double x, double y, double w, double h, DisplaySize d = kFullHd) {
    return {x / d.width, y / d.height, w / d.width, h / d.height};
}

// Dividing by the display size and multiplying back can leave rounding noise, so the pixels are
// compared within a millionth and not exactly.
void expect_rect_px(const readout::NormalizedRect& r, double x, double y, double w, double h, DisplaySize d = kFullHd) {
    EXPECT_NEAR(r.x * d.width, x, 1e-6);
    EXPECT_NEAR(r.y * d.height, y, 1e-6);
    EXPECT_NEAR(r.width * d.width, w, 1e-6);
    EXPECT_NEAR(r.height * d.height, h, 1e-6);
}

readout::Scene scene_of(core::SimulatorKind sim) {
    readout::Scene scene;
    scene.sim = sim;
    return scene;
}

// The order shown is the scene's viewport, the display passed in, one listing the scene's
// simulator, the primary one, the first one, and at last 1920 by 1080 at scale 1. Size and scale
// are asked for separately and have to come from the same choice.
TEST(PlacementGeometry, DisplayOfASceneFollowsItsOrderOfPreference) {
    const std::vector<PlacementDisplay> displays = {
        {.id = "a", .sims = {}, .scale_factor = 1.5, .width = 1280, .height = 720, .primary = false},
        {.id = "b", .sims = {core::SimulatorKind::lmu}, .scale_factor = 2, .width = 2560, .height = 1440},
        {.id = "c", .sims = {core::SimulatorKind::iracing}, .scale_factor = 0, .width = 3840, .height = 2160},
        {.id = "p", .sims = {}, .scale_factor = 1.25, .width = 1600, .height = 900, .primary = true},
    };
    readout::Scene lmu = scene_of(core::SimulatorKind::lmu);
    EXPECT_EQ(scene_display_size(lmu, nullptr, displays), (DisplaySize{2560, 1440}));
    EXPECT_EQ(scene_display_scale(lmu, nullptr, displays), 2);
    EXPECT_EQ(scene_display_size(lmu, &displays[0], displays), (DisplaySize{1280, 720}));
    EXPECT_EQ(scene_display_scale(lmu, &displays[0], displays), 1.5);
    // A scale that is not positive counts as 1.
    readout::Scene iracing = scene_of(core::SimulatorKind::iracing);
    EXPECT_EQ(scene_display_size(iracing, nullptr, displays), (DisplaySize{3840, 2160}));
    EXPECT_EQ(scene_display_scale(iracing, nullptr, displays), 1);
    // No display of the simulator: the primary one, else the first.
    const std::vector<PlacementDisplay> plain(displays.begin(), displays.begin() + 1);
    // The primary display stands second, so taking the first entry would answer 1280 by 720 and
    // fail.
    const std::vector<PlacementDisplay> with_primary = {displays[0], displays[3]};
    EXPECT_EQ(scene_display_size(iracing, nullptr, with_primary), (DisplaySize{1600, 900}));
    EXPECT_EQ(scene_display_size(iracing, nullptr, plain), (DisplaySize{1280, 720}));
    EXPECT_EQ(scene_display_size(iracing, nullptr, {}), (DisplaySize{1920, 1080}));
    EXPECT_EQ(scene_display_scale(iracing, nullptr, {}), 1);
    // The viewport wins over everything.
    iracing.viewport = readout::Viewport{.monitor_id = "x", .x = 0, .y = 0, .width = 1000, .height = 500, .scale_factor = 1.75};
    EXPECT_EQ(scene_display_size(iracing, &displays[0], displays), (DisplaySize{1000, 500}));
    EXPECT_EQ(scene_display_scale(iracing, &displays[0], displays), 1.75);
}

// The right edge may pass 1 by rounding noise only: 0.5 plus the accepted width gives about 1 +
// 2.2e-16, plus the refused one about 1 + 4.4e-16. NaN compares false with everything, so a check
// that merely looked for values out of range would let it through.
TEST(PlacementGeometry, ValidRectangles) {
    struct Case {
        readout::NormalizedRect rect;
        bool valid;
    };
    const Case cases[] = {
        {{0, 0, 1, 1}, true},
        {{0.5, 0, 0.5000000000000002, 0.1}, true},
        {{0.5, 0, 0.5000000000000006, 0.1}, false},
        {{-0.0001, 0, 0.1, 0.1}, false},
        {{0, 0, 0, 0.1}, false},
        {{0, 0, 0.1, -0.1}, false},
        {{NAN, 0, 0.1, 0.1}, false},
        {{0, 0, INFINITY, 0.1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_normalized_rect(c.rect), c.valid) << c.rect.x << " " << c.rect.width;
}

TEST(PlacementGeometry, SnapsToTheGridInsideTheDisplay) {
    // A sliver grows to the minimum size; a rect near the edge is pulled back.
    expect_rect_px(snap_rect_to_display({0.1, 0.1, 0.01, 0.01}, kFullHd), 200, 120, 80, 32);
    // The corner at 1918.08 by 1078.92 rounds to 1920 by 1080 and the size of 192 by 108 to 200 by
    // 120. The position is then limited to what that size leaves free, giving 1720 by 960.
    expect_rect_px(snap_rect_to_display({0.999, 0.999, 0.1, 0.1}, kFullHd), 1920 - 200, 1080 - 120, 200, 120);
    // Halves round away from zero: 20 px goes to 40, 60 to 80.
    expect_rect_px(snap_rect_to_display(px(20, 60, 420, 100), kFullHd), 40, 80, 440, 120);
    // Never larger than the display.
    expect_rect_px(snap_rect_to_display({0, 0, 1, 1}, kFullHd), 0, 0, 1920, 1080);
    // The width is cut to 1 first, which leaves no room to the right, so x falls from 0.9 to 0.
    // Limiting x before the width would leave the rectangle hanging over the edge.
    const readout::NormalizedRect clamped = normalized_rect_from_fractions(0.9, -0.5, 1.5, 0.25);
    EXPECT_EQ(clamped.x, 0);
    EXPECT_EQ(clamped.y, 0);
    EXPECT_EQ(clamped.width, 1);
    EXPECT_EQ(clamped.height, 0.25);
}

TEST(PlacementGeometry, AnchoredSizeFollowsTheSizeLetterWithinItsBounds) {
    const readout::NormalizedRect rect = px(0, 0, 400, 200);
    EXPECT_EQ(anchored_widget_size(rect, std::nullopt, kFullHd), (PixelSize{400, 200}));
    EXPECT_EQ(anchored_widget_size(rect, readout::WidgetSize::S, kFullHd), (PixelSize{320, 160}));
    // Each side lands on the grid by itself, 13 and 6 steps, so the 2 to 1 shape of the original
    // is not kept exactly.
    EXPECT_EQ(anchored_widget_size(rect, readout::WidgetSize::L, kFullHd), (PixelSize{520, 240}));
    // The upper bound leaves 40 pixels free on every side: 1920 - 80 and 1080 - 80.
    EXPECT_EQ(anchored_widget_size({0, 0, 1, 1}, readout::WidgetSize::L, kFullHd), (PixelSize{1840, 1000}));
    EXPECT_EQ(anchored_widget_size({0, 0, 0.001, 0.001}, readout::WidgetSize::S, kFullHd), (PixelSize{80, 32}));
    EXPECT_FALSE(anchored_widget_size(rect, std::nullopt, {319, 1080}));
    EXPECT_FALSE(anchored_widget_size(rect, std::nullopt, {1920, 199}));
    EXPECT_FALSE(anchored_widget_size(rect, std::nullopt, {32769, 1080}));
    // This is the smallest display accepted; the lines above show that one pixel less on either
    // side, or a width of 32769, gives no size at all.
    EXPECT_TRUE(anchored_widget_size(rect, std::nullopt, {320, 200}));
}

// The free room itself is the last stop even when it is off the grid, as with 100, so a widget can
// reach the far margin. When it is a multiple of 40 it appears once, not twice.
TEST(PlacementGeometry, GridStopsEndAtTheFreeRoom) {
    EXPECT_EQ(anchor_grid_stops(100), (std::vector<double>{0, 40, 80, 100}));
    EXPECT_EQ(anchor_grid_stops(120), (std::vector<double>{0, 40, 80, 120}));
    EXPECT_EQ(anchor_grid_stops(80), (std::vector<double>{0, 40, 80}));
}

TEST(PlacementGeometry, AnchorsOnAnEmptyScene) {
    const PixelSize widget{400, 180};
    struct Case {
        PlacementAnchor anchor;
        double x, y;
    };
    // Stops count from the 40-pixel margin. Across, 1920 - 80 - 400 leaves 1440, so the middle is
    // 40 + 720 = 760 and the right 1480. Down, 1080 - 80 - 180 leaves 820: the middle of 450 goes
    // to the stop at 440, and the bottom uses the off-grid last stop, 40 + 820 = 860.
    const Case cases[] = {
        {PlacementAnchor::TopLeft, 40, 40},
        {PlacementAnchor::Top, 760, 40},
        {PlacementAnchor::TopRight, 1480, 40},
        {PlacementAnchor::Left, 40, 440},
        {PlacementAnchor::Center, 760, 440},
        {PlacementAnchor::BottomRight, 1480, 860},
        {PlacementAnchor::Bottom, 760, 860},
    };
    for (const Case& c : cases) {
        const auto r = place_at_anchor(c.anchor, widget, kFullHd, {});
        ASSERT_TRUE(r) << static_cast<int>(c.anchor);
        expect_rect_px(*r, c.x, c.y, 400, 180);
    }
    // Less than 80 pixels of room: no anchor fits.
    EXPECT_FALSE(place_at_anchor(PlacementAnchor::TopLeft, {1841, 100}, kFullHd, {}));
}

TEST(PlacementGeometry, ATakenSpotGoesToTheNearestFreeStop) {
    const PixelSize widget{400, 180};
    // A block over the top-left corner: (480, 40) is free at distance 440,
    // (40, 240) at distance 200.
    const std::vector<readout::NormalizedRect> obstacles = {px(0, 0, 480, 240)};
    // At y = 240 the widget's top touches the block's lower edge, and touching counts as free.
    const auto r = place_at_anchor(PlacementAnchor::TopLeft, widget, kFullHd, obstacles);
    ASSERT_TRUE(r);
    expect_rect_px(*r, 40, 240, 400, 180);

    // A band across the middle from y = 400 to 660 leaves (760, 200) and
    // (760, 680), both 240 from the preferred (760, 440): the smaller y wins.
    const std::vector<readout::NormalizedRect> band = {px(0, 400, 1920, 260)};
    // The band spans the full width, so moving sideways cannot help. At y = 200 the widget ends at
    // 380, above the band, while at 240 it would end at 420, inside it; below, 640 still starts
    // within the band and 680 is clear.
    const auto tie = place_at_anchor(PlacementAnchor::Center, widget, kFullHd, band);
    ASSERT_TRUE(tie);
    expect_rect_px(*tie, 760, 200, 400, 180);

    // Nothing free at all.
    const std::vector<readout::NormalizedRect> everything = {{0, 0, 1, 1}};
    EXPECT_FALSE(place_at_anchor(PlacementAnchor::Center, widget, kFullHd, everything));
}

TEST(PlacementGeometry, OverlapAndMinimumSize) {
    const readout::NormalizedRect a{0.1, 0.1, 0.2, 0.2};
    // In doubles 0.1 + 0.2 comes out slightly above 0.3, so without a tolerance these touching
    // edges would count as an overlap.
    EXPECT_FALSE(rects_overlap(a, {0.3, 0.1, 0.2, 0.2}));          // touching edges
    EXPECT_FALSE(rects_overlap(a, {0.3 - 1e-10, 0.1, 0.2, 0.2}));  // a hair
    EXPECT_TRUE(rects_overlap(a, {0.3 - 0.001, 0.1, 0.2, 0.2}));
    EXPECT_FALSE(rects_overlap(a, {0.29, 0.3, 0.2, 0.2}));  // one axis only

    EXPECT_TRUE(widget_too_small(readout::WidgetKind::Radio, px(0, 0, 79, 100), kFullHd));
    EXPECT_TRUE(widget_too_small(readout::WidgetKind::Radio, px(0, 0, 100, 31), kFullHd));
    EXPECT_FALSE(widget_too_small(readout::WidgetKind::Radio, px(0, 0, 80, 32), kFullHd));
    // Pedals and Trailing are exempt from the minimum because their size follows from their
    // settings, as the last test shows.
    EXPECT_FALSE(widget_too_small(readout::WidgetKind::Pedals, px(0, 0, 10, 10), kFullHd));
    EXPECT_FALSE(widget_too_small(readout::WidgetKind::Trailing, px(0, 0, 10, 10), kFullHd));
}

// The kind is read from the settings before they are moved into the widget; after the move they
// could no longer be relied on for it.
readout::Widget widget_with(readout::WidgetSettings settings, readout::WidgetSize size = readout::WidgetSize::M) {
    readout::Widget w;
    w.kind = settings.kind();
    w.size = size;
    w.settings = std::move(settings);
    return w;
}

TEST(PlacementGeometry, SettingsSizedWidgets) {
    const std::vector<PlacementDisplay> displays = {
        {.id = "d", .sims = {core::SimulatorKind::iracing}, .scale_factor = 1, .width = 1280, .height = 720}};
    readout::Scene scene = scene_of(core::SimulatorKind::iracing);

    readout::PedalsSettings pedals = readout::default_pedals_settings();
    // Four vertical bars: 4 x 15 + 3 x 2 across, 100 + 2 + 5 along.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::Pedals>(pedals)), scene, nullptr,
                                         displays),
              (PixelSize{66, 107}));
    pedals.orientation = readout::PedalsOrientation::Horizontal;
    pedals.bars.ffb.show = false;
    // Turning the bars swaps the axes, and the hidden one takes its gap with it: 3 x 15 + 2 x 2 =
    // 49 down, with the length of 107 now across.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::Pedals>(pedals)), scene, nullptr,
                                         displays),
              (PixelSize{107, 49}));
    pedals.bars.throttle.show = pedals.bars.brake.show = pedals.bars.clutch.show = false;
    // With every bar hidden the size is 24 by 24, not zero, so the widget still has an area.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::Pedals>(pedals)), scene, nullptr,
                                         displays),
              (PixelSize{24, 24}));

    readout::TrailingSettings trailing;
    trailing.pedals.attached = false;
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::Trailing>(trailing)), scene,
                                         nullptr, displays),
              (PixelSize{300, 64}));
    trailing.pedals.attached = true;
    trailing.pedals.settings = readout::default_pedals_settings();
    // 300 + the module's gap 2 + its four vertical bars 66 across, at scale 2.
    const std::vector<PlacementDisplay> doubled = {
        {.id = "d", .sims = {core::SimulatorKind::iracing}, .scale_factor = 2, .width = 2560, .height = 1440}};
    // Across, (300 + 2 + 66) x 2 = 736. The height stays at 64 x 2 = 128 although the vertical
    // bars alone measure 107 before scaling, so the attached module adds to the width only.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::Trailing>(trailing)), scene,
                                         nullptr, doubled),
              (PixelSize{736, 128}));

    readout::ReferenceLineSettings line;
    line.shape = readout::ReferenceLineShape::Hud;
    scene.text.scale_pct = 200;
    const auto hud = settings_sized_widget_size(
        widget_with(readout::WidgetSettings::of<readout::WidgetKind::ReferenceLine>(line), readout::WidgetSize::L), scene, nullptr, displays);
    ASSERT_TRUE(hud);
    // At 200 percent the widget would be 1322 pixels wide on a display of 1280, so the display's
    // width sets the factor, about 1.94, and the height shrinks with it.
    const double fit = 1280.0 / 661;
    EXPECT_NEAR(hud->width, 661 * fit, 1e-9);
    EXPECT_NEAR(hud->height, 142 * fit, 1e-9);
    // The display fit never takes it below its unscaled size...
    const std::vector<PlacementDisplay> small = {
        {.id = "d", .sims = {core::SimulatorKind::iracing}, .scale_factor = 1, .width = 320, .height = 200}};
    // Fitting 661 into 320 would need a factor of about 0.48, but the fit stops at 1, so the
    // widget is left wider than the display.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::ReferenceLine>(line),
                                                     readout::WidgetSize::L),
                                         scene, nullptr, small),
              (PixelSize{661, 142}));
    // ...while a text scale under 100 percent shrinks it.
    scene.text.scale_pct = 50;
    // The size letter is applied and rounded before the text scale: 120 x 0.86 rounds to 103, and
    // half of that is 51.5. Rounding at the end would give 52.
    EXPECT_EQ(settings_sized_widget_size(widget_with(readout::WidgetSettings::of<readout::WidgetKind::ReferenceLine>(line),
                                                     readout::WidgetSize::S),
                                         scene, nullptr, displays),
              (PixelSize{std::round(560 * 0.86) * 0.5, std::round(120 * 0.86) * 0.5}));

    // Fuel has no size of its own in its settings, so the answer is empty and its size has to come
    // from elsewhere.
    EXPECT_FALSE(settings_sized_widget_size(widget_with(readout::default_widget_settings(readout::WidgetKind::Fuel)), scene, nullptr,
                                            displays));
}

}  // namespace
}  // namespace zv::overlays
