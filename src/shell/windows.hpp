#pragma once

// The windows area of the shell: windows by label with their web views, the
// monitors, and what the window system reports of a window.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shell {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalRect area;
    PhysicalRect work_area;  // without the task bar
    bool operator==(const Monitor&) const = default;
};

enum class MemoryTarget { low, normal };

// How a window built while the program runs sits on the desktop. The
// defaults make an ordinary window; an overlay over a game is built hidden,
// transparent, without decorations or shadow, on top, off the taskbar, and
// never takes the focus from the game.
struct WindowSettings {
    bool visible = true;
    bool transparent = false;  // the window and its web view
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focused = true;    // takes the focus when first shown
    bool focusable = true;  // may take the focus at all (nor does its web view when not)
    bool operator==(const WindowSettings&) const = default;
};

class Window;

enum class PageLoad { started, finished };

struct WindowBuild {
    std::string label;
    std::string url;  // one of the front end's pages
    std::string title;
    // Runs in every page the window loads, before the page's own scripts.
    std::string initialization_script;
    // On the main thread, as each load of the window's page starts and finishes.
    std::function<void(Window&, PageLoad)> on_page_load;
    WindowSettings settings;
};

// Every operation reports the shell's error text when it cannot be done.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
    virtual std::expected<void, std::string> set_zoom(double factor) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
    virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
    virtual std::expected<void, std::string> set_inner_size(PhysicalSize size) = 0;
    // The top-left corner of the window, in physical pixels of the screen.
    virtual std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) = 0;
    virtual std::expected<void, std::string> center() = 0;

    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;

    // The web view inside the window.
    virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
    virtual std::expected<void, std::string> set_webview_visible(bool visible) = 0;
    virtual std::expected<void, std::string> set_memory_target(MemoryTarget target) = 0;
    // Runs a script in the page; its own errors are the page's.
    virtual std::expected<void, std::string> evaluate_script(std::string_view script) = 0;
    // Lets the pointer's events through to whatever lies below the window.
    virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
    // Destroys the window; its label is free again.
    virtual std::expected<void, std::string> close() = 0;
    // The window system's own id of the window (an X window id here), for
    // telling it apart among the desktop's windows.
    virtual std::expected<std::uint64_t, std::string> native_handle() {
        return std::unexpected(std::string("this shell's windows have no native handle"));
    }
};

// What the window system reports of a window.
struct WindowEvent {
    enum class Kind { resized, focus_changed, close_requested, other };
    Kind kind = Kind::other;
    // A close-requested handler sets this to keep the window open.
    bool prevent_close = false;
};

class Windows {
public:
    virtual ~Windows() = default;

    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    // Every monitor, the primary one first.
    virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
    // Builds a window and its web view; refused when the label is taken.
    virtual std::expected<std::shared_ptr<Window>, std::string> build_window(WindowBuild build) = 0;
    // Runs on the main thread with each event of any window; a close goes
    // ahead unless the handler prevents it.
    virtual void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) = 0;
};

}  // namespace zv::shell
