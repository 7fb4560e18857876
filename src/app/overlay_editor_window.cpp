/*
 * Connects the overlay editor to the desktop shell: its window, its watcher thread and its
 * keyboard shortcut. The desk turns window calls into shell calls on the window found by label,
 * and reports failures as text. The watcher and the shortcut each register a stop for the quit
 * only once they have started, so the shutdown sequence has nothing to undo for one that failed.
 * Shortcut presses go from the shell's handler to a PlacementShortcut that the handler keeps
 * alive.
 */
#include "app/overlay_editor_window.hpp"

#include "app/services.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "overlays/editor/editor_command_rows.hpp"
#include "overlays/editor/editor_hotkey.hpp"

namespace zv::app {

namespace {

// Keeps a reference to the shell but not to the window, which is looked up again for each call;
// the shell has to outlive this desk.
class ShellEditorWindowDesk final : public overlays::EditorWindowDesk {
public:
    explicit ShellEditorWindowDesk(shell::Shell& app) : app_(app) {}

    // True means only that the work was handed to the shell, not that it has run.
    bool post(std::function<void()> work) override {
        app_.post(std::move(work));
        return true;
    }
    std::expected<overlays::DesktopWindowId, std::string> build(std::function<void(bool)> on_page_load) override {
        // A failed build ends the call here with the shell's error text. The callback gets true
        // for a finished load and false for any other page-load state.
        const std::shared_ptr<shell::Window> window = ZV_TRY(app_.build_window(shell::WindowBuild{
            .label = std::string(overlays::kEditorWindowLabel),
            .url = std::string(overlays::kEditorWindowPage),
            .title = std::string(overlays::kEditorWindowTitle),
            .initialization_script = {},
            .on_page_load = [on_page_load = std::move(on_page_load)](shell::Window&, shell::PageLoad load) {
                on_page_load(load == shell::PageLoad::finished);
            },
            .settings = editor_window_settings()}));
        return ZV_TRY(window->native_handle());
    }
    std::expected<void, std::string> place(std::int32_t x, std::int32_t y, std::uint32_t width,
                                           std::uint32_t height) override {
        return with_window([&](shell::Window& w) -> std::expected<void, std::string> {
            // A failed move leaves the size untouched; a failed resize leaves the window already
            // moved.
            if (auto moved = w.set_position(x, y); !moved) return moved;
            return w.set_inner_size({width, height});
        });
    }
    std::expected<void, std::string> evaluate(const std::string& script) override {
        return with_window([&](shell::Window& w) { return w.evaluate_script(script); });
    }
    std::expected<void, std::string> ignore_pointer(bool ignore) override {
        return with_window([&](shell::Window& w) { return w.set_ignore_cursor_events(ignore); });
    }
    std::expected<void, std::string> show() override {
        return with_window([](shell::Window& w) { return w.show(); });
    }
    std::expected<void, std::string> focus() override {
        return with_window([](shell::Window& w) { return w.set_focus(); });
    }
    std::expected<void, std::string> hide() override {
        return with_window([](shell::Window& w) { return w.hide(); });
    }
    std::expected<void, std::string> close() override {
        return with_window([](shell::Window& w) { return w.close(); });
    }

private:
    template <class F>
    std::expected<void, std::string> with_window(F&& f) {
        // A window closed in the meantime gives an error here instead of a call through a null
        // pointer.
        auto window = app_.window(overlays::kEditorWindowLabel);
        if (!window) return std::unexpected(std::string("the overlay editor window is gone"));
        return f(*window);
    }

    shell::Shell& app_;
};

}  // namespace

shell::WindowSettings editor_window_settings() {
    return shell::WindowSettings{.visible = false,
                                 .transparent = true,
                                 .decorations = false,
                                 .shadow = false,
                                 .resizable = true,
                                 .always_on_top = true,
                                 .skip_taskbar = true,
                                 .focused = true,
                                 .focusable = true};
}

std::shared_ptr<overlays::EditorWindowDesk> shell_editor_window_desk(shell::Shell& app) {
    return std::make_shared<ShellEditorWindowDesk>(app);
}

bool start_overlay_editor_window(Services& services) {
    auto controller = services.overlays.editor_window.get();
    // A missing controller is reported by false alone; the log entry below is for a watcher that
    // could not start.
    if (!controller) return false;
    auto started = controller->start_watcher(live::default_thread_starter("divuved-overlay-editor-window"));
    if (!started) {
        core::log::event(core::log::logger<"setup">(), core::log::Level::error, "Overlay editor service unavailable",
                         {{"error", started.error()}});
        return false;
    }
    // The stop holds its own share of the controller, which keeps it alive until the quit, and
    // passes 200 ms to its shutdown.
    services.shell_side.service_stops.add(ServiceStop::overlay_editor_host, [controller] {
        controller->shut_down_editor_window(std::chrono::milliseconds(200));
    });
    return true;
}

void register_placement_shortcut(shell::Shell& app, Services& services) {
    const auto& log = core::log::logger<"overlays::editor_app_host::hotkey">();
    auto host = services.overlays.editor.get();
    if (!host) return;
    auto& runtime = core::async::Runtime::shared();
    auto shortcut = std::make_shared<overlays::PlacementShortcut>(overlays::PlacementShortcutParts{
        .host = std::move(host),
        .services = [&services] { return overlays::placement_services(services.overlays); },
        .main_window_exists = [&app] { return app.window(shell::kMainWindowLabel) != nullptr; },
        .tray_language = [&services]() -> std::optional<std::string> {
            const auto state = services.app.get();
            if (!state || !state->tray_language) return std::nullopt;
            // The code is copied while its lock is held, since the guard lives until the end of
            // the return expression.
            return *state->tray_language->code.lock();
        },
        .executor = runtime.executor(),
        .blocking = runtime.blocking_executor(),
    });
    // The handler is set before the shortcut is registered, so a press cannot arrive with nobody
    // to take it. It holds a share of shortcut, which keeps the object alive after this function
    // returns.
    app.set_shortcut_handler([shortcut](std::string_view accelerator, shell::ShortcutState state) {
        shortcut->on_shortcut(accelerator, state == shell::ShortcutState::pressed);
    });
    const std::string accelerator(overlays::kPlacementShortcut);
    if (!app.offers_global_shortcuts()) {
        core::log::event(log, core::log::Level::debug, "overlay placement shortcut: this shell has no global shortcuts",
                         {{"shortcut", accelerator}});
        return;
    }
    if (auto registered = app.register_shortcut(accelerator); !registered) {
        core::log::event(log, core::log::Level::warn,
                         "overlay placement shortcut: the combination is taken by another program",
                         {{"error", registered.error()}, {"shortcut", accelerator}});
        return;
    }
    core::log::event(log, core::log::Level::info, "overlay placement shortcut ready", {{"shortcut", accelerator}});
    // Reached only after a successful registration. The stop drops all shortcuts of the shell, not
    // just this one, so any other shortcut registered there ends at the same step.
    services.shell_side.service_stops.add(ServiceStop::global_shortcuts, [&app] { app.unregister_all_shortcuts(); });
}

void overlay_editor_window_event(Services& services, shell::WindowEvent& event) {
    // The event is not checked for its window, so the caller must pass only those of the editor
    // window.
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    if (auto controller = services.overlays.editor_window.get()) controller->window_close_requested();
}

}  // namespace zv::app
