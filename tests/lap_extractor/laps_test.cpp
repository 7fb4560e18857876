// End-to-end: cutting rows into laps, choosing one, and the JSON line and
// progress lines it produces.

#include "lap_files.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace zv::lap_extractor::test {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Gives each test its own temporary folder and a short way to write rows, run the tool and get its
// output back. The tests differ in the rows they pass and in which part of the output they
// compare.
class Laps : public testing::Test {
protected:
    ToolRun extract(const std::vector<SampleRow>& rows, const std::string& lap,
                    const LapFileOptions& options = {}) {
        // The same file name is reused, so a second call within a test replaces the earlier
        // recording.
        write_lap_file(dir_ / "lap.ibt", rows, options);
        return run_tool({(dir_ / "lap.ibt").string(), lap});
    }

    TempDir dir_;
};

// Lap 1 runs from 20.0 s to 32.5 s over three rows; the rows before and
// after only frame it.
std::vector<SampleRow> framed(std::vector<SampleRow> lap) {
    // The row in front matters: a recording's first segment counts from session time 0. Without
    // it, lap 1 would last 32.5 s instead of 12.5 s.
    std::vector<SampleRow> rows = {{.time = 5.0, .lap = 0, .pct = 0.5f}};
    rows.insert(rows.end(), lap.begin(), lap.end());
    // The new lap number closes lap 1, and 12.5 s is above the 10 s minimum.
    rows.push_back({.time = 32.5, .lap = 2, .pct = 0.01f});
    return rows;
}

