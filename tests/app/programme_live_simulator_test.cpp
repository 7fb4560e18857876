// A practice programme followed end to end through the live service: the
// iRacing stand-in plays a session into shared memory (out of the pit lane,
// laps, into the pit lane, out again, the track warming on the way), the live
// runtime reads it, the analysis kernel drives the programme installed in its
// slot, and the result writer stores each closed run with the conditions it
// was driven in.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/kernel_step.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "live/simulator_sources.hpp"
#include "observation/live_commands.hpp"
#include "observation/live_programme.hpp"
#include "app/preparation_commands.hpp"
#include "observation/live_service.hpp"
#include "programmes/program_result_writer.hpp"
#include "storage/open.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/shm_prefix.hpp"
#include "support/temp_dir.hpp"
#include "programmes/stored_results.hpp"

namespace zv::app {
namespace {

using namespace std::chrono_literals;

constexpr double kPitStopSessionHz = 30.0;
constexpr double kPitStopLapSeconds = 2.0;

programme_model::PlannedStint pit_stop_laps_stage(std::uint8_t index, std::uint8_t min_laps) {
    return programme_model::PlannedStint{.index = index,
                                 .id = "stage-" + std::to_string(index),
                                 .label = "Stage " + std::to_string(index),
                                 .primary = {"p" + std::to_string(index), "Clean laps",
                                             programme_model::LapsV1{{.min_laps = min_laps}}}};
}

// Eleven laps from the line: in the pit lane for the first one and a half,
// out for three full laps, in at half of the sixth and out again at half of
// the seventh, two more laps, and in at half of the tenth to stay.
std::vector<test::LapRecord> pit_stop_session() {
    std::vector<test::LapRecord> records =
        test::driven_laps(test::DrivePlan{.laps = 11, .lap_seconds = kPitStopLapSeconds, .hz = kPitStopSessionHz});
    for (test::LapRecord& record : records) {
        const double at = record.lap - 1 + record.lap_dist_pct;  // laps driven since the start
        record.on_pit_road = at < 1.5 || (at >= 5.5 && at < 6.5) || at >= 9.5;
    }
    return records;
}

// The session's weather as the simulator publishes it: a dry track at 30 °C
// that has warmed to 33.5 °C by the fourth lap, in the middle of the first run.
std::expected<test::IbtPieces, std::string> pit_stop_recording(const std::vector<test::LapRecord>& records) {
    auto [writer, fill] = test::live_recording_writer(records, kPitStopSessionHz, true);
    writer.add_channel({.name = "TrackTempCrew", .type = test::IbtType::Float});
    writer.add_channel({.name = "AirTemp", .type = test::IbtType::Float});
    writer.add_channel({.name = "TrackWetness", .type = test::IbtType::Int});
    const test::IbtRowFill weather = [&records, &fill](std::size_t i, test::IbtRow& row) {
        fill(i, row);
        const double at = records[i].lap - 1 + records[i].lap_dist_pct;
        row.set("TrackTempCrew", at < 4.0 ? 30.0 : 33.5);
        row.set("AirTemp", 21.0);
        row.set("TrackWetness", 1);
    };
    return test::split_ibt(writer.bytes(records.size(), weather));
}

struct PitStopLiveSession {
    test::TempDir dir;
    storage::LocalDatabase database{open()};
    std::shared_ptr<observation::LiveService> service;
    std::thread writer;

    PitStopLiveSession() {
        observation::LiveServiceParts parts;
        parts.source_factory = live::simulator_source_factory(dir.path(), std::make_shared<core::SystemClock>(), {});
        parts.settings.idle_period = 1ms;
        service = std::make_shared<observation::LiveService>(std::move(parts));
        auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
        if (analysis) service->attach_analysis(std::move(*analysis));
        if (!service->analysis()) return;
        // The results writer as the live host starts it beside the service.
        auto channel = std::make_shared<kernel::ProgrammeResultChannel>();
        const std::shared_ptr<kernel::AnalysisKernel>& kernel = service->analysis()->kernel();
        programmes::ProgrammeWriterContext context{.results = channel, .database = database, .kernel = kernel};
        writer = std::thread(
            [context = std::move(context)]() mutable { programmes::run_programme_result_writer(context); });
        const std::scoped_lock lock(kernel->mutex());
        kernel->state().programme_settlement.writer.emplace(channel);
    }
    ~PitStopLiveSession() {
        finish();
        service->shutdown_live();
    }
    storage::Connection open() {
        auto connection = storage::open_database(dir / "zarnel.db", storage::OpenAttempt::first());
        if (!connection) throw std::runtime_error(connection.error().text());
        return std::move(*connection);
    }
    template <class F>
    auto with_engine(F&& read) {
        const std::shared_ptr<kernel::AnalysisKernel>& kernel = service->analysis()->kernel();
        const std::scoped_lock lock(kernel->mutex());
        return read(kernel->state().programme->engine);
    }
    // The writer ends once the kernel lets go of its end of the channel.
    void finish() {
        if (!writer.joinable()) return;
        {
            const std::shared_ptr<kernel::AnalysisKernel>& kernel = service->analysis()->kernel();
            const std::scoped_lock lock(kernel->mutex());
            kernel::close_programme_for_shutdown(kernel->state());
        }
        writer.join();
    }
    std::string stored(std::string_view column) { return test::stored_result_column(database, column); }
    // Whether the analysis has taken the frame of this tick or a later one.
    bool took(std::int32_t tick) {
        auto& competition = *service->analysis()->competition();
        const std::scoped_lock lock(competition.mutex);
        return competition.state.latest && competition.state.latest->tick >= tick;
    }
};

TEST(ProgrammeLiveSimulator, PitExitsOpenRunsThatCloseInThePitLaneAndAreStored) {
    test::ShmPrefix prefix;
    PitStopLiveSession session;
    ASSERT_TRUE(session.service->analysis());
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{
        .activation_id = "act-live",
        .car_key = "iracing:car:151",
        .plan = programme_model::ProgramPlan{.origin = programme_model::PresetOrigin{"standard"},
                                     .title = "Practice",
                                     .session_type = programme_model::PracticeType::fp1,
                                     .on_miss = programme_model::OnMiss::retry,
                                     .stints = {pit_stop_laps_stage(1, 2), pit_stop_laps_stage(2, 5)}}});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    ASSERT_TRUE(observation::replace_live_programme(*session.service, std::move(*engine)).has_value());

