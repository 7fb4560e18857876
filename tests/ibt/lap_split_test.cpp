// Cutting the records of generated .ibt files into laps: validity and its
// boundaries, session boundaries, a missing lap channel, time going back, lap
// numbers jumping, chronologies, pit contexts, adopted lap times, clean laps,
// and the lap limits that decide whether a file has laps to store.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "files/lap_limits.hpp"
#include "ibt/parser.hpp"
#include "support/scratch_dir.hpp"
#include "support/ibt_writer.hpp"
#include "files/pit_context.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using test::DrivePlan;
using test::LapRecord;

// No TrackLength: the minimum lap time is the 5 s floor.
constexpr std::string_view kSplitInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\nSessionInfo:\n Sessions:\n - SessionNum: 0\n"
    "   SessionType: Race\n...\n";
constexpr std::string_view kDigest = "5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class LapSplitTest : public test::ScratchDirTest {
protected:
    ParsedIbtFile parse(const std::vector<LapRecord>& records, const std::vector<std::string_view>& without = {},
                        std::string_view info = kSplitInfo) {
        const fs::path path = dir_ / "laps.ibt";
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(info), without), path, records));
        auto parsed = parse_ibt_file(path, kDigest);
        EXPECT_TRUE(parsed) << (parsed ? "" : error_message(parsed.error()));
        return parsed.value_or(ParsedIbtFile{});
    }
};

// One lap of `n` records from `start` over `duration` seconds, distance from 0
// to `reach`, followed by one record of the next lap that closes it.
std::vector<LapRecord> one_lap(std::size_t n, double duration, double reach = 1.0, double start = 0.0) {
    std::vector<LapRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
        LapRecord r;
        r.lap = 1;
        const double step = static_cast<double>(i) / static_cast<double>(n - 1);
        r.session_time = i + 1 == n ? start + duration : start + duration * step;
        r.lap_dist_pct = reach * static_cast<double>(i) / static_cast<double>(n);
        records.push_back(r);
    }
    LapRecord next = records.back();
    next.lap = 2;
    next.session_time += 0.01;
    next.lap_dist_pct = 0.0;
    records.push_back(next);
    return records;
}

// ---- the main road --------------------------------------------------------------------

