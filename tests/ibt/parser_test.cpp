// The .ibt reader on generated files: every layout check and limit, the record
// count rules, required channels, the record pass, and the one real recording.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "ibt/parser.hpp"
#include "support/ibt_writer.hpp"
#include "files/lap_limits.hpp"
#include "files/processing_error.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using test::IbtChannel;
using test::IbtHeaderOverrides;
using test::IbtType;
using test::IbtWriter;

// The tests write small .ibt files with chosen channels, rows and header fields, parse them, and
// compare the laps, facts or exact error text that comes back. The fixture supplies the common
// path: a writer is configured, header overrides replace single fields, the file lands in a folder
// owned by the test, and the parser reads it from disk. This session info is the default for those
// files, and its length and names appear in expected values, so editing it affects several tests.
// The last test reads a stored recording instead and is skipped when that is absent.
constexpr std::string_view kSessionInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\n TrackLength: 5.0 km\n"
    "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n"
    "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n - CarIdx: 0\n   CarScreenName: Test Car\n   CarID: 7\n...\n";

// The samples of every lap, in file order.
std::vector<telemetry::LapSample> lap_samples(const ParsedIbtFile& parsed) {
    // Records that belong to no lap do not appear here, so the size equals the record count only
    // when each record falls in a lap.
    std::vector<telemetry::LapSample> all;
    for (const files::RecordedLap& lap : parsed.laps) all.insert(all.end(), lap.samples.begin(), lap.samples.end());
    return all;
}

// Starts from untouched overrides and lets the callback change just the fields a test cares about,
// so the result can be passed on within one expression.
template <class F>
IbtHeaderOverrides overrides(F&& set) {
    IbtHeaderOverrides o;
    set(o);
    return o;
}

// Gives each test its own empty folder and the shared helpers to build a writer, fill rows, write
// a file and turn a parse result into text. A test calls sample_writer, adjusts it, then passes it
// to write and parses the returned path.
class IbtFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name together keep test processes running in parallel out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("zv-ibt-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run may have left a folder under a reused process id; removing a path that does
        // not exist is no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The channels of a lap sample, in the types recordings use.
    static IbtWriter sample_writer(std::string session_info = std::string(kSessionInfo)) {
        // The layout test expects exactly these six channels in its messages (\"6 vars\") and in
        // its offset arithmetic, so a channel added here changes its results. Tests that need more
        // channels add them to the returned writer, which places them after these.
        IbtWriter w;
        w.add_channel({"SessionTime", IbtType::Double});
        w.add_channel({"SessionNum", IbtType::Int});
        w.add_channel({"Lap", IbtType::Int});
        w.add_channel({"LapDistPct", IbtType::Float});
        w.add_channel({"Speed", IbtType::Float});
        w.add_channel({"Gear", IbtType::Int});
        w.set_session_info(std::move(session_info));
        return w;
    }

    // Row r: session time 10 + r / 60, lap 1, distance r / 1000, speed r.
    static void plain_row(std::size_t r, test::IbtRow& row) {
        // SessionNum and Gear are not set here. Speed equals the row number, which lets a test see
        // which record a sample came from.
        row.set("SessionTime", 10.0 + static_cast<double>(r) / 60.0);
        row.set("Lap", 1);
        row.set("LapDistPct", static_cast<double>(r) / 1000.0);
        row.set("Speed", static_cast<double>(r));
    }

    // Files share one default name, so a second write in the same test replaces the first. The
    // check is an EXPECT because gtest's ASSERT macros work only in functions returning void.
    fs::path write(const IbtWriter& w, std::size_t rows, const test::IbtRowFill& fill = plain_row,
                   const std::string& name = "file.ibt") {
        const fs::path p = dir_ / name;
        EXPECT_TRUE(w.write_file(p, rows, fill));
        return p;
    }

    // A file that was wrongly accepted yields \"parsed\", so it shows up as a text mismatch
    // instead of a read of a missing error.
    static std::string failure(const std::expected<ParsedIbtFile, files::ProcessingError>& parsed) {
        return parsed ? std::string("parsed") : error_message(parsed.error());
    }

    fs::path dir_;
};

