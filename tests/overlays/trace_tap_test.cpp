// The overlay trace tap's pieces: lease checks against scripted live states,
// the observation digest over a replayed kernel, the scene window's batch
// script and queue, and the two bookkeeping pieces.

#include "overlays/bridge/trace_tap.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::overlays {
namespace {

// A status that passes the whole context check. It serves both as the lease's snapshot and as the
// current live state, so a test can alter one side and know that this alone caused the refusal.
live::LiveStatusDto tap_status() {
    live::LiveStatusDto status = kernel::testing::replay_live_status(70);
    status.session->identity = live::SessionIdentityDto{
        .car = live::IdentityPart::known("iracing:car:12"),
        .variant = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published),
        .track = live::IdentityPart::known("iracing:track:34"),
        .layout = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published),
    };
    // Unknown continuity and limited coherence are each grounds for refusal, so both are set to
    // their good values here.
    status.quality.continuity_unknown = false;
    status.quality.coherence = live::GuardState::guard_verified;
    return status;
}

// The state a lease is checked against. lease() hands out the shared pointers held here, so a test
// can age a lease it already has by changing account, semantic or current afterwards. The lease's
// callback captures this fixture and must not outlive it.
struct TapLeaseChecks : ::testing::Test {
    // Starts at 3, the epoch lease() records; any other value means that the lease was taken under
    // another account epoch.
    std::shared_ptr<std::atomic<std::uint64_t>> account = std::make_shared<std::atomic<std::uint64_t>>(3);
    std::shared_ptr<live::ValidityToken> semantic = std::make_shared<live::ValidityToken>();
    live::LiveStatusDto current = tap_status();
    int busy_tries = 0;  // tries that find the live state held
    int tries = 0;

    TapLease lease() {
        TapLease out;
        out.snapshot = tap_status();
        out.account_epoch = account;
        out.lease_account_epoch = 3;
        out.semantic = semantic;
        // Answers nothing for the first busy_tries calls and then a copy of current. The counter
        // runs on across leases and checks, so a test that counts again has to reset it first.
        out.live_state = [this]() -> std::optional<live::LiveStatusDto> {
            ++tries;
            if (tries <= busy_tries) return std::nullopt;
            return current;
        };
        return out;
    }
};

