#pragma once

// The iRacing live source: each read polls the shared-memory reader and, for a
// new tick, decodes the row with the current session info into a frame and
// counts impacts. The session-info parse and the impact count live as long as
// one connection to the simulator's memory.

#include <memory>

#include "live/iracing/reader.hpp"
#include "live/source.hpp"

namespace zv::live {

// What is decoded beside the frame's own fields travels in the frame's
// `iracing_detail` (live/iracing/decode.hpp).
// The source over the simulator's named memory; `opener` stands in for it in tests.
std::unique_ptr<LiveSource> open_iracing_source(iracing::ViewOpener opener = iracing::open_shared_view);

}  // namespace zv::live
