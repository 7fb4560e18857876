/*
 * Exercises the in-memory slot for one strategy policy at three levels: the slot operations called
 * directly, the JSON readers and writers, and the whole command run through a host of callbacks.
 * An apply is prepared and then stored; a read checks the scope again and drops a policy that no
 * longer matches. The policy revision ties the steps together: a request names the revision it
 * expects, and a store, clear or drop raises it by one. PolicyCommandRig numbers the frame reads,
 * so a test can change the epoch, frame or clock between two steps.
 */
#include "strategy/strategy_policy_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "strategy_policy_fixture.hpp"

namespace zv::strategy {
namespace {

using core::Json;
using testing::valid_strategy_policy;

// Workspace and owner are fixed and only the epoch varies, so two calls with the same epoch
// describe the same owner. Tests rely on that when they store with one call and read with another.
core::OwnerScope signed_in_scope(std::uint64_t epoch = 3) {
    return core::OwnerScope{
        .environment = "production",
        .workspace_id = *core::parse_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"),
        .account_epoch = epoch,
        .owner_id = core::parse_uuid("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"),
    };
}

// An active iRacing frame with a fresh telemetry lease and a canonical session.
live::LiveStatusDto active_policy_frame() {
    live::LiveStatusDto frame;
    frame.state = live::LiveState{live::LiveStateKind::active, {}};
    frame.generation = 4;
    frame.context_revision = 7;
    frame.revision = 120;
    frame.selected_source = core::SimulatorKind::iracing;
    frame.quality.continuity_unknown = false;
    frame.quality.coherence = live::GuardState::guard_verified;
    live::LiveSession session;
    session.sim = core::SimulatorKind::iracing;
    session.identity.car = live::IdentityPart::known("iracing:car:132");
    session.identity.track = live::IdentityPart::known("iracing:track:219");
    session.car = "Car";
    session.track = "Track";
    frame.session = session;
    live::FreshnessLease lease;
    lease.state = live::LeaseState::tracked;
    lease.age_ms = 20;
    lease.budget_ms = 500;
    frame.freshness = live::LiveFreshness{lease, lease, lease};
    return frame;
}

// Keeps the generation, context revision and session of the active frame, so a refusal on it is
// due to staleness and not to scope. The expired flag is set by hand to go with an age of 900 ms
// over the budget of 500.
live::LiveStatusDto stale_policy_frame() {
    live::LiveStatusDto frame = active_policy_frame();
    frame.state = live::LiveState{live::LiveStateKind::stale, {}};
    frame.freshness->telemetry.age_ms = 900;
    frame.freshness->telemetry.expired = true;
    return frame;
}

StrategyPolicyContext policy_context_of(const live::LiveStatusDto& frame) {
    return StrategyPolicyContext{frame.selected_source, frame.generation, frame.context_revision};
}

// The policy has to carry the revision it will have once stored: an apply that expects 0 brings a
// policy of revision 1. The context comes from the frame passed here, so a frame that changes
// afterwards no longer matches the request.
ApplyStrategyPolicyRequest policy_apply_request(std::uint64_t expected_revision, const live::LiveStatusDto& frame,
                                                std::uint64_t epoch = 3) {
    StrategyPolicy policy = valid_strategy_policy();
    policy.revision = expected_revision + 1;
    return ApplyStrategyPolicyRequest{epoch, expected_revision, policy_context_of(frame), policy};
}

ClearStrategyPolicyRequest policy_clear_request(std::uint64_t expected_revision, const live::LiveStatusDto& frame,
                                                std::uint64_t epoch = 3) {
    return ClearStrategyPolicyRequest{epoch, expected_revision, policy_context_of(frame)};
}

// The slot operations with the frame and scope of a command, apply = prepare then store.
std::expected<StrategyPolicyReply, StrategyPolicyRefusal> apply_policy_now(StrategyPolicySlot& slot,
                                                                           const live::LiveStatusDto& frame,
                                                                           const core::OwnerScope& owner,
                                                                           const ApplyStrategyPolicyRequest& request) {
    // Both steps see the same frame and owner here, so nothing can change between them. The
    // command tests further down cover a change between prepare and store.
    auto prepared = prepare_policy_apply(slot, frame, owner, request);
    if (!prepared) return std::unexpected(prepared.error());
    return store_policy(slot, frame, owner, *prepared);
}

TEST(StrategyPolicySlotTest, FirstApplyStoresRevisionOne) {
    StrategyPolicySlot slot;
    const auto frame = active_policy_frame();
    auto reply = apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame));
    ASSERT_TRUE(reply.has_value()) << strategy_policy_refusal_text(reply.error());
    EXPECT_EQ(reply->policy_revision, 1U);
    EXPECT_EQ(reply->status, StrategyPolicyStatus::applied);
    ASSERT_TRUE(reply->applied_policy);
    EXPECT_EQ(reply->applied_policy->revision, 1U);
    EXPECT_EQ(reply->policy_digest, core::sha256_hex(std::string_view(write_strategy_policy(*reply->applied_policy))));
    EXPECT_EQ(slot.published_revision()->load(), 1U);

