#pragma once

// The overlay windows on the desktop shell: the window settings every overlay
// window is built with, closing them when the overlays are hidden, the
// monitors' names as the shell knows them, and the command that opens the
// qualification probe (a shell window from end to end, so it stays here).

#include <vector>

#include "app/command_row.hpp"
#include "overlays/delivery/displays.hpp"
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

// Friendly names are the shell's: the monitors' models, found by their rectangles.
overlays::FriendlyNames shell_monitor_names(shell::Windows& windows);

std::vector<CommandRow> overlay_window_command_rows();

}  // namespace zv::app
