// Mapping session rows to the session record: the history select and the
// full select, with their fallbacks for unusable stored values.

#include "storage/sessions/session_record.hpp"

#include "seeded_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::SeededDatabase;

class SessionRecordTest : public ::testing::Test {
protected:
    // Only binds the id and leaves the stepping to map_session_row, which advances the cursor
    // itself. Hence the two layers of the result: an error, or an optional that is empty when
    // there is no row.
    Result<std::optional<SessionRecord>> history_row(std::string_view id) {
        cursor.emplace(*s.db().prepare("SELECT " + std::string(kSessionHistoryColumns) + " FROM sessions WHERE id = ?1"));
        EXPECT_TRUE(cursor->bind(1, id));
        return map_session_row(*cursor, s.clock);
    }
    // Unlike the history mapping, map_full_session_row reads the row the cursor already stands on,
    // so step() must come first and must report a row.
    Result<SessionRecord> full_row(std::string_view id) {
        cursor.emplace(*s.db().prepare("SELECT " + std::string(kFullSessionColumns) + " FROM sessions WHERE id = ?1"));
        EXPECT_TRUE(cursor->bind(1, id));
        EXPECT_EQ(cursor->step(), true);
        return map_full_session_row(*cursor, s.clock);
    }

    SeededDatabase s;
    // Kept as a member so that a test can go on stepping after the mapping. It is declared after
    // the database and so is destroyed before it, which lets the statement finish while its
    // connection is still open.
    std::optional<Statement> cursor;
};

