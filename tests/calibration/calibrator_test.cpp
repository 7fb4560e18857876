/*
 * Checks that a track's two halves, calibration and path, are built, remembered and stored as
 * intended, using a loopback server, a database in a temporary folder and captured log lines. The
 * fixture's calibrate() blocks until the coroutine ends, so a test reads as a series of files
 * processed in turn. Request counts are the main evidence: building both halves costs two
 * requests, and a count that stays at two shows that a later run drew on memory or stored rows. A
 * derived fixture asks for the path alone, twice at once, to test overlapping builds.
 */
#include "calibration/svg_parser.hpp"
#include "calibration/transform.hpp"
#include "map_server.hpp"
#include "storage/open.hpp"
#include "storage/sessions/track_maps.hpp"
#include "track_fixtures.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::calibration {
namespace {

using test::LogCapture;
using testing::make_track;
using testing::MapServer;
using testing::run_on;
using testing::SvgUrlVariable;
using testing::SyntheticTrack;
using testing::TempDir;

class TrackCalibratorTest : public ::testing::Test {
protected:
    // An open failure is recorded as a test failure, and the empty optional returned is the same
    // value that gives a calibrator without a database.
    std::optional<storage::LocalDatabase> open_database() {
        auto db = test::open_fresh_database(dir.path());
        if (!db) {
            ADD_FAILURE() << db.error().text();
            return std::nullopt;
        }
        return std::move(*db);
    }

    // The URL variable is set only while new_track_calibrator runs and is restored on return, so
    // the base URL must be picked up during construction. Tests pass a copy of their handle and
    // later read the calibrator's rows through their own.
    std::shared_ptr<TrackCalibrator> make_calibrator(std::optional<storage::LocalDatabase> db) {
        SvgUrlVariable base(server.base_url().c_str());
        return new_track_calibrator(std::move(db), runtime.blocking_executor());
    }

    // run_on returns only when the task has finished and aborts the process otherwise, so the raw
    // pointer and a temporary lap list at the call stay alive throughout.
    TrackMaps calibrate(TrackCalibrator* calibrator, std::int32_t track_id, const std::vector<CalibrationLap>& laps) {
        return run_on(runtime, calibrate_track_path(calibrator, track_id, laps));
    }

