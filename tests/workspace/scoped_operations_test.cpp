/*
 * Exercises the registry that admits operations by id, using a fake clock so that deadlines and
 * retention times are reached by advancing it. An admission returns a guard whose budget is what
 * running work polls, and ending the guard or cancelling the id raises the flag that budget reads.
 * The ended id stays in the registry for sixty seconds, so a replay is refused and not run again.
 * Tests share the clock, registry and scope of the fixture, which is rebuilt for each test.
 */
#include "workspace/scoped_operations.hpp"

#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zv::workspace {
namespace {

using namespace std::chrono_literals;
using telemetry::HostFailureKind;

// The number goes into the first two bytes, high byte first, so 1000 (0x03E8) gives 03 E8, and
// numbers above 65535 would repeat earlier ids. Bytes 6 and 8 carry the version 4 and variant
// marks of a UUID.
core::Uuid operation_id(std::uint32_t n) {
    core::Uuid id;
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    id.bytes[6] = 0x40;
    id.bytes[8] = 0x80;
    return id;
}

// Two scopes built here differ in the epoch alone, so a scope_changed answer can come from nothing
// else.
core::OwnerScope account_scope(std::uint64_t epoch) {
    return core::OwnerScope{.environment = "production:abc",
                            .workspace_id = operation_id(9000),
                            .account_epoch = epoch,
                            .owner_id = operation_id(9001)};
}

class ScopedOperations : public ::testing::Test {
protected:
    // The clock is declared before the registry because the registry is constructed from it;
    // members are destroyed in reverse order, so the clock also goes last.
    core::FakeClock clock_;
    std::shared_ptr<ScopedOperationRegistry> registry_ = std::make_shared<ScopedOperationRegistry>(clock_);
    core::OwnerScope scope_ = account_scope(1);

    std::expected<ScopedOperationGuard, HostFailureKind> admit(std::uint32_t n, const core::OwnerScope& scope) {
        return register_scoped_operation(registry_, operation_id(n), scope, clock_.monotonic_now() + 8s);
    }
    std::expected<ScopedOperationGuard, HostFailureKind> admit(std::uint32_t n) { return admit(n, scope_); }

