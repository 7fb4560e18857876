// Stored laps as the sync engine uploads them, parking, and the lap count.

#include "storage/uploads/lap_upload_rows.hpp"

#include "seeded_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using ::testing::HasSubstr;
using testing::Cells;
using test::LogCapture;
using testing::SeededDatabase;

// A summary with several fields off their defaults, so that a record that fell back to an empty
// summary cannot compare equal to it.
telemetry::LapSummary sample_summary() {
    telemetry::LapSummary m;
    m.avg_speed_kmh = 150.5F;
    m.max_speed_kmh = 280.0F;
    m.braking_zone_count = 1;
    m.incidents = 2;
    m.total_abs_activations = 4;
    m.anomaly_zone_indices = std::vector<std::uint32_t>{3};
    return m;
}

// The fields are filled by position: version, content hash, segment, first and last source
// position, then start and end in microseconds. A lap_start of 10 ends at 200. Callers that store
// several laps pass different starts to keep the chronologies distinct.
telemetry::DivuveddLapChronology sample_chronology(std::uint64_t lap_start = 10) {
    return {1, std::string(64, 'c'), 0, lap_start, lap_start + 190, 0, 3'000'000};
}

// lap() writes a row under session "s", and read() fetches it with the product's upload query and
// maps it with lap_from_row, so the tests cover the query and the mapping together. Each test gets
// a fresh fixture, and with it a new database helper and a lap counter at 0.
class LapUploadRowsTest : public ::testing::Test {
protected:
    void SetUp() override { s.session("s"); }