    // Declared first and so destroyed last, after the server, the folder and the log capture.
    core::async::Runtime runtime{core::async::Runtime::Options{2, 2}};
    MapServer server;
    TempDir dir;
    LogCapture log{"warn,zarnel_divuved::calibration=debug"};
    SyntheticTrack track = make_track(400);
    std::vector<CalibrationLap> laps = {{true, track.lap}};
};

TEST_F(TrackCalibratorTest, FirstFileCalibratesFromTheFirstUsableLapAndStoresBothHalves) {
    server.serve(41, track.svg);
    auto db = open_database();
    auto calibrator = make_calibrator(db);
    // An invalid lap and a valid lap of 99 samples are passed over.
    auto elsewhere = make_track(400);
    // Moves both decoy laps by half a degree, so calibrating from either would give a different
    // gps_min_lat. With identical laps a wrong choice would go unseen.
    for (auto& s : elsewhere.lap) *s.latitude += 0.5F;
    const std::vector<telemetry::LapSample> short_lap(elsewhere.lap.begin(), elsewhere.lap.begin() + 99);
    const std::vector<CalibrationLap> file_laps = {{false, elsewhere.lap}, {true, short_lap}, {true, track.lap}};

    const TrackMaps maps = calibrate(calibrator.get(), 41, file_laps);
    ASSERT_TRUE(maps.calibration.has_value());
    ASSERT_TRUE(maps.path.has_value());
    // Computed directly from the one usable lap. The time passed is only a default, so created_at
    // is not compared with this value.
    const auto expected = calibration_from_svg(41, track.svg, track.lap, core::WallTime{});
    EXPECT_EQ(maps.calibration->gps_min_lat, expected->gps_min_lat);
    EXPECT_EQ(maps.calibration->rotation, expected->rotation);
    EXPECT_EQ(maps.path->svg_hash, svg_content_hash(track.svg));
    EXPECT_EQ(server.requests(41), 2);  // one fetch for each half

    auto lock = db->lock();
    auto path_row = storage::read_track_path_row(*lock, 41);
    // The outer check is for the read itself, the inner one for a row being present.
    ASSERT_TRUE(path_row && *path_row);
    EXPECT_EQ((*path_row)->path_d, *extract_svg_path(track.svg));
    EXPECT_EQ((*path_row)->svg_hash, maps.path->svg_hash);
    EXPECT_EQ((*path_row)->total_length, maps.path->total_length);
    // The row holds the time as text, so it is parsed back first. Equality requires the text to
    // keep the full precision of the value in memory.
    EXPECT_EQ(core::parse_rfc3339((*path_row)->created_at), maps.path->created_at);
    auto cal_row = storage::read_track_calibration_row(*lock, 41);
    ASSERT_TRUE(cal_row && *cal_row);
    EXPECT_EQ((*cal_row)->svg_max_y, maps.calibration->svg_max_y);
    EXPECT_EQ((*cal_row)->rotation, maps.calibration->rotation);
}

TEST_F(TrackCalibratorTest, AfterARestartStoredRowsServeWithoutRequestsWhateverTheLapsHold) {
    server.serve(41, track.svg);
    TrackMaps first;
    {
        // The block ends the first calibrator and its memory with it, which leaves the second one
        // only the stored rows or the server.
        auto calibrator = make_calibrator(open_database());
        first = calibrate(calibrator.get(), 41, laps);
    }
    ASSERT_TRUE(first.calibration && first.path);
    // The server's map changes and the next file has no GPS at all.
    server.serve(41, make_track(300, 40.0).svg);
    auto no_gps = track.lap;
    // A lap without latitudes cannot yield a calibration, so the one returned below has to come
    // from the stored row.
    for (auto& s : no_gps) s.latitude.reset();

    // Opens a database in the same folder again, as a restart would, and relies on the earlier
    // rows still being there.
    auto calibrator = make_calibrator(open_database());
    const TrackMaps again = calibrate(calibrator.get(), 41, {{true, no_gps}});
    // Both requests belong to the first run. A rebuild would also change the hashes, because the
    // served map is now a different one.
    EXPECT_EQ(server.requests(41), 2);
    ASSERT_TRUE(again.calibration && again.path);
    EXPECT_EQ(again.calibration->svg_hash, first.calibration->svg_hash);
    EXPECT_EQ(again.calibration->rotation, first.calibration->rotation);
    EXPECT_EQ(again.calibration->created_at, first.calibration->created_at);
    EXPECT_EQ(again.path->svg_hash, first.path->svg_hash);
    EXPECT_EQ(again.path->created_at, first.path->created_at);
    EXPECT_EQ(again.path->total_length, first.path->total_length);
    EXPECT_TRUE(log.contains("Loaded calibration from database for track 41"));
    EXPECT_TRUE(log.contains("Loaded track path from database for track 41"));
}

TEST_F(TrackCalibratorTest, WithoutADatabaseMemoryStillServesTheSecondFile) {
    server.serve(8, track.svg);
    auto calibrator = make_calibrator(std::nullopt);
    EXPECT_TRUE(calibrate(calibrator.get(), 8, laps).calibration.has_value());
    const TrackMaps again = calibrate(calibrator.get(), 8, laps);
    EXPECT_TRUE(again.calibration && again.path);
    // The first run made both requests, so the second was answered from memory, with no rows to
    // fall back on.
    EXPECT_EQ(server.requests(8), 2);
    EXPECT_TRUE(log.contains("Using cached calibration for track 8"));
}

TEST_F(TrackCalibratorTest, MissingCalibratorOrLapOrMapLeavesTheirPartOut) {
    server.serve(2, track.svg);
    const TrackMaps none = calibrate(nullptr, 2, laps);
    EXPECT_FALSE(none.calibration || none.path);

    auto calibrator = make_calibrator(open_database());
    const std::vector<telemetry::LapSample> short_lap(track.lap.begin(), track.lap.begin() + 99);
    const TrackMaps path_only = calibrate(calibrator.get(), 2, {{true, short_lap}, {false, track.lap}});
    EXPECT_FALSE(path_only.calibration.has_value());
    EXPECT_TRUE(path_only.path.has_value());
    EXPECT_TRUE(log.contains("No valid laps available for calibration"));
    // Only the path half fetched: without a usable lap the calibration half stops before it asks
    // the server.
    EXPECT_EQ(server.requests(2), 1);

    // Track 3 is not served: both halves fail, nothing is stored, and the
    // next file tries again.
    const TrackMaps missing = calibrate(calibrator.get(), 3, laps);
    EXPECT_FALSE(missing.calibration || missing.path);
    EXPECT_TRUE(log.contains("Failed to get calibration for track 3: Failed to fetch SVG: HTTP 404 Not Found for track 3"));
    EXPECT_TRUE(log.contains("Failed to get track path for track 3: Failed to fetch SVG: HTTP 404 Not Found for track 3"));
    server.serve(3, track.svg);
    const TrackMaps later = calibrate(calibrator.get(), 3, laps);
    EXPECT_TRUE(later.calibration && later.path);
    // Two requests ended in 404 and two succeeded, 2 + 2 = 4, so a failure is not remembered. The
    // server counts a request before it looks for the document.
    EXPECT_EQ(server.requests(3), 4);
}

TEST_F(TrackCalibratorTest, UnusableStoredRowsAreBuiltAgainFromTheServer) {
    server.serve(5, track.svg);
    auto db = open_database();
    {
        // The lock is scoped so that it is released before the calibrator works on the same
        // database.
        auto lock = db->lock();
        // The stored path is 0.5 long, which the path builder refuses as too short, so the row can
        // be read but not used.
        ASSERT_TRUE(storage::upsert_track_path_row(*lock, 5, {"stale", "M 0 0 L 0.5 0", 0.5, "2024-01-01T00:00:00Z"}));
        ASSERT_TRUE(lock->execute("INSERT INTO track_calibrations VALUES (5, 'stale', 'wide', 1, 0, 1, 0, 1, 0, 1, 0, 'x')"));
    }
    auto calibrator = make_calibrator(db);
    const TrackMaps maps = calibrate(calibrator.get(), 5, laps);
    ASSERT_TRUE(maps.calibration && maps.path);
    EXPECT_EQ(server.requests(5), 2);
    EXPECT_TRUE(log.contains("Failed to reconstruct track path from database: Failed to parse SVG path: SVG path too short: 0.5 pixels"));
    EXPECT_TRUE(log.contains("Failed to load calibration from database: "));

    auto lock = db->lock();
    // The hash of the served map in place of "stale" shows that the rebuilt halves replaced the
    // bad rows.
    EXPECT_EQ((*storage::read_track_path_row(*lock, 5))->svg_hash, svg_content_hash(track.svg));
    EXPECT_EQ((*storage::read_track_calibration_row(*lock, 5))->svg_hash, svg_content_hash(track.svg));
}

TEST_F(TrackCalibratorTest, FailedStoreStillUsesAndRemembersWhatWasBuilt) {
    server.serve(6, track.svg);
    auto db = open_database();
    {
        auto lock = db->lock();
        // With both tables gone neither half can be stored, so only the calibrator's memory can
        // spare the second run its requests.
        ASSERT_TRUE(lock->execute_batch("DROP TABLE track_path_cache; DROP TABLE track_calibrations;"));
    }
    auto calibrator = make_calibrator(db);
    EXPECT_TRUE(calibrate(calibrator.get(), 6, laps).path.has_value());
    const TrackMaps again = calibrate(calibrator.get(), 6, laps);
    EXPECT_TRUE(again.calibration && again.path);
    EXPECT_EQ(server.requests(6), 2);
    EXPECT_TRUE(log.contains("Failed to save track path to database for track 6: Database error: no such table"));
    EXPECT_TRUE(log.contains("Failed to save calibration to database for track 6: Database error: no such table"));
}

using PathFuture = std::future<std::expected<TrackPath, CalibrationError>>;

// Two requests for track 7's path, the second made while the first is still
// being built (the server holds its answer until released).
class OverlappingRequestsTest : public TrackCalibratorTest {
protected:
    // The order matters: the server holds before the first request is made, and the second starts
    // only once the first has reached the server, so a build is surely under way. The clock is
    // read before the second request, so the time measured later cannot come out shorter than its
    // real wait.
    void SetUp() override {
        server.serve(7, track.svg);
        server.hold();
        first = request();
        ASSERT_TRUE(server.await_requests(7, 1));
        second_started = std::chrono::steady_clock::now();
        second = request();
    }

