#pragma once

// The overlay windows on the desktop shell: the window settings every overlay
// window is built with, closing them when the overlays are hidden, the one
// connection to the desktop's windows that the observer and the displays
// share, and the commands that list the displays and open the qualification
// probe.

#include <memory>
#include <vector>

#include "app/command_row.hpp"
#include "devices/desktop_windows.hpp"
#include "shell/windows.hpp"

namespace zv::app {

inline constexpr std::string_view kOverlaySceneLabel = "divuved-overlay-scene";
inline constexpr std::string_view kOverlayProbeLabel = "divuved-overlay-probe";

// Hidden when built, transparent, without decorations or shadow, of a fixed
// size, on top, off the taskbar, and never taking the focus from the game.
shell::WindowSettings overlay_window_settings();

// Closes the probe window and then the scene window, each only when it is
// open, after making it let the pointer through and hiding it; failures are dropped.
void close_overlay_windows(shell::Windows& windows);

// The desktop's windows, connected on first use; none without a display.
std::shared_ptr<devices::DesktopWindows> overlay_desktop();

std::vector<CommandRow> overlay_window_command_rows();

}  // namespace zv::app
