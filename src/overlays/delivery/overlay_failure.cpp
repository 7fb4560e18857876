/*
 * Gives each delivery failure its fixed name; the observer builds its `error:` reasons from these,
 * so renaming one changes logged text.
 */
#include "overlays/delivery/overlay_failure.hpp"

namespace zv::overlays {

std::string_view overlay_failure_name(OverlayFailure failure) {
    switch (failure) {
        case OverlayFailure::Closed: return "Closed";
        case OverlayFailure::StateUnavailable: return "StateUnavailable";
        case OverlayFailure::ObserverUnavailable: return "ObserverUnavailable";
        case OverlayFailure::WindowUnavailable: return "WindowUnavailable";
        case OverlayFailure::InvalidGeometry: return "InvalidGeometry";
        case OverlayFailure::InvalidPayload: return "InvalidPayload";
        case OverlayFailure::SpawnFailed: return "SpawnFailed";
        case OverlayFailure::NativeScopeChanged: return "NativeScopeChanged";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "Closed";
}

}  // namespace zv::overlays
