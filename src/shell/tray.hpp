#pragma once

// The tray and menus area of the shell: the tray icon with its menu, and the
// global shortcuts (menu accelerators that work outside the windows).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shell {

// A plain text row of the tray menu, or a separator (its label unused).
struct TrayItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool operator==(const TrayItem&) const = default;
};
// The tray icon's tooltip and its menu's rows, top to bottom.
struct TrayMenu {
    std::string tooltip;
    std::vector<TrayItem> items;
    bool operator==(const TrayMenu&) const = default;
};

// A global shortcut's key going down or coming up. A key held down reports
// one press, not its repeats.
enum class ShortcutState { pressed, released };

// A mouse event on the tray icon.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    Kind kind = Kind::click;
    Button button = Button::left;
    bool button_up = true;  // a click's button state
    bool operator==(const TrayIconEvent&) const = default;
};

class Tray {
public:
    virtual ~Tray() = default;

    // Whether this shell has a tray and global shortcuts at all: the headless
    // one has neither, by design, so that their absence there is no fault.
    virtual bool offers_tray() const = 0;
    virtual bool offers_global_shortcuts() const = 0;
    // Builds the tray icon with `menu`; an error when this machine has no tray.
    virtual std::expected<void, std::string> create_tray(TrayMenu menu) = 0;
    // Replaces the built tray's rows, their texts and states, and its tooltip.
    virtual std::expected<void, std::string> update_tray(TrayMenu menu) = 0;
    // Runs on the main thread with the id of the tray menu row the user picked.
    virtual void set_tray_menu_handler(std::function<void(std::string_view)> handler) = 0;
    // Runs on the main thread with each mouse event on the tray icon.
    virtual void set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) = 0;

    // Runs on the main thread with a registered accelerator, as it was
    // registered, and the state of its key.
    virtual void set_shortcut_handler(std::function<void(std::string_view, ShortcutState)> handler) = 0;
    // Takes `accelerator` from every other program: modifiers ("Ctrl" or
    // "Control", "Shift", "Alt", "Super", in any case) and one key, joined by
    // '+', as in "Ctrl+Shift+O". An error when the text is no such shortcut,
    // when the combination is registered already, when another program holds
    // it, or when this shell has no global shortcuts.
    virtual std::expected<void, std::string> register_shortcut(std::string accelerator) = 0;
    // Gives the combination of `accelerator` back; an error when it is not registered.
    virtual std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) = 0;
    virtual void unregister_all_shortcuts() = 0;
};

}  // namespace zv::shell
