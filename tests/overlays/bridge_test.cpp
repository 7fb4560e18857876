// The overlay bridge: its frame cadence, the posting rule of the mailbox, the
// delivery check that travels with a state, the health note and the thread
// that feeds the controller from a replayed race.

#include "overlays/bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/wake_signal.hpp"
#include "overlays/bridge/bridge_params.hpp"
#include "overlays/bridge/bridge_widget_trace.hpp"
#include "overlays/delivery/scene_window_host.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::overlays {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<OverlayController> bridge_test_controller() {
    auto controller = OverlayController::start({});
    EXPECT_TRUE(controller.has_value());
    return *controller;
}

std::shared_ptr<const BridgeState> state_at(std::uint64_t generation, std::uint64_t context, std::uint64_t revision) {
    auto state = std::make_shared<BridgeState>();
    state->scope_generation = generation;
    state->context_revision = context;
    state->revision = revision;
    return state;
}

TEST(BridgeClock, VisualFramesFollowTheTraceTapAtMostEvery25MsAndAtLeastEvery100Ms) {
    BridgeClock clock;
    const core::MonotonicTime t0{};
    BridgeClock::Stamp stamp{.presence = 1, .sequence = 1, .identity = {1, 1, 0, 1}};
    EXPECT_TRUE(clock.visual_due(stamp, t0)) << "the first pass builds a frame";
    // Frames taken every 5 ms give visual frames 25 ms apart.
    int frames = 0;
    for (int ms = 5; ms <= 50; ms += 5) {
        ++stamp.sequence;
        if (clock.visual_due(stamp, t0 + std::chrono::milliseconds(ms))) ++frames;
    }
    EXPECT_EQ(frames, 2);
    // An unchanged status still gives one every 100 ms.
    EXPECT_FALSE(clock.visual_due(stamp, t0 + 149ms));
    EXPECT_TRUE(clock.visual_due(stamp, t0 + 150ms));

    // A live frame that did not wake the thread (taken while the spacing
    // ran) is left for the next one; the floor is not.
    ++stamp.sequence;
    EXPECT_FALSE(clock.visual_due(stamp, t0 + 180ms, false));
    EXPECT_TRUE(clock.visual_due(stamp, t0 + 181ms, true));
    ++stamp.sequence;
    EXPECT_FALSE(clock.visual_due(stamp, t0 + 280ms, false));
    EXPECT_TRUE(clock.visual_due(stamp, t0 + 281ms, false));
}

