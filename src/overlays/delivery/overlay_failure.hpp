#pragma once

// How the overlay delivery path fails, shared by the bridge and the window
// observer; the names are the ones logged and reported.

#include <cstdint>
#include <string_view>

namespace zv::overlays {

enum class OverlayFailure : std::uint8_t {
    Closed,
    StateUnavailable,
    ObserverUnavailable,
    WindowUnavailable,
    InvalidGeometry,
    InvalidPayload,
    SpawnFailed,
    NativeScopeChanged,
};

std::string_view overlay_failure_name(OverlayFailure failure);

}  // namespace zv::overlays
