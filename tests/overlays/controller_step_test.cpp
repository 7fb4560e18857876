// The controller's tick: freshness, the decision and its order, the widget
// layout and input entries, and the thread that hands presentations to the
// scene window, holds them through short interruptions and hides them.

#include "overlays/controller/controller_step.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "overlays/delivery/scene_window_host.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;

// The budget is stale_after_ms minus age_ms, cut to 500. The tight delivery gives 150 - 50 = 100;
// the loose one gives 900 - 100 = 800 and is cut to 500. An elapsed time equal to the budget still
// counts as fresh, as the 100 ms check on the tight delivery shows.
TEST(ControllerFreshness, TheBudgetIsTheStaleLimitLessTheAgeCappedAtHalfASecond) {
    const BridgeDelivery tight{.age_ms = 50, .stale_after_ms = 150};
    EXPECT_EQ(delivery_budget_ms(tight), 100u);
    EXPECT_FALSE(bridge_state_fresh(tight, 600ms));
    EXPECT_TRUE(bridge_state_fresh(tight, 100ms));
    const BridgeDelivery loose{.age_ms = 100, .stale_after_ms = 900};
    EXPECT_EQ(delivery_budget_ms(loose), 500u);
    EXPECT_TRUE(bridge_state_fresh(loose, 499ms));
    EXPECT_FALSE(bridge_state_fresh(loose, 501ms));
    // An age beyond the limit, 200 against 100, has to end at zero. A plain unsigned subtraction
    // would wrap to a huge number, and the cap would then turn that into a full 500 ms.
    EXPECT_EQ(delivery_budget_ms(BridgeDelivery{.age_ms = 200, .stale_after_ms = 100}), 0u);
    // Without the untimed mark these numbers would give a budget of 500 ms. The mark overrides
    // them, so the state is stale after 1 ms already, and a missing delivery is treated the same
    // way.
    EXPECT_FALSE(bridge_state_fresh(BridgeDelivery{.age_ms = 0, .stale_after_ms = 900, .untimed = true}, 1ms));
    EXPECT_FALSE(bridge_state_fresh(std::nullopt, 1ms));
}

// The origin is deliberately not at zero: with x = 100 and y = 50, a mix-up of window pixels and
// screen pixels changes the numbers that the layout and placement tests expect.
SimWindowObservation game_window(core::SimulatorKind sim = core::SimulatorKind::iracing,
                                  SimWindowMode mode = SimWindowMode::Windowed) {
    SimWindowObservation o;
    o.monitorName = "Xvfb-0";
    o.x = 100;
    o.y = 50;
    o.width = 1280;
    o.height = 720;
    o.window = 42;
    o.sim = sim;
    o.displayMode = mode;
    return o;
}