    void expect_both_built() {
        server.release();
        // The bounded waits come first because get() alone would block without limit on a stuck
        // build.
        ASSERT_EQ(first.wait_for(testing::kBoundedWait), std::future_status::ready);
        ASSERT_EQ(second.wait_for(testing::kBoundedWait), std::future_status::ready);
        EXPECT_TRUE(first.get().has_value());
        EXPECT_TRUE(second.get().has_value());
    }

    // Returns at once, unlike calibrate(), which is what lets two requests overlap. It asks for
    // the path half alone, so no calibration fetch enters the counts.
    PathFuture request() {
        return asio::co_spawn(runtime.executor(), calibrator->paths.get_or_create_track_path(7), asio::use_future);
    }

    // Base class members are constructed before this initializer runs, so the server's address and
    // the runtime are ready.
    std::shared_ptr<TrackCalibrator> calibrator = make_calibrator(std::nullopt);
    PathFuture first;
    PathFuture second;
    std::chrono::steady_clock::time_point second_started;
};

TEST_F(OverlappingRequestsTest, TheSecondUsesTheBuildThatFinishesWithinItsWait) {
    // Releasing before this line is logged could let the first build finish early, and the second
    // would then never have to wait.
    ASSERT_TRUE(log.await("Track path for track 7 is being created by another request, waiting..."));
    expect_both_built();
    EXPECT_EQ(server.requests(7), 1);
}

TEST_F(OverlappingRequestsTest, TheSecondBuildsItsOwnWhenTheWaitIsNotEnough) {
    // The server is still holding, so the first build cannot have finished. A second request
    // arriving means the second caller stopped waiting and began its own fetch.
    ASSERT_TRUE(server.await_requests(7, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - second_started, kWaitForOtherBuild);
    expect_both_built();
}

}  // namespace
}  // namespace zv::calibration
