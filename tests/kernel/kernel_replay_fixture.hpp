#pragma once

// Replayed laps through the kernel step for the suites that read what the
// step leaves behind (blocks, clock brackets, metrics, fuel laps), and small
// edits of a retained window for the cases a replay cannot produce.

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel_step.hpp"
#include "live/publisher.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel::testing {

inline KernelState replay_kernel() {
    auto state = KernelState::build();
    return std::move(*state);
}

inline void replay_frames(KernelState& state, test::FrameReplay& replay, int count,
                          const test::FrameReplay::Edit& edit = {}) {
    for (int i = 0; i < count; ++i) step_analysis_kernel(state, replay.next(edit));
}

inline std::vector<SharedRetainedWindow> replay_retained(const KernelState& state) {
    std::vector<SharedRetainedWindow> out;
    state.observation.retained.for_each([&](const SharedRetainedWindow& w) { out.push_back(w); });
    return out;
}

// An active iRacing live status of the replay's context (generation 1,
// context revision 1) with a fresh telemetry lease.
inline live::LiveStatusDto replay_live_status(std::uint64_t revision) {
    live::LiveStatusDto status;
    status.state = live::LiveState{live::LiveStateKind::active, {}};
    status.generation = 1;
    status.context_revision = 1;
    status.revision = revision;
    status.selected_source = core::SimulatorKind::iracing;
    status.session = live::LiveSession{};
    live::FreshnessLease lease;
    lease.state = live::LeaseState::tracked;
    lease.age_ms = 20;
    lease.budget_ms = 500;
    status.freshness = live::LiveFreshness{lease, lease, lease};
    return status;
}

// A copy of `window` changed by `edit`; `digest_fill` gives it its own digest.
template <class Edit>
SharedRetainedWindow edited_window(const SharedRetainedWindow& window, Edit edit, char digest_fill = 0) {
    auto copy = std::make_shared<RetainedWindow>(*window);
    if (digest_fill != 0) copy->provenance_digest = std::string(64, digest_fill);
    edit(*copy);
    return copy;
}

}  // namespace zv::kernel::testing
