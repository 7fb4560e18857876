/*
 * Boils a BridgeState down to six short strings and logs them when they differ from the last set
 * logged. widget_trace_of builds the strings, mostly through helpers that read the committed frame
 * or scene and put a fixed word where their data is missing. WidgetTraceLog::update then compares
 * the result with last_, so an unchanged state adds nothing to the log.
 */
#include "overlays/bridge_widget_trace.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "overlays/callout_kind.hpp"
#include "overlays/widget_inputs.hpp"

namespace zv::overlays {

namespace {

const auto& widget_trace_log() { return core::log::logger<"overlays::runtime::widget_trace">(); }

std::string_view widget_trace_pace_state(PaceState state) {
    switch (state) {
        case PaceState::measuring: return "measuring";
        case PaceState::ready: return "ready";
        case PaceState::no_clean_laps_since_stint: return "noCleanLapsSinceStint";
    }
    // Reached only by a value that none of the cases names; it then reads as still measuring.
    return "measuring";
}

std::string widget_trace_status(const BridgeState& state) {
    const auto& scene = state.committed.result.scene;
    std::string kinds;
    if (scene) {
        for (const Widget& widget : scene->widgets) {
            if (!widget.enabled) continue;
            // An empty string marks the first enabled widget, which gets the opening bracket;
            // later ones get a comma. Kinds a and b give "[a, b]". With no scene, or no widget
            // enabled, the text stays empty and becomes "none".
            kinds.append(kinds.empty() ? "[" : ", ").append(widget_kind_name(widget.kind));
        }
    }
    return kinds.empty() ? std::string("none") : kinds + "]";
}

std::string widget_trace_standings(const CommittedFrame& frame) {
    if (!frame.frame) return "noObservation";
    if (!frame.rows.timing) return "unavailable(noRows)";
    return "rows=" + std::to_string(frame.rows.timing->display.size()) +
           " gaps=" + std::to_string(frame.rows.neighbours.size()) +
           " excluded=" + std::to_string(frame.rows.timing->omitted_rows);
}

std::string widget_trace_relative(const CommittedFrame& frame) {
    if (!frame.frame) return "noObservation";
    if (!frame.rows.track) return "unavailable(" + std::string(track_relative_reason_text(frame.rows.track.error())) + ")";
    // The rank count comes from rows.relative, but it is reported only when rows.track holds a
    // value too.
    return "rank(" + std::to_string(frame.rows.relative.size()) + ") track(" +
           std::to_string(frame.rows.track->rows.size()) + ")";
}

std::string widget_trace_pace(const CommittedFrame& frame) {
    if (!frame.context) return "noInputs";
    const PaceSnapshot& pace = frame.context->readout.pace;
    return std::string(widget_trace_pace_state(pace.state)) + " stintLaps=" + std::to_string(pace.stint_eligible_laps) +
           " sessionLaps=" + std::to_string(pace.session_eligible_laps);
}

// What the scene's engineer card shows, read as the widget reads it.
std::string widget_trace_card(const BridgeState& state) {
    const std::optional<ChosenScene>& scene = state.committed.result.scene;
    if (!scene) return "none";
    const auto card = std::ranges::find(scene->widgets, WidgetKind::EngineerCard, &Widget::kind);
    if (card == scene->widgets.end()) return "none";
    const WidgetEntry entry = widget_input_entry(*card, state);
    const auto* live = std::get_if<LiveAvailability>(&entry.availability);
    const auto* data = live && *live ? std::get_if<EngineerCardData>(&**live) : nullptr;
    if (!data || !data->message) return "none";
    const std::optional<std::uint8_t> kind = data->message->callout_kind;
    // The kind is checked against the table size before it is used as an index. An absent or too
    // large kind still reports that a message is there.
    return kind && *kind < callout_ids.size() ? std::string(callout_ids[*kind]) : "message";
}

}  // namespace

WidgetTrace widget_trace_of(const BridgeState& state) {
    return {
        .status = widget_trace_status(state),
        .scene = state.scene_id.value_or("none"),
        .standings = widget_trace_standings(state.committed),
        .relative = widget_trace_relative(state.committed),
        .pace = widget_trace_pace(state.committed),
        .card = widget_trace_card(state),
    };
}

void WidgetTraceLog::update(WidgetTrace trace) {
    if (last_ == trace) return;
    core::log::event(widget_trace_log(), core::log::Level::info, "overlay widgets",
                     {{"status", trace.status},
                      {"scene", trace.scene},
                      {"standings", trace.standings},
                      {"relative", trace.relative},
                      {"pace", trace.pace},
                      {"card", trace.card}});
    // Moved only after the event is written, because the event reads the same strings.
    last_ = std::move(trace);
}

}  // namespace zv::overlays
