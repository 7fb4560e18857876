// The live strategy policy commands through the command table: the caller
// and argument checks, the revision and live-context checks of a change, and
// the account scope the reply is built under.

#include "workspace/private_stores.hpp"
#include "strategy/strategy_policy.hpp"
#include "strategy/strategy_policy_commands.hpp"
#include "strategy/strategy_policy_fixture.hpp"
#include "app/app_state.hpp"
#include "app/live_host_start.hpp"
#include "app/orderly_quit.hpp"
#include "dispatch_call.hpp"
#include "fake_shell.hpp"
#include "live/frame_fixture.hpp"
#include "observation/live_service.hpp"
#include "support/eventually.hpp"
#include "support/scripted_live_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace zv::app {
namespace {

using testing::dispatch_and_wait;
using testing::FakeShell;

constexpr std::string_view kPolicyOwner = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

// A live host over a fresh database and a scripted source, with commands sent through the
// dispatcher. Tests build it up in steps: the bare host, then add_account, then sign_in, which
// needs the sync service that add_account creates.
struct PolicyHost {
    test::TempDir dir;
    FakeShell app;
    std::shared_ptr<test::ScriptedFactory> factory = std::make_shared<test::ScriptedFactory>();
    // The live host is given the address of this flag, so it has to be a member that outlives the
    // shutdown in the destructor.
    std::atomic<bool> owner_flag{false};
    std::shared_ptr<sync::SyncService> sync;
    // Declared after dir because its initialiser reads the folder's path; the reverse order of
    // destruction also closes this handle before the folder goes.
    std::expected<storage::LocalDatabase, storage::DatabaseOpenError> db = test::open_fresh_database(dir.path());

    PolicyHost() {
        // A fatal assertion cannot be used in a constructor, so a failed open is recorded here,
        // the host is built without a database, and add_account then stops on its own check.
        EXPECT_TRUE(db);
        LiveHostInputs in;
        in.data_folder = dir.path();
        in.source_factory = factory;
        in.live_owner_flag = &owner_flag;
        if (db) in.database = *db;
        build_live_host(app, app.services, std::move(in));
    }
    // Runs while every member is still alive, so the host is shut down before the flag, source and
    // database it was given are destroyed.
    ~PolicyHost() { run_shutdown_sequence(app, app.services); }

    // The application state with the backend connection and the workspace identity.
    void add_account(bool identity_available = true) {
        ASSERT_TRUE(db);
        auto state = std::make_shared<AppState>(*db);
        // Kept in the host as well as in the application state, so that sign_in changes the very
        // service the commands read.
        sync = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
            "https://backend.example", "key", *db,
            std::make_shared<core::SyncState>(core::async::Runtime::shared().executor()),
            core::async::Runtime::shared().blocking_executor()});
        state->sync_service = sync;
        app.services.app.place(state);
        auto workspace = std::make_shared<workspace::AnalysisWorkspace>();
        // When this is skipped the workspace is still placed but has no identity, which is a
        // different case from having no workspace at all.
        if (identity_available) workspace->identity.workspace = core::parse_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
        app.services.analysis.workspace.place(workspace);
    }
    void sign_in() {
        auto token = sync->backend.access_token.write();
        auto user = sync->user_id().write();
        *token = "token";
        *user = std::string(kPolicyOwner);
        // Raised while both write guards are held, so that a reader holding either lock cannot
        // meet the new token or user beside the old epoch. The epoch moves on each call, which
        // makes a second sign-in of the same user a change of account.
        ++sync->backend.account_epoch;
    }
    shell::Answer call(std::string command, std::string_view args, std::string window = "main") {
        return dispatch_and_wait(app, std::move(command), std::move(window), args);
    }
};

// A change request against what a reply showed.
std::string policy_change(const Json& seen, std::uint64_t expected_revision, const Json* policy = nullptr) {
    // Epoch and context are copied from the reply, while the revision is passed separately, so a
    // test can make one of them stale and leave the others valid.
    Json request{{"expectedAccountEpoch", seen["accountEpoch"]},
                 {"expectedPolicyRevision", expected_revision},
                 {"expectedContext", seen["context"]}};
    // Left out for a clear, which has nothing to store.
    if (policy != nullptr) request["policy"] = *policy;
    return Json{{"request", request}}.dump();
}

