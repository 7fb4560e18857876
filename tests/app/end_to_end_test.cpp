// The real program in headless mode against a temporary data folder.

#include "app/build_settings.hpp"
#include "core/json.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/interrupted_files.hpp"
#include "program_process.hpp"
#include "support/hour_recording.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/shm_prefix.hpp"
#include "support/lmu_writer.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

using e2e::Program;
using e2e::poll;

class EndToEnd : public e2e::ProgramTest {
protected:
    fs::path data_folder() const { return root_ / "data" / "com.zarnel.vodeviv"; }

    // A recording in the iRacing telemetry folder; temporary copies go to a folder of the test's own.
    fs::path telemetry_file() {
        env_["XDG_DOCUMENTS_DIR"] = (root_ / "Documents").string();
        env_["TMPDIR"] = (root_ / "tmp").string();
        fs::create_directories(root_ / "tmp");
        const fs::path folder = root_ / "Documents" / "iRacing" / "telemetry";
        fs::create_directories(folder);
        const fs::path path = folder / "drive.ibt";
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), path,
                                              test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
        return path;
    }

    std::vector<std::string> temp_copies_left() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root_ / "tmp")) left.push_back(e.path().filename().string());
        return left;
    }

    // zarnel.db on its own, as another program would find it without its write-ahead log.
    storage::Connection database_alone() {
        fs::create_directories(root_ / "alone");
        fs::copy_file(data_folder() / "zarnel.db", root_ / "alone" / "zarnel.db", fs::copy_options::overwrite_existing);
        auto opened = storage::Connection::open(root_ / "alone" / "zarnel.db", SQLITE_OPEN_READONLY);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
};

// Answers by id until standard output ends; events are left out.
std::map<std::string, Json> answers_until_end(Program& p) {
    std::map<std::string, Json> answers;
    while (auto line = p.line(30s)) {
        auto parsed = core::parse_strict(*line);
        if (!parsed || !parsed->contains("id")) continue;
        const std::string id = parsed->at("id").dump();
        EXPECT_FALSE(answers.contains(id)) << "answered twice: " << *line;
        answers[id] = *parsed;
    }
    return answers;
}

TEST_F(EndToEnd, AnswersCommandsEmitsEventsAndQuitsAtEndOfInput) {
    Program p({"--headless"}, env_);
    p.started();
    p.send(R"({"id":1,"cmd":"get_main_window_shown"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":1,"ok":true})"));
    p.send(R"({"id":"b","cmd":"get_main_window_minimized","args":{}})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":"b","ok":false})"));
    p.send(R"({"id":2,"cmd":"get_autostart_enabled"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":2,"ok":false})"));
    p.send(R"({"id":3,"cmd":"no_such_command"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":3,"err":"Command no_such_command not found"})"));
    p.send(R"({"id":4,"cmd":"get_main_window_shown","window":"divuved-overlay-probe"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":4,"err":"permissionDenied"})"));
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_FALSE(p.line(1s));  // nothing else on standard output

    EXPECT_TRUE(fs::exists(root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db"));
    bool log_file = false;
    for (const auto& e : fs::directory_iterator(root_ / "data" / "Zarnel")) {
        log_file = log_file || e.path().filename().string().starts_with("divuved.");
    }
    EXPECT_TRUE(log_file);
    EXPECT_NE(p.err().find("Starting Zarnel Vodeviv v1.5.11 (env: production"), std::string::npos) << p.err();
    // A service the build gives no origin is off without a word.
    if (build::kDashboardOrigin.empty()) {
        EXPECT_EQ(p.err().find("Dashboard URL"), std::string::npos) << p.err();
    }
}

// The headless shell has no tray and no global shortcuts by design, with no
// simulator the overlays have nothing to deliver to, and a build without an
// update endpoint has no updater: none of that is a fault, so a start and its
// quit log no warning and no error, even at debug.
TEST_F(EndToEnd, AHeadlessStartAndQuitLogNoWarningOrError) {
    env_["ZARNEL_LOG"] = "debug";
    Program p({"--headless"}, env_);
    p.started();
    // Past each point that once warned or erred.
    EXPECT_TRUE(p.err_contains("No tray on this shell")) << p.err();
    EXPECT_TRUE(p.err_contains("overlay placement shortcut: this shell has no global shortcuts")) << p.err();
    EXPECT_TRUE(p.err_contains("overlay bridge is not delivering note=\"no live session\"")) << p.err();
    EXPECT_TRUE(p.err_contains("Application setup complete")) << p.err();
    // The update check 5 s after the start, of a build made without an update endpoint.
    if (build::kUpdateEndpoint.empty()) {
        EXPECT_TRUE(p.err_contains("Updater not available: no update endpoint is configured")) << p.err();
    }
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
    std::istringstream lines(p.err());
    std::size_t logged = 0;
    for (std::string line; std::getline(lines, line);) {
        // "<time> <level> <target>: <message>"
        std::istringstream fields(line);
        std::string time, level;
        fields >> time >> level;
        ++logged;
        EXPECT_TRUE(level != "warning" && level != "error" && level != "critical") << line;
    }
    EXPECT_GT(logged, 10u);
}

TEST_F(EndToEnd, QuitCommandEndsTheProgram) {
    Program p({"--headless"}, env_);
    p.started();
    p.send(R"({"id":9,"cmd":"quit_app"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":9,"ok":null})"));
    EXPECT_EQ(p.exit_code(), 0);
}

