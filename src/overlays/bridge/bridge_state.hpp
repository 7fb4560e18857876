#pragma once

// The state the bridge posts into the controller's mailbox: the committed
// frame with its phase, freshness and ordering stamps. The controller's tick
// and the presentation it lays out read it; a header of its own so that they
// need not include the bridge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/simulator_kind.hpp"
#include "live/frame.hpp"
#include "overlays/bridge/static_lane.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::overlays {

// Where the frame step left the overlays: ready to show, the driver not in
// the car, live observation stalled (with or without a known simulator), or
// anything else the runtime is still waiting for.
enum class BridgePhase : std::uint8_t { ready, not_in_car, live_stalled, sim_stalled, waiting };

// How fresh the frame was when it was built: the age and stale-after limit
// of its lease, untimed when the lease has ended or run out.
struct BridgeDelivery {
    std::uint64_t age_ms = 0;
    std::uint64_t stale_after_ms = 0;
    bool untimed = false;
    live::SessionKindTag session_type = live::SessionKindTag::unknown;
    bool race_ready = false;
};

struct BridgeState {
    readout::CommittedFrame committed;
    BridgePhase phase = BridgePhase::waiting;
    std::optional<core::SimulatorKind> sim;
    std::optional<BridgeDelivery> delivery;
    // The ordering stamps: the live generation is the scope, then the two
    // revision words of the status the frame was built from.
    std::uint64_t scope_generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t revision = 0;
    // The scene document's revision, zero without one.
    std::uint64_t settings_revision = 0;
    // The scene in use, when the frame chose one.
    std::optional<std::string> scene_id;
    readout::SceneText scene_text;
    // The reference line of the frame's live context, when the runtime has one.
    std::shared_ptr<const ReferenceLineAsset> reference_line;
};

}  // namespace zv::overlays
