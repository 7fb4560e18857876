#include "app/tray.hpp"

#include "app/app_state.hpp"
#include "app/build_settings.hpp"
#include "app/services.hpp"
#include "app/window_services.hpp"
#include "core/log_fmt.hpp"
#include "live/worker.hpp"
#include "observation/live_service.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"

#include <array>
#include <memory>

namespace zv::app {

namespace {

using core::log::logger;

constexpr TrayLabels kTrayEnglish{
    .status_waiting = "○ Waiting for iRacing",
    .status_connected = "● Connected to iRacing",
    .dashboard = "Open dashboard",
    .show = "Show window",
    .signed_in = "Signed in",
    .not_signed_in = "Not signed in",
    .sign_out = "Sign out…",
    .quit = "Quit",
    .hide_overlays = "Hide overlays",
    .update_ready = "Update ready: v{version} · View notes",
    .upload_one = "{n} session to upload",
    .upload_many = "{n} sessions to upload",
};
constexpr TrayLabels kTraySpanish{
    .status_waiting = "○ Esperando a iRacing",
    .status_connected = "● Conectado a iRacing",
    .dashboard = "Abrir panel web",
    .show = "Mostrar ventana",
    .signed_in = "Sesión iniciada",
    .not_signed_in = "Sin sesión",
    .sign_out = "Cerrar sesión…",
    .quit = "Salir",
    .hide_overlays = "Ocultar overlays",
    .update_ready = "Actualización lista: v{version} · Ver novedades",
    .upload_one = "{n} sesión por subir",
    .upload_many = "{n} sesiones por subir",
};

// The two separators of the fixed rows are not items of their own: the shell
// draws them from these rows.
const shell::TrayItem kTrayAccountSeparator{.id = "separator-account", .label = {}, .enabled = true, .separator = true};
const shell::TrayItem kTrayOverlaySeparator{.id = "separator-overlays", .label = {}, .enabled = true, .separator = true};

std::string tray_fill(std::string_view text, std::string_view token, std::string_view value) {
    std::string out(text);
    if (const auto at = out.find(token); at != std::string::npos) out.replace(at, token.size(), value);
    return out;
}

void set_tray_text(TrayMenu& menu, std::string_view id, std::string_view text) {
    if (auto* item = menu.item(id)) item->label = std::string(text);
}

}  // namespace

shell::TrayItem* TrayMenu::item(std::string_view id) {
    for (auto& entry : items) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

shell::TrayMenu TrayMenu::shown() const {
    const auto find = [this](std::string_view id) -> const shell::TrayItem* {
        for (const auto& entry : items) {
            if (entry.id == id) return &entry;
        }
        return nullptr;
    };
    shell::TrayMenu out{.tooltip = tooltip, .items = {}};
    for (const auto& id : top_rows) {
        if (const auto* entry = find(id)) out.items.push_back(*entry);
    }
    for (std::string_view id : {"dashboard", "show"}) out.items.push_back(*find(id));
    out.items.push_back(kTrayAccountSeparator);
    for (std::string_view id : {"user", "signout"}) out.items.push_back(*find(id));
    out.items.push_back(kTrayOverlaySeparator);
    for (std::string_view id : {"hide-overlays", "quit"}) out.items.push_back(*find(id));
    return out;
}

const TrayLabels& tray_labels(std::string_view language) {
    return language == "es" ? kTraySpanish : kTrayEnglish;
}

std::optional<bool> iracing_live_now(const Services& services) {
    auto live = services.live.service.get();
    return live ? observation::probe_iracing_live(*live) : std::optional<bool>(false);
}

void tray_menu_event(shell::Shell& app, const Services& services, std::string_view id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "quit") {
        // The exit handling may still hold the quit while results are unsaved.
        app.request_exit(0);
    } else if (id == "hide-overlays") {
        overlays::hide_overlays(services.overlays.service.get().get());
    } else if (id == "update") {
        if (show_main_window(app)) app.emit("app:show-update", nullptr);
    } else if (id == "signout") {
        // The sign-out is confirmed in the main window's front end; the tray only asks.
        if (show_main_window(app)) {
            app.emit("app:request-logout", nullptr);
        } else {
            logger<"tray">()->warn("Tray sign-out had no main window to confirm in");
        }
    }
}

void tray_icon_event(shell::Shell& app, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayIconEvent::Button::left &&
        event.button_up) {
        show_main_window(app);
    }
}

std::string tray_tooltip(const TrayLabels& labels, std::uint32_t pending_sessions) {
    std::string tooltip(build::kProductName);
    if (pending_sessions == 0) return tooltip;
    const std::string_view text = pending_sessions == 1 ? labels.upload_one : labels.upload_many;
    return tooltip + " — " + tray_fill(text, "{n}", std::to_string(pending_sessions));
}

