#pragma once

// The desktop's top-level windows as the window system reports them: which
// one is in front, the process that owns it, where its client area lies on
// the screen, on which monitor, and at which scale. One connection to the
// window system, usable from any thread; it holds no window of its own and
// never moves one.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::devices {

using DesktopWindowId = std::uint64_t;

// Physical pixels, in screen coordinates.
struct DesktopRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const DesktopRect&) const = default;
};

struct DesktopMonitor {
    std::string name;  // the name the window system gives it ("DP-1"), stable while it is connected
    DesktopRect area;
    bool primary = false;
    bool operator==(const DesktopMonitor&) const = default;
};

struct DesktopWindowState {
    bool visible = false;    // mapped and viewable
    bool minimized = false;
    bool owned = false;      // a transient of another window (a tool or dialog window)
    std::uint32_t pid = 0;   // 0 when the window does not name its process
};

struct DesktopClientArea {
    DesktopRect rect;
    // The window manager draws a title bar for it: neither undecorated by
    // request nor full screen.
    bool has_caption = false;
};

enum class DesktopError {
    unavailable,       // the window system could not answer
    invalid_geometry,  // it answered a rectangle no window can have
};

class DesktopWindows {
public:
    // Connects to the display the environment names.
    static std::expected<std::unique_ptr<DesktopWindows>, std::string> connect();
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // The window the window manager reports as active; none when it reports none.
    std::expected<std::optional<DesktopWindowId>, DesktopError> foreground();
    // None when the window does not exist (any more).
    std::expected<std::optional<DesktopWindowState>, DesktopError> state(DesktopWindowId window);
    std::expected<DesktopClientArea, DesktopError> client_area(DesktopWindowId window);
    // Every monitor, in the window system's order; the first is primary when none is.
    std::expected<std::vector<DesktopMonitor>, DesktopError> monitors();
    // The monitor sharing the largest part of `rect`; none when no monitor touches it.
    std::expected<std::optional<DesktopMonitor>, DesktopError> monitor_of(const DesktopRect& rect);
    // The desktop's dots per inch, 96 when it sets none.
    std::expected<double, DesktopError> dpi();

    struct Impl;

private:
    explicit DesktopWindows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::devices
