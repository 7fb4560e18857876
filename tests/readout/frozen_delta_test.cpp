// The frozen-reference readouts: the comparison of replayed laps with a
// frozen one in and out of its scope, and the segment delta and objective
// evidence the widgets get from a hand-built result, with every refusal.

#include "readout/frame/frozen_delta.hpp"

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/live_reads.hpp"
#include "frozen_objective_fixture.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::readout {
namespace frozen_delta_test {

using kernel::ObjectiveReason;

// GoogleTest builds a new fixture for each test, so a test may change status or store without
// affecting the others.
struct ReplayedLaps : ::testing::Test {
    kernel::KernelState state = kernel::testing::replay_kernel();
    live::LiveStatusDto status = kernel::testing::replay_live_status(900);
    std::vector<kernel::SharedRetainedWindow> laps;
    kernel::ObjectiveStore store;

    void SetUp() override {
        test::FrameReplay replay;
        // The callback puts the same fully known identity on the frames it is given, so car,
        // variant, track and layout do not differ from lap to lap.
        kernel::testing::replay_frames(state, replay, 20 * 5 + 1, [](live::LiveFrame& frame) {
            live::SessionIdentityDto identity;
            identity.car = live::IdentityPart::known("car");
            identity.variant = live::IdentityPart::known("variant");
            identity.track = live::IdentityPart::known("track");
            identity.layout = live::IdentityPart::known("layout");
            frame.identity = identity;
        });
        laps = kernel::testing::replay_retained(state);
        // A fatal failure here leaves SetUp before laps[1] is read below, and GoogleTest then
        // skips the test body.
        ASSERT_GE(laps.size(), 5u);
        // The second lap frozen (the first began mid-lap), as the driver's
        // objective command stores it.
        store.revision = 4;
        // The 3 is the account epoch the tests pass back in, and the context is taken from this
        // same status. Both have to agree with the later calls for the reference to apply.
        store.objective = testing::frozen_objective(laps[1], 3, status);
    }
};

TEST_F(ReplayedLaps, LapsAfterTheReferenceAreJudgedAgainstIt) {
    const FrozenDeltaResult r = frozen_delta_result(store, status, 3, laps);
    EXPECT_EQ(r.scope, FrozenScope::none);
    ASSERT_TRUE(r.with_reference);
    // One lap gets no window. The first window is the lap before the reference, so the one left
    // out is the reference itself.
    ASSERT_EQ(r.windows.size(), laps.size() - 1);
    EXPECT_EQ(r.windows[0].reason, ObjectiveReason::before_frozen_reference);
    EXPECT_FALSE(r.windows[0].eligible);
    EXPECT_TRUE(r.windows.back().eligible);
    // The reference and the lap before it do not count. With five laps that leaves four windows,
    // three of them eligible, which covers the two observations the fixture requires.
    EXPECT_EQ(r.eligible, laps.size() - 2);
    EXPECT_EQ(r.state, kernel::ObjectiveEvidenceState::criterion_met_observation);
    EXPECT_EQ(r.objective_revision, 4u);
    EXPECT_EQ(r.method, "frozen-spatial-delta-observational-v1");

    // Nine laps offered: the comparison refuses them all.
    std::vector<kernel::SharedRetainedWindow> nine;
    while (nine.size() < 9) nine.push_back(laps[nine.size() % laps.size()]);
    // The modulo repeats the replayed laps to reach nine: with five laps the indexes run 0 to 4,
    // then 0 to 3. The refusal returns no windows at all, not a shortened list.
    const FrozenDeltaResult too_many = frozen_delta_result(store, status, 3, nine);
    EXPECT_EQ(too_many.state, kernel::ObjectiveEvidenceState::unavailable);
    EXPECT_EQ(too_many.reason, ObjectiveReason::invalid_configuration);
    EXPECT_TRUE(too_many.windows.empty());
}

TEST_F(ReplayedLaps, OutOfScopeTheReferenceDoesNotApply) {
    // The store was frozen for account epoch 3, so asking with 4 puts the same laps out of scope.
    EXPECT_EQ(frozen_delta_result(store, status, 4, laps).scope, FrozenScope::scope_changed);
    kernel::ObjectiveStore empty;
    const FrozenDeltaResult missing = frozen_delta_result(empty, status, 3, laps);
    EXPECT_EQ(missing.scope, FrozenScope::missing);
    EXPECT_TRUE(missing.windows.empty());
    // This changes the fixture's own status, so it has to come after the calls above that need
    // fresh telemetry.
    status.freshness->telemetry.expired = true;
    EXPECT_EQ(frozen_delta_result(store, status, 3, laps).scope, FrozenScope::inactive);

    FrozenReadoutScope scope;
    scope.account_epoch = 3;
    scope.context = kernel::status_epoch(status);
    // The account matches and the frame's age of 10 ms is well under its 500 ms budget, so the
    // refusal below comes from the missing reference and not from the scope.
    scope.frame_lease = {live::LeaseState::tracked, false, 1, 0, 10, 500};
    EXPECT_EQ(segment_delta(missing, scope).error(), SemanticMapState::no_selected_reference);
}

TEST_F(ReplayedLaps, FrameResultComesFromTheStoreAndTheCacheWithoutWaiting) {
    StrategyHostState state{std::make_shared<kernel::ObjectiveHost>(), std::make_shared<kernel::AnalysisHostState>()};
    // Both references point into state, so what the test does through them is what
    // frame_frozen_delta meets.
    kernel::ObjectiveHost& host = *state.objectives;
    FrozenDeltaCache& cache = state.frozen_delta;
    *host.store().lock() = store;
    // The guard that filled the store was a temporary, released at the end of its statement, so
    // the lock is free for this call.
    const auto first = frame_frozen_delta(state, status, 3, laps);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windows.size(), laps.size() - 1);
    const auto again = frame_frozen_delta(state, status, 3, laps);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->windows.size(), first->windows.size());

    // A cleared objective is a new revision: the cached result is not reused.
    {
        auto guard = host.store().lock();
        guard->objective.reset();
        // The revision goes from 4 to 5 under the same guard as the reset, so nobody can read the
        // cleared objective with the old number. The block then ends to release the lock before
        // the next call.
        ++guard->revision;
    }
    const auto cleared = frame_frozen_delta(state, status, 3, laps);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->scope, FrozenScope::missing);

    // A store held by another thread skips the frame.
    std::promise<void> held;
    // Two signals fix the order: held says the other thread has the lock, done lets it go. No
    // sleep or timing is involved.
    std::promise<void> done;
    std::thread holder([&] {
        auto guard = host.store().lock();
        held.set_value();
        done.get_future().wait();
    });
    // Without this wait the frame could reach the store before the holder does and get a result.
    held.get_future().wait();
    // This check must not be fatal: returning here would destroy a thread that is still joinable,
    // which ends the process. done also has to be set before join, or join would never return.
    EXPECT_FALSE(frame_frozen_delta(state, status, 3, laps));
    done.set_value();
    holder.join();

    // A cache poisoned by a failed holder skips it too.
    try {
        auto guard = cache.lock();
        // The guard is destroyed while the exception unwinds, and that is what poisons the cache.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The holder has been joined and the store is free again, so the empty answer comes from the
    // cache alone.
    EXPECT_FALSE(frame_frozen_delta(state, status, 3, laps));
}

