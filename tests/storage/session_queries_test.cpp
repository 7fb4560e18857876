// History pages, start times, race links and race facts.

#include "test_accounts.hpp"
#include "storage/sessions/session_queries.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using testing::SeededDatabase;

using testing::kAlice;

// Every test starts from the same six sessions, since the fixture and its database are built anew
// for each one. Three have no owner, "c" is alice's and "d" is bob's. "gone" has the newest start
// time, so if its sync state of 2 did not hide it, it would lead the unfiltered pages.
class SessionQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Newest first: b2 and b1 share a start time and come out by id, descending.
        s.session("a", {{"started_at", "2025-01-01T08:00:00+00:00"}});
        s.session("b1", {{"started_at", "2025-01-02T08:00:00+00:00"}, {"is_synced", std::int64_t{1}}});
        s.session("b2", {{"started_at", "2025-01-02T08:00:00+00:00"}});
        s.session("c", {{"started_at", "2025-01-03T08:00:00+00:00"}, {"owner_user_id", "alice"},
                        {"owner_environment", "prod"}});
        s.session("d", {{"started_at", "2025-01-04T08:00:00+00:00"}, {"owner_user_id", "bob"},
                        {"owner_environment", "prod"}});
        s.session("gone", {{"started_at", "2025-01-05T08:00:00+00:00"}, {"is_synced", std::int64_t{2}}});
    }

    // Turns either outcome into one string, ids in page order or the error text after "error: ",
    // so that a single expected field in the case table covers both.
    std::string page(const SessionHistoryRequest& request) {
        auto rows = session_history_page(s.db(), request, s.clock);
        if (!rows) return "error: " + rows.error().text();
        std::string ids;
        for (const auto& r : *rows) ids += (ids.empty() ? "" : ",") + r.id;
        return ids;
    }

    SeededDatabase s;
};

TEST_F(SessionQueriesTest, HistoryPagesFilterByOwnerPendingAndIds) {
    struct Case {
        const char* name;
        SessionHistoryRequest request;
        std::string expected;
    };
    // Starts from a default request and lets the case change it, so each row of the table shows
    // only what differs. The defaults are no account and the owner filter switched on.
    auto with = [](auto fill) {
        SessionHistoryRequest r;
        fill(r);
        return r;
    };
    using R = SessionHistoryRequest;
    // Without the owner filter the full order is d,c,b2,b1,a, so offset 1 and limit 2 give c,b2.
    // Listed ids come back in that same order and not as requested, "gone" stays hidden even when
    // named, and unknown ids are skipped. An empty list selects nothing, which is different from
    // leaving the list unset.
    const std::vector<Case> cases = {
        {"signed out: sessions of no account", R{}, "b2,b1,a"},
        {"signed in: the account's sessions", with([](R& r) { r.scope = kAlice; }), "c"},
        {"owner filter off: every account", with([](R& r) { r.owner_filter = false, r.scope = kAlice; }),
         "d,c,b2,b1,a"},
        {"pending only skips uploaded", with([](R& r) { r.pending_only = true; }), "b2,a"},
        {"paged", with([](R& r) { r.limit = 2, r.offset = 1, r.owner_filter = false; }), "c,b2"},
        {"listed ids", with([](R& r) { r.ids = {{"a", "d", "gone", "nothing"}}, r.owner_filter = false; }), "d,a"},
        {"an empty id list", with([](R& r) { r.ids = std::vector<std::string>{}, r.owner_filter = false; }), ""},
        {"largest page", with([](R& r) { r.limit = 1000, r.owner_filter = false; }), "d,c,b2,b1,a"},
        {"page too large", with([](R& r) { r.limit = 1001; }), "error: History limit must be between 1 and 1000"},
        {"empty page size", with([](R& r) { r.limit = 0; }), "error: History limit must be between 1 and 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page(c.request), c.expected);
    }
    // Called directly because page() keeps only the text, while callers may depend on the error's
    // kind.
    auto refused = session_history_page(s.db(), with([](R& r) { r.limit = 0; }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().other_error()->kind, OtherErrorKind::invalid_parameter);
}

TEST_F(SessionQueriesTest, StartTimesReadBackOrFallBack) {
    s.session("odd", {{"started_at", "not a time"}});
    EXPECT_EQ(session_started_at(s.db(), "a").value(), core::parse_rfc3339("2025-01-01T08:00:00Z"));
    // An unreadable start time becomes the earliest time, so the session still sorts; only a
    // missing row gives no value. The two must stay distinguishable.
    EXPECT_EQ(session_started_at(s.db(), "odd").value(), kEarliestTime);
    EXPECT_EQ(session_started_at(s.db(), "missing").value(), std::nullopt);
}

TEST_F(SessionQueriesTest, RaceLinksAreSetAndClearedWithoutTouchingTheSyncState) {
    // The result is the number of rows changed, which is how a caller learns that the session
    // exists: an unknown id gives 0 and no error.
    EXPECT_EQ(set_session_race_link(s.db(), "b1", "race-7", "fp1"), 1);
    // The text reads as "race-7", "fp1" and then "1", the sync state from SetUp. Linking must not
    // turn an uploaded session back into a pending one.
    EXPECT_EQ(s.value<std::string>("SELECT race_event_id || practice_type || is_synced FROM sessions WHERE id = 'b1'"),
              "race-7fp11");
    // Passing no value clears the stored link; it does not mean "leave as it is".
    EXPECT_EQ(set_session_race_link(s.db(), "b1", std::nullopt, std::nullopt), 1);
    EXPECT_EQ(s.value<std::int64_t>("SELECT race_event_id IS NULL AND practice_type IS NULL FROM sessions "
                                    "WHERE id = 'b1'"),
              1);
    EXPECT_EQ(set_session_race_link(s.db(), "missing", "race-7", std::nullopt), 0);
}

TEST_F(SessionQueriesTest, RaceFactsKeepOneRowPerSessionWithTheLatestFacts) {
    // Absent facts are accepted as success but write no row, so callers can pass on whatever they
    // have.
    ASSERT_TRUE(upsert_session_race_facts(s.db(), "a", std::nullopt, s.clock));
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM session_race_facts"), 0);
    ASSERT_TRUE(upsert_session_race_facts(s.db(), "a", R"({"laps":1})", s.clock));
    // The clock moves between the two writes, so the timestamp ending in 01.500 proves that the
    // second write renewed updated_at as well as the facts.
    s.clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(upsert_session_race_facts(s.db(), "a", R"({"laps":2})", s.clock));
    EXPECT_EQ(s.value<std::string>("SELECT facts_json || ' ' || updated_at FROM session_race_facts"),
              R"({"laps":2} 2025-01-01T00:00:01.500+00:00)");
    EXPECT_EQ(s.value<std::int64_t>("SELECT COUNT(*) FROM session_race_facts"), 1);
    // Text that is not JSON is refused before it can replace the facts already stored.
    EXPECT_FALSE(upsert_session_race_facts(s.db(), "a", "not json", s.clock));
}

}  // namespace
}  // namespace zv::storage