// After a pass the thread waits until the fast lane or the floor, at least
// 1 ms and at most one fast-lane period, and hears live frames only once the
// spacing has passed: the spacing's end itself wakes nothing. With nothing
// for the fast lane to take it waits for the floor, hearing every live frame.
TEST(BridgeClock, WaitsUntilItsDeadlinesAndHearsLiveFramesOnlyPastTheSpacing) {
    using std::chrono::nanoseconds;
    constexpr nanoseconds period{33'333'000};
    const core::MonotonicTime t0{};
    BridgeClock clock;
    const BridgeClock::Wait first = clock.next_wait(t0, t0 + period, period);
    EXPECT_EQ(first.heard_from, t0) << "no visual frame yet: one is due";
    EXPECT_EQ(first.until, t0 + 1ms);

    ASSERT_TRUE(clock.visual_due({.presence = 1, .sequence = 1}, t0));
    const struct {
        nanoseconds at;
        std::optional<nanoseconds> fast_lane;
        nanoseconds heard_from, until;
    } cases[] = {
        {1ms, period, 25ms, period},                // the spacing runs: deaf to its end, asleep to the fast lane
        {1ms, 10ms, 25ms, 10ms},                    // the fast lane comes first
        {1ms, 200ms, 25ms, 1ms + period},           // at most one period, even in the spacing
        {24'500us, 25ms, 25ms, 25'500us},           // at least 1 ms
        {25ms, period, 25ms, period},               // spacing passed: heard at once, until the fast lane
        {80ms, 200ms, 80ms, 100ms},                 // or the floor
        {30ms, 200ms, 30ms, 30ms + period},         // at most one period
        {99'500us, 120ms, 99'500us, 100'500us},     // at least 1 ms
        {1ms, std::nullopt, 1ms, 100ms},            // a quiet fast lane: every live frame heard, until the floor
        {40ms, std::nullopt, 40ms, 100ms},
        {99'500us, std::nullopt, 99'500us, 100'500us},
    };
    for (const auto& c : cases) {
        const auto fast_lane = c.fast_lane ? std::optional(t0 + *c.fast_lane) : std::nullopt;
        const BridgeClock::Wait wait = clock.next_wait(t0 + c.at, fast_lane, period);
        EXPECT_EQ(wait.heard_from - t0, c.heard_from) << c.at.count();
        EXPECT_EQ(wait.until - t0, c.until) << c.at.count();
    }
}

TEST(BridgeClock, WhichTraceStampsCountAsChanged) {
    using Stamp = BridgeClock::Stamp;
    const Stamp frame{.presence = 1, .sequence = 7, .identity = {3, 2, 0, 1}};
    const Stamp never{.presence = BridgeClock::kNeverRead};
    Stamp next_frame = frame;
    ++next_frame.sequence;
    Stamp other_observation = frame;
    other_observation.identity[1] = 3;
    Stamp gone = frame;
    gone.presence = 0;
    Stamp gone_elsewhere = gone;
    gone_elsewhere.identity[0] = 4;
    const struct {
        Stamp held, next;
        bool changed;
    } cases[] = {
        {frame, frame, false},          {frame, next_frame, true},      {frame, other_observation, true},
        {frame, gone, true},            {gone, frame, true},            {gone, gone_elsewhere, false},
        {never, frame, false},          {frame, never, false},
    };
    for (const auto& c : cases) EXPECT_EQ(trace_stamp_changed(c.held, c.next), c.changed);

    // The tap's own stamp: never read without a tap, moved by every frame it takes.
    EXPECT_EQ(bridge_stamp(nullptr).presence, BridgeClock::kNeverRead);
    kernel::OverlayTraceCell tap;
    EXPECT_EQ(bridge_stamp(&tap).presence, 0u);
}

TEST(BridgePost, OrdersStatesWithinAScopeAndRefusesWhenNotCurrentOrStopped) {
    auto controller = bridge_test_controller();
    OverlayPerfCounters perf;
    EXPECT_EQ(post_bridge_state(*controller, state_at(3, 2, 10), nullptr, perf), BridgePost::Posted);
    const std::uint64_t delivered = controller->flags()->delivery_generation.load();
    EXPECT_EQ(post_bridge_state(*controller, state_at(3, 2, 9), nullptr, perf), BridgePost::OlderScope);
    EXPECT_EQ(post_bridge_state(*controller, state_at(3, 1, 12), nullptr, perf), BridgePost::OlderScope);
    EXPECT_EQ(post_bridge_state(*controller, state_at(2, 9, 99), nullptr, perf), BridgePost::OlderScope);
    EXPECT_EQ(perf.failed_handovers.load(), 3u);
    EXPECT_EQ(controller->flags()->delivery_generation.load(), delivered) << "a refused state is not delivered";
    EXPECT_EQ(controller->mailbox().lock()->sequence, 1u);

    // A newer live generation wins and starts its counters afresh.
    EXPECT_EQ(post_bridge_state(*controller, state_at(4, 0, 0), nullptr, perf), BridgePost::Posted);
    EXPECT_EQ(perf.failed_handovers.load(), 0u);
    EXPECT_EQ(controller->mailbox().lock()->sequence, 2u);

    const DeliveryCheck moved = [] { return FenceAnswer{FenceVerdict::RefusedForSafety, "context"}; };
    EXPECT_EQ(post_bridge_state(*controller, state_at(4, 0, 1), moved, perf), BridgePost::NativeScopeChanged);
    EXPECT_EQ(perf.failed_handovers.load(), 1u);

    controller->stop(1s);
    EXPECT_EQ(post_bridge_state(*controller, state_at(5, 0, 0), nullptr, perf), BridgePost::Closed);
}

// A disarmed controller is not woken by a state; the arm's own wake finds
// the state waiting in the mailbox rather than deciding it has none.
TEST(BridgePost, AStatePostedWhileDisarmedIsTheOneTheArmFinds) {
    auto controller = bridge_test_controller();
    OverlayPerfCounters perf;
    ASSERT_EQ(post_bridge_state(*controller, state_at(1, 0, 0), nullptr, perf), BridgePost::Posted);
    controller->arm();
    ASSERT_TRUE(test::eventually([&] { return controller->recorded_outcome() != DecisionCategory::None; }));
    EXPECT_EQ(controller->recorded_outcome(), DecisionCategory::Bridge);
    controller->stop(1s);
}

TEST(BridgeDeliveryCheck, RefusesForSafetyOnceTheLiveStatusMovesOn) {
    auto status = std::make_shared<live::LiveStatusDto>();
    status->session.emplace();
    status->generation = 7;
    status->context_revision = 3;
    live::SharedStatus published = status;
    const DeliveryCheck check = bridge_delivery_check([&] { return published; }, 7, 3);
    EXPECT_EQ(check().verdict, FenceVerdict::Current);

    auto next = std::make_shared<live::LiveStatusDto>(*status);
    next->context_revision = 4;
    published = next;
    EXPECT_EQ(check().verdict, FenceVerdict::RefusedForSafety);
    EXPECT_EQ(check().name, "context");
    next = std::make_shared<live::LiveStatusDto>(*status);
    next->generation = 8;
    published = next;
    EXPECT_EQ(check().name, "session");
    published = nullptr;
    EXPECT_EQ(check().name, "inactive");
}

kernel::TrailingSample trace_sample(double t, bool gap, std::optional<float> abs) {
    kernel::TrailingSample s;
    s.session_time = t;
    s.gap_before = gap;
    s.channels[static_cast<std::size_t>(kernel::TrailingChannel::speed)] = {kernel::ReadingStatus::valid, 50.0F};
    if (abs) s.channels[static_cast<std::size_t>(kernel::TrailingChannel::abs_active)] = {kernel::ReadingStatus::valid, *abs};
    return s;
}

TEST(BridgeFastLane, NewSamplesOnceCutIntoRunsWithOnlyTheColumnsTheyCarry) {
    kernel::OverlayTraceCell cell;
    TraceTake take;
    EXPECT_FALSE(drain_trace_cell(cell, take)) << "no simulator followed yet";
    cell.state.epoch = kernel::ObservationEpoch{4, 2, 0};
    const auto push = [&](const kernel::TrailingSample& s) {
        auto& b = cell.state.trailing;
        b.slots[(b.first + b.count) % kernel::kTrailingCapacity] = s;
        ++b.count;
    };
    push(trace_sample(1.0, false, 0.7F));
    push(trace_sample(1.1, false, 0.2F));
    push(trace_sample(1.2, true, std::nullopt));
    auto drain = drain_trace_cell(cell, take);
    ASSERT_TRUE(drain);
    EXPECT_EQ(drain->samples.size(), 3u);
    EXPECT_EQ(drain->generation, 4u);
    const auto batches = cut_trace_batches(*drain, take);
    ASSERT_EQ(batches.size(), 2u) << "a gap starts a new run";
    EXPECT_EQ(batches[0].delivery_revision, 1u);
    EXPECT_EQ(batches[1].delivery_revision, 2u);
    EXPECT_TRUE(batches[1].gap_before);
    ASSERT_TRUE(batches[0].abs);
    EXPECT_EQ(*batches[0].abs, (ByteLane{1, 0}));
    EXPECT_FALSE(batches[1].abs) << "a run that never carries the channel has no column";
    EXPECT_FALSE(batches[0].clu);
    EXPECT_EQ(batches[0].speed, (FloatLane{50.0F, 50.0F}));

    // Taken once; only what came since is drained next.
    push(trace_sample(1.3, false, std::nullopt));
    drain = drain_trace_cell(cell, take);
    ASSERT_TRUE(drain);
    ASSERT_EQ(drain->samples.size(), 1u);
    EXPECT_EQ(drain->samples[0].session_time, 1.3);
    // A new session starts over.
    cell.state.epoch = kernel::ObservationEpoch{5, 0, 0};
    EXPECT_EQ(drain_trace_cell(cell, take)->samples.size(), 4u);

    // A run nobody takes is numbered all the same: the next one taken
    // carries the number it would have had.
    TraceTake counted;
    std::vector<OverlayTraceFrame> taken;
    bool wanted = false;
    const auto drained = drain_trace_cell(cell, counted);
    ASSERT_TRUE(drained);
    for_each_trace_batch(*drained, counted, [&] { return std::exchange(wanted, true); },
                         [&](OverlayTraceFrame batch) { taken.push_back(std::move(batch)); });
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].delivery_revision, 2u);
    EXPECT_EQ(taken[0].t, (std::vector<double>{1.2, 1.3}));
}

