// Session starts from file names and modification times, the one wall-clock
// conversion that every user of a file-name time shares, and the JSON context
// of telemetry parse errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"
#include "files/file_timestamps.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the expected instants from calendar fields taken as UTC, independently of the zone code
// under test.
core::WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    const auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}};
    return core::WallTime(day + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s});
}

TEST(FileNameTimestamp, LastDateOfTheNameWithItsOptionalTime) {
    struct Case {
        const char* name;
        std::optional<FileNameTimestamp> stamp;
    };
    // With two dates in a name the last one counts, and a date without a time means midnight. A
    // date that does not exist, or a time out of range such as 24-00-00, makes the whole name give
    // nothing; it does not fall back to midnight or to the bare date.
    const Case cases[] = {
        {"mx5 okayama 2024-03-09 21-15-42.ibt", FileNameTimestamp{2024, 3, 9, 21, 15, 42}},
        {"session_2024-03-09T21.15.42.ibt", FileNameTimestamp{2024, 3, 9, 21, 15, 42}},
        {"lap_2024-03-09_21:15:42.ibt", FileNameTimestamp{2024, 3, 9, 21, 15, 42}},
        {"lap 2024-03-09.ibt", FileNameTimestamp{2024, 3, 9, 0, 0, 0}},
        {"2023-01-01 notes 2024-02-02 10:00:00.ibt", FileNameTimestamp{2024, 2, 2, 10, 0, 0}},
        {"2024-02-29 leap.ibt", FileNameTimestamp{2024, 2, 29, 0, 0, 0}},
        {"2024-02-30 10-00-00.ibt", std::nullopt},
        {"2024-03-09 24-00-00.ibt", std::nullopt},
        {"2024-03-09 23-60-00.ibt", std::nullopt},
        {"no date here.ibt", std::nullopt},
        {"bad \xFF 2024-03-09.ibt", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(filename_timestamp(fs::path("/tel") / c.name), c.stamp) << c.name;
    // A path that ends in a slash has no file name to read.
    EXPECT_FALSE(filename_timestamp(fs::path("/tel/")));
}

// Of the two instants that 02:30 names on the October night, 00:30 and 01:30 UTC, the first is
// taken. A skipped time gives no value, and the caller must have something to fall back on.
TEST(WallClockZone, ConvertsLocalTimeWithTheEarlierInstantOfARepeatedHour) {
    const auto berlin = WallClockZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin) << "time-zone database missing";
    // Berlin is one hour ahead of UTC in March before the change, so 21:15:42 becomes 20:15:42,
    // and two hours ahead in July, so 12:00 becomes 10:00.
    EXPECT_EQ(berlin->to_utc({2024, 3, 9, 21, 15, 42}), utc(2024, 3, 9, 20, 15, 42));
    EXPECT_EQ(berlin->to_utc({2024, 7, 1, 12, 0, 0}), utc(2024, 7, 1, 10, 0, 0));
    // Clocks went back at 03:00 on 27 October: 02:30 happened twice.
    EXPECT_EQ(berlin->to_utc({2024, 10, 27, 2, 30, 0}), utc(2024, 10, 27, 0, 30, 0));
    // Clocks went forward at 02:00 on 31 March: 02:30 never happened.
    EXPECT_EQ(berlin->to_utc({2024, 3, 31, 2, 30, 0}), std::nullopt);
    // The same wall time exists in UTC, so it is the zone's rules that leave the gap.
    EXPECT_EQ(WallClockZone::utc().to_utc({2024, 3, 31, 2, 30, 0}), utc(2024, 3, 31, 2, 30, 0));
    EXPECT_FALSE(WallClockZone::named("Not/AZone"));
}

TEST(WallClockZone, MachineZoneFollowsTZ) {
    const char* saved = std::getenv("TZ");
    // Copied before the first setenv, which may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    // The zone must be looked up on each call, since TZ changes between the checks within one
    // process. New York in January is five hours behind, so 08:00 becomes 13:00.
    EXPECT_EQ(WallClockZone::machine().to_utc({2024, 1, 15, 8, 0, 0}), utc(2024, 1, 15, 13, 0, 0));
    ::setenv("TZ", ":Asia/Tokyo", 1);
    // A leading colon before the zone name is accepted.
    EXPECT_EQ(WallClockZone::machine().to_utc({2024, 1, 15, 9, 0, 0}), utc(2024, 1, 15, 0, 0, 0));
    ::setenv("TZ", "", 1);
    EXPECT_EQ(WallClockZone::machine().to_utc({2024, 1, 15, 9, 0, 0}), utc(2024, 1, 15, 9, 0, 0));
    // The environment belongs to the whole process, so later tests would see a changed zone. An
    // unset variable is removed again, not left empty. The checks above use EXPECT, so a failed
    // one still reaches this point.
    if (previous) {
        ::setenv("TZ", previous->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

class FileStartTest : public test::ScratchDirTest {
protected:
    // The time is set last because writing would replace it; the temporary stream is closed by the
    // end of its own statement.
    fs::path file(const std::string& name, core::WallTime modified) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "x";
        fs::last_write_time(p, std::chrono::file_clock::from_sys(modified));
        return p;
    }
};

TEST_F(FileStartTest, ModificationTimeCountsOnlyFrom2008To2100) {
    // The extra 250 ms shows that fractions of a second survive.
    const core::WallTime modified = utc(2023, 5, 1, 18, 30, 0) + 250ms;
    EXPECT_EQ(file_modified_start(file("a.ibt", modified)), modified);
    // One second before 2008 is already outside the range.
    EXPECT_EQ(file_modified_start(file("b.ibt", utc(2007, 12, 31, 23, 59, 59))), std::nullopt);
    // A missing file gives no value and no exception.
    EXPECT_EQ(file_modified_start(dir_ / "missing.ibt"), std::nullopt);
}

// The analysis step stores a file-derived start and the start correction
// later looks for sessions whose start is file-derived: both read the name
// through the same zone, so the stored start is recognised for a driver in
// Berlin as for one in UTC.
TEST_F(FileStartTest, FileDerivedStartReadsTheNameAsLocalTime) {
    const auto berlin = WallClockZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    // Weeks away from the date in the name, so each result shows which of the two sources was
    // used.
    const core::WallTime modified = utc(2024, 4, 2, 7, 0, 0);
    const fs::path named = file("mx5 okayama 2024-03-09 21-15-42.ibt", modified);
    EXPECT_EQ(file_derived_session_start(named, *berlin), utc(2024, 3, 9, 20, 15, 42));
    EXPECT_EQ(file_derived_session_start(named, WallClockZone::utc()), utc(2024, 3, 9, 21, 15, 42));

    // A name time in the skipped hour, a name outside the years, or no date:
    // the modification time.
    EXPECT_EQ(file_derived_session_start(file("s 2024-03-31 02-30-00.ibt", modified), *berlin), modified);
    // The year limit applies to the name as well: 1999 is a real date but is passed over.
    EXPECT_EQ(file_derived_session_start(file("s 1999-03-01 10-00-00.ibt", modified), *berlin), modified);
    EXPECT_EQ(file_derived_session_start(file("plain.ibt", modified), *berlin), modified);
    // With no date in the name and a modification time before 2008, neither source is left.
    EXPECT_EQ(file_derived_session_start(file("old.ibt", utc(2007, 1, 1, 0, 0, 0)), *berlin), std::nullopt);
}

TEST(ParseErrorContext, ParametersOfEachError) {
    using namespace telemetry;
    struct Case {
        TelemetryParseError error;
        core::Json context;
    };
    // The ceiling error holds two figures but its context is empty, like that of the errors
    // without parameters. A lap that is too large reports all four of its fields.
    const Case cases[] = {
        {TooManyLaps{101, 100}, {{"laps", 101}, {"limit", 100}}},
        {NoValidLaps{}, core::Json::object()},
        {LapsTooShort{45'000}, {{"minMs", 45000}}},
        {AllPitLaps{}, core::Json::object()},
        {RequiredChannelMissing{"LapDistPct"}, {{"channel", "LapDistPct"}}},
        {MemoryCeilingExceeded{10'001, 10'000}, core::Json::object()},
        {LapTooLarge{7, "samples", 100'001, 100'000},
         {{"lap", 7}, {"dimension", "samples"}, {"actual", 100001}, {"limit", 100000}}},
    };
    for (const Case& c : cases) {
        const core::Json context = parse_error_context(c.error);
        EXPECT_EQ(context, c.context) << parse_error_code(c.error);
        EXPECT_TRUE(context.is_object());
    }
    // The comparison above finds signed and unsigned 45000 equal, so the stored type needs a check
    // of its own.
    EXPECT_TRUE(parse_error_context(LapsTooShort{45'000})["minMs"].is_number_unsigned());
}

}  // namespace
}  // namespace zv::files
