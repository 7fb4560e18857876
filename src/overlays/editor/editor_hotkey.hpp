#pragma once

// The placement shortcut, Ctrl+Shift+O: from inside the game a press starts
// placing the overlays of the current session's scene, and while a draft is
// open a second press saves the positions. A refusal to start is kept for
// the main window to show later.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "live/runtime.hpp"
#include "overlays/editor/edit_runner.hpp"

namespace zv::overlays {

inline constexpr std::string_view kPlacementShortcut = "Ctrl+Shift+O";
// A refusal older than this is answered as none.
inline constexpr std::chrono::seconds kShortcutRefusalLife{1800};

// Logs a refusal to start and keeps it for the main window (busy is never kept).
void report_shortcut_refusal(OverlayEditorHost& host, OverlayEditRefusal refusal);
// The kept refusal while it is younger than its life; always empties the slot.
std::optional<OverlayEditRefusal> take_shortcut_refusal(OverlayEditorHost& host);

// Spanish when the tray language begins with "es" and has at least two letters.
EditorLanguage shortcut_editor_language(const std::optional<std::string>& tray_language);

struct PlacementShortcutParts {
    std::shared_ptr<OverlayEditorHost> host;
    std::function<EditOperationServices()> services;
    std::function<bool()> main_window_exists;
    // None when the setting cannot be found.
    std::function<std::optional<std::string>()> tray_language;
    core::async::Executor executor;
    core::async::Executor blocking;
    live::ThreadStarter start_thread = live::default_thread_starter("divuved-overlay-placement-shortcut");
};

// Made shared: a press's thread keeps it while it works.
class PlacementShortcut : public std::enable_shared_from_this<PlacementShortcut> {
public:
    explicit PlacementShortcut(PlacementShortcutParts parts) : parts_(std::move(parts)) {}

    // The shell's shortcut handler: only a press of this shortcut starts
    // work, and only while no earlier press is still being worked on.
    void on_shortcut(std::string_view accelerator, bool pressed);
    // The work of one press, on the caller's thread.
    void run_press();

private:
    void start_placing();
    void save_positions(std::string edit_id, std::uint64_t draft_revision);
    std::expected<OverlayEditState, OverlayEditRefusal> run_to_end(EditOperationJob job);

    PlacementShortcutParts parts_;
    std::atomic<bool> busy_{false};
};

}  // namespace zv::overlays