TEST_F(LapSplitTest, DrivenLapsAreCutJudgedAndPlacedInTheFile) {
    const ParsedIbtFile parsed = parse(test::driven_laps(DrivePlan{}));
    ASSERT_EQ(parsed.laps.size(), 3U);
    EXPECT_EQ(parsed.min_lap_ms, 5000U);
    for (std::size_t k = 0; k < 3; ++k) {
        const files::RecordedLap& lap = parsed.laps[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(lap.lap_number, static_cast<std::int32_t>(k + 1));
        EXPECT_EQ(lap.session_number, 0);
        EXPECT_EQ(lap.samples.size(), 360U);
        EXPECT_EQ(lap.lap_time_ms, 5983U);  // first to last sample: 359 intervals of 1/60 s
        // The recording ends in lap 3: nothing shows that it reached the line.
        EXPECT_EQ(lap.valid, k < 2);
        EXPECT_EQ(lap.coverage, 1.0F);
        EXPECT_EQ(lap.clean, true);
        ASSERT_TRUE(lap.fuel_used);
        EXPECT_NEAR(*lap.fuel_used, 1.5F - 1.5F / 360.0F * (k == 2 ? 1.0F : 0.0F), 1e-3);
        ASSERT_TRUE(lap.chronology);
        EXPECT_EQ(lap.chronology->source_content_sha256, kDigest);
        EXPECT_EQ(lap.chronology->source_segment, 0U);
        EXPECT_EQ(lap.chronology->source_lap_start, 360 * k);
        EXPECT_EQ(lap.chronology->source_lap_end, 360 * (k + 1));
        EXPECT_EQ(lap.chronology->source_start_us, 6'000'000 * k);
        EXPECT_EQ(lap.chronology->source_end_us, 6'000'000 * k + 5'983'333);
        // Never in the pits: one stint from before the recording to its end.
        EXPECT_EQ(lap.pit_context, (telemetry::PitContext{1, "on_track", std::nullopt, std::nullopt, std::nullopt}));
    }
    // Published 6.000 s against a running 5.983 s: within two samples, adopted.
    EXPECT_EQ(parsed.laps[0].native_time_ms, 6000U);
    EXPECT_EQ(parsed.laps[1].native_time_ms, 6002U);
    EXPECT_FALSE(parsed.laps[2].native_time_ms);  // nothing follows it
    EXPECT_EQ(session_numbers_in_order(parsed.laps), (std::vector<std::int32_t>{0}));
}

TEST_F(LapSplitTest, ValidityBoundaries) {
    struct Case {
        const char* what;
        std::vector<LapRecord> records;
        std::uint32_t lap_time_ms;
        bool valid;
    };
    std::vector<Case> cases = {
        {"exactly the minimum lap time", one_lap(100, 5.0), 5000, false},
        {"1 ms over the minimum", one_lap(100, 5.001), 5001, true},
        {"899,999 ms", one_lap(100, 899.999), 899'999, true},
        {"900,000 ms", one_lap(100, 900.0), 900'000, false},
        {"59 samples", one_lap(59, 10.0), 10'000, false},
        {"coverage 0.94", one_lap(100, 10.0, 0.94), 10'000, false},
    };
    // Distance 0.00..0.46, back down to 0.40, then a jump to 0.47 and on: every
    // bin is covered, but 0.40 -> 0.47 is no crossing of the line.
    std::vector<LapRecord> jump = one_lap(100, 10.0);
    std::vector<double> path;
    for (int i = 0; i <= 46; ++i) path.push_back(i / 100.0);
    for (int i = 45; i >= 40; --i) path.push_back(i / 100.0);
    for (int i = 47; i < 100; ++i) path.push_back(i / 100.0);
    jump.resize(path.size() + 1, jump.back());
    for (std::size_t i = 0; i < path.size(); ++i) {
        jump[i].lap = 1;
        jump[i].lap_dist_pct = path[i];
        jump[i].session_time = 10.0 * static_cast<double>(i) / static_cast<double>(path.size() - 1);
    }
    jump.back().session_time = 10.01;
    cases.push_back({"a jump from 0.40 to 0.47", jump, 10'000, false});
    std::vector<LapRecord> pit_start = one_lap(100, 10.0);
    pit_start.front().on_pit_road = true;
    cases.push_back({"starts on pit road", pit_start, 10'000, false});
    std::vector<LapRecord> pit_end = one_lap(100, 10.0);
    pit_end[99].on_pit_road = true;
    cases.push_back({"ends on pit road", pit_end, 10'000, false});

    for (const Case& c : cases) {
        const ParsedIbtFile parsed = parse(c.records);
        ASSERT_FALSE(parsed.laps.empty()) << c.what;
        EXPECT_EQ(parsed.laps[0].lap_time_ms, c.lap_time_ms) << c.what;
        EXPECT_EQ(parsed.laps[0].valid, c.valid) << c.what;
    }
}

TEST_F(LapSplitTest, MinimumLapTimeFollowsTheTrackLength) {
    EXPECT_EQ(estimate_min_lap_ms("WeekendInfo:\n TrackLength: 5.0 km\n"), 41'666U);
    EXPECT_EQ(estimate_min_lap_ms("WeekendInfo:\n TrackLength: 2 mi\n"), 26'822U);
    EXPECT_EQ(estimate_min_lap_ms("WeekendInfo:\n TrackLength: 0.1 km\n"), 5000U);  // never below 5 s
    EXPECT_EQ(estimate_min_lap_ms("WeekendInfo:\n TrackLength: -3 km\n"), 5000U);
    EXPECT_EQ(estimate_min_lap_ms(""), 5000U);
}

TEST_F(LapSplitTest, CoverageCountsDistanceBins) {
    telemetry::LapSample at_line;
    at_line.lap_dist_pct = 1.0F;
    const std::vector<telemetry::LapSample> all_at_line(50, at_line);
    EXPECT_EQ(files::lap_distance_coverage(all_at_line), 0.01F);  // bin 99 only
    telemetry::LapSample nan;
    nan.lap_dist_pct = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(files::lap_distance_coverage(std::vector{nan, at_line}), 0.02F);  // NaN counts as 0
    EXPECT_EQ(files::lap_distance_coverage({}), 0.0F);
}

// ---- boundaries and damaged recordings ---------------------------------------------------

TEST_F(LapSplitTest, SessionChangeMidLapClosesTheLapAndTheBoundaryOpensANewOne) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 1});
    for (std::size_t i = 200; i < records.size(); ++i) records[i].session_num = 2;  // lap 1 goes on
    const ParsedIbtFile parsed = parse(records);
    ASSERT_EQ(parsed.laps.size(), 2U);
    EXPECT_EQ(std::tuple(parsed.laps[0].session_number, parsed.laps[0].lap_number, parsed.laps[0].samples.size()),
              std::tuple(0, 1, std::size_t{200}));
    EXPECT_EQ(std::tuple(parsed.laps[1].session_number, parsed.laps[1].lap_number, parsed.laps[1].samples.size()),
              std::tuple(2, 1, std::size_t{160}));
    EXPECT_FALSE(parsed.laps[0].valid);  // incomplete
    // A new session is a new segment of the recording.
    ASSERT_TRUE(parsed.laps[1].chronology);
    EXPECT_EQ(parsed.laps[1].chronology->source_segment, 1U);
    EXPECT_EQ(parsed.laps[1].chronology->source_lap_start, 200U);
    EXPECT_EQ(session_numbers_in_order(parsed.laps), (std::vector<std::int32_t>{0, 2}));
}

TEST_F(LapSplitTest, WithoutALapChannelCrossingsOfTheLineCountLaps) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 3});
    records.erase(records.begin(), records.begin() + 300);  // start late in lap 1
    const ParsedIbtFile parsed = parse(records, {"Lap"});
    // The 60 records before the first crossing belong to no lap.
    ASSERT_EQ(parsed.laps.size(), 2U);
    EXPECT_EQ(parsed.laps[0].lap_number, 1);
    EXPECT_EQ(parsed.laps[1].lap_number, 2);
    EXPECT_EQ(parsed.laps[0].samples.size(), 360U);
    EXPECT_TRUE(parsed.laps[0].valid);
    for (const files::RecordedLap& lap : parsed.laps) {
        EXPECT_FALSE(lap.chronology);
        EXPECT_EQ(lap.pit_context->reason, "chronology_unavailable");
    }
}

TEST_F(LapSplitTest, TimeGoingBackBreaksOnlyThatLapsChronology) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{});
    for (std::size_t i = 500; i < records.size(); ++i) records[i].session_time -= 30.0;  // in lap 2
    const ParsedIbtFile parsed = parse(records);
    ASSERT_EQ(parsed.laps.size(), 3U);
    EXPECT_TRUE(parsed.laps[0].chronology);
    EXPECT_FALSE(parsed.laps[1].chronology);
    EXPECT_EQ(parsed.laps[1].samples.size(), 360U);  // samples and flags stay
    EXPECT_EQ(parsed.laps[1].fuel_used.has_value(), true);
    EXPECT_EQ(parsed.laps[1].lap_time_ms, 0U);  // ends before it starts
    EXPECT_FALSE(parsed.laps[1].valid);
    ASSERT_TRUE(parsed.laps[2].chronology);
    EXPECT_EQ(parsed.laps[2].chronology->source_segment, 1U);
    // 220 records after the restart at record 500: 6 s - 140 / 60 s later.
    EXPECT_EQ(parsed.laps[2].chronology->source_start_us, 3'666'667U);
}

TEST_F(LapSplitTest, LapNumbersJumpingCloseEachLapAndGoingDownStartsASegment) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 4});
    for (std::size_t i = 360; i < 720; ++i) records[i].lap = 7;  // 1, 7, ...
    for (std::size_t i = 720; i < 1080; ++i) records[i].lap = 4;  // ... then down to 4, and on to 5
    for (std::size_t i = 1080; i < 1440; ++i) records[i].lap = 5;
    const ParsedIbtFile parsed = parse(records);
    std::vector<std::int32_t> numbers;
    for (const files::RecordedLap& lap : parsed.laps) numbers.push_back(lap.lap_number);
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{1, 7, 4, 5}));
    EXPECT_EQ(parsed.laps[1].chronology->source_segment, 0U);
    EXPECT_EQ(parsed.laps[2].chronology->source_segment, 1U);
    EXPECT_TRUE(parsed.laps[1].valid && parsed.laps[2].valid);
}