// ---- layout checks ------------------------------------------------------------------

TEST_F(IbtFileTest, EveryLayoutCheckRefusesWithItsMessage) {
    // The size of an intact three-row file is the base for the limits below, so the cases stay
    // right when the session info or channels change. The files written in the loop must have the
    // same three rows.
    const IbtWriter plain = sample_writer();
    const auto size = static_cast<std::int32_t>(plain.bytes(3, plain_row).size());
    struct Case {
        std::function<void(IbtHeaderOverrides&)> set;
        std::string message;
    };
    const std::string corrupt = " \u2014 file may be corrupt";
    // Each case damages one field and leaves the rest intact, so the message can come only from
    // that field. The values sit just outside a limit: variable headers take 144 bytes each, so
    // size / 144 + 1 of them cannot fit, and starting at size - 5 * 144 leaves room for five of
    // the six. Session info at size - 3 has three bytes left, and size + 1 lies one past the end
    // of the file.
    const Case cases[] = {
        {[&](IbtHeaderOverrides& o) { o.tick_rate = 0; }, "tick_rate 0 outside 1..=1000"},
        {[&](IbtHeaderOverrides& o) { o.tick_rate = 1001; }, "tick_rate 1001 outside 1..=1000"},
        {[&](IbtHeaderOverrides& o) { o.row_length = 0; }, "buf_len 0 outside 1..=65536"},
        {[&](IbtHeaderOverrides& o) { o.row_length = 65537; }, "buf_len 65537 outside 1..=65536"},
        {[&](IbtHeaderOverrides& o) { o.variable_count = -1; }, "num_vars -1 cannot fit the file"},
        {[&](IbtHeaderOverrides& o) { o.variable_count = size / 144 + 1; }, "num_vars " + std::to_string(size / 144 + 1) + " cannot fit the file"},
        {[&](IbtHeaderOverrides& o) { o.variable_header_offset = 143; }, "variable headers at 143 (6 vars) fall outside the file"},
        {[&](IbtHeaderOverrides& o) { o.variable_header_offset = size - 5 * 144; }, "variable headers at " + std::to_string(size - 5 * 144) +
                                                         " (6 vars) fall outside the file"},
        {[&](IbtHeaderOverrides& o) { o.session_info_offset = 100; },
         "session info at 100 (" + std::to_string(kSessionInfo.size()) + " bytes) falls outside the file"},
        {[&](IbtHeaderOverrides& o) { o.session_info_offset = size - 3; },
         "session info at " + std::to_string(size - 3) + " (" + std::to_string(kSessionInfo.size()) +
             " bytes) falls outside the file"},
        {[&](IbtHeaderOverrides& o) { o.first_row_offset = 143; }, "sample data offset 143 falls outside the file"},
        {[&](IbtHeaderOverrides& o) { o.first_row_offset = size + 1; }, "sample data offset " + std::to_string(size + 1) + " falls outside the file"},
        {[&](IbtHeaderOverrides& o) { o.session_info_length = 0; }, "session_info_len is zero or negative"},
        {[&](IbtHeaderOverrides& o) { o.session_info_length = -7; }, "session_info_len is zero or negative"},
    };
    for (const Case& c : cases) {
        // A fresh writer per case keeps one case's damage out of the next.
        IbtWriter w = sample_writer();
        IbtHeaderOverrides o;
        c.set(o);
        w.set_overrides(o);
        EXPECT_EQ(failure(parse_ibt_file(write(w, 3))), "Failed to parse IBT file: " + c.message + corrupt);
    }
    // The boundaries themselves pass.
    IbtWriter edge = sample_writer();
    // These are the accepted neighbours of refused values above: 1000 against 1001 for the tick
    // rate, and 144 against 143 for the variable header offset.
    edge.set_overrides(overrides([](IbtHeaderOverrides& o) {
        o.tick_rate = 1000;
        o.variable_header_offset = 144;
    }));
    EXPECT_TRUE(parse_ibt_file(write(edge, 3)));
}

