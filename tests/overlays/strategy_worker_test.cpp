// The overlay strategy worker: its request key, the slot's rules, a worker
// run over a replayed race whose plan the frame step's readout shows until
// the account, the policy or a cancel takes it away, and the bridge feeding
// it for a scene that shows the strategy widget.

#include "readout/frame/strategy_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "overlays/bridge/bridge.hpp"
#include "readout/frame/frame_document.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "frame_text_support.hpp"
#include "support/eventually.hpp"
#include "support/overlay_field_replay.hpp"

namespace zv::overlays {
namespace strategy_worker_test {

using namespace std::chrono_literals;

// The epoch is the only part that varies, so two owners made here differ in nothing else and a
// changed key or a refused request can be put down to the epoch.
core::OwnerScope worker_owner(std::uint64_t epoch) {
    return core::OwnerScope{
        .environment = "production:4f2a",
        .workspace_id = *core::parse_uuid("6b0c4a52-3d61-4a8e-9b7e-2f5d1c0a9e11"),
        .account_epoch = epoch,
        .owner_id = core::parse_uuid("0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70"),
    };
}

// Every input explicit: 2.5 l a lap for 50 laps from a 100 l tank.
strategy::StrategyPolicy worker_policy(double litres_per_lap = 2.5) {
    // The numbers force a stop: 50 laps at 2.5 l need 125 l before any reserve, more than the 100
    // l tank and far more than the 30 l the rig puts in it. The consumption is a parameter so that
    // a test can apply a second policy whose plan is told apart by that one figure.
    strategy::StrategyPolicy p;
    p.consumption = strategy::ConsumptionExplicitLitresPerLap{litres_per_lap};
    p.reserve_laps = 1.0;
    p.horizon = strategy::HorizonExplicitRemainingLaps{50};
    p.tank = strategy::TankExplicitLitres{100.0};
    p.maximum_stops = 4;
    p.refuel_allowed = true;
    p.rounding = strategy::RoundingExactLitres{};
    p.service = strategy::ServicePolicy{
        .fuel_rate_litres_per_second = 2.0,
        .fixed_stationary_seconds = 5.0,
        .change_tyres_each_stop = false,
        .tyre_service_seconds = std::nullopt,
        .overlap = strategy::ServiceOverlap::sequential,
        .pit_lane_loss_seconds = 20.0,
    };
    return p;
}

// A replayed race with 30 l in the tank, the stored policy of an owner, and
// the live side the worker reads it through; the field is shared with the
// worker's and the bridge's threads under one lock.
struct StrategyRig {
    // The callbacks handed out below capture this rig, so it must outlive the worker or bridge
    // that uses them. The tests declare the rig first, which makes it the last to be destroyed.
    test_support::FieldReplay field{core::SimulatorKind::iracing};
    // The mutex is not recursive. Methods that take it must not call each other while holding it,
    // which is why apply takes its frame through status() and holds no lock of its own.
    std::mutex mutex;
    std::shared_ptr<strategy::StrategyPolicySlot> slot = std::make_shared<strategy::StrategyPolicySlot>();
    // Atomic because the bridge test reads it through a callback given to the bridge. It starts at
    // 7, the account epoch the tests pass when they expect a request or a result.
    std::atomic<std::uint64_t> epoch{7};

    StrategyRig() {
        // The replay has to run before the policy is applied, since apply ties the policy to the
        // source, generation and context revision of the current frame.
        for (int i = 0; i < 10; ++i) advance();
        apply(worker_policy());
    }

    void advance() {
        const std::scoped_lock lock(mutex);
        // The fuel is set anew in each frame the rig replays, so the tank stays at 30 l however
        // far the race moves on and the expected plan does not depend on the number of advances.
        field.advance([](live::LiveFrame& frame) {
            frame.fuel_amount = live::ChannelCheck::valid_f32(30.0F);
            frame.fuel_capacity = live::ChannelCheck::valid_f32(100.0F);
            // An iRacing session names its car and track, never a layout.
            if (frame.identity) frame.identity->layout = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published);
        });
    }