TEST(BridgeFastLane, ThePeriodFollowsTheScenesTraceWidgetsAndBatchesGoOnlyWhileArmed) {
    const auto period = [](const readout::ChosenScene& scene) {
        return fast_lane_period(scene_kernel_parameters(scene).parameters.tap);
    };
    readout::ChosenScene scene;
    EXPECT_EQ(period(scene), std::chrono::nanoseconds(33'333'000));
    readout::Widget pedals;
    pedals.kind = readout::WidgetKind::Pedals;
    pedals.settings = readout::default_widget_settings(readout::WidgetKind::Pedals);
    scene.widgets.push_back(pedals);
    EXPECT_EQ(period(scene), std::chrono::nanoseconds(33'333'000)) << "a disabled widget draws nothing";
    scene.widgets.back().enabled = true;
    EXPECT_EQ(period(scene), std::chrono::nanoseconds(20'000'000));

    ControllerFlags flags;
    EXPECT_FALSE(trace_batch_may_go(flags, nullptr));
    flags.armed = true;
    EXPECT_TRUE(trace_batch_may_go(flags, nullptr));
    const auto busy = std::make_shared<const DeliveryCheck>([] { return FenceAnswer{FenceVerdict::Unverified, "unverified"}; });
    EXPECT_FALSE(trace_batch_may_go(flags, busy));
    flags.editor_paused = true;
    EXPECT_FALSE(trace_batch_may_go(flags, nullptr));
}

