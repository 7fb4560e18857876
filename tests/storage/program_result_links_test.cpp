// Linking programme results to the stored session they were driven in: the
// time window with its edges, UTC offsets, ambiguity, accounts, collisions
// and sessions that went away.

#include "storage/programmes/program_result_links.hpp"

#include "program_fixtures.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

using test::LogCapture;
using testing::program_activation_row;
using testing::program_result_row;

// Each test gets its own fixture and so its own database; link() works on whatever that test has
// inserted so far.
class ProgramResultLinks : public ::testing::Test {
protected:
    // Gives the number of results linked by this call. A failure is reported and returned as -1,
    // which matches no expected count.
    int link() {
        auto linked = link_program_results_to_sessions(db.db(), db.clock);
        EXPECT_TRUE(linked) << linked.error().text();
        return linked.value_or(-1);
    }
    // Looks up by live session, because linking replaces the result's id. Empty means the result
    // exists but is unlinked; the tests keep one result per live session so the answer is
    // unambiguous.
    std::optional<std::string> session_of(const std::string& live) {
        return *db.db().query_value<std::optional<std::string>>(
            "SELECT session_id FROM program_results WHERE live_session_id = ?1", live);
    }

    testing::SeededDatabase db;
};

// The rule these cases pin down: opened at or after the start and before the end, closed after
// opening and at most ten minutes after the end.
TEST_F(ProgramResultLinks, WindowEdges) {
    // The session runs 10:00-11:00; results may close up to ten minutes after its end.
    db.session("s", {{"ended_at", "2025-01-01T11:00:00+00:00"}});
    struct Case {
        const char* opened;
        const char* closed;
        bool links;
    };
    // One millisecond separates the accepted 11:10:00 from the refused 11:10:00.001, so times
    // can't be cut to whole seconds. The 11:00-11:05 case closes within the slack and still fails,
    // since the slack applies to closing and not to opening.
    const Case cases[] = {
        {"2025-01-01T09:55:00+00:00", "2025-01-01T10:30:00+00:00", false},  // opened before the start
        {"2025-01-01T10:00:00+00:00", "2025-01-01T10:30:00+00:00", true},   // opened at the start
        {"2025-01-01T10:30:00+00:00", "2025-01-01T11:09:00+00:00", true},
        {"2025-01-01T10:30:00+00:00", "2025-01-01T11:10:00+00:00", true},   // exactly the slack
        {"2025-01-01T10:30:00+00:00", "2025-01-01T11:10:00.001+00:00", false},
        {"2025-01-01T10:30:00+00:00", "2025-01-01T11:11:00+00:00", false},
        {"2025-01-01T11:00:00+00:00", "2025-01-01T11:05:00+00:00", false},  // opened at the end
        {"2025-01-01T10:30:00+00:00", "2025-01-01T10:30:00+00:00", false},  // no duration
    };
    for (const auto& c : cases) {
        // Each case reuses the same id, live session and run. A row left linked by an earlier case
        // would collide with the next one and hide its result.
        db.exec("DELETE FROM program_results");
        program_result_row(db, "r", "live", {{"opened_at", c.opened}, {"closed_at", c.closed}});
        EXPECT_EQ(link(), c.links ? 1 : 0) << c.opened << " - " << c.closed;
        EXPECT_EQ(session_of("live").has_value(), c.links);
    }
}

// Comparing the text would go wrong: "00:30:00Z" sorts before "01:30:00+01:00" although both are
// the same instant.
TEST_F(ProgramResultLinks, TimesWithDifferentOffsetsCompareAsInstants) {
    // Across the switch to summer time: 01:30+01:00 to 03:30+02:00 is one hour (00:30Z-01:30Z).
    db.session("dst", {{"started_at", "2025-03-30T01:30:00+01:00"}, {"ended_at", "2025-03-30T03:30:00+02:00"}});
    // Opens at 00:30Z, exactly the start, and closes at 01:40Z, exactly ten minutes after the end
    // at 01:30Z.
    program_result_row(db, "edge", "at-slack",
                       {{"opened_at", "2025-03-30T00:30:00Z"}, {"closed_at", "2025-03-30T03:40:00+02:00"}});
    // Opens at 01:00Z, well inside, but closes one millisecond past the slack.
    program_result_row(db, "late", "past-slack",
                       {{"opened_at", "2025-03-30T02:00:00+01:00"}, {"closed_at", "2025-03-30T01:40:00.001Z"}});
    // Opens at 00:29:59Z, one second before the start.
    program_result_row(db, "early", "before-start",
                       {{"opened_at", "2025-03-30T01:29:59+01:00"}, {"closed_at", "2025-03-30T01:00:00Z"}});
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(session_of("at-slack"), "dst");
    EXPECT_FALSE(session_of("past-slack"));
    EXPECT_FALSE(session_of("before-start"));
}

