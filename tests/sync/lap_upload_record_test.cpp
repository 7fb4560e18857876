// The lap registration body built from stored lap rows, compared byte for
// byte with bodies written out by hand.

#include "sync/uploads/lap_upload_record.hpp"

#include "storage/open.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/braking_zone.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zv::sync {
namespace {

// Pins down the JSON text that lap_upload_body produces, including key order and the spelling of
// numbers. In the first two tests a lap passes through the database: StoredLaps::lap writes a row,
// read loads it with the storage query and lap_from_row, and the body built from that record is
// compared with text written by hand. The last test sets the record's fields directly and checks
// only how the body ends. The StoredLaps constructor inserts the session that the lap rows name,
// so it has to succeed before a lap is added.
constexpr std::string_view kSession = "0b6f6c2e-8d4a-4b5e-9a51-3c1f2f7d9e10";
constexpr std::string_view kFullLap = "7d3c2a91-52e4-4f0b-8a6d-1e9b0c4f5a27";
constexpr std::string_view kBareLap = "e2a4c6b8-1d3f-4a5b-9c7d-0f2e4a6c8b1d";
constexpr std::string_view kUser = "9c1d7e44-0a3b-4c2d-8e5f-6a7b8c9d0e1f";

// A failed open or insert throws, which GoogleTest reports as a failed test, so no body is
// compared against a half-filled database.
struct StoredLaps {
    StoredLaps() {
        auto opened = test::open_fresh_database(dir.path());
        if (!opened) throw std::runtime_error(opened.error().text());
        database.emplace(std::move(*opened));
        auto lock = database->lock();
        must(lock->execute("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) "
                           "VALUES (?1, 'Track', 'Car', 'Practice', '2025-03-01T10:00:00+00:00', "
                           "'2025-03-01T11:00:00+00:00')",
                           kSession));
    }

    static void must(const storage::Result<int>& done) {
        if (!done) throw std::runtime_error(done.error().text());
    }

    // The pack fills ?4 to ?12 in this order: summary, braking zones, fuel, sector times, tyre
    // data, coverage, official time, sim_clean, chronology. A call therefore passes nine values,
    // with nullptr for an absent one. The other columns are fixed, which is why the expected
    // bodies share 91500 ms, valid, not an out lap, but an in lap.
    template <class... Optional>
    void lap(std::string_view id, std::int64_t number, const Optional&... columns) {
        auto lock = database->lock();
        must(lock->execute(
            "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, "
            "telemetry_blob, created_at, summary, braking_zones, fuel_used, sector_times, tire_data, "
            "track_coverage_pct, official_lap_time_ms, sim_clean, chronology_json) "
            "VALUES (?1, ?2, ?3, 91500, 1, 0, 1, X'1f8b', '2025-03-01T10:05:00+00:00', ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12)",
            id, kSession, number, columns...));
    }

    LapUploadRecord read(std::string_view id) {
        auto lock = database->lock();
        // Declared after the lock, so the statement is destroyed first, while the lock is still
        // held.
        auto row = lock->prepare(storage::kUploadLapQuery);
        EXPECT_TRUE(row && row->bind(1, id) && row->step().value_or(false));
        auto lap = storage::lap_from_row(*row);
        if (!lap) throw std::runtime_error(lap.error().text());
        return std::move(*lap);
    }

    // Members are destroyed in reverse order: the database goes before the folder its file lives
    // in. Swapping the two would remove the folder under an open database.
    test::TempDir dir;
    std::optional<storage::LocalDatabase> database;
};

// Mixes floats that binary holds exactly (0.25, 85.5) with ones it does not: 0.3F widened to
// double prints as 0.30000001192092896. Fields left alone show their defaults in the expected
// text, zero for the plain numbers and null for tcActivationPct.
telemetry::BrakingZone phased_zone() {
    telemetry::BrakingZone zone;
    zone.zone_number = 1;
    zone.start_dist_pct = 0.25F;
    zone.end_dist_pct = 0.3F;
    zone.max_brake = 0.9F;
    zone.entry_speed = 85.5F;
    zone.gear_at_entry = -1;
    zone.classification = "corner";
    // Filled by position as attack, trail, rotation, exit, each with start, end and milliseconds.
    // The body sorts the names, so exit comes second there although it is last here.
    zone.phases = telemetry::BrakingZonePhases{
        {0.25F, 0.26F, 120}, {0.26F, 0.28F, 300}, {0.28F, 0.29F, 150}, {0.29F, 0.3F, 90}};
    return zone;
}

TEST(LapUploadBody, AStoredLapWithEveryPartComesOutInTheBackendsKeyOrderAndNumberForms) {
    StoredLaps s;
    telemetry::LapSummary summary;
    summary.avg_speed_kmh = 150.5F;
    summary.max_lat_g = 0.1F;
    summary.incidents = 2;
    summary.total_abs_activations = 4;
    // By position: left, middle, right and carcass temperature, then pressure and wear. The
    // expected text lists pressure first because nested keys are sorted.
    const telemetry::TireCornerData wheel{85.5F, 80.0F, 81.0F, 90.0F, 0.1F, 0.9F};
    s.lap(kFullLap, 3, telemetry::lap_summary_to_text(summary), telemetry::braking_zones_to_text({phased_zone()}),
          0.1, telemetry::sector_times_to_text({{{0, 30'000}, {1, 61'500}}}),
          telemetry::tire_snapshots_to_text({{0.5F, wheel, wheel, wheel, wheel}}),
          150.0,  // neither a fraction nor an older build's percentage: clamped to 1
          std::int64_t{3'599'999}, std::int64_t{1},
          std::string(R"({"chronologyVersion":1,"sourceContentSha256":")") + std::string(64, 'a') +
              R"(","sourceSegment":2,"sourceLapStart":100,"sourceLapEnd":290,"sourceStartUs":0,"sourceEndUs":3000000})");