    // The same request again finds the revision moved.
    auto again = apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), StrategyPolicyRefusal::revision_changed);

    // A policy revision that is not the expected one plus one.
    auto skipped = policy_apply_request(1, frame);
    // Expecting revision 1 is right at this point, so the request passes the revision check and
    // fails on its policy, which should carry 2.
    skipped.policy.revision = 3;
    auto refused = apply_policy_now(slot, frame, signed_in_scope(), skipped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StrategyPolicyRefusal::invalid_configuration);
    EXPECT_EQ(read_policy_slot(slot, frame, signed_in_scope())->policy_revision, 1U);
}

TEST(StrategyPolicySlotTest, ApplyRefusals) {
    struct Case {
        const char* name;
        std::function<void(ApplyStrategyPolicyRequest&, live::LiveStatusDto&, core::OwnerScope&)> change;
        StrategyPolicyRefusal refusal;
    };
    // The stale frame keeps its context, so the refusal is inactive and not scope_changed. A lease
    // whose age equals its budget, 500 of 500 ms, already counts as spent, even with an active
    // state and the expired flag unset. The last two cases leave the request alone and break the
    // session inside the frame.
    const std::vector<Case> cases = {
        {"signed out", [](auto&, auto&, core::OwnerScope& o) { o.owner_id.reset(); },
         StrategyPolicyRefusal::owner_unavailable},
        {"other account epoch", [](ApplyStrategyPolicyRequest& r, auto&, auto&) { r.expected_account_epoch = 2; },
         StrategyPolicyRefusal::scope_changed},
        {"other context", [](ApplyStrategyPolicyRequest& r, auto&, auto&) { r.expected_context.context_revision = 6; },
         StrategyPolicyRefusal::scope_changed},
        {"other simulator",
         [](ApplyStrategyPolicyRequest& r, auto&, auto&) { r.expected_context.sim = core::SimulatorKind::lmu; },
         StrategyPolicyRefusal::scope_changed},
        {"stale frame", [](auto&, live::LiveStatusDto& f, auto&) { f = stale_policy_frame(); },
         StrategyPolicyRefusal::inactive},
        {"active but lease at its budget",
         [](auto&, live::LiveStatusDto& f, auto&) { f.freshness->telemetry.age_ms = 500; },
         StrategyPolicyRefusal::inactive},
        {"invalid policy", [](ApplyStrategyPolicyRequest& r, auto&, auto&) { r.policy.maximum_stops = 40; },
         StrategyPolicyRefusal::invalid_configuration},
        {"non-canonical identity",
         [](auto&, live::LiveStatusDto& f, auto&) { f.session->identity.layout = live::IdentityPart::known("x"); },
         StrategyPolicyRefusal::scope_changed},
        {"session of another simulator",
         [](auto&, live::LiveStatusDto& f, auto&) { f.session->sim = core::SimulatorKind::lmu; },
         StrategyPolicyRefusal::scope_changed},
    };
    for (const Case& c : cases) {
        StrategyPolicySlot slot;
        live::LiveStatusDto frame = active_policy_frame();
        core::OwnerScope owner = signed_in_scope();
        // Built before the change is made, so a case that edits the frame does not alter the
        // request along with it.
        ApplyStrategyPolicyRequest request = policy_apply_request(0, frame);
        c.change(request, frame, owner);
        auto reply = apply_policy_now(slot, frame, owner, request);
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.refusal) << c.name << ": " << strategy_policy_refusal_text(reply.error());
        EXPECT_EQ(slot.published_revision()->load(), 0U) << c.name;
    }
}

