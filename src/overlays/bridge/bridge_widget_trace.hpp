#pragma once

// The bridge's widget trace: six short texts that say what the overlays are
// working from (the enabled widgets, the scene, what the standings, relative,
// pace and engineer card widgets have), logged only when one of them changes,
// so that a driver's log shows each change of what the widgets could show once.

#include <optional>
#include <string>

#include "overlays/bridge/bridge.hpp"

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

// Logs "overlay widgets" when the trace differs from the last one logged.
class WidgetTraceLog {
public:
    // The trace of `state`, written into the log's own scratch texts: a
    // visual frame whose trace did not change allocates nothing here.
    void update(const BridgeState& state);

private:
    std::optional<WidgetTrace> last_;
    WidgetTrace next_;
};

}  // namespace zv::overlays
