// A practice programme driven by the live kernel over a replayed session:
// runs open at pit exit, count the laps the lap machine publishes, close in
// the pit lane with their verdicts, retry, advance and complete, and every
// closed stint reaches program_results through the result writer. A
// programme replaced while a run is open closes that run as deactivated. A
// preparation phase judged from the replayed laps stores the same results
// each time it is replayed.

#include "kernel/kernel_step.hpp"
#include "kernel/programme/program_actions.hpp"
#include "kernel/programme/program_engine_step.hpp"
#include "programmes/program_result_writer.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "storage/open.hpp"
#include "support/frame_replay.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "programmes/stored_results.hpp"

namespace zv::programmes {
namespace {

using namespace std::chrono_literals;

programme_model::PlannedStint laps_stint(std::uint8_t index, std::uint8_t min_laps, bool consecutive) {
    return programme_model::PlannedStint{
        .index = index,
        .id = "stint-" + std::to_string(index),
        .label = "Stint " + std::to_string(index),
        .primary = {"p" + std::to_string(index), "Clean laps",
                    programme_model::LapsV1{{.min_laps = min_laps, .consecutive = consecutive}}}};
}

kernel::ProgrammeRunState programme(std::string activation) {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = std::move(activation),
        .car_key = "iracing:car:12",
        .plan = programme_model::ProgramPlan{.origin = programme_model::PresetOrigin{"standard"},
                                     .title = "Practice",
                                     .session_type = programme_model::PracticeType::fp1,
                                     .on_miss = programme_model::OnMiss::retry,
                                     .stints = {laps_stint(1, 2, false), laps_stint(2, 2, true)}}});
    EXPECT_TRUE(engine.has_value());
    return kernel::programme_run_state(std::move(*engine));
}

struct ReplayedSession {
    test::TempDir dir;
    storage::LocalDatabase database{open()};
    std::shared_ptr<kernel::ProgrammeResultChannel> channel = std::make_shared<kernel::ProgrammeResultChannel>();
    std::shared_ptr<kernel::AnalysisKernel> kernel =
        std::make_shared<kernel::AnalysisKernel>(*kernel::KernelState::build(64));
    test::FrameReplay replay;
    std::thread writer;

    ReplayedSession() {
        {
            const std::scoped_lock lock(kernel->mutex());
            kernel->state().programme_settlement.writer.emplace(channel);
        }
        ProgrammeWriterContext context{.results = channel, .database = database, .kernel = kernel};
        writer = std::thread([context = std::move(context)]() mutable { run_programme_result_writer(context); });
    }
    ~ReplayedSession() {
        if (writer.joinable()) finish();
    }
    storage::Connection open() {
        auto connection = storage::open_database(dir / "zarnel.db", storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error(connection.error().text());
        return std::move(*connection);
    }
    void install(std::optional<kernel::ProgrammeRunState> run) {
        const std::scoped_lock lock(kernel->mutex());
        kernel::replace_programme_run(kernel->state(), std::move(run));
    }
    void frames(int count, bool in_pit, bool off_track = false) {
        for (int i = 0; i < count; ++i) {
            const live::SinkMessage input = replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                if (off_track) f.track_surface = 1;
            });
            const std::scoped_lock lock(kernel->mutex());
            kernel::step_analysis_kernel(kernel->state(), input);
        }
    }
    // Out of the pit lane for four laps of the replay (off track in frames
    // [off_from, off_to) of them), then four laps back in. Leaving at half a
    // lap, the first lap closed is the out lap, three full laps follow.
    void stint(int off_from = -1, int off_to = -1) {
        for (int i = 0; i < 80; ++i) frames(1, false, i >= off_from && i < off_to);
        frames(80, true);
    }
    bool act(kernel::StageAction action) {
        const std::scoped_lock lock(kernel->mutex());
        const bool changed = kernel::act_on_programme_run(*kernel->state().programme, action);
        kernel::drain_closed_programme_runs(kernel->state());
        return changed;
    }
    template <class F>
    auto with_engine(F&& read) {
        const std::scoped_lock lock(kernel->mutex());
        return read(kernel->state().programme->engine);
    }
    // The stage being driven or waiting, its attempt and whether a run is open: "stage.attempt open|waiting".
    std::string stage() {
        return with_engine([](programme_model::ProgrammeEngine& e) -> std::string {
            return std::to_string(e.current_stint + 1) + "." + std::to_string(e.current_attempt) +
                   (e.run ? " open" : " waiting");
        });
    }
    void finish() {
        {
            const std::scoped_lock lock(kernel->mutex());
            kernel::close_programme_for_shutdown(kernel->state());
        }
        writer.join();
    }
    std::string stored(std::string_view column) { return test::stored_result_column(database, column); }
};