    live::LiveStatusDto status() {
        const std::scoped_lock lock(mutex);
        // The status is copied while the lock is still held, so the caller can read its copy while
        // another thread advances the field.
        return *field.status();
    }

    // A policy is applied in two steps, prepared against the slot and then stored, both with the
    // same frame and owner. The expected epoch, revision and context are read just before, so the
    // request matches the current state, and the policy's own revision is one above the published
    // one: with 1 published, the next is 2.
    void apply(const strategy::StrategyPolicy& policy) {
        const live::LiveStatusDto frame = status();
        const core::OwnerScope owner = worker_owner(epoch.load());
        strategy::ApplyStrategyPolicyRequest request;
        request.expected_account_epoch = owner.account_epoch;
        request.expected_policy_revision = slot->published_revision()->load();
        request.expected_context = {frame.selected_source, frame.generation, frame.context_revision};
        request.policy = policy;
        request.policy.revision = request.expected_policy_revision + 1;
        auto prepared = strategy::prepare_policy_apply(*slot, frame, owner, request);
        ASSERT_TRUE(prepared) << strategy::strategy_policy_refusal_text(prepared.error());
        ASSERT_TRUE(strategy::store_policy(*slot, frame, owner, *prepared));
    }

    readout::OverlayLiveSources sources() {
        readout::OverlayLiveSources sources = field.sources();
        // The two callbacks that read the replay's changing state are replaced by versions that
        // take the rig's lock, because a bridge calls them while the test may be advancing the
        // field. The other sources are passed on as the field gives them.
        sources.published_status = [this] {
            const std::scoped_lock lock(mutex);
            return field.status();
        };
        sources.now_us = [this] {
            const std::scoped_lock lock(mutex);
            return field.now_us();
        };
        return sources;
    }

    readout::StrategyWorkerParts worker_parts() {
        const readout::OverlayLiveSources live = field.sources();
        strategy::StrategyLiveSide side;
        // Every replayed frame is one publication.
        side.publication = [this] { return status().revision; };
        // The number is the frame's revision, read through status() and so under the lock. The
        // kernel and the competition source are handed over from the field's own sources.
        side.now_us = [this] {
            const std::scoped_lock lock(mutex);
            return field.now_us();
        };
        side.read_status = [this] { return std::optional(status()); };
        side.kernel = live.kernel;
        side.competition = live.competition;
        return readout::StrategyWorkerParts{.side = std::move(side)};
    }