TEST(DeliveryHealth, OneWarningPerNoteAndOneNoteWhenDeliveryResumes) {
    test::LogCapture log;
    DeliveryHealth health;
    health.update(std::nullopt);
    health.update(DeliveryNote{.text = "state rejected: NativeScopeChanged"});
    health.update(DeliveryNote{.text = "state rejected: NativeScopeChanged"});
    EXPECT_EQ(log.count("overlay bridge is not delivering"), 1u);
    health.update(std::nullopt);
    EXPECT_EQ(log.count("overlay bridge delivers again"), 1u);
    EXPECT_TRUE(log.contains("warning zarnel_divuved::overlays::app_host: overlay bridge is not delivering "
                             "note=\"state rejected: NativeScopeChanged\""))
        << log.text();
    EXPECT_FALSE(health.note());
}

// No live session, nothing to deliver to: a line for whoever debugs, no warning.
TEST(DeliveryHealth, NothingToDeliverToIsNoWarning) {
    test::LogCapture log;
    DeliveryHealth health;
    health.update(DeliveryNote{.text = "no live session", .idle = true});
    EXPECT_TRUE(log.contains("debug zarnel_divuved::overlays::app_host: overlay bridge is not delivering")) << log.text();
    EXPECT_FALSE(log.contains("warning")) << log.text();
    // A real refusal after it still warns.
    health.update(DeliveryNote{.text = "state rejected: NativeScopeChanged"});
    EXPECT_EQ(log.count("warning"), 1u) << log.text();
}

TEST(BridgeDiagnostic, NamesTheFramesLiveContextOnlyByItsDigest) {
    const core::RigDiagnostic bare = bridge_diagnostic(core::RigReason::live_unavailable, nullptr);
    EXPECT_EQ(core::rig_boundary_text(bare.boundary), "bridge");
    EXPECT_EQ(core::rig_reason_text(bare.reason), "liveUnavailable");
    EXPECT_EQ(bare.sim, "unknown");
    EXPECT_TRUE(bare.ids.empty());
    readout::RuntimeSessionKey source;
    source.generation = 7;
    source.context_revision = 3;
    source.sim = core::SimulatorKind::lmu;
    const core::RigDiagnostic sourced = bridge_diagnostic(core::RigReason::delivering, &source);
    EXPECT_EQ(sourced.sim, "lmu");
    ASSERT_EQ(sourced.ids.size(), 1u);
    EXPECT_EQ(sourced.ids[0], core::rig_identifier("source", "lmu:7:3"));
}

TEST(WidgetTrace, SaysWhatIsMissingAndIsLoggedOnlyWhenItChanges) {
    test::LogCapture log;
    const WidgetTrace bare = widget_trace_of(BridgeState{});
    EXPECT_EQ(bare, (WidgetTrace{"none", "none", "noObservation", "noObservation", "noInputs", "none"}));
    WidgetTraceLog trace_log;
    const core::FakeClock clock;
    trace_log.update(BridgeState{}, clock.monotonic_now());
    trace_log.update(BridgeState{}, clock.monotonic_now());
    EXPECT_EQ(log.count("overlay widgets"), 1u);
    BridgeState moved;
    moved.scene_id = "race";
    trace_log.update(moved, clock.monotonic_now());
    EXPECT_EQ(log.count("overlay widgets"), 2u);
}

// A trace that changes every few frames (a source that keeps resetting)
// writes its first changes, and once the minute is over the count of the
// rest and then the trace as it now stands, which the log had not said.
TEST(WidgetTrace, AFloodOfChangesWritesAFewAMinuteThenTheCountAndTheTraceAsItStands) {
    test::LogCapture log;
    core::FakeClock clock;
    WidgetTraceLog trace_log;
    BridgeState moved;
    moved.scene_id = "race";
    for (int i = 0; i <= 100; ++i) {
        trace_log.update(i % 2 == 0 ? BridgeState{} : moved, clock.monotonic_now());
        clock.advance(50ms);
    }
    EXPECT_EQ(log.count("widget_trace: overlay widgets"), 8u) << log.text();
    EXPECT_FALSE(log.contains("suppressed"));

    clock.advance(60s);
    trace_log.update(BridgeState{}, clock.monotonic_now());
    const std::string text = log.text();
    const auto summary = text.find(
        "repeated log lines suppressed kind=\"overlay widgets\" suppressed=93 window_s=60");
    ASSERT_NE(summary, std::string::npos) << text;
    EXPECT_NE(text.find("widget_trace: overlay widgets status=none scene=none", summary), std::string::npos);
    EXPECT_EQ(log.count("widget_trace: overlay widgets"), 9u);
}

// Without a kernel nothing is built, the rig diagnostic says so once, and the
// stop still disarms the controller.
TEST(OverlayBridge, WithoutAKernelBuildsNothingAndStillDisarmsWhenStopped) {
    test::LogCapture log;
    auto controller = bridge_test_controller();
    controller->arm();
    BridgeParts parts;
    parts.controller = controller;
    auto bridge = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(test::eventually([&] { return log.contains("liveUnavailable"); }));
    ASSERT_TRUE((*bridge)->stop(2s));
    EXPECT_EQ(controller->mailbox().lock()->sequence, 0u);
    EXPECT_FALSE(controller->flags()->armed.load());
}