TEST_F(EndToEnd, FileCommandsReachTheServicesStartedWithTheDatabase) {
    env_["XDG_DOCUMENTS_DIR"] = (root_ / "Documents").string();
    fs::create_directories(root_ / "Documents" / "iRacing" / "telemetry");
    Program p({"--headless"}, env_);
    p.started();
    p.send(R"({"id":1,"cmd":"set_ibt_settings","args":{"settings":{"autoProcessNewFiles":false}}})" "\n");
    const Json refused = p.json_line();
    EXPECT_TRUE(refused.contains("err")) << refused;  // not a whole settings record

    // Answers come back in any order; collect them by id.
    p.send(R"({"id":2,"cmd":"get_ibt_settings"})" "\n");
    p.send(R"({"id":3,"cmd":"get_telemetry_directory"})" "\n");
    p.send(R"({"id":4,"cmd":"get_ibt_file_counts"})" "\n");
    p.send(R"({"id":5,"cmd":"get_operation_progress","args":{"operationId":"none"}})" "\n");
    p.send(R"({"id":6,"cmd":"get_lmu_status"})" "\n");
    std::map<int, Json> answers;
    for (int i = 0; i < 10 && answers.size() < 5; ++i) {
        const Json line = p.json_line();
        if (line.contains("id") && line["id"].is_number_integer()) answers[line["id"].get<int>()] = line;
    }
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[2]["ok"].contains("telemetryPath")) << answers[2];
    EXPECT_EQ(answers[3]["ok"], (root_ / "Documents" / "iRacing" / "telemetry").string()) << answers[3];
    EXPECT_EQ(answers[4]["ok"]["total"], 0) << answers[4];
    EXPECT_TRUE(answers[5]["ok"].is_null()) << answers[5];
    EXPECT_TRUE(answers[6]["ok"].contains("health")) << answers[6];
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

// The types of the file-activity events of one file, in order.
std::vector<std::string> activities(const std::vector<Json>& events, std::string_view event, const Json& file_id) {
    std::vector<std::string> types;
    for (const Json& e : events) {
        if (e["event"] == event && e["payload"].value("fileId", Json()) == file_id) {
            types.push_back(e["payload"]["type"].get<std::string>());
        }
    }
    return types;
}

