// The sync service's small operations: Retry-After, interruption cool-downs,
// the "backend not ready" ladder, server pauses bound to the account epoch,
// the scope-change wait, the token read against its pins, the auth-scope
// confirmation, the account's read-write locks and the owner scope read under them.

#include "sync/service.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "sync/account/auth.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
namespace e = sync_errors;

// Holds the reader to plain decimal seconds with blanks around them trimmed. Dates, fractions,
// signs without digits and stray bytes give no value, not a partial one.
TEST(ParseRetryAfter, OnlyAnOptionalPlusAndDigits) {
    // The 20-digit value ending in 615 is the largest a 64-bit counter can hold and is accepted;
    // one more is refused instead of wrapping to 0.
    const struct {
        std::optional<std::string> value;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"120", 120},
        {" +30 ", 30},
        {"\t7\t", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {std::nullopt, std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.5", std::nullopt},
        {"++5", std::nullopt},
        {"1 2", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"12\x80", std::nullopt},
        {"12\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        HeaderList headers{{"Content-Type", "text/plain"}};
        // A row without a value adds no header at all, which differs from the row with an empty
        // string. The Content-Type entry in front means the reader has to search the list.
        if (c.value) headers.emplace_back("retry-after", *c.value);
        EXPECT_EQ(parse_retry_after(headers), c.seconds) << c.value.value_or("<absent>");
    }
}

// The count is kept per lap and grows with each call, so the order of the expected values is the
// order of the interruptions.
TEST(LapInterruptions, CoolDownFromTheThirdInARowUpToFiveMinutes) {
    ServiceHarness harness;
    auto& service = *harness.service;
    // Two interruptions are free, then the wait doubles from 60 seconds: 60, 120, 240. The next
    // doubling would be 480 and is held at 300 from there on.
    const std::optional<std::uint64_t> expected[] = {std::nullopt, std::nullopt, 60, 120, 240, 300, 300, 300};
    for (const auto& cooldown : expected) EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), cooldown);
    // Another lap counts on its own; clearing starts the lap again.
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-2"), std::nullopt);
    // Clearing puts the count back to zero, so the lap again gets two free interruptions before
    // the 60 seconds return.
    clear_lap_interruptions(service.uploads, "lap-1");
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), std::nullopt);
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), std::nullopt);
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), 60u);
}

// Shows that a table whose holder failed is treated as giving no answer, and the failure does not
// spread to the caller.
TEST(LapInterruptions, PoisonedTableGivesNoCoolDown) {
    ServiceHarness harness;
    auto& service = *harness.service;
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), std::nullopt);
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), std::nullopt);
    try {
        // The guard must still be alive when the exception is thrown, because releasing it during
        // unwinding is what marks the table as poisoned.
        auto table = service.uploads.lap_interruptions.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // This is the third interruption in a row, which would otherwise give 60 seconds.
    EXPECT_EQ(note_lap_interruption(service.uploads, "lap-1"), std::nullopt);
}

// Checks the growing wait together with its two caps, and that each answer also withdraws the time
// at which the backend was thought ready.
TEST(BackendNotReady, EachRepeatedAnswerWaitsLongerUpToTheCaps) {
    // The ladder doubles from 60 to 480 and stops at 900 instead of 960. A longer wait named by
    // the server wins, so 2000 stays 2000, but nothing exceeds 3600.
    const struct {
        std::uint64_t server_wait;
        std::vector<std::uint64_t> waits;
    } cases[] = {
        {5, {60, 120, 240, 480, 900, 900}},
        {2000, {2000, 2000}},
        {10000, {3600}},
    };
    for (const auto& c : cases) {
        // A new service for each row starts the count of repeated answers at zero.
        ServiceHarness harness;
        auto& service = *harness.service;
        for (const auto wait : c.waits) {
            *service.backend.backend_ready_at.lock() = core::MonotonicTime{} + 1h;
            EXPECT_EQ(escalate_backend_not_ready(service.backend, e::BackendNotReady{c.server_wait}),
                      SyncError(e::BackendNotReady{wait}))
                << c.server_wait;
            // The time is set again before each call, so this proves that every step of the ladder
            // clears it, not just the first.
            EXPECT_FALSE(service.backend.backend_ready_at.lock()->has_value());
        }
    }
}

