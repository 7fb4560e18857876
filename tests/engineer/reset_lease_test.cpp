// The engineer reset lease: what begin_engineer_reset refuses (and that a
// refusal installs and cancels nothing), what an installed lease stops, the
// order of the budget check, and the whole handshake with the host: pause,
// wipe with its counts or its failure, release and the host letting go.

#include "engineer/reset_lease.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

namespace zv::engineer {
namespace {

using namespace std::chrono_literals;

const core::Uuid kWorkspace = *core::parse_uuid("5f0c6b3e-8d1a-4c2b-9e7f-1a2b3c4d5e6f");
constexpr const char* kAccount = "0b6f7c1e-2d3a-4f5b-9c8d-7e6f5a4b3c2d";

TEST(EngineerScope, ValidityOfItsParts) {
    const EngineerScope good{kAccount, "production:ab", kWorkspace, 7};
    EXPECT_TRUE(is_valid_engineer_scope(good));
    struct Case {
        const char* what;
        EngineerScope scope;
        bool valid;
    };
    // Epochs run from 1 to 2^53-1 = 9,007,199,254,740,991, the largest range in which a double
    // holds every integer exactly. The account is kept as text, so its case matters: the same UUID
    // in capitals is refused.
    const Case cases[] = {
        {"workspace text as account", {kWorkspace.to_string(), "production", kWorkspace, 1}, true},
        {"upper-case account", {"0B6F7C1E-2D3A-4F5B-9C8D-7E6F5A4B3C2D", "production", kWorkspace, 1}, false},
        {"nil workspace", {kAccount, "production", core::Uuid{}, 1}, false},
        {"epoch 0", {kAccount, "production", kWorkspace, 0}, false},
        {"epoch 2^53-1", {kAccount, "production", kWorkspace, (1ull << 53) - 1}, true},
        {"epoch 2^53", {kAccount, "production", kWorkspace, 1ull << 53}, false},
        {"environment with a blank", {kAccount, "prod uction", kWorkspace, 1}, false},
        {"environment of 97 bytes", {kAccount, std::string(97, 'a'), kWorkspace, 1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_engineer_scope(c.scope), c.valid) << c.what;

    // Without an account the workspace's own id stands in as account_id, which is why workspace
    // text as account is valid above. A nil workspace yields no scope at all.
    EXPECT_EQ(new_engineer_scope(std::nullopt, "production", kWorkspace, 3)->account_id, kWorkspace.to_string());
    EXPECT_EQ(new_engineer_scope(core::parse_uuid(kAccount), "production", kWorkspace, 3)->account_id, kAccount);
    EXPECT_FALSE(new_engineer_scope(core::parse_uuid(kAccount), "production", core::Uuid{}, 3));
}

class ResetLeaseTest : public ::testing::Test {
protected:
    // The epoch goes in as a callback and not as a number, so a lease already handed out sees
    // later changes to live_epoch when its budget is checked.
    std::expected<ResetLeaseHandle, EngineerErrorCode> begin(core::MonotonicTime deadline) {
        return begin_engineer_reset(handles, scope, [this] { return live_epoch.load(); }, clock, deadline);
    }
    // The 120 seconds are on the fake clock and cannot run out unless a test advances it.
    std::expected<ResetLeaseHandle, EngineerErrorCode> begin() { return begin(clock.monotonic_now() + 120s); }

    template <class T>
    T run(core::async::Task<T> task) {
        auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
        // Five seconds of real time, independent of the lease's own deadline.
        if (future.wait_for(5s) != std::future_status::ready) ADD_FAILURE() << "the wait did not end";
        return future.get();
    }

    core::async::Runtime runtime{core::async::Runtime::Options{2, 1}};
    core::FakeClock clock;
    std::atomic<std::uint64_t> live_epoch{7};
    EngineerScope scope{kAccount, "production:ab", kWorkspace, 7};
    std::shared_ptr<EngineerHostShared> host = std::make_shared<EngineerHostShared>();
    EngineerHostHandles handles{host};
    std::shared_ptr<std::atomic<bool>> waiter = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> active_turn = std::make_shared<std::atomic<bool>>(false);

    void SetUp() override {
        auto state = host->lock();
        // One live waiter and one empty weak pointer, so installing a lease must cope with a
        // waiter that has already gone.
        state->turn_waiters = {waiter, std::weak_ptr<std::atomic<bool>>()};
        state->active_turn_cancel = active_turn;
        // Bound one epoch behind the reset's 7. An older epoch of the same account and workspace
        // is no obstacle, and the new lease moves the binding forward.
        state->bound_scope = EngineerScope{kAccount, "production:ab", kWorkspace, 6};
    }
    // Checks both flags, the untouched waiter list (still two entries, the empty one included) and
    // the free slot. It takes the host lock itself, so call it without holding that lock.
    bool nothing_cancelled() {
        auto state = host->lock();
        return !waiter->load() && !active_turn->load() && state->turn_waiters.size() == 2 && !state->reset_slot;
    }
};

TEST_F(ResetLeaseTest, AnInstalledLeaseStopsTurnWorkAndASecondResetIsBusy) {
    auto lease = begin();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(waiter->load());
    EXPECT_TRUE(active_turn->load());
    {
        // The guard ends with this block, before begin() needs the host state again.
        auto state = host->lock();
        EXPECT_TRUE(state->turn_waiters.empty());
        EXPECT_EQ(state->reset_slot, *lease);
        // The binding went from epoch 6 to 7 with the install.
        EXPECT_EQ(state->bound_scope, scope);
    }
    // The refused attempt must also leave the first lease in the slot, which the next check
    // confirms.
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::busy));
    EXPECT_EQ(host->lock()->reset_slot, *lease);
    EXPECT_EQ((*lease)->state.lock()->wipe_status, kWipePending);
}

TEST_F(ResetLeaseTest, ARefusedResetInstallsAndCancelsNothing) {
    // A deadline equal to the present moment has already passed.
    EXPECT_EQ(begin(clock.monotonic_now()), std::unexpected(EngineerErrorCode::deadline));
    EXPECT_TRUE(nothing_cancelled());

    live_epoch = 8;  // the account moved past the reset's epoch
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::scope_changed));
    EXPECT_TRUE(nothing_cancelled());
    live_epoch = 7;

