/*
 * Decides whether a placement may open or stay open, and condenses what was found into the context
 * a draft is bound to. A frame copied from the publisher is judged, the simulator window is
 * observed, and a second copy is judged the same way before the context is built. A new placement
 * must pass a strict source check, an open draft a lenient one. Nothing is stored here: callers
 * carry the frames and contexts and compare them with the two equality functions.
 */
#include "overlays/editor/placement_context.hpp"

#include <limits>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "live/frame_json.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

bool lease_fresh(const std::optional<live::FreshnessLease>& lease) {
    // A missing lease counts as not fresh.
    return lease && lease->state == live::LeaseState::tracked && !lease->expired;
}

// A source that is reading the session of the simulator it was started for.
std::optional<Refusal> check_live_source(const PlacementFrame& f) {
    if (f.state == live::LiveStateKind::stale) return Refusal::SourceStale;
    if (f.state != live::LiveStateKind::active) return Refusal::SourceInactive;
    if (!lease_fresh(f.telemetry)) return Refusal::SourceStale;
    // A key alone is not enough: a session of another simulator than the selected source is
    // refused as inactive.
    if (f.session_key && f.session_sim == f.adapter_sim) return std::nullopt;
    return Refusal::SourceInactive;
}

std::optional<Refusal> check_fresh_frame(const PlacementFrame& f) {
    // Stamp 41 with a current stamp of 42 means the source published during the copy. The largest
    // possible count is refused even when both agree.
    if (f.stamp != f.current_stamp || f.stamp == std::numeric_limits<std::uint64_t>::max())
        return Refusal::ContextLost;
    return check_live_source(f);
}

// While a draft is open a stale source does not end it: the driver may be
// sitting in the pits with the data paused.
std::optional<Refusal> check_bound_source(const PlacementFrame& f) {
    // Neither the lease nor the stamps are looked at here, so paused data or a new publication
    // does not end a draft.
    const bool reading = f.state == live::LiveStateKind::active || f.state == live::LiveStateKind::stale;
    if (reading && f.session_key && f.session_sim == f.adapter_sim) return std::nullopt;
    return Refusal::SourceInactive;
}

std::optional<SimWindowObservation> observation_of(const SimWindowAnswer& answer) {
    // A failed observation and an answer of another kind both become none.
    if (!answer || !std::holds_alternative<SimWindowObservation>(*answer)) return std::nullopt;
    return std::get<SimWindowObservation>(*answer);
}

}  // namespace

std::optional<PlacementFrame> copy_live_frame_snapshot(live::LivePublisher& publisher, std::uint64_t now_us) {
    if (!publisher.active()) return std::nullopt;
    const live::LeaseCut cut = publisher.compute_live_lease_cuts(now_us);
    if (!cut.status) return std::nullopt;
    const live::LiveStatusDto& s = *cut.status;
    PlacementFrame f;
    f.state = s.state.kind;
    // Without freshness the lease stays empty, and the strict check then refuses the frame as
    // stale.
    if (s.freshness) f.telemetry = s.freshness->telemetry;
    // Without a session, session_sim keeps its default, which may happen to equal adapter_sim.
    // That is why the source checks test session_key too.
    if (s.session) {
        f.session_key = s.session->source_session_key;
        f.session_kind = s.session->kind;
        f.session_sim = s.session->sim;
    }
    f.adapter_sim = s.selected_source;
    f.generation = s.generation;
    f.context_revision = s.context_revision;
    f.stamp = cut.publication_count;
    // Read after the cut, so a publication made in between shows up as a difference from stamp.
    f.current_stamp = publisher.publication_count();
    return f;
}

bool same_live_session(const PlacementFrame& a, const PlacementFrame& b) {
    if (a.generation != b.generation || a.session_sim != b.session_sim) return false;
    if (a.session_key.has_value() != b.session_key.has_value()) return false;
    // The kind counts only when there is a key; two frames without one are the same if generation
    // and simulator agree.
    return !a.session_key || (*a.session_key == *b.session_key && a.session_kind == b.session_kind);
}