// Only a "not ready" answer may climb the ladder. A rate limit must leave the count and the ready
// time alone, or it would lengthen later waits.
TEST(BackendNotReady, OtherErrorsPassUnchangedAndCountNothing) {
    ServiceHarness harness;
    auto& service = *harness.service;
    *service.backend.backend_ready_at.lock() = core::MonotonicTime{} + 1h;
    EXPECT_EQ(escalate_backend_not_ready(service.backend, e::RateLimited{30}), SyncError(e::RateLimited{30}));
    EXPECT_EQ(service.backend.backend_not_ready_count.load(), 0u);
    EXPECT_TRUE(service.backend.backend_ready_at.lock()->has_value());
}

// A pause belongs to the account whose task received it. The fake clock stands still unless
// advanced, so the expiry can be compared exactly.
TEST(ServerPause, DroppedWhenTheTaskStartedUnderAnEarlierAccount) {
    core::FakeClock clock;
    ServiceHarness harness("http://127.0.0.1:1", "key", &clock);
    auto& service = *harness.service;
    // Read before the sign-in below, which moves the generation on and leaves this value out of
    // date.
    const std::uint64_t started_under = service.backend.sign_in_generation.load();
    harness.sign_in("token", "user");

    record_server_pause(service.backend, 30, ServerPauseReason::rate_limited, started_under);
    EXPECT_FALSE(service.backend.server_pause.lock()->has_value());

    // The current account's task, and a task without a pin, record it; the latest wins.
    record_server_pause(service.backend, 30, ServerPauseReason::rate_limited,
                        service.backend.sign_in_generation.load());
    // Without a pin there is nothing to compare, so the pause is recorded. It replaces the earlier
    // one although 10 seconds is shorter than 30: the latest wins, not the longest.
    record_server_pause(service.backend, 10, ServerPauseReason::uploads_draining, std::nullopt);
    EXPECT_EQ(*service.backend.server_pause.lock(),
              (ServerPause{clock.monotonic_now() + 10s, ServerPauseReason::uploads_draining}));

    *service.uploads.backfill_hold.lock() = BackfillHold{clock.monotonic_now() + 5s, clock.wall_now()};
    // One call clears both the general pause and the hold on backfill, which live in different
    // parts of the service.
    clear_server_holds(service.backend, service.uploads);
    EXPECT_FALSE(service.backend.server_pause.lock()->has_value());
    EXPECT_FALSE(service.uploads.backfill_hold.lock()->has_value());
}

// Whether a hold is active is worked out on reading from the monotonic time passed in; nothing
// removes it when it runs out.
TEST(BackfillHold, ActiveOnlyWhileItsExpiryLiesAhead) {
    core::FakeClock clock;
    ServiceHarness harness("http://127.0.0.1:1", "key", &clock);
    auto& service = *harness.service;
    EXPECT_EQ(active_backfill_hold(service.uploads, service.backend.clock.monotonic_now()), std::nullopt);
    // The wall-clock stamp lies a day in the past while the expiry is 5 seconds ahead, so a check
    // that used the wrong clock would fail here.
    const BackfillHold hold{clock.monotonic_now() + 5s, clock.wall_now() - 24h};
    *service.uploads.backfill_hold.lock() = hold;
    EXPECT_EQ(active_backfill_hold(service.uploads, service.backend.clock.monotonic_now()), hold);
    // Moves to exactly the expiry, where the hold has already ended: active means strictly before
    // it.
    clock.advance(5s);
    EXPECT_EQ(active_backfill_hold(service.uploads, service.backend.clock.monotonic_now()), std::nullopt);
    EXPECT_EQ(*service.uploads.backfill_hold.lock(), hold);  // left in place
}

// The words are compared literally, and `none` shares the text of a rate limit.
TEST(ServerPauseReasonText, NoReasonReadsAsRateLimited) {
    EXPECT_EQ(server_pause_reason_text(ServerPauseReason::rate_limited), "rate_limited");
    EXPECT_EQ(server_pause_reason_text(ServerPauseReason::uploads_draining), "uploads_draining");
    EXPECT_EQ(server_pause_reason_text(ServerPauseReason::backend_unavailable), "backend_unavailable");
    EXPECT_EQ(server_pause_reason_text(ServerPauseReason::none), "rate_limited");
}

