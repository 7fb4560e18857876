// The by-hand stand-in of the backend (tools/fake_backend) on the README's
// road: the real program, pointed at it, signs in with the device code it
// answers, processes a recording and syncs, and the session and every lap
// with its object go up to it.

#include "core/json.hpp"
#include "program_process.hpp"
#include "storage/connection.hpp"
#include "support/fake_hosted_account.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/lap_recording.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

// Lets the test look into the program's database from outside while the program is still running
// and writing to it.
class HandStandInEndToEnd : public e2e::ProgramTest {
protected:
    // Opens a fresh read-only connection for each call and waits up to five seconds for a lock the
    // program holds. A failed open or query gives -1, which is below any real count: the wait loop
    // then simply tries again, and the checks on the result fail.
    std::int64_t count(const std::string& sql) const {
        auto db = storage::Connection::open(root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db", SQLITE_OPEN_READONLY);
        if (!db) return -1;
        (void)db->set_busy_timeout(5s);
        return db->query_value<std::int64_t>(sql).value_or(-1);
    }
};

TEST_F(HandStandInEndToEnd, TheProgramSignsInAndTheSessionAndItsLapsGoUp) {
    for (const char* folder : {"bin", "tmp", "home", "telemetry"}) fs::create_directories(root_ / folder);
    // A desktop opener that opens nothing, first on PATH.
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    // The script needs its execute bit, or the search along PATH would pass over it and find a
    // real opener.
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);

    Program backend({"--port", "0", "--ca-dir", (root_ / "ca").string()}, {}, ZV_FAKE_BACKEND_TOOL);
    const auto origin_line = backend.line(30s);
    const auto ca_line = backend.line(5s);
    ASSERT_TRUE(origin_line && origin_line->starts_with("origin: https://127.0.0.1:")) << origin_line.value_or("");
    ASSERT_TRUE(ca_line && ca_line->starts_with("ca_file: ")) << ca_line.value_or("");

    env_["PATH"] = (root_ / "bin").string() + ":" + std::getenv("PATH");
    env_["HOME"] = (root_ / "home").string();
    env_["TMPDIR"] = (root_ / "tmp").string();
    env_["ZV_STAND_IN_ORIGIN"] = origin_line->substr(std::string_view("origin: ").size());
    env_["ZV_STAND_IN_KEY"] = "sb_publishable_local_test_key_0000000000000000";
    env_["ZV_STAND_IN_CA_FILE"] = ca_line->substr(std::string_view("ca_file: ").size());
    Program p({"--headless"}, env_, e2e::stand_in_executable());
    p.started();

    const Json codes = p.call({{"id", 1}, {"cmd", "start_device_auth"}, {"args", Json::object()}});
    ASSERT_TRUE(codes.contains("ok")) << codes;
    EXPECT_EQ(codes["ok"]["deviceCode"], test::kStandInDeviceCode);
    const Json approved =
        p.call({{"id", 2}, {"cmd", "poll_device_auth"}, {"args", {{"deviceCode", test::kStandInDeviceCode}}}});
    ASSERT_EQ(approved.value("ok", Json()), true) << approved;

    // Files are processed from the telemetry folder only.
    Json settings = p.call({{"id", 3}, {"cmd", "get_ibt_settings"}, {"args", Json::object()}})["ok"];
    // The settings are read, changed in two fields and sent back whole, so the others keep the
    // values the program gave.
    settings["telemetryPath"] = (root_ / "telemetry").string();
    settings["hasSeenFileList"] = true;
    ASSERT_EQ(p.call({{"id", 4}, {"cmd", "set_ibt_settings"}, {"args", {{"settings", settings}}}})["ok"], nullptr);
    const fs::path recording = root_ / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                          recording, test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
    const Json processed =
        p.call({{"id", 5}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}}, 120s);
    ASSERT_TRUE(processed.contains("ok")) << processed;
    const Json triggered = p.call({{"id", 6}, {"cmd", "trigger_sync"}, {"args", Json::object()}});
    ASSERT_TRUE(triggered.contains("ok")) << triggered;

    // Until every stored lap reads as synced, the stand-in's own lines: one per request it received.
    const std::int64_t stored = count("SELECT COUNT(*) FROM laps");
    // The number of laps is taken from the database and not assumed from the four driven. This
    // also stops on the -1 of a failed read, which would end the wait below at once.
    ASSERT_GT(stored, 0);
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    // Running out of time does not fail here; the counts after the loop do.
    while (std::chrono::steady_clock::now() < deadline &&
           count("SELECT COUNT(*) FROM laps WHERE is_synced = 1") < stored) {
        p.drain_events(50ms);
        while (auto line = backend.line(50ms)) seen.push_back(*line);
    }
    while (auto line = backend.line(500ms)) seen.push_back(*line);
    const auto lines_starting = [&](std::string_view start) {
        return std::count_if(seen.begin(), seen.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    // Repeats the loop's condition, since the loop may also have ended at the deadline; the
    // program's error output is cut to keep the message readable.
    EXPECT_EQ(count("SELECT COUNT(*) FROM laps WHERE is_synced = 1"), stored) << p.err().substr(0, 20000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE is_synced = 1"), 1);
    // The space after the path keeps longer paths from matching. The counts are exact, so a
    // session or lap sent twice fails the test as well as one left out.
    EXPECT_EQ(lines_starting("POST /functions/v1/desktop-sync-session "), 1);
    EXPECT_EQ(lines_starting("POST /functions/v1/desktop-sync-lap "), stored);
    // No space here, because each object's own name follows the slash.
    EXPECT_EQ(lines_starting("PUT /object-store/"), stored);
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0);
    backend.kill();
}

}  // namespace
}  // namespace zv::app