TEST(StrategyPolicySlotTest, ClearRaisesTheRevisionEvenOnAnEmptySlot) {
    StrategyPolicySlot slot;
    const auto frame = stale_policy_frame();
    // A stale frame refuses an apply but accepts a clear, so a policy can still be removed once
    // the source has gone stale. Raising the revision from 0 to 1 on an empty slot makes requests
    // that expect 0 fail, as the next call shows.
    auto cleared = clear_policy_slot(slot, frame, signed_in_scope(), policy_clear_request(0, frame));
    ASSERT_TRUE(cleared.has_value()) << strategy_policy_refusal_text(cleared.error());
    EXPECT_EQ(cleared->policy_revision, 1U);
    EXPECT_EQ(cleared->status, StrategyPolicyStatus::missing);
    auto stale_revision = clear_policy_slot(slot, frame, signed_in_scope(), policy_clear_request(0, frame));
    ASSERT_FALSE(stale_revision.has_value());
    EXPECT_EQ(stale_revision.error(), StrategyPolicyRefusal::revision_changed);

    const auto active = active_policy_frame();
    // The clear used up revision 1, so this apply expects 1 and stores 2, and the clear after it
    // expects 2 and leaves 3. That clear names the context of the active frame but runs on the
    // stale one, which works because the two share a context.
    ASSERT_TRUE(apply_policy_now(slot, active, signed_in_scope(), policy_apply_request(1, active)).has_value());
    auto removed = clear_policy_slot(slot, stale_policy_frame(), signed_in_scope(), policy_clear_request(2, active));
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->policy_revision, 3U);
    EXPECT_FALSE(removed->applied_policy);
}

// The policy is bound to more than the generation and context revision it was stored under. A
// change of coherence, continuity, session record or account epoch is enough to drop it.
TEST(StrategyPolicySlotTest, ScopeChangeDropsThePolicyAtTheNextCheck) {
    struct Case {
        const char* name;
        std::function<void(live::LiveStatusDto&, core::OwnerScope&)> change;
    };
    const std::vector<Case> cases = {
        {"context revision", [](live::LiveStatusDto& f, auto&) { ++f.context_revision; }},
        {"coherence alone", [](live::LiveStatusDto& f, auto&) { f.quality.coherence = live::GuardState::limited; }},
        {"continuity", [](live::LiveStatusDto& f, auto&) { f.quality.continuity_unknown = true; }},
        {"session record", [](live::LiveStatusDto& f, auto&) { f.session->metadata_revision = 9; }},
        {"account epoch", [](auto&, core::OwnerScope& o) { o.account_epoch = 4; }},
    };
    for (const Case& c : cases) {
        StrategyPolicySlot slot;
        const auto frame = active_policy_frame();
        ASSERT_TRUE(apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame)).has_value());
        live::LiveStatusDto moved = frame;
        core::OwnerScope owner = signed_in_scope();
        c.change(moved, owner);
        // The read itself does the dropping. It succeeds, reports missing and raises the revision
        // from 1 to 2, so a request that still expects revision 1 is out of date.
        auto reply = read_policy_slot(slot, moved, owner);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->status, StrategyPolicyStatus::missing) << c.name;
        EXPECT_EQ(reply->policy_revision, 2U) << c.name;
        EXPECT_FALSE(reply->policy_digest.has_value()) << c.name;
    }
    // A stale frame of the same context keeps the policy, shown as "sourceStale".
    StrategyPolicySlot slot;
    const auto frame = active_policy_frame();
    ASSERT_TRUE(apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame)).has_value());
    auto stale = read_policy_slot(slot, stale_policy_frame(), signed_in_scope());
    EXPECT_EQ(stale->status, StrategyPolicyStatus::source_stale);
    EXPECT_EQ(stale->policy_revision, 1U);
}