TEST(ProgrammeReplay, RunsOpenAtPitExitAndCloseWithVerdictsRetriesAndCompletion) {
    test::LogCapture log;
    ReplayedSession session;
    session.install(programme("act-replay"));
    session.frames(30, true);

    session.stint();  // out lap, then three clean laps: two needed
    EXPECT_EQ(session.with_engine([](auto& e) { return e.current_stint; }), 1);
    // The session's clean laps are the engine's own: its best lap is the replay's.
    EXPECT_EQ(session.with_engine([](auto& e) { return e.session_best_ms; }), std::optional<std::uint32_t>(333));

    session.stint(31, 49);  // two clean laps, but an off-track lap between them
    EXPECT_EQ(session.with_engine([](auto& e) { return e.current_stint * 10 + e.current_attempt; }), 12);

    session.stint();
    EXPECT_TRUE(session.with_engine([](auto& e) { return e.complete; }));
    session.finish();

    EXPECT_EQ(session.stored("outcome"), "perfect,missed,perfect");
    EXPECT_EQ(session.stored("close_reason"), "pitRoad,pitRoad,pitRoad");
    EXPECT_EQ(session.stored("stint_index"), "1,2,2");
    EXPECT_EQ(session.stored("attempt"), "1,1,2");
    EXPECT_TRUE(log.contains("[programme] stint opened stint=1 attempt=1 run=1 opened_by=pitExit")) << log.text();
    EXPECT_TRUE(log.contains("[programme] complete"));
}

TEST(ProgrammeReplay, AProgrammeReplacedMidRunClosesItsRun) {
    ReplayedSession session;
    session.install(programme("act-replaced"));
    session.frames(30, true);
    session.frames(50, false);
    ASSERT_TRUE(session.with_engine([](auto& e) { return e.run.has_value(); }));
    session.install(programme("act-next"));
    EXPECT_FALSE(session.with_engine([](auto& e) { return e.run.has_value(); }));
    session.finish();
    EXPECT_EQ(session.stored("close_reason"), "deactivated");
    EXPECT_EQ(session.stored("outcome"), "interrupted");
}

TEST(ProgrammeReplay, RepeatClosesTheOpenRunAndOpensTheSameStageAgainAtTheNextAttempt) {
    test::LogCapture log;
    ReplayedSession session;
    session.install(programme("act-repeat"));
    session.frames(30, true);
    // Nothing is open yet: resume opens the waiting stage at once.
    EXPECT_TRUE(session.act(kernel::StageAction::resume));
    EXPECT_EQ(session.stage(), "1.1 open");
    EXPECT_FALSE(session.act(kernel::StageAction::resume));  // a stint is already open
    EXPECT_TRUE(log.contains("opened_by=action")) << log.text();

    EXPECT_TRUE(session.act(kernel::StageAction::repeat));
    EXPECT_EQ(session.stage(), "1.2 open");
    // Leaving the pit lane closes the run the action opened there, unjudged,
    // and opens the same attempt again; three clean laps make it perfect.
    session.stint();
    EXPECT_EQ(session.stage(), "2.1 waiting");

    // A waiting stage with no result of its own keeps its attempt.
    EXPECT_TRUE(session.act(kernel::StageAction::repeat));
    EXPECT_EQ(session.stage(), "2.1 waiting");
    session.finish();
    EXPECT_EQ(session.stored("close_reason"), "repeat,pitRoad,pitRoad");
    EXPECT_EQ(session.stored("attempt"), "1,2,2");
    EXPECT_EQ(session.stored("outcome"), "interrupted,interrupted,perfect");
}