TEST_F(LapSplitTest, ARecordWithoutAFiniteTimeDropsEveryChronology) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{});
    records[900].session_time = std::numeric_limits<double>::infinity();
    const ParsedIbtFile parsed = parse(records);
    ASSERT_EQ(parsed.laps.size(), 3U);
    for (const files::RecordedLap& lap : parsed.laps) {
        EXPECT_FALSE(lap.chronology);
        EXPECT_EQ(lap.pit_context->reason, "chronology_unavailable");
    }
}

TEST_F(LapSplitTest, TheLapARecordingEndsInKeepsItsSamplesButIsNeverValid) {
    // Two laps of 360 records, the file cut in lap 2: at two thirds, and at 97 %
    // half-way into a record, where the lap covers enough of the track to pass
    // as complete but its time falls short of the real one.
    const std::vector<LapRecord> drive = test::driven_laps(DrivePlan{.laps = 2});
    test::IbtWriter writer = test::lap_recording_writer(std::string(kSplitInfo));
    const auto fill = [&](std::size_t i, test::IbtRow& row) { test::set_lap_record(row, drive[i]); };
    const auto row_bytes = static_cast<std::uint64_t>(writer.row_length());
    const std::uint64_t first_row = writer.bytes(drive.size(), fill).size() - drive.size() * row_bytes;
    const std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, bool> cuts[] = {
        {600, 0, 3983, false},
        {709, row_bytes / 2, 5799, true},  // 348 intervals of 1/60 s, truncated
    };
    for (const auto& [records, into_next, lap_time_ms, looks_complete] : cuts) {
        SCOPED_TRACE(records);
        writer.set_overrides({.truncate_to = first_row + records * row_bytes + into_next});
        const fs::path path = dir_ / "cut.ibt";
        ASSERT_TRUE(writer.write_file(path, drive.size(), fill));
        const auto parsed = parse_ibt_file(path, kDigest);
        ASSERT_TRUE(parsed) << error_message(parsed.error());
        ASSERT_EQ(parsed->laps.size(), 2U);
        EXPECT_TRUE(parsed->laps[0].valid);
        const files::RecordedLap& last = parsed->laps[1];
        EXPECT_EQ(last.samples.size(), records - 360);
        EXPECT_EQ(last.lap_time_ms, lap_time_ms);
        EXPECT_EQ(is_complete_lap(last.samples), looks_complete);
        EXPECT_FALSE(last.valid);
    }
}

