#pragma once

// Where the live-observer thread hands what it accepted: the analysis sink.
// The live analysis kernel implements it; the runtime holds it (absent until
// the kernel is built) and talks to it through one operation that takes
// either a context message or an observation.
//
// The hand-over: before offering, the loop sends a context message whenever
// (generation, context revision, selected source) differs from the last one
// the sink took; then, for each round that accepted a frame, one observation.
// Both go out under the publisher's lock and only while the publisher is
// active with the worker's generation, so a sink never sees a message of a
// run that has already been stopped. `deliver` must not block: a full sink
// answers refused at once. Every observation that is not accepted counts in
// "sinkDroppedFrames"; the first closed answer (and each context message that
// finds the sink closed) counts in "sinkDisconnects".

#include <cstdint>
#include <optional>
#include <variant>

#include "live/frame.hpp"
#include "live/lap_tracker.hpp"
#include "live/worker.hpp"

namespace zv::live {

struct SinkContext {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    SimulatorKind selected_source = SimulatorKind::iracing;

    bool operator==(const SinkContext&) const = default;
};

// One accepted frame with copies of the worker's windows as they stood after
// accepting it. The tokens inside are shared with the worker: a window that
// stops holding invalidates them, so a consumer's copy goes dead by itself.
struct LiveObservation {
    SharedFrame frame;
    std::optional<TristateWindow> tristate_window;
    PendingWindow pending_window;
    std::optional<TimingWindow> timing_window;
    LapTracker lap_tracker;
};

using SinkMessage = std::variant<SinkContext, LiveObservation>;

enum class SinkAnswer : std::uint8_t { accepted = 0, refused = 1, closed = 2 };

class AnalysisSink {
public:
    virtual ~AnalysisSink() = default;
    virtual SinkAnswer deliver(SinkMessage message) = 0;
};

}  // namespace zv::live