// A driver's first run: an empty data folder, the two telemetry folders set
// through the settings commands, one recording of each simulator dropped in
// them, registered by the watchers, processed on request and read back ready.
TEST_F(EndToEnd, FirstRunImportsARecordingOfEachSimulator) {
    const fs::path ibt_folder = root_ / "iracing";
    const fs::path lmu_folder = root_ / "lmu";
    fs::create_directories(ibt_folder);
    fs::create_directories(lmu_folder);
    // No Documents or Steam library of the machine's user is looked at.
    env_["HOME"] = (root_ / "home").string();
    env_["XDG_DOCUMENTS_DIR"] = (root_ / "home" / "Documents").string();
    Program p({"--headless"}, env_);
    p.started();

    // The settings as the front end sends them back: read, change the folder, save.
    for (const auto& [get, set, folder] : {std::tuple{"get_ibt_settings", "set_ibt_settings", ibt_folder},
                                          std::tuple{"get_lmu_settings", "set_lmu_settings", lmu_folder}}) {
        Json settings = p.call({{"id", get}, {"cmd", get}})["ok"];
        ASSERT_TRUE(settings.is_object()) << get;
        settings["telemetryPath"] = folder.string();
        EXPECT_EQ(p.call({{"id", set}, {"cmd", set}, {"args", {{"settings", settings}}}}),
                  Json({{"id", set}, {"ok", nullptr}}));
    }
    // Both watchers run on the new folders under their supervisors.
    for (const auto& [cmd, folder] : {std::pair{"get_ibt_status", ibt_folder}, std::pair{"get_lmu_status", lmu_folder}}) {
        const Json status = poll(p, {{"cmd", cmd}}, [&](const Json& a) {
            const Json& health = a["ok"]["health"];
            return health.is_object() && health["running"] == true && health["watchPath"] == folder.string();
        });
        EXPECT_EQ(status["ok"]["health"]["running"], true) << cmd << ": " << status;
    }

    const fs::path ibt_file = ibt_folder / "testgt_testring 2026-01-10 10-00-00.ibt";
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), ibt_file,
                                          test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
    auto plan = test::timed_laps(3, 30.0);
    plan.track_length_m = 1'500.0;
    ASSERT_TRUE(test::write_lmu_file(lmu_folder / "Test Ring_P_2026-01-10T10_00_00Z.duckdb", test::make_lmu_session(plan)));

    // Registered by the watchers, waiting to be processed.
    const auto one_file = [](const Json& a) { return a["ok"]["total"] == 1; };
    const Json filter = {{"limit", 50}, {"offset", 0}};
    const Json ibt_list = poll(p, {{"cmd", "get_ibt_files_paginated"}, {"args", {{"filter", filter}}}}, one_file);
    ASSERT_EQ(ibt_list["ok"]["total"], 1) << ibt_list;
    const Json lmu_list = poll(p, {{"cmd", "get_lmu_files_paginated"}, {"args", {{"filter", filter}}}}, one_file);
    ASSERT_EQ(lmu_list["ok"]["total"], 1) << lmu_list;
    const Json ibt_row = ibt_list["ok"]["files"][0];
    const Json lmu_row = lmu_list["ok"]["files"][0];
    EXPECT_EQ(ibt_row["status"], "discovered");
    EXPECT_EQ(lmu_row["status"], "discovered");

    // Processing a batch needs a signed-in account; one file at a time does not.
    const Json batch = p.call({{"id", "batch"}, {"cmd", "process_ibt_files"}, {"args", {{"fileIds", {ibt_row["id"]}}}}});
    EXPECT_EQ(batch["err"], "Not authenticated. Please sign in to process files.") << batch;

    const Json ibt_done =
        p.call({{"id", "ibt"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", ibt_file.string()}}}}, 120s);
    ASSERT_TRUE(ibt_done.contains("ok")) << ibt_done;
    // Four laps driven; the one the recording ends in is never stored.
    EXPECT_EQ(ibt_done["ok"]["lapsProcessed"], 3) << ibt_done;
    EXPECT_EQ(ibt_done["ok"]["trackName"], "testring");
    const Json lmu_done = p.call({{"id", "lmu"}, {"cmd", "process_lmu_file"}, {"args", {{"fileId", lmu_row["id"]}}}}, 120s);
    ASSERT_TRUE(lmu_done.contains("ok")) << lmu_done;
    EXPECT_EQ(lmu_done["ok"]["trackName"], "Test Ring") << lmu_done;

    p.drain_events(300ms);
    // The single-file iRacing command answers with its outcome and emits no
    // file events of its own; the LMU one reports the file's steps.
    EXPECT_TRUE(activities(p.events, "ibt:file-activity", ibt_row["id"]).empty());
    // The LMU watcher announces the file it registered; the command reports its steps.
    const auto lmu_steps = activities(p.events, "lmu:file-activity", lmu_row["id"]);
    const std::vector<std::string> expected_steps = {"discovered", "processing_started", "lap_detected",
                                                     "lap_detected", "lap_detected", "processing_complete"};
    EXPECT_EQ(lmu_steps, expected_steps);
    EXPECT_EQ(lmu_done["ok"]["lapsProcessed"], 3) << lmu_done;

    // Read back: ready, with their laps, in the lists and the counts.
    const Json ibt_after = p.call({{"id", "l1"}, {"cmd", "get_ibt_files_paginated"}, {"args", {{"filter", filter}}}});
    EXPECT_EQ(ibt_after["ok"]["files"][0]["status"], "ready") << ibt_after;
    EXPECT_EQ(ibt_after["ok"]["files"][0]["lapsCount"], 3) << ibt_after;
    const Json lmu_after = p.call({{"id", "l2"}, {"cmd", "get_lmu_files_paginated"}, {"args", {{"filter", filter}}}});
    EXPECT_EQ(lmu_after["ok"]["files"][0]["status"], "ready") << lmu_after;
    EXPECT_EQ(lmu_after["ok"]["files"][0]["lapsCount"], lmu_done["ok"]["lapsProcessed"]) << lmu_after;
    for (const char* cmd : {"get_ibt_file_counts", "get_lmu_file_counts"}) {
        const Json counts = p.call({{"id", cmd}, {"cmd", cmd}})["ok"];
        EXPECT_EQ(counts["total"], 1) << cmd << ": " << counts;
        EXPECT_EQ(counts["ready"], 1) << cmd << ": " << counts;
        EXPECT_EQ(counts["discovered"], 0) << cmd << ": " << counts;
    }
    const Json processed = p.call({{"id", "paths"}, {"cmd", "get_processed_ibt_files"}});
    EXPECT_EQ(processed["ok"], Json::array({ibt_row["filePath"]})) << processed;
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);

    // The database was created and migrated, and holds both sessions with their laps.
    auto db = storage::Connection::open(root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db);
    EXPECT_GT(db->query_value<std::int64_t>("PRAGMA user_version").value_or(0), 0);
    EXPECT_EQ(db->query_value<std::int64_t>("SELECT COUNT(*) FROM sessions").value_or(-1), 2);
    EXPECT_EQ(db->query_value<std::int64_t>("SELECT COUNT(*) FROM laps").value_or(-1),
              3 + lmu_done["ok"]["lapsProcessed"].get<int>());
}

TEST_F(EndToEnd, LiveFollowsTheIracingPlayerLapByLapAndSeesItGo) {
    test::ShmPrefix prefix;
    env_["ZARNEL_SHM_PREFIX"] = prefix.prefix();
    const test::DrivePlan plan{.laps = 4, .lap_seconds = 3.0, .hz = 60.0};
    auto pieces = test::live_lap_recording(plan);
    ASSERT_TRUE(pieces) << pieces.error();

    Program p({"--headless"}, env_);
    p.started();
    const auto state_is = [](std::string_view kind) {
        return [kind](const Json& a) { return a["ok"]["state"]["kind"] == kind; };
    };
    const Json on = p.call({{"id", "on"}, {"cmd", "set_live_enabled"}, {"args", {{"enabled", true}}}});
    ASSERT_FALSE(on.contains("err")) << on;
    const Json waiting = poll(p, {{"cmd", "get_live_snapshot"}}, state_is("waitingForSimulator"));
    ASSERT_EQ(waiting["ok"]["selectedSource"], "iracing") << waiting;

    auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = plan.hz});
    ASSERT_TRUE(player) << player.error();
    const Json active = poll(p, {{"cmd", "get_live_snapshot"}}, state_is("active"));
    ASSERT_EQ(active["ok"]["state"]["kind"], "active") << active;
    // The session is named as the simulator's session info names it.
    const Json& session = active["ok"]["session"];
    EXPECT_EQ(session["car"], "Test Car") << session;
    EXPECT_EQ(session["track"], std::string(test::kLiveSessionTrackName)) << session;
    EXPECT_EQ(session["trackConfig"], std::string(test::kLiveSessionTrackConfig)) << session;

    // Each closed lap shows as the last lap until the next one closes.
    std::map<std::int64_t, Json> laps;
    Json snapshot;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        snapshot = p.call({{"id", "s" + std::to_string(n)}, {"cmd", "get_live_snapshot"}});
        const Json& last = snapshot["ok"]["lastLap"];
        if (last.is_object()) laps.emplace(last["id"]["ordinal"].get<std::int64_t>(), last);
        if (!(*player)->playing() && snapshot["ok"]["state"]["kind"] == "waitingForSimulator") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(snapshot["ok"]["state"]["kind"], "waitingForSimulator") << snapshot;

    // Laps 1 to 3 close at the next crossing with the simulator's own times
    // (the plan adds 2 ms a lap); the lap the recording ends in never closes.
    ASSERT_EQ(laps.size(), plan.laps - 1) << snapshot;
    std::size_t k = 0;
    for (const auto& [ordinal, lap] : laps) {
        ASSERT_EQ(lap["duration"]["origin"], "native") << lap;
        EXPECT_NEAR(lap["duration"]["seconds"].get<double>(), plan.lap_seconds + 0.002 * static_cast<double>(k),
                    1.0 / plan.hz)
            << lap;
        // A busy machine may read too late for a row or two: the lap then says so
        // with a gap. When the rows it missed were the last stretch before the
        // line, the lap's end went unseen too, which the coverage test rightly
        // calls a discontinuity of a partial lap; never without the gap.
        Json expected = Json::array();
        if (k == 0) expected.push_back("startedMidLap");  // live joined at the first row, not at a crossing
        const Json& missed = lap["coverage"]["missedTicks"];
        const bool gap = !missed.is_number_integer() || missed.get<std::int64_t>() > 0;
        if (gap) expected.push_back("gap");
        if (gap && lap["limitations"].size() == expected.size() + 1) {
            expected.push_back("discontinuity");
            EXPECT_EQ(lap["coverage"]["kind"], "partial") << lap;
        }
        if (k != 0) {
            EXPECT_EQ(lap["lapNumber"], plan.first_lap + static_cast<std::int32_t>(k)) << lap;
        }
        EXPECT_EQ(lap["limitations"], expected) << lap;
        ++k;
    }
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

