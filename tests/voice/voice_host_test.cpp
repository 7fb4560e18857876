/*
 * Opens voice hosts over a temporary folder, a fake clock and test ports, then checks what they
 * restore, how they take requests and how they stop. The host's thread waits on the fake clock, so
 * tests use await_waiters to learn that it is idle, and its timed waits pass only when a test
 * advances the clock. Stopping follows a fixed order: raise the flag, move the clock until the
 * thread has finished, then join. The request channel and the pending-entry scan are checked
 * alone, with no host.
 */
#include "voice/voice_host.hpp"
#include "voice/preference_files.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "host_test_objects.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zv::voice {
namespace {

using namespace std::chrono_literals;
using testing::TestLiveHost;
using testing::TestPorts;

// Tests declare the fixture before the host, so their handle to the host is released before the
// temporary folder goes away.
struct HostFixture {
    test::TempDir folder;
    // The host gets this same clock through its options, so advancing it here is what ends the
    // host's waits.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<TestLiveHost> live = std::make_shared<TestLiveHost>();
    TestPorts test;

    std::expected<std::shared_ptr<VoiceHost>, NativeVoiceError> open(
        live::ThreadStarter start = live::default_thread_starter("voice-host-test")) {
        VoiceHostOptions options;
        options.clock = clock;
        options.start_thread = std::move(start);
        return open_voice_host(folder.path(), live, test.ports(), std::move(options));
    }
};

// Lets the host thread end: the stop flag, then the wait it is in.
void finish(core::FakeClock& clock, VoiceHost& host) {
    stop_voice_host(host);
    // One advance may come before the thread has entered its wait, so the clock moves another 200
    // ms on each try until the thread reports its end.
    ASSERT_TRUE(test::eventually([&] {
        clock.advance(200ms);
        return host.thread_finished();
    }));
    // A failed assertion above returns from this helper, so the join is reached only once the
    // thread has finished.
    host.join_if_finished();
}

TEST(VoiceHost, AnEmptyFolderGivesAWorkingHostWithNothingToRestore) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    ASSERT_NE((*host)->driver_address(), nullptr);
    EXPECT_TRUE((*host)->driver_address()->snapshot().address->empty());
    EXPECT_TRUE((*host)->driver_address()->snapshot().healthy);
    // One waiter means the thread has got through its start and is idle, so the status below is
    // settled.
    ASSERT_TRUE(f.clock->await_waiters(1, 10s));
    const auto status = (*host)->snapshot_voice_state();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->enabled);
    EXPECT_EQ(status->saved_preference, kNoSaveState);
    EXPECT_EQ(status->error, kNoVoiceError);
    EXPECT_TRUE(status->model_installed);
    EXPECT_EQ((*host)->reply_board()->count, (*host)->blocks().context_slot->shared_count());
    f.test.model_store->installed = false;
    EXPECT_FALSE((*host)->snapshot_voice_state()->model_installed);  // read afresh
    finish(*f.clock, **host);
}

TEST(VoiceHost, ASavedConfigurationIsMarkedPendingAndAnInvalidOneIsDropped) {
    {
        HostFixture f;
        ASSERT_TRUE(write_voice_preference(f.folder / kVoicePreferenceFileName, testing::test_configuration()));
        auto host = f.open();
        ASSERT_TRUE(host.has_value());
        // The host may mark the preference after open() has returned, so the status is polled, and
        // a snapshot without a value counts as not yet.
        ASSERT_TRUE(test::eventually([&] {
            const auto status = (*host)->snapshot_voice_state();
            return status && status->saved_preference == static_cast<std::uint8_t>(VoicePreferenceSaveState::pending);
        }));
        finish(*f.clock, **host);
    }
    {
        HostFixture f;
        auto configuration = testing::test_configuration();
        // The upper-case language can be written to the file but is not accepted when the host
        // restores it. It leaves no save state.
        configuration.language = "EN";
        ASSERT_TRUE(write_voice_preference(f.folder / kVoicePreferenceFileName, configuration));
        auto host = f.open();
        ASSERT_TRUE(host.has_value());
        // A missing save state proves something only once the thread is past its start, hence the
        // wait before the check.
        ASSERT_TRUE(f.clock->await_waiters(1, 10s));
        EXPECT_EQ((*host)->snapshot_voice_state()->saved_preference, kNoSaveState);
        finish(*f.clock, **host);
    }
}

TEST(VoiceHost, AHostThreadThatCannotStartGivesNoHost) {
    HostFixture f;
    // The starter fails without running the function it was given. Its text does not reach the
    // caller, who gets only the code.
    auto host = f.open([](std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("no threads left"));
    });
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), NativeVoiceError::unavailable);
}

TEST(VoiceHost, AWorkerThatCannotStartLeavesTheHandleWithUnavailableAndNoLoop) {
    HostFixture f;
    // Set before open(), because the host starts the worker from the ports handed over there.
    f.test.worker->can_start = false;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    // The clock is not advanced: the thread ends by itself, without entering an idle wait.
    ASSERT_TRUE(test::eventually([&] { return (*host)->thread_finished(); }));
    EXPECT_EQ((*host)->snapshot_voice_state()->error, byte_of(NativeVoiceError::unavailable));
    EXPECT_EQ((*host)->offer(VoiceHostRequest{CancelRequest{}, {}}), SendOutcome::disconnected);
    stop_voice_host(**host);
}