TEST_F(LapSplitTest, LapZeroRecordsFormNoLap) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 2});
    for (std::size_t i = 0; i < 360; ++i) records[i].lap = 0;
    const ParsedIbtFile parsed = parse(records);
    ASSERT_EQ(parsed.laps.size(), 1U);
    EXPECT_EQ(parsed.laps[0].lap_number, 2);
    EXPECT_EQ(parsed.laps[0].chronology->source_lap_start, 360U);
}

// ---- pit contexts, adopted times, clean laps ----------------------------------------------

TEST_F(LapSplitTest, PitStopSplitsStintsAndMarksTheLapsAroundIt) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 4});
    for (std::size_t i = 700; i < 740; ++i) records[i].on_pit_road = true;  // pit at the end of lap 2, into lap 3
    const ParsedIbtFile parsed = parse(records);
    ASSERT_EQ(parsed.laps.size(), 4U);
    EXPECT_EQ(parsed.laps[0].pit_context, (telemetry::PitContext{1, "on_track", std::nullopt, std::nullopt, 700}));
    EXPECT_EQ(parsed.laps[1].pit_context->state, "pit_or_transition");
    EXPECT_TRUE(parsed.laps[1].ended_on_pit_road);
    EXPECT_EQ(parsed.laps[2].pit_context->state, "pit_or_transition");
    EXPECT_TRUE(parsed.laps[2].started_on_pit_road);
    EXPECT_EQ(parsed.laps[3].pit_context, (telemetry::PitContext{1, "on_track", std::nullopt, 740, std::nullopt}));

    // Without the pit channel nothing can be said; a gap in time makes the
    // segment's pit signal untrustworthy.
    const ParsedIbtFile no_channel = parse(records, {"OnPitRoad"});
    EXPECT_EQ(no_channel.laps[0].pit_context->reason, "pit_channel_unavailable");
    EXPECT_FALSE(no_channel.laps[1].ended_on_pit_road);
    std::vector<LapRecord> gap = test::driven_laps(DrivePlan{});
    for (std::size_t i = 400; i < gap.size(); ++i) gap[i].session_time += 5.0;
    const ParsedIbtFile gapped = parse(gap);
    EXPECT_EQ(gapped.laps[0].pit_context->reason, "pit_signal_discontinuous");
}