TEST_F(IbtFileTest, SessionInfoOverItsLimitIsRefused) {
    // One byte over 4 MiB (4 * 1024 * 1024 = 4,194,304). The real text replaces as many spaces at
    // the front, so the total length stays exact and the padding trails the document.
    std::string big(4'194'305, ' ');
    big.replace(0, kSessionInfo.size(), kSessionInfo);
    const auto parsed = parse_ibt_file(write(sample_writer(big), 1));
    EXPECT_EQ(failure(parsed), "Failed to parse IBT file: session_info_len (4194305 bytes) exceeds maximum "
                               "(4194304 bytes) \u2014 file may be corrupt");
    // Dropping one trailing space brings the length to exactly the limit, which is still allowed.
    big.pop_back();
    EXPECT_TRUE(parse_ibt_file(write(sample_writer(big), 1)));
}

TEST_F(IbtFileTest, ShortOrMissingFilesFailToOpen) {
    // Cutting a well-formed file means that length alone causes the failure. The longest cut, 143
    // bytes, is one short of the 144 at which variable headers may begin.
    const std::vector<std::byte> bytes = sample_writer().bytes(0, plain_row);
    for (std::size_t cut : {0, 100, 143}) {
        const fs::path p = dir_ / "short.ibt";
        ASSERT_TRUE(test::write_bytes(p, std::span(bytes).first(cut)));
        const auto parsed = parse_ibt_file(p);
        ASSERT_FALSE(parsed);
        // A file too short to hold its header counts as failing to open, not as corrupt; the
        // variant alternative matters as well as the text.
        ASSERT_TRUE(std::holds_alternative<files::OpenFailed>(parsed.error())) << cut;
        EXPECT_TRUE(failure(parsed).starts_with("Failed to open file: unexpected end of file")) << failure(parsed);
    }
    const auto missing = parse_ibt_file(dir_ / "missing.ibt");
    EXPECT_EQ(failure(missing), "Failed to open file: No such file or directory (os error 2)");
    EXPECT_EQ(std::get<files::OpenFailed>(missing.error()).error.code, std::errc::no_such_file_or_directory);
    // The loop rewrote short.ibt each time, so it now holds the last cut of 143 bytes. The lap
    // count reader must refuse it too.
    EXPECT_FALSE(read_ibt_session_lap_count(dir_ / "short.ibt"));
}

// ---- record count -------------------------------------------------------------------

TEST_F(IbtFileTest, RecordCountNeverExceedsWhatTheFileHolds) {
    struct Case {
        std::int32_t declared;
        std::size_t extra_bytes;  // a trailing partial record
        std::size_t expected;
    };
    // The file holds three whole records. A declared count of 0 or -4 gives way to what the file
    // holds, 10 is reduced to 3, and 2 is taken as it stands, leaving the third record unread. The
    // 5 or 7 extra bytes are less than a record and add none.
    const Case cases[] = {{0, 0, 3}, {-4, 5, 3}, {10, 7, 3}, {2, 0, 2}, {3, 0, 3}};
    for (const Case& c : cases) {
        IbtWriter w = sample_writer();
        w.set_overrides(overrides([&](IbtHeaderOverrides& o) { o.record_count = c.declared; }));
        const fs::path p = write(w, 3);
        // Growing the file after writing appends zero bytes past the last row without touching the
        // header.
        fs::resize_file(p, fs::file_size(p) + c.extra_bytes);
        const auto parsed = parse_ibt_file(p);
        ASSERT_TRUE(parsed) << failure(parsed);
        EXPECT_EQ(lap_samples(*parsed).size(), c.expected) << c.declared;
    }
}