    ASSERT_TRUE(observation::apply_live_enabled(*session.service, true).has_value());
    const std::vector<test::LapRecord> records = pit_stop_session();
    auto recording = pit_stop_recording(records);
    ASSERT_TRUE(recording) << recording.error();
    std::optional<core::Json> conditions;
    // Each row stays up until the analysis has taken it. The laps are judged on
    // the frames the reader saw: one that woke a tick late on a busy machine
    // would see a gap and rightly count that lap unclean, and the counts below
    // would follow the machine's load instead of the programme.
    auto player = test::IracingPlayer::start(
        std::move(*recording),
        test::PlayerOptions{.hz = kPitStopSessionHz, .on_row = [&](std::size_t row, std::int32_t tick) {
                                (void)test::eventually([&] { return session.took(tick); }, 10s);
                                // What the front end reads while the driver is out on the warm track.
                                if (row == records.size() * 8 / 11) {
                                    conditions = live_conditions_json(session.service->published_live_snapshot());
                                }
                            }});
    ASSERT_TRUE(player) << player.error();
    player.value()->wait();
    ASSERT_TRUE(test::eventually([&] { return session.stored("run") == "1,2"; }, 20s)) << session.stored("run");

    // Three clean laps meet the first stage; two are too few to judge the second.
    EXPECT_EQ(session.stored("stint_index"), "1,2");
    EXPECT_EQ(session.stored("outcome"), "perfect,interrupted");
    EXPECT_EQ(session.stored("close_reason"), "pitRoad,pitRoad");
    EXPECT_EQ(session.stored("attempt"), "1,1");
    // The first run warmed by 3.5 °C; the second was driven on the warm track throughout.
    EXPECT_EQ(session.stored("json_extract(conditions_json, '$.start.trackTempC')"), "30.0,33.5");
    EXPECT_EQ(session.stored("json_extract(conditions_json, '$.end.trackTempC')"), "33.5,33.5");
    EXPECT_EQ(session.stored("json_extract(conditions_json, '$.changedReasons')"), R"(["trackTemp"],[])");
    EXPECT_EQ(session.stored("json_extract(conditions_json, '$.surface')"), "dry,dry");
    ASSERT_TRUE(conditions);
    // The published status may be a frame behind the row the player wrote, and
    // the fuel falls every frame: it is read near the row's, the rest exactly.
    ASSERT_TRUE(conditions->contains("fuelL")) << core::write_json(*conditions);
    EXPECT_NEAR((*conditions)["fuelL"].get<double>(), 28.0, 0.5);
    conditions->erase("fuelL");
    EXPECT_EQ(core::write_json(*conditions),
              R"({"sim":"iracing","surface":"dry","wetness":1,"trackTempC":33.5,"airTempC":21.0,)"
              R"("tankCapacityL":110.0,"tankCapacityEstimated":true})");
    const auto [stage, attempt, open, live_laps] = session.with_engine([](programme_model::ProgrammeEngine& e) {
        return std::tuple(e.current_stint, e.current_attempt, e.run.has_value(), e.live_laps);
    });
    EXPECT_EQ(stage, 1);  // the second stage waits for its next run at the same attempt
    EXPECT_EQ(attempt, 1);
    EXPECT_FALSE(open);
    // The session's clean laps, each timed through the simulator's two sectors.
    ASSERT_EQ(live_laps.size(), 5u);
    for (const programme_model::HistoryLap& lap : live_laps) {
        EXPECT_EQ(lap.wetness, programme_model::kWetnessDry);
        EXPECT_TRUE(lap.track_temp_c) << "kept under the track temperature it was driven at";
        ASSERT_EQ(lap.sector_ms.size(), 2u);
        EXPECT_NEAR(lap.sector_ms[0] + lap.sector_ms[1], kPitStopLapSeconds * 1000, 2.0);
    }
    const auto snapshot = observation::live_programme_snapshot(*session.service);
    ASSERT_TRUE(snapshot && snapshot->view);
    ASSERT_EQ(snapshot->view->stages.size(), 2u);
    EXPECT_EQ(snapshot->view->stages[0].state, programme_model::StageState::done);
    EXPECT_EQ(snapshot->view->stages[1].state, programme_model::StageState::interrupted);
    EXPECT_FALSE(snapshot->view->verdict.has_value());  // the second run gave none
}

}  // namespace
}  // namespace zv::app
