#pragma once

// What the overlay controller and the bridge ask of the overlay scene window:
// the one window of the desktop shell that every overlay is drawn in. The
// native side never draws; it hands the window a presentation (placed over
// the simulator's window), static scripts and trace batches, and the host
// applies them on the shell's main thread, each guarded by its fence, at most
// one pending main-thread task of each kind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "overlays/controller/controller_verdicts.hpp"
#include "overlays/delivery/sim_window_observer.hpp"
#include "overlays/delivery/trace_frame.hpp"

namespace zv::overlays {

using SceneClock = std::chrono::steady_clock;

// The delivery fence of one posted item: the full check, and the quick one
// made just before a queued script is evaluated.
struct SceneFence {
    std::function<FenceVerdict()> check;
    std::function<bool()> quick;
};

// Where the window goes: the simulator's client area, in physical pixels of the screen.
using ScenePlacement = devices::DesktopRect;

// A visual frame waiting to be shown over the simulator's window.
struct ScenePresentation {
    ScenePlacement placement;
    SimWindowObservation expected;
    SceneFence fence;
    SceneClock::time_point deadline;
    SceneClock::time_point handed_over;
    // Advances the presentation's timers by the time since hand-over; false
    // when it is no longer valid to show.
    std::function<bool(SceneClock::duration)> advance;
    // The visual-lane script for the page's language, sized by the last one;
    // none when its document is over the byte cap.
    std::function<std::optional<std::string>(std::string_view language, std::size_t size_hint)> build_script;
};

// Counted on the main thread, read by the controller's status.
struct SceneWindowCounters {
    std::atomic<std::uint64_t> byte_cap_refusals{0};
    std::atomic<std::uint64_t> failed_hand_overs{0};
    std::atomic<std::uint64_t> hidden_from_driver{0};
    std::atomic<std::uint64_t> page_loads{0};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> last_frame_bytes{0};
    std::atomic<std::uint64_t> last_dispatch_us{0};
};

// The visual frame document of a scene is refused above this many bytes.
inline constexpr std::size_t kSceneFrameByteCap = 131072;
inline constexpr std::size_t kTraceMailboxBatches = 16;
inline constexpr auto kSceneRebuildPause = std::chrono::seconds(1);

inline constexpr std::string_view kSceneHideScript =
    "globalThis.dispatchEvent(new CustomEvent('divuved-overlay-hide'));";

// The trace lane's script for a JSON array of trace batch documents.
std::string scene_trace_script(std::string_view batches_json);
// The page's language: the interface language, "en" when none is set.
std::string page_language(const std::optional<std::string>& language);

class SceneWindowHost {
public:
    virtual ~SceneWindowHost() = default;

    // Whether the scene window is open, and whether its page can take lanes.
    virtual bool window_exists() = 0;
    virtual bool ready() const = 0;
    // The last step refused to show its frame.
    virtual bool needs_hide() const = 0;
    // The last visual frame could not be built.
    virtual bool window_failed() const = 0;
    // A failed build or window call forbids building again for a second.
    virtual bool may_build(SceneClock::time_point now) = 0;
    // Builds the window hidden, its page told the rig execution mode; false
    // (and no build for a second) when the shell refuses.
    virtual bool build_window(std::string_view rig_execution) = 0;
    // Replaces the waiting presentation; true when one was waiting (a dropped frame).
    virtual bool hand_over(ScenePresentation presentation) = 0;
    virtual void drop_pending() = 0;
    // The next step destroys the window instead of hiding it.
    virtual void set_tear_down() = 0;
    virtual void clear_window_failed() = 0;
    virtual void request_step() = 0;
    // An empty script ends a flush: what follows it is discarded.
    virtual void queue_static_script(std::string script, SceneFence fence) = 0;
    virtual void request_flush() = 0;
    // From the bridge: `fence` is the snapshot taken with the batch (strict check).
    virtual void enqueue_trace_batch(OverlayTraceFrame batch, std::function<bool()> fence) = 0;
    virtual const SceneWindowCounters& counters() const = 0;
    // A driver lost an overlay they could see.
    virtual void note_hidden_from_driver() = 0;
    // The host is going away: counters are no longer touched.
    virtual void set_closing() = 0;
};

}  // namespace zv::overlays