    std::shared_ptr<readout::OverlayStrategyWorker> start_worker() {
        auto worker = readout::OverlayStrategyWorker::start(worker_parts());
        EXPECT_TRUE(worker);
        return *worker;
    }
};

TEST(StrategyRequestKey, NamesTheOwnerTheLiveContextTheSessionAndThePolicy) {
    StrategyRig rig;
    const live::LiveStatusDto frame = rig.status();
    const auto key = readout::strategy_request_key(worker_owner(7), frame, 1);
    ASSERT_TRUE(key);
    EXPECT_LE(key->size(), readout::kStrategyRequestKeyMaxBytes);

    live::LiveStatusDto newer = frame;
    // The revision moves with the frames, so if it were part of the key, the worker would be asked
    // for a new plan at every frame. The context revision, changed in a case below, does belong to
    // the key.
    newer.revision += 5;
    EXPECT_EQ(readout::strategy_request_key(worker_owner(7), newer, 1), key) << "the plan is kept while the context holds";

    struct Case {
        const char* name;
        std::function<void(core::OwnerScope&, live::LiveStatusDto&, std::uint64_t&)> edit;
    };
    using O = core::OwnerScope;
    using S = live::LiveStatusDto;
    const Case cases[] = {
        {"another account epoch", [](O& o, S&, std::uint64_t&) { ++o.account_epoch; }},
        {"signed out", [](O& o, S&, std::uint64_t&) { o.owner_id.reset(); }},
        {"another context", [](O&, S& s, std::uint64_t&) { ++s.context_revision; }},
        {"another generation", [](O&, S& s, std::uint64_t&) { ++s.generation; }},
        {"another car", [](O&, S& s, std::uint64_t&) { s.session->identity.car = live::IdentityPart::known("iracing:car:99"); }},
        {"another session", [](O&, S& s, std::uint64_t&) { s.session->source_session_key.unique_id = 4711; }},
        {"coherence changed", [](O&, S& s, std::uint64_t&) { s.quality.coherence = live::GuardState::limited; }},
        {"another policy", [](O&, S&, std::uint64_t& revision) { ++revision; }},
    };
    // Owner, frame and policy revision are built afresh for each case, so one edit is compared
    // with the original key at a time and the edits cannot add up or cancel out.
    for (const Case& c : cases) {
        core::OwnerScope owner = worker_owner(7);
        live::LiveStatusDto edited = frame;
        std::uint64_t revision = 1;
        c.edit(owner, edited, revision);
        EXPECT_NE(readout::strategy_request_key(owner, edited, revision), key) << c.name;
    }
    live::LiveStatusDto no_session = frame;
    // The session is part of what the key names, so without one there is no key at all, not a
    // shorter one.
    no_session.session.reset();
    EXPECT_FALSE(readout::strategy_request_key(worker_owner(7), no_session, 1));
}

TEST(StrategyRequest, ComesOnlyFromACurrentPolicyOfTheCurrentAccount) {
    StrategyRig rig;
    const live::LiveStatusDto frame = rig.status();
    const auto request = readout::strategy_request(*rig.slot, frame, 7);
    ASSERT_TRUE(request);
    // The policy revision is taken from the request itself, so this checks that the key was made
    // from the very policy the request carries.
    EXPECT_EQ(request->key, readout::strategy_request_key(worker_owner(7), frame, request->policy.policy->revision));
    EXPECT_FALSE(readout::strategy_request(*rig.slot, frame, 8)) << "the account moved since the policy was applied";
    live::LiveStatusDto other = frame;
    ++other.context_revision;
    EXPECT_FALSE(readout::strategy_request(*rig.slot, other, 7)) << "the policy belongs to another context";
    EXPECT_FALSE(readout::strategy_request(*std::make_shared<strategy::StrategyPolicySlot>(), frame, 7)) << "no policy stored";
}

TEST(StrategyWorkerSlot, KeepsTheLatestRequestAndDoesNotRepostAnEqualKey) {
    StrategyRig rig;
    auto worker = rig.start_worker();
    const auto request = readout::strategy_request(*rig.slot, rig.status(), 7);
    ASSERT_TRUE(request);
    // Only the key is exchanged. The policy and its scope stay valid, so the answers to the next
    // posts depend on the key's length and on whether it equals the latest one.
    const auto with_key = [&](std::string key) {
        readout::StrategyRequest copy = *request;
        copy.key = std::move(key);
        return copy;
    };
    // The limit is inclusive: one byte over is refused and exactly the maximum is taken. The
    // refused key is not remembered, and the accepted one is, as the repeated post shows.
    EXPECT_FALSE(worker->post(with_key(std::string(readout::kStrategyRequestKeyMaxBytes + 1, 'k'))));
    EXPECT_TRUE(worker->post(with_key(std::string(readout::kStrategyRequestKeyMaxBytes, 'k'))));
    EXPECT_FALSE(worker->post(with_key(std::string(readout::kStrategyRequestKeyMaxBytes, 'k'))));
    // The real request has another key than the one held, so it replaces it without a cancel in
    // between.
    EXPECT_TRUE(worker->post(*request));
    EXPECT_FALSE(worker->post(*request)) << "an equal key is not posted again";
    worker->cancel();
    EXPECT_TRUE(worker->post(*request)) << "a cancel forgets the request";
    readout::StrategyRequest unscoped = *request;
    unscoped.policy.scope.reset();
    EXPECT_FALSE(worker->post(unscoped));
    EXPECT_TRUE(worker->stop(2s));
}

TEST(StrategyWorker, PublishesAPlanTheFrameStepShowsUntilTheAccountThePolicyOrACancelTakesItAway) {
    StrategyRig rig;
    auto worker = rig.start_worker();
    const auto request = readout::strategy_request(*rig.slot, rig.status(), 7);
    ASSERT_TRUE(request);
    ASSERT_TRUE(worker->post(*request));
    std::optional<readout::StrategyResultHandle> handle;
    // The plan is computed on the worker's thread, so the result is polled for. The handle is kept
    // after the wait because the frame step below is given this same result.
    ASSERT_TRUE(test::eventually([&] { return (handle = worker->current_result(7)).has_value(); }));
    ASSERT_TRUE(handle->result);
    EXPECT_EQ(handle->result->state, strategy::StrategyState::estimated);
    ASSERT_TRUE(handle->result->plan);

    // The race moves on; the plan still belongs to its frames.
    rig.advance();
    readout::OverlayRuntimeCache cache;
    const readout::SceneSettings* scenes = rig.field.scenes();
    // The step does not compute a plan; it is handed the worker's result and decides whether it
    // belongs to the frame. The replay has advanced by one frame within the same context, so the
    // plan is shown unchanged.
    const readout::WidgetRuntimeFrame frame = readout::overlay_runtime_frame_step(rig.sources(), scenes, &*handle, cache);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->result.strategy.available()) << static_cast<int>(frame->result.strategy.reason);
    const strategy::StrategyPlan& plan = frame->result.strategy.record->plan;
    EXPECT_EQ(plan, *handle->result->plan);
    EXPECT_EQ(plan.racing_laps_from_now, 50u);
    EXPECT_FALSE(plan.stops.empty()) << "30 l do not last 50 laps at 2.5 l a lap";

