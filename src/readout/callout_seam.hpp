#pragma once

// The seam of the call-out loop: what the overlay bridge hands the loop once
// per pass and the loop as the bridge holds it. The call-outs and their
// families see the bridge only through these two.

#include <functional>
#include <optional>

#include "kernel/overlay_trace.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/scene/scene_document.hpp"

namespace zv::readout {

// What the call-out loop is handed once per bridge pass, after the pass
// built its frame.
struct CalloutPass {
    // The frame the pass committed; none when the frame step built none.
    const CommittedFrame* committed = nullptr;
    // The scene document the pass read; none when it could not be read.
    const SceneSettings* document = nullptr;
    // Which live observation the kernel's trace tap holds: another identity
    // is another observation.
    kernel::TraceStamp observation;
    // The bridge's runtime started over since the previous pass.
    bool reset = false;
};

// The call-out loop as the bridge holds it: called once per pass, it answers
// the call-out card the frame's engineer card shows (none: nothing to show).
using CalloutLoop = std::function<std::optional<CalloutCardState>(const CalloutPass&)>;

}  // namespace zv::readout