    // If the id is admitted after all, the expectation fails and unavailable is returned, a kind
    // that no test here expects, so the caller's comparison fails as well.
    HostFailureKind refusal(std::uint32_t n, const core::OwnerScope& scope) {
        auto admitted = admit(n, scope);
        EXPECT_FALSE(admitted);
        return admitted ? HostFailureKind::unavailable : admitted.error();
    }
    HostFailureKind refusal(std::uint32_t n) { return refusal(n, scope_); }
};

TEST_F(ScopedOperations, AdmissionNeedsTimeLeft) {
    // A deadline equal to the present moment already counts as passed.
    auto at_deadline = register_scoped_operation(registry_, operation_id(1), scope_, clock_.monotonic_now());
    ASSERT_FALSE(at_deadline);
    EXPECT_EQ(at_deadline.error(), HostFailureKind::deadline);
    EXPECT_EQ(registry_->entry_count(), 0U);

    auto admitted = admit(1);
    ASSERT_TRUE(admitted);
    const telemetry::ReadBudget budget = admitted->budget();
    EXPECT_TRUE(telemetry::check_read_budget(budget));
    // Eight seconds is exactly the time admit() grants, so the budget expires on the deadline
    // itself and not one tick later.
    clock_.advance(8s);
    EXPECT_EQ(telemetry::check_read_budget(budget).error(), telemetry::LapReadFailure::deadline);
}

TEST_F(ScopedOperations, AnIdRunsOnceAndIsRememberedForAMinuteAfterItEnds) {
    // The optional lets the test end the operation at a chosen point with reset(). The moved-from
    // guard dies at the end of the block and must not release the id, which the invalid_data
    // answer below confirms.
    std::optional<ScopedOperationGuard> first;
    {
        auto admitted = admit(1);
        ASSERT_TRUE(admitted);
        first.emplace(std::move(*admitted));
    }
    const telemetry::ReadBudget budget = first->budget();
    EXPECT_EQ(refusal(1), HostFailureKind::invalid_data);
    EXPECT_EQ(refusal(1, account_scope(2)), HostFailureKind::scope_changed);

    first.reset();  // release raises the flag of the work still running under it
    EXPECT_EQ(telemetry::check_read_budget(budget).error(), telemetry::LapReadFailure::cancelled);
    EXPECT_EQ(registry_->active_count(), 0U);
    EXPECT_EQ(refusal(1), HostFailureKind::cancelled);
    EXPECT_EQ(refusal(1, account_scope(2)), HostFailureKind::scope_changed);

    // The refusal at 59 seconds does not restart the minute: one more second is enough for the id
    // to be admitted again.
    clock_.advance(59s);
    EXPECT_EQ(refusal(1), HostFailureKind::cancelled);
    clock_.advance(1s);
    EXPECT_TRUE(admit(1));
}

TEST_F(ScopedOperations, ExpiredEndedEntriesArePurgedByAnyAdmission) {
    { ASSERT_TRUE(admit(1)); }
    EXPECT_EQ(registry_->entry_count(), 1U);
    clock_.advance(60s);
    auto other = admit(2);
    ASSERT_TRUE(other);
    EXPECT_EQ(registry_->entry_count(), 1U);

    // A running entry stays however long it runs.
    clock_.advance(1h);
    // The entry of id 2 has run an hour past its deadline and is still held. The guard of id 3 is
    // a temporary that ends at once, but its entry is remembered, hence two.
    ASSERT_TRUE(admit(3));
    EXPECT_EQ(registry_->entry_count(), 1U + 1U);
}

TEST_F(ScopedOperations, AtMostSixteenRunAndTwoHundredFiftySixAreHeld) {
    std::vector<ScopedOperationGuard> running;
    for (std::uint32_t n = 0; n < kScopedOperationMaxActive; ++n) {
        auto admitted = admit(n);
        ASSERT_TRUE(admitted) << n;
        running.push_back(std::move(*admitted));
    }
    // A busy refusal stores nothing, otherwise id 100 could not be admitted a few lines below.
    EXPECT_EQ(refusal(100), HostFailureKind::busy);
    // A present id is answered before the capacity checks.
    EXPECT_EQ(refusal(0), HostFailureKind::invalid_data);
    running.pop_back();  // inactive now: it no longer counts
    auto seventeenth = admit(100);
    ASSERT_TRUE(seventeenth);
    running.push_back(std::move(*seventeenth));
    running.clear();

    // Fill the map with ids cancelled in advance: 255 held still admits.
    const std::size_t held = registry_->entry_count();
    // The clock stands still, so the 17 ended ids (0 to 15 and 100) are still held. Numbers from
    // 1000 up collide with none of them, and each cancellation adds one entry.
    for (std::uint32_t n = 1000; registry_->entry_count() < kScopedOperationMaxEntries - 1; ++n) {
        ASSERT_TRUE(cancel_scoped_operation(*registry_, operation_id(n), scope_));
    }
    EXPECT_GT(registry_->entry_count(), held);
    auto last = admit(200);
    ASSERT_TRUE(last);
    EXPECT_EQ(registry_->entry_count(), kScopedOperationMaxEntries);
    // One operation is running, so busy comes from the full map here. Cancelling an unknown id
    // needs an entry too and is refused likewise.
    EXPECT_EQ(refusal(201), HostFailureKind::busy);
    EXPECT_EQ(cancel_scoped_operation(*registry_, operation_id(201), scope_).error(), HostFailureKind::busy);
}

TEST_F(ScopedOperations, CancellationByIdStopsARunningOperationOrRefusesItLater) {
    auto running = admit(1);
    ASSERT_TRUE(running);
    EXPECT_EQ(cancel_scoped_operation(*registry_, operation_id(1), account_scope(2)).error(),
              HostFailureKind::scope_changed);
    EXPECT_TRUE(telemetry::check_read_budget(running->budget()));
    ASSERT_TRUE(cancel_scoped_operation(*registry_, operation_id(1), scope_));
    EXPECT_EQ(telemetry::check_read_budget(running->budget()).error(), telemetry::LapReadFailure::cancelled);
    // Still running but cancelled: a replay is told so.
    EXPECT_EQ(refusal(1), HostFailureKind::cancelled);

    // Cancelling an id that was never admitted stores an ended entry, so the active count still
    // shows just id 1, whose guard is alive although cancelled.
    ASSERT_TRUE(cancel_scoped_operation(*registry_, operation_id(2), scope_));
    EXPECT_EQ(registry_->active_count(), 1U);
    EXPECT_EQ(refusal(2), HostFailureKind::cancelled);
    EXPECT_EQ(refusal(2, account_scope(2)), HostFailureKind::scope_changed);
    clock_.advance(60s);
    EXPECT_TRUE(admit(2));
}

TEST(HostFailureKinds, WireWordsAreJsonStrings) {
    EXPECT_EQ(telemetry::host_failure_kind_value(HostFailureKind::permission_denied).dump(), "\"permissionDenied\"");
    EXPECT_EQ(telemetry::host_failure_kind_value(HostFailureKind::workspace_unavailable).dump(),
              "\"workspaceUnavailable\"");
    // The number is pinned as well as the word, so an enumerator inserted before this one makes
    // the test fail.
    EXPECT_EQ(static_cast<int>(HostFailureKind::workspace_unavailable), 10);
}

}  // namespace
}  // namespace zv::workspace