    // The workspace id serves as a different but well-formed account, so the mismatch with the
    // bound account is the reason for the refusal, not the format.
    host->lock()->bound_scope = EngineerScope{kWorkspace.to_string(), "production:ab", kWorkspace, 6};
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::scope_changed));
    host->lock()->bound_scope = EngineerScope{kAccount, "production:ab", kWorkspace, 8};  // newer than live
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::scope_changed));
    // Without a binding, the refusals that follow can only come from the environment and the
    // shutdown flag.
    host->lock()->bound_scope.reset();

    scope.environment = "";
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::invalid_request));
    scope.environment = "production:ab";
    host->lock()->shutting_down = true;
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::cancelled));
    // Also covers the refusals since the last such check, because nothing in between resets the
    // flags or refills the waiter list.
    EXPECT_TRUE(nothing_cancelled());

    // The handles now carry an error in place of the host, and begin passes that code on
    // unchanged. The shutdown flag set above no longer matters, as there is no host to ask.
    handles = EngineerErrorCode::capacity;  // the host did not start
    EXPECT_EQ(begin(), std::unexpected(EngineerErrorCode::capacity));
}

TEST_F(ResetLeaseTest, AMovedEpochOutranksAPassedDeadline) {
    auto lease = begin();
    ASSERT_TRUE(lease);
    EXPECT_EQ(check_reset_budget(**lease), EngineerErrorCode::proceed);
    // One second beyond the 120 that begin() allows. After the epoch moves as well, both
    // conditions hold and the answer changes from deadline to scope_changed, which fixes their
    // order.
    clock.advance(121s);
    EXPECT_EQ(check_reset_budget(**lease), EngineerErrorCode::deadline);
    live_epoch = 8;
    EXPECT_EQ(check_reset_budget(**lease), EngineerErrorCode::scope_changed);
    // A wait on a lease that is no longer current ends at once with its code.
    EXPECT_EQ(run(reset_engineer_store(*lease)), EngineerErrorCode::scope_changed);
}