    EXPECT_FALSE(worker->current_result(8)) << "computed under another account";

    // A new policy: the result computed with the old one is no longer shown.
    rig.apply(worker_policy(2.0));
    EXPECT_FALSE(worker->current_result(7));

    const auto renewed = readout::strategy_request(*rig.slot, rig.status(), 7);
    ASSERT_TRUE(renewed);
    // The new revision gives the request a new key, so the post is accepted although the earlier
    // request was never cancelled.
    ASSERT_TRUE(worker->post(*renewed));
    ASSERT_TRUE(test::eventually([&] { return worker->current_result(7).has_value(); }));
    EXPECT_EQ(worker->current_result(7)->result->plan->consumption_litres_per_lap, 2.0);
    worker->cancel();
    EXPECT_FALSE(worker->current_result(7));
    // With no handle passed, the step still builds a frame, using the same cache as before, and
    // its strategy is unavailable: the earlier plan does not linger in the cache.
    const readout::WidgetRuntimeFrame after = readout::overlay_runtime_frame_step(rig.sources(), scenes, nullptr, cache);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->result.strategy.available());
    EXPECT_TRUE(worker->stop(2s));
}

// The bridge asks for a plan while the scene shows the strategy widget: the
// posted states carry it into the widget's payload; without the widget the
// request is cancelled and the payload falls back to the fuel observation.
TEST(OverlayBridgeStrategy, FeedsTheWorkerWhileTheSceneShowsTheStrategyWidget) {
    StrategyRig rig;
    auto controller = OverlayController::start({});
    ASSERT_TRUE(controller);
    (*controller)->arm();
    std::atomic<bool> strategy_shown{true};
    readout::SceneSettings scenes = *rig.field.scenes();
    BridgeParts parts{
        .sources = rig.sources(),
        .scenes =
            [&]() -> std::expected<readout::SceneDocumentHandle, readout::SceneStoreError> {
                // Each call works on a fresh copy and sets the switch on the strategy widgets
                // only, so the base settings stay as they were and the test turns the widget on
                // and off through one atomic flag. The callback holds references to locals, so the
                // bridge has to be stopped before they go.
                readout::SceneSettings copy = scenes;
                for (readout::Scene& scene : copy.scenes) {
                    for (readout::Widget& widget : scene.widgets) {
                        if (widget.kind == readout::WidgetKind::Strategy) widget.enabled = strategy_shown.load();
                    }
                }
                return std::make_shared<const readout::SceneSettings>(std::move(copy));
            },
        .controller = *controller,
        .perf = std::make_shared<OverlayPerfCounters>(),
        .window = nullptr,
    };
    parts.strategy = rig.worker_parts();
    parts.strategy_policy = rig.slot;
    parts.account_epoch = [&] { return rig.epoch.load(); };
    parts.reference_line = std::make_shared<ReferenceLineWorkerState>();
    auto bridge = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(bridge);

    const auto newest = [&] { return (*controller)->mailbox().lock()->bridge_state; };
    std::shared_ptr<const BridgeState> state;
    // The state is kept in a shared pointer while polling, so the payload below is built from the
    // very state that satisfied the wait, even if the bridge posts newer ones meanwhile.
    ASSERT_TRUE(test::eventually([&] {
        state = newest();
        return state && state->committed.result.strategy.available();
    }));
    readout::Widget strategy_widget;
    strategy_widget.kind = readout::WidgetKind::Strategy;
    strategy_widget.enabled = true;
    readout::FrameWidget entry;
    entry.kind = readout::WidgetKind::Strategy;
    entry.availability = widget_input_entry(strategy_widget, *state).availability;
    const std::string payload = json_of(entry);
    EXPECT_NE(payload.find(R"("availability":{"kind":"available","data":{"kind":"explicitCurrentSessionStrategy",)"),
              std::string::npos)
        << payload;
    // 30 l in the tank last 11 laps of the 50 at 2.5 l a lap, with a lap's reserve.
    EXPECT_NE(payload.find(R"("plan":{"racingLapsFromNow":50,"currentFuelLitres":30.0,)"), std::string::npos) << payload;
    // Lap 11 also fits the refill: 51 laps with the reserve need 127.5 l, which is 97.5 l more
    // than the 30 l aboard. After 11 laps 2.5 l are left, so the 100 l tank has room for exactly
    // 97.5 l.
    EXPECT_NE(payload.find(R"("nextStop":{"stop":1,"earliestLapFromNow":11,)"), std::string::npos) << payload;

    strategy_shown.store(false);
    ASSERT_TRUE(test::eventually([&] {
        state = newest();
        return state && !state->committed.result.strategy.available();
    }));
    // Account, context and policy are unchanged, so the request has the same key as before. It can
    // be posted again because the cancel made the worker forget it.
    strategy_shown.store(true);
    ASSERT_TRUE(test::eventually([&] {
        state = newest();
        return state && state->committed.result.strategy.available();
    })) << "the request comes back with the widget";
    ASSERT_TRUE((*bridge)->stop(2s));
}