// Each case edits the current state only, while the lease keeps the unedited snapshot, and names
// the status and reason word expected for that difference.
TEST_F(TapLeaseChecks, TheContextIsComparedInOrderWithItsReasonWord) {
    using Edit = void (*)(live::LiveStatusDto&);
    struct Case {
        const char* name;
        Edit edit;
        TapCheck expected;
    };
    const Case cases[] = {
        {"unchanged", [](live::LiveStatusDto&) {}, {}},
        {"not active", [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::stale; },
         {TapStatus::context_stale, "inactive"}},
        {"generation before identity",
         [](live::LiveStatusDto& s) {
             // Generation and car both differ, yet the reason must be "context" and not "session":
             // the generation is compared before the identity.
             s.generation = 2;
             s.session->identity.car = live::IdentityPart::known("iracing:car:99");
         },
         {TapStatus::context_stale, "context"}},
        {"simulator", [](live::LiveStatusDto& s) { s.selected_source = live::SimulatorKind::lmu; },
         {TapStatus::context_stale, "context"}},
        {"identity", [](live::LiveStatusDto& s) { s.session->identity.car = live::IdentityPart::known("iracing:car:99"); },
         {TapStatus::context_stale, "session"}},
        {"one identity not canonical",
         [](live::LiveStatusDto& s) { s.session->identity.layout = live::IdentityPart::known("1"); },
         {TapStatus::context_stale, "session"}},
        {"continuity", [](live::LiveStatusDto& s) { s.quality.continuity_unknown = true; },
         {TapStatus::context_stale, "continuity"}},
        {"coherence only", [](live::LiveStatusDto& s) { s.quality.coherence = live::GuardState::limited; },
         {TapStatus::context_stale, "coherence"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case so that edits do not add up.
        current = tap_status();
        c.edit(current);
        EXPECT_EQ(check_lease_context(lease()), c.expected);
    }

    // Both identities missing from their canonical form is no change of session.
    current = tap_status();
    current.session->identity.layout = live::IdentityPart::known("1");
    TapLease both = lease();
    both.snapshot.session->identity.layout = live::IdentityPart::known("1");
    EXPECT_EQ(check_lease_context(both), TapCheck{});
}

// Three busy answers are survived because the fourth try succeeds. With four busy answers the
// check gives up as live_busy, and the count of 4 shows that no fifth try is made.
TEST_F(TapLeaseChecks, ABusyLiveStateIsTriedFourTimes) {
    busy_tries = 3;
    EXPECT_EQ(check_lease_context(lease()), TapCheck{});
    EXPECT_EQ(tries, 4);
    tries = 0;
    busy_tries = 4;
    EXPECT_EQ(check_lease_context(lease()).status, TapStatus::live_busy);
    EXPECT_EQ(tries, 4);
}

// Failures are added from the last one checked to the first and mostly left in place, so each new
// reason word proves that its check comes before those already failing. The order shown is
// account, context, semantic lease, calculation.
TEST_F(TapLeaseChecks, TheLeaseCheckTakesAccountContextThenLeases) {
    auto published = std::make_shared<std::atomic<std::uint64_t>>(5);
    auto policy = std::make_shared<strategy::StrategyPolicy>();
    policy->revision = 5;
    bool alive = true;
    TapLease held = lease();
    // The calculation holds while the callback returns true and the published revision equals the
    // policy's, both 5 here.
    held.calculation = TapCalculation{[&](std::uint64_t, std::uint64_t) { return alive; },
                                      strategy::StrategyPolicyContents{policy, "d", std::nullopt, published}};
    EXPECT_EQ(check_tap_lease(held, 1, 2), TapCheck{});

    // Revision 6 against the policy's 5 ends the calculation although the callback still agrees.
    // Then 5 is restored and the callback alone refuses, so either one is enough.
    published->store(6);
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::lease_stale, "calculation"}));
    published->store(5);
    alive = false;
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::lease_stale, "calculation"}));

    semantic->invalidate();
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::lease_stale, "semanticLease"}));
    // A busy live state still has its leases checked.
    busy_tries = 100;
    // The live state cannot be read here, yet the answer is the failed lease and not live_busy.
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::lease_stale, "semanticLease"}));
    // tries is already above zero, so every later read succeeds at once.
    busy_tries = 0;
    current.generation = 9;
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::context_stale, "context"}));
    // The generation is still 9 at this point, so "account" in place of "context" shows that the
    // account is compared first.
    account->store(4);
    EXPECT_EQ(check_tap_lease(held, 1, 2), (TapCheck{TapStatus::context_stale, "account"}));
}

// Rebuilds by hand the text behind the digest and compares hashes, which pins the element order
// and the spacing as well as the values.
TEST_F(TapLeaseChecks, TheObservationDigestKeysTheRetainedLapsAndThePolicy) {
    test::FrameReplay replay;
    kernel::AnalysisKernel kernel(kernel::testing::replay_kernel());
    kernel::testing::replay_frames(kernel.state(), replay, 20 * 2 + 1);  // two closed laps
    std::vector<std::string> windows;
    // The digests are kept in the order the kernel returns them, since the expected text lists
    // them in that order.
    for (const kernel::SharedRetainedWindow& w : kernel::testing::replay_retained(kernel.state())) {
        windows.push_back(w->provenance_digest);
    }
    ASSERT_EQ(windows.size(), 2u);
    // Read from the kernel, as its value depends on the replay.
    const std::uint64_t observation_revision = kernel.state().observation.retained_revision;

    auto published = std::make_shared<std::atomic<std::uint64_t>>(5);
    auto policy = std::make_shared<strategy::StrategyPolicy>();
    policy->revision = 5;
    strategy::StrategyPolicyScope scope;
    scope.owner.account_epoch = 3;
    const strategy::StrategyPolicyContents copy{policy, "feed", scope, published};
    core::FakeClock clock;

    // A compact JSON array with the window digests nested inside it. It ends with the policy
    // revision 5, the text "feed" and the account epoch 3.
    const std::string expected_text = R"(["iracing",1,1,70,5,)" + std::to_string(observation_revision) + R"(,[")" +
                                      windows[0] + R"(",")" + windows[1] + R"("],5,"feed",3])";
    const auto digest = tap_observation_digest(5, lease(), published, copy, kernel, clock);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, core::sha256_hex(expected_text));

    // Another policy revision than the published one, or a stale context: none.
    EXPECT_FALSE(tap_observation_digest(4, lease(), published, copy, kernel, clock));
    // Only the live side moves to revision 2; the snapshot inside lease() keeps its own, so the
    // context is stale and no digest is given.
    current.context_revision = 2;
    EXPECT_FALSE(tap_observation_digest(5, lease(), published, copy, kernel, clock));
}

