#pragma once

// Where a widget goes on a display: rectangles are fractions of the display,
// while the grid, margins and minimum sizes are whole pixels. Pure
// computations on the values handed in, shared by the engineer's proposal
// checks and the placement editor.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/simulator_kind.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/widget_size.hpp"

namespace zv::overlays {

inline constexpr double kPlacementGridPx = 40;
inline constexpr double kPlacementMinWidthPx = 80;
inline constexpr double kPlacementMinHeightPx = 32;
inline constexpr double kPlacementTolerance = 1e-9;

// The 3 x 3 grid, row by row from the top left.
enum class PlacementAnchor : std::uint8_t { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const DisplaySize&) const = default;
};

// A size in display pixels; settings-sized widgets may have fractions.
struct PixelSize {
    double width = 0;
    double height = 0;

    bool operator==(const PixelSize&) const = default;
};

// A display as the placement code sees it: `sims` are the simulators that
// have a scene placed on it (a scene whose viewport names the display).
struct PlacementDisplay {
    std::string id;
    std::vector<core::SimulatorKind> sims;
    double scale_factor = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

// The display a scene is measured on: its viewport, else the target display,
// the first display with a scene of the same simulator, the primary one, the
// first one, and 1920 x 1080 when there are none.
DisplaySize scene_display_size(const readout::Scene& scene, const PlacementDisplay* target,
                               std::span<const PlacementDisplay> displays);
// The scale factor chosen the same way; 1 when the chosen one is not a
// positive finite number or there are no displays.
double scene_display_scale(const readout::Scene& scene, const PlacementDisplay* target,
                           std::span<const PlacementDisplay> displays);

// Finite, x, y >= 0, a positive size, and ending within the display (with one
// step of rounding to spare).
bool is_valid_normalized_rect(const readout::NormalizedRect& rect);
// Width and height capped at 1, the position pulled inside the display.
readout::NormalizedRect normalized_rect_from_fractions(double x, double y, double width, double height);
// To the 40-pixel grid, at least 80 x 32 pixels and inside the display.
readout::NormalizedRect snap_rect_to_display(const readout::NormalizedRect& rect, DisplaySize display);

// The pixel size of a widget placed at an anchor, from its current rect and
// the size letter (none counts as "m"); none when the display is not within
// 320..32768 x 200..32768.
std::optional<PixelSize> anchored_widget_size(const readout::NormalizedRect& rect, std::optional<readout::WidgetSize> size,
                                              DisplaySize display);

// 0, 40, 80, ... up to the free room, and the free room itself when the last
// stop falls short of it.
std::vector<double> anchor_grid_stops(double free_room);

// The widget of `size` pixels at the anchor, 40 pixels from the edges, or the
// free grid position nearest to that; none when every position covers one of
// the obstacles or the widget leaves less than 80 pixels of free room.
std::optional<readout::NormalizedRect> place_at_anchor(PlacementAnchor anchor, PixelSize size, DisplaySize display,
                                              std::span<const readout::NormalizedRect> obstacles);

// The size of the widgets whose size follows from their settings (pedals,
// trailing, reference line), in pixels at the scene's display scale; none
// for every other kind.
std::optional<PixelSize> settings_sized_widget_size(const readout::Widget& widget, const readout::Scene& scene,
                                                    const PlacementDisplay* target,
                                                    std::span<const PlacementDisplay> displays);

// Under 80 x 32 pixels; pedals and trailing draw their own size and are exempt.
bool widget_too_small(readout::WidgetKind kind, const readout::NormalizedRect& rect, DisplaySize display);
// Sharing more than a hair on both axes; touching edges do not overlap.
bool rects_overlap(const readout::NormalizedRect& a, const readout::NormalizedRect& b);

}  // namespace zv::overlays
