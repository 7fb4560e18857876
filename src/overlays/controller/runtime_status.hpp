#pragma once

// What the overlays are doing, as the controller publishes it in the event
// "divuved-overlay-status" and as `get_overlay_runtime_status` answers it;
// the performance counters behind its summary; and the refusal value every
// overlay command shares, with the one window they answer.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "readout/scene/scene_document.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::overlays {

enum class OverlayRuntimeState : std::uint8_t {
    Disabled,
    WaitingForSim,
    PendingQualification,
    Visible,
    SimInBackground,
    HiddenEmergency,
    BridgeStalled,
    WaitingForCar,
    Error,
};
std::string_view overlay_runtime_state_text(OverlayRuntimeState state);

// How the simulator's window is shown, as the window observer judges it.
enum class SimWindowMode : std::uint8_t { Windowed, BorderlessAssumed, FullscreenUnverified };
std::string_view sim_window_mode_text(SimWindowMode mode);

struct PerfPair {
    std::uint64_t avg = 0;
    std::uint64_t max = 0;
    bool operator==(const PerfPair&) const = default;
};

struct OverlayPerf {
    PerfPair overlay_state_us;
    PerfPair frame_build_us;
    PerfPair dispatch_us;
    PerfPair frame_bytes;
    std::uint64_t deliveries_per_s = 0;
    std::uint64_t dropped_frames = 0;
    bool operator==(const OverlayPerf&) const = default;
};

struct OverlayRuntimeStatus {
    bool armed = false;
    OverlayRuntimeState state = OverlayRuntimeState::Disabled;
    std::optional<core::SimulatorKind> sim;
    std::optional<SimWindowMode> window_mode;
    std::optional<readout::SceneSessionKind> session_kind;
    std::optional<std::string> scene_id;
    std::uint64_t updated_at_ms = 0;
    std::optional<OverlayPerf> perf;
};

// The members whose change is published at once (not the time or the summary).
bool same_status_members(const OverlayRuntimeStatus& a, const OverlayRuntimeStatus& b);

// The answer while no overlay service runs: not armed, "disabled", stamped `now_ms`.
OverlayRuntimeStatus default_overlay_runtime_status(std::uint64_t now_ms);

// Milliseconds since 1970-01-01, 0 for a clock before it.
std::uint64_t unix_time_ms(core::WallTime time);

// Every member in the fixed order; absent ones as null, never left out.
core::Json overlay_runtime_status_json(const OverlayRuntimeStatus& status);

// The window the overlay, scene, editor and proposal commands answer.
inline constexpr std::string_view kMainWindowLabel = "main";

enum class OverlayRefusal : std::uint8_t { PermissionDenied, UnsupportedPlatform, Unavailable, ConfigurationDisabled };
std::string_view overlay_refusal_text(OverlayRefusal refusal);
core::Json overlay_refusal_to_value(OverlayRefusal refusal);

// A running average (each sample moves it a tenth of the way), the maximum
// and the count, as three words that a reset zeroes one by one.
class PerfCounter {
public:
    void add(std::uint64_t sample);
    PerfPair pair() const;
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    friend struct OverlayPerfCounters;
    std::atomic<std::uint64_t> average_{0};
    std::atomic<std::uint64_t> maximum_{0};
    std::atomic<std::uint64_t> count_{0};
};

// Nanoseconds to microseconds, rounded half up and saturating.
std::uint64_t ns_to_us(std::uint64_t ns);

// The sixteen counters behind the status's `perf`, shared with the code that
// counts, and the generation of their resets.
struct OverlayPerfCounters {
    PerfCounter overlay_state_ns;
    PerfCounter frame_build_ns;
    PerfCounter dispatch_ns;
    PerfCounter frame_bytes;
    std::atomic<std::uint64_t> delivered_frames{0};
    std::atomic<std::uint64_t> replaced_presentations{0};
    std::atomic<std::uint64_t> over_cap_documents{0};
    std::atomic<std::uint64_t> failed_handovers{0};
    std::atomic<std::uint64_t> reset_generation{0};

    // Zeroes the sixteen words one after the other, then raises the
    // generation, so that a reader of the new generation sees reset counters.
    void reset();
};

}  // namespace zv::overlays