TEST_F(EndToEnd, ProgrammeBindingsAreSavedInTheDataFolderAndReadOnTheNextRun) {
    const std::string device = "raw:" + std::string(64, 'd');
    {
        Program p({"--headless"}, env_);
        p.started();
        p.send(R"({"id":1,"cmd":"program_bindings_set","args":{"action":"repeat","binding":{"deviceStableId":")" +
               device + R"(","controlId":"hid:2:9:4:0"}}})" "\n");
        std::optional<Json> answer;
        bool announced = false;
        for (int i = 0; i < 4 && !(answer && announced); ++i) {
            const Json line = p.json_line();
            if (line.contains("id")) answer = line;
            announced = announced || line == Json::parse(
                                                 R"({"event":"divuved-program-bindings-changed","payload":{"reason":"saved"}})");
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"]["repeat"]["controlId"], "hid:2:9:4:0") << *answer;
        EXPECT_TRUE(announced);
        p.close_input();
        EXPECT_EQ(p.exit_code(), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(root_ / "data" / "com.zarnel.vodeviv" / "program-bindings.json"));

    Program again({"--headless"}, env_);
    again.started();
    again.send(R"({"id":2,"cmd":"program_bindings_get"})" "\n");
    const Json view = again.json_line();
    EXPECT_EQ(view["ok"]["repeat"]["deviceStableId"], device) << view;
    EXPECT_TRUE(view["ok"]["skip"].is_null()) << view;
    again.close_input();
    EXPECT_EQ(again.exit_code(), 0);
}

