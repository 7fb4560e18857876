/*
 * Derives the kernel's configuration and trace switches from a scene's widgets and hands them to
 * the kernel when they change. On each call the follower has the scene read afresh: sound, enabled
 * widgets are sorted into one slot per kind, and the filled slots are folded over a default-built
 * parameter set. The follower compares that set and the runtime word with what the kernel last
 * accepted, and pushes on a difference. Its memory of the last push and the last warning is the
 * only state kept between calls.
 */
#include "overlays/bridge/bridge_params.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "readout/scene/widget_settings.hpp"

namespace zv::overlays {

namespace {

constexpr std::chrono::nanoseconds kParamsFastLaneSlow{33'333'000};
constexpr std::chrono::nanoseconds kParamsFastLaneQuick{20'000'000};
constexpr std::uint8_t kParamsMaxStripLaps = 15;

const auto& params_live_log() { return core::log::logger<"overlays::runtime::live">(); }

// Maps the widget's enumeration onto the kernel's by name, so the two may order their values
// differently. The return after the switch serves a value outside the four cases, which then
// counts as the session best.
kernel::ReferenceKind params_reference_kind(readout::ReferenceKind kind) {
    switch (kind) {
        case readout::ReferenceKind::SessionBest: return kernel::ReferenceKind::session_best;
        case readout::ReferenceKind::StintBest: return kernel::ReferenceKind::stint_best;
        case readout::ReferenceKind::HistoricalBest: return kernel::ReferenceKind::historical_best;
        case readout::ReferenceKind::Objective: return kernel::ReferenceKind::objective;
    }
    return kernel::ReferenceKind::session_best;
}

// The first counting widget of each kind the parameters come from.
struct ParamsSources {
    // These pointers are borrowed from the scene's widgets and own nothing, so the scene has to
    // outlive them. A null slot means that no sound, enabled widget of that kind was found.
    const readout::DeltaBarSettings* delta_bar = nullptr;
    const readout::LiveCompareSettings* live_compare = nullptr;
    const readout::PaceSettings* pace = nullptr;
    const readout::BrakingCueSettings* braking_cue = nullptr;
    const readout::InputsSettings* inputs = nullptr;
    const readout::PedalsSettings* pedals = nullptr;
    const readout::TrailingSettings* trailing = nullptr;
};

template <readout::WidgetKind K>
void params_take_first(const readout::SettingsRecord<K>*& slot, const readout::WidgetSettings& settings) {
    // A filled slot is left alone, so with two widgets of one kind the earlier in scene order
    // decides and the later has no say.
    if (slot == nullptr) slot = settings.get_if<K>();
}

void params_take(ParamsSources& sources, const readout::WidgetSettings& settings) {
    switch (settings.kind()) {
        case readout::WidgetKind::DeltaBar: params_take_first<readout::WidgetKind::DeltaBar>(sources.delta_bar, settings); break;
        case readout::WidgetKind::LiveCompare: params_take_first<readout::WidgetKind::LiveCompare>(sources.live_compare, settings); break;
        case readout::WidgetKind::Pace: params_take_first<readout::WidgetKind::Pace>(sources.pace, settings); break;
        case readout::WidgetKind::BrakingCue: params_take_first<readout::WidgetKind::BrakingCue>(sources.braking_cue, settings); break;
        case readout::WidgetKind::Inputs: params_take_first<readout::WidgetKind::Inputs>(sources.inputs, settings); break;
        case readout::WidgetKind::Pedals: params_take_first<readout::WidgetKind::Pedals>(sources.pedals, settings); break;
        case readout::WidgetKind::Trailing: params_take_first<readout::WidgetKind::Trailing>(sources.trailing, settings); break;
        // The remaining widget kinds supply no kernel parameters.
        default: break;
    }
}

// Manual and reference targets write different fields: a manual lap time of 92500 ms becomes a
// target of 92.5 s, while a reference target sets only the percentage offset. The field not
// written keeps its default.
void params_pace(kernel::OverlayKernelConfig& config, const readout::PaceSettings& pace) {
    switch (pace.target.source) {
        case readout::PaceTargetSetting::Source::Manual:
            config.pace_target_s = static_cast<double>(pace.target.lap_time_ms) / 1000.0;
            break;
        case readout::PaceTargetSetting::Source::Reference: config.pace_offset_pct = pace.target.offset_pct; break;
        default: break;
    }
    // The window can only come out as 3, 5 or 8; a setting of 4, for example, gives 5.
    config.pace_window = pace.window_n == 3 || pace.window_n == 8 ? pace.window_n : 5;
    // The lower bound keeps at least one lap on the strip: 0 becomes 1, and 40 becomes 15.
    config.pace_strip_laps = std::clamp<std::uint8_t>(pace.strip_laps, 1, kParamsMaxStripLaps);
}

// Starts from a default-built set and overwrites only what a present widget governs, so removing a
// widget from the scene returns its parameters to their defaults.
BridgeKernelParameters params_of(const ParamsSources& sources) {
    BridgeKernelParameters out;
    kernel::OverlayKernelConfig& config = out.kernel;
    // Both widgets can name the delta reference but the kernel takes one, so the delta bar wins
    // and the live compare widget counts only without it. The freeze time below has no such second
    // source.
    if (sources.delta_bar) {
        config.delta_reference = params_reference_kind(sources.delta_bar->reference);
    } else if (sources.live_compare) {
        config.delta_reference = params_reference_kind(sources.live_compare->reference);
    }
    if (sources.delta_bar) config.delta_freeze_s = static_cast<double>(sources.delta_bar->freeze_s);
    if (sources.pace) params_pace(config, *sources.pace);
    if (sources.braking_cue) {
        config.braking_lookahead_m = static_cast<double>(sources.braking_cue->lookahead_m);
        config.braking.on_point_m = static_cast<double>(sources.braking_cue->onset_band_m);
    }
    kernel::TraceTapSwitches& tap = out.tap;
    if (const readout::InputsSettings* inputs = sources.inputs) {
        tap.clutch_shown = inputs->show_clutch ? 1 : 0;
        tap.steering_shown = inputs->show_steering ? 1 : 0;
        tap.abs_marker = inputs->abs_marker ? 1 : 0;
        tap.brake_raw = inputs->brake_source == readout::InputsSignalSource::Raw ? 1 : 0;
        tap.throttle_raw = inputs->throttle_source == readout::InputsSignalSource::Raw ? 1 : 0;
    }
    // Either a pedals widget or a trailing widget with pedals attached needs this trace. Only the
    // first trailing widget is consulted, so attached pedals on a second one do not switch it on.
    tap.pedal_trace = sources.pedals != nullptr || (sources.trailing != nullptr && sources.trailing->pedals.attached);
    tap.trailing_trace = sources.trailing != nullptr;
    return out;
}

std::string params_kind_list(const std::vector<readout::WidgetKind>& kinds) {
    std::string text = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) text += ", ";
        text += readout::widget_kind_name(kinds[i]);
    }
    return text + "]";
}

}  // namespace

