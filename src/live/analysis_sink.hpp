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
//
// The kernel reads the one message as its input: a context message alone is
// the notice that the previous source context is gone (its kind is "source
// lost"); an observation is a frame, or a frame that starts a new observation
// run (until the sink takes one, each a worker hands over). Each observation carries its own
// context, so a refused context message never leaves a frame unplaced, and
// the number of observations not taken since the previous one that was.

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
    SinkContext context;
    // The publication serial: the revision of the live status published with
    // this frame, the same count as a snapshot's revision; never 0.
    std::uint64_t serial = 0;
    // Observations of this worker that the sink did not take since the last one it took.
    std::uint64_t dropped = 0;
    // Set until the sink has taken an observation of this worker: a new observation run.
    bool starts_run = false;
    SharedFrame frame;
    std::optional<TristateWindow> tristate_window;
    PendingWindow pending_window;
    std::optional<TimingWindow> timing_window;
    LapTracker lap_tracker;
};

using SinkMessage = std::variant<SinkContext, LiveObservation>;

// The kernel's message kinds: 0 frame, 1 frame that starts a new run, 2 source lost.
enum class SinkKind : std::uint8_t { frame = 0, reset_request = 1, source_lost = 2 };

inline SinkKind sink_message_kind(const SinkMessage& message) {
    if (const auto* observation = std::get_if<LiveObservation>(&message)) {
        return observation->starts_run ? SinkKind::reset_request : SinkKind::frame;
    }
    return SinkKind::source_lost;
}

enum class SinkAnswer : std::uint8_t { accepted = 0, refused = 1, closed = 2 };

class AnalysisSink {
public:
    virtual ~AnalysisSink() = default;
    virtual SinkAnswer deliver(SinkMessage message) = 0;
    // Called by the loop after each round's hand-over, outside the publisher's
    // lock and before it waits for the next frame: a sink may finish there
    // what it took in `deliver`. It must not block either.
    virtual void settle() {}
};

}  // namespace zv::live
