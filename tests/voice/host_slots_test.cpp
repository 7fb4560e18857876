/*
 * Checks the shared blocks of the voice host one at a time, without a running host. A context is
 * published into a slot, which hands out a lease with a generation. The holder keeps that lease
 * and learns of its end through the revoked flag, not through a new call to the slot. The later
 * tests cover what happens when an update throws inside a block, how output and radar leases
 * differ on revocation, counters that stop at their largest value, the poll clock and the host
 * permit.
 */
#include "voice/host_slots.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zv::voice {
namespace {

// The two handles are static, so repeated calls return the same objects. Two contexts for the same
// language are then equal in all the fields set here, and a test changes just the field it is
// about.
VoiceContext context_in(std::string language) {
    static const auto live = std::make_shared<int>(1);
    static const auto engineer = std::make_shared<int>(2);
    VoiceContext context;
    context.session_identity = "iracing:session:1";
    context.live_handle = live;
    context.engineer_handle = engineer;
    context.language = std::move(language);
    return context;
}

TEST(ContextSlot, TheSameContextKeepsItsLeaseAndAnotherLanguageRevokesIt) {
    ContextSlot slot(std::make_shared<std::atomic<std::uint64_t>>(0));
    slot.publish(context_in("en"));
    const auto first = slot.current();
    // ASSERT leaves the test on null, so the dereference below is not reached.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation, 1U);

    slot.publish(context_in("en"));
    EXPECT_EQ(slot.current(), first);

    slot.publish(context_in("fr"));
    EXPECT_TRUE(first->revoked.load());
    EXPECT_EQ(slot.current(), nullptr);
    // Revoking does not use up a generation. The count stays at 1 after "fr", and "es" gets
    // generation 2.
    EXPECT_EQ(slot.count(), 1U);

    slot.publish(context_in("es"));
    ASSERT_NE(slot.current(), nullptr);
    EXPECT_EQ(slot.current()->generation, 2U);
}

TEST(ContextSlot, ClosedAcceptsNothingUntilOpenedAndASaturatedCountKillsIt) {
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    ContextSlot slot(count);
    slot.publish(context_in("en"));
    const auto held = slot.current();
    slot.close();
    EXPECT_TRUE(held->revoked.load());
    // The same context that was accepted before is refused while the slot is closed.
    slot.publish(context_in("en"));
    EXPECT_EQ(slot.current(), nullptr);
    slot.open();
    slot.publish(context_in("en"));
    ASSERT_NE(slot.current(), nullptr);

    count->store(kSaturated);
    auto other = context_in("en");
    // Another session identity makes this a new context, which needs a new generation. With the
    // count already at kSaturated there is none left, so the slot dies, and open() does not bring
    // it back.
    other.session_identity = "iracing:session:2";
    slot.publish(other);
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_TRUE(slot.state()->dead);
    slot.open();
    slot.publish(other);
    EXPECT_EQ(slot.current(), nullptr);
}

TEST(ContextSlot, AContextWithoutItsHandlesIsNotInstalled) {
    ContextSlot slot(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto context = context_in("en");
    context.engineer_handle.reset();
    slot.publish(context);
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_EQ(slot.count(), 0U);
}

TEST(GuardedBlock, AHolderThatFailsMidUpdateLeavesTheBlockBrokenForEveryone) {
    ContextSlot slot(std::make_shared<std::atomic<std::uint64_t>>(0));
    slot.publish(context_in("en"));
    // The exception reaches the caller of update(), and the block stays broken for later users.
    EXPECT_THROW((void)slot.block().update([](ContextSlotState&) { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(slot.block().broken());
    slot.close();
    slot.publish(context_in("es"));
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_FALSE(slot.state().has_value());

    CaptureStop stop;
    const StopFlag flag = stop.current().value();
    EXPECT_THROW((void)stop.block().update([](StopFlag&) { throw std::runtime_error("failed"); }), std::runtime_error);
    // raise() goes through the broken block, so the flag handed out earlier stays false.
    stop.raise();
    EXPECT_FALSE(flag->load());
}

TEST(LeaseBlocks, RevokingFlagsTheHeldRecordAndOnlyTheOutputBlockItself) {
    LeaseBlock output;
    LeaseBlock radar;
    auto first = std::make_shared<LeasedRecord>();
    auto second = std::make_shared<LeasedRecord>();
    output.publish(first);
    radar.publish(second);
    revoke_output_lease(output);
    revoke_radar_lease(radar);
    EXPECT_TRUE(first->revoked.load());
    EXPECT_TRUE(second->revoked.load());
    EXPECT_TRUE(output.state()->revoked);
    EXPECT_FALSE(radar.state()->revoked);
    EXPECT_EQ(output.state()->record, nullptr);
    revoke_divuved_lease(radar);  // nothing held: nothing to do
}

TEST(Counters, SaturateAtTheLargestValue) {
    std::atomic<std::uint64_t> counter{kSaturated - 1};
    EXPECT_EQ(saturating_increment(counter), kSaturated);
    EXPECT_EQ(saturating_increment(counter), kSaturated);
    EXPECT_EQ(counter.load(), kSaturated);
    EXPECT_EQ(saturating_add(kSaturated), kSaturated);
}

TEST(PollClock, NeverMarkedUntilMarkedThenCountsFromTheMark) {
    const core::FakeClock clock;
    PollClock poll(clock.monotonic_now());
    EXPECT_FALSE(poll.since_mark(clock.monotonic_now()).has_value());
    // The mark is at 500 ms and the reading at 2,500 ms, which gives 2,000 ms.
    poll.mark(clock.monotonic_now() + std::chrono::milliseconds(500));
    EXPECT_EQ(poll.since_mark(clock.monotonic_now() + std::chrono::milliseconds(2500)), std::chrono::milliseconds(2000));
}

struct Link {};

TEST(HostPermit, ReadGivesNoneOnceRevokedOrWhenItsActiveFlagIsClear) {
    HostLinkBlock<Link> link;
    auto permit = std::make_shared<HostPermit>();
    permit->active = std::make_shared<std::atomic<bool>>(true);
    (void)link.settings.update([&](VoiceSettingsState& state) { state.permit = permit; });
    EXPECT_EQ(read_host_permit(link), permit);
    // Clearing `active` can be undone, as the next lines show. Revoking clears the permit's own
    // `live` flag and the link stops giving it out.
    permit->active->store(false);
    EXPECT_EQ(read_host_permit(link), nullptr);
    permit->active->store(true);
    revoke_host_permit(link);
    EXPECT_FALSE(permit->live->load());
    EXPECT_EQ(read_host_permit(link), nullptr);
}

}  // namespace
}  // namespace zv::voice