bool same_edit_context(const OverlayEditContext& a, const OverlayEditContext& b) {
    return a.sim == b.sim && a.generation == b.generation && a.x == b.x && a.y == b.y && a.width == b.width &&
           a.height == b.height && a.scale_factor == b.scale_factor && a.monitor_id == b.monitor_id &&
           a.source_key == b.source_key && a.window == b.window;
}

std::string placement_source_key(std::uint64_t overlay_state_counter, const live::SessionKey& key,
                                 const live::SessionKind& kind) {
    // The array keeps the parts apart: simply joined, 1 and 23 would read like 12 and 3. A changed
    // counter gives another key even for the same session, so same_edit_context then fails.
    const core::Json text =
        core::Json::array({overlay_state_counter, live::serialize_session_key(key), live::serialize_session_kind(kind)});
    return core::sha256_hex(core::write_json(text));
}

std::expected<OverlayEditContext, OverlayEditRefusal> check_placement_context(
    const PlacementFrame& frame, const PlacementFrameSource& copy_again, std::uint64_t overlay_state_counter,
    const OverlayEditContext* bound, std::optional<DesktopWindowId> editor_window, SimWindowObserver& observer) {
    // The same check judges both copies of the frame, so a source that fails during the
    // observation is refused like one that failed before it.
    const auto source_check = bound != nullptr ? check_bound_source : check_fresh_frame;
    if (const auto refusal = source_check(frame)) return std::unexpected(*refusal);
    // A draft observes the window it was bound to, by its handle; without one the observer looks
    // for the simulator's overlay window.
    const std::optional<SimWindowObservation> seen =
        observation_of(bound != nullptr ? observer.observe_bound_sim_window(frame.session_sim, bound->window,
                                                                            editor_window)
                                        : observer.observe_overlay_window(frame.session_sim));
    if (!seen) return std::unexpected(Refusal::ViewportUnavailable);
    // The source may have moved on while the window was observed.
    const std::optional<PlacementFrame> again = copy_again();
    if (!again) return std::unexpected(Refusal::SourceInactive);
    // Only a new placement needs an unchanged stamp: 41 and then 42 is refused. An open draft
    // lasts over many publications and could not meet this.
    if (bound == nullptr && again->stamp != frame.stamp) return std::unexpected(Refusal::ContextLost);
    if (const auto refusal = source_check(*again)) return std::unexpected(*refusal);

    // A handle of 0 names no window, so a draft could not be bound to it.
    if (seen->sim != frame.session_sim || seen->window == 0) return std::unexpected(Refusal::ContextLost);
    if (seen->displayMode == SimWindowMode::FullscreenUnverified) return std::unexpected(Refusal::DisplayUnverified);
    if (!frame.session_key) return std::unexpected(Refusal::SourceInactive);
    // Built from the first frame and the observation; the second copy serves only the checks
    // above.
    return OverlayEditContext{
        .monitor_id = seen->monitorName,
        .scale_factor = seen->scale,
        .x = seen->x,
        .y = seen->y,
        .width = seen->width,
        .height = seen->height,
        .generation = frame.generation,
        .context_revision = frame.context_revision,
        .sim = seen->sim,
        .source_key = placement_source_key(overlay_state_counter, *frame.session_key, frame.session_kind),
        .window = seen->window,
        .stamp = frame.stamp,
        .window_mode = seen->displayMode,
    };
}

std::expected<readout::SceneSettings, OverlayEditRefusal> read_scene_document_for_placement(const readout::SceneRepository& scenes) {
    auto handle = scenes.scene_document_snapshot();
    // The store can fail, which is translated to a refusal, or succeed with an empty handle, which
    // becomes Unavailable.
    if (!handle) return std::unexpected(overlay_edit_refusal_of(handle.error()));
    if (!*handle) return std::unexpected(Refusal::Unavailable);
    // Copied out of the snapshot, so the result does not depend on the handle staying alive.
    return readout::SceneSettings(**handle);
}

}  // namespace zv::overlays
