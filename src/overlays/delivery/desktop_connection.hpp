#pragma once

// The one connection to the desktop's windows that the simulator window
// observers, the displays list and the proposals' displays share.

#include "devices/desktop_windows.hpp"

#include <memory>

namespace zv::overlays {

// Connected on first use; none without a display (and then asked again next time).
std::shared_ptr<devices::DesktopWindows> overlay_desktop();

}  // namespace zv::overlays