TEST_F(SessionRecordTest, AHistoryRowFillsEveryField) {
    // The values are chosen to expose narrowing and lost signs: the subsession id of 5000000000
    // does not fit in 32 bits and the car id is negative. The end time of 12:30:00.250 at +02:00
    // must come back as 10:30:00.25 UTC.
    s.session("s1", {{"track_config", "GP"},          {"track_id", std::int64_t{7}},
                     {"track_length_km", 5.5},       {"car_id", std::int64_t{-3}},
                     {"subsession_id", std::int64_t{5'000'000'000}},
                     {"ended_at", "2025-01-01T12:30:00.250+02:00"},
                     {"total_laps", std::int64_t{12}}, {"best_lap_time_ms", std::int64_t{91'234}},
                     {"is_synced", std::int64_t{1}}, {"irating", std::int64_t{2500}},
                     {"precipitation", 0.25},        {"sim", "lmu"},
                     {"race_event_id", "r"},          {"engineer_enabled", std::int64_t{1}}});
    auto row = history_row("s1");
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().text());
    const SessionRecord& r = **row;
    EXPECT_EQ(r.track_config, "GP");
    EXPECT_EQ(r.track_id, 7);
    // 5.5, like the 0.25 further down, is exact in binary, so comparing after the conversion from
    // double to float needs no tolerance.
    EXPECT_EQ(r.track_length_km, 5.5F);
    EXPECT_EQ(r.car_id, -3);
    EXPECT_EQ(r.subsession_id, 5'000'000'000);
    // This row sets neither started_at nor created_at, so both expected times come from the seeded
    // defaults.
    EXPECT_EQ(r.started_at, core::parse_rfc3339("2025-01-01T10:00:00Z"));
    EXPECT_EQ(r.ended_at, core::parse_rfc3339("2025-01-01T10:30:00.25Z"));
    EXPECT_EQ(r.created_at, core::parse_rfc3339("2025-01-01T11:00:00Z"));
    EXPECT_EQ(r.total_laps, 12u);
    EXPECT_EQ(r.best_lap_time_ms, 91'234u);
    EXPECT_TRUE(r.uploaded);
    EXPECT_EQ(r.irating, 2500);
    EXPECT_EQ(r.precipitation, 0.25F);
    EXPECT_EQ(r.sim, "lmu");
    // Not in the history select.
    EXPECT_EQ(r.race_event_id, std::nullopt);
    // The row does store 1 here and "r" as its race link. The record shows its defaults because
    // the history select does not fetch those columns.
    EXPECT_FALSE(r.engineer_enabled);
    EXPECT_FALSE(cursor->step().value());  // the single row was consumed
}

// Each time has its own fallback: an unreadable start becomes the earliest time, an unreadable end
// counts as not set, and an unreadable creation time becomes the clock's current time. One damaged
// value must not hide the session from the history.
TEST_F(SessionRecordTest, UnusableTimesAndSimFallBackWithoutFailingTheRow) {
    s.session("s1", {{"started_at", "yesterday"}, {"ended_at", ""}, {"created_at", "soon"}});
    // Well formed but impossible, since there is no month 13; it must be treated like unreadable
    // text.
    s.session("s2", {{"ended_at", "2025-13-01T00:00:00Z"}});
    s.exec("UPDATE sessions SET sim = x'00' WHERE id = 's1'");  // a blob: not readable as text
    auto r1 = history_row("s1");
    ASSERT_TRUE(r1 && *r1) << (r1 ? "" : r1.error().text());
    EXPECT_EQ((*r1)->started_at, kEarliestTime);
    EXPECT_EQ((*r1)->ended_at, std::nullopt);
    EXPECT_EQ((*r1)->created_at, s.clock.wall_now());
    EXPECT_EQ((*r1)->sim, "iracing");
    auto r2 = history_row("s2");
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ((*r2)->ended_at, std::nullopt);
}

// Numbers get no fallback, unlike times and sim. A lap count of -1 has no unsigned value, and 1 <<
// 40 is too large for the track id, so both are out of range. NULL and text are the wrong type,
// and "12a" is not read as 12.
TEST_F(SessionRecordTest, ColumnsOfTheWrongTypeOrRangeFailTheRow) {
    struct Case {
        const char* column;
        testing::Cell value;
        OtherErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"total_laps", std::int64_t{-1}, OtherErrorKind::out_of_range},
        {"track_id", std::int64_t{1} << 40, OtherErrorKind::out_of_range},
        {"total_laps", nullptr, OtherErrorKind::wrong_column_type},
        {"is_synced", "yes", OtherErrorKind::wrong_column_type},
        {"car_id", "12a", OtherErrorKind::wrong_column_type},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // All cases share one database, so each row needs an id of its own.
        const std::string id = fmt::format("s{}", n++);
        s.session(id, {{c.column, c.value}});
        auto row = history_row(id);
        ASSERT_FALSE(row);
        // other_error() returns a pointer that can be null for other sorts of error, so it is
        // checked before the kind is read.
        ASSERT_NE(row.error().other_error(), nullptr);
        EXPECT_EQ(row.error().other_error()->kind, c.kind);
    }
}

TEST_F(SessionRecordTest, TheFullRowCarriesTheRaceLinkAndNeverReadsAsUploaded) {
    // The creation date is 30 February, which does not exist, so the clock's time is expected in
    // its place. The sync state of 2 must not read as uploaded.
    s.session("s1", {{"is_synced", std::int64_t{2}},
                     {"race_event_id", "race-1"},
                     {"practice_type", "fp2"},
                     {"phases_json", "[]"},
                     {"engineer_enabled", std::int64_t{1}},
                     {"created_at", "2025-02-30T00:00:00Z"}});
    s.session("s2", {{"engineer_enabled", nullptr}});
    auto r1 = full_row("s1");
    ASSERT_TRUE(r1) << r1.error().text();
    EXPECT_FALSE(r1->uploaded);
    // From here on, the columns the history select leaves out must carry the stored values.
    EXPECT_EQ(r1->race_event_id, "race-1");
    EXPECT_EQ(r1->practice_type, "fp2");
    EXPECT_EQ(r1->phases_json, "[]");
    EXPECT_TRUE(r1->engineer_enabled);
    EXPECT_EQ(r1->created_at, s.clock.wall_now());
    auto r2 = full_row("s2");
    ASSERT_TRUE(r2);
    // A NULL flag reads as off, whereas a NULL total_laps in the history mapping fails the row.
    EXPECT_FALSE(r2->engineer_enabled);
    EXPECT_EQ(r2->started_at, core::parse_rfc3339("2025-01-01T10:00:00Z"));
}

}  // namespace
}  // namespace zv::storage