TEST(ProgrammeReplay, SkipMarksTheStageMissedMovesOnAndCompletesAfterTheLast) {
    ReplayedSession session;
    session.install(programme("act-skip"));
    session.frames(30, true);
    session.frames(20, false);  // out of the pit lane: stage 1 opens
    ASSERT_EQ(session.stage(), "1.1 open");

    EXPECT_TRUE(session.act(kernel::StageAction::skip));
    EXPECT_EQ(session.stage(), "2.1 open");  // the next stage opens at once
    const auto first = session.with_engine([](auto& e) { return std::pair(e.stints[0].state, e.stints[0].frozen); });
    EXPECT_EQ(first.first, programme_model::StageState::done);
    ASSERT_TRUE(first.second.has_value());
    for (const auto& status : *first.second) EXPECT_EQ(status.state, programme_model::ObjectiveState::missed);

    EXPECT_TRUE(session.act(kernel::StageAction::skip));
    EXPECT_TRUE(session.with_engine([](auto& e) { return e.complete && !e.run; }));
    // Nothing is left to skip, repeat opens nothing new to drive, resume has nothing waiting.
    EXPECT_FALSE(session.act(kernel::StageAction::skip));
    EXPECT_FALSE(session.act(kernel::StageAction::resume));
    session.finish();
    EXPECT_EQ(session.stored("close_reason"), "skip,skip");
    EXPECT_EQ(session.stored("stint_index"), "1,2");
}

TEST(ProgrammeReplay, ActionsLeaveAHeldProgrammeAloneAndTheLastAttemptNumberStays) {
    ReplayedSession session;
    session.install(programme("act-held"));
    session.frames(30, true);
    session.frames(20, false);
    session.with_engine([](auto& e) {
        e.current_attempt = 255;
        e.run->attempt = 255;
        return 0;
    });
    EXPECT_TRUE(session.act(kernel::StageAction::repeat));
    EXPECT_EQ(session.stage(), "1.255 open");

    session.with_engine([](auto& e) { return e.paused = true; });
    for (const auto action : {kernel::StageAction::repeat, kernel::StageAction::skip, kernel::StageAction::resume}) {
        EXPECT_FALSE(session.act(action));
    }
    EXPECT_EQ(session.stage(), "1.255 open");
    session.finish();
    EXPECT_EQ(session.stored("attempt"), "255,255");
}

// A race preparation's phase whose stints judge laps (version-2 clean laps):
// each published lap waits out its late window, so the car stays in the pit
// lane long enough for the last laps to reach the run they belong to. The
// same replay gives the same stored results twice over.
TEST(ProgrammeReplay, APreparationPhaseJudgedFromReplayedLapsStoresTheSameResultsEachTime) {
    const auto replay_once = [] {
        ReplayedSession session;
        programme_model::PlannedStint first = laps_stint(1, 2, true);
        first.primary.measure = programme_model::LapsV2{{.min_laps = 2, .consecutive = true}};
        programme_model::PlannedStint second = laps_stint(2, 2, true);
        second.primary.measure = programme_model::LapsV2{{.min_laps = 2, .consecutive = true}};
        auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
            .activation_id = "act-phase",
            .car_key = "iracing:car:12",
            .plan = programme_model::ProgramPlan{.origin = programme_model::PreparationOrigin{.preparation_id = "prep-1",
                                                                              .race_event_id = "race-1",
                                                                              .phase_id = "fp1",
                                                                              .revision = "1"},
                                         .title = "Practice",
                                         .session_type = programme_model::PracticeType::fp1,
                                         .on_miss = programme_model::OnMiss::retry,
                                         .stints = {first, second}}});
        EXPECT_TRUE(engine.has_value());
        session.install(kernel::programme_run_state(std::move(*engine)));
        session.frames(30, true);
        // Out lap and three clean laps; then an off-track lap between two clean ones; then clean again.
        for (const auto& [off_from, off_to] : {std::pair{-1, -1}, std::pair{31, 49}, std::pair{-1, -1}}) {
            for (int i = 0; i < 80; ++i) session.frames(1, false, i >= off_from && i < off_to);
            session.frames(240, true);
        }
        EXPECT_TRUE(session.with_engine([](auto& e) { return e.complete; }));
        session.finish();
        std::vector<std::string> stored;
        for (const char* column : {"outcome", "close_reason", "stint_index", "attempt", "origin", "phase_id",
                                   "outcome_json"}) {
            stored.push_back(session.stored(column));
        }
        return stored;
    };
    const std::vector<std::string> stored = replay_once();
    ASSERT_EQ(stored.size(), 7u);
    EXPECT_EQ(stored[0], "perfect,missed,perfect");
    EXPECT_EQ(stored[1], "pitRoad,pitRoad,pitRoad");
    EXPECT_EQ(stored[2], "1,2,2");
    EXPECT_EQ(stored[3], "1,1,2");
    EXPECT_EQ(stored[4], "preparation,preparation,preparation");
    EXPECT_EQ(stored[5], "fp1,fp1,fp1");
    EXPECT_EQ(replay_once(), stored);
}

}  // namespace
}  // namespace zv::programmes
