// The overlay bridge: its frame cadence, the posting rule of the mailbox, the
// delivery check that travels with a state, the health note and the thread
// that feeds the controller from a replayed race.

#include "overlays/bridge.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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

TEST(BridgeClock, VisualFramesFollowTheStatusAtMostEvery25MsAndAtLeastEvery100Ms) {
    BridgeClock clock;
    const core::MonotonicTime t0{};
    BridgeClock::Stamp stamp{true, 1, 1, 1};
    EXPECT_TRUE(clock.visual_due(stamp, t0)) << "the first pass builds a frame";
    // A status that moves every 5 ms gives frames 25 ms apart.
    int frames = 0;
    for (int ms = 5; ms <= 50; ms += 5) {
        ++stamp.revision;
        if (clock.visual_due(stamp, t0 + std::chrono::milliseconds(ms))) ++frames;
    }
    EXPECT_EQ(frames, 2);
    // An unchanged status still gives one every 100 ms.
    EXPECT_FALSE(clock.visual_due(stamp, t0 + 149ms));
    EXPECT_TRUE(clock.visual_due(stamp, t0 + 150ms));
    EXPECT_GE(clock.sleep_for(t0 + 150ms), 1ms);
    EXPECT_LE(clock.sleep_for(t0 + 150ms), 25ms);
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

TEST(DeliveryHealth, OneWarningPerNoteAndOneNoteWhenDeliveryResumes) {
    test::LogCapture log;
    DeliveryHealth health;
    health.update(std::nullopt);
    health.update("state rejected: NativeScopeChanged");
    health.update("state rejected: NativeScopeChanged");
    EXPECT_EQ(log.count("overlay bridge is not delivering"), 1u);
    health.update(std::nullopt);
    EXPECT_EQ(log.count("overlay bridge delivers again"), 1u);
    EXPECT_TRUE(log.contains("state rejected: NativeScopeChanged"));
    EXPECT_FALSE(health.note());
}

// The thread against a replayed race: states reach the mailbox as the race
// runs, each with a check that answers current while its status is the
// published one; the stop disarms the controller.
TEST(OverlayBridge, PostsTheRacesFramesAndDisarmsWhenStopped) {
    test_support::FieldReplay field(core::SimulatorKind::iracing);
    for (int i = 0; i < 10; ++i) field.advance();
    auto controller = bridge_test_controller();
    controller->arm();
    auto perf = std::make_shared<OverlayPerfCounters>();
    std::mutex field_mutex;
    BridgeParts parts{
        .sources = field.sources(),
        .scenes = [&] { return std::expected<SceneDocumentHandle, SceneStoreError>(
                            std::make_shared<const SceneSettings>(*field.scenes())); },
        .controller = controller,
        .perf = perf,
    };
    parts.sources.published_status = [&] {
        const std::scoped_lock lock(field_mutex);
        return field.status();
    };
    parts.sources.now_us = [&] {
        const std::scoped_lock lock(field_mutex);
        return field.now_us();
    };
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

    ASSERT_TRUE((*bridge)->stop(2s));
    EXPECT_FALSE(controller->flags()->armed.load());
    EXPECT_TRUE(controller->flags()->hidden_by_request.load());
}

}  // namespace
}  // namespace zv::overlays