TEST_F(LapSplitTest, PublishedLapTimeIsAdoptedOnlyWhenTheRunningTimerAgrees) {
    struct Case {
        const char* what;
        double published;
        double running_at_end;
        std::optional<std::uint32_t> adopted;
    };
    const Case cases[] = {
        {"30 ms from the timer at 60 Hz", 6.013, 5.983, 6013},
        {"40 ms from the timer", 6.023, 5.983, std::nullopt},
        {"scored as untimed", -1.0, 5.983, std::nullopt},
        {"no running timer", 6.0, 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 2});
        for (std::size_t i = 360; i < 720; ++i) {
            if (records[i].last_lap_time != 0.0) records[i].last_lap_time = c.published;
        }
        records[359].current_lap_time = c.running_at_end;
        const ParsedIbtFile parsed = parse(records);
        ASSERT_EQ(parsed.laps.size(), 2U) << c.what;
        EXPECT_EQ(parsed.laps[0].native_time_ms, c.adopted) << c.what;
        EXPECT_EQ(parsed.laps[0].lap_time_ms, 5983U) << c.what;  // adoption never changes the measured time
    }
    // Published later than 3 s into the next lap: not taken as this lap's time.
    const ParsedIbtFile late = parse(test::driven_laps(DrivePlan{.laps = 2, .publish_delay_s = 3.5}));
    EXPECT_FALSE(late.laps[0].native_time_ms);
}

TEST_F(LapSplitTest, CleanNeedsIncidentsAndSurfaceAndIsLostToEither) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{});
    records[100].track_surface = 0;  // off track in lap 1
    for (std::size_t i = 500; i < records.size(); ++i) records[i].incidents = 2;  // in lap 2
    const ParsedIbtFile parsed = parse(records);
    EXPECT_EQ(parsed.laps[0].clean, false);
    EXPECT_EQ(parsed.laps[1].clean, false);
    EXPECT_EQ(parsed.laps[2].clean, true);
    EXPECT_EQ(parse(records, {"PlayerCarMyIncidentCount"}).laps[2].clean, std::nullopt);
    EXPECT_EQ(parse(records, {"PlayerTrackSurface"}).laps[2].clean, std::nullopt);
    EXPECT_FALSE(parse(records, {"FuelLevel"}).laps[0].fuel_used);
}

TEST(PitContextDetector, StintsCoverLapsByTheirRecordRange) {
    files::PitContextDetector pits;
    const auto lap = [](std::uint32_t segment, std::uint64_t start, std::uint64_t end) {
        return telemetry::new_lap_chronology(kPlaceholderDigest, segment, start, end, 0.0, 1.0);
    };
    for (std::uint64_t r = 0; r < 100; ++r) pits.observe_pit_sample(r, 0, r >= 10 && r < 20);
    pits.observe_pit_sample(100, 1, std::nullopt);  // absent states are ignored
    // Out of the pits at 20: the open stint starts there.
    EXPECT_EQ(pits.classify_lap_pit_context(lap(0, 20, 50)).stint_start_sample, 20U);
    EXPECT_EQ(pits.classify_lap_pit_context(lap(0, 19, 50)).state, "pit_or_transition");
    // The first stint ended on the record that entered the pits; a lap ending there is still on track.
    EXPECT_EQ(pits.classify_lap_pit_context(lap(0, 0, 10)),
              (telemetry::PitContext{1, "on_track", std::nullopt, std::nullopt, 10}));
    EXPECT_EQ(pits.classify_lap_pit_context(lap(1, 0, 5)).reason, "pit_channel_unavailable");
    pits.mark_pit_segment_flag(0, files::kPitSignalDiscontinuous);
    EXPECT_EQ(pits.classify_lap_pit_context(lap(0, 20, 50)).reason, "pit_signal_discontinuous");
    EXPECT_EQ(pits.classify_lap_pit_context(std::nullopt).reason, "chronology_unavailable");
}

