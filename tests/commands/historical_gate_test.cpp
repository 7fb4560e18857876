/*
 * Drives the gate that historical commands pass through, using a signed-in service, a fake clock
 * and a registry of request ids. A command is first checked for window, fields and scope, then its
 * id is registered, and then its work runs in a race with a cancel, a deadline and an account
 * switch. Cancels enter by a separate call and meet the command through the shared registry, so
 * either may come first. The tests count how often the work ran to tell a refusal from an
 * interrupted run. The last test covers the JSON form of errors and the set of known codes.
 */
#include "commands/historical/historical_gate.hpp"

#include "core/clock.hpp"
#include "sync/account/auth.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using Kind = telemetry::HostFailureKind;

constexpr const char* kGateWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kGateRequest = "3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f";
constexpr const char* kGateOtherUser = "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d";

// Each test gets its own fixture, so ids and run counts do not carry over. The work lambdas keep a
// pointer to the fixture, which must therefore outlive every command started from it.
class HistoricalGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{core::parse_uuid(kGateWorkspace)});
        // clock_ is handed to the registry alone, so advancing it moves both the grace of ended
        // ids and the deadline of running work.
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    }

    workspace::PageScopeInput scope_input() {
        // The scope is read live at each call, so a command built after a sign-in carries the new
        // epoch. The owner id is dereferenced below, so an account must be signed in.
        const auto live = harness_.run(sync::current_owner_scope(*harness_.service, *core::parse_uuid(kGateWorkspace)));
        return {.owner_id = live.owner_id->to_string(),
                .environment = live.environment,
                .workspace_id = kGateWorkspace,
                .account_epoch = live.account_epoch};
    }

    HistoricalServices services() { return {.sync = harness_.service, .index = index_, .registry = registry_}; }

    // A command whose work counts its runs and answers {"ran": true}, or
    // first waits until `release_` is raised (and the race may end it).
    HistoricalCommand command(std::string request_id = kGateRequest, std::string window = "main") {
        return HistoricalCommand{
            .window_label = std::move(window),
            .scope = scope_input(),
            .request_id = std::move(request_id),
            .further_ids = {},
            .checks = {},
            .work = [this](HistoricalWork) -> core::async::Task<HistoricalAnswer> {
                // The run is counted before the wait, so wait_for_runs can see that the work has
                // begun. The short sleeps in the loop suspend the coroutine, which gives the race
                // a chance to end it while hold_ is set.
                ++runs_;
                while (hold_ && !release_) co_await core::async::sleep_for(std::chrono::milliseconds{2});
                co_return core::Json{{"ran", true}};
            }};
    }

    HistoricalAnswer run(HistoricalCommand c) { return harness_.run(run_historical_command(services(), std::move(c))); }
    // Returns at once with a future, for tests that must act while the command is still running;
    // run() instead blocks for the answer.
    std::future<HistoricalAnswer> start(HistoricalCommand c) {
        return harness_.start(run_historical_command(services(), std::move(c)));
    }
    // Goes through the same registry as the commands, so a cancel is recorded even when no command
    // with that id is running. Without a scope argument the current one is used.
    std::expected<void, Kind> cancel(std::string request_id = kGateRequest, std::string window = "main",
                                     std::optional<workspace::PageScopeInput> scope = std::nullopt) {
        return harness_.run(admit_scoped_request(harness_.service, index_->identity, registry_, std::move(window),
                                                 std::move(request_id), scope ? *scope : scope_input()));
    }
    void wait_for_runs(int n) {
        // Polls for about two seconds at least before giving up. A failed assertion here ends this
        // helper only, not the test that called it.
        for (int i = 0; i < 2'000 && runs_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
        ASSERT_GE(runs_.load(), n);
    }

    core::FakeClock clock_;
    sync::testing::ServiceHarness harness_;
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
    // Atomic because the work runs on the harness's side while the test thread polls the count and
    // raises the flags.
    std::atomic<int> runs_{0};
    std::atomic<bool> hold_{false};
    std::atomic<bool> release_{false};
};

TEST_F(HistoricalGateTest, RefusalsComeInTheFramesOrderBeforeAnyWork) {
    struct Case {
        const char* name;
        std::function<void(HistoricalCommand&)> change;
        Kind failure;
    };
    const std::vector<Case> cases = {
        // The window decides before a malformed field is looked at.
        {"overlay window with a bad id", [](auto& c) { c.window_label = "overlay"; c.request_id = "x"; },
         Kind::permission_denied},
        {"own checks before the scope",
         [](auto& c) {
             c.scope.workspace_id = "nope";
             c.checks = [] { return std::expected<void, Kind>(std::unexpected(Kind::invalid_data)); };
         },
         Kind::invalid_data},
        {"upper-case request id", [](auto& c) { c.request_id = "3D2C1B0A-9F8E-4D7C-A6B5-4A3B2C1D0E0F"; },
         Kind::invalid_data},
        {"braced request id", [](auto& c) { c.request_id = "{3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f}"; },
         Kind::invalid_data},
        {"request id of version 9", [](auto& c) { c.request_id = "3d2c1b0a-9f8e-9d7c-a6b5-4a3b2c1d0e0f"; },
         Kind::invalid_data},
        {"nil request id", [](auto& c) { c.request_id = "00000000-0000-0000-0000-000000000000"; },
         Kind::invalid_data},
        {"further id without hyphens", [](auto& c) { c.further_ids = {"3d2c1b0a9f8e4d7ca6b54a3b2c1d0e0f"}; },
         Kind::invalid_data},
        {"scope of an earlier sign-in", [](auto& c) { c.scope.account_epoch -= 1; }, Kind::scope_changed},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has an id of its own, ending in 10 to 17, because an id already used is
        // refused for a while. Starting at 10 keeps the suffix at two digits and the id at 36
        // characters.
        auto cmd = command("3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e" + std::to_string(10 + n++));
        c.change(cmd);
        EXPECT_EQ(run(std::move(cmd)).error(), c.failure) << c.name;
        EXPECT_EQ(runs_.load(), 0) << c.name;
    }
    // The scope still names a valid workspace; only the host's own identity is empty, and that
    // alone stops the command.
    index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    EXPECT_EQ(run(command()).error(), Kind::workspace_unavailable);
    EXPECT_EQ(runs_.load(), 0);
    // Refused commands leave no registration behind.
    EXPECT_EQ(registry_->active_count(), 0U);
}

