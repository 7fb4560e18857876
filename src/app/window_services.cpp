#include "app/window_services.hpp"

#include "app/command_gate.hpp"
#include "core/log_fmt.hpp"

#include <algorithm>

namespace zv::app {

namespace {

using core::log::logger;

}  // namespace

void set_main_webview_hidden(shell::Shell& app, std::shared_ptr<shell::Window> window, bool hidden) {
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

void on_second_instance(shell::Shell& app, const shell::SecondLaunch& launch) {
    if (app.state().contains<RecoveryBootMarker>()) {
        logger<"desktop">()->info("Second launch during the recovery boot; its dialog stays the way out");
        return;
    }
    if (!app.window(shell::kMainWindowLabel)) {
        logger<"desktop">()->warn("Second launch found no main window in a live instance; exiting it so the next launch can start");
        app.request_exit(0);
        return;
    }
    if (std::find(launch.args.begin(), launch.args.end(), "--minimized") != launch.args.end()) return;
    show_main_window(app);
}

}  // namespace zv::app