TEST_F(IbtFileTest, RecordCeilingIsSixMillion) {
    // One-byte records without the required channels: a count that passes the
    // ceiling then stops at the channel check, before any record is read.
    IbtWriter w;
    // With one byte per record, a file of about 6 MB is enough to hold six million records.
    w.add_channel({"Flag", IbtType::Char});
    w.set_session_info(std::string(kSessionInfo));
    for (const std::int32_t count : {6'000'000, 6'000'001}) {
        // Header and file must both carry the count: the parser never takes more records than the
        // file holds, so a large declared number alone would not reach the ceiling.
        w.set_overrides(overrides([&](IbtHeaderOverrides& o) { o.record_count = count; }));
        const fs::path p = write(w, 0);
        fs::resize_file(p, fs::file_size(p) + static_cast<std::uintmax_t>(count));
        const auto parsed = parse_ibt_file(p);
        if (count == 6'000'000) {
            // Both required channels are absent here, and SessionTime is the one reported.
            EXPECT_EQ(failure(parsed), "Required telemetry channel missing: SessionTime");
        } else {
            EXPECT_EQ(failure(parsed), "Failed to parse IBT file: 6000001 sample records exceeds the safety "
                                       "ceiling of 6000000 \u2014 file may be corrupt");
        }
    }
}

// ---- required channels --------------------------------------------------------------