SceneKernelParameters scene_kernel_parameters(const std::optional<readout::ChosenScene>& scene) {
    SceneKernelParameters out;
    ParamsSources sources;
    if (scene) {
        for (const readout::Widget& widget : scene->widgets) {
            // Disabled widgets are skipped before the check, so bad settings on one are never
            // reported.
            if (!widget.enabled) continue;
            // The kinds are compared first because params_take goes by the settings' own kind and
            // would otherwise fill the slot of a different widget. A rejected widget takes no
            // slot, so a later sound one of the same kind can still supply the values.
            if (widget.settings.kind() != widget.kind || readout::validate_widget_settings(widget.settings) != 2) {
                out.invalid.push_back(widget.kind);
                continue;
            }
            params_take(sources, widget.settings);
        }
    }
    out.parameters = params_of(sources);
    return out;
}

std::chrono::nanoseconds fast_lane_period(const kernel::TraceTapSwitches& tap) {
    // Either trace alone is enough for the shorter period.
    return tap.pedal_trace || tap.trailing_trace ? kParamsFastLaneQuick : kParamsFastLaneSlow;
}

BridgeKernelParameters KernelParameterFollower::follow(kernel::AnalysisKernel& kernel, const std::optional<std::string>& scene_id,
                                     const std::optional<readout::ChosenScene>& scene, std::uint64_t runtime_word) {
    SceneKernelParameters wanted = scene_kernel_parameters(scene);
    if (!wanted.invalid.empty()) {
        std::pair<std::string, std::uint64_t> mark{scene_id.value_or(std::string()), scene ? scene->revision : 0};
        // Only the latest mark is remembered, so a scene that stays invalid warns once, while
        // switching back and forth between two invalid scenes warns at each switch.
        if (warned_ != mark) {
            const std::string widgets = params_kind_list(wanted.invalid);
            core::log::event(params_live_log(), core::log::Level::warn,
                             "overlay widget settings are invalid; those widgets run on their defaults",
                             {{"scene", mark.first}, {"revision", mark.second}, {"widgets", widgets}});
            warned_ = std::move(mark);
        }
    }
    // Before the first successful push pushed_ is empty and equals no parameter set, so the first
    // call always tries. A changed runtime word forces a push even when the parameters are the
    // same.
    if (pushed_ == wanted.parameters && pushed_word_ == runtime_word) return wanted.parameters;
    // A stopping kernel takes nothing, and nothing is recorded as pushed.
    if (kernel::push_overlay_parameters(kernel, wanted.parameters.kernel, wanted.parameters.tap)) {
        // Recorded only after the kernel accepted the push, so a refused one is tried again on the
        // next call.
        pushed_ = wanted.parameters;
        pushed_word_ = runtime_word;
    }
    return wanted.parameters;
}

}  // namespace zv::overlays