// The bridge's parts over a replayed field, whose status and clock are read
// under `mutex` while the test moves the field on.
BridgeParts field_bridge_parts(test_support::FieldReplay& field, std::mutex& mutex,
                               std::shared_ptr<OverlayController> controller) {
    BridgeParts parts{
        .sources = field.sources(),
        .scenes = [&field] { return std::expected<readout::SceneDocumentHandle, readout::SceneStoreError>(
                                 std::make_shared<const readout::SceneSettings>(*field.scenes())); },
        .controller = std::move(controller),
        .perf = nullptr,
        .window = nullptr,
    };
    parts.sources.published_status = [&field, &mutex] {
        const std::scoped_lock lock(mutex);
        return field.status();
    };
    parts.sources.now_us = [&field, &mutex] {
        const std::scoped_lock lock(mutex);
        return field.now_us();
    };
    return parts;
}

// The thread against a replayed race: states reach the mailbox as the race
// runs, each with a check that answers current while its status is the
// published one; the stop disarms the controller.
TEST(OverlayBridge, PostsTheRacesFramesAndDisarmsWhenStopped) {
    test::LogCapture log;
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    for (int i = 0; i < 10; ++i) field.advance();
    auto controller = bridge_test_controller();
    controller->arm();
    auto perf = std::make_shared<OverlayPerfCounters>();
    std::mutex field_mutex;
    BridgeParts parts = field_bridge_parts(field, field_mutex, controller);
    parts.perf = perf;
    auto bridge = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(test::eventually([&] { return controller->mailbox().lock()->sequence >= 2; }));
    {
        const std::scoped_lock lock(field_mutex);
        field.advance();
    }
    std::shared_ptr<const BridgeState> state;
    ASSERT_TRUE(test::eventually([&] {
        auto mailbox = controller->mailbox().lock();
        state = mailbox->bridge_state;
        return state && state->revision == field.status()->revision;
    }));
    EXPECT_EQ(state->phase, BridgePhase::ready);
    EXPECT_EQ(state->sim, core::SimulatorKind::iracing);
    ASSERT_TRUE(state->delivery);
    EXPECT_GT(perf->frame_build_ns.count(), 0u);
    const auto check = controller->mailbox().lock()->delivery_check;
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)().verdict, FenceVerdict::Current);
    EXPECT_TRUE(log.contains("delivering"));
    // The replayed race has scoring and a scene with widgets.
    EXPECT_TRUE(log.contains("overlay widgets"));
    EXPECT_TRUE(log.contains("rows="));
    EXPECT_TRUE(log.contains("scene=iracing-race"));
    // The kernel and its trace tap work with the scene's parameters.
    const BridgeKernelParameters wanted = scene_kernel_parameters(state->committed.result.scene).parameters;
    {
        const std::scoped_lock lock(field.kernel().mutex());
        EXPECT_EQ(field.kernel().state().lap_machine.overlay, wanted.kernel);
        const kernel::OverlayTraceCell& tap = *field.kernel().state().frame_analysis.overlay_trace;
        const std::scoped_lock tap_lock(tap.mutex);
        EXPECT_EQ(tap.switches, wanted.tap);
    }

    ASSERT_TRUE((*bridge)->stop(2s));
    EXPECT_FALSE(controller->flags()->armed.load());
    EXPECT_TRUE(controller->flags()->hidden_by_request.load());
}

// A fake clock that also counts the waits begun on it and keeps the last
// one's deadline: how often the thread went to sleep and until when.
class CountingClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override { return fake.monotonic_now(); }
    core::WallTime wall_now() const override { return fake.wall_now(); }
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token stop) override {
        last_deadline.store(deadline.time_since_epoch().count());
        waits.fetch_add(1);
        return fake.wait_until(deadline, std::move(stop));
    }
    void advance(std::chrono::nanoseconds step) { fake.advance(step); }
    std::size_t waiters() const { return fake.waiters(); }
    core::MonotonicTime deadline() const {
        return core::MonotonicTime(core::MonotonicTime::duration(last_deadline.load()));
    }

    core::FakeClock fake;
    std::atomic<std::uint64_t> waits{0};
    std::atomic<core::MonotonicTime::rep> last_deadline{0};
};

// The thread over a replayed race on a fake clock that only the test moves.
struct FakeTimeBridge {
    test_support::FieldReplay field{core::SimulatorKind::iracing};
    std::mutex field_mutex;
    std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
    std::shared_ptr<OverlayController> controller = bridge_test_controller();
    std::shared_ptr<OverlayBridge> bridge;