// Without a kernel the bridge builds no frames, and keeps the reference-line
// request cancelled: a line published before it started goes.
TEST(OverlayBridgeStrategy, WithoutAKernelKeepsTheReferenceLineRequestCancelled) {
    auto lines = std::make_shared<ReferenceLineWorkerState>();
    // The worker and the bridge share this state object: the worker publishes into it, and the
    // bridge's cancel is seen through it.
    auto line_worker = ReferenceLineWorker::start({.state = lines});
    ASSERT_TRUE(line_worker);
    ReferenceLineJob job;
    job.generation = 1;
    job.result_key = "line";
    // The check accepts the key whenever it is asked, so a key gone stale cannot be the reason the
    // line disappears later.
    job.key_check = std::make_shared<const ReferenceLineKeyCheck>([] { return true; });
    job.compute = [](const core::async::CancelFlag&) { return std::optional(ReferenceLineAsset{}); };
    lines->post(std::move(job));
    // The line must be published before the bridge starts; otherwise the empty state awaited below
    // could be the initial one and would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return lines->published() != nullptr; }));

    auto controller = OverlayController::start({});
    ASSERT_TRUE(controller);
    // No sources are set, which leaves the bridge without a kernel. Only the controller and the
    // shared line state are given.
    BridgeParts parts;
    parts.controller = *controller;
    parts.reference_line = lines;
    auto bridge = OverlayBridge::start(std::move(parts));
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(test::eventually([&] { return lines->published() == nullptr; }));
    ASSERT_TRUE((*bridge)->stop(2s));
    EXPECT_TRUE((*line_worker)->stop(2s));
}

}  // namespace strategy_worker_test
}  // namespace zv::overlays