TEST(StrategyPolicySlotTest, ReadersCopyGoesStaleWhenTheRevisionMoves) {
    StrategyPolicySlot slot;
    const auto frame = active_policy_frame();
    ASSERT_TRUE(apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame)).has_value());
    // The copy is checked without passing the slot, yet it goes stale when the slot changes. It
    // therefore has to lead to the slot's current revision as well as hold the contents it took.
    auto copy = slot.copy_contents();
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(is_policy_copy_current(*copy, frame, signed_in_scope()));
    live::LiveStatusDto limited = frame;
    limited.quality.coherence = live::GuardState::limited;
    EXPECT_FALSE(is_policy_copy_current(*copy, limited, signed_in_scope()));

    // The second apply moves the slot to revision 2 while the copy stays at 1. The same frame and
    // owner that passed before now fail, and a new copy passes.
    ASSERT_TRUE(apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(1, frame)).has_value());
    EXPECT_FALSE(is_policy_copy_current(*copy, frame, signed_in_scope()));
    EXPECT_TRUE(is_policy_copy_current(*slot.copy_contents(), frame, signed_in_scope()));
}

TEST(StrategyPolicySlotTest, OwnerUsability) {
    StrategyPolicySlot slot;
    const auto frame = active_policy_frame();
    struct Case {
        const char* name;
        core::OwnerScope owner;
        StrategyPolicyStatus status;
    };
    core::OwnerScope no_owner = signed_in_scope();
    no_owner.owner_id.reset();
    // From 2^53 on a double cannot tell neighbouring integers apart (2^53 + 1 rounds to 2^53), so
    // 2^53 - 1 is the last epoch that counts as usable and 2^53 is treated like a missing owner.
    // In a read this is a status and not an error.
    const std::vector<Case> cases = {
        {"no owner", no_owner, StrategyPolicyStatus::owner_unavailable},
        {"epoch 2^53", signed_in_scope(9007199254740992ULL), StrategyPolicyStatus::owner_unavailable},
        {"epoch 2^53 - 1", signed_in_scope(9007199254740991ULL), StrategyPolicyStatus::missing},
    };
    for (const Case& c : cases) {
        auto reply = read_policy_slot(slot, frame, c.owner);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_FALSE(reply->identity_complete) << c.name;
        EXPECT_FALSE(reply->applied_policy) << c.name;
    }
}

TEST(StrategyPolicyReplyJson, KeysInOrderWithAndWithoutAPolicy) {
    StrategyPolicySlot slot;
    const auto frame = active_policy_frame();
    auto empty = read_policy_slot(slot, frame, signed_in_scope());
    // The text is compared whole, so key order counts. With no policy, policyDigest is left out
    // altogether, while appliedPolicy is still written, as null.
    EXPECT_EQ(core::write_json(strategy_policy_reply_json(*empty)),
              R"({"schemaVersion":1,"context":{"sim":"iracing","generation":4,"contextRevision":7},)"
              R"("snapshotRevision":120,"accountEpoch":3,"policyRevision":0,)"
              R"("retention":"currentNativeContextMemoryOnly","identityComplete":false,"status":"missing",)"
              R"("appliedPolicy":null})");

    auto applied = apply_policy_now(slot, frame, signed_in_scope(), policy_apply_request(0, frame));
    const Json json = strategy_policy_reply_json(*applied);
    EXPECT_EQ(json.at("status"), "applied");
    EXPECT_EQ(json.at("policyDigest"), *applied->policy_digest);
    EXPECT_EQ(json.at("appliedPolicy"), strategy_policy_json(*applied->applied_policy));
    // An iRacing identity has no layout or variant, so it is never complete.
    EXPECT_EQ(json.at("identityComplete"), false);
}

TEST(StrategyPolicyRequests, ReadStrictly) {
    const auto frame = active_policy_frame();
    Json apply = {{"expectedAccountEpoch", 3},
                  {"expectedPolicyRevision", 0},
                  {"expectedContext", {{"sim", "iracing"}, {"generation", 4}, {"contextRevision", 7}}},
                  {"policy", strategy_policy_json(valid_strategy_policy())}};
    auto read = read_apply_strategy_policy_request(apply);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->expected_context, policy_context_of(frame));
    EXPECT_EQ(read->policy, valid_strategy_policy());

    // Each edit breaks one rule: an unknown key at the top or inside the context, a missing key, a
    // simulator name in the wrong case, a negative number for an unsigned field, a tank object
    // that cannot be read.
    const std::vector<std::function<void(Json&)>> refusals = {
        [](Json& j) { j["extra"] = true; },
        [](Json& j) { j.erase("expectedPolicyRevision"); },
        [](Json& j) { j["expectedContext"]["sim"] = "iRacing"; },
        [](Json& j) { j["expectedContext"]["tick"] = 1; },
        [](Json& j) { j["expectedAccountEpoch"] = -1; },
        [](Json& j) {
            j["policy"]["tank"] = Json{{"kind", "full"}};
        },
    };
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        Json j = apply;
        refusals[i](j);
        EXPECT_FALSE(read_apply_strategy_policy_request(j).has_value()) << i;
    }
    // Without the policy the apply request becomes a valid clear request. With it the clear reader
    // refuses, since policy is then an extra key.
    Json clear = apply;
    clear.erase("policy");
    EXPECT_TRUE(read_clear_strategy_policy_request(clear).has_value());
    EXPECT_FALSE(read_clear_strategy_policy_request(apply).has_value());
}