    const std::string wheel_json =
        R"({"pressure":0.10000000149011612,"tempCarcass":90.0,"tempL":85.5,"tempM":80.0,"tempR":81.0,"wearAvg":0.8999999761581421})";
    // Top-level keys have a fixed order that is not alphabetical, with chronology first when
    // present. Nested objects are sorted, except chronology, which keeps the order of its stored
    // text. Number forms differ too: the top-level fuel_used is the short 0.1, while a nested 0.1F
    // is written as 0.10000000149011612. The telemetry blob itself has no key here; only its URL
    // is sent.
    const std::string expected =
        R"({"chronology":{"chronologyVersion":1,"sourceContentSha256":")" + std::string(64, 'a') +
        R"(","sourceSegment":2,"sourceLapStart":100,"sourceLapEnd":290,"sourceStartUs":0,"sourceEndUs":3000000},)"
        R"("user_id":"9c1d7e44-0a3b-4c2d-8e5f-6a7b8c9d0e1f","session_id":"0b6f6c2e-8d4a-4b5e-9a51-3c1f2f7d9e10",)"
        R"("client_id":"7d3c2a91-52e4-4f0b-8a6d-1e9b0c4f5a27","lap_number":3,"lap_time_ms":91500,)"
        R"("is_valid":true,"is_out_lap":false,"is_in_lap":true,"fuel_used":0.1,)"
        R"("summary":{"avgBrakePressure":0.0,"avgSpeedKmh":150.5,"brakeTimePct":0.0,"brakingZoneCount":0,)"
        R"("coastTimePct":0.0,"incidents":2,"maxBrakePressure":0.0,"maxLatG":0.10000000149011612,"maxLongG":0.0,)"
        R"("maxSpeedKmh":0.0,"minSpeedKmh":0.0,"offTracks":0,"throttleTimePct":0.0,"totalAbsActivations":4},)"
        R"("braking_zones":[{"absActivationPct":0.0,"avgInitialBrake":0.0,"avgTrailBrake":0.0,)"
        R"("classification":"corner","decelRateAvg":0.0,"decelRatePeak":0.0,"duration":0.0,)"
        R"("endDistPct":0.30000001192092896,"entrySpeed":85.5,"exitSpeed":0.0,"gearAtEntry":-1,"gearAtExit":0,)"
        R"("gearChanges":0,"initialBrakeDistPct":0.0,"maxBrake":0.8999999761581421,"minSpeed":0.0,)"
        R"("mrpBrake":0.0,"mrpDistPct":0.0,"mrpSpeed":0.0,"mrpThrottle":0.0,"mrpYawRate":0.0,)"
        R"("peakBrakeDistPct":0.0,"peakLatG":0.0,"peakLongG":0.0,"peakSteering":0.0,)"
        R"("phases":{"attack":{"durationMs":120,"endDistPct":0.25999999046325684,"startDistPct":0.25},)"
        R"("exit":{"durationMs":90,"endDistPct":0.30000001192092896,"startDistPct":0.28999999165534973},)"
        R"("rotation":{"durationMs":150,"endDistPct":0.28999999165534973,"startDistPct":0.2800000011920929},)"
        R"("trail":{"durationMs":300,"endDistPct":0.2800000011920929,"startDistPct":0.25999999046325684}},)"
        R"("startDistPct":0.25,"steeringAtMrp":0.0,"tcActivationPct":null,"trailBrakeDistPct":0.0,"zoneNumber":1}],)"
        R"("sector_times":{"sectors":[{"sectorNum":0,"timeMs":30000},{"sectorNum":1,"timeMs":61500}]},)"
        R"("tire_data":[{"lapDistPct":0.5,"lf":)" + wheel_json + R"(,"lr":)" + wheel_json + R"(,"rf":)" +
        wheel_json + R"(,"rr":)" + wheel_json + R"(}],)"
        R"("telemetry_url":"https://objects.test/laps/7d3c2a91.bin.gz",)"
        R"("track_coverage_pct":1.0,"official_lap_time_ms":3599999,"sim_clean":true})";
    EXPECT_EQ(lap_upload_body(s.read(kFullLap), kUser, "https://objects.test/laps/7d3c2a91.bin.gz"), expected);
}