    // A lap written with the program's own text forms (and a stand-in sample
    // blob); `cells` override. Each lap gets its own chronology, which the
    // schema keeps unique per session.
    void lap(std::string_view id, const Cells& cells = {}) {
        telemetry::BrakingZone zone;
        zone.zone_number = 1;
        zone.max_brake = 0.9F;
        zone.tc_activation_pct = 1.5F;
        // Raised before use, so a test's first lap starts at 1000 and the next at 2000. Deleting
        // laps does not reset it.
        next_lap_start += 1000;
        // Later cells win over earlier ones. The caller's cells are merged last, so a test can
        // replace any default, the blob included, or set it to null.
        s.lap(id, "s",
              testing::merged({{"lap_number", std::int64_t{4}},
                               {"lap_time_ms", std::int64_t{91'500}},
                               {"is_valid", std::int64_t{1}},
                               {"is_out_lap", std::int64_t{0}},
                               {"is_in_lap", std::int64_t{1}},
                               {"fuel_used", 2.25},
                               {"summary", telemetry::lap_summary_to_text(sample_summary())},
                               {"braking_zones", telemetry::braking_zones_to_text({zone})},
                               {"sector_times", telemetry::sector_times_to_text({{{0, 30'000}, {1, 61'500}}})},
                               {"tire_data", telemetry::tire_snapshots_to_text({telemetry::TireSnapshot{
                                                 0.5F, {80, 81, 82, 90, 170, 0.9F}, {}, {}, {}}})},
                               {"created_at", "2025-01-01T10:05:00.125+00:00"},
                               {"track_coverage_pct", 0.995},
                               {"official_lap_time_ms", std::int64_t{91'499}},
                               {"sim_clean", std::int64_t{1}},
                               {"chronology_json",
                                telemetry::serialize_divuvedd_lap_chronology(sample_chronology(next_lap_start))}},
                              testing::merged({{"telemetry_blob", "stand-in"}}, cells)));
        // The cell is written as text, but the mapping wants a blob. The type check leaves a null
        // alone, which the case without a sample blob relies on.
        s.exec("UPDATE laps SET telemetry_blob = CAST(telemetry_blob AS BLOB) WHERE typeof(telemetry_blob) = 'text'");
    }

    // Expects the row to exist and leaves the statement on it, since lap_from_row reads its
    // columns from there. The clock supplies the time used when created_at cannot be parsed.
    Result<UploadLapRecord> read(std::string_view id) {
        row.emplace(*s.db().prepare(kUploadLapQuery));
        EXPECT_TRUE(row->bind(1, id));
        EXPECT_EQ(row->step(), true);
        return lap_from_row(*row, s.clock);
    }

    SeededDatabase s;
    // Declared after the database, so it is destroyed first and the statement never outlives its
    // connection. A further read() replaces it.
    std::optional<Statement> row;
    std::uint64_t next_lap_start = 0;
};

TEST_F(LapUploadRowsTest, AStoredLapMapsBackToItsRecord) {
    lap("l1");
    auto r = read("l1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, "l1");
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->lap_number, 4u);
    EXPECT_EQ(r->lap_time_ms, 91'500u);
    EXPECT_TRUE(r->is_valid);
    EXPECT_FALSE(r->is_out_lap);
    EXPECT_TRUE(r->is_in_lap);
    EXPECT_EQ(r->fuel_used, 2.25F);
    // The cast changed the column's type but kept the eight bytes of the text.
    EXPECT_EQ(r->telemetry_blob, (std::vector<std::uint8_t>{'s', 't', 'a', 'n', 'd', '-', 'i', 'n'}));
    EXPECT_EQ(r->summary, sample_summary());
    ASSERT_EQ(r->braking_zones.size(), 1u);
    EXPECT_EQ(r->braking_zones[0].tc_activation_pct, 1.5F);
    EXPECT_EQ(r->sector_times, (telemetry::LapSectorTimes{{{0, 30'000}, {1, 61'500}}}));
    ASSERT_TRUE(r->tire_data);
    EXPECT_EQ(r->tire_data->at(0).lf.pressure, 170.0F);
    // The row holds the offset +00:00 and this text a Z; both name the same instant.
    EXPECT_EQ(r->created_at, core::parse_rfc3339("2025-01-01T10:05:00.125Z"));
    EXPECT_EQ(r->track_coverage_pct, 0.995F);
    // One millisecond off lap_time_ms, so reading the wrong time column would show.
    EXPECT_EQ(r->official_lap_time_ms, 91'499u);
    EXPECT_EQ(r->sim_clean, true);
    // The first lap of a test starts at 1000, not at the helper's default of 10.
    EXPECT_EQ(r->chronology, sample_chronology(1000));
    EXPECT_FALSE(r->is_synced);
}

// 99.5 is divided by 100 to give 0.995, while the round trip above shows that a stored 0.995 is
// left as it is.
TEST_F(LapUploadRowsTest, CoverageAnOlderBuildStoredAsAPercentageReadsAsTheFraction) {
    lap("l1", {{"track_coverage_pct", 99.5}});
    auto r = read("l1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->track_coverage_pct, 0.995F);
}

TEST_F(LapUploadRowsTest, UnreadableTextsFallBackWithOneWarningNamingTheLap) {
    struct Case {
        const char* name;
        Cells cells;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"summary not JSON", {{"summary", "garbage"}}, "Failed to deserialize summary for lap x: "},
        {"summary an array", {{"summary", "[1]"}}, "Failed to deserialize summary for lap x: "},
        {"zones cut off", {{"braking_zones", R"([{"zoneNumber":1,"startDist)"}}, "Failed to deserialize braking_zones for lap x: "},
        {"sectors unreadable", {{"sector_times", R"({"sectors":7})"}}, "Failed to deserialize sector_times for lap x: "},
        {"tyres unreadable", {{"tire_data", "{}"}}, "Failed to deserialize tire_data for lap x: "},
        {"created_at not RFC 3339", {{"created_at", "2025-01-01 10:05:00"}}, "Failed to parse created_at for lap x: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the id "x", so the previous lap has to go first.
        s.exec("DELETE FROM laps");
        lap("x", c.cells);
        // Created after the lap is written, so that the line count covers the read alone.
        LogCapture log;
        auto r = read("x");
        ASSERT_TRUE(r) << r.error().text();
        const std::string lines = log.text();
        EXPECT_THAT(lines, HasSubstr("warning zarnel_divuved::storage::laps: " + c.warning));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    }
    // The fallbacks themselves.
    s.exec("DELETE FROM laps");
    // All five texts are broken in one row, which shows that one fallback does not prevent the
    // next.
    lap("x", {{"summary", "garbage"}, {"braking_zones", "[{"}, {"sector_times", "1"}, {"tire_data", "1"},
              {"created_at", "soon"}});
    auto r = read("x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, telemetry::LapSummary{});
    EXPECT_TRUE(r->braking_zones.empty());
    EXPECT_EQ(r->sector_times, std::nullopt);
    EXPECT_EQ(r->tire_data, std::nullopt);
    // The fallback time comes from the clock that read() passes in, so it can be compared exactly.
    EXPECT_EQ(r->created_at, s.clock.wall_now());
}

// Counterpart to the fallbacks: these rows give an error and no record. A summary that is not JSON
// falls back to the default, but a JSON object with a null member is refused, and so is a
// chronology of the wrong version or shape. A null in a required column is a wrong type, and a
// negative lap number is out of range for its unsigned field.
TEST_F(LapUploadRowsTest, RowsThatCannotBeTrustedAreRefused) {
    struct Case {
        const char* name;
        Cells cells;
        OtherErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"summary with a null member", {{"summary", R"({"avgSpeedKmh":null})"}}, OtherErrorKind::invalid_data},
        {"chronology of version 2",
         {{"chronology_json", R"({"chronologyVersion":2,"sourceContentSha256":")" + std::string(64, 'c') +
                                  R"(","sourceSegment":0,"sourceLapStart":1,"sourceLapEnd":2,"sourceStartUs":0,)"
                                  R"("sourceEndUs":5})"}},
         OtherErrorKind::invalid_data},
        {"chronology of another shape", {{"chronology_json", R"({"a":1})"}}, OtherErrorKind::invalid_data},
        {"no sample blob", {{"telemetry_blob", nullptr}}, OtherErrorKind::wrong_column_type},
        {"negative lap number", {{"lap_number", std::int64_t{-1}}}, OtherErrorKind::out_of_range},
        {"validity unknown", {{"is_valid", nullptr}}, OtherErrorKind::wrong_column_type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.exec("DELETE FROM laps");
        lap("x", c.cells);
        auto r = read("x");
        ASSERT_FALSE(r);
        // The pointer is null for errors of another sort, so it is checked before its kind is
        // read.
        ASSERT_NE(r.error().other_error(), nullptr);
        EXPECT_EQ(r.error().other_error()->kind, c.kind);
    }
}

TEST_F(LapUploadRowsTest, ParkingSetsAWaitingLapAsideWithoutRaisingItsErrors) {
    // Starts with a null error count and an old rejection, so the check below can see parking set
    // the count to 0 and clear the rejection.
    lap("waiting", {{"sync_error_count", nullptr}, {"sync_rejected", "old"}});
    lap("uploaded", {{"is_synced", std::int64_t{1}}});
    lap("forever");
    ASSERT_TRUE(park_lap_upload(s.db(), "waiting", 300));
    ASSERT_TRUE(park_lap_upload(s.db(), "uploaded", 300));
    // An id that matches no lap is a success that changes nothing, not an error.
    ASSERT_TRUE(park_lap_upload(s.db(), "missing", 300));
    ASSERT_TRUE(park_lap_upload(s.db(), "forever", UINT64_MAX));
    // Allows up to two seconds to pass between parking the lap and reading the clock again.
    EXPECT_EQ(s.value<std::int64_t>("SELECT parked_until - CAST(strftime('%s','now') AS INTEGER) BETWEEN 298 AND 300 "
                                    "AND sync_error_count = 0 AND sync_rejected IS NULL FROM laps WHERE id = 'waiting'"),
              1);
    EXPECT_EQ(s.value<std::int64_t>("SELECT parked_until IS NULL FROM laps WHERE id = 'uploaded'"), 1);
    // However long, the park stays an integer that later reads take.
    EXPECT_EQ(s.value<std::string>("SELECT typeof(parked_until) FROM laps WHERE id = 'forever'"), "integer");
    // The lower bound shows that a huge duration is capped high and does not wrap round to a small
    // or negative time.
    EXPECT_GE(s.value<std::int64_t>("SELECT parked_until FROM laps WHERE id = 'forever'"), (std::int64_t{1} << 62) - 1);
    // This duration fits a signed 64-bit integer by itself, but adding the current Unix time would
    // pass the maximum. The limit must therefore hold for the sum, not just for the argument.
    ASSERT_TRUE(park_lap_upload(s.db(), "forever", (std::uint64_t{1} << 63) - 100));
    EXPECT_EQ(s.value<std::string>("SELECT typeof(parked_until) FROM laps WHERE id = 'forever'"), "integer");
}

// Laps with is_synced 2 are left out of the count. The uploaded lap "c" and the lap "d", stored
// without a value for that column, both count, which gives 2 of the 4 rows.
TEST_F(LapUploadRowsTest, LapsRemovedInTheCloudAreNotCounted) {
    lap("a", {{"is_synced", std::int64_t{2}}});
    lap("b", {{"is_synced", std::int64_t{2}}});
    EXPECT_EQ(count_laps_not_deleted(s.db()), 0u);
    lap("c", {{"is_synced", std::int64_t{1}}});
    lap("d");
    EXPECT_EQ(count_laps_not_deleted(s.db()), 2u);
}

}  // namespace
}  // namespace zv::storage
