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
    // Runs on the main thread with each event of any window; a close goes
    // ahead unless the handler prevents it.
    virtual void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) = 0;
};

}  // namespace zv::shell