// A state that passes every check of the decision when the game window is in front. The delivery's
// limit of 100,000 ms is far above the cap, so its budget is 500 ms from the moment it is posted.
// The tests that need a refusal copy this state and spoil one thing in it.
BridgeState ready_state() {
    BridgeState state;
    state.phase = BridgePhase::ready;
    state.sim = core::SimulatorKind::iracing;
    state.delivery = BridgeDelivery{.age_ms = 0, .stale_after_ms = 100'000};
    state.scene_id = "scene-1";
    readout::ChosenScene scene;
    scene.revision = 3;
    readout::Widget delta;
    delta.kind = readout::WidgetKind::DeltaBar;
    delta.enabled = true;
    delta.rect = {0.1, 0.1, 0.3, 0.1};
    delta.settings = readout::default_widget_settings(readout::WidgetKind::DeltaBar);
    // The radio starts as a copy of the delta bar, so it is enabled too; kind, rect and settings
    // must all be replaced, or the settings would belong to the wrong kind of widget.
    readout::Widget radio = delta;
    radio.kind = readout::WidgetKind::Radio;
    radio.rect = {0.5, 0.5, 0.2, 0.1};
    radio.settings = readout::default_widget_settings(readout::WidgetKind::Radio);
    scene.widgets = {delta, radio};
    state.committed.result.status = readout::FrameResultStatus::scene_chosen;
    state.committed.result.scene = scene;
    return state;
}

// Each row is built so that an earlier check decides although later ones would pass or fail
// differently. A safety refusal wins even with no state at all, a missing state wins over an
// unverified fence, and an unverified fence wins over a state that is ready and fresh. When
// changing the order in decide_overlay, expect these rows to fail first.
TEST(ControllerDecision, FirstMatchWinsFromTheFenceToTheSimulatorWindow) {
    const BridgeState ready = ready_state();
    BridgeState not_in_car = ready;
    not_in_car.phase = BridgePhase::not_in_car;
    BridgeState waiting = ready;
    waiting.phase = BridgePhase::waiting;
    const FenceAnswer current{};
    const FenceAnswer safety{FenceVerdict::RefusedForSafety, "safety"};
    const FenceAnswer unverified{FenceVerdict::Unverified, "unverified"};
    const FenceAnswer superseded{FenceVerdict::Superseded, "delivery"};
    // The observers ignore the simulator they are asked about and return a fixed answer. A refusal
    // is a successful answer that says another window is in front, while std::unexpected means
    // that the observer itself could not answer; the two lead to different categories, Background
    // and Failure.
    const SimWindowObserve front = [](core::SimulatorKind) { return SimWindowAnswer(game_window()); };
    const SimWindowObserve behind = [](core::SimulatorKind) {
        return SimWindowAnswer(SimWindowRefusal{"process_mismatch"});
    };
    const SimWindowObserve none = [](core::SimulatorKind) {
        return SimWindowAnswer(std::unexpected(OverlayFailure::ObserverUnavailable));
    };
    const SimWindowObserve fullscreen = [](core::SimulatorKind) {
        return SimWindowAnswer(game_window(core::SimulatorKind::iracing, SimWindowMode::FullscreenUnverified));
    };
    // The state is for one simulator and the window reports another. The window is in front and in
    // an accepted mode, so the mismatch alone causes the refusal, which shares the displayMode
    // cause with the fullscreen case.
    const SimWindowObserve other_sim = [](core::SimulatorKind) {
        return SimWindowAnswer(game_window(core::SimulatorKind::lmu));
    };
    struct Case {
        const char* what;
        FenceAnswer fence;
        // A null pointer stands for a mailbox without a bridge state, which is why the rows with
        // nullptr also pass false for fresh.
        const BridgeState* state;
        bool fresh;
        SimWindowObserve observe;
        DecisionCategory category;
        std::string_view cause;
    };
    const Case cases[] = {
        {"safety before anything", safety, nullptr, false, front, DecisionCategory::Fence, "safety"},
        {"no state", unverified, nullptr, false, front, DecisionCategory::NoState, "noState"},
        {"unverified", unverified, &ready, true, front, DecisionCategory::Fence, "unverified"},
        {"not in car", current, &not_in_car, true, front, DecisionCategory::Bridge, "notInCar"},
        {"runtime", current, &waiting, true, front, DecisionCategory::Bridge, "runtime"},
        {"stale", current, &ready, false, front, DecisionCategory::Bridge, "staleDelivery"},
        {"no observer answer", current, &ready, true, none, DecisionCategory::Failure, "observer"},
        {"another window in front", current, &ready, true, behind, DecisionCategory::Background, "foreground"},
        {"fullscreen", current, &ready, true, fullscreen, DecisionCategory::Qualification, "displayMode"},
        {"another simulator", current, &ready, true, other_sim, DecisionCategory::Qualification, "displayMode"},
        {"shown", current, &ready, true, front, DecisionCategory::Shown, ""},
        {"a newer delivery does not stop it", superseded, &ready, true, front, DecisionCategory::Shown, ""},
    };
    for (const Case& c : cases) {
        const OverlayDecision d = decide_overlay(c.fence, c.state, c.fresh, c.observe);
        EXPECT_EQ(d.category, c.category) << c.what;
        EXPECT_EQ(d.cause, c.cause) << c.what;
    }
    // The Bridge category covers several situations, and the phase tells them apart: a refusal
    // while the phase is ready can come from a stale delivery, so it reads as BridgeStalled, while
    // not_in_car reads as WaitingForCar. The last argument outranks the category, turning even
    // Shown into Error, and in the fourth call the first two arguments alone give HiddenEmergency.
    EXPECT_EQ(overlay_status_state(true, false, DecisionCategory::Bridge, BridgePhase::ready, false),
              OverlayRuntimeState::BridgeStalled);
    EXPECT_EQ(overlay_status_state(true, false, DecisionCategory::Bridge, BridgePhase::not_in_car, false),
              OverlayRuntimeState::WaitingForCar);
    EXPECT_EQ(overlay_status_state(true, false, DecisionCategory::Shown, BridgePhase::ready, true),
              OverlayRuntimeState::Error);
    EXPECT_EQ(overlay_status_state(false, true, DecisionCategory::Shown, BridgePhase::ready, false),
              OverlayRuntimeState::HiddenEmergency);
}

TEST(PlaceWidget, PixelsWithinThePlacementAndTheSmallestWidgets) {
    SimWindowObservation wide = game_window();
    wide.width = 3840;
    wide.height = 2160;
    // A width of 0.02 on 3840 pixels is 76.8, rounded to 77. That is too narrow for a delta bar,
    // yet the same size is accepted for pedals below, so the smallest size depends on the kind of
    // widget.
    EXPECT_EQ(place_widget({0, 0, 0.02, 0.1}, wide, readout::WidgetKind::DeltaBar).error(), PlaceRefusal::too_small)
        << "77 pixels wide";
    const auto pedals = place_widget({0.5, 0.5, 0.02, 0.1}, wide, readout::WidgetKind::Pedals);
    ASSERT_TRUE(pedals);
    EXPECT_EQ(pedals->rect.x, 1920);
    EXPECT_EQ(pedals->rect.width, 77u);
    // The rect stays relative to the game window, 0.5 * 3840 = 1920, while screen_x adds the
    // window's own origin of 100.
    EXPECT_EQ(pedals->screen_x, 100 + 1920);
    // The fractions must end inside the window: 0.5 + 0.6 = 1.1 is refused, while 0.4 + 0.6 = 1.0
    // touches the right edge and is accepted.
    EXPECT_EQ(place_widget({0.5, 0, 0.6, 0.1}, wide, readout::WidgetKind::DeltaBar).error(), PlaceRefusal::rect);
    EXPECT_TRUE(place_widget({0.4, 0, 0.6, 0.1}, wide, readout::WidgetKind::DeltaBar)) << "ends at the edge";
    // Half of 319 pixels would still leave a bar of about 160, wider than the 77 refused above.
    // The refusal therefore concerns the game window's own size and has its own reason.
    SimWindowObservation small = game_window();
    small.width = 319;
    EXPECT_EQ(place_widget({0, 0, 0.5, 0.5}, small, readout::WidgetKind::DeltaBar).error(), PlaceRefusal::placement);
    SimWindowObservation far = game_window();
    // The origin lies 100 below the largest 32-bit value and the widget is 640 wide, so its right
    // edge cannot be expressed in screen coordinates. This must come back as a refusal, since
    // signed overflow is undefined behaviour.
    far.x = std::numeric_limits<std::int32_t>::max() - 100;
    EXPECT_EQ(place_widget({0, 0, 0.5, 0.5}, far, readout::WidgetKind::DeltaBar).error(), PlaceRefusal::out_of_range);
}

TEST(WidgetInputEntries, NativeReasonsLiveDataAndTheCueFilter) {
    BridgeState state = ready_state();
    readout::Widget radio;
    radio.kind = readout::WidgetKind::Radio;
    readout::Widget class_relative;
    class_relative.kind = readout::WidgetKind::ClassRelative;
    // The state is ready, yet these two kinds report a native reason instead of live data. The
    // radio has no source of data, and the class relative widget lacks a known class; neither
    // answer depends on the runtime context, which is still unset here.
    EXPECT_EQ(std::get<readout::NativeUnavailableReason>(widget_input_entry(radio, state).availability),
              readout::NativeUnavailableReason::radio_not_provided);
    EXPECT_EQ(std::get<readout::NativeUnavailableReason>(widget_input_entry(class_relative, state).availability),
              readout::NativeUnavailableReason::class_identity_unknown);

    readout::Widget cue;
    cue.kind = readout::WidgetKind::BrakingCue;
    cue.settings = readout::default_widget_settings(readout::WidgetKind::BrakingCue);
    // std::get throws if the entry holds a native reason, so a widget that wrongly leaves the live
    // path fails the test here. The lambda reads the state by reference and builds a new entry on
    // each call, which lets later changes to the context show up.
    const auto live = [&](const readout::Widget& w) { return std::get<readout::LiveAvailability>(widget_input_entry(w, state).availability); };
    EXPECT_EQ(live(cue).error(), readout::LiveUnavailableReason::no_data) << "no runtime context";

    auto context = std::make_shared<readout::RuntimeContext>();
    context->readout.reference.reference.emplace();
    context->readout.reference.reference->zone_count = 4;
    const double deltas[] = {0.30, 0.10, -0.20, 0.25};
    // Zones are numbered from 1 while the array starts at 0, hence z - 1. The worst three are
    // those with the largest time loss: zone 1 (0.30), zone 4 (0.25) and zone 2 (0.10). Zone 3
    // gained 0.20 and falls outside the selection.
    for (std::uint32_t z = 1; z <= 4; ++z) context->readout.zone_deltas.push_back({{z, std::nullopt}, deltas[z - 1], 0});
    state.committed.context = context;
    readout::BrakingCueSettings worst;
    worst.zones.mode = readout::ZoneSelection::Mode::WorstThree;
    cue.settings = readout::WidgetSettings::of<readout::WidgetKind::BrakingCue>(worst);
    // The context is shared with the state, so changing it here changes what the next entry is
    // built from. For a zone outside the worst three the verdict must turn into idle, which is
    // what zone 3 gets, instead of the widget becoming unavailable.
    const auto phase_for = [&](std::uint32_t zone) {
        context->readout.cue.phase = readout::CuePhase::verdict;
        context->readout.cue.zone = readout::ZoneRef{zone, std::nullopt};
        return std::get<readout::BrakingCueData>(*live(cue)).cue.phase;
    };
    EXPECT_EQ(phase_for(1), readout::CuePhase::verdict);
    EXPECT_EQ(phase_for(2), readout::CuePhase::verdict);
    EXPECT_EQ(phase_for(4), readout::CuePhase::verdict);
    EXPECT_EQ(phase_for(3), readout::CuePhase::idle);
    // The filter limits which cues are shown, not the count: the total stays at the reference's
    // four zones and does not drop to three.
    EXPECT_EQ(std::get<readout::BrakingCueData>(*live(cue)).zones_total, 4u);

    readout::Widget corner;
    corner.kind = readout::WidgetKind::CornerDelta;
    corner.settings = readout::default_widget_settings(readout::WidgetKind::CornerDelta);
    // The last entry, zone 4, is the one the corner widget treats as the latest. It remains
    // visible up to and including an age of 2000 ms and is gone at 2001.
    context->readout.zone_deltas.back().age_ms = 2000;
    EXPECT_TRUE(std::get<readout::CornerDeltaData>(*live(corner)).latest);
    context->readout.zone_deltas.back().age_ms = 2001;
    EXPECT_FALSE(std::get<readout::CornerDeltaData>(*live(corner)).latest);

}

TEST(LayOutScene, TwentyFiveWidgetsOrAHugePlacementGiveNoPresentation) {
    BridgeState state = ready_state();
    const auto laid = lay_out_scene(state, 7, game_window());
    ASSERT_TRUE(laid);
    // The 7 passed to lay_out_scene travels through as the delivery revision. The first widget's x
    // is 0.1 * 1280 = 128, counted from the game window's left edge, so the window's origin of 100
    // is not in it.
    EXPECT_EQ(laid->frame.delivery_revision, 7u);
    ASSERT_EQ(laid->frame.widgets.size(), 2u);
    EXPECT_EQ(laid->frame.widgets[0].rect.x, 128);
    EXPECT_EQ(laid->frame.viewport.width, 1280u);
    EXPECT_FALSE(laid->frame.widgets[1].settings) << "no settings travel with a radio";
    EXPECT_TRUE(laid->frame.observation.is_current);

    auto& widgets = state.committed.result.scene->widgets;
    while (widgets.size() < 25) widgets.push_back(widgets.front());
    // The list was filled with copies of the first widget, each of which can be placed on its own.
    // The count of 25 is therefore what refuses the whole scene; it is not shortened to fit.
    EXPECT_EQ(lay_out_scene(state, 7, game_window()).error(), LayoutRefusal::too_many_widgets);
    SimWindowObservation huge = game_window();
    huge.width = 32'768;
    huge.height = 4'097;
    // A fresh two-widget state keeps the widget count out of this case, so the refusal comes from
    // the size, 32,768 by 4,097 or 134,250,496 pixels.
    EXPECT_EQ(lay_out_scene(ready_state(), 7, huge).error(), LayoutRefusal::too_large);
}

// The scene window as the controller sees it, recording what it is asked.
class RecordingSceneWindow final : public SceneWindowHost {
public:
    // Existence and readiness read the same flag, so the window counts as ready the moment it is
    // built and the controller can hand over without waiting for a page to load.
    bool window_exists() override { return built_.load(); }
    bool ready() const override { return built_.load(); }
    bool needs_hide() const override { return false; }
    bool window_failed() const override { return false; }
    bool may_build(SceneClock::time_point) override { return true; }
    bool build_window(std::string_view) override {
        builds.fetch_add(1);
        built_ = true;
        return true;
    }
    // Nothing in this class consumes the presentation, so it stays until drop_pending or the next
    // hand over. The return value tells the caller whether an untaken one was overwritten: false
    // for the first, true for the second unless it was dropped in between.
    bool hand_over(ScenePresentation presentation) override {
        const std::scoped_lock lock(mutex);
        const bool replaced = pending.has_value();
        pending = std::move(presentation);
        ++hand_overs;
        return replaced;
    }
    void drop_pending() override {
        const std::scoped_lock lock(mutex);
        pending.reset();
    }
    // Tearing down is counted but not carried out: built_ stays true, so the window goes on
    // existing and no second build is caused by the double itself.
    void set_tear_down() override { tear_downs.fetch_add(1); }
    void clear_window_failed() override {}
    void request_step() override { steps.fetch_add(1); }
    // The fence is kept beside its script so that a test can ask it again after a hide, as the
    // real window would before running the script.
    void queue_static_script(std::string script, SceneFence fence) override {
        const std::scoped_lock lock(mutex);
        static_scripts.emplace_back(std::move(script), std::move(fence));
    }
    void request_flush() override { flushes.fetch_add(1); }
    void enqueue_trace_batch(OverlayTraceFrame, std::function<bool()>) override {}
    const SceneWindowCounters& counters() const override { return counters_; }
    void note_hidden_from_driver() override { counters_.hidden_from_driver.fetch_add(1); }
    void set_closing() override {}

    // Guards pending, hand_overs and static_scripts, which the controller's thread writes while
    // the test reads them. The plain counters are atomics and need no lock.
    std::mutex mutex;
    std::optional<ScenePresentation> pending;
    int hand_overs = 0;
    std::atomic<int> builds{0};
    std::atomic<int> steps{0};
    std::atomic<int> tear_downs{0};
    std::vector<std::pair<std::string, SceneFence>> static_scripts;
    std::atomic<int> flushes{0};

private:
    std::atomic<bool> built_{false};
    SceneWindowCounters counters_;
};

// An armed controller that always finds the game in front.
std::shared_ptr<OverlayController> armed_over_the_game(const std::shared_ptr<RecordingSceneWindow>& window) {
    ControllerParts parts;
    parts.window = window;
    parts.observe = [](core::SimulatorKind) { return SimWindowAnswer(game_window()); };
    auto started = OverlayController::start(std::move(parts));
    if (!started) return nullptr;
    (*started)->arm();
    return *started;
}

TEST(ControllerStep, ShowsOverTheGameHoldsABriefBackgroundAndHidesAfterASecond) {
    test::LogCapture log;
    auto window = std::make_shared<RecordingSceneWindow>();
    // Written by the test and read by the observer on the controller's thread. The observer holds
    // it by reference, so the controller must be stopped before this scope ends.
    std::atomic<bool> in_front{true};
    ControllerParts parts;
    parts.window = window;
    parts.observe = [&](core::SimulatorKind) {
        return in_front.load() ? SimWindowAnswer(game_window()) : SimWindowAnswer(SimWindowRefusal{"process_mismatch"});
    };
    auto started = OverlayController::start(std::move(parts));
    ASSERT_TRUE(started);
    OverlayController& controller = **started;
    controller.arm();

    // The bridge posts a fresh state every 20 ms, as it would.
    std::atomic<bool> posting{true};
    // Posting every 20 ms stays far inside the 500 ms budget, so the state never goes stale and
    // each change of status below comes from the window or from the disarm.
    std::thread bridge([&] {
        OverlayPerfCounters perf;
        const auto state = std::make_shared<const BridgeState>(ready_state());
        while (posting.load()) {
            post_bridge_state(controller, state, nullptr, perf);
            std::this_thread::sleep_for(20ms);
        }
    });

    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::Visible; }));
    EXPECT_EQ(window->builds.load(), 1);
    // A tick before the arm tears the unbuilt window down: count from here.
    const int tear_downs_when_shown = window->tear_downs.load();
    const OverlayRuntimeStatus visible = controller.runtime_status();
    EXPECT_EQ(visible.sim, core::SimulatorKind::iracing);
    EXPECT_EQ(visible.scene_id, "scene-1");
    EXPECT_EQ(visible.window_mode, SimWindowMode::Windowed);
    {
        const std::scoped_lock lock(window->mutex);
        ASSERT_TRUE(window->pending);
        // The placement covers the whole game window in screen pixels; the widgets are positioned
        // inside it.
        EXPECT_EQ(window->pending->placement, (ScenePlacement{100, 50, 1280, 720}));
        EXPECT_EQ(window->pending->fence.check(), FenceVerdict::Current);
        const auto script = window->pending->build_script("en", 0);
        ASSERT_TRUE(script);
        // The scene travels as JSON inside a quoted script string, so its quotes arrive with a
        // backslash before them, and the search text has to contain those backslashes.
        EXPECT_NE(script->find("\\\"kind\\\":\\\"deltaBar\\\""), std::string::npos) << *script;
        EXPECT_TRUE(window->pending->advance(10ms));
    }

    // Half a second behind another window: held, nothing hidden.
    in_front = false;
    // The published status follows the decision at once, while the overlay on screen lags behind
    // it because of the hold. That is why the status is already SimInBackground and the log must
    // still have no hide half a second later.
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::SimInBackground; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(log.contains("overlay hidden"));
    in_front = true;
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::Visible; }));

    // Longer than the hold: hidden, an ordinary hide since the driver looked away.
    in_front = false;
    ASSERT_TRUE(test::eventually([&] { return log.contains("overlay hidden cause=foreground"); }, 5s));
    EXPECT_FALSE(log.contains("overlay hidden from a driver who could see it"));
    EXPECT_EQ(window->tear_downs.load(), tear_downs_when_shown) << "armed: hidden, not destroyed";

    // An explicit hide: the fence refuses at once and the window is torn down.
    in_front = true;
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::Visible; }));
    controller.disarm(false);
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::HiddenEmergency; }));
    EXPECT_TRUE(test::eventually([&] { return log.contains("overlay hidden cause=safety"); }));
    EXPECT_GT(window->tear_downs.load(), tear_downs_when_shown);
    // Visible is awaited three times in this test: at the start, after the short interruption and
    // after the long one. Ticks that repeat the same decision must add no line.
    EXPECT_EQ(log.count("overlay controller decision changed outcome=7"), 3u) << "once per time shown, not per tick";

    posting = false;
    // The thread uses the controller and the posting flag by reference and must be joined before
    // either goes away; destroying a joinable std::thread would end the process.
    bridge.join();
    EXPECT_TRUE(controller.stop(2s));
}

