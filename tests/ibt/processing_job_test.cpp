// The processing job end to end on generated recordings: laps, sessions and
// blobs stored and the file row made ready; the same file stored twice gives
// the same rows; a race session stored with its race facts; a lap over the
// local limits and a file without laps store nothing; a storage failure after
// the first of two sessions; the track outline and the setup snapshot; no
// track map asked for without a map origin; and the session start taken from
// the file name.

#include "ibt/processing_job.hpp"

#include "calibration/build_settings.hpp"
#include "calibration/transform.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "ibt/internal/setup_snapshot.hpp"
#include "support/scratch_dir.hpp"
#include "storage/open.hpp"
#include "support/ibt_writer.hpp"
#include "support/log_capture.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_error.hpp"
#include "files/stint_report.hpp"
#include "support/test_database.hpp"
#include "telemetry/chronology.hpp"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DrivePlan;

// One session numbered 0 of type Race. The session type the job stores comes from this text, so
// the race test differs from the practice tests by this string alone and not by its driven laps.
constexpr std::string_view kRaceInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Test GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n...\n";

// Session numbers tie this text to the records: laps driven with session_num 1 belong to the Race
// entry, the laps before them to Practice. A number missing here would leave its records without a
// type.
constexpr std::string_view kTwoSessionInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Test GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n - SessionNum: 1\n"
    "   SessionType: Race\n...\n";

// The car setup of the contract's own car with the values of the contract's
// expected vector for the "ibt" channel, laid out as the garage writes it:
// one group per key prefix under one top section.
std::string exact_setup_info() {
    // Contract and vector are parsed with value(), so a malformed contract throws here instead of
    // giving an empty setup that would fail later with a misleading fingerprint.
    const core::Json document = core::parse_strict(setup_contract_document()).value();
    const core::Json& units = document["contracts"][0]["baseUnits"];
    // The "serialized" member is itself JSON held in a string, hence the second parse. Index 1 is
    // the vector of the "ibt" channel, and the snapshot test takes its expected fingerprint from
    // the same index; the two must stay together.
    const core::Json vector =
        core::parse_strict(document["expectedVectors"][1]["serialized"].get<std::string>()).value();
    // Upper-cases the first letter by ASCII arithmetic, so 'b' becomes 'B'. The name must not be
    // empty and must begin with a lowercase letter from a to z; any other first character would
    // turn into an unrelated one.
    const auto label = [](std::string name) {
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        return name;
    };
    // Keyed by group label, so entries of one prefix end up under one heading even when they are
    // not neighbours in the vector, and the groups come out in a fixed order.
    std::map<std::string, std::string> groups;
    for (const core::Json& entry : vector["values"]) {
        const std::string key = entry["key"].get<std::string>();
        // The key is split at its first dot. A made-up key "tires.pressure" with value "1.5" and
        // unit "bar" would add the line "   Pressure: 1.5 bar" to the group "Tires".
        const std::size_t dot = key.find('.');
        std::string line = "   " + label(key.substr(dot + 1)) + ": " + entry["value"].get<std::string>();
        // Units are looked up by the full key, not by the label. A key without a base unit is
        // written as its bare value, with no trailing space.
        if (units.contains(key)) line += " " + units[key].get<std::string>();
        groups[label(key.substr(0, dot))] += line + "\n";
    }
    std::string info =
        "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n DriverCarIdx: 0\n"
        " Drivers:\n - CarIdx: 0\n   CarPath: bmwm4evogt4\n   CarScreenName: Test GT\nSessionInfo:\n Sessions:\n"
        " - SessionNum: 0\n   SessionType: Practice\nCarSetup:\n Chassis:\n";
    // The indentation carries the nesting: one space for the top section, two for a group, three
    // for an entry. Changing one of them moves the values to another level of the YAML and so to
    // other keys.
    for (const auto& [group, lines] : groups) info += "  " + group + ":\n" + lines;
    return info + "...\n";
}

// Every lap column that the analysis decides, without ids and clock times.
constexpr std::string_view kLapRows =
    "SELECT group_concat(row, char(10)) FROM (SELECT lap_number || '|' || lap_time_ms || '|' || is_valid || '|' || "
    "summary || '|' || braking_zones || '|' || coalesce(sector_times, '') || '|' || "
    "coalesce(chronology_json, '') || '|' || hex(telemetry_blob) AS row FROM laps ORDER BY lap_number)";
// In SQLite a NULL operand makes the whole concatenation NULL, which text() turns into an empty
// string. That is why ended_at, which may be missing, goes through coalesce while the other
// columns are expected to hold values.
constexpr std::string_view kSessionRow =
    "SELECT track_name || '|' || car_name || '|' || session_type || '|' || sim || '|' || started_at || '|' || "
    "coalesce(ended_at, '') FROM sessions";

