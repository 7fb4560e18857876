/*
 * Reads generated LMU session files through the parser and checks the result against the in-memory
 * data from which they were written. One suite parses a four-lap session once and shares it among
 * its tests through static pointers; the tests outside it write files of their own, change a
 * channel, a table, a metadata entry or the laps, and check the parsed values or the error.
 * Helpers turn the generator's columns into the reader's event types, so expected values come from
 * the same source as the file. Lap selection is then run on parsed laps to show which of them
 * would be kept.
 */
#include "lmu/internal/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "support/log_capture.hpp"
#include "lmu/internal/engine.hpp"
#include "lmu/internal/metadata.hpp"
#include "files/file_timestamps.hpp"
#include "lmu_files.hpp"

namespace zv::lmu {
namespace {

namespace chr = std::chrono;
using testing::describe;
using testing::read_lmu;
using testing::TempFolder;
using testing::listing;
using testing::short_plan;
using testing::write_or_fail;

// Missing ticks become 0.0 so that positions still line up with ticks. A channel name that the
// file does not have throws from at(), so a misspelt name cannot pass as an empty channel.
std::vector<double> per_tick(const test::LmuFile& file, const std::string& channel) {
    std::vector<double> out;
    for (const auto& v : file.values.at(channel)) out.push_back(v.value_or(0.0));
    return out;
}

// The event rows of a channel as the reader sees them, for the step lookups.
std::vector<IntEvent> int_rows(const test::LmuFile& file, const std::string& channel) {
    std::vector<IntEvent> out;
    // Both optionals are dereferenced unchecked, so the rows must have a time and a value. The
    // value is cut to a whole number.
    for (const auto& r : file.events.at(channel).rows) out.push_back({*r.ts, static_cast<std::int32_t>(*r.value)});
    return out;
}
std::vector<FlagEvent> flag_rows(const test::LmuFile& file, const std::string& channel) {
    std::vector<FlagEvent> out;
    // A nonzero value counts as set.
    for (const auto& r : file.events.at(channel).rows) out.push_back({*r.ts, *r.value != 0.0});
    return out;
}

// ---- one recorded practice session, read once -------------------------------------

class LmuReaderSession : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the file is written and parsed a single time. The tests
    // must leave the shared objects unchanged, or their outcome would depend on their order.
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        auto plan = short_plan(4);
        // Lap 1 leaves the pits and lap 4 enters them, which leaves laps 2 and 3 as the ones fit
        // for storing.
        plan.laps[0].pit_out = true;
        plan.laps[3].pit_in = true;
        // Kept next to the parsed result, because the sample test works out its expected values
        // from these columns.
        file_ = new test::LmuFile(test::make_lmu_session(plan));
        const auto path = write_or_fail(*folder_ / "Test Ring_Practice_2025-06-14 15-00-00.duckdb", *file_);
        auto parsed = read_lmu(path);
        ASSERT_TRUE(parsed) << describe(parsed.error());
        parsed_ = new LmuParsedFile(std::move(*parsed));
    }
    static void TearDownTestSuite() {
        delete parsed_;
        delete file_;
        delete folder_;
    }

    static inline TempFolder* folder_ = nullptr;
    static inline test::LmuFile* file_ = nullptr;
    static inline LmuParsedFile* parsed_ = nullptr;
    // Lap 2 begins after one second of lead-in and one lap of 20 s.
    static constexpr std::size_t kLap2Tick = 2'100;
};