TEST(ControllerStep, AStaleDeliveryIsHeldThenHiddenAsLostToTheDriver) {
    test::LogCapture log;
    auto window = std::make_shared<RecordingSceneWindow>();
    const auto started = armed_over_the_game(window);
    ASSERT_TRUE(started);
    OverlayController& controller = *started;
    OverlayPerfCounters perf;
    // A single post with age 0 gives a budget of 500 ms. The game stays in front throughout, so
    // staleness is the one thing that can end the display.
    ASSERT_EQ(post_bridge_state(controller, std::make_shared<const BridgeState>(ready_state()), nullptr, perf),
              BridgePost::Posted);
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::Visible; }));
    // Nothing more is posted: past its half-second budget the state is stale.
    ASSERT_TRUE(test::eventually([&] { return controller.runtime_status().state == OverlayRuntimeState::BridgeStalled; }));
    EXPECT_FALSE(log.contains("overlay hidden"));
    // Here the driver is still looking at the game when the overlay goes, so the hide is logged
    // and counted as a loss, unlike the foreground case above.
    ASSERT_TRUE(test::eventually([&] { return log.contains("overlay hidden from a driver who could see it"); }, 5s));
    EXPECT_TRUE(log.contains("cause=staleDelivery"));
    EXPECT_EQ(window->counters().hidden_from_driver.load(), 1u);
    EXPECT_TRUE(controller.stop(2s));
}

