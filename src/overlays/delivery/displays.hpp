#pragma once

// The monitors the overlays may be placed on, as the overlay editor and the
// engineer's overlay tool see them: a stable id, a friendly name, the size in
// physical pixels, the scale, whether it is the primary one, and which
// simulators' scenes are bound to it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "devices/desktop_windows.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::overlays {

struct MonitorInfo {
    std::string deviceName;
    std::optional<std::string> friendlyName;
    double scale = 1.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
};

enum class DisplayListError : std::uint8_t { unsupported, unavailable };

// "unsupported" or "unavailable".
core::Json display_list_error_value(DisplayListError error);

// The monitor's friendly name (its model), by its rectangle; none when unknown.
using FriendlyNames = std::function<std::optional<std::string>(const devices::DesktopRect&)>;

// Every monitor of the desktop; "unavailable" when there is no desktop or it lists none.
std::expected<std::vector<MonitorInfo>, DisplayListError> enumerate_overlay_displays(
    devices::DesktopWindows* desktop, const FriendlyNames& names);

// The displays' JSON array, primary monitors first, otherwise in enumeration order.
core::Json build_overlay_displays(const std::vector<MonitorInfo>& monitors, const readout::SceneSettings* scenes);

}  // namespace zv::overlays
