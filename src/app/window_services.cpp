/*
 * Moves the main window between shown, minimised and hidden to the tray, and tells the front end
 * about each change through emitted events. Closing hides the window and puts its web view in the
 * low memory state; a second launch reverses both through show_main_window. Web view changes go
 * through one helper that moves them to the main thread. The last minimised state is kept in
 * Services, so repeated window events stay quiet.
 */
#include "app/window_services.hpp"

#include "app/overlay_editor_window.hpp"

#include "app/command_gate.hpp"
#include "app/services.hpp"
#include "core/log_fmt.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace zv::app {

using core::log::logger;

void set_main_webview_hidden(shell::Lifecycle& app, std::shared_ptr<shell::Window> window, bool hidden) {
    // The closure holds its own shared_ptr, so the window object outlives a posted call. A failed
    // visibility change does not skip the memory target.
    auto apply = [window, hidden] {
        if (auto r = window->set_webview_visible(!hidden); !r) {
            logger<"desktop">()->warn("Main WebView visibility could not be set: {}", r.error());
        }
        const auto target = hidden ? shell::MemoryTarget::low : shell::MemoryTarget::normal;
        if (auto r = window->set_memory_target(target); !r) {
            logger<"desktop">()->warn("Main WebView memory target could not be set: {}", r.error());
        }
    };
    if (app.on_main_thread()) {
        apply();
    } else {
        app.post(std::move(apply));
    }
}

bool show_main_window(shell::Shell& app) {
    auto window = app.window(shell::kMainWindowLabel);
    if (!window) return false;
    set_main_webview_hidden(app, window, false);
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    app.emit("divuved:window-shown", nullptr);
    return true;
}

void main_window_event(shell::Shell& app, Services& services, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() == overlays::kEditorWindowLabel) return overlay_editor_window_event(services, event);
    if (window.label() != shell::kMainWindowLabel) return;
    switch (event.kind) {
        case shell::WindowEvent::Kind::resized:
        case shell::WindowEvent::Kind::focus_changed: {
            const auto minimized = window.is_minimized();
            if (!minimized) return;
            // 2 means minimised and 1 not. If the stored value is 1, a minimise swaps in 2 and
            // emits true; a further resize event gets 2 back and emits nothing.
            const std::uint8_t now = *minimized ? 2 : 1;
            if (services.shell_side.main_window_minimised.exchange(now) != now)
                app.emit("divuved:window-minimized", *minimized);
            return;
        }
        case shell::WindowEvent::Kind::close_requested: {
            // Set before the tray check, so without a tray the program ends through request_exit,
            // not through the window closing.
            event.prevent_close = true;
            if (!services.shell_side.tray_icon.held()) {
                app.request_exit(0);
                return;
            }
            (void)window.hide();
            if (auto main = app.window(shell::kMainWindowLabel)) set_main_webview_hidden(app, main, true);
            app.emit("divuved:window-hidden", nullptr);
            return;
        }
        case shell::WindowEvent::Kind::other: return;
    }
}

void on_second_instance(shell::Shell& app, Services& services, const shell::SecondLaunch& launch) {
    if (services.start.recovery_boot.held()) {
        logger<"desktop">()->info("Second launch during the recovery boot; its dialog stays the way out");
        return;
    }
    // Without this exit, an instance that has lost its window would keep receiving later launches
    // and show nothing.
    if (!app.window(shell::kMainWindowLabel)) {
        logger<"desktop">()->error("Second launch found no main window in a live instance; exiting it so the next launch can start");
        app.request_exit(0);
        return;
    }
    if (std::find(launch.args.begin(), launch.args.end(), "--minimized") != launch.args.end()) return;
    show_main_window(app);
}

}  // namespace zv::app