    FakeTimeBridge() {
        for (int i = 0; i < 10; ++i) field.advance();
        controller->arm();
        BridgeParts parts = field_bridge_parts(field, field_mutex, controller);
        parts.clock = clock;
        auto started = OverlayBridge::start(std::move(parts));
        EXPECT_TRUE(started);
        if (started) bridge = *started;
    }
    std::uint64_t posted() { return controller->mailbox().lock()->sequence; }
    // Its first two frames, the second at the 100 ms floor: the first pass
    // knows no trace tap yet, so only the second holds a stamp to compare.
    // Then it sleeps through the spacing.
    bool floor_frames() {
        if (!test::eventually([&] { return posted() == 1 && clock->waiters() == 1; })) return false;
        clock->advance(100ms);
        return test::eventually([&] { return posted() == 2 && clock->waiters() == 1; });
    }
    const core::WakeSignal& tap_signal() { return field.kernel().state().frame_analysis.overlay_trace->advanced; }
    // One live frame through the kernel: its trace stamp moves.
    void live_frame() {
        const std::scoped_lock lock(field_mutex);
        field.advance();
    }
};

// Past the spacing a new live frame wakes the thread: its visual frame is
// built while the clock stands short of every deadline. A stop ends the
// wait for the next one. The spacing's end wakes nothing: the thread sleeps
// once from the floor's frame to the live frame.
TEST(OverlayBridge, ANewLiveFrameAfterTheSpacingIsBuiltWithoutWaitingForADeadline) {
    FakeTimeBridge run;
    ASSERT_TRUE(run.bridge);
    ASSERT_TRUE(run.floor_frames());
    const std::uint64_t waits = run.clock->waits.load();
    // Past the 25 ms spacing, short of the fast lane's 33 ms and the 100 ms floor.
    run.clock->advance(30ms);
    ASSERT_TRUE(test::eventually([&] { return run.tap_signal().waiters() == 1; }));
    EXPECT_EQ(run.posted(), 2u);
    run.live_frame();
    ASSERT_TRUE(test::eventually([&] { return run.posted() == 3 && run.clock->waiters() == 1; }));
    EXPECT_EQ(run.clock->waits.load(), waits + 1) << "one wait after the live frame's pass, none at the spacing's end";

    run.clock->advance(30ms);
    ASSERT_TRUE(test::eventually([&] { return run.tap_signal().waiters() == 1; }));
    ASSERT_TRUE(run.bridge->stop(10s));
    EXPECT_EQ(run.posted(), 3u);
    EXPECT_FALSE(run.controller->flags()->armed.load());
}

// A fast-lane pass that found nothing to take leaves no deadline of its own:
// the thread sleeps to the floor, and the next live frame, which brings a
// sample, wakes it at once for the fast lane and its visual frame.
TEST(OverlayBridge, AFastLaneWithNothingToTakeSleepsUntilALiveFrameOrTheFloor) {
    FakeTimeBridge run;
    ASSERT_TRUE(run.bridge);
    ASSERT_TRUE(run.floor_frames());
    const core::MonotonicTime floor_frame = run.clock->monotonic_now();
    const auto asleep_for = [&] { return (run.clock->deadline() - floor_frame).count(); };
    EXPECT_EQ(asleep_for(), 33'333'000) << "until the fast lane";
    const std::uint64_t waits = run.clock->waits.load();
    // Past the fast lane's 33 ms: its pass finds no new sample, and the
    // thread sleeps on to the floor.
    run.clock->advance(34ms);
    ASSERT_TRUE(test::eventually([&] { return run.clock->waits.load() == waits + 1 && run.clock->waiters() == 1; }));
    EXPECT_EQ(asleep_for(), std::chrono::nanoseconds(100ms).count()) << "until the floor";
    // Past the next fast-lane period, short of the floor: nothing wakes it.
    run.clock->advance(36ms);
    run.live_frame();
    ASSERT_TRUE(test::eventually([&] { return run.posted() == 3 && run.clock->waiters() == 1; }));
    EXPECT_EQ(run.clock->waits.load(), waits + 2) << "asleep from the empty fast lane to the live frame";
    ASSERT_TRUE(run.bridge->stop(10s));
}

// Live frames 5 ms apart do not each make a visual frame: over twenty of
// them (100 ms) at most four follow the floor's, 25 ms apart at the least;
// the floor makes one even if the thread saw none of them. A stop ends the
// wait.
TEST(OverlayBridge, LiveFramesFiveMsApartGiveVisualFramesAtLeast25MsApart) {
    FakeTimeBridge run;
    ASSERT_TRUE(run.bridge);
    ASSERT_TRUE(run.floor_frames());
    for (int i = 0; i < 20; ++i) {
        run.clock->advance(5ms);
        run.live_frame();
        ASSERT_TRUE(test::eventually([&] { return run.clock->waiters() == 1; }));
    }
    ASSERT_TRUE(test::eventually([&] { return run.posted() >= 3; }));
    EXPECT_LE(run.posted(), 6u);
    ASSERT_TRUE(run.bridge->stop(10s));
    EXPECT_LE(run.posted(), 6u);
}

// A call-out loop that counts the passes, one call each.
readout::CalloutLoop counting_callouts(std::shared_ptr<std::atomic<int>> passes) {
    return [passes](const readout::CalloutPass&) -> std::optional<readout::CalloutCardState> {
        passes->fetch_add(1);
        return std::nullopt;
    };
}