// The scene's reference line goes through the static lane once, not with every tick.
TEST(ControllerStep, TheReferenceLineIsQueuedOnceForTheScene) {
    auto window = std::make_shared<RecordingSceneWindow>();
    const auto started = armed_over_the_game(window);
    ASSERT_TRUE(started);
    OverlayController& controller = *started;
    BridgeState state = ready_state();
    readout::Widget line;
    line.kind = readout::WidgetKind::ReferenceLine;
    line.enabled = true;
    line.rect = {0.7, 0.7, 0.2, 0.2};
    line.settings = readout::default_widget_settings(readout::WidgetKind::ReferenceLine);
    state.committed.result.scene->widgets.push_back(line);
    auto asset = std::make_shared<ReferenceLineAsset>();
    asset->identity_key = "best";
    state.reference_line = asset;
    OverlayPerfCounters perf;
    const auto shared = std::make_shared<const BridgeState>(std::move(state));
    // Ten posts of one shared state spread over about 200 ms give the controller many chances to
    // queue the same line again. Exactly one script may result.
    for (int i = 0; i < 10; ++i) {
        post_bridge_state(controller, shared, nullptr, perf);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(test::eventually([&] { return window->flushes.load() > 0; }));
    {
        const std::scoped_lock lock(window->mutex);
        ASSERT_EQ(window->static_scripts.size(), 1u);
        // The key in the script joins the scene's simulator with the asset's identity_key, here
        // best, so the line can be recognised as already sent.
        EXPECT_NE(window->static_scripts[0].first.find("iracing:0:0|best|0"), std::string::npos);
        EXPECT_TRUE(window->static_scripts[0].second.quick());
    }
    // The fence reads the controller's live flags, so the refusal is checked straight after the
    // call without waiting for a tick.
    controller.disarm(false);
    {
        const std::scoped_lock lock(window->mutex);
        EXPECT_FALSE(window->static_scripts[0].second.quick()) << "a hide refuses the queued script";
    }
    EXPECT_TRUE(controller.stop(2s));
}

}  // namespace
}  // namespace zv::overlays