// A result with a reference and one eligible window of +0.35 s.
FrozenDeltaResult result_with_window() {
    FrozenDeltaResult r;
    r.scope = FrozenScope::none;
    r.with_reference = true;
    r.start_fraction = 0.2;
    r.end_fraction = 0.6;
    // The window's 0.35 s lies within 0.5 s, hence one matching lap below, one short of the two
    // required.
    r.tolerance_s = 0.5;
    r.required_observations = 2;
    r.windows.push_back({"a", kernel::MeasuredValue::derived(0.35, kernel::Unit::seconds), true, true,
                         live::Validity::unknown, ObjectiveReason::none});
    r.eligible = 1;
    r.matching = 1;
    r.account_epoch = 3;
    r.objective_revision = 2;
    return r;
}

// A scope that agrees with result_with_window: account epoch 3 and objective revision 2 appear in
// both and must be changed together. Both ages are 10 against a limit of 500.
FrozenReadoutScope fresh_scope() {
    FrozenReadoutScope s;
    s.account_epoch = 3;
    s.objective_revision = 2;
    s.frame_lease = {live::LeaseState::tracked, false, 1, 0, 10, 500};
    s.session_kind_known = true;
    s.result_freshness = {false, false, 10, 500};
    return s;
}

TEST(FrozenReadouts, SegmentDeltaChecksInOrder) {
    using S = SemanticMapState;
    struct Case {
        const char* name;
        std::function<void(std::optional<FrozenDeltaResult>&, FrozenReadoutScope&)> edit;
        // Empty means a delta is expected, and partial then says which kind.
        std::optional<S> refusal;
        bool partial = false;
    };
    // The return type is spelled out because a plain lambda would return a copy and the edits
    // would be lost. It needs a result with at least one window.
    const auto last = [](std::optional<FrozenDeltaResult>& r) -> DeltaWindow& { return r->windows.back(); };
    const std::vector<Case> cases{
        {"eligible", [](auto&, auto&) {}, std::nullopt},
        {"no result", [](auto& r, auto&) { r.reset(); }, S::no_selected_reference},
        {"frame at its budget", [](auto&, auto& s) { s.frame_lease.age_ms = 500; }, S::source_stale},
        {"another account", [](auto&, auto& s) { s.account_epoch = 4; }, S::scope_changed},
        {"made on a stale frame", [](auto& r, auto&) { r->frame_stale = true; }, S::scope_changed},
        {"no reference", [](auto& r, auto&) { r->with_reference = false; }, S::no_selected_reference},
        {"end before start", [](auto& r, auto&) { r->end_fraction = 0.1; }, S::invalid_model},
        {"nine windows", [](auto& r, auto&) { r->windows.resize(9, r->windows.back()); }, S::invalid_model},
        {"no window", [](auto& r, auto&) { r->windows.clear(); }, S::no_closed_observation},
        {"lap through the pits",
         [&](auto& r, auto&) {
             last(r).eligible = false;
             // The reason decides the outcome: an ineligible lap is refused for a pit visit, while
             // the last case, ineligible for coverage, still yields a partial delta.
             last(r).reason = ObjectiveReason::pit_visited;
         },
         S::observation_rejected},
        {"a delta of 604,801 s", [&](auto& r, auto&) { last(r).delta.value = 604801.0; }, S::observation_rejected},
        {"no delta", [&](auto& r, auto&) { last(r).delta = {}; }, S::observation_rejected},
        {"stretch not seen whole",
         [&](auto& r, auto&) {
             last(r).eligible = false;
             last(r).reason = ObjectiveReason::coverage_insufficient;
         },
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Result and scope are rebuilt for each case, so an edit cannot carry over into the next
        // one.
        std::optional<FrozenDeltaResult> r = result_with_window();
        FrozenReadoutScope s = fresh_scope();
        c.edit(r, s);
        const auto got = segment_delta(r, s);
        if (c.refusal) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->partial, c.partial) << c.name;
        // In these cases a partial delta keeps its value of 0.35 s but does not count towards the
        // criterion.
        EXPECT_EQ(got->criterion_eligible, !c.partial) << c.name;
        EXPECT_DOUBLE_EQ(got->delta.value, 0.35) << c.name;
        EXPECT_TRUE(got->official_validity_unknown) << c.name;
        EXPECT_EQ(got->semantic_map, S::semantic_map_unavailable) << c.name;
    }
}

