/*
 * Provides what the overlay windows share, namely their settings, closing them and naming
 * monitors, and serves the command that opens the probe window. The command travels from
 * show_overlay_probe through probe_on_pool to show_probe, which does its window calls on the
 * blocking pool. show_probe uses the shared settings and close_overlay_windows itself, so a change
 * to either reaches the probe as well as the scene window.
 */
#include "app/overlay_window_commands.hpp"

#include <algorithm>

#include "app/command.hpp"
#include "app/services.hpp"
#include "core/async.hpp"
#include "overlays/controller/app_host.hpp"
#include "shell/shell.hpp"

namespace zv::app {

namespace {

constexpr CommandOwner kOverlayWindowOwner = CommandOwner::overlays;
// Upper limits for the probe's size; a smaller monitor makes it smaller.
constexpr std::uint32_t kProbeWidth = 560;
constexpr std::uint32_t kProbeHeight = 180;

using OverlayTask = core::async::Task<Reply>;

// Stands in as the argument decoder for a command that takes none: it cannot fail, and whatever
// the caller sent is ignored.
std::expected<std::monostate, Json> no_overlay_arguments(const Invocation&) { return std::monostate{}; }

// A size through a 64-bit float, clamped to what a window can take.
std::uint32_t window_extent(std::uint32_t value) {
    return static_cast<std::uint32_t>(std::clamp(static_cast<double>(value), 0.0, 4294967295.0));
}

// The probe window in the primary monitor's top-right corner; the real
// overlays stay hidden after it.
Reply show_probe(shell::Shell& app, overlays::OverlayService* overlays, std::string_view window_label) {
    // Checked before anything else, so a call from another window changes nothing.
    if (window_label != shell::kMainWindowLabel) return std::unexpected(Json("permissionDenied"));
    // The overlays are hidden and an earlier probe is closed before the new one is built under the
    // same label. Failures from here on do not bring the overlays back.
    overlays::hide_overlays(overlays);
    close_overlay_windows(app);
    auto primary = app.primary_monitor();
    // Two cases give the same answer: the shell could not tell the primary monitor, or it reports
    // that there is none.
    if (!primary || !*primary) return std::unexpected(Json("monitorUnavailable"));
    const auto area = (*primary)->area;
    // On a monitor 400 wide and 1080 high the probe becomes 400 by 180.
    const std::uint32_t w = std::min(area.width, kProbeWidth);
    const std::uint32_t h = std::min(area.height, kProbeHeight);
    shell::WindowSettings settings = overlay_window_settings();
    // Changes a copy only; the scene window is still built without a shadow.
    settings.shadow = true;
    auto window = app.build_window(shell::WindowBuild{.label = std::string(kOverlayProbeLabel),
                                                      .url = "overlay-probe.html",
                                                      .title = "Vodeviv overlay qualification probe",
                                                      .initialization_script = {},
                                                      .on_page_load = {},
                                                      .settings = settings});
    if (!window) return std::unexpected(Json("windowUnavailable"));
    auto& probe = **window;
    // The calls stop at the first failure, and show comes last, so the probe appears only once it
    // lets the pointer through and has its size and place. The left edge is worked out in 64 bits:
    // a monitor at x = 0 and 1920 wide gives 1360, one at x = -1920 gives -560.
    const bool placed = probe.set_ignore_cursor_events(true) &&
                        probe.set_inner_size({window_extent(w), window_extent(h)}) &&
                        probe.set_position(static_cast<std::int32_t>(area.x + static_cast<std::int64_t>(area.width) - w),
                                           area.y) &&
                        probe.show();
    if (!placed) {
        // A probe that was built but not fully set up is closed again, so no half-placed window
        // stays behind.
        close_overlay_windows(app);
        return std::unexpected(Json("windowUnavailable"));
    }
    return Json(nullptr);
}

// The probe's window calls wait for the main thread: they run on the blocking
// pool. A plain function builds the pool's task, so that no capture of the
// coroutine's own frame is handed over.
OverlayTask probe_on_pool(shell::Shell* app, Services* services, std::string label) {
    return core::async::run_blocking(core::async::Runtime::shared().blocking_executor(),
                                     [app, services, label = std::move(label)]() -> Reply {
                                         // The call may come without a shell; this is answered as
                                         // an unsupported platform before the pointer is used.
                                         if (app == nullptr) return std::unexpected(Json("unsupportedPlatform"));
                                         return show_probe(*app, services->overlays.service.get().get(), label);
                                     });
}

void show_overlay_probe(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_overlay_arguments, [&services](std::monostate, Invocation& call) -> OverlayTask {
        co_return co_await probe_on_pool(call.app, &services, call.window_label);
    });
}

}  // namespace

// The window starts invisible so that its owner can place it before showing it. Each call returns
// a fresh value, which a caller may adjust without touching other windows.
shell::WindowSettings overlay_window_settings() {
    return shell::WindowSettings{.visible = false,
                                 .transparent = true,
                                 .decorations = false,
                                 .shadow = false,
                                 .resizable = false,
                                 .always_on_top = true,
                                 .skip_taskbar = true,
                                 .focused = false,
                                 .focusable = false};
}

void close_overlay_windows(shell::Windows& windows) {
    for (std::string_view label : {kOverlayProbeLabel, kOverlaySceneLabel}) {
        auto window = windows.window(label);
        // Either window may be missing; the other one is still closed.
        if (!window) continue;
        (void)window->set_ignore_cursor_events(true);
        (void)window->hide();
        (void)window->close();
    }
}

overlays::FriendlyNames shell_monitor_names(shell::Windows& windows) {
    // The monitors are read once, here, and copied into the returned function, which no longer
    // needs `windows`. Monitors added or moved later are not seen until a new function is made. If
    // the list cannot be read, the function finds no name for any area.
    auto monitors = windows.monitors();
    std::vector<shell::Monitor> known = monitors ? std::move(*monitors) : std::vector<shell::Monitor>{};
    return [known = std::move(known)](const devices::DesktopRect& area) -> std::optional<std::string> {
        for (const auto& m : known) {
            // Position and size must all match exactly: an area of 1920 by 1040 at the origin does
            // not find a monitor of 1920 by 1080 there.
            if (m.area == shell::PhysicalRect{area.x, area.y, area.width, area.height}) return m.name;
        }
        return std::nullopt;
    };
}

// The rejections listed must match the strings show_probe and probe_on_pool return; they are bare
// strings, not objects with a code.
std::vector<CommandRow> overlay_window_command_rows() {
    return {
        {"show_overlay_probe", kOverlayWindowOwner, ExecutionClass::task, show_overlay_probe,
         {.summary = "Hides the overlays and opens the overlay qualification probe in the primary monitor's "
                     "top-right corner.",
          .answer = "null; rejects with \"permissionDenied\", \"unsupportedPlatform\", \"monitorUnavailable\" or "
                    "\"windowUnavailable\""}},
    };
}

}  // namespace zv::app