// The batch is JSON placed inside a JavaScript string literal, so it is escaped twice: the quote
// in a"b becomes \" in the JSON and \\\" in the script. The global is set to the last sample
// before any event goes out, so a listener handling the first sample can already read the newest.
// The outer braces keep b local, which lets the script run repeatedly in one page.
TEST(TraceBatchDelivery, TheScriptParsesTheBatchAndDispatchesEachSampleInOrder) {
    const std::vector<core::Json> samples = {core::Json{{"t", 1}}, core::Json{{"t", 2}, {"s", "a\"b"}}};
    EXPECT_EQ(overlay_trace_script(samples),
              R"({const b=JSON.parse("[{\"t\":1},{\"t\":2,\"s\":\"a\\\"b\"}]");)"
              R"(globalThis.__divuvedOverlayTrace=b[b.length-1];for(const x of b))"
              R"(globalThis.dispatchEvent(new CustomEvent('divuved-overlay-trace',{detail:x}));})");
}

// schedule() posts only while no delivery is pending. Sample 2 therefore needs no task of its own:
// the first task takes both. take() empties the queue and ends the pending state, without which
// neither of the later schedule() calls would reach its post.
TEST(TraceBatchDelivery, OneDeliveryTaskAtATime) {
    TraceBatchQueue queue;
    int posted = 0;
    const auto post = [&] {
        ++posted;
        return true;
    };
    queue.push(core::Json(1));
    EXPECT_TRUE(queue.schedule(post));
    queue.push(core::Json(2));
    EXPECT_FALSE(queue.schedule(post));
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(queue.take(), (std::vector<core::Json>{core::Json(1), core::Json(2)}));
    EXPECT_FALSE(queue.has_samples());
    // A post that fails leaves the next one free to go.
    EXPECT_FALSE(queue.schedule([] { return false; }));
    EXPECT_TRUE(queue.schedule(post));
    EXPECT_EQ(posted, 2);
}

// A repeat is judged by the payload text: "a" with record 2 is refused, and both the count and
// last_record stay as they were. The limit is inclusive, so a text of exactly kOverlayPayloadLimit
// passes and one character more does not. Once window_gone is set, even a new text is refused.
TEST(TapBookkeeping, PayloadHandOffDropsRepeatsLongAndStoppedOnes) {
    OverlaySinkHandOff sink;
    EXPECT_TRUE(sink.hand_off("a", core::Json(1)));
    EXPECT_FALSE(sink.hand_off("a", core::Json(2)));
    EXPECT_EQ(sink.handed, 1u);
    EXPECT_EQ(sink.last_record, core::Json(1));
    EXPECT_FALSE(sink.hand_off(std::string(kOverlayPayloadLimit + 1, 'x'), {}));
    EXPECT_TRUE(sink.hand_off(std::string(kOverlayPayloadLimit, 'x'), {}));
    sink.window_gone = true;
    EXPECT_FALSE(sink.hand_off("b", {}));
    EXPECT_EQ(sink.handed, 2u);
}

// The first sample becomes the running value; after that a tenth of the signed difference is
// added, cut towards zero. From 100, a sample of 200 adds 10 and gives 110; 105 would add -0.5,
// which is cut to 0; a sample of 0 adds -11 and gives 99. A sample of 0 is counted like the
// others.
TEST(TapBookkeeping, IntervalStatisticsMoveATenthTowardsEachSample) {
    IntervalStatistics stats;
    const std::pair<std::uint64_t, std::uint64_t> steps[] = {{100, 100}, {200, 110}, {105, 110}, {0, 99}, {99, 99}};
    for (const auto& [sample, running] : steps) {
        stats.add(sample);
        EXPECT_EQ(stats.running, running) << sample;
    }
    EXPECT_EQ(stats.largest, 200u);
    EXPECT_EQ(stats.count, 5u);
}

}  // namespace
}  // namespace zv::overlays
