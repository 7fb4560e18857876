/*
 * Checks how rows describing laps from several sessions are read from JSON and written back. One
 * full row is the base of nearly every test: it is read as an object, stripped to its bare values
 * for the array form, blanked with nulls, or damaged in one place. Reading covers a whole list, so
 * a single bad row refuses all of it, and the tests match part of the resulting message.
 */
#include "history/cross_session_lap.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::history {
namespace {

using core::Json;

constexpr const char* kLapId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A full row in key order, every optional value set.
Json full_row() {
    // The order of the 21 keys matters: the array form is read by position, and the round trip
    // expects the same order back. The derived lap time is 0 on purpose, to show that zero is a
    // value and not an absent one.
    return Json{
        {"lapId", kLapId},
        {"sessionId", kSessionId},
        {"lapNumber", 3},
        {"derivedLapTimeMs", 0},
        {"officialLapTimeMs", 91234},
        {"measurementValid", true},
        {"simClean", false},
        {"createdAt", "2026-12-01T10:00:00Z"},
        {"carName", "Car"},
        {"carClass", "GT3"},
        {"sessionType", "Practice"},
        {"sessionDate", "2026-12-01"},
        {"airTempC", 21},
        {"trackTempC", 30.5},
        {"skies", "Clear"},
        {"irating", 2500},
        {"licenseString", "A 4.99"},
        {"fuelUsed", 2.25},
        {"fuelAtStart", 60},
        {"tireWearAvg", 0.125},
        {"sectorTimes", Json::array({30.1, 31.2, 29.9})},
    };
}

// Drops the keys and keeps the values in row order, which is the order the array form expects.
Json as_values(const Json& row) {
    Json values = Json::array();
    for (const auto& [key, value] : row.items()) values.push_back(value);
    return values;
}

// A list that is accepted gives "read", which contains none of the expected messages, so a bad row
// let through fails its check.
std::string error_of(const Json& list) {
    auto read = read_cross_session_laps(list);
    return read ? "read" : read.error().message;
}

TEST(CrossSessionLap, ReadsAFullRowAndWritesItBack) {
    const Json row = full_row();
    auto laps = read_cross_session_laps(Json::array({row}));
    ASSERT_TRUE(laps) << laps.error().message;
    ASSERT_EQ(laps->size(), 1u);
    const CrossSessionLap& lap = laps->front();
    EXPECT_EQ(lap.lap_id.to_string(), kLapId);
    EXPECT_EQ(lap.session_id.to_string(), kSessionId);
    EXPECT_EQ(lap.lap_number, 3u);
    // Holds only if the optional is set; an empty one does not equal zero.
    EXPECT_EQ(lap.derived_lap_time_ms, 0u);
    EXPECT_EQ(lap.official_lap_time_ms, 91234u);
    EXPECT_EQ(lap.measurement_valid, true);
    EXPECT_EQ(lap.sim_clean, false);
    EXPECT_EQ(lap.car_class, "GT3");
    // The row holds the integer 21, which a floating-point field accepts.
    EXPECT_EQ(lap.air_temp_c, 21.0);
    EXPECT_EQ(lap.track_temp_c, 30.5);
    EXPECT_EQ(lap.irating, 2500u);
    EXPECT_EQ(lap.license_string, "A 4.99");
    EXPECT_EQ(lap.fuel_at_start, 60.0);
    EXPECT_EQ(lap.tire_wear_avg, 0.125);
    EXPECT_EQ(lap.sector_times, Json::array({30.1, 31.2, 29.9}));

    // Written back with the same keys in the same order and equal values.
    const Json written = cross_session_lap_value(lap);
    // The loop below steps through the original row in parallel, so unequal sizes must stop the
    // test before that iterator could run past the end.
    ASSERT_EQ(written.size(), row.size());
    auto expected = row.items().begin();
    for (const auto& [key, value] : written.items()) {
        EXPECT_EQ(key, expected.key());
        EXPECT_EQ(value, expected.value()) << key;
        ++expected;
    }
}

TEST(CrossSessionLap, ArrayFormReadsLikeTheObjectForm) {
    auto from_object = read_cross_session_laps(Json::array({full_row()}));
    auto from_values = read_cross_session_laps(Json::array({as_values(full_row())}));
    ASSERT_TRUE(from_object && from_values);
    EXPECT_EQ(*from_object, *from_values);
}

TEST(CrossSessionLap, NullReadsAsAbsent) {
    Json row = full_row();
    for (auto& [key, value] : row.items()) {
        // The two ids are left alone because they are not optional: a null lapId is refused in the
        // table further down.
        if (key != "lapId" && key != "sessionId") value = nullptr;
    }
    auto laps = read_cross_session_laps(Json::array({row, as_values(row)}));
    ASSERT_TRUE(laps) << laps.error().message;
    for (const auto& lap : *laps) {
        // Each operand tests whether the optional is set, not its value, so a false or a zero that
        // was present would be caught too.
        EXPECT_FALSE(lap.lap_number || lap.derived_lap_time_ms || lap.measurement_valid || lap.car_name ||
                     lap.air_temp_c || lap.irating || lap.tire_wear_avg || lap.sector_times);
    }
}

TEST(CrossSessionLap, EmptyListReads) {
    auto laps = read_cross_session_laps(Json::array());
    ASSERT_TRUE(laps);
    EXPECT_TRUE(laps->empty());
}

TEST(CrossSessionLap, RefusesTheWholeListOnTheFirstBadElement) {
    // Every call starts from a fresh full row, so a case differs from a valid one in a single key.
    const auto with = [](const char* key, Json value) {
        Json row = full_row();
        row[key] = std::move(value);
        return row;
    };
    const auto without = [](const char* key) {
        Json row = full_row();
        row.erase(key);
        return row;
    };
    Json short_values = as_values(full_row());
    short_values.erase(short_values.size() - 1);
    Json long_values = as_values(full_row());
    long_values.push_back(1);
    Json unknown_key = full_row();
    unknown_key["somethingNew"] = 1;

    struct Case {
        const char* what;
        Json element;
        const char* message;
    };
    // A nullable key still has to be present, as the missing sectorTimes and carName show.
    // 4,294,967,296 is 2^32, one more than a u32 holds. The id cases change one digit of a valid
    // id: the first of the third group, 4, becomes version 0 or 9, and the first of the fourth, 9,
    // becomes c, which is another variant.
    const Case cases[] = {
        {"no sectorTimes key", without("sectorTimes"), "missing field `sectorTimes`"},
        {"no carName key", without("carName"), "missing field `carName`"},
        {"unknown key", unknown_key, "unknown field `somethingNew`"},
        {"negative lap number", with("lapNumber", -3), "expected u32"},
        {"lap number above 32 bits", with("lapNumber", 4'294'967'296), "expected u32"},
        {"negative lap time", with("derivedLapTimeMs", -1), "invalid value: integer `-1`, expected u64"},
        {"float lap time", with("officialLapTimeMs", 1.5), "invalid type: floating point `1.5`, expected u64"},
        {"null lap id", with("lapId", nullptr), "invalid type: null, expected a string"},
        {"upper-case lap id", with("lapId", "0F8FAD5B-D9CB-469F-A165-70867728950E"),
         "invalid value: string \"0F8FAD5B-D9CB-469F-A165-70867728950E\", expected a canonical RFC 4122 UUID"},
        {"version 0", with("sessionId", "7c9e6679-7425-00de-944b-e07fc1f90ae7"), "expected a canonical RFC 4122 UUID"},
        {"version 9", with("sessionId", "7c9e6679-7425-90de-944b-e07fc1f90ae7"), "expected a canonical RFC 4122 UUID"},
        {"other variant", with("sessionId", "7c9e6679-7425-40de-c44b-e07fc1f90ae7"),
         "expected a canonical RFC 4122 UUID"},
        {"nil id", with("lapId", "00000000-0000-0000-0000-000000000000"), "expected a canonical RFC 4122 UUID"},
        {"text temperature", with("airTempC", "warm"), "invalid type: string \"warm\", expected"},
        {"element of the wrong kind", Json("lap"), "invalid type: string \"lap\", expected struct CrossSessionLap"},
        {"20 values", short_values, "invalid length 20, expected struct CrossSessionLap with 21 elements"},
        {"22 values", long_values, "invalid length 22, expected struct CrossSessionLap with 21 elements"},
    };
    for (const auto& c : cases) {
        // A good row comes first, so the error shows that one bad element refuses the list even
        // after a row that reads well.
        const std::string message = error_of(Json::array({full_row(), c.element}));
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }
    // The outer value must itself be a list; an empty object is not taken for an empty one.
    EXPECT_NE(error_of(Json::object()).find("invalid type: map"), std::string::npos);
}

}  // namespace
}  // namespace zv::history
