#pragma once

// Whether the window in front is the simulator's own game window, and if so
// where its client area lies, on which monitor, at which scale and in which
// display mode. Overlays are placed over that window and shown only while it
// is in front; the controller asks on every tick and the scene window once
// more just before it shows a frame.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/simulator_kind.hpp"
#include "devices/desktop_windows.hpp"
#include "overlays/delivery/overlay_failure.hpp"
#include "overlays/controller/runtime_status.hpp"

namespace zv::overlays {

using core::SimulatorKind;
using devices::DesktopWindowId;

struct SimWindowObservation {
    std::string monitorName;
    double scale = 1.0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DesktopWindowId window = 0;
    SimulatorKind sim = SimulatorKind::iracing;
    SimWindowMode displayMode = SimWindowMode::Windowed;
    bool operator==(const SimWindowObservation&) const = default;
};

// One of "not_visible_or_minimized", "owned_window", "no_process",
// "process_mismatch", "foreground_changed_during_observe".
struct SimWindowRefusal {
    std::string_view code;
    bool operator==(const SimWindowRefusal&) const = default;
};

// ObserverUnavailable or InvalidGeometry.
using SimWindowAnswer = std::expected<std::variant<SimWindowObservation, SimWindowRefusal>, OverlayFailure>;

// What an observation found on its way, for the log.
struct ObserverNotes {
    std::string fileName;
    std::string stage = "none";
    std::string reason = "unknown";
};

// Monitor edges: right and bottom are one past the last pixel.
struct MonitorBounds {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

bool sim_executable_matches(SimulatorKind sim, std::string_view file_name);
std::optional<SimulatorKind> classify_sim_process(std::uint32_t pid);
SimWindowMode classify_display_mode(const devices::DesktopRect& client, const MonitorBounds& monitor,
                                    bool has_caption);

// How long the window manager may name no window in front while the focus passes between two.
inline constexpr std::chrono::milliseconds kFocusHandOver{250};

class SimWindowObserver {
public:
    // Without a desktop (no display) every observation fails as unavailable.
    explicit SimWindowObserver(std::shared_ptr<devices::DesktopWindows> desktop);

    SimWindowAnswer observe_sim_window(SimulatorKind sim, std::optional<DesktopWindowId> candidate,
                                       std::optional<DesktopWindowId> foreground_at_start, ObserverNotes& notes);
    // The window in front now, with its decision logged when it changed.
    SimWindowAnswer observe_overlay_window(SimulatorKind sim);
    // The window a placement is bound to, while it or `also_in_front` (the
    // placement's own editor window) is in front; "process_mismatch" when
    // another window is.
    SimWindowAnswer observe_bound_sim_window(SimulatorKind sim, DesktopWindowId bound,
                                             std::optional<DesktopWindowId> also_in_front);

    // The window is still in front, visible and not minimised (checked just
    // before an overlay is shown over it).
    bool still_in_front(DesktopWindowId window);

    // The simulator whose process owns the window in front, none when no
    // simulator's does (or there is no desktop).
    std::optional<SimulatorKind> foreground_simulator();

private:
    struct Decision {
        SimulatorKind sim = SimulatorKind::iracing;
        std::optional<DesktopWindowId> foreground;
        std::string process;
        std::string accepted;
        std::string reason;
        std::optional<SimWindowMode> mode;
        bool operator==(const Decision&) const = default;
    };

    // The window in front; while the window manager names none, asked again
    // for a moment: moving the focus from one window to another passes
    // through none (the editor taking it from the game as it shows).
    std::expected<std::optional<DesktopWindowId>, devices::DesktopError> settled_foreground();
    // The candidate's state, process and place, without asking which window is in front.
    SimWindowAnswer read_sim_window(SimulatorKind sim, DesktopWindowId candidate, ObserverNotes& notes);

    std::shared_ptr<devices::DesktopWindows> desktop_;
    std::mutex mutex_;
    std::optional<Decision> last_;
    std::optional<SimWindowMode> last_mode_;
};

}  // namespace zv::overlays