TEST_F(Laps, NormalizedLapMatchesTheExactLine) {
    const ToolRun run = extract(
        framed({
            {.time = 20.0, .lap = 1, .pct = 0.0f, .speed = 45.67f, .throttle = 1.0f, .gear = 3,
             .rpm = 7000.5f, .steer = 0.125f, .lat_accel = 9.81f, .long_accel = -4.905f},
            {.time = 20.5, .lap = 1, .pct = 0.5f, .speed = 60.0f, .brake = 0.5f, .throttle = 0.5f,
             .gear = 2, .rpm = 5000.4f, .steer = -0.125f, .lat_accel = -19.62f},
            {.time = 21.25, .lap = 1, .pct = 0.75f, .speed = 120.0f, .throttle = 0.1f, .gear = -1,
             .yaw = 2.0f},
        }),
        "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // A row moves the car by speed / 60 metres, whatever its time stamp says. The first row's own
    // step shifts all positions alike and drops out, which leaves 60 / 60 = 1 m and 120 / 60 = 2
    // m, 3 m in all. The positions 0, 1 and 3 m become 0, 33 and 100 in the samples.
    EXPECT_EQ(run.err,
              "Extracting Lap 1: 12500ms (3 samples)\n"
              "Dead reckoning: track size 3.0m x 0.0m\n");
    // Sample fields are scaled and rounded with halves away from zero: a steering angle of 0.125
    // gives 12.5 and so 13, and -0.125 gives -13. The average speed, 225.67 / 3, is rounded to
    // 75.22 and shows the digits of a float. The largest g is the size of -19.62 / 9.81, which is
    // 2.0. One row brakes, one is on throttle, and the one at 0.1 throttle counts as coasting, 33
    // % each.
    EXPECT_EQ(run.out,
              R"({"brakingZones":[],"coordinateSystem":"normalized","isValid":true,"lapNumber":1,)"
              R"("lapTimeMs":12500,"sampleCount":3,"sampleRateHz":60,"summary":{"avgSpeed":75.22000122070312,)"
              R"("brakePct":33,"coastPct":33,"maxLatG":2.0,"maxLongG":0.5,"maxRpm":7001,"maxSpeed":120.0,)"
              R"("throttlePct":33},"telemetrySamples":[)"
              R"({"b":0,"d":0,"g":3,"la":981,"lo":-491,"r":7001,"s":45.66999816894531,"st":13,"th":1000,"ts":0,"x":0,"y":0,"yr":0},)"
              R"({"b":500,"d":5000,"g":2,"la":-1962,"lo":0,"r":5000,"s":60.0,"st":-13,"th":500,"ts":500,"x":33,"y":0,"yr":0},)"
              R"({"b":0,"d":7500,"g":-1,"la":0,"lo":0,"r":0,"s":120.0,"st":0,"th":100,"ts":1250,"x":100,"y":0,"yr":0}]})"
              "\n");
}

TEST_F(Laps, GpsRowsAddCoordinatesAndBounds) {
    // No speed, so no position: the sample keys are exactly the GPS ones.
    const ToolRun run = extract(framed({
                                    {.time = 20.0, .lap = 1, .lat = 47.2199221, .lon = 14.7636364},
                                    {.time = 20.5, .lap = 1, .lat = 0.0, .lon = 14.75},
                                    {.time = 21.0, .lap = 1, .lat = 47.22, .lon = 14.76},
                                }),
                                "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The bounds are printed here with six decimals, so 14.7636364 shows as 14.763636, while the
    // JSON line keeps the digits.
    EXPECT_EQ(run.err,
              "Extracting Lap 1: 12500ms (3 samples)\n"
              "Warning: Could not calculate dead reckoning positions (scale too small)\n"
              "GPS bounds: lat 47.219922 to 47.220000, lon 14.760000 to 14.763636\n");
    // The row with latitude 0.0 counts as having no fix: it gets no "lt" or "ln", and its
    // longitude of 14.75 does not lower the smallest value, 14.76. Sample coordinates are degrees
    // times 100000, so 47.2199221 becomes 4721992.
    EXPECT_EQ(run.out,
              R"({"brakingZones":[],"coordinateSystem":"gps",)"
              R"("gpsBounds":{"maxLat":47.22,"maxLon":14.7636364,"minLat":47.2199221,"minLon":14.76},)"
              R"("isValid":true,"lapNumber":1,"lapTimeMs":12500,"sampleCount":3,"sampleRateHz":60,)"
              R"("summary":{"avgSpeed":0.0,"brakePct":0,"coastPct":100,"maxLatG":0.0,"maxLongG":0.0,)"
              R"("maxRpm":0,"maxSpeed":0.0,"throttlePct":0},"telemetrySamples":[)"
              R"({"b":0,"d":0,"g":0,"la":0,"ln":1476364,"lo":0,"lt":4721992,"r":0,"s":0.0,"st":0,"th":0,"ts":0,"yr":0},)"
              R"({"b":0,"d":0,"g":0,"la":0,"lo":0,"r":0,"s":0.0,"st":0,"th":0,"ts":500,"yr":0},)"
              R"({"b":0,"d":0,"g":0,"la":0,"ln":1476000,"lo":0,"lt":4722000,"r":0,"s":0.0,"st":0,"th":0,"ts":1000,"yr":0}]})"
              "\n");
}

TEST_F(Laps, HeadingStartsFromFirstYawAndIntegratesYawRate) {
    // One metre per row; the second row turns a quarter circle. Later "Yaw"
    // values are ignored.
    const float quarter_turn_rate = static_cast<float>(std::numbers::pi * 30.0);
    const ToolRun run = extract(
        framed({
            {.time = 20.0, .lap = 1, .speed = 60.0f, .yaw = 0.0f, .yaw_rate = 9.0f},
            {.time = 20.5, .lap = 1, .speed = 60.0f, .yaw = 3.0f, .yaw_rate = quarter_turn_rate},
            {.time = 21.0, .lap = 1, .speed = 60.0f, .yaw = 3.0f},
        }),
        "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The second row turns before it moves, so both later steps go along y and the track is 2 m
    // high with no width. The first row's rate of 9 must not count: it would turn the path by 0.15
    // rad and give it a width of about 0.3 m.
    EXPECT_EQ(run.err,
              "Extracting Lap 1: 12500ms (3 samples)\n"
              "Dead reckoning: track size 0.0m x 2.0m\n");
    EXPECT_NE(run.out.find(R"("x":0,"y":0,"yr":900})"), std::string::npos);
    // Positions are shares of the larger extent, so 1 m of 2 m is 50. The rate of 94.25 is stored
    // times 100 as 9425.
    EXPECT_NE(run.out.find(R"("x":0,"y":50,"yr":9425})"), std::string::npos);
    EXPECT_NE(run.out.find(R"("x":0,"y":100,"yr":0})"), std::string::npos);
}

TEST_F(Laps, SharesAreRoundedIndependentlyAndBrakingWins) {
    struct Case {
        int rows, braking, throttle;  // the first `braking` rows also have throttle
        std::string shares;
    };
    // Of 8 rows, the first brakes and the first four are on throttle. The shared row counts as
    // braking, which leaves three for throttle, and the rounded shares add up to 101. In the
    // second case all 29 throttle rows also brake, so throttle gets 0, and 171 of 200 rows coast:
    // 85.5 %, rounded to 86.
    const std::vector<Case> cases = {
        // 12.5, 37.5 and 50 % round to 13, 38 and 50.
        {8, 1, 4, R"("brakePct":13,"coastPct":50,"maxLatG":0.0,"maxLongG":0.0,"maxRpm":0,"maxSpeed":0.0,"throttlePct":38})"},
        // 14.5 % exactly, which dividing before multiplying would round down.
        {200, 29, 29, R"("brakePct":15,"coastPct":86,"maxLatG":0.0,"maxLongG":0.0,"maxRpm":0,"maxSpeed":0.0,"throttlePct":0})"},
    };
    for (const Case& c : cases) {
        std::vector<SampleRow> lap;
        for (int i = 0; i < c.rows; ++i) {
            // Rows are 0.05 s apart, so even the 200th, at 29.95 s, comes before the closing row
            // at 32.5 s and the lap still lasts 12.5 s.
            lap.push_back({.time = 20.0 + i * 0.05, .lap = 1, .brake = i < c.braking ? 0.8f : 0.0f,
                           .throttle = i < c.throttle ? 0.9f : 0.0f});
        }
        const ToolRun run = extract(framed(lap), "1");
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find(c.shares), std::string::npos) << run.out;
    }
}

TEST_F(Laps, SpeedSumIsAccumulatedInDouble) {
    // In float 1e8 + 1 is 1e8 and the average would come out 0.
    const ToolRun run = extract(framed({{.time = 20.0, .lap = 1, .speed = 1e8f},
                                        {.time = 21.0, .lap = 1, .speed = 1.0f},
                                        {.time = 22.0, .lap = 1, .speed = -1e8f}}),
                                "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(R"("summary":{"avgSpeed":0.33000001311302185,)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("maxSpeed":1e+08,)"), std::string::npos) << run.out;
}

TEST_F(Laps, DeadReckoningAccumulatesInDouble) {
    // Ten thousand kilometres out, then two 1.5 m steps: float spacing there
    // is 1 m, which would turn the 3 m into 4 m.
    const ToolRun run = extract(framed({{.time = 20.0, .lap = 1, .speed = 6e8f},
                                        {.time = 21.0, .lap = 1, .speed = 90.0f},
                                        {.time = 22.0, .lap = 1, .speed = 90.0f}}),
                                "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // This size is what tells double from float. Float would put the rows at 10000002 and 10000004
    // m, and the middle one would still come out at 50 % below.
    EXPECT_EQ(run.err,
              "Extracting Lap 1: 12500ms (3 samples)\n"
              "Dead reckoning: track size 3.0m x 0.0m\n");
    EXPECT_NE(run.out.find(R"("x":50,"y":0,)"), std::string::npos) << run.out;
}

TEST_F(Laps, NonFiniteValuesBecomeNullOrZero) {
    const float inf = std::numeric_limits<float>::infinity();
    // The second row has a NaN speed and brake and an infinite lateral acceleration. Comparisons
    // with NaN are false, so the row counts as neither braking nor throttle but as coasting, and
    // the largest speed stays at 30.
    const ToolRun run = extract(framed({
                                    {.time = 20.0, .lap = 1, .speed = 30.0f, .rpm = nan},
                                    {.time = 20.5, .lap = 1, .speed = nan, .brake = nan, .lat_accel = inf,
                                     .lat = std::numeric_limits<double>::quiet_NaN(), .lon = 5.0},
                                    {.time = 21.0, .lap = 1, .speed = 10.0f},
                                }),
                                "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // NaN leaves the largest values alone but poisons the speed sum.
    EXPECT_NE(run.out.find(R"("summary":{"avgSpeed":null,"brakePct":0,"coastPct":100,"maxLatG":null,)"
                           R"("maxLongG":0.0,"maxRpm":0,"maxSpeed":30.0,)"),
              std::string::npos)
        << run.out;
    // The same bad value ends up differently by field type: integers turn NaN into 0 and infinity
    // into the largest value, 32767, while floats become null because JSON has no such numbers.
    // The good longitude is kept: 5.0 * 100000 = 500000.
    EXPECT_NE(run.out.find(R"({"b":0,"d":0,"g":0,"la":32767,"ln":500000,"lo":0,"lt":0,"r":0,"s":null,)"),
              std::string::npos)
        << run.out;
    // A NaN latitude still counts as GPS (it is not 0) but never widens the bounds.
    EXPECT_NE(run.out.find(R"("gpsBounds":{"maxLat":null,"maxLon":5.0,"minLat":null,"minLon":5.0})"),
              std::string::npos)
        << run.out;
    // The bounds start at inf and -inf, and a comparison with NaN cannot move them. The progress
    // line prints those starting values, where the JSON line has null.
    EXPECT_NE(run.err.find("GPS bounds: lat inf to -inf, lon 5.000000 to 5.000000\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find(R"("r":0,"s":30.0,)"), std::string::npos) << run.out;
}

TEST_F(Laps, IntegerFieldsSaturate) {
    const ToolRun run = extract(
        framed({
            {.time = 20.0, .lap = 1, .pct = 5.0f, .brake = -50.0f, .throttle = 0.2f, .rpm = 40000.0f,
             .steer = -400.0f, .lat_accel = 1e10f, .long_accel = -1e6f, .yaw_rate = 1000.0f,
             .lat = 1e6, .lon = -1e6},
            {.time = 20.5, .lap = 1, .pct = 5.0f, .rpm = 3e9f},
        }),
        "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Sample fields are limited to 16 bits after scaling: a brake of -50 times 1000 is -50000 and
    // becomes -32768, and a fraction of 5 times 10000 becomes 32767. Coordinates have 32 bits, so
    // 1e6 times 100000 stops at 2147483647. The throttle of 0.2 fits and stays 200.
    EXPECT_NE(run.out.find(R"({"b":-32768,"d":32767,"g":0,"la":32767,"ln":-2147483648,"lo":-32768,)"
                           R"("lt":2147483647,"r":32767,"s":0.0,"st":-32768,"th":200,"ts":0,"yr":32767})"),
              std::string::npos)
        << run.out;
    // The summary's g values are floats and are not limited. 1e10 / 9.81 is shown as the nearest
    // float, hence the odd last digits.
    EXPECT_NE(run.out.find(R"("maxLatG":1019367936.0,"maxLongG":101936.796875,)"), std::string::npos)
        << run.out;
    // Bounds are written as read; a round million is shortest in exponent form.
    EXPECT_NE(run.out.find(R"("gpsBounds":{"maxLat":1e+06,"maxLon":-1e+06,"minLat":1e+06,"minLon":-1e+06})"),
              std::string::npos)
        << run.out;
    // The summary's engine speed has 32 bits, so it stops at a much higher value than the 32767 in
    // the samples.
    EXPECT_NE(run.out.find(R"("maxRpm":2147483647,)"), std::string::npos) << run.out;
}

TEST_F(Laps, GearIsTheFirstByteOfItsValue) {
    // 300 is 0x12C: the byte read is 0x2C.
    const ToolRun run = extract(framed({{.time = 20.0, .lap = 1, .gear = -1},
                                        {.time = 21.0, .lap = 1, .gear = 300}}),
                                "1");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // All four bytes of -1 are 0xFF, and one of them read as a signed byte is again -1.
    EXPECT_NE(run.out.find(R"("g":-1,)"), std::string::npos);
    // 0x2C is 44; the upper bytes of 300 are lost.
    EXPECT_NE(run.out.find(R"("g":44,)"), std::string::npos);
}

TEST_F(Laps, NotFoundListsPlausibleLapsOnly) {
    // Durations: lap 0 5 s, lap 1 exactly 10 s, lap 2 10.5 s, lap 3 599.5 s,
    // lap 4 exactly 600 s, lap 5 10.5 s; lap 6 is still open at the end.
    const auto rows = rows_at({{0.0, 0}, {5.0, 1}, {15.0, 2}, {25.5, 3}, {625.0, 4}, {1225.0, 5},
                               {1235.5, 6}, {1300.0, 6}});
    // A listed lap must last more than 10 s and less than 600 s, so laps of exactly either length
    // are missing.
    const std::string listing =
        "  Lap 2: 10.500s\n"
        "  Lap 3: 599.500s\n"
        "  Lap 5: 10.500s\n";
    // Too short, exactly on a limit, still open and not recorded at all lead to the same message,
    // so the tool does not say which applies.
    for (const std::string lap : {"1", "4", "6", "7", "0"}) {
        const ToolRun run = extract(rows, lap);
        EXPECT_EQ(run.err, "Lap " + lap + " not found or invalid. Available laps:\n" + listing);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exit_code, 1);
    }
    const ToolRun found = extract(rows, "3");
    EXPECT_EQ(found.exit_code, 0);
    // A single row is enough for a lap: the duration comes from where the next lap begins, not
    // from the lap's own last row.
    EXPECT_EQ(found.err.substr(0, found.err.find('\n')), "Extracting Lap 3: 599500ms (1 samples)");
}

TEST_F(Laps, FirstPlausibleOfRepeatedLapNumbersIsTaken) {
    // Lap 3 occurs three times: 5 s (too short), 12 s, then 14 s.
    const auto rows = rows_at({{0.0, 2}, {20.0, 3}, {25.0, 2}, {40.0, 3}, {41.0, 3},
                               {52.0, 2}, {70.0, 3}, {84.0, 4}});
    const ToolRun run = extract(rows, "3");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The 12 s lap covers the rows at 40 and 41 s and ends at 52 s. Taking the first occurrence
    // would find 5 s, and taking the longest or last one would give 14 s.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "Extracting Lap 3: 12000ms (2 samples)");
    EXPECT_NE(run.out.find(R"("lapNumber":3,"lapTimeMs":12000,"sampleCount":2,)"), std::string::npos);
}

TEST_F(Laps, FirstSegmentStartsAtSessionTimeZero) {
    // The recording starts at 100 s: lap 1 counts from 0.0 and its first
    // sample is 100 s into it.
    const ToolRun early = extract(rows_at({{100.0, 1}, {110.0, 1}, {130.0, 2}, {145.0, 3}}), "1");
    EXPECT_EQ(early.exit_code, 0) << early.err;
    // The lap ends when lap 2 begins at 130 s, and counting from 0.0 gives 130000 ms.
    EXPECT_NE(early.out.find(R"("lapTimeMs":130000,"sampleCount":2,)"), std::string::npos);
    EXPECT_NE(early.out.find(R"("ts":100000,)"), std::string::npos);

    // Starting late in a session makes the first segment implausibly long.
    const ToolRun late = extract(rows_at({{1000.0, 1}, {1030.0, 2}, {1045.0, 3}}), "1");
    // Lap 1 would last 1030 s, above the 600 s limit, so the request fails. Lap 2 counts from its
    // own first row: 1045 - 1030 = 15 s.
    EXPECT_EQ(late.err, "Lap 1 not found or invalid. Available laps:\n  Lap 2: 15.000s\n");
}

TEST_F(Laps, FractionWrapClosesLapsWithStrictThresholds) {
    // The fraction has to fall from above 0.9 to below 0.1 between two rows to cut a lap, even if
    // the lap number stays the same. At 31 s the number and the fraction change together, which
    // makes one cut, not two.
    const std::vector<SampleRow> rows = {
        {.time = 0.0, .lap = 5, .pct = 0.5f},
        {.time = 10.0, .lap = 5, .pct = 0.95f},
        {.time = 11.0, .lap = 5, .pct = 0.05f},   // wraps: lap 5 closes at 11 s
        {.time = 11.25, .lap = 6, .pct = 0.06f},  // one-row lap 5, dropped by the 10 s minimum
        {.time = 30.0, .lap = 6, .pct = 0.96f},
        {.time = 31.0, .lap = 7, .pct = 0.02f},
        {.time = 40.0, .lap = 7, .pct = 0.9f},
        {.time = 41.0, .lap = 7, .pct = 0.05f},  // 0.9 is not above 0.9
        {.time = 50.0, .lap = 7, .pct = 0.95f},
        {.time = 51.0, .lap = 7, .pct = 0.1f},  // 0.1 is not below 0.1
        {.time = 60.0, .lap = 8, .pct = 0.2f},
        {.time = 61.0, .lap = 8, .pct = 0.3f},
    };
    // Lap 99 does not occur, so the tool lists the laps it has cut and their lengths can be
    // checked together.
    const ToolRun run = extract(rows, "99");
    // Lap 6 runs from 11.25 to 31 s. Lap 7 runs from 31 to 60 s in one piece; a cut at 41 or 51 s
    // would shorten its 29 s.
    EXPECT_EQ(run.err,
              "Lap 99 not found or invalid. Available laps:\n"
              "  Lap 5: 11.000s\n"
              "  Lap 6: 19.750s\n"
              "  Lap 7: 29.000s\n");
}

TEST_F(Laps, WithoutLapChannelOnlyTheFractionCuts) {
    // The fraction wraps at 6 s and at 21 s. The first segment lasts 6 s and is too short, the
    // second lasts 15 s and holds the rows at 6 and 20 s, and the last one stays open.
    const std::vector<SampleRow> rows = {
        {.time = 0.0, .pct = 0.5f},  {.time = 5.0, .pct = 0.95f},  {.time = 6.0, .pct = 0.05f},
        {.time = 20.0, .pct = 0.95f}, {.time = 21.0, .pct = 0.05f}, {.time = 22.0, .pct = 0.5f},
    };
    // Without the channel the lap number reads as 0 in all rows, so lap 0 is the one to ask for.
    const ToolRun run = extract(rows, "0", {.omit = {"Lap"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(R"("lapNumber":0,"lapTimeMs":15000,"sampleCount":2,)"), std::string::npos);
}

TEST_F(Laps, MissingChannelsReadAsZero) {
    const auto lap = framed({{.time = 20.0, .lap = 1, .pct = 0.4f, .speed = 120.0f},
                             {.time = 21.0, .lap = 1, .pct = 0.6f, .speed = 120.0f}});
    // The rows carry a speed and fractions, but neither is written to the file.
    const ToolRun run = extract(lap, "1", {.omit = {"Speed", "LapDistPct"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // With a speed of zero the car does not move, so the tool warns and leaves "x" and "y" out of
    // the samples.
    EXPECT_EQ(run.err,
              "Extracting Lap 1: 12500ms (2 samples)\n"
              "Warning: Could not calculate dead reckoning positions (scale too small)\n");
    EXPECT_NE(run.out.find(R"({"b":0,"d":0,"g":0,"la":0,"lo":0,"r":0,"s":0.0,"st":0,"th":0,"ts":1000,"yr":0}]})"),
              std::string::npos)
        << run.out;
}

TEST_F(Laps, ChannelsAreFoundByDecodedNameFirstMatchFirst) {
    // A look-alike comes first, then a marked UTF-8 name with trailing white
    // space, then the plain name, which loses to the earlier match.
    zv::test::IbtWriter writer;
    // The rows are filled by the values add_channel returns instead of by name, because two of
    // these names read the same once decoded.
    const auto time = writer.add_channel({.name = "SessionTime", .type = zv::test::IbtType::Double});
    const auto lap = writer.add_channel({.name = "Lap", .type = zv::test::IbtType::Int});
    // Differs from the wanted name only in case, which is enough not to match.
    const auto decoy = writer.add_channel({.name = "speed"});
    // The bytes in front are the UTF-8 byte order mark and those behind are an em space. Both must
    // go before the name is compared.
    const auto marked = writer.add_channel({.name = "\xEF\xBB\xBFSpeed\xE2\x80\x83"});
    const auto plain = writer.add_channel({.name = "Speed"});
    // Lap 2 runs from 20 to 35 s, long enough to be accepted.
    const std::vector<std::pair<double, std::int32_t>> times = {{0.0, 1}, {20.0, 2}, {35.0, 3}};
    ASSERT_TRUE(writer
                    .write_file(dir_ / "names.ibt", times.size(),
                                [&](std::size_t i, zv::test::IbtRow& row) {
                                    row.set(time, times[i].first);
                                    row.set(lap, times[i].second);
                                    // Each candidate has its own value, so the speed in the output
                                    // tells which channel was read.
                                    row.set(decoy, 11.0);
                                    row.set(marked, 22.0);
                                    row.set(plain, 33.0);
                                })
                    .has_value());
    // Runs the tool directly, as the fixture's helper would write the usual channel list over
    // these names.
    const ToolRun run = run_tool({(dir_ / "names.ibt").string(), "2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(R"("s":22.0,)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zv::lap_extractor::test