bool build_tray(shell::Shell& app, Services& services) {
    const TrayLabels& en = kTrayEnglish;
    auto menu = std::make_shared<TrayMenu>();
    const auto text = [](std::string_view s) { return std::string(s); };
    menu->items = {
        {.id = "update", .label = {}, .enabled = true, .separator = false},
        {.id = "status", .label = text(en.status_waiting), .enabled = false, .separator = false},
        {.id = "separator-top", .label = {}, .enabled = true, .separator = true},
        {.id = "dashboard", .label = text(en.dashboard), .enabled = true, .separator = false},
        {.id = "show", .label = text(en.show), .enabled = true, .separator = false},
        {.id = "user", .label = text(en.not_signed_in), .enabled = false, .separator = false},
        {.id = "signout", .label = text(en.sign_out), .enabled = true, .separator = false},
        {.id = "hide-overlays", .label = text(en.hide_overlays), .enabled = true, .separator = false},
        {.id = "quit", .label = text(en.quit), .enabled = true, .separator = false},
    };
    menu->tooltip = std::string(build::kProductName);
    services.shell_side.tray_menu.place(menu);
    app.set_tray_menu_handler([&app, &services](std::string_view id) { tray_menu_event(app, services, id); });
    app.set_tray_icon_handler([&app](const shell::TrayIconEvent& event) { tray_icon_event(app, event); });

    {
        std::lock_guard lock(menu->mutex);
        shell::TrayMenu first = menu->shown();
        if (!app.offers_tray()) {
            logger<"tray">()->debug("No tray on this shell; the menu's rows are not shown");
            return false;
        }
        if (auto built = app.create_tray(first); !built) {
            logger<"tray">()->error("System tray unavailable, continuing without it: {}", built.error());
            return false;
        }
        menu->applied = std::move(first);
    }
    // The icon is registered before the first refresh so that it updates the built tray.
    services.shell_side.tray_icon.place(std::make_shared<TrayIcon>());
    core::async::spawn(core::async::Runtime::shared().executor(), "tray refresh", tray_menu_refresh(app, services));
    return true;
}

core::async::Task<void> tray_menu_refresh(shell::Shell& app, Services& services) {
    auto menu = services.shell_side.tray_menu.get();
    if (!menu) co_return;
    auto state = services.app.get();

    // Each shared value is copied under its own lock; none is held with another.
    std::string language = "en";
    if (state && state->tray_language) language = *state->tray_language->code.lock();
    const TrayLabels& labels = tray_labels(language);
    const std::optional<bool> seen = iracing_live_now(services);
    const bool running =
        state && state->iracing_running ? state->iracing_running->record(seen) : seen.value_or(false);
    const bool signed_in = state && state->sync && state->sync->signed_in();
    // The status row goes only while the live host reads an idle source.
    bool status_shown = true;
    if (auto live = services.live.service.get()) {
        const auto snapshot = live->fetch_live_snapshot();
        status_shown = !(snapshot && snapshot->state.kind == live::LiveStateKind::disabled);
    }
    std::optional<std::string> ready;
    if (state && state->staging) ready = *state->staging->ready_version.lock();

    std::lock_guard lock(menu->mutex);
    set_tray_text(*menu, "status", running ? labels.status_connected : labels.status_waiting);
    set_tray_text(*menu, "dashboard", labels.dashboard);
    set_tray_text(*menu, "show", labels.show);
    set_tray_text(*menu, "quit", labels.quit);
    set_tray_text(*menu, "hide-overlays", labels.hide_overlays);
    if (ready) {
        set_tray_text(*menu, "update", tray_fill(labels.update_ready, "{version}", *ready));
        if (auto* update = menu->item("update")) update->enabled = true;
    }
    std::vector<std::string> rows;
    if (ready) rows.emplace_back("update");
    if (status_shown) rows.emplace_back("status");
    if (!rows.empty()) rows.emplace_back("separator-top");
    const bool rows_changed = rows != menu->top_rows;
    menu->top_rows = std::move(rows);
    set_tray_text(*menu, "user", signed_in ? labels.signed_in : labels.not_signed_in);
    set_tray_text(*menu, "signout", labels.sign_out);
    if (auto* signout = menu->item("signout")) signout->enabled = signed_in;

    auto icon = services.shell_side.tray_icon.get();
    if (!icon) co_return;
    // Only tried: a refresh never waits behind a long database operation.
    if (auto db = state ? state->database.try_lock() : std::nullopt) {
        auto backlog = storage::active_account_sync_backlog(**db);
        db.reset();
        if (backlog) menu->tooltip = tray_tooltip(labels, backlog->pending_sessions);
    }
    shell::TrayMenu next = menu->shown();
    if (next == menu->applied) co_return;
    auto icon_held = icon->lock.try_lock();
    if (!icon_held) co_return;
    if (auto updated = app.update_tray(next); !updated) {
        if (rows_changed) logger<"tray">()->warn("Tray menu top row could not be updated: {}", updated.error());
        co_return;
    }
    menu->applied = std::move(next);
}

}  // namespace zv::app