TEST(StrategyPolicyCommands, CallerArgumentsAndHost) {
    PolicyHost host;
    EXPECT_TRUE(host.app.services.live.strategy_policy.held());
    // Without the backend connection there is no account to keep a policy under.
    EXPECT_EQ(host.call("get_live_strategy_policy", "{}").value, Json("unavailable"));
    host.add_account();
    const Json seen = host.call("get_live_strategy_policy", "{}").value;
    const Json policy = strategy::strategy_policy_json(strategy::testing::valid_strategy_policy());
    const std::pair<const char*, std::string> calls[] = {
        {"get_live_strategy_policy", "{}"},
        {"apply_live_strategy_policy", policy_change(seen, 0, &policy)},
        {"clear_live_strategy_policy", policy_change(seen, 0)},
    };
    // The requests are well formed and the main window may send them, so the refusal comes from
    // the window label alone.
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(host.call(command, args, "divuved-overlay-scene").value, Json("permissionDenied"));
    }
    // Nothing ran: the revision did not move.
    EXPECT_EQ(host.call("get_live_strategy_policy", "{}").value["policyRevision"], 0);
    for (const char* command : {"apply_live_strategy_policy", "clear_live_strategy_policy"}) {
        SCOPED_TRACE(command);
        // The revision and the context are missing from the request. This is a failed answer whose
        // text names the argument, unlike the permissionDenied value above.
        const auto refused = host.call(command, R"({"request":{"expectedAccountEpoch":1}})");
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.value.get<std::string>().find("`request`"), std::string::npos) << refused.value;
    }
}

TEST(StrategyPolicyCommands, RepliesFollowTheAccountScope) {
    PolicyHost host;
    host.add_account();
    const auto signed_out = host.call("get_live_strategy_policy", "{}");
    ASSERT_TRUE(signed_out.ok) << signed_out.value;
    EXPECT_EQ(signed_out.value["status"], "ownerUnavailable");
    EXPECT_EQ(signed_out.value["retention"], "currentNativeContextMemoryOnly");
    EXPECT_EQ(signed_out.value["policyRevision"], 0);
    EXPECT_TRUE(signed_out.value["appliedPolicy"].is_null());
    // Without a policy the digest key is absent altogether, whereas appliedPolicy is present and
    // null; a reader of the reply has to handle both forms.
    EXPECT_FALSE(signed_out.value.contains("policyDigest"));

    host.sign_in();
    const auto signed_in = host.call("get_live_strategy_policy", "{}");
    ASSERT_TRUE(signed_in.ok) << signed_in.value;
    EXPECT_EQ(signed_in.value["status"], "missing");
    EXPECT_EQ(signed_in.value["accountEpoch"], host.sync->backend.account_epoch.load());

    // Without a workspace identity no account scope is usable.
    PolicyHost unidentified;
    unidentified.add_account(false);
    unidentified.sign_in();
    EXPECT_EQ(unidentified.call("get_live_strategy_policy", "{}").value["status"], "ownerUnavailable");
}

