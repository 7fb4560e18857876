// The analysis worker thread: the hand-over through its sink (applied by the
// worker or by a sender that settles it), the progress signal, refusal when
// full, and a stop that drains what is queued.

#include "kernel/live_analysis_worker.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/frame_replay.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using test::FrameReplay;
using test::FrameReplaySettings;

// Starts the worker's thread only once the test lets it, so that messages can
// be queued (or a stop raised) before the body runs.
struct GatedStarter {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();

    live::ThreadStarter starter() {
        auto opened = gate->get_future().share();
        return [opened](std::function<void()> body) -> std::expected<std::thread, std::string> {
            return std::thread([opened, body = std::move(body)] {
                opened.wait();
                body();
            });
        };
    }
    void open() { gate->set_value(); }
};

// Waits (bounded in real time only to catch a hang) until the kernel applied `count` messages.
bool wait_for_progress(AnalysisKernel& kernel, std::uint32_t count) {
    std::unique_lock lock(kernel.mutex());
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (kernel.progress_generation() < count) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        kernel.wait_progress(lock, kernel.progress_generation(), 100ms);
    }
    return true;
}

TEST(LiveAnalysisWorker, AppliesHandedOverFramesAndSignalsProgress) {
    auto worker = LiveAnalysisWorker::start(live::default_thread_starter(std::string(kAnalysisThreadName)));
    ASSERT_TRUE(worker);
    FrameReplay replay;
    for (int i = 0; i < 41; ++i) ASSERT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::accepted);
    ASSERT_TRUE(wait_for_progress(*(*worker)->kernel(), 41));
    const ObservationSnapshot snapshot = snapshot_observation(*(*worker)->kernel());
    EXPECT_EQ(snapshot.retained.size(), 2u);
    EXPECT_EQ(snapshot.epoch, (ObservationEpoch{1, 1, 0}));
    EXPECT_EQ(snapshot.open_samples, 1u);

    // A stale message changes nothing and does not move the progress signal.
    FrameReplaySettings older_settings;
    older_settings.generation = 0;
    FrameReplay older(older_settings);
    ASSERT_EQ((*worker)->sink()->deliver(older.next()), live::SinkAnswer::accepted);
    ASSERT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::accepted);
    ASSERT_TRUE(wait_for_progress(*(*worker)->kernel(), 42));
    EXPECT_EQ(snapshot_observation(*(*worker)->kernel()).progress_generation, 42u);
    EXPECT_EQ(snapshot_observation(*(*worker)->kernel()).open_samples, 2u);
    {
        // The competition record followed the applied frames and ignored the stale one.
        const std::scoped_lock lock((*worker)->competition()->mutex);
        const LiveCompetitionState& competition = (*worker)->competition()->state;
        EXPECT_EQ(competition.epoch, (ObservationEpoch{1, 1, 0}));
        EXPECT_EQ(competition.largest_serial, 42u);
        ASSERT_TRUE(competition.latest);
        EXPECT_EQ(competition.latest, replay.last()->frame);
    }
    // After the competition update the worker hands the frame's scoring rows over.
    EXPECT_FALSE(copy_scoring_handoff((*worker)->kernel()->scoring_handoff()).handoff);
    ASSERT_EQ((*worker)->sink()->deliver(replay.next(test::with_player_scoring)), live::SinkAnswer::accepted);
    ASSERT_TRUE(wait_for_progress(*(*worker)->kernel(), 43));
    const SharedScoringHandoff handoff = copy_scoring_handoff((*worker)->kernel()->scoring_handoff()).handoff;
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->rows, replay.last()->frame->scoring_block);

    EXPECT_TRUE((*worker)->stop());
    EXPECT_TRUE((*worker)->finished());
    EXPECT_TRUE((*worker)->stop());  // a second stop answers the same
}

