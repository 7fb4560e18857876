// The kernel parameters the bridge reads from a scene: the defaults, each
// widget they come from, the clamps, widgets left on their defaults with one
// warning per scene revision, and a push to the kernel only on a change.

#include "overlays/bridge/bridge_params.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/live_analysis_worker.hpp"
#include "readout/scene/widget_settings.hpp"
#include "support/log_capture.hpp"

namespace zv::overlays {
namespace {

// Must match the logged message exactly, since the tests count its occurrences.
constexpr std::string_view kInvalidWarning = "overlay widget settings are invalid; those widgets run on their defaults";

// The kind and the settings record come from the same template argument, so they agree. A test
// that wants a mismatch has to change the kind afterwards.
template <readout::WidgetKind K>
readout::Widget params_widget(readout::SettingsRecord<K> record, bool enabled = true) {
    readout::Widget widget;
    widget.kind = K;
    widget.enabled = enabled;
    widget.settings = readout::WidgetSettings::of<K>(std::move(record));
    return widget;
}

readout::ChosenScene params_scene(std::vector<readout::Widget> widgets, std::uint64_t revision = 1) {
    readout::ChosenScene scene;
    scene.widgets = std::move(widgets);
    scene.revision = revision;
    return scene;
}

// Runs a table of scenes through scene_kernel_parameters and looks at the fields each should move.
// Where a delta bar and a live compare both name a reference, the delta bar wins even when it
// stands second in the scene.
TEST(BridgeKernelParameters, FromTheScenesWidgetsWithTheirDefaultsAndClamps) {
    using kernel::ReferenceKind;
    readout::DeltaBarSettings stint_bar;
    stint_bar.reference = readout::ReferenceKind::StintBest;
    stint_bar.freeze_s = 6;
    readout::LiveCompareSettings objective_compare;
    objective_compare.reference = readout::ReferenceKind::Objective;
    readout::PaceSettings manual;
    // The manual target is given in milliseconds: 92'500 becomes 92.5 seconds in the kernel's
    // parameters.
    manual.target = readout::PaceTargetSetting{readout::PaceTargetSetting::Source::Manual, 92'500, 0.0};
    manual.window_n = 8;
    manual.strip_laps = 15;
    readout::PaceSettings relative;
    // The third value is a percentage off the reference; the manual time before it is left at
    // zero.
    relative.target = readout::PaceTargetSetting{readout::PaceTargetSetting::Source::Reference, 0, 1.0};
    relative.window_n = 3;
    relative.strip_laps = 5;
    readout::PaceSettings odd_window;
    // The table expects a window of 5 from this, so six does not reach the kernel.
    odd_window.window_n = 6;
    readout::BrakingCueSettings far_cue;
    far_cue.lookahead_m = 250;
    far_cue.onset_band_m = 10;
    readout::InputsSettings inputs;
    inputs.show_clutch = true;
    inputs.show_steering = false;
    inputs.abs_marker = false;
    inputs.brake_source = readout::InputsSignalSource::Filtered;
    inputs.throttle_source = readout::InputsSignalSource::Raw;
    readout::TrailingSettings with_pedals;  // the default has them
    readout::TrailingSettings bare_trailing;
    // Without attached pedals the widget needs only the trailing trace; with them it needs the
    // pedal trace too.
    bare_trailing.pedals.attached = false;

    struct Case {
        const char* name;
        std::vector<readout::Widget> widgets;
        // A plain function pointer, so the lambdas in the table cannot capture and can judge only
        // the parameters they are given.
        void (*expect)(const BridgeKernelParameters&);
    };
    const std::vector<Case> cases = {
        {"no widgets", {}, [](const BridgeKernelParameters& p) {
             // Comparing with a default config alone would pass whatever the defaults are, so the
             // lines below pin some of them to numbers.
             EXPECT_EQ(p.kernel, kernel::OverlayKernelConfig{});
             EXPECT_EQ(p.kernel.delta_freeze_s, 4.0);
             EXPECT_EQ(p.kernel.pace_strip_laps, 10);
             EXPECT_EQ(p.kernel.braking_lookahead_m, 150.0);
             EXPECT_EQ(p.tap, (kernel::TraceTapSwitches{1, 0, 1, 1, 1, false, false}));
             // The slower fast-lane period, about 30 passes a second. A pedal or trailing trace
             // brings it down to 20 ms, which is 50 a second.
             EXPECT_EQ(fast_lane_period(p.tap), std::chrono::nanoseconds(33'333'000));
         }},
        {"a delta bar", {params_widget<readout::WidgetKind::DeltaBar>(stint_bar)}, [](const BridgeKernelParameters& p) {
             EXPECT_EQ(p.kernel.delta_reference, ReferenceKind::stint_best);
             EXPECT_EQ(p.kernel.delta_freeze_s, 6.0);
         }},
        {"a live compare alone", {params_widget<readout::WidgetKind::LiveCompare>(objective_compare)},
         [](const BridgeKernelParameters& p) {
             // A live compare supplies the reference only; the freeze time stays at its default of
             // 4 seconds.
             EXPECT_EQ(p.kernel.delta_reference, ReferenceKind::objective);
             EXPECT_EQ(p.kernel.delta_freeze_s, 4.0);
         }},
        {"the delta bar before the live compare",
         {params_widget<readout::WidgetKind::LiveCompare>(objective_compare), params_widget<readout::WidgetKind::DeltaBar>(stint_bar)},
         [](const BridgeKernelParameters& p) { EXPECT_EQ(p.kernel.delta_reference, ReferenceKind::stint_best); }},
        {"a disabled delta bar", {params_widget<readout::WidgetKind::DeltaBar>(stint_bar, false)},
         [](const BridgeKernelParameters& p) { EXPECT_EQ(p.kernel, kernel::OverlayKernelConfig{}); }},
        {"a manual pace target", {params_widget<readout::WidgetKind::Pace>(manual)}, [](const BridgeKernelParameters& p) {
             EXPECT_EQ(p.kernel.pace_target_s, 92.5);
             // A target is either a time or an offset, so the one not chosen stays empty.
             EXPECT_FALSE(p.kernel.pace_offset_pct);
             EXPECT_EQ(p.kernel.pace_window, 8);
             EXPECT_EQ(p.kernel.pace_strip_laps, 15);
         }},
        {"a pace target off the reference", {params_widget<readout::WidgetKind::Pace>(relative)},
         [](const BridgeKernelParameters& p) {
             EXPECT_FALSE(p.kernel.pace_target_s);
             EXPECT_EQ(p.kernel.pace_offset_pct, 1.0);
             EXPECT_EQ(p.kernel.pace_window, 3);
             EXPECT_EQ(p.kernel.pace_strip_laps, 5);
         }},
        {"a window of six", {params_widget<readout::WidgetKind::Pace>(odd_window)},
         [](const BridgeKernelParameters& p) { EXPECT_EQ(p.kernel.pace_window, 5); }},
        {"a braking cue", {params_widget<readout::WidgetKind::BrakingCue>(far_cue)}, [](const BridgeKernelParameters& p) {
             EXPECT_EQ(p.kernel.braking_lookahead_m, 250.0);
             // Only the 10.0 was set above; the other four values are the ones a braking cue has
             // when nobody changes them.
             EXPECT_EQ(p.kernel.braking, (kernel::BrakingCueSettings{10.0, 15.0, 40.0, 2.5, 0.3}));
         }},
        {"an input trace", {params_widget<readout::WidgetKind::Inputs>(inputs)}, [](const BridgeKernelParameters& p) {
             // Four of the first five switches differ from the case without widgets. The last two
             // stay false, so an input trace does not ask for the faster period.
             EXPECT_EQ(p.tap, (kernel::TraceTapSwitches{0, 1, 1, 0, 0, false, false}));
         }},
        {"pedal bars", {params_widget<readout::WidgetKind::Pedals>({})}, [](const BridgeKernelParameters& p) {
             EXPECT_TRUE(p.tap.pedal_trace);
             EXPECT_FALSE(p.tap.trailing_trace);
             EXPECT_EQ(fast_lane_period(p.tap), std::chrono::nanoseconds(20'000'000));
         }},
        {"a trailing trace", {params_widget<readout::WidgetKind::Trailing>(bare_trailing)}, [](const BridgeKernelParameters& p) {
             EXPECT_FALSE(p.tap.pedal_trace);
             EXPECT_TRUE(p.tap.trailing_trace);
             EXPECT_EQ(fast_lane_period(p.tap), std::chrono::nanoseconds(20'000'000));
         }},
        {"a trailing trace with its pedals", {params_widget<readout::WidgetKind::Trailing>(with_pedals)},
         [](const BridgeKernelParameters& p) {
             EXPECT_TRUE(p.tap.pedal_trace);
             EXPECT_TRUE(p.tap.trailing_trace);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.expect(scene_kernel_parameters(params_scene(c.widgets)).parameters);
    }
    // No scene at all gives the same parameters as a scene without widgets.
    EXPECT_EQ(scene_kernel_parameters(std::nullopt).parameters, BridgeKernelParameters{});
}

// The settings check refuses a window of six and a strip of twenty: such a
// widget is left on its defaults altogether, and so is one whose settings
// are of another kind.
TEST(BridgeKernelParameters, WidgetsWhoseSettingsFailRunOnTheDefaultsWithOneWarningPerRevision) {
    test::LogCapture log;
    readout::DeltaBarSettings odd_freeze;
    odd_freeze.freeze_s = 5;
    // A valid reference beside the refused freeze time. The result must still equal the defaults,
    // which shows that the good half of a refused widget is not used.
    odd_freeze.reference = readout::ReferenceKind::StintBest;
    readout::PaceSettings long_strip;
    long_strip.strip_laps = 20;
    // Eight is accepted in the table above, so only the strip length spoils this widget.
    long_strip.window_n = 8;
    readout::Widget mismatched = params_widget<readout::WidgetKind::Pace>({});
    // The settings stay those of a pace widget, so kind and record no longer match.
    mismatched.kind = readout::WidgetKind::DeltaBar;

    const SceneKernelParameters read = scene_kernel_parameters(params_scene(
        {params_widget<readout::WidgetKind::DeltaBar>(odd_freeze), params_widget<readout::WidgetKind::Pace>(long_strip), mismatched,
         params_widget<readout::WidgetKind::DeltaBar>(odd_freeze, false)}));
    EXPECT_EQ(read.parameters, BridgeKernelParameters{});
    // The kinds are listed in scene order and repeated when two widgets fail. The fourth widget
    // has the same bad settings but is disabled, so it is not listed.
    EXPECT_EQ(read.invalid, (std::vector<readout::WidgetKind>{readout::WidgetKind::DeltaBar, readout::WidgetKind::Pace, readout::WidgetKind::DeltaBar}));

    kernel::AnalysisKernel kernel(*kernel::KernelState::build());
    KernelParameterFollower follower;
    const std::optional<std::string> id = "practice";
    // The widget is the same each time; only the revision changes, so a further warning can come
    // only from the revision or the scene id.
    const auto scene = [&](std::uint64_t revision) {
        return std::optional(params_scene({params_widget<readout::WidgetKind::DeltaBar>(odd_freeze)}, revision));
    };
    follower.follow(kernel, id, scene(1), 0);
    follower.follow(kernel, id, scene(1), 0);
    // One warning after two passes and the direct call above: reading a scene only returns the
    // failed kinds, and the follower writes the log line.
    EXPECT_EQ(log.count(std::string(kInvalidWarning)), 1u);
    EXPECT_TRUE(log.contains("widgets=[deltaBar]"));
    follower.follow(kernel, id, scene(2), 0);
    EXPECT_EQ(log.count(std::string(kInvalidWarning)), 2u) << "a new revision warns again";
    follower.follow(kernel, std::optional<std::string>("race"), scene(2), 0);
    EXPECT_EQ(log.count(std::string(kInvalidWarning)), 3u) << "so does another scene";
    // A scene without failures does not clear the memory of the last warning. Going back to "race"
    // at revision 2, already warned about, therefore adds nothing and the count stays at 3.
    follower.follow(kernel, id, params_scene({}), 0);
    follower.follow(kernel, std::optional<std::string>("race"), scene(2), 0);
    EXPECT_EQ(log.count(std::string(kInvalidWarning)), 3u) << "a sound scene between changes nothing";
}

// A value written behind the follower's back serves as the probe: if it survives a pass nothing
// was pushed, and if it is overwritten there was a push.
TEST(BridgeKernelParameters, PushedToTheKernelOnlyWhenTheyOrTheRuntimeWordChange) {
    kernel::AnalysisKernel kernel(*kernel::KernelState::build());
    KernelParameterFollower follower;
    readout::DeltaBarSettings bar;
    bar.freeze_s = 6;
    const std::optional<readout::ChosenScene> scene =
        params_scene({params_widget<readout::WidgetKind::DeltaBar>(bar), params_widget<readout::WidgetKind::Trailing>({})});
    // Locks the kernel first and the trace cell second, and returns copies, so the checks run with
    // both locks released.
    const auto held = [&] {
        const std::scoped_lock lock(kernel.mutex());
        kernel::KernelState& state = kernel.state();
        const std::scoped_lock tap(state.frame_analysis.overlay_trace->mutex);
        return std::pair(state.lap_machine.overlay.delta_freeze_s, state.frame_analysis.overlay_trace->switches);
    };
    const auto meddle = [&] {
        const std::scoped_lock lock(kernel.mutex());
        // 9.0 is neither the default of 4 nor the scene's 6, so it cannot be mistaken for a pushed
        // value.
        kernel.state().lap_machine.overlay.delta_freeze_s = 9.0;
    };

    follower.follow(kernel, "practice", scene, 7);
    // The freeze time goes to the lap machine and the trace switch to the trace cell, so these two
    // checks cover both places a push writes to.
    EXPECT_EQ(held().first, 6.0);
    EXPECT_TRUE(held().second.trailing_trace);
    // Asserted, because the value is dereferenced at the end of the test.
    ASSERT_TRUE(follower.pushed());

    // Nothing changed: nothing is written, so a value set meanwhile stays.
    meddle();
    follower.follow(kernel, "practice", scene, 7);
    EXPECT_EQ(held().first, 9.0);
    // The runtime word moved: everything is pushed again.
    follower.follow(kernel, "practice", scene, 8);
    // The scene is the same as before, so the runtime word going from 7 to 8 is the only reason
    // for this push, which replaces the 9.0.
    EXPECT_EQ(held().first, 6.0);

    // A stopping kernel takes nothing, and the next change is still pushed.
    kernel.mark_stopped();
    follower.follow(kernel, "practice", params_scene({}), 8);
    // The empty scene would give 4.0, so 6.0 shows that the stopped kernel was left alone.
    EXPECT_EQ(held().first, 6.0);
    // The follower still holds the last parameters the kernel took, not the ones it refused.
    // Recording 4.0 here would make the next pass see no change and skip the push.
    EXPECT_EQ(follower.pushed()->kernel.delta_freeze_s, 6.0);
}

}  // namespace
}  // namespace zv::overlays