// Takes the refusals one at a time, keeping the rest of each request valid so that the reason
// given can be traced to a single stale part.
TEST(StrategyPolicyCommands, ChangesCheckRevisionContextAndLiveState) {
    PolicyHost host;
    host.add_account();
    host.sign_in();
    const Json seen = host.call("get_live_strategy_policy", "{}").value;
    {
        // Whoever holds the live runtime (a demand pass, a start) does not hide the published status.
        auto runtime = host.app.services.live.service.get()->runtime().lock();
        // The guard lives to the end of this block, so this read has to answer without taking the
        // runtime lock.
        const auto held = host.call("get_live_strategy_policy", "{}");
        ASSERT_TRUE(held.ok) << held.value;
        EXPECT_EQ(held.value["status"], "missing");
    }

    // Clearing an empty slot still moves the revision; the same request again is stale.
    const auto cleared = host.call("clear_live_strategy_policy", policy_change(seen, 0));
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(cleared.value["policyRevision"], 1);
    EXPECT_EQ(cleared.value["status"], "missing");
    // The request still expects revision 0 after the clear moved it to 1. A refusal is an ordinary
    // value with a reason, not a failed answer.
    EXPECT_EQ(host.call("clear_live_strategy_policy", policy_change(seen, 0)).value,
              (Json{{"rejected", "revisionChanged"}}));

    Json other_context = seen;
    other_context["context"]["contextRevision"] = seen["context"]["contextRevision"].get<std::uint64_t>() + 1;
    Json other_epoch = seen;
    // The sign-in above raised the epoch, so taking one off cannot wrap below zero.
    other_epoch["accountEpoch"] = seen["accountEpoch"].get<std::uint64_t>() - 1;
    for (const Json& stale : {other_context, other_epoch}) {
        // Revision 1 is the current one, so the revision check passes and the altered context or
        // epoch is what gets refused.
        EXPECT_EQ(host.call("clear_live_strategy_policy", policy_change(stale, 1)).value,
                  (Json{{"rejected", "scopeChanged"}}));
    }

    // No live session is observed here, so nothing can be applied.
    auto policy = strategy::testing::valid_strategy_policy();
    // One above the current revision 1, in the same way that the last test applies revision 1 over
    // 0; the missing live session is then the reason for the refusal.
    policy.revision = 2;
    const Json policy_json = strategy::strategy_policy_json(policy);
    EXPECT_EQ(host.call("apply_live_strategy_policy", policy_change(seen, 1, &policy_json)).value,
              (Json{{"rejected", "inactive"}}));
    // A refused change must leave the revision where it was.
    EXPECT_EQ(host.call("get_live_strategy_policy", "{}").value["policyRevision"], 1);
}

TEST(StrategyPolicyCommands, AStoredPolicyLeavesWhenTheAccountMoves) {
    PolicyHost host;
    host.add_account();
    host.sign_in();
    host.factory->iracing->push_frame(live::testing::lasting_iracing_frame());
    ASSERT_TRUE(host.call("set_live_enabled", R"({"enabled":true})").ok);
    // The session is picked up some time after live is enabled, and an apply before that would be
    // refused as inactive.
    ASSERT_TRUE(test::eventually(
        [&] { return host.call("get_live_snapshot", "{}").value["state"]["kind"] == "active"; }));

    // Read only once the session is active, since the change must carry the context of that
    // session.
    const Json seen = host.call("get_live_strategy_policy", "{}").value;
    const Json policy = strategy::strategy_policy_json(strategy::testing::valid_strategy_policy());  // revision 1
    const auto applied = host.call("apply_live_strategy_policy", policy_change(seen, 0, &policy));
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["status"], "applied");
    EXPECT_EQ(applied.value["policyRevision"], 1);
    EXPECT_EQ(applied.value["appliedPolicy"], policy);
    EXPECT_EQ(applied.value["identityComplete"], false);  // no variant or layout in an iRacing session
    EXPECT_EQ(applied.value["policyDigest"].get<std::string>().size(), 64u);
    // Repeating the request that has just succeeded is refused, because it expects revision 0 and
    // the apply moved it to 1; a request sent twice cannot be applied twice.
    EXPECT_EQ(host.call("apply_live_strategy_policy", policy_change(seen, 0, &policy)).value,
              (Json{{"rejected", "revisionChanged"}}));

    // Another sign-in: the policy, kept under the earlier account, goes at the next read.
    host.sign_in();
    const auto after = host.call("get_live_strategy_policy", "{}");
    ASSERT_TRUE(after.ok) << after.value;
    EXPECT_EQ(after.value["status"], "missing");
    // Dropping the policy counts as a change and moves the revision from 1 to 2, so a request
    // prepared against the old policy can no longer match.
    EXPECT_EQ(after.value["policyRevision"], 2);
    EXPECT_TRUE(after.value["appliedPolicy"].is_null());
}

}  // namespace
}  // namespace zv::app
