// A preparation phase run through the real program: the stand-in backend
// holds the race and its preparation, the iRacing stand-in plays a practice
// session into shared memory (out of the pit lane, laps, in and out again),
// the phase is activated on it, the driver acts on the second run through
// the actions a held button sends, and the run's progress and its stored
// results are read back through the commands, once a telemetry file of the
// session has been imported.

#include "core/json.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/fake_backend.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/programme_evidence.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr double kPhaseSessionHz = 30.0;
constexpr double kPhaseLapSeconds = 2.0;

// The program against the stand-in, following the iRacing stand-in.
class ProgrammeEndToEnd : public e2e::LiveProgramTest {
protected:
    void SetUp() override {
        e2e::LiveProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_programme");
    }

    storage::Connection database() const {
        auto opened = storage::Connection::open(e2e::program_data(root_) / "zarnel.db", SQLITE_OPEN_READONLY);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    // The stored results as lines of text, for a failure message.
    std::string stored_results() const {
        storage::Connection db = database();
        auto rows = db.prepare("SELECT stint_index || '/' || attempt || ' ' || outcome || ' ' || close_reason || ' ' || "
                               "COALESCE(session_id, '-') || ' ' || opened_at || ' ' || closed_at "
                               "FROM program_results ORDER BY opened_at");
        std::string text;
        while (rows && rows->step().value_or(false)) text += "\n" + rows->get<std::string>(0).value_or("?");
        return text;
    }

    test::FakeBackend backend_;
};

// Twenty-two laps from the line: in the pit lane for the first one and a
// half, out for three, in at half of the fifth and out again at half of the
// sixth, to stay out to the end.
std::vector<test::LapRecord> phase_session() {
    std::vector<test::LapRecord> records =
        test::driven_laps(test::DrivePlan{.laps = 22, .lap_seconds = kPhaseLapSeconds, .hz = kPhaseSessionHz});
    for (test::LapRecord& record : records) {
        const double at = record.lap - 1 + record.lap_dist_pct;
        record.on_pit_road = at < 1.5 || (at >= 4.5 && at < 5.5);
    }
    return records;
}

TEST_F(ProgrammeEndToEnd, APreparationPhaseRunOnTheSimulatorIsSteeredAndItsResultsAreRead) {
    // Race 1 at the stand-in's circuit in its car, with a phase of two stints.
    const Json phase{{"id", "fp"},
                     {"name", "Free practice"},
                     {"sessionType", "fp1"},
                     {"items", Json::array({test::v1_laps_item("a", 1, 2), test::v1_laps_item("b", 2, 3)})}};
    const Json preparation{{"id", "prep-1"},
                           {"race_event_id", "race-1"},
                           {"updated_at", "2026-01-01T00:00:00+00:00"},
                           {"phases", Json::array({phase})},
                           {"context_state", "confirmed"},
                           {"race", Json{{"sim", "iracing"}, {"source_car_id", "151"}, {"iracing_track_id", 261}}}};
    backend_.route("GET", std::string(sync::kRacePreparationsPath),
                   test::FakeReply(200, Json::array({preparation}).dump()));
    backend_.route("GET", std::string(sync::kRaceEventsPath), test::FakeReply(200, "[]"));

    Program p({"--headless"}, env_, e2e::stand_in_executable());
    p.started();
    ASSERT_TRUE(e2e::sign_in_as(p, backend_, "driver-1", e2e::account_token("driver-1")));
    const Json on = p.call({{"id", "on"}, {"cmd", "set_live_enabled"}, {"args", {{"enabled", true}}}});
    ASSERT_FALSE(on.contains("err")) << on;
    auto recording = test::live_recording_of(phase_session(), kPhaseSessionHz);
    ASSERT_TRUE(recording) << recording.error();
    const auto started_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto player = test::IracingPlayer::start(std::move(*recording), test::PlayerOptions{.hz = kPhaseSessionHz});
    ASSERT_TRUE(player) << player.error();

    // The phase on the live session, once the program sees it in the pit lane.
    const Json activation{{"cmd", "program_activate"},
                          {"args", {{"source", {{"kind", "preparation"},
                                                {"raceEventId", "race-1"},
                                                {"phaseId", "fp"},
                                                {"acknowledgeUnverified", true}}}}}};
    const Json activated = e2e::poll(p, activation, [](const Json& a) { return a.contains("ok"); }, 20s);
    ASSERT_TRUE(activated.contains("ok")) << activated;
    EXPECT_EQ(activated["ok"]["active"]["source"]["phaseId"], "fp") << activated;
    EXPECT_EQ(activated["ok"]["active"]["view"]["stageIndex"], 0) << activated;

    // Three laps out of the pit lane meet the first stint; the second runs from the next pit exit.
    // Each run drives a lap before it is acted on: a run opened and closed within one frame has
    // no span to place it in a session by.
    const Json status{{"cmd", "program_status"}, {"args", Json::object()}};
    const auto driven = [](const Json& a) -> std::int64_t {
        const Json& laps = a["ok"]["active"]["view"]["runLaps"];
        return laps.is_object() && laps["driven"].is_number_integer() ? laps["driven"].get<std::int64_t>() : -1;
    };
    const auto stint_two_beyond = [&driven](int attempt, std::int64_t laps) {
        return [&driven, attempt, laps](const Json& a) {
            const Json& view = a["ok"]["active"]["view"];
            return a.contains("ok") && view.is_object() && view["stageIndex"] == 1 && view["run"].is_object() &&
                   view["stages"][1]["attempt"] == attempt && driven(a) > laps;
        };
    };
    const Json running = e2e::poll(p, status, stint_two_beyond(1, 0), 40s);
    ASSERT_TRUE(stint_two_beyond(1, 0)(running)) << running;
    const Json& first = running["ok"]["active"]["view"]["stages"][0];
    EXPECT_EQ(first["state"], "done") << first;

    // The driver runs it again, then leaves it: what the two buttons do.
    const Json repeated = p.call({{"id", "repeat"}, {"cmd", "program_action"}, {"args", {{"action", "repeat"}}}});
    EXPECT_EQ(repeated["ok"], true) << repeated;
    Json at_repeat_status = status;
    at_repeat_status["id"] = "at-repeat";
    const std::int64_t at_repeat = driven(p.call(at_repeat_status));
    const Json again = e2e::poll(p, status, stint_two_beyond(2, at_repeat), 20s);
    ASSERT_TRUE(stint_two_beyond(2, at_repeat)(again)) << again;
    const Json skipped = p.call({{"id", "skip"}, {"cmd", "program_action"}, {"args", {{"action", "skip"}}}});
    EXPECT_EQ(skipped["ok"], true) << skipped;
    const auto complete = [](const Json& a) { return a["ok"]["active"]["view"]["status"] == "complete"; };
    const Json done = e2e::poll(p, status, complete, 20s);
    ASSERT_TRUE(complete(done)) << done;
    (*player)->wait();

    // The session's telemetry file, imported: the stored results join its session. Its laps are
    // longer than the ones played, since the import keeps only laps a car could drive at this
    // circuit; they span the time the program followed.
    const std::filesystem::path file =
        root_ / "home" / "Documents" / "iRacing" / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
    const std::vector<test::LapRecord> file_laps =
        test::driven_laps(test::DrivePlan{.laps = 3, .lap_seconds = 45.0, .hz = kPhaseSessionHz});
    ASSERT_TRUE(
        test::write_live_recording_file(file_laps, kPhaseSessionHz, started_at.time_since_epoch().count(), file));
    const Json imported =
        p.call({{"id", "import"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", file.string()}}}}, 120s);
    ASSERT_TRUE(imported.contains("ok")) << imported;
    std::string session_id;
    {
        storage::Connection db = database();
        auto rows = db.prepare("SELECT id FROM sessions");
        ASSERT_TRUE(rows);
        while (rows->step().value_or(false)) session_id = rows->get<std::string>(0).value_or("");
    }
    ASSERT_FALSE(session_id.empty());
    const auto three = [](const Json& a) { return a["ok"].is_array() && a["ok"].size() == 3; };
    const Json results =
        e2e::poll(p, {{"cmd", "program_results_for_session"}, {"args", {{"sessionId", session_id}}}}, three, 20s);
    ASSERT_TRUE(three(results)) << results << stored_results();
    std::vector<std::string> seen;
    for (const Json& result : results["ok"]) {
        EXPECT_EQ(result["sessionId"], session_id);
        EXPECT_EQ(result["preparationId"], "prep-1");
        EXPECT_EQ(result["phaseId"], "fp");
        EXPECT_EQ(result["practiceType"], "fp1");
        seen.push_back(std::to_string(result["stintIndex"].get<int>()) + "/" +
                       std::to_string(result["attempt"].get<int>()) + " " + result["outcome"].get<std::string>() +
                       " " + result["closeReason"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1/1 perfect pitRoad", "2/1 interrupted repeat", "2/2 interrupted skip"}))
        << results;

    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