// Whatever the program leaves in its data folder and its log folder is its
// owner's alone, whatever the umask: files 0600, folders 0700, SQLite's
// side files included (looked at while they exist, with the program running).
TEST_F(EndToEnd, EverythingInTheDataFoldersIsOwnerOnly) {
    const mode_t umask_before = ::umask(022);
    const fs::path recording = telemetry_file();
    const auto not_owner_only = [this] {
        std::vector<std::string> found;
        for (const fs::path& top : {data_folder(), root_ / "data" / "Zarnel"}) {
            if (!fs::exists(top)) continue;
            const auto check = [&](const fs::path& path) {
                const auto status = fs::symlink_status(path);
                const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
                const unsigned wanted = fs::is_directory(status) ? 0700 : 0600;
                if (mode != wanted) {
                    std::ostringstream text;
                    text << fs::relative(path, root_).string() << " 0" << std::oct << mode;
                    found.push_back(text.str());
                }
            };
            check(top);
            for (const auto& entry : fs::recursive_directory_iterator(top)) check(entry.path());
        }
        return found;
    };
    {
        Program p({"--headless"}, env_);
        p.started();
        const Json bound = p.call({{"id", "bind"}, {"cmd", "program_bindings_set"},
                                   {"args", {{"action", "repeat"}, {"binding", {{"deviceStableId", "raw:" + std::string(64, 'd')},
                                                                                {"controlId", "hid:2:9:4:0"}}}}}});
        EXPECT_TRUE(bound.contains("ok")) << bound;
        const Json done =
            p.call({{"id", "ibt"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}}, 120s);
        ASSERT_TRUE(done.contains("ok")) << done;
        EXPECT_TRUE(fs::exists(data_folder() / "zarnel.db-wal"));
        EXPECT_TRUE(fs::exists(data_folder() / "program-bindings.json"));
        EXPECT_EQ(not_owner_only(), std::vector<std::string>{});
        p.close_input();
        EXPECT_EQ(p.exit_code(), 0);
    }
    EXPECT_EQ(not_owner_only(), std::vector<std::string>{});
    ::umask(umask_before);
}