TEST(LiveAnalysisWorker, AFullChannelRefusesAtOnce) {
    GatedStarter gated;
    AnalysisWorkerSettings settings;
    settings.channel_capacity = 2;
    auto worker = LiveAnalysisWorker::start(gated.starter(), settings);
    ASSERT_TRUE(worker);
    FrameReplay replay;
    EXPECT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::accepted);
    EXPECT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::accepted);
    EXPECT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::refused);
    gated.open();
    EXPECT_TRUE((*worker)->stop());
}

TEST(LiveAnalysisWorker, AStopWithQueuedMessagesAppliesThemAll) {
    GatedStarter gated;
    auto worker = LiveAnalysisWorker::start(gated.starter());
    ASSERT_TRUE(worker);
    FrameReplaySettings long_laps;
    long_laps.frames_per_lap = 1000;
    FrameReplay replay(long_laps);
    for (int i = 0; i < 200; ++i) ASSERT_EQ((*worker)->sink()->deliver(replay.next()), live::SinkAnswer::accepted);

    auto stopped = std::async(std::launch::async, [&] { return (*worker)->stop(); });
    ASSERT_TRUE(test::eventually([&] { return (*worker)->stop_requested(); }));
    gated.open();  // the body starts with the stop already raised
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(snapshot_observation(*(*worker)->kernel()).open_samples, 200u);
}

// The sender applies a message itself when it settles it and finds the kernel
// free; one it leaves unsettled, or settles while a reader holds the kernel,
// falls to the worker, ahead of what it sent after. Either way every frame is
// applied once and in order (a frame out of order would be stale), up to the
// last one offered before the stop.
TEST(LiveAnalysisWorker, EveryFrameIsAppliedOnceInOrderWhoeverAppliesIt) {
    auto worker = LiveAnalysisWorker::start(live::default_thread_starter(std::string(kAnalysisThreadName)));
    ASSERT_TRUE(worker);
    AnalysisKernel& kernel = *(*worker)->kernel();
    const std::shared_ptr<live::AnalysisSink>& sink = (*worker)->sink();
    FrameReplaySettings long_laps;
    long_laps.frames_per_lap = 1000;
    FrameReplay replay(long_laps);
    std::uint32_t sent = 0;
    for (int i = 0; i < 60; ++i) {
        if (i % 10 == 5) {
            // A reader holds the kernel while the frame and the next are settled.
            std::promise<void> held;
            std::promise<void> release;
            std::thread reader([&] {
                const std::scoped_lock lock(kernel.mutex());
                held.set_value();
                release.get_future().wait();
            });
            held.get_future().wait();
            ASSERT_EQ(sink->deliver(replay.next()), live::SinkAnswer::accepted);
            sink->settle();
            ASSERT_EQ(sink->deliver(replay.next()), live::SinkAnswer::accepted);
            sink->settle();
            sent += 2;
            release.set_value();
            reader.join();
            continue;
        }
        ASSERT_EQ(sink->deliver(replay.next()), live::SinkAnswer::accepted);
        ++sent;
        if (i % 3 != 0) sink->settle();
        // Now and then the worker gets to wait again before the next frame.
        if (i % 4 == 0) {
            ASSERT_TRUE(wait_for_progress(kernel, sent));
        }
    }
    ASSERT_TRUE(wait_for_progress(kernel, sent));
    {
        const std::scoped_lock lock((*worker)->competition()->mutex);
        EXPECT_EQ((*worker)->competition()->state.largest_serial, sent);
    }
    ASSERT_EQ(sink->deliver(replay.next()), live::SinkAnswer::accepted);  // never settled
    EXPECT_TRUE((*worker)->stop());
    EXPECT_EQ(snapshot_observation(kernel).open_samples, sent + 1);
}

TEST(LiveAnalysisWorker, AThreadThatCannotStartIsAnError) {
    test::LogCapture log;
    const live::ThreadStarter refuse = [](std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("no threads left"));
    };
    const auto worker = LiveAnalysisWorker::start(refuse);
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error(), "no threads left");
    AnalysisWorkerSettings bad;
    bad.sample_capacity = 0;
    EXPECT_FALSE(LiveAnalysisWorker::start(live::default_thread_starter("x"), bad));
}

}  // namespace
}  // namespace zv::kernel
