/*
 * Pins the edges of the JSON size and depth limits, the UTC timestamp and calendar date checks and
 * the row key order, using inputs just inside and just outside each rule.
 */
#include "telemetry/json_guards.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::telemetry {
namespace {

TEST(JsonGuards, EmbeddedValuesTimestampsDatesAndRowOrder) {
    // A string may hold 512 bytes but not 513, whether it sits inside an array or is itself a key.
    EXPECT_TRUE(check_json_value_limits(core::Json{{"k", std::string(512, 'a')}}));
    EXPECT_FALSE(check_json_value_limits(core::Json{{"k", core::Json::array({std::string(513, 'a')})}}));
    EXPECT_FALSE(check_json_value_limits(core::Json{{std::string(513, 'k'), 1}}));
    // The loop wraps the number in 33 arrays, which is too deep.
    core::Json deep = 1;
    for (int i = 0; i < 33; ++i) deep = core::Json::array({deep});
    EXPECT_FALSE(check_json_value_limits(deep));

    for (const char* good : {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00.1Z", "2024-02-29T23:59:59.123456Z"}) {
        EXPECT_TRUE(is_utc_timestamp(good)) << good;
    }
    for (const char* bad : {"2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00.1234567Z", "0000-01-01T10:00:00Z",
                            "2023-02-29T10:00:00Z", "2025-01-01 10:00:00Z", "2025-01-01T10:00:60Z",
                            "2025-01-01T10:00:00.Z"}) {
        EXPECT_FALSE(is_utc_timestamp(bad)) << bad;
    }
    EXPECT_TRUE(is_calendar_date("2024-02-29"));
    for (const char* bad : {"2023-02-29", "0000-01-01", "2024-1-05", "2024-13-01"}) EXPECT_FALSE(is_calendar_date(bad));

    // next_stint has the lowest id but the highest number, so it passes as ascending only if
    // number is compared before id.
    const RowKey one{.number = 1, .id = *core::parse_uuid("00000000-0000-4000-8000-000000000002")};
    const RowKey later_id{.number = 1, .id = *core::parse_uuid("00000000-0000-4000-8000-000000000003")};
    const RowKey next_stint{.number = 2, .id = *core::parse_uuid("00000000-0000-4000-8000-000000000001")};
    EXPECT_FALSE(key_not_ascending(std::nullopt, one));
    EXPECT_FALSE(key_not_ascending(one, later_id));
    EXPECT_FALSE(key_not_ascending(later_id, next_stint));
    // Equal keys count as not ascending, so a repeated row is refused.
    EXPECT_TRUE(key_not_ascending(one, one));
    EXPECT_TRUE(key_not_ascending(next_stint, one));
}

}  // namespace
}  // namespace zv::telemetry
