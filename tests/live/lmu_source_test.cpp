/*
 * Drives a live source for LMU shared memory through read_next and checks the returned code, the
 * frame contents and the log lines. A scripted player publishes the section. Every test but the
 * last passes its own microsecond times to read_next, so seconds and minutes pass without
 * sleeping. The last one runs the player in child processes, polls on a real clock and feeds the
 * frames to the worker state to see laps close. Within a test the order of publish and read
 * matters: a read with no new update since the previous one answers no_new_tick.
 */
#include "live/lmu/source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "live/live_clock.hpp"
#include "live/worker.hpp"
#include "support/child_process.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/log_capture.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live {
namespace {

// In microseconds, the unit of the time given to read_next.
constexpr std::uint64_t kSecond = 1'000'000;

// Member order matters here: clock_ must exist before source_, whose initializer uses it, and the
// prefix and log capture are set up before the source opens and outlive it on destruction. The
// source is opened before a test body creates its player, so the section has to be found by a
// later read_next.
class LmuSourceTest : public ::testing::Test {
protected:
    test::ShmPrefix prefix_;
    test::LogCapture log_{"info"};
    std::shared_ptr<core::Clock> clock_ = std::make_shared<core::SystemClock>();
    std::unique_ptr<LiveSource> source_ = open_lmu_source(clock_);
};

// The reads fall at 0, 0.5 and 1 second after the first. All answer idle, and the message count
// stays at one even though the third read is a full second on.
TEST_F(LmuSourceTest, AnAbsentGameIsLookedForOnceASecondAndReportedOnce) {
    EXPECT_EQ(source_->read_next(10).code, LiveReadCode::idle);
    EXPECT_EQ(source_->read_next(10 + kSecond / 2).code, LiveReadCode::idle);
    EXPECT_EQ(source_->read_next(10 + kSecond).code, LiveReadCode::idle);
    EXPECT_EQ(log_.count("LMU shared memory not found: waiting for the game to create it"), 1u);
    EXPECT_FALSE(source_->pending());
}

TEST_F(LmuSourceTest, AGameInItsMenusIsReportedOnceAndKeptOpen) {
    test::LmuScript menus = test::default_lmu_script();
    // A session without cars has no player car, which is what makes the reads below answer
    // waiting_for_session instead of frame.
    menus.cars.clear();
    auto player = test::LmuPlayer::create(menus);
    ASSERT_TRUE(player.has_value()) << player.error();
    for (std::uint64_t step = 0; step < 3; ++step) {
        ASSERT_TRUE(player->publish(1.0 + static_cast<double>(step)));
        EXPECT_EQ(source_->read_next(step * 1000).code, LiveReadCode::waiting_for_session);
    }
    EXPECT_EQ(log_.count("LMU shared memory opened connection=1"), 1u);
    EXPECT_EQ(log_.count("LMU live: connected, no player car yet (menus or garage)"), 1u);
}

TEST_F(LmuSourceTest, AnUnauthenticatedBuildIsRefusedWithOneWarningPerBuild) {
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    const auto set_build = [](std::int32_t build) {
        // The inner lambda captures the build by value because it is returned and runs after
        // set_build has ended.
        return [build](std::span<std::byte> section) {
            test::LmuSectionWriter(section).put<std::int32_t>(lmu::kBuildOffset, build);
        };
    };
    ASSERT_TRUE(player->publish(1.0, set_build(14201)));
    const LiveReadResult refused = source_->read_next(0);
    EXPECT_EQ(refused.code, LiveReadCode::unsupported_build);
    // A refusal closes the section, so the read half a second later is idle. At one second it is
    // opened and refused again, but the same build adds no second warning.
    EXPECT_EQ(source_->read_next(kSecond / 2).code, LiveReadCode::idle) << "closed until a second has passed";
    EXPECT_EQ(source_->read_next(kSecond).code, LiveReadCode::unsupported_build);
    EXPECT_EQ(log_.count("LMU build is not authenticated"), 1u);
    EXPECT_TRUE(log_.contains("game_build=14201"));
    EXPECT_TRUE(log_.contains("authenticated_builds=[14200]"));

    ASSERT_TRUE(player->publish(2.0, set_build(14202)));
    EXPECT_EQ(source_->read_next(2 * kSecond).code, LiveReadCode::unsupported_build);
    // The count is cumulative: one warning for 14201 and one for 14202.
    EXPECT_EQ(log_.count("LMU build is not authenticated"), 2u);

    // Published without an edit, the section carries the script's own build, 14200, again. The
    // same source recovers one second after its last refusal.
    ASSERT_TRUE(player->publish(3.0));
    EXPECT_EQ(source_->read_next(3 * kSecond).code, LiveReadCode::frame);
    EXPECT_EQ(log_.count("LMU live: first frame decoded game_build=14200"), 1u);
}

// The only update is read at time 0. Silence of 4.9 s logs nothing, 5 s logs the warning, and 6 s
// must not repeat it.
TEST_F(LmuSourceTest, AnOpenSectionWithoutUpdatesIsWarnedAboutAfterFiveSeconds) {
    test::LmuScript menus = test::default_lmu_script();
    menus.cars.clear();
    auto player = test::LmuPlayer::create(menus);
    ASSERT_TRUE(player.has_value()) << player.error();
    ASSERT_TRUE(player->publish(1.0));
    EXPECT_EQ(source_->read_next(0).code, LiveReadCode::waiting_for_session);
    EXPECT_EQ(source_->read_next(1000).code, LiveReadCode::no_new_tick);
    EXPECT_TRUE(source_->pending()) << "the step spent its waits";
    EXPECT_EQ(source_->read_next(4'900'000).code, LiveReadCode::no_new_tick);
    EXPECT_FALSE(log_.contains("has published no update"));
    EXPECT_EQ(source_->read_next(5 * kSecond).code, LiveReadCode::no_new_tick);
    EXPECT_EQ(source_->read_next(6 * kSecond).code, LiveReadCode::no_new_tick);
    EXPECT_EQ(log_.count("has published no update: Live shows nothing until it does seconds=5"), 1u);
}

TEST_F(LmuSourceTest, TheMinuteStatisticMeasuresTheClockSteps) {
    // The copy's deadline and the waits' lengths on a clock that stands still,
    // so a busy machine cannot change the figures.
    source_ = open_lmu_source(std::make_shared<core::FakeClock>());
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    // Ten updates 20 ms apart (the script's frame interval), then one that skips an update.
    const std::vector<double> clocks = {10.00, 10.02, 10.04, 10.06, 10.08, 10.10, 10.12, 10.14, 10.16, 10.18, 10.22};
    for (std::size_t i = 0; i < clocks.size(); ++i) {
        ASSERT_TRUE(player->publish(clocks[i]));
        // Reads are 1 ms apart while the published clock moves by 20 ms, so the figures below can
        // only come from the game's clock.
        EXPECT_EQ(source_->read_next(i * 1000).code, LiveReadCode::frame);
    }
    EXPECT_FALSE(log_.contains("frames read in the last minute"));
    // This read closes the minute and is itself counted as a poll, though it brings no frame.
    EXPECT_EQ(source_->read_next(60 * kSecond).code, LiveReadCode::no_new_tick);
    // Eleven frame reads and the closing one make 12 polls. The first frame has no predecessor
    // (unknown=1), nine steps are 20 ms and the last is 40 ms (uncovered=1). Over the ten steps
    // the span averages (9 * 20 + 40) / 10 = 22 ms and the missed time 20 / 10 = 2 ms.
    EXPECT_TRUE(log_.contains("lmu live: frames read in the last minute polls=12 paced=12 frames=11 no_gap=9 "
                              "unknown=1 reset=0 uncovered=1 conflict=0 span_mean_ms=22 frame_mean_ms=20 "
                              "missed_mean_ms=2 missed_max_ms=20 beyond_two_frames=0"))
        << log_.text();
    // A minute of polls without frames logs nothing.
    EXPECT_EQ(source_->read_next(121 * kSecond).code, LiveReadCode::no_new_tick);
    EXPECT_EQ(log_.count("frames read in the last minute"), 1u);
}

TEST_F(LmuSourceTest, FramesCarryTheirClockStepAsTheirIntervalClass) {
    source_ = open_lmu_source(std::make_shared<core::FakeClock>());
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    // A first reading, a regular step of one 20 ms frame, then a step that skips one.
    const std::vector<double> clocks = {10.00, 10.02, 10.06};
    std::vector<NativeTimingBlock> blocks;
    for (std::size_t i = 0; i < clocks.size(); ++i) {
        ASSERT_TRUE(player->publish(clocks[i]));
        LiveReadResult read = source_->read_next(i * 1000);
        ASSERT_EQ(read.code, LiveReadCode::frame);
        ASSERT_TRUE(read.frame->native_timing);
        // Copied out, because the read result ends with each pass of the loop.
        blocks.push_back(*read.frame->native_timing);
    }
    EXPECT_EQ(blocks[0].interval_class, 1);
    // Regular and skipping steps share class 4; the missed time in the first measure tells them
    // apart.
    EXPECT_EQ(blocks[1].interval_class, 4);
    // Exactly zero is required, so a rounding remainder of 10.02 - 10.00 must not show up as
    // missed time.
    EXPECT_EQ(blocks[1].interval_measures[0], 0.0);
    EXPECT_EQ(blocks[2].interval_class, 4);
    // The span is 10.06 - 10.02 = 0.04 s; less one 0.02 s frame, 0.02 s is missed.
    EXPECT_NEAR(blocks[2].interval_measures[0], 0.02, 1e-9);  // missed
    EXPECT_NEAR(blocks[2].interval_measures[1], 0.04, 1e-9);  // span
    EXPECT_NEAR(blocks[2].interval_measures[2], 0.02, 1e-9);  // frame
    EXPECT_FALSE(native_interval_gap(blocks[2])) << "a short gap is not an interval gap";
    // Without the game's local service the session rules are unknown.
    EXPECT_FALSE(blocks[2].limits_policed);
    EXPECT_FALSE(blocks[2].game_in_menus);
}

// The game in another process: frames are accepted, laps close, and the
// game's exit is seen as the game going away.
TEST_F(LmuSourceTest, ReadsAGameInAnotherProcessUntilItGoes) {
    test::LmuScript script = test::default_lmu_script();
    script.lap_length_m = 200.0;  // laps of 200 / 55 s for the player
    // Derived from the script's speed, so the expected lap time, about 3.64 s, follows a change
    // there.
    const double lap_s = 200.0 / script.cars[script.player].speed_mps;
    test::Child game([&](test::Child& self) {
        auto player = test::LmuPlayer::create(script);
        // Failing before the ready signal keeps the parent from polling for a player that does not
        // exist.
        if (!player) return 1;
        self.signal_ready();
        self.wait_for_release();
        player->run(9.0, 50.0, std::stop_token{}, 3.0);
        return 0;
    });
    ASSERT_TRUE(game.await_ready());
    game.release();

    MonotonicLiveClock live_clock(clock_);
    LiveWorkerState worker = new_worker_state(SimulatorKind::lmu, false, true, std::make_shared<DemandGenerations>());
    std::uint64_t frames = 0;
    std::uint64_t context = 0;
    bool gone = false;
    // Bounds the loop, so an exit that goes unnoticed fails the check on gone instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        LiveReadResult result = source_->read_next(live_clock.now_us());
        if (result.code == LiveReadCode::frame) {
            ++frames;
            context = result.frame->context_id;
            EXPECT_EQ(result.frame->adapter.id, kLmuSdkAdapterId);
            EXPECT_FALSE(result.frame->identity.has_value()) << "no identity link";
            // The frame is moved away here, so its fields are read first; the code stays valid for
            // the checks below.
            accept_live_frame(worker, std::move(*result.frame));
        }
        gone = result.code == LiveReadCode::waiting_for_simulator;
        if (result.code == LiveReadCode::idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(game.wait(), 0);
    EXPECT_TRUE(gone);
    EXPECT_GT(frames, 200u);
    // A starved reader may see a break in the game's clock and start a new
    // context; a machine under load must not fail the test for that.
    EXPECT_GE(context, 1u);
    // Counted by the worker, apart from the loop's own count: frames must be accepted, not just
    // read.
    EXPECT_GT(worker.counters.frames_accepted, 200u);
    ASSERT_TRUE(worker.lap_tracker.last_closed);
    ASSERT_TRUE(worker.lap_tracker.last_closed->seconds);
    EXPECT_NEAR(*worker.lap_tracker.last_closed->seconds, lap_s, 0.05);
    EXPECT_TRUE(log_.contains("LMU live: first frame decoded game_build=14200"));
    // Closed now: the next open is tried a second later and finds nothing.
    EXPECT_EQ(source_->read_next(live_clock.now_us()).code, LiveReadCode::idle);

    // The game starts again as another process: a new connection and context.
    test::Child again([&](test::Child& self) {
        auto player = test::LmuPlayer::create(script);
        if (!player) return 1;
        self.signal_ready();
        player->run(3.0, 50.0, std::stop_token{});
        return 0;
    });
    ASSERT_TRUE(again.await_ready());
    std::optional<std::uint64_t> next_context;
    const auto second_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!next_context && std::chrono::steady_clock::now() < second_deadline) {
        const LiveReadResult result = source_->read_next(live_clock.now_us());
        if (result.code == LiveReadCode::frame) next_context = result.frame->context_id;
        if (result.code == LiveReadCode::idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(next_context);
    // Strictly greater: context numbers go on across connections of the same source and do not
    // restart with the new game process.
    EXPECT_GT(*next_context, context);
    EXPECT_GE(log_.count("LMU shared memory opened connection="), 2u);
    EXPECT_EQ(again.wait(), 0);
}

}  // namespace
}  // namespace zv::live