// ---- the command procedure ----

struct PolicyCommandRig {
    core::FakeClock clock;
    std::shared_ptr<StrategyPolicySlot> slot = std::make_shared<StrategyPolicySlot>();
    std::optional<live::LiveStatusDto> frame = active_policy_frame();
    // Read by both resolve and the account_epoch callback, so changing it in before_read moves the
    // account on while a command is under way.
    std::uint64_t epoch = 3;
    int frame_reads = 0;
    // Runs before the frame read of that number (1-based).
    std::function<void(int)> before_read;
    // A member, so that a test can replace it. The lambda holds this, so a rig must not be copied
    // or moved: the copy would still read the epoch of the first one.
    std::function<std::optional<core::OwnerScope>()> resolve = [this] { return signed_in_scope(epoch); };

    // The callbacks read the rig's members when they are called, so changes made during a command
    // take effect. They point into the rig, which must outlive the host.
    StrategyPolicyHost host() {
        return StrategyPolicyHost{
            .slot = slot,
            .read_live_frame =
                [this] {
                    // Counted before the hook runs, and the frame is returned after it, so a
                    // change made at read n already shows in the frame of read n.
                    ++frame_reads;
                    if (before_read) before_read(frame_reads);
                    return frame;
                },
            .resolve_owner_scope = [this] { return resolve(); },
            .account_epoch = [this] { return epoch; },
            .clock = &clock,
        };
    }
    StrategyPolicyCommandResult run(const StrategyPolicyOperation& op, std::string_view window = "main") {
        // The host is new for each run, but the slot, the clock and the frame_reads count go on
        // from the run before. Read numbers in before_read therefore fit only the first command of
        // a rig.
        return run_strategy_policy_command(host(), window, op);
    }
};

StrategyPolicyFailure command_failure(StrategyPolicyCommandError e) { return StrategyPolicyFailure(e); }
StrategyPolicyFailure slot_refusal(StrategyPolicyRefusal r) { return StrategyPolicyFailure(r); }

TEST(StrategyPolicyCommand, ApplyGetClear) {
    PolicyCommandRig rig;
    auto applied = rig.run(policy_apply_request(0, *rig.frame));
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->status, StrategyPolicyStatus::applied);
    // An apply reads the frame before the prepare step, before the store, and once more to check
    // after it. The tests below use these numbers to place a change between two steps, so another
    // read in the procedure would shift them.
    EXPECT_EQ(rig.frame_reads, 3);
    auto got = rig.run(GetStrategyPolicy{});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->policy_revision, 1U);
    EXPECT_EQ(got->policy_digest, applied->policy_digest);
    auto cleared = rig.run(policy_clear_request(1, *rig.frame));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->status, StrategyPolicyStatus::missing);
    EXPECT_EQ(cleared->policy_revision, 2U);
}