// ---- lap limits: every way a file can have no laps to store ---------------------------------

TEST_F(LapSplitTest, LapLimitsGiveTheReasonAFileHasNothingToStore) {
    const auto judge = [&](const std::vector<LapRecord>& records) {
        const ParsedIbtFile parsed = parse(records);
        return files::check_lap_limits(parsed.laps, parsed.min_lap_ms);
    };
    const auto code = [&](const std::vector<LapRecord>& records) {
        const auto judged = judge(records);
        return judged ? std::string("stored") : std::string(telemetry::parse_error_code(judged.error()));
    };

    // A recording that never leaves lap 0 cuts no lap at all.
    std::vector<LapRecord> idle = test::driven_laps(DrivePlan{.laps = 1});
    for (LapRecord& r : idle) r.lap = 0;
    EXPECT_EQ(code(idle), "NO_VALID_LAPS");

    // Laps that are only partly driven: none complete, none too short.
    std::vector<LapRecord> partial = test::driven_laps(DrivePlan{.laps = 3});
    for (std::size_t i = 0; i < partial.size(); ++i) partial[i].lap_dist_pct *= 0.5;
    EXPECT_EQ(code(partial), "NO_VALID_LAPS");

    std::vector<LapRecord> pits = test::driven_laps(DrivePlan{});
    for (LapRecord& r : pits) r.on_pit_road = true;
    EXPECT_EQ(code(pits), "ALL_PIT_LAPS");

    // Complete laps of 4 s on a track that allows 5 s at best.
    const auto short_laps = judge(test::driven_laps(DrivePlan{.lap_seconds = 4.0}));
    ASSERT_FALSE(short_laps);
    EXPECT_EQ(short_laps.error(), (telemetry::TelemetryParseError{telemetry::LapsTooShort{5000}}));

    // One lap more than counted each time: the recording ends in it.
    const auto hundred = judge(test::driven_laps(DrivePlan{.laps = 101, .lap_seconds = 5.5, .hz = 20.0}));
    ASSERT_TRUE(hundred);
    EXPECT_EQ(hundred->size(), 100U);
    const auto too_many = judge(test::driven_laps(DrivePlan{.laps = 102, .lap_seconds = 5.5, .hz = 20.0}));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), (telemetry::TelemetryParseError{telemetry::TooManyLaps{101, 100}}));

    // 10,001 laps of one record each: refused before any lap is filtered.
    std::vector<LapRecord> flood(10'001);
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].lap = static_cast<std::int32_t>(i + 1);
        flood[i].session_time = static_cast<double>(i);
    }
    const auto ceiling = judge(flood);
    ASSERT_FALSE(ceiling);
    EXPECT_EQ(ceiling.error(), (telemetry::TelemetryParseError{telemetry::MemoryCeilingExceeded{10'001, 10'000}}));
    EXPECT_EQ(telemetry::parse_error_code(ceiling.error()), "PARSER_MEMORY_SAFETY_CEILING_EXCEEDED");
}

TEST_F(LapSplitTest, OutAndInLapsAreFilteredButTheRestIsKept) {
    std::vector<LapRecord> records = test::driven_laps(DrivePlan{.laps = 4});
    for (std::size_t i = 0; i < 10; ++i) records[i].on_pit_road = true;        // lap 1 leaves the pits
    for (std::size_t i = 1430; i < 1440; ++i) records[i].on_pit_road = true;  // lap 4 ends in them
    const ParsedIbtFile parsed = parse(records);
    const files::LapPartition partition = files::partition_valid_laps(parsed.laps);
    EXPECT_EQ(partition.valid, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(partition.rejected, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(files::check_lap_limits(parsed.laps, parsed.min_lap_ms), (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace zv::ibt