TEST(VoiceHost, TheStopFlagEndsTheThreadAfterTheWaitTheStepChose) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(f.clock->await_waiters(1, 10s));  // idle: a 200 ms wait
    stop_voice_host(**host);
    // The flag does not cut the wait short: after 199 of 200 ms the thread is still the clock's
    // one waiter, and the last millisecond releases it.
    f.clock->advance(199ms);
    EXPECT_FALSE((*host)->thread_finished());
    EXPECT_EQ(f.clock->waiters(), 1U);
    f.clock->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return (*host)->thread_finished(); }));
    (*host)->join_if_finished();
}

TEST(VoiceHost, TwoRequestsSentBackToBackAreBothHandledInOrder) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(f.clock->await_waiters(1, 10s));
    auto first = testing::test_configuration();
    auto second = testing::test_configuration();
    second.language = "es";
    const SeenContext seen{true, 7};
    EXPECT_EQ((*host)->offer(VoiceHostRequest{ConfigureRequest{first}, seen}), SendOutcome::sent);
    // Sent without waiting for the first to be handled. The clock stays still, so the requests
    // must be taken up without the idle wait running out.
    EXPECT_EQ((*host)->offer(VoiceHostRequest{ConfigureRequest{second}, seen}), SendOutcome::sent);
    ASSERT_TRUE(test::eventually([&] { return f.test.configurations->count() == 2; }));
    {
        // The list is filled from outside the test's own thread, so it is read under its lock,
        // which is released before the host is stopped.
        const std::scoped_lock guard(f.test.configurations->lock);
        EXPECT_EQ(f.test.configurations->applied[0].language, "en");
        EXPECT_EQ(f.test.configurations->applied[1].language, "es");
    }
    finish(*f.clock, **host);
}

TEST(VoiceHost, TheChannelHoldsThirtyTwoRequests) {
    auto channel = std::make_shared<RequestChannel>(kRequestCapacity);
    RequestSender sender(channel);
    // Nothing takes requests out of this channel, so the loop fills it exactly and the next send
    // reports full instead of blocking.
    for (std::size_t i = 0; i < kRequestCapacity; ++i) {
        EXPECT_EQ(sender.try_send(VoiceHostRequest{CancelRequest{}, {}}), SendOutcome::sent);
    }
    EXPECT_EQ(sender.try_send(VoiceHostRequest{CancelRequest{}, {}}), SendOutcome::full);
}

TEST(VoiceHost, ShutdownRevokesTheSharedSlotsInOrderAndNeverWaitsForARunningThread) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(f.clock->await_waiters(1, 10s));
    const HostBlocks& blocks = (*host)->blocks();
    auto record = std::make_shared<LeasedRecord>();
    blocks.output_control->publish(record);
    // This flag and the generation are read before the stop, so the checks below see what the stop
    // did to these very objects.
    const StopFlag capture = blocks.divuved_stop->current().value();
    const std::uint64_t generation = blocks.context_generation->load();

    stop_voice_host(**host);  // the thread is still in its wait
    EXPECT_TRUE(blocks.stop_flag->load());
    EXPECT_TRUE(record->revoked.load());
    EXPECT_TRUE(capture->load());
    EXPECT_EQ(blocks.context_generation->load(), generation + 1);
    EXPECT_FALSE((*host)->thread_finished());
    finish(*f.clock, **host);
}

// Stopping adds one to the generation. At kSaturated a plain increment would wrap round to zero,
// so the value must stay where it is.
TEST(VoiceHost, AContextGenerationAtTheLargestValueStaysThere) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    (*host)->blocks().context_generation->store(kSaturated);
    finish(*f.clock, **host);
    EXPECT_EQ((*host)->blocks().context_generation->load(), kSaturated);
}

TEST(VoiceHost, StopListeningWithNoCaptureOnlyRaisesAFlag) {
    HostFixture f;
    auto host = f.open();
    ASSERT_TRUE(host.has_value());
    // Taken before the call, to show that the current flag is raised even though nothing is being
    // recorded.
    const StopFlag flag = (*host)->blocks().divuved_stop->current().value();
    stop_voice_listening(**host);
    EXPECT_TRUE(flag->load());
    finish(*f.clock, **host);
}

TEST(FindPendingEntry, ScansFromTheHeadWrappingOnce) {
    const std::vector<std::pair<std::string, std::string>> ring{{"a", "k1"}, {"b", "k2"}, {"c", "k1"}};
    struct Case {
        std::size_t head;
        std::size_t length;
        std::string key;
        std::optional<std::string> found;
    };
    // From head 1 with length 3 the scan visits slots 1, 2 and 0, so "k1" gives "c" before it
    // could reach "a". With length 1 it sees only slot 1, whose key is "k2", and finds nothing.
    // Keys match by exact case.
    const std::vector<Case> cases{
        {0, 3, "k1", "a"}, {1, 3, "k1", "c"}, {2, 3, "k2", "b"}, {0, 3, "K1", std::nullopt},
        {0, 0, "k1", std::nullopt}, {1, 1, "k1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_pending_entry(ring, c.head, c.length, c.key), c.found) << c.head << " " << c.key;
    }
    // An empty ring has no slot to read and no size to wrap by, so it must give nothing at once.
    EXPECT_EQ(find_pending_entry({}, 0, 0, "k1"), std::nullopt);
}

}  // namespace
}  // namespace zv::voice