TEST(StrategyPolicyCommand, Failures) {
    {
        PolicyCommandRig rig;
        // The window is checked first: for a refused one no frame is read.
        EXPECT_EQ(rig.run(GetStrategyPolicy{}, "divuved-overlay-scene").error(),
                  command_failure(StrategyPolicyCommandError::permission_denied));
        EXPECT_EQ(rig.frame_reads, 0);
    }
    {
        PolicyCommandRig rig;
        rig.frame.reset();
        EXPECT_EQ(rig.run(GetStrategyPolicy{}).error(), command_failure(StrategyPolicyCommandError::unavailable));
    }
    {
        PolicyCommandRig rig;
        // An account that could not be resolved is reported as deadline, the same failure as
        // running out of time.
        rig.resolve = [] { return std::optional<core::OwnerScope>{}; };
        EXPECT_EQ(rig.run(GetStrategyPolicy{}).error(), command_failure(StrategyPolicyCommandError::deadline));
    }
    {
        // Resolving the account used the whole budget.
        PolicyCommandRig rig;
        rig.resolve = [&rig] {
            rig.clock.advance(std::chrono::seconds(2));
            return std::optional<core::OwnerScope>(signed_in_scope());
        };
        EXPECT_EQ(rig.run(GetStrategyPolicy{}).error(), command_failure(StrategyPolicyCommandError::deadline));
    }
    {
        // The budget runs out between the operation and the check read.
        PolicyCommandRig rig;
        rig.before_read = [&rig](int n) {
            // By the third read the store has run, so deadline does not tell the caller that
            // nothing was stored.
            if (n == 3) rig.clock.advance(std::chrono::milliseconds(2500));
        };
        EXPECT_EQ(rig.run(policy_apply_request(0, *rig.frame)).error(),
                  command_failure(StrategyPolicyCommandError::deadline));
    }
    {
        PolicyCommandRig rig;
        rig.frame = stale_policy_frame();
        EXPECT_EQ(rig.run(policy_apply_request(0, *rig.frame)).error(), slot_refusal(StrategyPolicyRefusal::inactive));
        // The same rig is used again: the refused apply left the revision at 0, and the clear,
        // which accepts a stale frame, raises it to 1.
        auto cleared = rig.run(policy_clear_request(0, *rig.frame));
        ASSERT_TRUE(cleared.has_value());
        EXPECT_EQ(cleared->policy_revision, 1U);
    }
}

TEST(StrategyPolicyCommand, EpochMovingAfterTheStoreDropsThePolicyAgain) {
    PolicyCommandRig rig;
    rig.before_read = [&rig](int n) {
        // The request names epoch 3, which the account still has at the first two reads. The
        // change comes after the store, so the policy is in the slot when the check finds an owner
        // of epoch 4.
        if (n == 3) rig.epoch = 4;
    };
    auto result = rig.run(policy_apply_request(0, *rig.frame));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_failure(StrategyPolicyCommandError::scope_changed));
    // Stored (revision 1), then dropped by the check read's scope check (revision 2).
    EXPECT_EQ(rig.slot->published_revision()->load(), 2U);
    auto contents = rig.slot->copy_contents();
    ASSERT_TRUE(contents.has_value());
    EXPECT_FALSE(contents->policy);
}

TEST(StrategyPolicyCommand, EpochMovingBeforeTheStoreStoresNothing) {
    PolicyCommandRig rig;
    rig.before_read = [&rig](int n) {
        // One read earlier than in the test above: the apply was prepared for epoch 3, and the
        // account has moved on before the store. The revision stays at 0, so there was nothing to
        // drop either.
        if (n == 2) rig.epoch = 4;
    };
    auto result = rig.run(policy_apply_request(0, *rig.frame));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_failure(StrategyPolicyCommandError::scope_changed));
    EXPECT_EQ(rig.slot->published_revision()->load(), 0U);
}

TEST(StrategyPolicyCommand, ContextMovingBeforeTheCheckReadIsScopeChanged) {
    PolicyCommandRig rig;
    rig.before_read = [&rig](int n) {
        // The request was built from the old context, and the change stays in the rig's frame, so
        // the last check sees context revision 8 where the request named 7.
        if (n == 3) rig.frame->context_revision += 1;
    };
    auto result = rig.run(policy_apply_request(0, *rig.frame));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_failure(StrategyPolicyCommandError::scope_changed));
}

TEST(StrategyPolicyCommand, FailureJson) {
    // A command error is written as a bare string and a slot refusal as an object with the key
    // rejected, so a reader can tell the two apart by the JSON type.
    EXPECT_EQ(strategy_policy_failure_json(command_failure(StrategyPolicyCommandError::permission_denied)),
              Json("permissionDenied"));
    EXPECT_EQ(strategy_policy_failure_json(slot_refusal(StrategyPolicyRefusal::revision_changed)),
              (Json{{"rejected", "revisionChanged"}}));
}

}  // namespace
}  // namespace zv::strategy
