#pragma once

// The tray icon's menu: its nine items, the changing top rows (a ready update
// and the iRacing connection state) above the fixed rows, and the refresh that
// brings texts, rows, states and the tooltip up to date in the tray language.

#include "core/async.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

struct Services;

// The menu's items and the top rows now in it; registered before the icon is
// built, so it exists even when the icon fails.
struct TrayMenu {
    std::mutex mutex;
    // All nine items in their table order, top-row items included.
    std::vector<shell::TrayItem> items;
    // Ids of the top rows now in the menu, in order; empty at first.
    std::vector<std::string> top_rows;
    std::string tooltip;
    // What the shell's tray shows now; a refresh that changes nothing leaves it alone.
    shell::TrayMenu applied;

    // Callers hold `mutex`.
    shell::TrayItem* item(std::string_view id);
    // The rows as shown: the top rows, then the fixed layout.
    shell::TrayMenu shown() const;
};

// Registered once the icon is built; its presence says that a tray exists.
struct TrayIcon {
    core::async::Mutex<bool> lock{true};
};

// The texts of the tray in one language.
struct TrayLabels {
    std::string_view status_waiting;
    std::string_view status_connected;
    std::string_view dashboard;
    std::string_view show;
    std::string_view signed_in;
    std::string_view not_signed_in;
    std::string_view sign_out;
    std::string_view quit;
    std::string_view hide_overlays;
    std::string_view update_ready;  // with "{version}"
    std::string_view upload_one;    // with "{n}"
    std::string_view upload_many;   // with "{n}"
};
// Spanish only for exactly "es"; English for every other value.
const TrayLabels& tray_labels(std::string_view language);

// Whether the live source sees iRacing: no without a live host, none when it
// cannot be read without waiting.
std::optional<bool> iracing_live_now(const Services& services);

// A picked row of the tray menu: "show", "quit", "update", "signout" and
// "hide-overlays"; other ids do nothing.
void tray_menu_event(shell::Shell& app, const Services& services, std::string_view id);

// A left click on the tray icon, on release, shows the main window; every
// other icon event is the shell's (a right click opens the menu).
void tray_icon_event(shell::Shell& app, const shell::TrayIconEvent& event);

// The tooltip: the product name, with " — " and the count of sessions
// waiting for upload when there are any.
std::string tray_tooltip(const TrayLabels& labels, std::uint32_t pending_sessions);

// Builds the menu and the icon; false (logged) when this machine gives no tray.
bool build_tray(shell::Shell& app, Services& services);

// One pass over texts, top rows, enabled states and the tooltip. The
// database is only tried for the tooltip's count: when it is busy, or the
// count cannot be read, the tooltip stays as it was.
core::async::Task<void> tray_menu_refresh(shell::Shell& app, Services& services);

}  // namespace zv::app
