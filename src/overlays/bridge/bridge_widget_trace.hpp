#pragma once

// The bridge's widget trace: six short texts that say what the overlays are
// working from (the enabled widgets, the scene, what the standings, relative,
// pace and engineer card widgets have), logged only when one of them changes,
// so that a driver's log shows each change of what the widgets could show once
// (as long as they change no more than once a minute).

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/log_repeats.hpp"
#include "overlays/bridge/bridge_state.hpp"

namespace zv::overlays {

struct WidgetTrace {
    std::string status;
    std::string scene;
    std::string standings;
    std::string relative;
    std::string pace;
    // The call-out kind of the message on the scene's engineer card, "message"
    // for one without a kind, "none" without a message.
    std::string card;

    bool operator==(const WidgetTrace&) const = default;
};

WidgetTrace widget_trace_of(const BridgeState& state);
// The same texts written into `out`, whose strings keep their storage.
void widget_trace_into(const BridgeState& state, WidgetTrace& out);

// Logs "overlay widgets" when the trace changed, under the repeat guard: a
// trace that changes with every few frames (a source that keeps resetting)
// writes a few lines a minute and their count, and once a summary was
// written, the trace as it now stands if the log said otherwise.
class WidgetTraceLog {
public:
    // The trace of `state`, written into the log's own scratch texts: a
    // visual frame whose trace did not change allocates nothing here.
    void update(const BridgeState& state, core::MonotonicTime now);

private:
    std::optional<WidgetTrace> seen_;
    std::optional<WidgetTrace> logged_;
    WidgetTrace next_;
    // Several changes a minute are a field that fills up or a driver who
    // leaves the car; more are a source that resets under it.
    core::log::RepeatedLines lines_{8};
};

}  // namespace zv::overlays
