#include "app/window_services.hpp"

#include "app/command_gate.hpp"
#include "app/tray.hpp"
#include "core/log_fmt.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace zv::app {

namespace {

using core::log::logger;

// The main window's last known minimised state: 0 unknown, 1 not minimised, 2 minimised.
struct MainWindowMinimised {
    std::atomic<std::uint8_t> last{0};
};

std::shared_ptr<MainWindowMinimised> main_window_minimised(shell::Shell& app) {
    if (auto known = app.state().get<MainWindowMinimised>()) return known;
    app.state().manage(std::make_shared<MainWindowMinimised>());
    return app.state().get<MainWindowMinimised>();
}

}  // namespace

void set_main_webview_hidden(shell::Lifecycle& app, std::shared_ptr<shell::Window> window, bool hidden) {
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

void main_window_event(shell::Shell& app, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != shell::kMainWindowLabel) return;
    switch (event.kind) {
        case shell::WindowEvent::Kind::resized:
        case shell::WindowEvent::Kind::focus_changed: {
            const auto minimized = window.is_minimized();
            if (!minimized) return;
            const std::uint8_t now = *minimized ? 2 : 1;
            if (main_window_minimised(app)->last.exchange(now) != now) app.emit("divuved:window-minimized", *minimized);
            return;
        }
        case shell::WindowEvent::Kind::close_requested: {
            event.prevent_close = true;
            if (!app.state().contains<TrayIcon>()) {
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

void on_second_instance(shell::Shell& app, const shell::SecondLaunch& launch) {
    if (app.state().contains<RecoveryBootMarker>()) {
        logger<"desktop">()->info("Second launch during the recovery boot; its dialog stays the way out");
        return;
    }
    if (!app.window(shell::kMainWindowLabel)) {
        logger<"desktop">()->error("Second launch found no main window in a live instance; exiting it so the next launch can start");
        app.request_exit(0);
        return;
    }
    if (std::find(launch.args.begin(), launch.args.end(), "--minimized") != launch.args.end()) return;
    show_main_window(app);
}

}  // namespace zv::app