TEST_F(LmuReaderSession, ReadsTheSessionHeader) {
    const auto& h = parsed_->header;
    EXPECT_EQ(h.track_name, "Test Ring");
    EXPECT_EQ(h.car_name, "Prototype 963");
    EXPECT_EQ(h.car_class, "Hypercar");
    EXPECT_EQ(h.session_type, "practice");
    EXPECT_EQ(h.sim, "lmu");
    EXPECT_EQ(h.track_config, std::nullopt);
    // The length is measured from the recorded distance, not taken from the plan. The last of a
    // lap's 2,000 ticks lies at 1,999/2,000 of 1,500 m, so 1,499.25 m are expected, and the next
    // line has the same length in kilometres.
    EXPECT_NEAR(parsed_->track_length_m, 1'500.0 * 1'999.0 / 2'000.0, 1e-9);  // farthest tick of a timed lap
    EXPECT_NEAR(*h.track_length_km, 1.49925F, 1e-6);
    EXPECT_EQ(h.air_temp_c, 22.5F);
    EXPECT_EQ(h.track_temp_c, 31.0F);
    EXPECT_EQ(h.subsession_id, std::nullopt);
    EXPECT_EQ(h.car_id, std::nullopt);
}

TEST_F(LmuReaderSession, SplitsJudgesAndSelectsLaps) {
    const auto& laps = parsed_->laps;
    // The four planned laps and the one that had just begun when recording stopped.
    ASSERT_EQ(laps.details.size(), 5U);
    EXPECT_EQ(laps.details[0], (LapDetail{1, 20'000, 1.0F, true, true, false}));
    EXPECT_EQ(laps.details[1], (LapDetail{2, 20'000, 1.0F, true, false, false}));
    EXPECT_EQ(laps.details[3], (LapDetail{4, 20'000, 1.0F, true, false, true}));
    EXPECT_FALSE(laps.details[4].is_valid);  // under way when recording stopped
    EXPECT_EQ(laps.samples[4].size(), 99U);
    // The lap under way has no official time, yet the next line shows that it is not marked
    // untimed: that mark is for finished laps without a time from the game.
    EXPECT_THAT(laps.official_ms, ::testing::ElementsAre(20'000U, 20'000U, 20'000U, 20'000U, std::nullopt));
    EXPECT_THAT(laps.untimed, ::testing::Each(false));

    // The out-lap and the in-lap are never stored.
    const auto kept = select_lmu_laps(laps, parsed_->track_length_m);
    ASSERT_TRUE(kept) << describe(kept.error());
    // These are indexes into the list of laps, not lap numbers: 1 and 2 stand for laps 2 and 3.
    EXPECT_THAT(*kept, ::testing::ElementsAre(1, 2));
}

TEST_F(LmuReaderSession, BuildsOneSamplePerTickInTheSampleUnits) {
    const auto gps = per_tick(*file_, "GPS Time");
    const auto brake = per_tick(*file_, "Brake Pos");
    const auto throttle = per_tick(*file_, "Throttle Pos");
    const auto speed = per_tick(*file_, "Ground Speed");
    const auto lat = per_tick(*file_, "G Force Lat");
    const auto vert = per_tick(*file_, "G Force Vert");
    const auto steering = per_tick(*file_, "Steering Pos");
    const auto rpm = per_tick(*file_, "Engine RPM");
    const auto latitude = per_tick(*file_, "GPS Latitude");
    const auto gears = int_rows(*file_, "Gear");
    const auto abs = flag_rows(*file_, "ABS");
    const auto& lap = parsed_->laps.samples[1];
    ASSERT_EQ(lap.size(), 2'000U);
    bool braked = false;
    for (std::size_t j = 0; j < lap.size(); ++j) {
        // Turns the position within the lap into the tick of the file: j = 0 is tick 2,100 and j =
        // 1,999 is tick 4,099.
        const std::size_t i = kLap2Tick + j;
        const auto& s = lap[j];
        SCOPED_TRACE(i);
        // Session time counts from the first tick of the file. The comparison is exact, as are
        // those of the converted channels below, so the expectations must use the same arithmetic
        // and the same order of rounding as the reader.
        ASSERT_EQ(s.session_time, gps[i] - gps[0]);
        ASSERT_EQ(s.brake, static_cast<float>(brake[i] / 100.0));
        ASSERT_EQ(s.throttle, static_cast<float>(throttle[i] / 100.0));
        // From km/h to m/s: 180 km/h gives 50 m/s. The division is done in double, and the result
        // is narrowed to float afterwards.
        ASSERT_EQ(s.speed, static_cast<float>(speed[i] / 3.6));
        ASSERT_EQ(s.lat_accel, static_cast<float>(lat[i] * 9.81));
        ASSERT_EQ(s.vert_accel, static_cast<float>(vert[i] * 9.81));
        // Here the value is narrowed to float before the multiplication, the other way round from
        // the lines above. Swapping the two steps could change the last bit and fail the exact
        // comparison.
        ASSERT_EQ(s.steering_angle, static_cast<float>(steering[i]) * 0.031415928F);
        ASSERT_EQ(s.rpm, static_cast<float>(rpm[i]));
        ASSERT_EQ(s.latitude, static_cast<float>(latitude[i]));
        // Fuel has fewer rows than there are ticks, so it is checked against the plan's steady use
        // with a tolerance: 21 s into the file, 90 - 0.03 * 21 gives 89.37.
        ASSERT_NEAR(s.fuel_level, 90.0 - 0.03 * (gps[i] - gps[0]), 1e-4);  // written at 10 Hz
        ASSERT_EQ(s.gear, int_step_value_at(gears, gps[i]));
        ASSERT_EQ(s.abs_active, flag_step_value_at(abs, gps[i]));
        ASSERT_EQ(s.lap, 2);
        // Time within the lap follows from the position at 100 ticks per second: the last sample,
        // j = 1,999, is at 19.99 s.
        ASSERT_NEAR(s.lap_current_lap_time, static_cast<double>(j) / 100.0, 1e-4);
        ASSERT_TRUE(s.on_track && s.lap_valid && !s.on_pit_road);
        ASSERT_EQ(s.clutch, 0.0F);
        // Remembers whether the brake was used at all; a lap of zeros would match in the loop
        // without testing the scaling.
        braked = braked || s.brake == 0.85F;
    }
    EXPECT_TRUE(braked);
    EXPECT_EQ(lap.front().lap_dist_pct, 0.0F);
    // The track length was measured at this same distance, so the expected fraction works out as
    // 1,499.25 / 1,499.25, which is 1.
    EXPECT_NEAR(lap.back().lap_dist_pct, 1'999.0 / 2'000.0 * 1'500.0 / parsed_->track_length_m, 1e-6);

    // The out-lap leaves the pits: the first ten seconds are on pit road.
    const auto& out_lap = parsed_->laps.samples[0];
    // The pit flag overrides the two others: on pit road a sample counts neither as on track nor
    // as part of a valid lap.
    EXPECT_TRUE(out_lap[0].on_pit_road && !out_lap[0].on_track && !out_lap[0].lap_valid);
    EXPECT_EQ(out_lap[0].clutch, 0.2F);
    // Sample 1,000 lies 10 s into the lap, the first moment after the stretch on pit road.
    EXPECT_FALSE(out_lap[1'000].on_pit_road);
}

TEST_F(LmuReaderSession, TiesEachLapToItsPlaceInTheFile) {
    ASSERT_EQ(parsed_->lap_chronologies.size(), 5U);
    const auto& chronology = parsed_->lap_chronologies[1];
    ASSERT_TRUE(chronology);
    // Ticks are given as a half-open range, 2,100 up to but not including 4,100. The times are
    // those of the first and last sample in microseconds, so the end is tick 4,099 at 40.99 s and
    // not the start of the next lap.
    EXPECT_EQ(*chronology, (telemetry::DivuveddLapChronology{1, testing::kDigest, 0, kLap2Tick, kLap2Tick + 2'000,
                                                             21'000'000, 40'990'000}));
    for (const auto& c : parsed_->lap_chronologies) EXPECT_TRUE(c.has_value());
}

TEST_F(LmuReaderSession, SessionStartsAtTheTimeInTheFileName) {
    // The date and time come from the file name, read as UTC.
    EXPECT_EQ(parsed_->session_start, core::WallTime{chr::sys_days{chr::year{2025} / 6 / 14} + chr::hours{15}});
}

// ---- the game's files stay as they are ------------------------------------------

struct FileState {
    std::string bytes;
    std::filesystem::file_time_type modified;
    // Compares the bytes and the modification time together, so a file rewritten with identical
    // content still counts as changed.
    bool operator==(const FileState&) const = default;
};

FileState state_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::string(std::istreambuf_iterator<char>(in), {}), std::filesystem::last_write_time(path)};
}

TEST(LmuReader, NeverWritesTheGameFilesAndReadsTheirWriteAheadLog) {
    TempFolder folder;
    auto plan = short_plan(3);
    plan.laps[2].timed = false;
    auto file = test::make_lmu_session(plan);
    // The game logged the third lap's time, but it is still only in the log.
    const double lap3_end = file.events["Lap"].rows[3].ts.value();
    file.wal_sql.push_back("INSERT INTO \"Lap Time\" VALUES (" + std::to_string(lap3_end) + ", 20.0)");
    const auto path = write_or_fail(folder / "Test Ring_Race_2025-06-14 16-00-00.duckdb", file);
    const std::filesystem::path wal = path.string() + ".wal";
    ASSERT_TRUE(std::filesystem::exists(wal));

    const FileState file_before = state_of(path);
    const FileState wal_before = state_of(wal);
    const auto names_before = listing(folder.path());
    const auto parsed = read_lmu(path);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    // The 20.0 s stand in the log alone, so this value proves that the log was applied when the
    // file was read.
    EXPECT_EQ(parsed->laps.official_ms[2], 20'000U);
    EXPECT_TRUE(parsed->laps.details[2].is_valid);

    EXPECT_TRUE(state_of(path) == file_before);
    EXPECT_TRUE(state_of(wal) == wal_before);
    EXPECT_EQ(listing(folder.path()), names_before);

    // A refused file is left exactly as it was, too.
    file.extra_sql.push_back("CREATE VIEW lap_view AS SELECT * FROM \"Lap\"");
    write_or_fail(path, file);
    // The file was written anew at the same path, so both states have to be taken again before the
    // refused read.
    const FileState refused_before = state_of(path);
    const FileState refused_wal_before = state_of(wal);
    EXPECT_FALSE(read_lmu(path));
    EXPECT_TRUE(state_of(path) == refused_before);
    EXPECT_TRUE(state_of(wal) == refused_wal_before);
}

TEST(LmuReader, AFileTheGameStillHoldsIsReportedAsAnEngineFailure) {
    TempFolder folder;
    const auto path = write_or_fail(folder / "held.duckdb", test::make_lmu_session(short_plan()));
    testing::GameProcess game(path);
    ASSERT_TRUE(game.ready());
    const auto held = read_lmu(path);
    ASSERT_FALSE(held);
    ASSERT_TRUE(std::holds_alternative<DuckDb>(held.error())) << describe(held.error());
    EXPECT_THAT(std::get<DuckDb>(held.error()).text, ::testing::HasSubstr("Could not set lock"));
    game.release();
    // The same file reads well after the release, so the failure above came from the lock and not
    // from the content.
    EXPECT_TRUE(read_lmu(path));
}

// ---- refusals -----------------------------------------------------------------------

TEST(LmuReader, RefusesFilesThatCarryTheirOwnQueries) {
    struct Case {
        const char* sql;
        const char* text;
    };
    const Case cases[] = {
        {"CREATE VIEW lap_view AS SELECT * FROM \"Lap\"",
         "'lap_view' is a VIEW, not a table: a file that carries its own queries is refused"},
        {"CREATE MACRO add_one(a) AS a + 1",
         "the file defines the macro 'add_one': a file that carries its own queries is refused"},
        {"CREATE MACRO all_laps() AS TABLE SELECT * FROM \"Lap\"",
         "the file defines the macro 'all_laps': a file that carries its own queries is refused"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        auto file = test::make_lmu_session(short_plan());
        // The statement is added to an otherwise good session. The cases cover a view, a scalar
        // macro and a table macro, and the error names the object that was found.
        file.extra_sql.push_back(c.sql);
        const auto parsed = read_lmu(write_or_fail(folder / "queries.duckdb", file));
        ASSERT_FALSE(parsed) << c.sql;
        EXPECT_EQ(parsed.error(), LmuParseError(InvalidData{c.text}));
    }
}

TEST(LmuReader, RefusesATableAboveSixMillionRows) {
    TempFolder folder;
    // Checks both sides of the limit: exactly 6,000,000 rows pass, one more is refused.
    for (const std::uint64_t rows : {6'000'000ULL, 6'000'001ULL}) {
        auto file = test::make_lmu_session(short_plan());
        // The engine generates the rows itself from a range, so the test needs no list of six
        // million values in memory.
        file.extra_sql.push_back("CREATE TABLE \"Bulk\" AS SELECT range::DOUBLE AS value FROM range(" +
                                 std::to_string(rows) + ")");
        const auto parsed = read_lmu(write_or_fail(folder / "bulk.duckdb", file));
        if (rows == 6'000'000) {
            EXPECT_TRUE(parsed) << describe(parsed.error());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(),
                      LmuParseError(InvalidData{"'Bulk' has 6000001 rows, more than the 6000000 a session can hold"}));
        }
    }
}

TEST(LmuReader, DamagedOrForeignFilesFailInTheEngine) {
    TempFolder folder;
    const auto good = write_or_fail(folder / "good.duckdb", test::make_lmu_session(short_plan()));
    const auto intact = read_lmu(good);
    // Makes sure that the uncut file reads, so that failures of the shortened copies can be put
    // down to the cut. Its laps are also the reference for the last loop.
    ASSERT_TRUE(intact) << describe(intact.error());
    const auto size = std::filesystem::file_size(good);
    const auto written = [&](const std::string& name, const std::string& bytes) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const auto truncated = [&](std::uintmax_t keep) {
        const auto path = folder / ("cut-" + std::to_string(keep) + ".duckdb");
        std::filesystem::copy_file(good, path);
        std::filesystem::resize_file(path, keep);
        return path;
    };
    // In the SQLite entry the length of 16 is given because the text contains a zero byte at which
    // a plain conversion would stop. With 4,080 more zeros the file has 4,096 bytes.
    const std::filesystem::path refused[] = {
        written("empty.duckdb", ""),
        written("text.duckdb", "Lap,Lap Time\n1,92.3\n"),
        written("sqlite.duckdb", std::string("SQLite format 3\0", 16) + std::string(4'080, '\0')),
        truncated(100),
        truncated(8'192),
        truncated(size / 2),
        folder / "absent.duckdb",
    };
    for (const auto& path : refused) {
        const auto parsed = read_lmu(path);
        ASSERT_FALSE(parsed) << path.filename();
        EXPECT_TRUE(std::holds_alternative<DuckDb>(parsed.error())) << path.filename() << ": " << describe(parsed.error());
    }
    // Opening a missing file must fail without creating it.
    EXPECT_FALSE(std::filesystem::exists(folder / "absent.duckdb"));
    // A cut that only loses unused space reads as the whole file; any other fails in the engine.
    for (const std::uintmax_t keep : {size / 4, size * 3 / 4, size - 4'096}) {
        const auto parsed = read_lmu(truncated(keep));
        if (parsed) {
            EXPECT_EQ(parsed->laps.details, intact->laps.details) << keep;
        } else {
            EXPECT_TRUE(std::holds_alternative<DuckDb>(parsed.error())) << keep << ": " << describe(parsed.error());
        }
    }
}

// ---- session facts --------------------------------------------------------------

TEST(LmuReader, ADigestThatFailsEndsTheRead) {
    TempFolder folder;
    const auto path = write_or_fail(folder / "Spa_practice_2024.duckdb", test::make_lmu_session(short_plan()));
    const core::SystemClock clock;
    // A source pairs the path to open with a function that delivers the digest. This one reports
    // an error, which must come back unchanged although the file itself is good.
    const LmuSource source{path, [] { return std::expected<std::string, LmuParseError>(std::unexpect, InvalidData{"changed"}); }};
    const auto parsed = open_lmu_file(path, source, {files::WallClockZone::utc(), clock});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), LmuParseError(InvalidData{"changed"}));
}

TEST(LmuReader, MissingMetadataTakesItsDefaults) {
    TempFolder folder;
    auto file = test::make_lmu_session(short_plan());
    file.erase_metadata("TrackName");
    file.erase_metadata("SessionType");
    file.erase_metadata("CarClass");
    // An empty name is treated like a missing one and gives the default below.
    file.set_metadata("CarName", "");
    file.set_metadata("TrackLayout", "Endurance");
    auto parsed = read_lmu(write_or_fail(folder / "Spa_practice_2024.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    // With no track in the metadata, the part of the file name before the first underscore is
    // used: "Spa_practice_2024" gives "Spa".
    EXPECT_EQ(parsed->header.track_name, "Spa");
    EXPECT_EQ(parsed->header.car_name, "Unknown Car");
    EXPECT_EQ(parsed->header.session_type, "practice");
    EXPECT_EQ(parsed->header.car_class, std::nullopt);
    EXPECT_EQ(parsed->header.track_config, "Endurance");

    // No metadata table at all, and a game file whose name is not text (the engine
    // reads a private copy under a name of its own).
    file.metadata.clear();
    file.metadata_table = false;
    const auto copy = write_or_fail(folder / "copy.duckdb", file);
    const core::SystemClock clock;
    // The first argument supplies just the name, while the data comes from the copy. No file of
    // that name was written. As the name is not valid text, no track can be taken from it and the
    // default remains.
    parsed = open_lmu_file(folder / "\xff\xfe_practice.duckdb", testing::known_source(copy),
                           {files::WallClockZone::utc(), clock});
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->header.track_name, "Unknown Track");
    EXPECT_EQ(parsed->header.car_name, "Unknown Car");
}

TEST(LmuReader, AsksOnlyForTheKnownMetadataKeys) {
    TempFolder folder;
    auto plan = short_plan();
    // The setup is written to the file, so the empty answer for CarSetup below means that the key
    // is not served, not that it is absent.
    plan.car_setup = R"({"Front":{"Camber":-2.5}})";
    const auto path = write_or_fail(folder / "keys.duckdb", test::make_lmu_session(plan));
    auto connection = engine::Connection::open_read_only(path);
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(read_lmu_metadata_value(*connection, "DriverName"), "Test Driver");
    EXPECT_EQ(read_lmu_metadata_value(*connection, "CarSetup"), std::nullopt);
    // A key with quotes in it finds nothing; it does not turn into a condition that matches the
    // whole table.
    EXPECT_EQ(read_lmu_metadata_value(*connection, "key' OR '1'='1"), std::nullopt);
}

TEST(LmuReader, SessionTypesMapToTheFiveKinds) {
    // The words are found inside longer names and without regard to case. "Hotlap" matches none of
    // the other kinds and falls back to practice.
    const std::pair<const char*, const char*> cases[] = {
        {"Qualifying 2", "qualify"}, {"Heat Race", "race"},      {"Warm Up", "warmup"},   {"WARMUP", "warmup"},
        {"Free Practice", "practice"}, {"Hotlap", "practice"}, {"Test Day", "test"},      {"Race 1", "race"},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(lmu_session_type(text), kind) << text;
}

TEST(LmuReader, StartTimeFallsBackToTheModificationTimeThenToNow) {
    TempFolder folder;
    const auto path = write_or_fail(folder / "no date.duckdb", test::make_lmu_session(short_plan()));
    const chr::sys_seconds modified = chr::sys_days{chr::year{2024} / 3 / 9} + chr::hours{21};
    // The file name holds no date, so the modification time is the next source for the start.
    std::filesystem::last_write_time(path, chr::file_clock::from_sys(modified));
    auto parsed = read_lmu(path);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_start, core::WallTime{modified});

    // A time as old as this is not accepted as the start of a session and is treated as if it
    // could not be read.
    const chr::sys_seconds long_ago = chr::sys_days{chr::year{2007} / 1 / 1};
    std::filesystem::last_write_time(path, chr::file_clock::from_sys(long_ago));
    // The fake clock stands still, so the start taken from it can be compared exactly.
    core::FakeClock clock;
    test::LogCapture log("warn");
    parsed = read_lmu(path, clock);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_start, clock.wall_now());
    EXPECT_TRUE(log.contains("has no filename timestamp and no readable modification time; falling back to the current "
                             "time (reprocessing it may create a duplicate session)"));
}

// ---- channels -------------------------------------------------------------------

struct ChannelCase {
    const char* what;
    // Applied to a freshly generated session before it is written, so one case cannot affect the
    // next.
    std::function<void(test::LmuFile&)> change;
    LmuParseError expected;
    bool text_is_prefix = false;  // engine messages are the engine's own
};

void expect_error(const ChannelCase& c, const std::expected<LmuParsedFile, LmuParseError>& parsed) {
    ASSERT_FALSE(parsed) << c.what;
    if (!c.text_is_prefix) {
        EXPECT_EQ(parsed.error(), c.expected) << c.what << ": " << describe(parsed.error());
        return;
    }
    // The kind of error is compared first, then just the beginning of its text, because the rest
    // is worded by the engine.
    ASSERT_EQ(parsed.error().index(), c.expected.index()) << c.what << ": " << describe(parsed.error());
    EXPECT_THAT(describe(parsed.error()), ::testing::StartsWith(describe(c.expected))) << c.what;
}

TEST(LmuReader, ChannelFailuresEndTheRead) {
    // Empties the column but leaves the channel in the file, which is reported differently from a
    // missing one. The inner lambda copies the name, since the outer parameter is gone by the time
    // it runs.
    const auto clear = [](const char* channel) { return [=](test::LmuFile& f) { f.values[channel].clear(); }; };
    const auto drop = [](const char* channel) {
        return [=](test::LmuFile& f) {
            // A channel is kept among the values or among the events, and erasing an absent key
            // does nothing, so one helper serves both kinds.
            f.values.erase(channel);
            f.events.erase(channel);
        };
    };
    const auto short_track = [](test::LmuFile& f) {
        for (auto& v : f.values["Lap Dist"]) v = 50.0;
    };
    const ChannelCase cases[] = {
        {"no clock", drop("GPS Time"), telemetry::RequiredChannelMissing{"GPS Time"}},
        {"no lap distance", drop("Lap Dist"), telemetry::RequiredChannelMissing{"Lap Dist"}},
        {"clock stands still",
         [](test::LmuFile& f) { f.values["GPS Time"][2] = f.values["GPS Time"][1]; },
         InvalidData{"GPS Time goes backwards at sample 2"}},
        {"clock runs back",
         [](test::LmuFile& f) { f.values["GPS Time"][7] = 0.0; },
         InvalidData{"GPS Time goes backwards at sample 7"}},
        {"clock tick missing",
         [](test::LmuFile& f) { f.values["GPS Time"][5] = std::nullopt; },
         InvalidData{"GPS Time sample 5 is missing or not a number"}},
        {"clock tick not a number",
         [](test::LmuFile& f) { f.values["GPS Time"][5] = std::nan(""); },
         InvalidData{"GPS Time sample 5 is missing or not a number"}},
        {"clock empty", clear("GPS Time"), InvalidData{"No GPS Time data found"}},
        {"laps without their times", drop("Lap Time"), telemetry::RequiredChannelMissing{"Lap Time"}},
        {"one lap row, no times",
         [](test::LmuFile& f) {
             f.events.erase("Lap Time");
             // With a single lap row no lap has been finished, so the missing times mean that
             // there are no valid laps. With several rows, as in the case before, they are
             // reported as a missing channel.
             f.events["Lap"].rows.resize(1);
         },
         telemetry::NoValidLaps{}},
        {"times without laps", drop("Lap"), telemetry::RequiredChannelMissing{"Lap"}},
        {"neither laps nor times",
         [](test::LmuFile& f) {
             f.events.erase("Lap");
             f.events.erase("Lap Time");
         },
         telemetry::NoValidLaps{}},
        {"no lap rows", [](test::LmuFile& f) { f.events["Lap"].rows.clear(); }, telemetry::NoValidLaps{}},
        {"lap row without time",
         [](test::LmuFile& f) { f.events["Lap"].rows[1].ts = std::nullopt; },
         InvalidData{"Lap: an event has no timestamp"}},
        {"lap time row at infinity",
         [](test::LmuFile& f) { f.events["Lap Time"].rows[0].ts = HUGE_VAL; },
         InvalidData{"Lap Time: an event has no timestamp"}},
        {"required channel missing", drop("Brake Pos"), DuckDb{"Brake Pos: "}, true},
        {"required channel empty", clear("Throttle Pos"), InvalidData{"Channel 'Throttle Pos' is empty"}},
        // The channels are read at once; the first failing one in their order is reported.
        {"two required channels empty",
         [&](test::LmuFile& f) {
             // Cleared in the opposite order to the one in which they are reported, so the result
             // cannot come from the order of these edits.
             clear("Fuel Level")(f);
             clear("Throttle Pos")(f);
         },
         InvalidData{"Channel 'Throttle Pos' is empty"}},
        {"channel of text",
         [](test::LmuFile& f) {
             // Has to go first, because the statement below creates a table of the same name.
             f.values.erase("Engine RPM");
             f.extra_sql.push_back("CREATE TABLE \"Engine RPM\" AS SELECT 'fast' AS value");
         },
         DuckDb{"Engine RPM: column 0 holds VARCHAR"}, true},
        {"lap distance never past 100 m", short_track, telemetry::RequiredChannelMissing{"Lap Dist"}},
        {"short track, one lap row",
         [&](test::LmuFile& f) {
             short_track(f);
             // Once again a single lap row changes the verdict: the same short distance gives no
             // valid laps here and a missing distance channel in the case above.
             f.events["Lap"].rows.resize(1);
         },
         telemetry::NoValidLaps{}},
    };
    TempFolder folder;
    for (const ChannelCase& c : cases) {
        auto file = test::make_lmu_session(short_plan());
        c.change(file);
        expect_error(c, read_lmu(write_or_fail(folder / "channels.duckdb", file)));
    }
}

TEST(LmuReader, OptionalChannelsMayBeMissing) {
    TempFolder folder;
    auto file = test::make_lmu_session(short_plan());
    for (const char* channel : {"Clutch Pos", "GPS Latitude", "Ambient Temperature", "Track Temperature"}) {
        file.values.erase(channel);
    }
    for (const char* channel : {"Gear", "ABS", "In Pits"}) file.events.erase(channel);
    // An optional channel that cannot be read counts as missing too.
    file.events.erase("TC");
    // The table exists but its time column holds text, so it cannot be read as an event channel.
    // For an optional channel this does not end the read.
    file.extra_sql.push_back("CREATE TABLE \"TC\" AS SELECT 'on' AS ts, true AS value");
    const auto parsed = read_lmu(write_or_fail(folder / "optional.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->header.air_temp_c, std::nullopt);
    EXPECT_EQ(parsed->header.track_temp_c, std::nullopt);
    for (const auto& s : parsed->laps.samples[1]) {
        ASSERT_EQ(s.clutch, 0.0F);
        ASSERT_EQ(s.latitude, std::nullopt);
        // Longitude was left in the file and is still delivered, so one missing coordinate does
        // not take the other with it.
        ASSERT_TRUE(s.longitude.has_value());
        ASSERT_EQ(s.gear, 0);
        ASSERT_FALSE(s.tc_active || s.abs_active || s.on_pit_road);
        ASSERT_TRUE(s.on_track);
    }
}

// ---- laps -----------------------------------------------------------------------

TEST(LmuReader, LapsTheGameDidNotTimeAreKeptUntimedAndInvalid) {
    TempFolder folder;
    auto plan = short_plan(3);
    for (auto& lap : plan.laps) lap.timed = false;
    test::LogCapture log("warn");
    const auto parsed = read_lmu(write_or_fail(folder / "untimed.duckdb", test::make_lmu_session(plan)));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    // The last entry is the lap under way. It is not marked untimed, though it is invalid like the
    // others.
    EXPECT_THAT(parsed->laps.untimed, ::testing::ElementsAre(true, true, true, false));
    for (const auto& d : parsed->laps.details) EXPECT_FALSE(d.is_valid);
    // The game gave no time, so the 20,000 ms come from the recording: a lap of 20 s.
    EXPECT_EQ(parsed->laps.details[0].lap_time_ms, 20'000U);
    const std::string text = log.text();
    const std::string warning = "No sim-confirmed lap in file — track length is unverified";
    // Finding the same place from the front and from the back means that the warning occurs at
    // most once. A text without it would pass too, which the next line rules out.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
    EXPECT_NE(text.find(warning), std::string::npos);

    const auto kept = select_lmu_laps(parsed->laps, parsed->track_length_m);
    ASSERT_TRUE(kept);
    // With no timed lap in the file the finished untimed ones are kept, while the lap under way is
    // left out.
    EXPECT_THAT(*kept, ::testing::ElementsAre(0, 1, 2));
}

TEST(LmuReader, SelectionExplainsAFileWithoutStorableLaps) {
    TempFolder folder;
    // Every lap begins or ends in the pits; the lap under way is too short to record.
    auto pits = short_plan(2);
    // The default tail would leave one more lap that is not a pit lap, and the reason given would
    // then be a different one.
    pits.tail_seconds = 0.3;
    for (auto& lap : pits.laps) lap.pit_out = lap.pit_in = true;
    // Laps of 12 s on a track whose shortest plausible lap is about 12.5 s.
    auto fast = short_plan(2);
    for (auto& lap : fast.laps) lap.seconds = 12.0;

    auto parsed = read_lmu(write_or_fail(folder / "pits.duckdb", test::make_lmu_session(pits)));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(select_lmu_laps(parsed->laps, parsed->track_length_m).error(), LmuParseError(telemetry::AllPitLaps{}));

    parsed = read_lmu(write_or_fail(folder / "fast.duckdb", test::make_lmu_session(fast)));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    const std::uint32_t min = min_plausible_lap_ms(parsed->track_length_m);
    // Checks the premise of the case: if the limit fell to 12 s or below, these laps would no
    // longer be too short.
    EXPECT_GT(min, 12'000U);
    EXPECT_EQ(select_lmu_laps(parsed->laps, parsed->track_length_m).error(),
              LmuParseError(telemetry::LapsTooShort{min}));
}

TEST(LmuReader, MoreThanAHundredValidLapsAreTooMany) {
    TempFolder folder;
    auto plan = test::timed_laps(101, 6.0);
    // Shortened along with the laps, so that laps of 6 s stay plausible and the selection gets as
    // far as counting them.
    plan.track_length_m = 500.0;
    plan.lead_in_seconds = plan.tail_seconds = 1.0;
    plan.slower_channels.clear();
    const auto parsed = read_lmu(write_or_fail(folder / "stint.duckdb", test::make_lmu_session(plan)));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    // Carries the number found and the limit, so 101 laps are refused where 100 are allowed.
    EXPECT_EQ(select_lmu_laps(parsed->laps, parsed->track_length_m).error(),
              LmuParseError(telemetry::TooManyLaps{101, 100}));
}

// Laps of 50 ticks: every channel but the clock and the laps a single row.
test::LmuFile many_laps(std::size_t lap_rows) {
    test::LmuFile file;
    for (const char* channel : {"Lap Dist", "Brake Pos", "Throttle Pos", "Ground Speed", "G Force Lat", "G Force Long",
                                "G Force Vert", "Engine RPM", "Steering Pos", "Fuel Level"}) {
        // The names are compared with strcmp, since == on two char pointers would compare
        // addresses. The distance of 1,000 m is above the 100 m below which the channel counts as
        // missing.
        file.values[channel] = {std::strcmp(channel, "Lap Dist") == 0 ? 1'000.0 : 1.0};
    }
    file.events["Lap Time"] = {test::LmuValueType::Double, {{0.0, 1.0}}};
    // 10,001 laps begin at ticks 0 to 500,000 in steps of 50, so with 500,060 ticks even the last
    // one has samples.
    file.extra_sql.push_back("CREATE TABLE \"GPS Time\" AS SELECT range / 100.0 AS value FROM range(500060)");
    // Row 2 starts at 2 * 50 / 100 = 1.0 s and has lap number 3. Times and numbers both rise
    // steadily, so the count is what decides between the two files.
    file.extra_sql.push_back("CREATE TABLE \"Lap\" AS SELECT (range * 50) / 100.0 AS ts, (range + 1)::INTEGER AS value "
                             "FROM range(" + std::to_string(lap_rows) + ")");
    return file;
}

TEST(LmuReader, AFileOfMoreThanTenThousandLapsIsRefused) {
    TempFolder folder;
    auto parsed = read_lmu(write_or_fail(folder / "laps.duckdb", many_laps(10'000)));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->laps.details.size(), 10'000U);
    parsed = read_lmu(write_or_fail(folder / "laps.duckdb", many_laps(10'001)));
    ASSERT_FALSE(parsed);
    // The limit is on the laps found in the file, 10,001 against 10,000, and it ends the read
    // before any selection.
    EXPECT_EQ(parsed.error(), LmuParseError(telemetry::MemoryCeilingExceeded{10'001, 10'000}));
}

TEST(LmuReader, LapNumbersStartingOverBeginANewSegment) {
    TempFolder folder;
    auto file = test::make_lmu_session(short_plan(4));
    auto& rows = file.events["Lap"].rows;
    ASSERT_EQ(rows.size(), 5U);
    // The drop from 3 back to 1 at index 3 is what starts the second segment.
    const std::int32_t numbers[] = {1, 2, 3, 1, 2};
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k].value = numbers[k];
    auto parsed = read_lmu(write_or_fail(folder / "segments.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    const auto& second_session_lap = parsed->lap_chronologies[3];
    ASSERT_TRUE(second_session_lap);
    EXPECT_EQ(second_session_lap->source_segment, 1U);
    // Tick positions go on counting from the start of the file: 100 for the lead-in and three laps
    // of 2,000 make 6,100.
    EXPECT_EQ(second_session_lap->source_lap_start, 6'100U);
    // Times, by contrast, start again at zero with the segment, so the lap ends at its last
    // sample, 19.99 s.
    EXPECT_EQ(second_session_lap->source_start_us, 0U);
    EXPECT_EQ(second_session_lap->source_end_us, 19'990'000U);
    EXPECT_EQ(parsed->lap_chronologies[2]->source_segment, 0U);

    // A lap row that cannot be trusted leaves every lap without a place.
    rows[2].value = -1;
    parsed = read_lmu(write_or_fail(folder / "segments.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    for (const auto& c : parsed->lap_chronologies) EXPECT_FALSE(c.has_value());
    // Puts the number right again, so that the equal times of rows 1 and 2 are the one remaining
    // fault in the next read.
    rows[2].value = 3;
    rows[2].ts = rows[1].ts;
    parsed = read_lmu(write_or_fail(folder / "segments.duckdb", file));
    ASSERT_TRUE(parsed) << describe(parsed.error());
    for (const auto& c : parsed->lap_chronologies) EXPECT_FALSE(c.has_value());
}

}  // namespace
}  // namespace zv::lmu
