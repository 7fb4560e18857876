#pragma once

// Where in-game placement happens: the live source must be reading a
// session, and the simulator's window must be in front on a display the
// overlays can be verified on. What was found is condensed into a context a
// draft is bound to; a draft is dropped once the context it was made in no
// longer holds.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/simulator_kind.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "live/worker.hpp"
#include "overlays/editor/editor_refusal.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/scene_repository.hpp"
#include "overlays/delivery/sim_window_observer.hpp"

namespace zv::overlays {

// The parts of the live status placement reads, copied at one instant with
// its freshness leases cut then.
struct PlacementFrame {
    live::LiveStateKind state = live::LiveStateKind::disabled;
    std::optional<live::FreshnessLease> telemetry;
    // Present while the source reads a session.
    std::optional<live::SessionKey> session_key;
    live::SessionKind session_kind;
    SimulatorKind session_sim = SimulatorKind::iracing;
    SimulatorKind adapter_sim = SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    // The publication the copy was taken of, and the source's publication
    // right after: they differ when the source moved on during the copy.
    std::uint64_t stamp = 0;
    std::uint64_t current_stamp = 0;
};

// The same source generation and simulator, and the same session: its key
// present in both or neither, and when present equal, with the same kind.
bool same_live_session(const PlacementFrame& a, const PlacementFrame& b);

// None while the live source is not running.
std::optional<PlacementFrame> copy_live_frame_snapshot(live::LivePublisher& publisher, std::uint64_t now_us);

// A fresh copy of the live frame each call (the checks copy it again after
// observing the window, which takes a while).
using PlacementFrameSource = std::function<std::optional<PlacementFrame>()>;

struct OverlayEditContext {
    std::string monitor_id;
    double scale_factor = 1;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    SimulatorKind sim = SimulatorKind::iracing;
    std::string source_key;
    DesktopWindowId window = 0;
    std::uint64_t stamp = 0;
    SimWindowMode window_mode = SimWindowMode::Windowed;
};

// The same window, display, scale and session; the context revision, the
// stamp and the window mode may differ.
bool same_edit_context(const OverlayEditContext& a, const OverlayEditContext& b);

// The SHA-256 (lower-case hex) of [overlay state counter, session key, session kind].
std::string placement_source_key(std::uint64_t overlay_state_counter, const live::SessionKey& key,
                                 const live::SessionKind& kind);

// The context of the frame and the simulator's window. Without a bound
// context the simulator's window must be in front; with one (a draft is
// open) the bound window or the editor window may be in front, and the
// bound window is the one observed.
std::expected<OverlayEditContext, OverlayEditRefusal> check_placement_context(
    const PlacementFrame& frame, const PlacementFrameSource& copy_again, std::uint64_t overlay_state_counter,
    const OverlayEditContext* bound, std::optional<DesktopWindowId> editor_window, SimWindowObserver& observer);

// The scene document as an owned copy; a store failure becomes the editor's refusal.
std::expected<readout::SceneSettings, OverlayEditRefusal> read_scene_document_for_placement(const readout::SceneRepository& scenes);

}  // namespace zv::overlays