// The waiter compares the account epoch with the value it was given. Being woken is only a reason
// to look again, so a notification alone must not finish it.
TEST(ScopeChangeWait, CompletesOnlyWhenTheAccountEpochMoves) {
    ServiceHarness harness;
    auto& service = *harness.service;
    // Taken before the sign-in, so the first wait starts with an epoch that has already passed.
    const std::uint64_t seen = service.backend.account_epoch.load();
    harness.sign_in("token", "user");
    harness.run(wait_for_scope_change(service.backend, seen));  // already stale: at once

    {
        auto waiting = harness.start(wait_for_scope_change(service.backend, service.backend.account_epoch.load()));
        // A wake-up without an advance (another waiter's business) is not a change,
        // and neither is a sign-in generation moving on its own.
        service.backend.account_change_notify.notify_all();
        // Generation and epoch are separate counters, and the wait follows the epoch alone.
        ++service.backend.sign_in_generation;
        // Still waiting after 50 ms although it was notified, since the epoch has not moved.
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        // The drop of a refused token moves the epoch alone and wakes everybody.
        ++service.backend.account_epoch;
        service.backend.account_change_notify.notify_all();
        EXPECT_EQ(waiting.wait_for(testing::kBoundedWait), std::future_status::ready);
    }
    {
        // An advance whose wake-up never comes is still noticed by the short poll.
        auto waiting = harness.start(wait_for_scope_change(service.backend, service.backend.account_epoch.load()));
        // Makes sure the wait has not ended by itself before the epoch moves, so that its
        // completion afterwards can be put down to the change.
        EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
        // Nobody is notified on purpose; only the waiter's own polling can discover this.
        ++service.backend.account_epoch;
        EXPECT_EQ(waiting.wait_for(testing::kBoundedWait), std::future_status::ready);
    }
}

