/*
 * Sums up in six short texts what the overlay widgets have to work with, and logs them when they
 * change. Each helper fills one text from the committed frame or the scene, naming a reason where
 * data is missing. The log compares the fresh texts with the last ones seen, then lets the repeat
 * guard decide whether a line may be written. What was seen and what was logged are kept apart,
 * because the guard can hold a change back.
 */
#include "overlays/bridge/bridge_widget_trace.hpp"

#include <algorithm>
#include <charconv>

#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "readout/scene/callout_kind.hpp"
#include "overlays/delivery/widget_inputs.hpp"

namespace zv::overlays {

namespace {

const auto& widget_trace_log() { return core::log::logger<"overlays::runtime::widget_trace">(); }

std::string_view widget_trace_pace_state(readout::PaceState state) {
    switch (state) {
        case readout::PaceState::measuring: return "measuring";
        case readout::PaceState::ready: return "ready";
        case readout::PaceState::no_clean_laps_since_stint: return "noCleanLapsSinceStint";
    }
    // Reached only by a value outside the three cases.
    return "measuring";
}

// The texts are written into the strings the caller keeps, so a bridge that
// writes them every visual frame reuses their storage.
void append_count(std::string& out, std::size_t n) {
    // The largest 64-bit count has 20 digits, so the buffer suffices. No terminator is written;
    // the returned end pointer bounds the append.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void widget_trace_status(const BridgeState& state, std::string& out) {
    const auto& scene = state.committed.result.scene;
    out.clear();
    if (scene) {
        for (const readout::Widget& widget : scene->widgets) {
            if (!widget.enabled) continue;
            // The text is still empty at the first enabled widget, which therefore gets the
            // opening bracket, and later ones get a comma. If it is empty after the loop, nothing
            // was enabled and no bracket needs closing.
            out.append(out.empty() ? "[" : ", ").append(readout::widget_kind_name(widget.kind));
        }
    }
    if (out.empty()) {
        out.assign("none");
    } else {
        out.push_back(']');
    }
}

void widget_trace_standings(const readout::CommittedFrame& frame, std::string& out) {
    // The missing frame is tested first, so that having no observation at all reads differently
    // from an observation without timing rows.
    if (!frame.frame) return void(out.assign("noObservation"));
    if (!frame.rows.timing) return void(out.assign("unavailable(noRows)"));
    out.assign("rows=");
    append_count(out, frame.rows.timing->display.size());
    out.append(" gaps=");
    append_count(out, frame.rows.neighbours.size());
    out.append(" excluded=");
    append_count(out, frame.rows.timing->omitted_rows);
}

void widget_trace_relative(const readout::CommittedFrame& frame, std::string& out) {
    if (!frame.frame) return void(out.assign("noObservation"));
    // The track rows carry a reason when they are absent, and it goes into the text; a change of
    // reason thus counts as a change of the trace.
    if (!frame.rows.track) {
        out.assign("unavailable(").append(readout::track_relative_reason_text(frame.rows.track.error())).push_back(')');
        return;
    }
    out.assign("rank(");
    append_count(out, frame.rows.relative.size());
    out.append(") track(");
    append_count(out, frame.rows.track->rows.size());
    out.push_back(')');
}

void widget_trace_pace(const readout::CommittedFrame& frame, std::string& out) {
    if (!frame.context) return void(out.assign("noInputs"));
    const readout::PaceSnapshot& pace = frame.context->readout.pace;
    out.assign(widget_trace_pace_state(pace.state)).append(" stintLaps=");
    append_count(out, pace.stint_eligible_laps);
    out.append(" sessionLaps=");
    append_count(out, pace.session_eligible_laps);
}

// What the scene's engineer card shows, read as the widget reads it.
std::string_view widget_trace_card(const BridgeState& state) {
    const std::optional<readout::ChosenScene>& scene = state.committed.result.scene;
    if (!scene) return "none";
    const auto card = std::ranges::find(scene->widgets, readout::WidgetKind::EngineerCard, &readout::Widget::kind);
    if (card == scene->widgets.end()) return "none";
    const WidgetEntry entry = widget_input_entry(*card, state);
    // Data is reached only if the entry is live, its value is present and that value is engineer
    // card data. A failure at any step leaves a null pointer, which reads as no message.
    const auto* live = std::get_if<readout::LiveAvailability>(&entry.availability);
    const auto* data = live && *live ? std::get_if<readout::EngineerCardData>(&**live) : nullptr;
    if (!data || !data->message) return "none";
    const std::optional<std::uint8_t> kind = data->message->callout_kind;
    // The kind is checked against the table size before it is used as an index; one out of range
    // is reported like a message without a kind. The views returned come from literals or the
    // table, never from the local entry, which ends with this call.
    return kind && *kind < readout::callout_ids.size() ? readout::callout_ids[*kind] : "message";
}

}  // namespace

void widget_trace_into(const BridgeState& state, WidgetTrace& out) {
    widget_trace_status(state, out.status);
    out.scene.assign(state.scene_id ? std::string_view(*state.scene_id) : std::string_view("none"));
    widget_trace_standings(state.committed, out.standings);
    widget_trace_relative(state.committed, out.relative);
    widget_trace_pace(state.committed, out.pace);
    out.card.assign(widget_trace_card(state));
}

WidgetTrace widget_trace_of(const BridgeState& state) {
    WidgetTrace trace;
    widget_trace_into(state, trace);
    return trace;
}

void WidgetTraceLog::update(const BridgeState& state, core::MonotonicTime now) {
    constexpr std::string_view kKind = "overlay widgets";
    widget_trace_into(state, next_);
    const bool changed = seen_ != next_;
    if (changed) {
        // An empty seen_ differs from any trace, so the first update counts as a change and needs
        // an object to swap with.
        if (!seen_) seen_.emplace();
        // Swapping keeps both sets of strings: the old texts become the scratch that the next
        // update overwrites, and no text is copied.
        std::swap(*seen_, next_);
    }
    if (!changed && !lines_.counting()) return;
    const bool summed = lines_.take_due(now, [this](std::string_view kind, std::uint64_t count) {
        core::log::log_suppressed(widget_trace_log(), kind, count, lines_.window());
    });
    // Once a summary was written, the trace as it stands, when the log said otherwise.
    if (!changed && (!summed || seen_ == logged_)) return;
    // A refused change stays in seen_ but not in logged_. If the trace went from A to B and B was
    // held back, the two differ, so B is offered again once a summary is written.
    if (!lines_.admit(kKind, now)) return;
    core::log::event(widget_trace_log(), core::log::Level::info, kKind,
                     {{"status", seen_->status},
                      {"scene", seen_->scene},
                      {"standings", seen_->standings},
                      {"relative", seen_->relative},
                      {"pace", seen_->pace},
                      {"card", seen_->card}});
    // Set only after a line was really written, so that it mirrors what a reader of the log last
    // saw.
    logged_ = seen_;
}

}  // namespace zv::overlays
