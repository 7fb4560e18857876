#pragma once

// What the live switch asks of the overlay controller before and after it
// stops or changes the live source. Until the controller exists there is
// nothing armed to hide or re-arm, so each does nothing.

namespace zv::overlays {

// Disarms the overlays and remembers whether they were armed, for the restart.
inline void suspend_for_live_stop() {}
// Disarms the overlays and forgets the resume mark.
inline void hide_all() {}
// Re-arms the overlays when the last live stop found them armed.
inline void rearm_after_live_restart() {}

}  // namespace zv::overlays
