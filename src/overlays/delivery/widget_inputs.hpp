#pragma once

// The input entries of a presentation: for every placed widget of the scene,
// its rectangle in pixels within the simulator's window and what it shows
// (its data, or why it has none), and the overlay frame's head around them.
// The controller lays the scene out with these when it builds a
// presentation; in between, the presentation ages with the bridge state's
// lease and is no longer shown once its observation is no longer current.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "overlays/bridge/bridge_state.hpp"
#include "readout/frame/frame_document.hpp"
#include "overlays/delivery/sim_window_observer.hpp"

namespace zv::overlays {

inline constexpr std::size_t kMaxPlacedWidgets = 24;
inline constexpr std::uint64_t kMaxPlacementPixels = 67'108'864;

enum class PlaceRefusal : std::uint8_t { placement = 1, rect = 2, too_small = 3, out_of_range = 4 };

// The widget's rectangle in pixels within `placement`; `origin` is where it
// lands on the screen (the placement's origin plus the rectangle's).
struct PlacedRect {
    readout::FrameRect rect;
    std::int64_t screen_x = 0;
    std::int64_t screen_y = 0;
};

std::expected<PlacedRect, PlaceRefusal> place_widget(const readout::NormalizedRect& rect, const SimWindowObservation& placement,
                                                     readout::WidgetKind kind);

struct WidgetEntry {
    readout::WidgetAvailability availability;
};

WidgetEntry widget_input_entry(const readout::Widget& widget, const BridgeState& state);

// The settings sent with an entry: only of the widget's own kind, passing
// the settings check, and never for the kinds whose payload is native.
std::optional<readout::WidgetSettings> widget_entry_settings(const readout::Widget& widget);

// The laid-out scene: the frame to show with its widgets, or why none.
struct LaidOutScene {
    readout::OverlayFrame frame;
};

enum class LayoutRefusal : std::uint8_t { too_large, too_many_widgets, widget };

std::expected<LaidOutScene, LayoutRefusal> lay_out_scene(const BridgeState& state, std::uint64_t delivery_revision,
                                                         const SimWindowObservation& placement);

// Whether the presentation's observation is still current after it aged by
// `elapsed_ms` since the bridge state was built.
bool presentation_current(const BridgeState& state, std::uint64_t elapsed_ms);

}  // namespace zv::overlays