TEST(FrozenReadouts, ObjectiveEvidenceOnlyWhenEveryCheckHolds) {
    const auto evidence = objective_evidence(result_with_window(), fresh_scope());
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->last_eligible_delta_s, 0.35);
    EXPECT_EQ(evidence->objective_revision, 2u);
    EXPECT_EQ(evidence->eligible_observations, 1u);

    struct Case {
        const char* name;
        std::function<void(FrozenDeltaResult&, FrozenReadoutScope&)> edit;
    };
    // Each entry breaks one condition of a pair that is accepted above, so a refusal can be put
    // down to that condition.
    const std::vector<Case> refused{
        {"a tolerance of 61 s", [](auto& r, auto&) { r.tolerance_s = 61.0; }},
        {"another objective revision", [](auto&, auto& s) { s.objective_revision = 3; }},
        {"session kind not known", [](auto&, auto& s) { s.session_kind_known = false; }},
        {"frame result expired", [](auto&, auto& s) { s.result_freshness.expired = true; }},
        {"more matching than eligible", [](auto& r, auto&) { r.matching = 2; }},
        {"no reference", [](auto& r, auto&) { r.with_reference = false; }},
    };
    for (const Case& c : refused) {
        FrozenDeltaResult r = result_with_window();
        FrozenReadoutScope s = fresh_scope();
        c.edit(r, s);
        EXPECT_FALSE(objective_evidence(r, s)) << c.name;
    }

    // No eligible window yet: the evidence is there, without a last delta.
    FrozenDeltaResult collecting = result_with_window();
    collecting.windows.back().eligible = false;
    collecting.eligible = 0;
    // The counts are lowered along with the window: leaving matching at 1 with eligible at 0 would
    // be refused as more matching than eligible.
    collecting.matching = 0;
    const auto early = objective_evidence(collecting, fresh_scope());
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->last_eligible_delta_s);
}

}  // namespace frozen_delta_test
}  // namespace zv::readout