TEST_F(EndToEnd, EveryPipedRequestIsAnsweredBeforeTheEndOfInputQuits) {
    Program p({"--headless"}, env_);
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_ibt_file_counts"})" "\n";
    requests += R"({"id":"settings","cmd":"get_ibt_settings"})" "\n";
    p.send(requests);
    p.close_input();
    auto answers = answers_until_end(p);
    EXPECT_EQ(p.exit_code(), 0);
    ASSERT_EQ(answers.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(answers[std::to_string(i)]["ok"]["total"], 0) << answers[std::to_string(i)];
    EXPECT_TRUE(answers["\"settings\""]["ok"].contains("telemetryPath")) << answers["\"settings\""];

    // The orderly quit closed the database: zarnel.db alone holds the schema.
    auto alone = database_alone();
    EXPECT_GT(alone.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'").value_or(0), 0);
}

// Processing runs while the quit is asked for: at the end of input, by the
// quit command, or by a signal of the session (a log-out, Ctrl-C, a closed
// terminal). The file is stored and answered, the database closed in order,
// and nothing is left behind.
TEST_F(EndToEnd, AFileInProcessingFinishesAndIsAnsweredBeforeTheQuit) {
    const fs::path file = telemetry_file();
    const std::string process = R"({"id":1,"cmd":"process_ibt_file","args":{"filePath":)" + Json(file.string()).dump() + "}}\n";
    struct Quit {
        std::string_view how;
        int signal = 0;
    };
    for (const Quit quit : {Quit{"end of input"}, Quit{"quit_app"}, Quit{"SIGTERM", SIGTERM}, Quit{"SIGINT", SIGINT},
                            Quit{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(quit.how);
        fs::remove_all(root_ / "data");
        Program p({"--headless"}, env_);
        std::map<std::string, Json> answers;
        if (quit.signal != 0) {
            // Read in order: once the second request is answered, the first runs.
            p.send(process + R"({"id":2,"cmd":"get_main_window_shown"})" "\n");
            EXPECT_EQ(p.answer_to(2), Json::parse(R"({"id":2,"ok":true})"));
            p.signal(quit.signal);
        } else if (quit.how == "quit_app") {
            p.send(process + R"({"id":2,"cmd":"quit_app"})" "\n");
        } else {
            p.send(process);
            p.close_input();
        }
        for (auto& [id, answer] : answers_until_end(p)) answers[id] = std::move(answer);
        for (auto& answer : p.answers) answers[answer["id"].dump()] = std::move(answer);
        EXPECT_EQ(p.exit_code(), 0);
        ASSERT_TRUE(answers.contains("1"));
        const auto laps = answers["1"]["ok"].value("lapsProcessed", 0);
        EXPECT_GT(laps, 0) << answers["1"];
        if (quit.how == "quit_app") {
            EXPECT_EQ(answers["2"], Json::parse(R"({"id":2,"ok":null})"));
        }
        if (quit.signal != 0) {
            EXPECT_NE(p.err().find(std::string(quit.how) + " received: quitting in order"), std::string::npos) << p.err();
        }
        EXPECT_EQ(temp_copies_left(), std::vector<std::string>{});

        auto alone = database_alone();
        EXPECT_EQ(alone.query_value<std::string>("SELECT status FROM ibt_files"), "ready");
        EXPECT_EQ(alone.query_value<std::int64_t>("SELECT COUNT(*) FROM laps"), laps);
    }
}

TEST_F(EndToEnd, ASocketClientThatLeavesIsNotAnsweredButItsFileIsStillStored) {
    const fs::path file = telemetry_file();
    const fs::path socket_path = root_ / "run" / "ipc.sock";
    Program p({"--headless", "--ipc-socket", socket_path.string()}, env_);
    EXPECT_EQ(p.json_line()["event"], "divuved:window-shown");
    const int client = e2e::connect_local(socket_path);
    ASSERT_GE(client, 0);
    const std::string request =
        R"({"id":7,"cmd":"process_ibt_file","args":{"filePath":)" + Json(file.string()).dump() + "}}\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(client);
    std::this_thread::sleep_for(200ms);
    p.close_input();
    EXPECT_EQ(answers_until_end(p), (std::map<std::string, Json>{}));  // its answer went nowhere else
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(temp_copies_left(), std::vector<std::string>{});
    EXPECT_EQ(database_alone().query_value<std::string>("SELECT status FROM ibt_files"), "ready");
}

TEST_F(EndToEnd, BadInputIsAnsweredAndTheProgramGoesOn) {
    Program p({"--headless"}, env_);
    p.started();
    std::string deep(100000, '[');
    const std::string bad[] = {
        "garbage",
        "{\"id\":1,\"cmd\":\"\xff\xfe\"}",
        std::string("{\"id\":2,\0\"cmd\":\"x\"}", 20),
        deep,
        R"({"id":3,"cmd":"quit_app","args":[]})",
        R"({"id":4,"cmd":"quit_app","window":null,"extra":1})",
        R"({"id":1e999,"cmd":"quit_app"})",
        R"({"id":{},"cmd":"quit_app"})",
        "[1,2,3]",
        "null",
    };
    for (const auto& line : bad) {
        p.send(line + "\n");
        const auto answer = p.json_line();
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_TRUE(answer.contains("err")) << answer;
        EXPECT_FALSE(answer.contains("ok")) << answer;
    }
    p.send(R"({"id":5,"cmd":"get_main_window_shown"})" "\n");
    EXPECT_EQ(p.json_line(), Json::parse(R"({"id":5,"ok":true})"));
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

TEST_F(EndToEnd, ASecondInstanceIsHandedToTheFirstAndEnds) {
    Program first({"--headless"}, env_);
    first.started();
    {
        Program second({"--headless"}, env_);
        EXPECT_EQ(second.exit_code(), 0);
        EXPECT_NE(second.err().find("already running"), std::string::npos) << second.err();
        EXPECT_FALSE(second.line(200ms));
    }
    // The second launch, without --minimized, brought the main window forward.
    EXPECT_EQ(first.json_line()["event"], "divuved:window-shown");
    first.close_input();
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(EndToEnd, UnusableDataFolderEntersTheRecoveryBoot) {
    std::ofstream(root_ / "not-a-folder") << "x";
    env_["XDG_DATA_HOME"] = (root_ / "not-a-folder").string();
    Program p({"--headless"}, env_);
    p.close_input();  // the end of input does not cut the recovery boot short
    Json dialog;
    for (int i = 0; i < 4 && !dialog.is_object(); ++i) {
        auto line = p.json_line();
        if (line.value("event", "") == "shell:dialog") dialog = line["payload"];
    }
    ASSERT_TRUE(dialog.is_object());
    EXPECT_EQ(dialog["title"], "Zarnel Vodeviv could not start");
    EXPECT_TRUE(dialog["message"].get<std::string>().starts_with("Vodeviv could not create its data folder:\n"));
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_NE(p.err().find("Vodeviv could not create its data folder:"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("Recovery boot: storage unavailable"), std::string::npos);
}

TEST_F(EndToEnd, DatabaseItCannotUseEntersTheRecoveryBoot) {
    const fs::path folder = root_ / "data" / "com.zarnel.vodeviv";
    fs::create_directories(folder);
    std::ofstream(folder / "zarnel.db") << std::string(8192, 'z');  // not a database
    Program p({"--headless"}, env_);
    p.close_input();
    bool dialog = false;
    for (int i = 0; i < 4 && !dialog; ++i) {
        dialog = p.json_line().value("event", "") == "shell:dialog";
    }
    EXPECT_TRUE(dialog);
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_NE(p.err().find("Recovery boot"), std::string::npos) << p.err();
    // The foreign file is left as it was.
    std::ifstream in(folder / "zarnel.db", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'z'));
}

TEST_F(EndToEnd, WithoutTheHeadlessSwitchThereIsNoShell) {
    Program p({}, env_);
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_NE(p.err().find("Fatal error while running Zarnel Vodeviv: "), std::string::npos) << p.err();
}

// The test's own connection to the program's database; the write-ahead log
// lets it read while the program writes.
storage::Connection connect(const fs::path& file) {
    auto c = storage::Connection::open(file, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->set_busy_timeout(std::chrono::seconds(5)));
    return std::move(*c);
}

std::string text_of(storage::Connection& db, const std::string& sql) {
    auto v = db.query_value<std::optional<std::string>>(sql);
    if (!v) return "error: " + v.error().text();
    return v->value_or("NULL");
}

std::size_t private_copies(const fs::path& tmp) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("zv-source-");
    return n;
}

// A run killed while it reads a one-hour file: the next start finds the
// database sound, puts the file back in the queue, removes the private copy
// the killed run left, and the file is read in full when asked. A file that
// interrupts a second run is set aside.
TEST_F(EndToEnd, AFileWhoseProcessingWasKilledIsQueuedAgainThenSetAsideOnTheSecondTime) {
    const fs::path telemetry = root_ / "Documents" / "iRacing" / "telemetry";
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(telemetry);
    fs::create_directories(tmp);
    env_["XDG_DOCUMENTS_DIR"] = (root_ / "Documents").string();
    env_["TMPDIR"] = tmp.string();  // the private copies land here, apart from other tests'
    const fs::path file = telemetry / "hour.ibt";
    ASSERT_TRUE(test::write_hour_recording(root_ / "hour.ibt"));
    fs::rename(root_ / "hour.ibt", file);  // appears whole
    const fs::path db_file = root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db";
    const std::string status_sql = "SELECT status FROM ibt_files WHERE file_name = 'hour.ibt'";

    const Json process = {{"id", 1}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", file.string()}}}};
    const auto wait_for = [&](storage::Connection& db, std::string_view status, bool with_copy) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((text_of(db, status_sql) != status || (with_copy && private_copies(tmp) == 0)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return text_of(db, status_sql) == status;
    };

    {
        // Without an account nothing is read on its own: the watcher lists the
        // file, the user asks for it, and the run is killed while it reads.
        Program p({"--headless"}, env_);
        p.started();
        auto db = connect(db_file);
        ASSERT_TRUE(wait_for(db, "discovered", false));
        p.send(process.dump() + "\n");
        ASSERT_TRUE(wait_for(db, "processing", true));
        p.kill();
    }
    ASSERT_EQ(private_copies(tmp), 1u);

    {
        Program p({"--headless"}, env_);
        p.started();
        ASSERT_TRUE(p.err_contains("Application setup complete"));
        EXPECT_TRUE(p.err_contains("Recovered 1 files from incomplete operations"));
        auto db = connect(db_file);
        EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(text_of(db, status_sql), "discovered");
        EXPECT_EQ(text_of(db, "SELECT CAST(interrupted_count AS TEXT) FROM ibt_files"), "1");
        EXPECT_EQ(private_copies(tmp), 0u);

        p.send(process.dump() + "\n");
        Json answer;
        for (int i = 0; i < 400 && !answer.contains("id"); ++i) answer = p.json_line(120s);
        EXPECT_TRUE(answer.contains("ok")) << answer;
        EXPECT_EQ(text_of(db, status_sql), "ready");
        // The recording ends before the line of its last lap, which never counts.
        EXPECT_EQ(text_of(db, "SELECT CAST(laps_count AS TEXT) FROM ibt_files"),
                  std::to_string(zv::test::kHourRecordingLaps - 1));
        p.close_input();
        EXPECT_EQ(p.exit_code(), 0);
    }

    {
        // A second interruption, seeded: the row was reading when a run that
        // had been interrupted once before ended.
        auto db = connect(db_file);
        ASSERT_TRUE(db.execute("UPDATE ibt_files SET status = 'processing', interrupted_count = 1"));
    }
    Program p({"--headless"}, env_);
    p.started();
    ASSERT_TRUE(p.err_contains("Application setup complete"));
    EXPECT_TRUE(p.err_contains("1 ibt_files row(s) stopped Vodeviv while being read twice"));
    auto db = connect(db_file);
    EXPECT_EQ(text_of(db, status_sql), "parse_error");
    EXPECT_EQ(text_of(db, "SELECT error_message FROM ibt_files"), storage::kInterruptedTwiceMessage);
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
}

}  // namespace
}  // namespace zv::app