// Laps of 20 and 10 minutes put the end at 10:30. The result opens at 10:20 and closes at 10:40,
// the last moment of the slack, so it links only if both laps count, the second by its official
// time.
TEST_F(ProgramResultLinks, OpenSessionEndsAfterItsLapTimes) {
    db.session("laps");  // 10:00, no end
    db.lap("l1", "laps", {{"lap_time_ms", std::int64_t{1'200'000}}});
    db.lap("l2", "laps", {{"lap_number", std::int64_t{2}}, {"official_lap_time_ms", std::int64_t{600'000}}});
    db.session("empty", {{"car_name", "Other car"}});  // no end, no laps: spans nothing
    program_result_row(db, "a", "in-laps", {{"opened_at", "2025-01-01T10:20:00+00:00"},
                                           {"closed_at", "2025-01-01T10:40:00+00:00"}});
    // Opens exactly at the session's start. With no laps the session has no length, so even this
    // is not before its end.
    program_result_row(db, "b", "empty", {{"car_name", "Other car"},
                                         {"opened_at", "2025-01-01T10:00:00+00:00"},
                                         {"closed_at", "2025-01-01T10:05:00+00:00"}});
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(session_of("in-laps"), "laps");
    EXPECT_FALSE(session_of("empty"));
}

TEST_F(ProgramResultLinks, SeveralMatchesLinkOnlyToTheOneStrictMatch) {
    db.session("long", {{"ended_at", "2025-01-01T12:00:00+00:00"}});
    // With the slack this session accepts closing until 11:05, so the 10:30-11:00 result matches
    // it too, though not strictly.
    db.session("short", {{"started_at", "2025-01-01T10:20:00+00:00"}, {"ended_at", "2025-01-01T10:55:00+00:00"}});
    program_result_row(db, "strict-in-long", "one-strict");  // 10:30-11:00: strict only in "long"
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(session_of("one-strict"), "long");

    // Both twins contain 10:30-11:00 without needing the slack, so strictness can't decide. Their
    // own car name keeps "long" and "short" out of the candidates.
    db.session("twin-a", {{"ended_at", "2025-01-01T12:00:00+00:00"}, {"car_name", "Twin"}});
    db.session("twin-b", {{"ended_at", "2025-01-01T11:30:00+00:00"}, {"car_name", "Twin"}});
    program_result_row(db, "both-strict", "two-strict", {{"car_name", "Twin"}});
    LogCapture log;
    // The result linked earlier isn't counted again.
    EXPECT_EQ(link(), 0);
    EXPECT_FALSE(session_of("two-strict"));
    EXPECT_TRUE(log.contains("a programme result matches several sessions; left unlinked"));
    EXPECT_TRUE(log.contains("result=both-strict candidates=2"));
}

TEST_F(ProgramResultLinks, AccountsNamesAndNewIds) {
    db.session("mine", {{"ended_at", "2025-01-01T11:00:00+00:00"}, {"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    db.session("theirs", {{"ended_at", "2025-01-01T11:00:00+00:00"}, {"owner_user_id", "u2"}, {"owner_environment", "prod"},
                          {"track_name", "Other track"}});
    program_activation_row(db, "owned", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    program_activation_row(db, "unowned", {{"track_name", "Other track"}});
    program_activation_row(db, "owned-elsewhere", {{"owner_user_id", "u1"}, {"owner_environment", "prod"},
                                                   {"track_name", "Other track"}});
    program_result_row(db, "r-owned", "owned");
    // The row keeps the default track "Track", yet it must link to the session on "Other track":
    // with the car name missing, the activation supplies the track as well.
    program_result_row(db, "r-unowned", "unowned", {{"car_name", nullptr}});  // takes the activation's names
    // Names and times fit "theirs", so the owner u1 against u2 is the one thing that stops the
    // link.
    program_result_row(db, "r-elsewhere", "owned-elsewhere", {{"track_name", "Other track"}});
    program_result_row(db, "r-nameless", "no-activation", {{"car_name", nullptr}});

    EXPECT_EQ(link(), 2);
    EXPECT_EQ(session_of("owned"), "mine");
    EXPECT_EQ(session_of("unowned"), "theirs") << "an activation without owner matches any account";
    EXPECT_FALSE(session_of("owned-elsewhere")) << "the only matching session is another account's";
    EXPECT_FALSE(session_of("no-activation"));
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM program_results WHERE id IN ('r-owned', 'r-unowned')"), 0)
        << "linked results take new ids";
    // The row started with 11:00:00 in updated_at; the new value shows that linking stamps it from
    // the clock passed in.
    EXPECT_EQ(db.value<std::string>("SELECT updated_at FROM program_results WHERE live_session_id = 'owned'"),
              "2025-01-01T00:00:00+00:00");
}

TEST_F(ProgramResultLinks, UploadStateFollowsTheSessionAndCollisionsStayUnlinked) {
    db.session("gone", {{"ended_at", "2025-01-01T11:00:00+00:00"}, {"is_synced", std::int64_t{2}}});
    program_result_row(db, "first", "live-a", {{"is_synced", std::int64_t{1}}, {"sync_rejected", "old"}});
    // Same stint, attempt and run as "first" and the same time window, so only one of the two can
    // belong to "gone".
    program_result_row(db, "same-run", "live-b");
    LogCapture log;
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM program_results WHERE live_session_id = 'live-a'"), 2)
        << "a result of a session removed in the cloud is never uploaded";
    EXPECT_EQ(db.value<std::int64_t>("SELECT sync_rejected IS NULL FROM program_results WHERE live_session_id = 'live-a'"), 1);
    EXPECT_FALSE(session_of("live-b"));
    EXPECT_TRUE(log.contains("a programme result collides with another run of the session; left unlinked"));
    EXPECT_TRUE(log.contains("result=same-run session=gone"));

    // Added before "gone" is deleted, with the same window, so the freed results have somewhere to
    // go.
    db.session("live", {{"ended_at", "2025-01-01T11:00:00+00:00"}, {"is_synced", std::int64_t{1}}});
    db.exec("DELETE FROM sessions WHERE id = 'gone'");
    EXPECT_FALSE(session_of("live-a")) << "a vanished session leaves its results unlinked";
    EXPECT_EQ(link(), 1) << "and link again to what matches now, the same run once";
    // The result waits for upload again: it keeps neither the 2 of the removed session nor takes
    // the 1 of the new one.
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM program_results WHERE session_id = 'live' AND is_synced = 0"), 1);
}

}  // namespace
}  // namespace zv::storage