// Fixture for the job tests. A test writes a generated recording into the scratch directory, opens
// an empty database beside it, passes both to run(), and then reads the stored rows back through
// its own database handle with text() and count().
class ProcessingJobTest : public test::ScratchDirTest {
protected:
    struct Store {
        storage::LocalDatabase database;
        std::expected<IbtProcessingResult, files::ProcessingError> outcome;
    };

    // Turns the plan into records and hands them to the overload below. Tests that need several
    // sessions in one file build the record list themselves and call that overload directly.
    fs::path write(std::string_view name, const DrivePlan& plan, std::string_view info = test::kPracticeSessionInfo) {
        return write(name, test::driven_laps(plan), info);
    }
    fs::path write(std::string_view name, const std::vector<test::LapRecord>& records, std::string_view info) {
        const fs::path path = dir_ / name;
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // cannot be used in a function that returns a path. After a failed write the test is
        // marked as failed but carries on.
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(info)), path, records));
        return path;
    }

    // The laps of the plan with a GPS fix on every record: an ellipse twice as
    // wide (0.02° of longitude) as it is high, once round per lap. The header
    // carries a start, as recordings do.
    fs::path write_with_gps(std::string_view name, const DrivePlan& plan, std::string_view info) {
        const fs::path path = dir_ / name;
        const std::vector<test::LapRecord> records = test::driven_laps(plan);
        // Starts from the same writer as the plain recordings and adds two channels to it. Since
        // the rows are filled here and not by write_lap_recording, the standard channels have to
        // be set by hand as well; a new channel the job depends on must be added in this callback
        // too.
        test::IbtWriter writer = test::lap_recording_writer(std::string(info));
        writer.set_disk_header({.start_date = 1'710'018'000});
        writer.add_channel({"Lat", test::IbtType::Double});
        writer.add_channel({"Lon", test::IbtType::Double});
        const auto written = writer.write_file(path, records.size(), [&](std::size_t i, test::IbtRow& row) {
            const test::LapRecord& r = records[i];
            row.set("SessionTime", r.session_time);
            row.set("Lap", r.lap);
            row.set("LapDistPct", r.lap_dist_pct);
            row.set("LapLastLapTime", r.last_lap_time);
            row.set("LapCurrentLapTime", r.current_lap_time);
            row.set("PlayerTrackSurface", r.track_surface);
            // Lap position becomes the angle on the ellipse. At 0 the car is at longitude 8.01,
            // latitude 50.0; at 0.25 it is at 8.0 and 50.005. The half-axes 0.01 and 0.005 give
            // the 2:1 shape that the outline test expects as bounds 1.0 and 0.5.
            const double angle = 2.0 * std::numbers::pi * r.lap_dist_pct;
            row.set("Lon", 8.0 + 0.01 * std::cos(angle));
            row.set("Lat", 50.0 + 0.005 * std::sin(angle));
        });
        EXPECT_TRUE(written);
        return path;
    }

    // Inserts the row that a job run with the id "file-1" is to complete. The id is fixed, so this
    // fits one file per database. Status starts as 'processing' with no session or lap count,
    // which lets a test tell a finished row from an untouched one.
    static void register_file(const storage::LocalDatabase& db, const fs::path& path) {
        auto lock = db.lock();
        ASSERT_TRUE(lock->execute("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, "
                                  "file_modified_at, status, discovered_at, created_at, updated_at) VALUES "
                                  "('file-1', ?1, 'drive.ibt', 1, 'x', 'processing', 'x', 'x', 'x')",
                                  path.string()));
    }

    // Databases opened under different names live in separate folders and share no rows. A failure
    // to open is thrown, since the function returns a value and so cannot use ASSERT; GoogleTest
    // reports the exception as a failure of the test.
    storage::LocalDatabase fresh_database(std::string_view name) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        auto db = test::open_fresh_database(folder);
        if (!db) throw std::runtime_error(db.error().text());
        return std::move(*db);
    }

    // Runs one job to its end and returns its result. The handle is taken by value, yet the caller
    // sees the stored rows through its own copy, so copies refer to the same database. Without a
    // file id there is no file row to mark.
    std::expected<IbtProcessingResult, files::ProcessingError> run(storage::LocalDatabase database, const fs::path& path,
                                                              std::optional<std::string> file_id = std::nullopt,
                                                              calibration::TrackCalibrator* calibrator = nullptr) {
        // The fake clock and the UTC zone keep times independent of the machine: neither the
        // moment of the run nor the local time zone can change what is stored.
        IbtProcessingContext context{std::move(database),
                                     IbtAnalysisContext{calibrator, runtime_.blocking_executor(), &clock_,
                                                        files::WallClockZone::utc()}};
        IbtProcessingRequest request{path, std::move(file_id), nullptr};
        // The coroutine runs on the runtime's threads while the test thread waits below. The
        // request stays in this frame until the future is ready, so it outlives the job however
        // the job takes it.
        auto future = asio::co_spawn(runtime_.executor(), run_ibt_processing_job(std::move(context), request),
                                     asio::use_future);
        // Blocks until the job is done. An exception that leaves the coroutine is thrown again
        // here, in the test's own thread.
        return future.get();
    }

    // Reads a single text value. NULL comes back as an empty string, as does group_concat over no
    // rows, so a query that matches nothing shows up as "" and not as an error.
    static std::string text(const storage::LocalDatabase& db, std::string_view sql) {
        auto lock = db.lock();
        auto value = lock->query_value<std::optional<std::string>>(sql);
        if (!value) throw std::runtime_error(value.error().text());
        return value->value_or("");
    }
    // The table name is pasted into the SQL, so callers can add a condition to it: "laps WHERE
    // chronology_json IS NULL" counts just those laps. Pass fixed text from the tests here.
    static std::int64_t count(const storage::LocalDatabase& db, std::string_view table) {
        auto lock = db.lock();
        auto value = lock->query_value<std::int64_t>("SELECT count(*) FROM " + std::string(table));
        if (!value) throw std::runtime_error(value.error().text());
        return *value;
    }

    core::FakeClock clock_;
    // Declared after clock_ and therefore destroyed before it, so the clock that jobs hold by
    // address still exists while the runtime shuts down.
    core::async::Runtime runtime_{core::async::Runtime::Options{2, 2}};
};

