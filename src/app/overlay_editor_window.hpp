#pragma once

// The overlay editor window on the desktop shell: the window calls the
// editor's window controller makes, the controller made with the editor host
// at start-up, and its watcher started with the overlay services.

#include "overlays/editor/editor_window.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace zv::app {

struct Services;

// The editor window as the shell builds it: hidden until it has its state,
// transparent, without decorations, on top of the game and off the taskbar,
// taking the pointer and the keyboard once shown.
shell::WindowSettings editor_window_settings();

std::shared_ptr<overlays::EditorWindowDesk> shell_editor_window_desk(shell::Shell& app);

// Starts the watcher thread and registers its stop at quit; false when the
// thread could not start (the placement shortcut then stays unregistered).
bool start_overlay_editor_window(Services& services);

// Registers the placement shortcut with the shell's global shortcuts, its
// presses worked on by the editor; logs why when it cannot.
void register_placement_shortcut(shell::Shell& app, Services& services);

// The window-event handler's part for the editor window.
void overlay_editor_window_event(Services& services, shell::WindowEvent& event);

}  // namespace zv::app