TEST(LapUploadBody, ABareLapStartsWithTheUserAndLeavesEveryAbsentPartOut) {
    StoredLaps s;
    // Unreadable zones and tyres read as none and no tyres; an empty tyre list is still sent.
    s.lap(kBareLap, 1, telemetry::lap_summary_to_text({}), std::string("null"), nullptr, nullptr, std::string("[]"),
          -0.1, std::int64_t{3'600'000}, nullptr, nullptr);
    // Absent values drop their key instead of sending null: fuel, sector times, sim_clean,
    // chronology, the URL and totalAbsActivations. Coverage of -0.1 is raised to 0.0, and the
    // official time of 3600000 ms is dropped because it is a full hour.
    const std::string expected =
        R"({"user_id":"9c1d7e44-0a3b-4c2d-8e5f-6a7b8c9d0e1f","session_id":"0b6f6c2e-8d4a-4b5e-9a51-3c1f2f7d9e10",)"
        R"("client_id":"e2a4c6b8-1d3f-4a5b-9c7d-0f2e4a6c8b1d","lap_number":1,"lap_time_ms":91500,)"
        R"("is_valid":true,"is_out_lap":false,"is_in_lap":true,)"
        R"("summary":{"avgBrakePressure":0.0,"avgSpeedKmh":0.0,"brakeTimePct":0.0,"brakingZoneCount":0,)"
        R"("coastTimePct":0.0,"incidents":0,"maxBrakePressure":0.0,"maxLatG":0.0,"maxLongG":0.0,)"
        R"("maxSpeedKmh":0.0,"minSpeedKmh":0.0,"offTracks":0,"throttleTimePct":0.0},)"
        R"("braking_zones":[],"tire_data":[],"track_coverage_pct":0.0})";
    EXPECT_EQ(lap_upload_body(s.read(kBareLap), kUser, std::nullopt), expected);

    // A second row in the same database, so it takes another id and lap number. Its tyre text is
    // an object instead of a list, which counts as no tyres, unlike the empty list above.
    s.lap(kFullLap, 2, telemetry::lap_summary_to_text({}), std::string("[]"), nullptr, nullptr, std::string("{}"),
          nullptr, nullptr, nullptr, nullptr);
    const std::string body = lap_upload_body(s.read(kFullLap), kUser, std::nullopt);
    // braking_zones is followed in the key order by sector times, tyres, URL, coverage, official
    // time and sim_clean, so this ending shows that all six were left out.
    EXPECT_TRUE(body.ends_with(R"("braking_zones":[]})")) << body;
}

TEST(LapUploadBody, CoverageIsClampedAndAnOfficialTimeIsSentOnlyUnderAnHour) {
    // Official times from 1 to 3599999 ms are sent; 0 and 3600000 mark the two edges where the key
    // disappears. Coverage is clamped to 0..1, so 1.2 becomes 1.0. NaN survives the clamp and is
    // written as null, whereas a missing coverage has no key at all.
    const struct {
        std::optional<float> coverage;
        std::optional<std::uint32_t> official;
        const char* tail;
    } cases[] = {
        {0.1F, 1, R"("track_coverage_pct":0.1,"official_lap_time_ms":1})"},
        {1.2F, 0, R"("track_coverage_pct":1.0})"},
        {-0.1F, 3'600'000, R"("track_coverage_pct":0.0})"},
        {std::numeric_limits<float>::quiet_NaN(), 3'599'999,
         R"("track_coverage_pct":null,"official_lap_time_ms":3599999})"},
        {std::nullopt, std::nullopt, R"("braking_zones":[]})"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps the other optional parts empty, so nothing follows
        // the coverage and official time in the body.
        LapUploadRecord lap;
        lap.track_coverage_pct = c.coverage;
        lap.official_lap_time_ms = c.official;
        const std::string body = lap_upload_body(lap, kUser, std::nullopt);
        EXPECT_TRUE(body.ends_with(c.tail)) << body;
    }
}

}  // namespace
}  // namespace zv::sync
