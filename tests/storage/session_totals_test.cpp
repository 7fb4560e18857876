// A session's end time, lap total and best lap following its laps.

#include "storage/sessions/session_totals.hpp"

#include "seeded_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::Cells;
using testing::SeededDatabase;

// The tests work on one session, "s", seeded with an end time. laps() replaces its laps, and
// totals() recounts them and reads the stored result back as text, so an expected value such as
// "2/89000" means two laps and a best of 89000 ms.
class SessionTotalsTest : public ::testing::Test {
protected:
    void SetUp() override { s.session("s", {{"ended_at", "2025-01-01T11:00:00+00:00"}}); }
    // Laps of session "s": (lap time, extra cells).
    void laps(const std::vector<std::pair<std::int64_t, Cells>>& list) {
        // The lap ids l0, l1 and so on repeat from case to case, and a lap left over from the last
        // case would enter the next count.
        s.exec("DELETE FROM laps");
        for (std::size_t i = 0; i < list.size(); ++i) {
            Cells cells = {{"lap_number", static_cast<std::int64_t>(i + 1)}, {"lap_time_ms", list[i].first}};
            s.lap(fmt::format("l{}", i), "s", testing::merged(cells, list[i].second));
        }
    }
    std::string totals() {
        EXPECT_EQ(recount_session_totals(s.db(), "s"), 1);
        // The COALESCE is needed because joining NULL with || makes the whole text NULL; a session
        // without a best lap then reads "0/none".
        return s.value<std::string>(
            "SELECT total_laps || '/' || COALESCE(best_lap_time_ms, 'none') FROM sessions WHERE id = 's'");
    }

    SeededDatabase s;
};

TEST_F(SessionTotalsTest, TheBestLapPrefersCleanCountedLapsAndTheOfficialTime) {
    const Cells dirty = {{"sim_clean", std::int64_t{0}}};
    const Cells clean = {{"sim_clean", std::int64_t{1}}};
    const Cells unmeasured = {{"sim_clean", nullptr}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, Cells>> laps;
        std::string expected;
    };
    // With dirty 89000 and unmeasured 95000 the best is 95000, since a NULL sim_clean ranks with
    // the clean laps. In the official time case the first lap competes with 92000 instead of its
    // own 88000, so the second lap's 91000 wins.
    const std::vector<Case> cases = {
        {"no laps", {}, "0/none"},
        {"only dirty laps give the best dirty lap", {{90'000, dirty}, {89'000, dirty}}, "2/89000"},
        {"an unmeasured lap competes as clean, even slower", {{89'000, dirty}, {95'000, unmeasured}}, "2/95000"},
        {"clean beats a faster dirty lap", {{80'000, dirty}, {90'000, clean}, {91'000, clean}}, "3/90000"},
        {"out and in laps count but never give the best",
         {{70'000, {{"is_out_lap", std::int64_t{1}}}}, {71'000, {{"is_in_lap", std::int64_t{1}}}}, {90'000, {}}},
         "3/90000"},
        {"an invalid lap counts but never gives the best", {{70'000, {{"is_valid", std::int64_t{0}}}}, {90'000, {}}},
         "2/90000"},
        {"a lap removed in the cloud counts nowhere", {{70'000, {{"is_synced", std::int64_t{2}}}}, {90'000, {}}},
         "1/90000"},
        {"the official time decides", {{88'000, {{"official_lap_time_ms", std::int64_t{92'000}}}}, {91'000, {}}},
         "2/91000"},
        {"only out laps: no best", {{70'000, {{"is_out_lap", std::int64_t{1}}}}}, "1/none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        laps(c.laps);
        EXPECT_EQ(totals(), c.expected);
    }
    // An unknown session gives a count of 0 here, while update_session_end reports it as a no_row
    // error.
    EXPECT_EQ(recount_session_totals(s.db(), "missing"), 0);
}

TEST_F(SessionTotalsTest, StoringAgainMovesTheEndAndQueuesTheUploadUnlessRemoved) {
    laps({{90'000, {}}, {85'000, {}}});
    s.exec("UPDATE sessions SET is_synced = 1");
    // Without a new end time the stored one stays. The call still sets is_synced from 1 back to 0,
    // and the totals read 2 laps and 85000 with no separate recount.
    ASSERT_EQ(update_session_end(s.db(), "s", std::nullopt), 1);
    EXPECT_EQ(s.value<std::string>("SELECT ended_at || '|' || is_synced || '|' || total_laps || '|' || "
                                   "best_lap_time_ms FROM sessions"),
              "2025-01-01T11:00:00+00:00|0|2|85000");

    // The end time is stored in UTC: 12:00:00.5 at offset -01:00 becomes 13:00:00.500+00:00.
    ASSERT_EQ(update_session_end(s.db(), "s", *core::parse_rfc3339("2025-01-01T12:00:00.5-01:00")), 1);
    EXPECT_EQ(s.value<std::string>("SELECT ended_at FROM sessions"), "2025-01-01T13:00:00.500+00:00");

    // The value 2 marks a session removed in the cloud; storing it again must not turn that back
    // into 0, which would queue it for upload.
    s.exec("UPDATE sessions SET is_synced = 2");
    ASSERT_EQ(update_session_end(s.db(), "s", std::nullopt), 1);
    EXPECT_EQ(s.value<std::int64_t>("SELECT is_synced FROM sessions"), 2);

    auto missing = update_session_end(s.db(), "missing", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().other_error()->kind, OtherErrorKind::no_row);
}

}  // namespace
}  // namespace zv::storage