TEST_F(ProcessingJobTest, StoresSessionLapsAndBlobsAndMarksTheFileReady) {
    const fs::path path = write("drive.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0});
    storage::LocalDatabase db = fresh_database("db");
    register_file(db, path);
    auto outcome = run(db, path, "file-1");
    ASSERT_TRUE(outcome) << error_message(outcome.error());

    const std::int64_t laps = count(db, "laps");
    // A lower bound, because the laps at the edges of a recording need not count as complete. The
    // exact number is checked against the job's own result and the file row instead.
    EXPECT_GE(laps, 2);
    EXPECT_EQ(outcome->laps_stored, static_cast<std::size_t>(laps));
    EXPECT_EQ(count(db, "sessions"), 1);
    EXPECT_EQ(count(db, "laps WHERE telemetry_blob IS NULL OR length(telemetry_blob) = 0"), 0);
    // Status, session and lap count are compared as one string, so the row must agree with both
    // the returned result and the laps actually stored.
    EXPECT_EQ(text(db, "SELECT status || '|' || session_id || '|' || laps_count FROM ibt_files"),
              "ready|" + outcome->session_id + "|" + std::to_string(laps));
    // group_concat also shows surplus links: a second one would read "file-1,file-1" and fail the
    // comparison.
    EXPECT_EQ(text(db, "SELECT group_concat(file_id) FROM source_file_sessions"), "file-1");
    EXPECT_EQ(outcome->session_facts.track_name, "testring");
    EXPECT_GT(outcome->sample_count, 0U);
}

TEST_F(ProcessingJobTest, SameFileGivesByteIdenticalRowsInFreshDatabases) {
    const fs::path path = write("drive.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0});
    storage::LocalDatabase first = fresh_database("one");
    storage::LocalDatabase second = fresh_database("two");
    ASSERT_TRUE(run(first, path));
    ASSERT_TRUE(run(second, path));

    const std::string laps = text(first, kLapRows);
    // Two databases without laps would both give an empty string and compare equal, so the result
    // is first checked to hold something.
    EXPECT_FALSE(laps.empty());
    EXPECT_EQ(laps, text(second, kLapRows));
    EXPECT_EQ(text(first, kSessionRow), text(second, kSessionRow));
}

TEST_F(ProcessingJobTest, EveryChronologyCarriesTheDigestOfTheWholeFile) {
    const fs::path path = write("drive.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0});
    storage::LocalDatabase db = fresh_database("db");
    ASSERT_TRUE(run(db, path));
    std::ifstream in(path, std::ios::binary);
    // Hashes the bytes as they lie on disk, apart from the job's own reading. Binary mode keeps
    // them unaltered.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The member is searched for as text, so this relies on the chronology being written as
    // compact JSON, with no space after the colon.
    const std::string expected = "\"sourceContentSha256\":\"" + core::sha256_hex(std::string_view(bytes)) + "\"";
    // Needed because the next check counts offending laps: with no laps stored it would find none
    // and pass without proving anything.
    EXPECT_GE(count(db, "laps"), 2);
    EXPECT_EQ(count(db, "laps WHERE chronology_json IS NULL OR instr(chronology_json, '" + expected + "') = 0"), 0);
}

TEST_F(ProcessingJobTest, StoringTheSameFileAgainKeepsOneSessionAndItsLaps) {
    const fs::path path = write("drive.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0});
    storage::LocalDatabase db = fresh_database("db");
    ASSERT_TRUE(run(db, path));
    const std::string before = text(db, kLapRows);
    ASSERT_TRUE(run(db, path));
    EXPECT_EQ(count(db, "sessions"), 1);
    // The comparison covers the lap columns without ids, so the second run may write the laps anew
    // as long as their content and number stay the same.
    EXPECT_EQ(text(db, kLapRows), before);
}

TEST_F(ProcessingJobTest, LapOverTheLocalLimitFailsAndStoresNothing) {
    // 200 Hz over ten minutes: a valid lap of 120,000 samples, above the blob limit.
    const fs::path path = write("long.ibt", DrivePlan{.laps = 3, .lap_seconds = 600.0, .hz = 200.0});
    storage::LocalDatabase db = fresh_database("db");
    auto outcome = run(db, path);
    ASSERT_FALSE(outcome);
    // The error is a variant; get_if gives null for any other alternative, and the assertion below
    // then prints what the job really reported.
    const auto* big = std::get_if<telemetry::LapTooLarge>(&outcome.error());
    ASSERT_NE(big, nullptr) << error_message(outcome.error());
    EXPECT_EQ(big->dimension, "samples");
    EXPECT_EQ(telemetry::parse_error_code(telemetry::TelemetryParseError{*big}), "LAP_TOO_LARGE");
    // The limit must be noticed before the session is written, or an empty session would be left
    // behind.
    EXPECT_EQ(count(db, "sessions"), 0);
    EXPECT_EQ(count(db, "laps"), 0);
}

TEST_F(ProcessingJobTest, FileWithoutValidLapsStoresNothing) {
    // Three laps of four seconds are driven properly from line to line but are too short to count,
    // so the refusal comes from their length and not from a damaged file.
    const fs::path path = write("short.ibt", DrivePlan{.laps = 3, .lap_seconds = 4.0});
    storage::LocalDatabase db = fresh_database("db");
    auto outcome = run(db, path);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<telemetry::LapsTooShort>(outcome.error())) << error_message(outcome.error());
    EXPECT_EQ(count(db, "sessions"), 0);
}

TEST_F(ProcessingJobTest, RaceSessionRowCarriesItsRaceFacts) {
    const fs::path path = write("race.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0}, kRaceInfo);
    storage::LocalDatabase db = fresh_database("db");
    ASSERT_TRUE(run(db, path));
    // Laps 2 and 3 run from line to line without incidents, and the facts
    // begin where the stored session does.
    EXPECT_EQ(text(db, "SELECT s.session_type || '|' || json_extract(f.facts_json, '$.cleanLapNumbers') || '|' || "
                       "(json_extract(f.facts_json, '$.startedAt') = s.started_at) FROM sessions s "
                       "JOIN session_race_facts f ON f.session_id = s.id"),
              "Race|[2,3]|1");
}

TEST_F(ProcessingJobTest, StorageFailureAfterTheFirstSessionKeepsItAndLeavesTheFileRowUnmarked) {
    std::vector<test::LapRecord> records = test::driven_laps(DrivePlan{.laps = 4, .lap_seconds = 60.0});
    const auto race =
        test::driven_laps(DrivePlan{.laps = 4, .lap_seconds = 60.0, .start_time = 400.0, .session_num = 1});
    records.insert(records.end(), race.begin(), race.end());
    const fs::path path = write("two.ibt", records, kTwoSessionInfo);
    storage::LocalDatabase db = fresh_database("db");
    register_file(db, path);
    // Laps of a second session cannot be written while another session has laps.
    {
        // The inner block releases the lock before the job, which uses the same database, is
        // started.
        auto lock = db.lock();
        ASSERT_TRUE(lock->execute_batch(
            "CREATE TRIGGER injected_failure BEFORE INSERT ON laps "
            "WHEN EXISTS (SELECT 1 FROM laps WHERE session_id <> NEW.session_id) "
            "BEGIN SELECT RAISE(ABORT, 'injected storage failure'); END"));
    }

    auto failed = run(db, path, "file-1");
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<files::DatabaseFailed>(failed.error())) << error_message(failed.error());
    EXPECT_NE(error_message(failed.error()).find("injected storage failure"), std::string::npos);
    // The practice session is stored whole, linked to its file and carrying
    // the file's setup; the race is not; the file row is not marked.
    const std::string first = text(db, "SELECT group_concat(id || '|' || session_type) FROM sessions");
    ASSERT_TRUE(first.ends_with("|Practice")) << first;
    // The text has the form "id|type", so the id is everything before the first bar. It is kept to
    // check that the later, successful run uses the same session again.
    const std::string first_id = first.substr(0, first.find('|'));
    // DISTINCT folds the laps to their sessions: a single race lap that had slipped through would
    // add a second id here.
    EXPECT_EQ(text(db, "SELECT group_concat(DISTINCT session_id) FROM laps"), first_id);
    EXPECT_GE(count(db, "laps"), 2);
    EXPECT_EQ(text(db, "SELECT group_concat(file_id || '|' || session_id) FROM source_file_sessions"),
              "file-1|" + first_id);
    EXPECT_EQ(text(db, "SELECT group_concat(session_id) FROM setup_snapshots"), first_id);
    // The '-' stands for NULL. Without coalesce the whole string would be NULL and an unmarked row
    // could not be told from a missing one.
    EXPECT_EQ(text(db, "SELECT status || '|' || coalesce(session_id, '-') || '|' || coalesce(laps_count, '-') "
                       "FROM ibt_files"),
              "processing|-|-");

    // Once storage works again the file completes on top of what was kept.
    {
        auto lock = db.lock();
        ASSERT_TRUE(lock->execute_batch("DROP TRIGGER injected_failure"));
    }
    auto outcome = run(db, path, "file-1");
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    // The practice session is recognised as already stored and keeps its id, and the file row
    // points to it, not to the race that was added by this run.
    EXPECT_EQ(outcome->session_id, first_id);
    // The inner query puts the sessions in order first, as group_concat by itself promises no
    // order.
    EXPECT_EQ(text(db, "SELECT group_concat(session_type) FROM (SELECT session_type FROM sessions ORDER BY "
                       "started_at)"),
              "Practice,Race");
    // The lap count of the file spans both sessions, hence the comparison with all rows of the
    // laps table.
    EXPECT_EQ(text(db, "SELECT status || '|' || session_id || '|' || laps_count FROM ibt_files"),
              "ready|" + first_id + "|" + std::to_string(count(db, "laps")));
    EXPECT_EQ(count(db, "setup_snapshots"), 1);
}

TEST_F(ProcessingJobTest, DerivedRowsThatCannotBeStoredAreLoggedAndTheSessionIsKept) {
    const fs::path path = write("drive.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0});
    storage::LocalDatabase db = fresh_database("db");
    register_file(db, path);
    {
        auto lock = db.lock();
        // Aborts each insert into engineer_reports, which the job treats as derived data: unlike
        // the failing laps of the previous test, this must not fail the job or keep the file from
        // becoming ready.
        ASSERT_TRUE(lock->execute_batch("CREATE TRIGGER refuse_reports BEFORE INSERT ON engineer_reports BEGIN "
                                        "SELECT RAISE(ABORT, 'reports refused'); END"));
    }
    // Capturing starts just before the run and at level "error", so finding the message also
    // proves that it is logged as an error and not as a milder warning.
    test::LogCapture log("error");
    auto outcome = run(db, path, "file-1");
    ASSERT_TRUE(outcome) << error_message(outcome.error());
    EXPECT_EQ(text(db, "SELECT status || '|' || session_id FROM ibt_files"), "ready|" + outcome->session_id);
    EXPECT_EQ(count(db, "engineer_reports"), 0);
    EXPECT_TRUE(log.contains("zarnel_divuved::ibt::processing: iRacing derived intelligence not stored; the "
                             "session is kept: "))
        << log.text();
    EXPECT_TRUE(log.contains("reports refused"));
}

TEST_F(ProcessingJobTest, OutlineOfTheLayoutIsDrawnFromTheFirstValidLap) {
    constexpr std::string_view info =
        "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\n TrackConfigName: Oval\n TrackLength: 1.0 km\n"
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";
    const fs::path path = write_with_gps("gps.ibt", DrivePlan{.laps = 3, .lap_seconds = 60.0}, info);
    storage::LocalDatabase db = fresh_database("db");
    ASSERT_TRUE(run(db, path));
    // The second run meets an outline that is already there; the query below would list a second
    // row after a comma.
    ASSERT_TRUE(run(db, path));
    // One row for the layout; 3,600 fixes a lap thinned to every fourth.
    EXPECT_EQ(text(db, "SELECT group_concat(track_id || '|' || track_config || '|' || json_array_length(points) || "
                       "'|' || json_extract(bounds, '$.maxX') || '|' || round(json_extract(bounds, '$.maxY'), 3) || "
                       "'|' || json_extract(points, '$[0].distPct')) FROM track_outlines"),
              "12|Oval|900|1.0|0.5|0.0");

    // A layout without an id draws no outline.
    storage::LocalDatabase other = fresh_database("other");
    // This recording has the same GPS channels as the first, so the missing track id is what keeps
    // the outline from being drawn.
    ASSERT_TRUE(run(other, write_with_gps("plain.ibt", DrivePlan{.laps = 3, .lap_seconds = 60.0}, test::kPracticeSessionInfo)));
    EXPECT_EQ(count(other, "track_outlines"), 0);
}

TEST_F(ProcessingJobTest, WithoutATrackMapOriginNoMapIsRequestedAndNothingWarns) {
    // The origin is fixed when the program is built. With one set, the calibrator could try to
    // fetch a map and the test's claim would not apply, so it is skipped.
    if (!calibration::build::kWebAppOrigin.empty()) GTEST_SKIP() << "this build has a track-map origin";
    constexpr std::string_view info =
        "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\n TrackLength: 1.0 km\n"
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";
    const fs::path path = write_with_gps("gps.ibt", DrivePlan{.laps = 3, .lap_seconds = 60.0}, info);
    storage::LocalDatabase db = fresh_database("db");
    // The value is copied into a string before unsetenv, since the pointer from getenv need not
    // stay valid once the environment changes. An unset variable is kept apart from one set to an
    // empty value.
    const std::optional<std::string> override_base = []() -> std::optional<std::string> {
        const char* value = std::getenv("ZARNEL_SVG_URL");
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }();
    unsetenv("ZARNEL_SVG_URL");
    auto calibrator = calibration::new_track_calibrator(db, runtime_.blocking_executor());
    // Put back as soon as the calibrator is built, so tests that run later in this process find
    // the environment as it was. The test relies on the calibrator reading the variable while it
    // is being built.
    if (override_base) setenv("ZARNEL_SVG_URL", override_base->c_str(), 1);

    // Warnings are captured from everywhere, which the check for " warning " needs, and the
    // calibration messages down to debug, so that the line explaining the absent map is seen
    // whatever its level.
    test::LogCapture log("warn,zarnel_divuved::calibration=debug");
    ASSERT_TRUE(run(db, path, std::nullopt, calibrator.get()));
    EXPECT_FALSE(log.contains("Fetching SVG")) << log.text();
    EXPECT_FALSE(log.contains(" warning ")) << log.text();
    EXPECT_TRUE(log.contains("No track path for track 12: No track-map origin is configured")) << log.text();
    EXPECT_EQ(count(db, "sessions"), 1);
}

TEST_F(ProcessingJobTest, SetupSnapshotIsStoredWithTheFirstSessionUnderTheSourceKey) {
    const core::Json document = core::parse_strict(setup_contract_document()).value();
    const std::string fingerprint = document["expectedVectors"][1]["fingerprintSha256"].get<std::string>();
    const fs::path path = write("setup.ibt", DrivePlan{.laps = 4, .lap_seconds = 60.0}, exact_setup_info());
    // Both joined tables have a sim column, so it needs its prefix. The last column tells whether
    // the snapshot was captured at the start of its session.
    constexpr std::string_view row =
        "SELECT source_run_id || '|' || channel || '|' || x.sim || '|' || parse_status || '|' || exact_eligible || "
        "'|' || fingerprint_version || '|' || fingerprint_sha256 || '|' || (captured_at = s.started_at) FROM "
        "setup_snapshots x JOIN sessions s ON s.id = x.session_id";

    storage::LocalDatabase registered = fresh_database("registered");
    register_file(registered, path);
    ASSERT_TRUE(run(registered, path, "file-1"));
    EXPECT_EQ(text(registered, row), "file-1|ibt|iracing|exact_eligible|1|1|" + fingerprint + "|1");

    // Without a file row the source is named by the digest of the path.
    storage::LocalDatabase unregistered = fresh_database("unregistered");
    ASSERT_TRUE(run(unregistered, path));
    // The digest is taken over the path's text, not the file's content, so the same recording at
    // another path would get another source key.
    EXPECT_EQ(text(unregistered, row), "path-sha256:" + core::sha256_hex(path.string()) +
                                           "|ibt|iracing|exact_eligible|1|1|" + fingerprint + "|1");
}

TEST_F(ProcessingJobTest, MissingFileFailsToOpen) {
    auto outcome = run(fresh_database("db"), dir_ / "absent.ibt");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<files::OpenFailed>(outcome.error()));
}

// The kernel's account of this process's reads grows with every read of it,
// so the second read of the source, on its digest thread, never matches the
// copy: the job fails as a file changed under the copy, stores nothing and
// leaves no copy behind.
TEST_F(ProcessingJobTest, ASourceThatChangesBetweenItsTwoReadsFailsToOpenAndStoresNothing) {
    // The process id in the prefix keeps copies made by other processes in the shared temporary
    // directory out of the count.
    const std::string own_copies = std::string(telemetry::kSourceCopyPrefix) + std::to_string(::getpid()) + "-";
    const auto copies = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            n += entry.path().filename().string().starts_with(own_copies) ? 1 : 0;
        }
        return n;
    };
    // The count before the run is the baseline, so a copy that was there already does not make the
    // test fail.
    const std::size_t before = copies();
    storage::LocalDatabase db = fresh_database("db");
    const auto outcome = run(db, "/proc/self/io");
    ASSERT_FALSE(outcome);
    const auto* failed = std::get_if<files::OpenFailed>(&outcome.error());
    ASSERT_NE(failed, nullptr) << error_message(outcome.error());
    EXPECT_EQ(failed->error.message, telemetry::kSourceChanged);
    EXPECT_EQ(count(db, "sessions"), 0);
    EXPECT_EQ(count(db, "laps"), 0);
    EXPECT_EQ(copies(), before);
}

// The source is rewritten once its copy has begun: at its start, which the
// copy has read and the second read (begun only once the copy is whole) has
// not, and then at its end, in case the copy was whole by then. The laps are
// parsed, analysed and prepared from the unchanged copy meanwhile; the job
// still fails as a changed source and stores nothing, the layout's outline
// included.
TEST_F(ProcessingJobTest, ASourceRewrittenWhileCopiedStoresNothingThoughItsCopyWasReadable) {
    constexpr std::string_view info =
        "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\n TrackLength: 1.0 km\n"
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";
    const std::string own_copies = std::string(telemetry::kSourceCopyPrefix) + std::to_string(::getpid()) + "-";
    // The rewrite is made when the copy is first written to; on a loaded machine it can
    // come after the job has already checked its source, which no check could see. So the
    // job gets a few fresh sources: it must refuse each one rewritten in time, and a job
    // that never notices a rewrite stores something every time and fails the test.
    bool refused = false;
    for (int attempt = 0; attempt < 4 && !refused; ++attempt) {
        // A new file name and a new database for each attempt, so nothing from an attempt that
        // came too late can affect the next. Twelve laps of 90 seconds also make the file large,
        // which gives the rewriter time while the job is still working.
        const fs::path path = write_with_gps("gps-" + std::to_string(attempt) + ".ibt",
                                             DrivePlan{.laps = 12, .lap_seconds = 90.0}, info);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch is set before the job starts, so the first write to the copy cannot be missed.
        // Watching the directory works although the copy's full name is not known yet.
        ASSERT_GE(::inotify_add_watch(watch, fs::temp_directory_path().c_str(), IN_MODIFY), 0);
        // Set by the rewriter and read by the test thread, hence atomic. It also ends the
        // rewriter's loops after one rewrite.
        std::atomic<bool> rewritten = false;
        std::thread rewriter([&] {
            // Events are read in place through a cast below, so the buffer needs the alignment of
            // inotify_event.
            alignas(inotify_event) char events[4096];
            pollfd ready{watch, POLLIN, 0};
            // Ten seconds without an event end the loop, so join() cannot hang if no copy is ever
            // written; the flag then stays false and the test fails on it.
            while (!rewritten && ::poll(&ready, 1, 10'000) == 1) {
                const ssize_t n = ::read(watch, events, sizeof events);
                for (ssize_t at = 0; n > 0 && at < n && !rewritten;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    // Events vary in length: a fixed header followed by len bytes of padded name.
                    // The position moves on before the filter below, so that its continue cannot
                    // loop on the same event.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    // An event with length 0 carries no name, so its name must not be read. Other
                    // files in the temporary directory are passed over.
                    if (event->len == 0 || !std::string_view(event->name).starts_with(own_copies)) continue;
                    // Opened without truncation: the bytes are changed in place and the size stays
                    // the same, so the change has to be noticed by content or file times and not
                    // by length.
                    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                    if (fd < 0) return;
                    for (const off_t offset : {off_t{0}, static_cast<off_t>(fs::file_size(path) - 1)}) {
                        unsigned char byte = 0;
                        if (::pread(fd, &byte, 1, offset) != 1) break;
                        // Inverting the bits gives a different byte whatever was there, for
                        // example 0x00 becomes 0xFF. A fixed value could happen to equal the old
                        // one and change nothing.
                        byte = static_cast<unsigned char>(~byte);
                        rewritten = ::pwrite(fd, &byte, 1, offset) == 1;
                    }
                    ::close(fd);
                }
            }
        });
        storage::LocalDatabase db = fresh_database("db-" + std::to_string(attempt));
        const auto outcome = run(db, path);
        // Joined before the checks that can leave the test: destroying a thread that is still
        // joinable ends the program. The watch and the path must also outlive the thread, which
        // uses them by reference.
        rewriter.join();
        ::close(watch);
        ASSERT_TRUE(rewritten);
        // Success means that the rewrite came after the job's last check of its source. That
        // proves nothing either way, so another source is tried.
        if (outcome) continue;
        refused = true;
        const auto* failed = std::get_if<files::OpenFailed>(&outcome.error());
        ASSERT_NE(failed, nullptr) << error_message(outcome.error());
        EXPECT_EQ(failed->error.message, telemetry::kSourceChanged);
        // The outline is included because it belongs to the layout and not to a session, and could
        // be stored even though no session was.
        for (const char* table : {"sessions", "laps", "track_outlines"}) EXPECT_EQ(count(db, table), 0) << table;
    }
    EXPECT_TRUE(refused) << "no rewritten source was refused";
}

// ---- session starts --------------------------------------------------------------------

TEST(SessionStart, HeaderThenFileNameInTheGivenZoneThenNow) {
    // A current time years away from both the header and the file name, so the result shows which
    // of the three sources was used.
    const core::WallTime now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
    const fs::path named = "/nowhere/car_track 2024-06-01 10-00-00.ibt";
    const auto berlin = files::WallClockZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    // 2024-06-01 12:00:00 UTC.
    EXPECT_EQ(settle_session_start(1'717'243'200, named, *berlin, now),
              core::WallTime{std::chrono::seconds{1'717'243'200}});
    // Header 0 and a year past 2100 fall back to the name, read as Berlin time (UTC+2).
    const core::WallTime from_name = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 8h;
    EXPECT_EQ(settle_session_start(0, named, *berlin, now), from_name);
    // 4,200,000,000 seconds fall in the year 2103. The number is valid as a time but not plausible
    // as a recording date, unlike the 2024 header above.
    EXPECT_EQ(settle_session_start(4'200'000'000, named, *berlin, now), from_name);
    // Headers beyond the clock's range (year 2262 on) fall back the same way.
    for (const std::int64_t beyond : {std::int64_t{24'097'583'360}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(settle_session_start(beyond, named, *berlin, now), from_name) << beyond;
    }
    // Neither name nor readable file: the current time.
    EXPECT_EQ(settle_session_start(0, "/nowhere/plain.ibt", *berlin, now), now);
}

TEST(SessionStart, EachSessionOffsetBySessionTimeOrByRecordsWhenTimeWentBack) {
    const core::WallTime start = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    // Each entry holds the session time at its start, the session number and the index of its
    // first record.
    const std::vector<SubSessionStart> subs{{100.0, 0, 0}, {160.5, 1, 3630}, {10.0, 2, 6000}};
    const auto starts = session_starts(subs, 60.0, start);
    ASSERT_EQ(starts.size(), 3U);
    EXPECT_EQ(starts.at(0), start);
    // 160.5 − 100.0 = 60.5 seconds after the first session. The record index agrees, as 3630 / 60
    // is also 60.5.
    EXPECT_EQ(starts.at(1), start + 60'500ms);
    // Session time fell to 10.0, which would put this session 90 seconds before the first one, so
    // the record index is used instead: 6000 / 60 = 100 seconds.
    EXPECT_EQ(starts.at(2), start + 100s);  // 6000 records at 60 Hz
}

TEST(LapTimeText, MinutesAndPaddedSeconds) {
    // 83,456 ms is one minute and 23,456 ms. The next case needs the leading zero: 5.300 seconds
    // must read "05.300", or the text would look like 1:5.3.
    EXPECT_EQ(files::lap_time_text(83'456), "1:23.456");
    EXPECT_EQ(files::lap_time_text(65'300), "1:05.300");
    EXPECT_EQ(files::lap_time_text(0), "0:00.000");
}

TEST(StintReport, TrendAndEmptyStint) {
    telemetry::StintSummary summary;
    summary.stint_number = 1;
    summary.best_lap_ms = 64'000;
    summary.avg_lap_ms = 65'300;
    // 91.25 is exact in binary and lies halfway between two tenths; rounding to the even digit
    // gives the "91.2%" expected below, not 91.3.
    summary.consistency_score = 91.25F;
    // A negative trend means that lap times fall, which reads "Improving"; the text gives the
    // amount without its sign.
    summary.improvement_trend = -0.25F;
    telemetry::Stint stint;
    stint.stint_number = 1;
    stint.lap_numbers = {3, 4, 5};
    EXPECT_EQ(files::stint_report_text(stint, summary),
              "Stint 1: Laps 3-5 | Best: 1:04.000 | Avg: 1:05.300 | Consistency: 91.2%\nTrend: Improving (0.25s/lap)");
    // Zero is the edge between the two words and counts as "Declining", since the trend is not
    // below zero. The summary is otherwise unchanged, so the rest of the text must stay the same.
    summary.improvement_trend = 0.0F;
    // With no laps there is no first or last element to read, and the report gives the range as
    // 0-0.
    stint.lap_numbers.clear();
    EXPECT_EQ(files::stint_report_text(stint, summary),
              "Stint 1: Laps 0-0 | Best: 1:04.000 | Avg: 1:05.300 | Consistency: 91.2%\nTrend: Declining (0.00s/lap)");
}

}  // namespace
}  // namespace zv::ibt