// Fixes the order of the checks as well as their results, since callers tell a cancelled read from
// one that lacks a sign-in.
TEST(ReadAccessToken, AStaleEpochPinIsCancelledBeforeAnythingElse) {
    ServiceHarness harness;
    auto& service = *harness.service;
    harness.sign_in("the-token", "user");  // generation 1, epoch 2
    const std::uint64_t epoch = service.backend.account_epoch.load();
    const std::uint64_t generation = service.backend.sign_in_generation.load();
    using Read = std::expected<std::string, SyncError>;
    // With both pins stale the answer is Cancelled, because the epoch is looked at first. A stale
    // generation alone gives NotAuthenticated although a token is stored, and pins left empty are
    // not checked.
    const struct {
        const char* name;
        std::optional<std::uint64_t> generation_pin;
        std::optional<std::uint64_t> epoch_pin;
        Read expected;
    } cases[] = {
        {"no pins", std::nullopt, std::nullopt, "the-token"},
        {"current pins", generation, epoch, "the-token"},
        {"stale epoch", generation, epoch - 1, std::unexpected(e::Cancelled{})},
        {"stale epoch and generation", generation - 1, epoch - 1, std::unexpected(e::Cancelled{})},
        {"stale generation with a token stored", generation - 1, epoch, std::unexpected(e::NotAuthenticated{})},
    };
    for (const auto& c : cases) {
        const AccountPins pins{.backend = &service.backend, .sign_in_generation = c.generation_pin, .account_epoch = c.epoch_pin};
        EXPECT_EQ(harness.run(read_access_token(service.backend, pins)), c.expected) << c.name;
    }
    EXPECT_EQ(harness.run(current_user_id(service)), "user");

    harness.sign_out();
    // Empty pins pass any account check, so this error comes from the missing token.
    EXPECT_EQ(harness.run(read_access_token(service.backend, {})), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_EQ(harness.run(current_user_id(service)), std::nullopt);
}

// The expected text is the previous generation followed by ":true", so generation 5 needs
// "4:true". For generation 0 the previous one is held at 0 and does not wrap to a huge number.
TEST(EnsureAccountUnchanged, OnlyTheRevisionBeforeThisOneFollowedByTrue) {
    const struct {
        std::uint64_t generation;
        const char* expected;
        bool passes;
    } cases[] = {
        {1, "0:true", true}, {5, "4:true", true},   {0, "0:true", true},   {5, "4:false", false},
        {5, "5:true", false}, {5, "4:true ", false}, {5, "04:true", false}, {1, "", false},
    };
    for (const auto& c : cases) {
        // The text is matched exactly: a leading zero or a trailing blank is refused even though
        // the number would be the same.
        const auto result = ensure_account_unchanged(c.generation, c.expected);
        if (c.passes) {
            // On success the generation that was passed in comes back.
            EXPECT_EQ(result, c.generation) << c.expected;
        } else {
            EXPECT_EQ(result, std::unexpected(std::string(kAccountChangedBeforeConfirmation))) << c.expected;
        }
    }
}

// Pins the starting values other tests and callers count from, together with the time limits of
// uploads and of the HTTP client.
TEST(ServiceCreation, StartsSignedOutWithTheFixedDurations) {
    ServiceHarness harness("https://backend.example", "");
    const auto& service = *harness.service;
    // An address without a key does not count as configured.
    EXPECT_FALSE(service.backend.configured());
    EXPECT_EQ(service.backend.sign_in_generation.load(), 0u);
    // The epoch starts one ahead of the generation, so the first sign-in leads to generation 1 and
    // epoch 2.
    EXPECT_EQ(service.backend.account_epoch.load(), 1u);
    EXPECT_EQ(service.uploads.cycle_deadline, 1800s);
    EXPECT_EQ(service.uploads.programme_identity_window, 1800s);
    EXPECT_EQ(service.uploads.upload_spacing, 200ms);
    EXPECT_FALSE(service.backend.access_token.read()->has_value());
    EXPECT_FALSE(service.user_id().read()->has_value());
    EXPECT_FALSE(service.sync_in_progress().load());
    const auto& http = service.backend.client.settings();
    EXPECT_EQ(http.connect_timeout, 15s);
    EXPECT_EQ(http.read_timeout, 60s);
    EXPECT_EQ(http.total_timeout, 300s);
    EXPECT_EQ(http.keepalive_idle, 30s);
}

// The service's accessors and the shared state object must look at the same data. Each value is
// written through the service and read back through the state.
TEST(ServiceState, UserIdAndExclusionAreTheOnesTheLowerModulesRead) {
    ServiceHarness harness;
    auto& service = *harness.service;
    harness.sign_in("token", "user-1");
    EXPECT_TRUE(service.state->signed_in());
    EXPECT_EQ(core::current_account(*service.state), (core::AccountKey{"user-1", "production"}));
    // Set directly, without running a sync, to show that the flag seen through the state is this
    // very one.
    service.sync_in_progress().store(true);
    EXPECT_TRUE(service.state->sync_in_progress());
    harness.sign_out();
    EXPECT_FALSE(service.state->signed_in());
}

// Guards against a writer that never gets its turn because new readers keep joining the one
// already there.
TEST(AccountLocks, AWaitingWriterIsNotOvertakenByLaterReaders) {
    ServiceHarness harness;
    auto& token = harness.service->backend.access_token;
    // Held throughout the first half of the test, so the writer cannot get the lock and has to
    // queue.
    auto first_reader = token.read();

    // The coroutines run on this thread, one step at a time, so the writer is
    // known to be queued before the later reader asks: on the shared runtime
    // the two could start in either order.
    asio::io_context steps;
    // A coroutine writer queues behind the reader without blocking its thread.
    auto writer = asio::co_spawn(steps, [](core::LockedText& text) -> core::async::Task<bool> {
        // Suspends here while the first reader holds the lock; the value is written only once the
        // guard is granted.
        auto guard = co_await text.write_async();
        *guard = "written";
        co_return true;
    }(token), asio::use_future);
    // Runs whatever is ready and returns without waiting, which takes the writer as far as the
    // queue.
    steps.poll();
    // A later reader queues behind the writer and so sees its value.
    auto later_reader = asio::co_spawn(steps, [](core::LockedText& text) -> core::async::Task<std::optional<std::string>> {
        // The value is copied out while the guard still exists, as that temporary lives until the
        // end of the expression.
        co_return *co_await text.read_async();
    }(token), asio::use_future);
    steps.poll();
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
    // Only a reader holds the lock at this point, so sharing would be possible; the later reader
    // waits solely because a writer is queued ahead of it.
    EXPECT_EQ(later_reader.wait_for(0s), std::future_status::timeout);

    { auto released = std::move(first_reader); }
    // If the earlier polling ran out of work the context counts as stopped, and run_for would
    // return at once without this call.
    steps.restart();
    steps.run_for(testing::kBoundedWait);
    // No time is needed here, because the coroutines ran on this thread and have either finished
    // by now or missed the bounded run.
    ASSERT_EQ(writer.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(later_reader.wait_for(0s), std::future_status::ready);
    // Reading "written" proves the order: the writer went first, then the reader.
    EXPECT_EQ(later_reader.get(), "written");
}

// The counterpart of the test above: with no writer in the queue, a second reader gets in while
// the first still holds the lock.
TEST(AccountLocks, ReadersShareTheLock) {
    ServiceHarness harness;
    auto& token = harness.service->backend.access_token;
    auto held = token.read();
    // The lock is passed as a parameter and not captured, because the lambda object is a temporary
    // and its captures would be gone when the coroutine resumes.
    auto reader = harness.start([](core::LockedText& text) -> core::async::Task<bool> {
        co_return (*co_await text.read_async()).has_value();
    }(token));
    EXPECT_EQ(reader.wait_for(testing::kBoundedWait), std::future_status::ready);
    // Nobody has signed in, so the lock was granted and the token behind it is empty.
    EXPECT_FALSE(reader.get());
}

// Follows the scope through sign-in, a dropped token and an unusable user id. Environment and
// workspace are always known; the owner needs both a token and a valid id.
TEST(CurrentOwnerScope, OwnerOnlyWithTokenAndParsableUserId) {
    ServiceHarness harness("https://backend.example");
    const auto workspace = *core::parse_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    // The environment is a prefix of 11 characters plus the 64 hex digits of the address digest,
    // which gives the 75 checked below.
    const std::string environment = "production:" + core::sha256_hex(std::string_view("https://backend.example"));

    const core::OwnerScope signed_out = harness.run(current_owner_scope(*harness.service, workspace));
    EXPECT_EQ(signed_out, (core::OwnerScope{environment, workspace, 1, std::nullopt}));
    EXPECT_EQ(signed_out.environment.size(), 75u);

    harness.sign_in("token", "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    // The user id was given in capitals and is compared as a parsed UUID, so the case of its
    // letters makes no difference.
    EXPECT_EQ(harness.run(current_owner_scope(*harness.service, workspace)),
              (core::OwnerScope{environment, workspace, 2, core::parse_uuid("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9")}));

    // A dropped token keeps the user id but not the owner; a user id that is no UUID gives none either.
    harness.service->backend.access_token.write()->reset();
    EXPECT_FALSE(harness.run(current_owner_scope(*harness.service, workspace)).owner_id);
    harness.sign_in("token", "not-a-uuid");
    const core::OwnerScope unparsable = harness.run(current_owner_scope(*harness.service, workspace));
    EXPECT_FALSE(unparsable.owner_id);
    // One at the start plus two sign-ins makes 3. Emptying the token directly, as done above, does
    // not move the epoch.
    EXPECT_EQ(unparsable.account_epoch, 3u);
}

// Compares a lock that stays taken past the deadline with a free one; running out of time yields
// no scope at all, not one without an owner.
TEST(CurrentOwnerScope, WithinADeadlineGivesNoneWhileTheTokenLockIsHeld) {
    ServiceHarness harness;
    const auto workspace = *core::parse_uuid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    const std::shared_ptr<const SyncService> service = harness.service;
    {
        // Held until the end of the block, well beyond the 20 ms the read is allowed.
        auto held = harness.service->backend.access_token.write();
        EXPECT_EQ(harness.run(current_owner_scope_within(service, workspace, std::chrono::steady_clock::now() + 20ms)),
                  std::nullopt);
    }
    // The lock is free again, so the result arrives long before the hour is up.
    const auto scope = harness.run(current_owner_scope_within(service, workspace, std::chrono::steady_clock::now() + 1h));
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->workspace_id, workspace);
}

}  // namespace
}  // namespace zv::sync
