// Preparing one processed lap: the exact blob, sample order and limits, the
// dead-reckoned outline, track-map placement and the analysis texts.

#include "storage/recordings/lap_preparation.hpp"

#include "core/gzip.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <regex>

namespace zv::storage {
namespace {

using testing::hex;
using testing::sample;

// Unpacks the blob with the product's own size limit as the bound. A failure is recorded without
// stopping the test and gives an empty string, so the caller's comparison fails too instead of
// reading a missing result.
std::string decoded(const PreparedLap& lap) {
    auto bytes = core::gzip_decompress(lap.blob.gzip, kMaxDecodedBlobBytes);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Runs prepare_lap and unwraps its result. On a refusal it records the error text and hands back
// an empty PreparedLap, so tests that expect a refusal call prepare_lap directly.
PreparedLap prepared(const telemetry::ProcessedLap& lap, const telemetry::TrackMapPlacement& map = {},
                     double rate = 60.0) {
    auto result = prepare_lap(lap, map, rate);
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    return result ? std::move(*result) : PreparedLap{};
}

// Every value of `key` in the blob's objects, in order.
std::vector<std::string> values_of(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    // The quotes around the key keep "s" from matching "ts" or "sx". A null counts as a value, so
    // an empty result means that the key is absent, not that it is null.
    const std::regex pattern("\"" + key + "\":(-?[0-9.e+]+|null)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// The lone sample's time of 512.25 is written as 0 because times count from the lap's first
// sample, and its speed of 33.456 is rounded to 33.46.
TEST(LapPreparation, OneSampleLapIsTheGoldenBlob) {
    telemetry::ProcessedLap lap;
    lap.lap_number = 3;
    lap.samples = {sample(512.25, 33.456F)};
    const PreparedLap p = prepared(lap);
    EXPECT_EQ(decoded(p), R"([{"v":2,"ts":0,"s":33.46,"d":0,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0,"x":0,"y":0}])");
    // Pins the compressed bytes themselves: another compression setting could keep the decoded
    // text and still fail here.
    EXPECT_EQ(hex(p.blob.gzip),
              "1f8b08000000000000ff8bae562a53b232d2512a2956b232d0510292c6c67a26663a4a29607e12982cc900534560321da2b0"
              "044ce52442a87c305501262b81646d2c0036df60ff5a000000");
    EXPECT_EQ(p.blob.compressed_sha256, "cd08de6de7eb3a92001c97b56c5a95fa51d80e2d28852e83157a584055f4a478");
    EXPECT_EQ(p.blob.decoded_sha256, "970c155c40e0fd1f3bee032fea0a0492fcf0688f8ac8015a7ac24c457ef47ae7");
    EXPECT_EQ(p.lap_number, 3U);
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(p.id.size(), 36U);
}

// The limit is inclusive: a lap of exactly kMaxBlobSamples is accepted and one more sample refuses
// it. The error carries the lap number, the field, the actual count and the limit.
TEST(LapPreparation, SampleLimit) {
    telemetry::ProcessedLap lap;
    lap.lap_number = 7;
    lap.samples.assign(kMaxBlobSamples, sample(0.0, 10.0F));
    EXPECT_TRUE(prepare_lap(lap, {}, 60.0));

    lap.samples.push_back(sample(0.0, 10.0F));
    auto refused = prepare_lap(lap, {}, 60.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ProcessedSessionError{LapTooLarge{7, "samples", 100001, 100000}}));
    EXPECT_EQ(refused.error().text(), "LAP_TOO_LARGE: lap 7 exceeds the local telemetry limit (samples 100001 > 100000)");
}

// Calls encode_lap_samples directly, so the refusal is seen to come from the text stage, with no
// gzip step involved. At about 270 bytes each, 100000 samples make some 27 million bytes.
TEST(LapPreparation, DecodedTextLimitComesBeforeCompression) {
    // Every channel present with its widest value: about 270 bytes a sample.
    telemetry::LapSample wide = sample(0.0, -123456.78F, -1.0F);
    wide.latitude = -2000.0F;
    wide.longitude = -2000.0F;
    wide.clutch = 9.0F;
    wide.yaw_rate = wide.yaw = wide.pitch = wide.roll = -40.0F;
    wide.vert_accel = wide.lat_accel = wide.long_accel = wide.steering_angle = -40.0F;
    wide.gear = -100;
    wide.abs_active = wide.on_track = wide.lap_valid = true;
    wide.fuel_level = 1e6F;
    telemetry::ProcessedLap lap;
    lap.lap_number = 2;
    // Exactly the permitted number of samples, so the count check passes and only the byte limit
    // can refuse the lap.
    lap.samples.assign(kMaxBlobSamples, wide);
    telemetry::TrackMapPlacement map;
    // The lowest 16-bit value takes six characters, which makes both map coordinates as wide as
    // they can be.
    map.from_path = [](double) { return telemetry::TrackMapPoint{-32768, -32768}; };
    auto text = encode_lap_samples(lap, map, 60.0);
    ASSERT_FALSE(text);
    // Gives null if the error holds another alternative, so the pointer is asserted before its
    // fields are read.
    const auto* too_large = std::get_if<LapTooLarge>(&text.error().detail);
    ASSERT_NE(too_large, nullptr);
    EXPECT_EQ(too_large->field, "decoded_bytes");
    EXPECT_GT(too_large->actual, kMaxDecodedBlobBytes);
    EXPECT_EQ(too_large->limit, kMaxDecodedBlobBytes);
}

// A lap without samples is still prepared: the blob holds an empty array and the corner row is
// built all the same. Missing braking zones become an empty array, while missing sector times and
// tyre data stay unset.
TEST(LapPreparation, LapWithoutSamples) {
    telemetry::ProcessedLap lap;
    lap.corners.push_back(telemetry::LapCorner{});
    const PreparedLap p = prepared(lap);
    EXPECT_EQ(decoded(p), "[]");
    EXPECT_EQ(p.blob.gzip, *gzip_bytes("[]"));
    EXPECT_EQ(p.braking_zones_json, "[]");
    EXPECT_EQ(p.summary_json.front(), '{');
    EXPECT_FALSE(p.sector_times_json);
    EXPECT_FALSE(p.tire_data_json);
    EXPECT_EQ(p.corner_rows.size(), 1U);
}

TEST(LapPreparation, SamplesAreStoredInTimeOrder) {
    telemetry::ProcessedLap lap;
    // Two samples share a time: they keep their input order (speeds 2 then 3).
    lap.samples = {sample(11.0, 1.0F), sample(10.5, 2.0F), sample(10.5, 3.0F), sample(12.0, 4.0F)};
    const std::string text = decoded(prepared(lap));
    // The earliest time, 10.5, becomes 0, so 11.0 is 500 ms and 12.0 is 1500 ms. The sort has to
    // be stable, or the two samples at 0 could swap their speeds.
    EXPECT_EQ(values_of(text, "ts"), (std::vector<std::string>{"0", "0", "500", "1500"}));
    EXPECT_EQ(values_of(text, "s"), (std::vector<std::string>{"2.0", "3.0", "1.0", "4.0"}));
}

TEST(LapPreparation, DeadReckonedOutline) {
    telemetry::ProcessedLap lap;
    // At 60 m/s and 60 Hz each step covers 1 m. The 10 m path is scaled to a length of 100, which
    // gives steps of 10.
    for (int i = 0; i < 11; ++i) lap.samples.push_back(sample(i / 60.0, 60.0F));
    const std::string text = decoded(prepared(lap));
    EXPECT_EQ(values_of(text, "x"),
              (std::vector<std::string>{"0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}));
    // The path has no extent on this axis, and the values must come out as plain zeros.
    EXPECT_EQ(values_of(text, "y"), std::vector<std::string>(11, "0"));

    // A rate of 0 integrates at 60 Hz.
    EXPECT_EQ(prepared(lap, {}, 0.0).blob, prepared(lap, {}, 60.0).blob);

    // A quarter turn: the outline keeps its proportions on the longer axis.
    telemetry::ProcessedLap turn;
    for (int i = 0; i < 4; ++i) {
        telemetry::LapSample s = sample(i, 10.0F);
        // At a rate of 1 Hz, this yaw rate held for one sample turns the heading by 90 degrees.
        s.yaw_rate = i == 2 ? static_cast<float>(std::numbers::pi / 2) : 0.0F;
        turn.samples.push_back(s);
    }
    // Each step is 10 m and the turn applies before the third sample moves, so the points are
    // (0,0), (10,0), (10,10) and (10,20). The longer axis, 20 m, maps to 100, and the same factor
    // of 5 turns x = 10 into 50.
    const std::string turned = decoded(prepared(turn, {}, 1.0));
    EXPECT_EQ(values_of(turned, "x"), (std::vector<std::string>{"0", "50", "50", "50"}));
    EXPECT_EQ(values_of(turned, "y"), (std::vector<std::string>{"0", "0", "50", "100"}));
}

TEST(LapPreparation, TrackMapPlacement) {
    telemetry::ProcessedLap lap;
    telemetry::LapSample with_fix = sample(0.0, 1.0F, 0.25F);
    with_fix.latitude = 47.5F;
    with_fix.longitude = 8.25F;
    telemetry::LapSample equator = with_fix;
    equator.session_time = 1.0;
    // Only the latitude is zero; the longitude stays 8.25. One zero coordinate is thus enough to
    // count as no fix in the GPS case below.
    equator.latitude = 0.0F;
    lap.samples = {with_fix, equator};

    std::vector<double> fractions;
    telemetry::TrackMapPlacement path;
    // Records each fraction it is given, so the test can check the calls as well as the result:
    // 0.25 gives 250. Both samples are placed, since a path does not depend on the GPS fix.
    path.from_path = [&fractions](double f) {
        fractions.push_back(f);
        return telemetry::TrackMapPoint{static_cast<std::int16_t>(f * 1000), -7};
    };
    std::string text = decoded(prepared(lap, path));
    EXPECT_EQ(values_of(text, "sx"), (std::vector<std::string>{"250", "250"}));
    EXPECT_EQ(values_of(text, "sy"), (std::vector<std::string>{"-7", "-7"}));
    EXPECT_EQ(fractions, (std::vector<double>{0.25, 0.25}));

    // Without a path the GPS calibration places only samples with a fix off 0.
    telemetry::TrackMapPlacement gps;
    gps.from_gps = [](double lat, double lon) {
        // The casts cut off the fraction: 47.5 becomes 47 and 8.25 becomes 8.
        return std::optional(telemetry::TrackMapPoint{static_cast<std::int16_t>(lat), static_cast<std::int16_t>(lon)});
    };
    text = decoded(prepared(lap, gps));
    EXPECT_EQ(values_of(text, "sx"), (std::vector<std::string>{"47"}));
    EXPECT_EQ(values_of(text, "sy"), (std::vector<std::string>{"8"}));

    // A calibration that cannot place a fix leaves the sample without a position.
    telemetry::TrackMapPlacement no_fix;
    no_fix.from_gps = [](double, double) { return std::optional<telemetry::TrackMapPoint>(); };
    EXPECT_TRUE(values_of(decoded(prepared(lap, no_fix)), "sx").empty());
}

TEST(LapPreparation, AnalysisTexts) {
    telemetry::ProcessedLap lap;
    lap.lap_number = 4;
    lap.lap_time_ms = 61'110;
    lap.is_valid = true;
    lap.samples = {sample(0.0, 1.0F)};
    lap.sector_times = telemetry::LapSectorTimes{{{1, 31234}, {2, 29876}}};
    telemetry::TireSnapshot tyres;
    tyres.lap_dist_pct = 0.5F;
    // The other tyres keep their defaults, so finding 180.5 under "rf" shows that the corners of
    // the car are not mixed up.
    tyres.rf.pressure = 180.5F;
    lap.tire_snapshots = std::vector{tyres};
    lap.braking_zones.emplace_back().zone_number = 1;
    lap.facts.fuel_used = 2.5F;
    lap.facts.is_out_lap = true;

    const PreparedLap p = prepared(lap);
    EXPECT_EQ(p.sector_times_json, R"({"sectors":[{"sectorNum":1,"timeMs":31234},{"sectorNum":2,"timeMs":29876}]})");
    ASSERT_TRUE(p.tire_data_json);
    EXPECT_TRUE(p.tire_data_json->starts_with(R"([{"lapDistPct":0.5,"lf":{"tempL":0.0,)")) << *p.tire_data_json;
    EXPECT_NE(p.tire_data_json->find(R"("rf":{"tempL":0.0,"tempM":0.0,"tempR":0.0,"tempCarcass":0.0,"pressure":180.5,)"),
              std::string::npos);
    // Compared with the telemetry writers' own output, so this checks that preparation uses those
    // forms, not what the forms look like.
    EXPECT_EQ(p.braking_zones_json, telemetry::braking_zones_to_text(lap.braking_zones));
    EXPECT_EQ(p.summary_json, telemetry::lap_summary_to_text(lap.summary));
    EXPECT_EQ(p.lap_facts, lap.facts);
    EXPECT_EQ(p.lap_time_ms, 61'110U);
    EXPECT_TRUE(p.is_valid);
    EXPECT_NE(prepared(lap).id, p.id) << "every preparation draws a new lap id";
}

}  // namespace
}  // namespace zv::storage
