// A stored session's live laps and its corner rows: removed laps not
// counted, straights and corners decoded with their own speeds in km/h, and
// rows that do not read or break the corner rule giving nothing.

#include "storage/sessions/session_corner_rows.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zv::storage::session_corner_rows_test {
namespace {

using storage::testing::SeededDatabase;

// Only is_synced 2 marks a lap as removed; NULL, 0 and 1 all count as live. So s-1 owns four laps
// and counts three, while the only lap of s-2 is removed and gives 0. The NULL lap matters because
// in SQL a bare is_synced <> 2 is NULL for it and would drop it.
TEST(SessionCornerRows, LiveLapsLeaveOutRemovedOnes) {
    SeededDatabase s;
    s.session("s-1");
    s.session("s-2");
    s.lap("l-1", "s-1", {{"is_synced", nullptr}});
    s.lap("l-2", "s-1", {{"is_synced", std::int64_t{0}}});
    s.lap("l-3", "s-1", {{"is_synced", std::int64_t{1}}});
    s.lap("l-4", "s-1", {{"is_synced", std::int64_t{2}}});
    s.lap("l-5", "s-2", {{"is_synced", std::int64_t{2}}});
    EXPECT_EQ(count_live_session_laps(s.db(), "s-1"), 3);
    EXPECT_EQ(count_live_session_laps(s.db(), "s-2"), 0);
    // An unknown session counts as 0 and is not an error.
    EXPECT_EQ(count_live_session_laps(s.db(), "none"), 0);
}

// One row of the corner statement's columns, given as SQL literals.
struct CornerCells {
    // Text cells carry their own SQL quotes, so a test can put NULL, a number or text into any
    // column.
    std::string id = "'c-1'";
    std::string index = "3";
    std::string type = "'left'";
    std::string start = "0.25";
    std::string end = "0.3";
    // Stored speeds are in metres per second; the decoder multiplies them by 3.6.
    std::string entry = "50.0";
    std::string apex = "20.0";
    std::string exit = "30.0";
    std::string lateral = "2.5";
    std::string corrections = "4";
    std::string zone = "1";
};

// Decodes rows made from literals instead of stored ones, so a cell can hold a type or value that
// the table need not accept.
class SessionCornerRowDecoding : public ::testing::Test {
protected:
    std::optional<telemetry::HistoricalCornerDto> decode(const CornerCells& c) {
        // The order must follow the decoder, which reads by position. The closing 0 fills a
        // twelfth column that no case varies.
        const std::string sql = "SELECT " + c.id + "," + c.index + "," + c.type + "," + c.start + "," + c.end + "," +
                                c.entry + "," + c.apex + "," + c.exit + "," + c.lateral + "," + c.corrections + "," +
                                c.zone + ",0";
        auto row = s.db().prepare(sql);
        EXPECT_TRUE(row) << sql;
        // EXPECT_TRUE does not stop the test, so this return keeps a failed prepare from being
        // dereferenced.
        if (!row) return std::nullopt;
        auto stepped = row->step();
        EXPECT_TRUE(stepped && *stepped);
        return decode_session_corner_row(*row);
    }
    bool straight(const std::string& type_literal) {
        auto row = s.db().prepare("SELECT " + type_literal);
        EXPECT_TRUE(row && row->step());
        // The whole read result is passed on, so a column that fails to read reaches the function
        // as an error.
        return is_straight_corner_type(row->get<std::string>(0));
    }

    SeededDatabase s;
};

TEST_F(SessionCornerRowDecoding, CornersKeepThreeSpeedsAndStraightsTheirTopSpeed) {
    auto corner = decode({});
    ASSERT_TRUE(corner);
    EXPECT_EQ(corner->row_id, "c-1");
    EXPECT_EQ(corner->corner_index, 3);
    EXPECT_EQ(corner->corner_type, "left");
    EXPECT_DOUBLE_EQ(corner->start_fraction, 0.25);
    EXPECT_DOUBLE_EQ(corner->end_fraction, 0.3);
    // 50 m/s × 3.6 is 180 km/h; likewise 20 gives 72 and 30 gives 108.
    EXPECT_DOUBLE_EQ(*corner->entry_speed_kmh, 180.0);
    EXPECT_DOUBLE_EQ(*corner->apex_speed_kmh, 72.0);
    EXPECT_DOUBLE_EQ(*corner->exit_speed_kmh, 108.0);
    EXPECT_FALSE(corner->max_speed_kmh);
    EXPECT_DOUBLE_EQ(*corner->max_lateral_g, 2.5);  // unscaled
    EXPECT_EQ(corner->steering_corrections, 4);
    EXPECT_EQ(corner->braking_zone_index, 1);

    // A straight reads its top speed from the entry column, and the apex and exit cells are
    // dropped although they hold 20.0 and 30.0.
    auto straight = decode({.type = "'straight'"});
    ASSERT_TRUE(straight);
    EXPECT_DOUBLE_EQ(*straight->max_speed_kmh, 180.0);
    EXPECT_FALSE(straight->entry_speed_kmh || straight->apex_speed_kmh || straight->exit_speed_kmh);

    auto no_exit = decode({.exit = "NULL", .lateral = "NULL", .corrections = "NULL", .zone = "NULL"});
    ASSERT_TRUE(no_exit);
    EXPECT_FALSE(no_exit->exit_speed_kmh);
    EXPECT_DOUBLE_EQ(*no_exit->entry_speed_kmh, 180.0);
    EXPECT_DOUBLE_EQ(*no_exit->apex_speed_kmh, 72.0);
    EXPECT_FALSE(no_exit->max_lateral_g || no_exit->steering_corrections || no_exit->braking_zone_index);

    auto capital = decode({.type = "'Straight'"});
    ASSERT_TRUE(capital);
    EXPECT_TRUE(capital->entry_speed_kmh);
    EXPECT_FALSE(capital->max_speed_kmh);
}

// Each case spoils one property of an otherwise valid row, so a failure points at one rule.
// 4294967296 is 2^32 and would become 0 if cut to 32 bits; 300 m/s is 1080 km/h.
TEST_F(SessionCornerRowDecoding, RowsThatDoNotReadOrBreakTheRuleGiveNothing) {
    const struct {
        const char* name;
        CornerCells cells;
    } cases[] = {
        {"NULL id", {.id = "NULL"}},
        {"NULL type", {.type = "NULL"}},
        {"type not text", {.type = "7"}},
        {"speed as text", {.apex = "'fast'"}},
        {"index past 32 bits", {.index = "4294967296"}},
        {"fractions reversed", {.start = "0.3", .end = "0.25"}},
        {"speed over 1000 km/h", {.entry = "300.0"}},
        {"empty id", {.id = "''"}},
        {"negative braking zone", {.zone = "-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.cells));
    }
}

TEST_F(SessionCornerRowDecoding, OnlyTheExactWordIsAStraight) {
    EXPECT_TRUE(straight("'straight'"));
    EXPECT_FALSE(straight("'Straight'"));
    // The text is not trimmed before it is compared.
    EXPECT_FALSE(straight("'straight '"));
    EXPECT_FALSE(straight("NULL"));  // a read error is no straight
    EXPECT_FALSE(straight("1"));
}

}  // namespace
}  // namespace zv::storage::session_corner_rows_test