// With the overlays off the fast lane keeps no time: after a visual frame
// the thread sleeps to the floor, deaf to live frames through the spacing,
// and each visual frame still runs the call-out loop. Once armed, the next
// pass brings the fast lane's period back.
TEST(OverlayBridge, OffItWakesOnlyForVisualFramesAndArmedTheFastLaneComesBack) {
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    for (int i = 0; i < 10; ++i) field.advance();
    auto controller = bridge_test_controller();
    std::mutex field_mutex;
    auto clock = std::make_shared<CountingClock>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    BridgeParts parts = field_bridge_parts(field, field_mutex, controller);
    parts.clock = clock;
    parts.callouts = counting_callouts(passes);
    auto started = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(started);
    const auto posted = [&] { return controller->mailbox().lock()->sequence; };
    const auto live_frame = [&] {
        const std::scoped_lock lock(field_mutex);
        field.advance();
    };
    const auto tap_waiters = [&] { return field.kernel().state().frame_analysis.overlay_trace->advanced.waiters(); };
    // The first pass finds the tap, the floor's second has a stamp to compare.
    ASSERT_TRUE(test::eventually([&] { return posted() == 1 && clock->waiters() == 1; }));
    clock->advance(100ms);
    ASSERT_TRUE(test::eventually([&] { return posted() == 2 && tap_waiters() == 1; }));
    const core::MonotonicTime floor_frame = clock->monotonic_now();
    EXPECT_EQ((clock->deadline() - floor_frame).count(), std::chrono::nanoseconds(100ms).count()) << "the floor, no fast lane";
    EXPECT_EQ(passes->load(), 2);
    const std::uint64_t waits = clock->waits.load();

    // A live frame in the spacing passes the sleeper by; the next one after it wakes it.
    clock->advance(10ms);
    live_frame();
    clock->advance(20ms);
    ASSERT_TRUE(test::eventually([&] { return tap_waiters() == 1; }));
    EXPECT_EQ(clock->waits.load(), waits);
    EXPECT_EQ(posted(), 2u);
    live_frame();
    ASSERT_TRUE(test::eventually([&] { return posted() == 3 && tap_waiters() == 1 && clock->waits.load() == waits + 1; }));
    EXPECT_EQ(passes->load(), 3);
    EXPECT_EQ((clock->deadline() - clock->monotonic_now()).count(), std::chrono::nanoseconds(100ms).count());

    controller->arm();
    clock->advance(30ms);
    live_frame();
    ASSERT_TRUE(test::eventually([&] { return posted() == 4 && tap_waiters() == 1; }));
    EXPECT_EQ((clock->deadline() - clock->monotonic_now()).count(), 33'333'000) << "the fast lane's period";
    ASSERT_TRUE((*started)->stop(10s));
}

// Off, with no live session, the thread rests with no deadline at all: time
// passing builds nothing. The live status moving or an arm ends the rest;
// armed, it keeps its floor again, and a live session keeps it too.
TEST(OverlayBridge, OffWithoutALiveSessionItRestsUntilTheLiveStatusMovesOrAnArm) {
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    for (int i = 0; i < 10; ++i) field.advance();
    auto news = std::make_shared<core::WakeSignal>();
    auto controller = OverlayController::start({.armings = news});
    ASSERT_TRUE(controller);
    std::mutex field_mutex;
    bool live_on = false;
    auto clock = std::make_shared<CountingClock>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    BridgeParts parts = field_bridge_parts(field, field_mutex, *controller);
    parts.sources.published_status = [&]() -> live::SharedStatus {
        const std::scoped_lock lock(field_mutex);
        return live_on ? field.status() : std::make_shared<const live::LiveStatusDto>();
    };
    parts.clock = clock;
    parts.news = news;
    parts.callouts = counting_callouts(passes);
    auto started = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(started);
    const auto resting = [&] { return clock->waiters() == 1 && clock->deadline() == core::MonotonicTime::max(); };
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 1 && resting(); }));
    clock->advance(10s);
    ASSERT_TRUE(test::eventually(resting));
    EXPECT_EQ(passes->load(), 1) << "ten seconds, no pass";

    // A publication that changes nothing: one pass, and the rest again.
    clock->advance(1s);
    news->notify();
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 2 && resting(); }));

    // Armed, it passes at once and keeps the floor.
    clock->advance(1s);
    (*controller)->arm();
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 3 && clock->waiters() == 1; }));
    EXPECT_FALSE(resting());
    clock->advance(100ms);
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 4 && clock->waiters() == 1; }));

    // Disarmed it rests again; a live session ends that for good.
    (*controller)->disarm(false);
    clock->advance(100ms);
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 5 && resting(); }));
    {
        const std::scoped_lock lock(field_mutex);
        live_on = true;
    }
    clock->advance(1s);
    news->notify();
    ASSERT_TRUE(test::eventually([&] { return passes->load() == 6 && clock->waiters() == 1; }));
    EXPECT_FALSE(resting());
    clock->advance(100ms);
    ASSERT_TRUE(test::eventually([&] { return passes->load() >= 7 && !resting(); }));
    ASSERT_TRUE((*started)->stop(10s));
}

