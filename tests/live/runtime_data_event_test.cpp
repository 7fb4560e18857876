// The live-observer thread over the real sources, a test simulator playing:
// while frames come it is woken by the simulator's data event, not by its own
// clock, and a simulator that stops signalling is still seen to go.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stop_token>

#include "core/clock.hpp"
#include "live/iracing/source.hpp"
#include "live/lmu/source.hpp"
#include "live/runtime.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The real clock, until frozen: from then on a wait on it ends only with the
// stop, so a loop that paced itself on the clock would never go round again.
class FreezingClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override { return system_.monotonic_now(); }
    core::WallTime wall_now() const override { return system_.wall_now(); }
    core::WaitOutcome wait_until(core::MonotonicTime deadline, std::stop_token stop) override {
        if (!frozen_) return system_.wait_until(deadline, std::move(stop));
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
        return core::WaitOutcome::stopped;
    }
    void freeze() { frozen_ = true; }

private:
    core::SystemClock system_;
    std::atomic<bool> frozen_{false};
};

// The product's sources, opened as the program opens them but without the
// single-reader lock, which other suites' programs may hold meanwhile.
class UnguardedSources final : public LiveSourceFactory {
public:
    explicit UnguardedSources(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}
    std::unique_ptr<LiveSource> open_live_source(SimulatorKind simulator) override {
        if (simulator == SimulatorKind::lmu) return open_lmu_source(clock_, std::nullopt);
        return open_iracing_source();
    }

private:
    std::shared_ptr<core::Clock> clock_;
};

struct ObserverRig {
    explicit ObserverRig(SimulatorKind simulator) {
        LiveRuntimeParts parts;
        parts.source_factory = std::make_shared<UnguardedSources>(clock);
        parts.clock = clock;
        parts.live_clock = std::make_shared<MonotonicLiveClock>(clock);
        runtime = std::make_unique<LiveRuntime>(std::move(parts));
        if (simulator == SimulatorKind::lmu) runtime->select_source(SimulatorKind::lmu, std::make_shared<UnguardedSources>(clock));
    }
    std::uint64_t frames() { return runtime->current_live_snapshot().quality.counters.frames_accepted; }
    LiveStateKind state() { return runtime->current_live_snapshot().state.kind; }

    // Frames keep coming with the clock frozen: each was read on a wake-up by
    // the simulator's data event.
    void expect_woken_by_the_simulator() {
        ASSERT_EQ(runtime->spawn_live_worker(), SpawnOutcome::started);
        ASSERT_TRUE(eventually([&] { return frames() >= 2; }, 20s)) << "no frames at all";
        clock->freeze();
        const std::uint64_t before = frames();
        EXPECT_TRUE(eventually([&] { return frames() >= before + 10; }, 20s))
            << "frames stopped once the clock no longer woke the loop: " << frames() - before << " more";
    }

    std::shared_ptr<FreezingClock> clock = std::make_shared<FreezingClock>();
    std::unique_ptr<LiveRuntime> runtime;
};

test::DrivePlan one_long_lap_at(double hz) { return test::DrivePlan{.laps = 1, .lap_seconds = 120.0, .hz = hz}; }

TEST(LiveDataEvent, IracingRowsWakeTheObserverAndAnEndedSessionIsSeen) {
    test::ShmPrefix prefix;
    auto pieces = test::live_lap_recording(one_long_lap_at(20.0));
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), {.hz = 20.0});
    ASSERT_TRUE(player) << player.error();
    ObserverRig rig(SimulatorKind::iracing);
    rig.expect_woken_by_the_simulator();

    // The simulator closes and signals no more: the bounded wait still ends
    // and the next read finds it gone, with the clock still frozen.
    (*player)->stop();
    EXPECT_TRUE(eventually([&] { return rig.state() == LiveStateKind::waiting_for_simulator; }, 20s));
    EXPECT_EQ(rig.runtime->stop_live_worker(), StopOutcome::stopped);
}

TEST(LiveDataEvent, AnIracingSimulatorWithoutTheEventIsStillFollowed) {
    test::ShmPrefix prefix;
    auto pieces = test::live_lap_recording(one_long_lap_at(20.0));
    ASSERT_TRUE(pieces) << pieces.error();
    auto player = test::IracingPlayer::start(std::move(*pieces), {.hz = 20.0, .data_event = false});
    ASSERT_TRUE(player) << player.error();
    ObserverRig rig(SimulatorKind::iracing);
    ASSERT_EQ(rig.runtime->spawn_live_worker(), SpawnOutcome::started);
    ASSERT_TRUE(eventually([&] { return rig.frames() >= 2; }, 20s));
    const std::uint64_t before = rig.frames();
    EXPECT_TRUE(eventually([&] { return rig.frames() >= before + 10; }, 20s));
}

// The game in another process, killed: it neither signals nor says it closed,
// and its exit is still seen on a wake-up at the end of the bounded wait.
TEST(LiveDataEvent, LmuUpdatesWakeTheObserverAndAGameThatDiesIsSeenGone) {
    test::ShmPrefix prefix;
    test::Child game([](test::Child& self) {
        auto player = test::LmuPlayer::create();
        if (!player) return 1;
        self.signal_ready();
        player->run(120.0, 50.0, std::stop_token{});
        return 0;
    });
    ASSERT_TRUE(game.await_ready());
    ObserverRig rig(SimulatorKind::lmu);
    rig.expect_woken_by_the_simulator();

    ASSERT_EQ(::kill(game.pid(), SIGKILL), 0);
    EXPECT_EQ(game.wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return rig.state() == LiveStateKind::waiting_for_simulator; }, 20s));
    EXPECT_EQ(rig.runtime->stop_live_worker(), StopOutcome::stopped);
}

}  // namespace
}  // namespace zv::live