TEST_F(IbtFileTest, SessionTimeAndLapDistPctAreRequiredOnlyWhenRecordsExist) {
    // Each of the two writers lacks one required channel, so each error can name only that one.
    IbtWriter no_time;
    no_time.add_channel({"LapDistPct", IbtType::Float});
    no_time.set_session_info(std::string(kSessionInfo));
    const auto parsed = parse_ibt_file(write(no_time, 2, [](std::size_t, test::IbtRow&) {}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(std::get<telemetry::RequiredChannelMissing>(parsed.error()).channel, "SessionTime");

    IbtWriter no_distance;
    no_distance.add_channel({"SessionTime", IbtType::Float});  // any type will do
    no_distance.set_session_info(std::string(kSessionInfo));
    EXPECT_EQ(failure(parse_ibt_file(write(no_distance, 2, [](std::size_t, test::IbtRow&) {}))),
              "Required telemetry channel missing: LapDistPct");

    // The same channels that failed with two rows pass with none: there is nothing to cut into
    // laps, but the session info is still read.
    const auto empty = parse_ibt_file(write(no_distance, 0));
    ASSERT_TRUE(empty) << failure(empty);
    EXPECT_TRUE(empty->laps.empty());
    EXPECT_TRUE(empty->sub_session_starts.empty());
    EXPECT_EQ(empty->session_facts.track_name, "testring");
}

// ---- the record pass ----------------------------------------------------------------

TEST_F(IbtFileTest, NegativeLapRecordsAreSkippedAndSubSessionsStartAtTheirFirstRecord) {
    // The three arrays are read column by column, one column per record. Record 0 has no usable
    // time, record 1 has a negative lap, record 5 returns to session 0, and record 6 is in lap 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double times[] = {nan, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const int sessions[] = {0, 0, 0, 1, 1, 0, 2};
    const int laps[] = {1, -1, 1, 1, 2, 2, 0};
    const auto parsed = parse_ibt_file(write(sample_writer(), 7, [&](std::size_t r, test::IbtRow& row) {
        row.set("SessionTime", times[r]);
        row.set("SessionNum", sessions[r]);
        row.set("Lap", laps[r]);
    }));
    ASSERT_TRUE(parsed) << failure(parsed);
    // Records 0 and 2 form lap 1 of session 0; each session change closes the
    // lap; record 6 (lap 0) forms none.
    std::vector<std::tuple<std::int32_t, std::int32_t, std::size_t>> cut;
    for (const files::RecordedLap& lap : parsed->laps) cut.emplace_back(lap.session_number, lap.lap_number, lap.samples.size());
    // The tuples are session, lap and sample count. Record 5 keeps lap number 2 but goes back to
    // session 0, so it forms a lap of its own instead of joining record 4 or the earlier laps of
    // that session.
    EXPECT_EQ(cut, (std::vector<std::tuple<std::int32_t, std::int32_t, std::size_t>>{
                       {0, 1, 2}, {1, 1, 1}, {1, 2, 1}, {0, 2, 1}}));
    // Session 0 starts at record 2 because record 0 has a NaN time and record 1 a negative lap.
    // Its return at record 5 adds no second entry. Record 6 opens session 2 although lap 0 forms
    // no lap.
    EXPECT_EQ(parsed->sub_session_starts,
              (std::vector<SubSessionStart>{{2.0, 0, 2}, {3.0, 1, 3}, {6.0, 2, 6}}));
    // A NaN time bars a record from starting a sub-session but not from its lap, and it reaches
    // the sample unchanged.
    EXPECT_TRUE(std::isnan(parsed->laps[0].samples[0].session_time));
    EXPECT_EQ(parsed->laps[0].samples[1].session_time, 2.0);
}

TEST_F(IbtFileTest, ChannelsFillTheSampleAndAbsentOnesTakeTheirDefaults) {
    IbtWriter w;
    // A channel's position here sets its value, index + 0.5: Speed at index 5 gives 5.5, RPM at 13
    // gives 13.5, and LapLastLapTime at 15 gives 15.5. Reordering the list breaks those checks.
    // Halves are exact in a float, so plain equality works.
    const char* floats[] = {"LapDistPct", "Brake", "Throttle", "Clutch", "SteeringWheelAngle", "Speed",
                            "LatAccel",   "LongAccel", "VertAccel", "Yaw", "YawRate", "Pitch", "Roll", "RPM",
                            "LapCurrentLapTime", "LapLastLapTime"};
    w.add_channel({"SessionTime", IbtType::Double});
    w.add_channel({"Lat", IbtType::Double});
    w.add_channel({"Lon", IbtType::Double});
    for (const char* name : floats) w.add_channel({name, IbtType::Float});
    w.add_channel({"Gear", IbtType::Float});  // a float gear is truncated
    w.add_channel({"DRS_Status", IbtType::BitField});
    w.add_channel({"Lap", IbtType::Int});
    w.add_channel({"BrakeABSactive", IbtType::Bool});
    w.add_channel({"LapIsValid", IbtType::Bool});
    // Stored as an integer and set to 5 below, this shows that the flag accepts another type and
    // that a nonzero value other than 1 is true.
    w.add_channel({"OnPitRoad", IbtType::Int});
    w.add_channel({"IsOnTrack", IbtType::Bool});
    w.set_session_info(std::string(kSessionInfo));
    const auto parsed = parse_ibt_file(write(w, 2, [&](std::size_t r, test::IbtRow& row) {
        row.set("SessionTime", 100.5);
        row.set("Lat", r == 0 ? 47.2199221 : std::numeric_limits<double>::infinity());
        row.set("Lon", 14.7636364);
        for (std::size_t i = 0; i < std::size(floats); ++i) row.set(floats[i], 0.5 + static_cast<double>(i));
        row.set("Gear", r == 0 ? 3.7 : std::nan(""));
        row.set("DRS_Status", 2);
        row.set("Lap", 4);
        row.set("BrakeABSactive", 1);
        row.set("LapIsValid", 0);
        row.set("OnPitRoad", 5);
        row.set("IsOnTrack", 0);
        // This has to come after the loop over floats, which also sets Speed and would overwrite
        // the NaN.
        if (r == 1) row.set("Speed", std::nan(""));
    }));
    ASSERT_TRUE(parsed) << failure(parsed);
    const telemetry::LapSample& s = parsed->laps.at(0).samples.at(0);
    EXPECT_EQ(s.session_time, 100.5);
    // The file holds a double and the sample a float, so the expected value is the literal rounded
    // to float.
    EXPECT_EQ(s.latitude, 47.2199221F);
    EXPECT_EQ(s.longitude, 14.7636364F);
    EXPECT_EQ(s.lap_dist_pct, 0.5F);
    EXPECT_EQ(s.speed, 5.5F);
    EXPECT_EQ(s.rpm, 13.5F);
    EXPECT_EQ(s.lap_last_lap_time, 15.5F);
    EXPECT_EQ(s.gear, 3);
    EXPECT_EQ(s.drs_status, 2);
    EXPECT_EQ(s.lap, 4);
    EXPECT_TRUE(s.abs_active);
    EXPECT_FALSE(s.lap_valid);
    EXPECT_TRUE(s.on_pit_road);
    EXPECT_FALSE(s.on_track);
    // The second row holds the odd numbers: infinity and NaN pass through float channels
    // unchanged, while a NaN gear, which has no integer value, becomes 0.
    const telemetry::LapSample& odd = parsed->laps[0].samples.at(1);
    EXPECT_EQ(odd.latitude, std::numeric_limits<float>::infinity());
    EXPECT_EQ(odd.gear, 0);
    EXPECT_TRUE(std::isnan(odd.speed));

    // Without the optional channels: the defaults of the sample record.
    const auto bare = parse_ibt_file(write(sample_writer(), 1, plain_row, "bare.ibt"));
    ASSERT_TRUE(bare) << failure(bare);
    const telemetry::LapSample& d = bare->laps.at(0).samples.at(0);
    // Absence is not always zero. Position stays empty, brake is 0, and the lap-valid and on-track
    // flags default to true, so a recording without those channels is not marked invalid or off
    // track for lacking them.
    EXPECT_FALSE(d.latitude);
    EXPECT_FALSE(d.longitude);
    EXPECT_EQ(d.brake, 0.0F);
    EXPECT_TRUE(d.lap_valid);
    EXPECT_TRUE(d.on_track);
    EXPECT_FALSE(d.on_pit_road);
    EXPECT_FALSE(d.abs_active);
}

TEST_F(IbtFileTest, ChannelPastTheEndOfTheRecordReadsAsAbsent) {
    IbtWriter w = sample_writer();
    w.add_channel({"Throttle", IbtType::Float});
    // Throttle was added last and fills the final four bytes of a row. Shortening the declared row
    // by four leaves its channel header in place but its data beyond the record.
    const std::int32_t cut = w.row_length() - 4;  // cuts Throttle off every record
    w.set_overrides(overrides([&](IbtHeaderOverrides& o) { o.row_length = cut; }));
    const auto parsed = parse_ibt_file(write(w, 1, [](std::size_t r, test::IbtRow& row) {
        plain_row(r, row);
        row.set("Throttle", 0.75);
    }));
    ASSERT_TRUE(parsed) << failure(parsed);
    // The 0.75 written above must not appear: the channel takes its default, and the file still
    // parses.
    EXPECT_EQ(parsed->laps.at(0).samples.at(0).throttle, 0.0F);
}

TEST_F(IbtFileTest, RecordsLargerThanTheBufferReadWhole) {
    IbtWriter w = sample_writer();
    // The array takes 3000 * 4 = 12,000 bytes per record. Speed lies before it and Throttle after
    // it, so checking both in five records catches a read that loses its place within a record or
    // between records.
    w.add_channel({"Wide", IbtType::Float, 3000});
    w.add_channel({"Throttle", IbtType::Float});  // after 12,000 bytes of array
    const auto parsed = parse_ibt_file(write(w, 5, [](std::size_t r, test::IbtRow& row) {
        plain_row(r, row);
        row.set("Throttle", static_cast<double>(r) / 8.0);
    }));
    ASSERT_TRUE(parsed) << failure(parsed);
    const auto samples = lap_samples(*parsed);
    ASSERT_EQ(samples.size(), 5U);
    for (std::size_t r = 0; r < 5; ++r) {
        // Eighths such as 3 / 8 = 0.375 are exact in binary, so the stored float can be compared
        // without a tolerance.
        EXPECT_EQ(samples[r].throttle, static_cast<float>(r) / 8.0F);
        EXPECT_EQ(samples[r].speed, static_cast<float>(r));
    }
}

TEST_F(IbtFileTest, SessionInfoWithoutAMarkIsWindows1252) {
    std::string info(kSessionInfo);
    // In Windows-1252 the byte F1 is n with a tilde and 96 is an en dash; neither byte can stand
    // alone in UTF-8. The character after each hex escape must not be a hex digit, or the compiler
    // would read it as part of the escape.
    info.replace(info.find("testring"), 8, "Ca\xF1on \x96 Rio");
    const auto parsed = parse_ibt_file(write(sample_writer(info), 1));
    ASSERT_TRUE(parsed) << failure(parsed);
    EXPECT_EQ(parsed->session_facts.track_name, "Ca\u00f1on \u2013 Rio");
    EXPECT_EQ(parsed->session_facts.car_name, "Test Car");
    EXPECT_EQ(parsed->session_facts.track_id, 12);
    EXPECT_EQ(parsed->session_facts.car_id, 7);
}

// ---- the real recording ---------------------------------------------------------------

TEST(IbtRecording, SpielbergPitLane) {
    const fs::path path = fs::path(ZV_IBT_FIXTURE_DIR) / "spielberg-pitlane-390rows.ibt";
    // The recording is optional, so its absence skips the test and does not fail it.
    if (!fs::exists(path)) GTEST_SKIP() << "recording not present: " << path;
    const auto parsed = parse_ibt_file(path);
    ASSERT_TRUE(parsed) << error_message(parsed.error());
    EXPECT_EQ(parsed->tick_rate, 60.0);
    EXPECT_EQ(parsed->session_start_date, 1719258336);
    const auto samples = lap_samples(*parsed);
    ASSERT_EQ(samples.size(), 390U);
    // One pit-lane lap: out-lap and in-lap at once, on pit road throughout.
    ASSERT_EQ(parsed->laps.size(), 1U);
    const files::RecordedLap& lap = parsed->laps[0];
    EXPECT_EQ(lap.lap_number, 9);
    // 390 samples at 60 Hz span 389 intervals: 389 / 60 = 6.48333 s, which gives 6483 ms here and
    // 6,483,333 microseconds in the chronology below.
    EXPECT_EQ(lap.lap_time_ms, 6483U);
    EXPECT_FALSE(lap.valid);
    EXPECT_TRUE(lap.started_on_pit_road && lap.ended_on_pit_road);
    EXPECT_EQ(lap.clean, true);
    EXPECT_EQ(lap.pit_context->state, "pit_or_transition");
    ASSERT_TRUE(lap.chronology);
    EXPECT_EQ(lap.chronology->source_lap_start, 0U);
    EXPECT_EQ(lap.chronology->source_lap_end, 390U);
    EXPECT_EQ(lap.chronology->source_end_us, 6'483'333U);
    EXPECT_EQ(parsed->min_lap_ms, 35'666U);  // 4.28 km at 120 m/s
    // Parsing the stored text as strict JSON checks that it is well formed; the ASSERT must pass
    // before facts is dereferenced.
    const auto facts = core::parse_strict(parsed->session_facts.race_facts.value_or(""));
    ASSERT_TRUE(facts);
    EXPECT_EQ((*facts)["base"]["roster"]["coverage"], "complete");
    EXPECT_EQ((*facts)["observations"]["0"]["samples"], 390);
    EXPECT_EQ((*facts)["observations"]["0"]["first_incidents"], 12);
    EXPECT_EQ(parsed->sub_session_starts, (std::vector<SubSessionStart>{{932.000000635264, 0, 0}}));

    // Sample 100 lies 100 / 60 s after the first: 932.0 + 1.6667 = 933.6667. A value from the
    // middle shows that record offsets hold beyond the first row.
    const telemetry::LapSample& s = samples[100];
    EXPECT_EQ(s.session_time, 933.6666673019291);
    EXPECT_EQ(s.lap, 9);
    EXPECT_EQ(s.lap_dist_pct, 0.05521935597062111F);
    EXPECT_EQ(s.gear, 1);
    EXPECT_EQ(s.rpm, 990.45166015625F);
    // The channel is a double narrowed to float in the sample, so the expected value goes through
    // the same cast.
    EXPECT_EQ(s.latitude, static_cast<float>(47.21992210488274));
    EXPECT_TRUE(s.on_pit_road);
    EXPECT_TRUE(s.lap_valid);  // not recorded: default

    const files::SessionFacts& f = parsed->session_facts;
    EXPECT_EQ(f.track_name, "Red Bull Ring");
    EXPECT_EQ(f.track_config, "Grand Prix");
    EXPECT_EQ(f.car_name, "Mercedes-AMG W13 E Performance");
    EXPECT_EQ(f.session_type, "Offline Testing");
    EXPECT_EQ(f.track_id, 403);
    EXPECT_EQ(f.car_id, 161);
    EXPECT_EQ(f.track_length_km, 4.28F);
    EXPECT_EQ(f.air_temp_c, 23.89F);
    EXPECT_EQ(f.track_temp_c, 38.89F);
    EXPECT_EQ(f.wind_speed_ms, 4.02F);
    EXPECT_EQ(f.relative_humidity, 55.0F);
    EXPECT_EQ(f.sim_version, "2024.06.10.01");
    EXPECT_EQ(f.license_string, "R 0.01");
    EXPECT_EQ(f.irating, 1);
    EXPECT_EQ(f.subsession_id, 0);
    EXPECT_FALSE(f.car_class);  // the entry's class name is empty
    EXPECT_FALSE(f.track_width_m);
    EXPECT_EQ(parsed->session_types, (SessionTypes{{0, "Offline Testing"}}));
    EXPECT_EQ(parsed->sectors,
              (std::vector<SectorStart>{{0, 0.0F}, {1, 0.271918F}, {2, 0.668198F}}));

    // A car that is not supported makes the snapshot partial but does not discard it: the name,
    // flags, counts and raw text are still filled in.
    const files::SetupSnapshot& setup = parsed->setup_snapshot;
    EXPECT_EQ(setup.state, files::SetupSnapshotState::Partial);
    EXPECT_EQ(setup.car_key, "mercedesw13");
    EXPECT_EQ(setup.car_id, 161);
    EXPECT_EQ(setup.issues, (std::vector<files::SetupSnapshotIssue>{{"unsupported_car", std::nullopt}}));
    EXPECT_EQ(setup.setup_name, "ARA_23S1_W13_RBR_R_2.sto");
    EXPECT_EQ(setup.setup_is_modified, false);
    EXPECT_EQ(setup.setup_passed_tech, true);
    EXPECT_EQ(setup.update_count, 11);
    EXPECT_EQ(setup.parameter_count, 54U);
    ASSERT_TRUE(setup.content);
    EXPECT_EQ(setup.content->byte_len, 1706U);
    EXPECT_TRUE(setup.content->content.starts_with("CarSetup:\n UpdateCount: 11\n TiresAero:\n"));

    // The result is 1 although the only lap is invalid and carries number 9, so it is neither a
    // count of valid laps nor the highest lap number.
    EXPECT_EQ(read_ibt_session_lap_count(path), 1U);
}

}  // namespace
}  // namespace zv::ibt