TEST_F(ResetLeaseTest, PauseWipeAndReleaseWithTheHost) {
    auto lease = begin();
    ASSERT_TRUE(lease);
    // The wait may start before or after the update below; it must end with proceed either way.
    auto paused = asio::co_spawn(runtime.executor(), reset_engineer_store(*lease), asio::use_future);
    update_reset_lease(**lease, [](ResetLeaseState& s) { s.engineer_paused = true; });
    ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(paused.get(), EngineerErrorCode::proceed);

    auto wiped = asio::co_spawn(runtime.executor(), wipe_engineer_store(*lease), asio::use_future);
    // The host sees the request, wipes and reports.
    for (int spins = 0; !(*lease)->state.lock()->wipe_requested; ++spins) {
        ASSERT_LT(spins, 5000) << "the wipe was never requested";
        std::this_thread::sleep_for(1ms);
    }
    // The test never sets this; asking for the wipe also asks for the erasure of unattributed
    // data.
    EXPECT_TRUE((*lease)->state.lock()->erase_unattributed);
    // Counts and status change in one update, so the waiting task cannot see kWipeDone with counts
    // still missing.
    update_reset_lease(**lease, [](ResetLeaseState& s) {
        s.conversations_deleted = 4;
        s.attributed_deleted = 3;
        s.kept_unattributed = 1;
        s.erased_unattributed = 2;
        s.wipe_status = kWipeDone;
    });
    ASSERT_EQ(wiped.wait_for(5s), std::future_status::ready);
    // attributed_deleted, set to 3 above, is not among the values expected in the outcome.
    EXPECT_EQ(wiped.get(), (EngineerWipeOutcome{.conversations_deleted = 4, .kept_unattributed = 1, .erased_unattributed = 2}));

    EXPECT_FALSE(drop_released_lease(*host->lock()));  // still held by the reset
    // Takes a second handle so that the one inside lease can be dropped first; held is then the
    // last one on the reset's side, and watch can tell when the object dies.
    ResetLeaseHandle held = *lease;
    std::weak_ptr<EngineerResetLease> watch = held;
    lease->reset();
    release_reset_lease(held);
    // release_reset_lease clears the caller's handle, leaving the host's slot as the remaining
    // owner. Dropping that one destroys the lease, as watch then shows.
    EXPECT_FALSE(held);
    EXPECT_TRUE(drop_released_lease(*host->lock()));
    EXPECT_TRUE(watch.expired());
    // The host takes a new reset once it let go.
    EXPECT_TRUE(begin());
}

TEST_F(ResetLeaseTest, AFailedWipeGivesTheHostsCode) {
    auto lease = begin();
    ASSERT_TRUE(lease);
    // The failure is in place before the wipe is asked for, so the wait finds its answer at once
    // and returns wipe_code as the host set it.
    update_reset_lease(**lease, [](ResetLeaseState& s) {
        s.engineer_paused = true;
        s.wipe_status = kWipeFailed;
        s.wipe_code = EngineerErrorCode::storage_unavailable;
    });
    EXPECT_EQ(run(wipe_engineer_store(*lease)), std::unexpected(EngineerErrorCode::storage_unavailable));

    // A released lease that the host is still wiping stays installed.
    update_reset_lease(**lease, [](ResetLeaseState& s) { s.wipe_running = true; });
    release_reset_lease(*lease);
    // Release alone is not enough: while wipe_running is true the slot keeps the lease, so the
    // state the host is still working with stays alive.
    EXPECT_FALSE(drop_released_lease(*host->lock()));
}

}  // namespace
}  // namespace zv::engineer