TEST_F(HistoricalGateTest, ACancelBeforeTheReadIsNotLostAndTheIdIsFreeAfterItsGrace) {
    ASSERT_TRUE(cancel());
    EXPECT_EQ(run(command()).error(), Kind::cancelled);
    EXPECT_EQ(runs_.load(), 0);
    // The cancelled id is held for a grace period, which 61 seconds outlast. Without this step the
    // next run would be refused as well.
    clock_.advance(std::chrono::seconds{61});
    ASSERT_TRUE(run(command()));
    // Reused at once after it ended: refused until its grace has passed.
    EXPECT_EQ(run(command()).error(), Kind::cancelled);
    // One run in total: the first and the last command were refused before their work.
    EXPECT_EQ(runs_.load(), 1);
}

TEST_F(HistoricalGateTest, ACancelEndsARunningReadAndAnotherScopesCancelLeavesItAlone) {
    hold_ = true;
    auto pending = start(command());
    wait_for_runs(1);
    // One epoch behind the live scope, as a page left over from an earlier sign-in would send it.
    auto stale = scope_input();
    stale.account_epoch -= 1;
    EXPECT_EQ(cancel(kGateRequest, "main", stale).error(), Kind::scope_changed);
    EXPECT_EQ(cancel(kGateRequest, "overlay").error(), Kind::permission_denied);
    // The work is still waiting after both refused cancels, so neither of them reached it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    ASSERT_TRUE(cancel());
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), Kind::cancelled);
    EXPECT_TRUE(cancel());  // a second cancel of the ended id is also recorded
    // Lets the waiting loop finish should the work still be alive.
    release_ = true;
}

TEST_F(HistoricalGateTest, AnAccountSwitchOrTheDeadlineEndsTheWork) {
    hold_ = true;
    auto switched = start(command());
    wait_for_runs(1);
    harness_.sign_in(sync::testing::kToken, kGateOtherUser);
    ASSERT_EQ(switched.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(switched.get().error(), Kind::scope_changed);

    // Built after the switch, so its scope belongs to the new user. The count runs on from the
    // first command, hence the wait for two runs.
    auto late = start(command("3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e01"));
    wait_for_runs(2);
    // The clock moves only once the work has begun; advanced earlier, it would not use up this
    // command's time.
    clock_.advance(std::chrono::seconds{8});
    ASSERT_EQ(late.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(late.get().error(), Kind::deadline);
    release_ = true;
    EXPECT_EQ(registry_->active_count(), 0U);
}

TEST_F(HistoricalGateTest, EndsMetInOneWakeUpAreSettledCancelThenDeadlineThenAccount) {
    struct Case {
        const char* name;
        bool cancel, late, switch_account;
        Kind failure;
    };
    const std::vector<Case> cases = {
        {"all three", true, true, true, Kind::cancelled},
        {"deadline and switch", false, true, true, Kind::deadline},
        {"switch alone", false, false, true, Kind::scope_changed},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh sign-in for each case, so the command starts from the current epoch after the
        // previous case has raised it.
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        auto cmd = command("3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e" + std::to_string(20 + n++));
        // The work answers in the very step that raised the ends.
        cmd.work = [this, c](HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
            // The ends are raised inside the work, which then answers without suspending, so they
            // are met together with a finished answer. For "deadline and switch" the clock gains
            // nine seconds and the epoch one, and the deadline wins. The answer itself is
            // discarded in each case.
            if (c.cancel) work.budget.cancel.cancel();
            if (c.late) clock_.advance(std::chrono::seconds{9});
            // The user stays the same; a changed epoch alone counts as an account switch.
            if (c.switch_account) ++harness_.service->backend.account_epoch;
            co_return core::Json{{"ran", true}};
        };
        EXPECT_EQ(run(std::move(cmd)).error(), c.failure) << c.name;
    }
}

TEST(HistoricalCommandErrors, ActionErrorFormAndKnownCodes) {
    // The flag decides the outcome: false says the action was not applied, true that this is
    // uncertain.
    EXPECT_EQ(historical_command_error_json(new_historical_command_error(Kind::scope_changed, false)),
              (core::Json{{"error", "scopeChanged"}, {"outcome", "notApplied"}}));
    EXPECT_EQ(historical_command_error_json(new_historical_command_error(Kind::unavailable, true)),
              (core::Json{{"error", "unavailable"}, {"outcome", "uncertain"}}));
    for (const char* code : {"busy", "denied", "conflict", "tooLarge", "deadline", "cancelled", "invalidData",
                             "unavailable", "authRequired", "resetPending", "contentChanged", "resourceMissing"}) {
        EXPECT_TRUE(is_known_action_error_code(code)) << code;
    }
    // The match is exact and case-sensitive. scopeChanged is not in this set, although the error
    // form above writes it.
    for (const char* code : {"scopeChanged", "permissionDenied", "Busy", "", "resource_missing"}) {
        EXPECT_FALSE(is_known_action_error_code(code)) << code;
    }
}

}  // namespace
}  // namespace zv::commands