// The call-out loop runs once per pass on the bridge's thread: it sees each
// frame, and a pass after the runtime started over carries the reset; the
// card it answers is what that frame's engineer card shows; the thread drops
// it when it ends.
TEST(OverlayBridge, RunsTheCalloutLoopOncePerPassAndTheFrameShowsItsCard) {
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    for (int i = 0; i < 10; ++i) field.advance();
    auto controller = bridge_test_controller();
    controller->arm();
    std::mutex field_mutex;
    std::atomic<bool> scenes_readable{false};
    // Each pass as the loop saw it: with a frame or not, and with the reset flag.
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<bool, bool>> passes;
        int count(bool framed, bool reset) {
            const std::scoped_lock lock(mutex);
            return static_cast<int>(std::ranges::count(passes, std::pair{framed, reset}));
        }
    };
    auto seen = std::make_shared<Seen>();
    BridgeParts parts = field_bridge_parts(field, field_mutex, controller);
    parts.scenes = [&]() -> std::expected<readout::SceneDocumentHandle, readout::SceneStoreError> {
        if (!scenes_readable.load()) return std::unexpected(readout::SceneStoreError{});
        return std::make_shared<const readout::SceneSettings>(*field.scenes());
    };
    parts.callouts = [seen](const readout::CalloutPass& pass) -> std::optional<readout::CalloutCardState> {
        {
            const std::scoped_lock lock(seen->mutex);
            seen->passes.emplace_back(pass.committed != nullptr, pass.reset);
        }
        if (!pass.committed) return std::nullopt;
        const readout::RuntimeFrameResult& result = pass.committed->result;
        readout::EngineerMessage message;
        message.text = "Box this lap.";
        message.callout_kind = 40;
        if (result.session) message.sim = result.session->sim;
        message.generation = result.generation;
        message.context_revision = result.context_revision;
        return readout::CalloutCardState{message, readout::CardState::message};
    };
    auto bridge = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(bridge);
    // Without the scenes every pass starts the runtime over and has no frame.
    ASSERT_TRUE(test::eventually([&] { return seen->count(false, true) >= 2; }));
    scenes_readable = true;
    std::shared_ptr<const BridgeState> state;
    ASSERT_TRUE(test::eventually([&] {
        state = controller->mailbox().lock()->bridge_state;
        return state && state->committed.context;
    }));
    EXPECT_EQ(seen->count(false, false), 0);
    EXPECT_GE(seen->count(true, false), 1);
    EXPECT_EQ(seen->count(true, true), 0);
    ASSERT_TRUE(state->committed.context->callout_card);
    readout::Widget card;
    card.kind = readout::WidgetKind::EngineerCard;
    card.enabled = true;
    card.settings = readout::WidgetSettings::of<readout::WidgetKind::EngineerCard>({});
    const WidgetEntry entry = widget_input_entry(card, *state);
    const auto* live = std::get_if<readout::LiveAvailability>(&entry.availability);
    ASSERT_TRUE(live && *live);
    const auto* data = std::get_if<readout::EngineerCardData>(&**live);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->state, readout::CardState::message);
    ASSERT_TRUE(data->message);
    EXPECT_EQ(data->message->text, "Box this lap.");

    ASSERT_TRUE((*bridge)->stop(2s));
    EXPECT_TRUE(test::eventually([&] { return seen.use_count() == 1; }));
}

TEST(PublishedCalloutCard, AMessageOfAnotherSessionIsDroppedAndTheCardGoesIdle) {
    readout::CommittedFrame committed;
    committed.result.session = live::LiveSession{};
    committed.result.generation = 4;
    committed.result.context_revision = 7;
    committed.context = std::make_shared<const readout::RuntimeContext>();
    const auto shared = committed.context;
    readout::EngineerMessage message;
    message.text = "Old session.";
    message.generation = 3;
    message.context_revision = 7;
    publish_callout_card(committed, readout::CalloutCardState{message, readout::CardState::personal_best});
    // The context is copied, not written where another frame holds it.
    EXPECT_FALSE(shared->callout_card);
    BridgeState state;
    state.committed = committed;
    readout::Widget card;
    card.kind = readout::WidgetKind::EngineerCard;
    card.settings = readout::WidgetSettings::of<readout::WidgetKind::EngineerCard>({});
    const auto entry = widget_input_entry(card, state);
    const auto& data = std::get<readout::EngineerCardData>(*std::get<readout::LiveAvailability>(entry.availability));
    EXPECT_FALSE(data.message);
    EXPECT_EQ(data.state, readout::CardState::idle);
    // Nothing to publish leaves the frame's context as it is.
    readout::CommittedFrame plain;
    plain.context = shared;
    publish_callout_card(plain, std::nullopt);
    publish_callout_card(plain, readout::CalloutCardState{});
    EXPECT_EQ(plain.context, shared);
}

}  // namespace
}  // namespace zv::overlays
