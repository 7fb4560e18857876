// The sessions phase against the stand-in backend: which sessions it takes
// and in what order, what an accepted, deleted or failed session leaves in
// the database and the tally, and the answers that stop it.

#include "sync/uploads/sessions_phase.hpp"

#include "upload_phase_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zv::sync::sessions_phase_testing {
namespace {

using test::FakeReply;
using namespace testing;

// The hour is padded to two digits and the rest is fixed, so a larger number is a later start in
// time and in text order: 7 gives 2025-03-01T07:00:00+00:00.
std::string start_at_hour(int hour) { return fmt::format("2025-03-01T{:02d}:00:00+00:00", hour); }

class SessionsPhaseTest : public UploadPhaseTest {
protected:
    std::expected<void, SyncError> run_phase() {
        // Failed sessions do not make the phase itself fail: it reports them, and the reason for
        // stopping early, through outcome_. The tests therefore require success here and check
        // outcome_ afterwards.
        return harness_.run(run_sessions_phase(service(), outcome_, context()));
    }
    // The sessions registered, in the order they were sent.
    std::vector<std::string> sent_ids() {
        std::vector<std::string> ids;
        for (const auto& seen : backend_.requests_to("POST", kSessionPath)) {
            ids.push_back(core::parse_strict(seen.body)->at("client_id").get<std::string>());
        }
        return ids;
    }
    std::int64_t session_column(const std::string& id, const std::string& column) {
        // NULL reads as -1, which tells an unset retry time from a stored 0. The column text is
        // spliced into the query, so a caller may pass an expression such as race_event_id IS NULL
        // and get 1 or 0.
        return value<std::int64_t>("SELECT COALESCE(" + column + ", -1) FROM sessions WHERE id = '" + id + "'");
    }
    // Seconds from SQLite's now to the session's retry time.
    std::int64_t retry_in(const std::string& id) {
        return value<std::int64_t>(
            "SELECT sync_retry_after - CAST(strftime('%s','now') AS INTEGER) FROM sessions WHERE id = '" + id + "'");
    }
};

TEST_F(SessionsPhaseTest, AttemptsFiveOfSevenFewestErrorsThenNewestFirst) {
    // Session 7 starts last but gets one error below, so it ranks behind the others. The order is
    // 6, 5, 4, 3, 2, 1, 7, and the five attempts of a cycle end at session 2.
    for (int n = 1; n <= 7; ++n) add_session(session_id(n), start_at_hour(n));
    // One earlier failure puts the newest session last.
    exec("UPDATE sessions SET sync_error_count = 1 WHERE id = '" + session_id(7) + "';");
    add_lap(lap_id(1), session_id(6), 1);
    add_generation(lap_id(1), session_id(6));
    test::LogCapture log("info");

    ASSERT_TRUE(run_phase());

    const std::vector<std::string> expected{session_id(6), session_id(5), session_id(4), session_id(3), session_id(2)};
    EXPECT_EQ(sent_ids(), expected);
    EXPECT_EQ(outcome_.reached_cloud, expected);
    // The selection holds the eligible sessions and is not cut to the five that are attempted;
    // sessions 1 and 7 are in it but are not sent.
    EXPECT_EQ(outcome_.selected_sessions.size(), 7U);
    EXPECT_EQ(outcome_.sessions_synced, 5U);
    EXPECT_TRUE(log.contains("[sync] Starting: 7 session(s) eligible, up to 5 attempted this cycle"));
    EXPECT_TRUE(log.contains("[sync] Sessions: 5 attempted, 5 examined"));
    for (const auto& id : expected) {
        EXPECT_EQ(session_column(id, "cloud_accepted"), 1);
        EXPECT_EQ(session_column(id, "cloud_seen"), 1);
    }
    EXPECT_EQ(session_column(session_id(7), "cloud_accepted"), 0);
    // The session's corner generation now belongs to the account.
    EXPECT_EQ(value<std::string>("SELECT owner_user_id || '/' || environment FROM corner_snapshots"),
              std::string(kUserId) + "/production");
    EXPECT_EQ(operation_->completed(), 5U);
    EXPECT_EQ(operation_->sessions_synced(), 5U);
    EXPECT_EQ(operation_->current_item(), "Track 02");
    EXPECT_EQ(progress().size(), 5U);
}

TEST_F(SessionsPhaseTest, AnAcceptedUnchangedSessionReachesTheCloudAsLapsOnly) {
    add_session(session_id(1), start_at_hour(1));
    ASSERT_TRUE(run_phase());
    ASSERT_EQ(posts_to(kSessionPath), 1U);

    new_cycle();
    // The remembered body belongs to the service and outlasts the cycle. The session is then
    // listed as having reached the cloud, while sessions_synced stays 0 because no registration
    // was sent.
    ASSERT_TRUE(run_phase());
    EXPECT_EQ(posts_to(kSessionPath), 1U);
    EXPECT_EQ(outcome_.reached_cloud, std::vector<std::string>{session_id(1)});
    EXPECT_EQ(outcome_.sessions_synced, 0U);
}

TEST_F(SessionsPhaseTest, FailuresCountWaitAndExhaustTheBudget) {
    struct Case {
        const char* what;
        std::int64_t count_before;
        FakeReply reply;
        std::int64_t count_after;
        std::int64_t wait;
        // What the session's waiting lap ends with: its error count and refusal.
        std::int64_t lap_errors;
        bool lap_rejected;
    };
    const std::string refused = R"({"error":"bad_request"})";
    const std::string duplicate = R"({"message":"duplicate key value violates unique constraint"})";
    // The wait comes from the count before the failure: 60 seconds doubled 4 times is 960, and 6
    // doublings would give 3840 but are held at 3600. A 500 leaves the count at 2 and waits a flat
    // 120. The laps are hit when the session's count has reached 5, or at once by the duplicate
    // key refusal, which also marks them as rejected.
    const Case cases[] = {
        {"the fifth counted failure exhausts the budget", 4, FakeReply(400, refused), 5, 960, 10, false},
        {"the wait stops growing at an hour", 6, FakeReply(400, refused), 7, 3600, 10, false},
        {"a passing server failure only delays", 2, FakeReply(500, "{}"), 2, 120, 0, false},
        {"a permanent refusal sends the laps to stuck at once", 0, FakeReply(400, duplicate), 1, 60, 10, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // Earlier sessions wait out their retry time and are not taken again.
        add_session(session_id(n), start_at_hour(n), ", sync_error_count", fmt::format(", {}", c.count_before));
        add_lap(lap_id(n), session_id(n), 1);
        backend_.route("POST", kSessionPath, c.reply);
        new_cycle();
        test::LogCapture log("warn");

        ASSERT_TRUE(run_phase());
        EXPECT_EQ(sent_ids().back(), session_id(n));
        EXPECT_EQ(outcome_.sessions_failed, 1U);
        EXPECT_TRUE(outcome_.reached_cloud.empty());
        EXPECT_FALSE(outcome_.stopped());
        EXPECT_EQ(session_column(session_id(n), "sync_error_count"), c.count_after);
        // retry_in reads SQLite's clock after the phase has written the time, so a second or two
        // may have passed between them.
        EXPECT_NEAR(retry_in(session_id(n)), c.wait, 2);
        EXPECT_EQ(log.contains("exhausted its upload budget"), c.count_after >= 5);
        EXPECT_EQ(value<std::int64_t>("SELECT COALESCE(sync_error_count, 0) FROM laps WHERE id = '" + lap_id(n) + "'"),
                  c.lap_errors);
        EXPECT_EQ(value<std::int64_t>("SELECT sync_rejected IS NOT NULL FROM laps WHERE id = '" + lap_id(n) + "'"),
                  c.lap_rejected ? 1 : 0);
    }
    // outcome_ starts anew with new_cycle(), which is why each pass sees one failure, while
    // operation_ runs on and has gathered the failures of the four passes.
    EXPECT_EQ(operation_->failed(), 4U);
    EXPECT_EQ(operation_->errors().size(), 4U);
}

TEST_F(SessionsPhaseTest, ALongRefusalIsLoggedOnceFromItsStartOnOneLine) {
    add_session(session_id(1), start_at_hour(1));
    // Lines and terminal escapes that would pass for the program's own log lines.
    std::string forged;
    while (forged.size() < (std::size_t{2} << 20)) forged += "\n[warn] Signed out\x1b[2J\r";
    // The repeated part has grown to at least 2 MiB. It sits behind a marker that occurs once in
    // the answer, so counting the marker counts how often the answer was logged.
    backend_.route("POST", kSessionPath, FakeReply(500, "refusal-start" + forged, "text/plain"));
    test::LogCapture log("trace");

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(posts_to(kSessionPath), 3U);  // a passing server failure, retried in place
    EXPECT_EQ(outcome_.sessions_failed, 1U);
    const std::string text = log.text();
    EXPECT_EQ(log.count("refusal-start"), 1U);
    EXPECT_TRUE(log.contains("refusal-start\\n[warn] Signed out\\x1b[2J\\r\\n"));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\n[warn] Signed out"), std::string::npos);
    EXPECT_LT(text.size(), std::size_t{64} << 10);
}

TEST_F(SessionsPhaseTest, ARedirectToAnotherOriginIsARefusalAndReachesNothingThere) {
    add_session(session_id(1), start_at_hour(1));
    test::FakeBackendOptions trusted;
    trusted.ca_folder = backend_.ca_file().parent_path();  // the same authority: only the origin differs
    test::FakeBackend elsewhere(trusted);
    // This server would accept the session, so a followed redirect would show up both as a request
    // here and as a session that reached the cloud.
    elsewhere.route("POST", kSessionPath, FakeReply(201, R"([{"id":"cloud-1"}])"));
    // A client that follows a 302 may turn the POST into a GET, while a 307 keeps method and body.
    // The check below on elsewhere covers requests of whatever method.
    for (const int status : {302, 307}) {
        SCOPED_TRACE(status);
        backend_.route("POST", kSessionPath,
                       FakeReply(status, "", "text/plain", {{"Location", elsewhere.origin() + kSessionPath}}));
        new_cycle();

        ASSERT_TRUE(run_phase());
        EXPECT_EQ(outcome_.sessions_failed, 1U);
        EXPECT_TRUE(outcome_.reached_cloud.empty());
        EXPECT_EQ(session_column(session_id(1), "cloud_accepted"), 0);
        EXPECT_TRUE(elsewhere.requests().empty());
        // The failure has set a retry time; without clearing it the session would not be due and
        // the second status would not be tested.
        exec("UPDATE sessions SET sync_retry_after = NULL WHERE id = '" + session_id(1) + "';");
    }
}

TEST_F(SessionsPhaseTest, ASessionDeletedInTheCloudIsTombstonedAndThePhaseGoesOn) {
    add_session(session_id(1), start_at_hour(2));
    add_session(session_id(2), start_at_hour(1));
    add_lap(lap_id(1), session_id(1), 1);
    // Session 1 starts later, so it goes first and receives the 410; the 201 is for session 2. The
    // deletion sets the synced state to 2 on the session and its lap, and counts neither as
    // reached nor as failed.
    backend_.route_sequence("POST", kSessionPath,
                            {FakeReply(410, R"({"error":"session_deleted"})"), FakeReply(201, kSessionAccepted)});

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(sent_ids(), (std::vector<std::string>{session_id(1), session_id(2)}));
    EXPECT_EQ(session_synced(session_id(1)), 2);
    EXPECT_EQ(lap_synced(lap_id(1)), 2);
    EXPECT_EQ(outcome_.reached_cloud, std::vector<std::string>{session_id(2)});
    EXPECT_EQ(outcome_.sessions_failed, 0U);
}

TEST_F(SessionsPhaseTest, AStaleRaceLinkIsDroppedAndTheSessionSentAgainWithoutIt) {
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    const std::string fk = R"j({"message":"insert violates foreign key constraint (fk_violation)"})j";
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "with a race link" : "without one");
        const int n = linked ? 1 : 2;
        if (linked) {
            add_session(session_id(n), start_at_hour(n), ", race_event_id, practice_type", ", 'race-9', 'qualifying'");
        } else {
            add_session(session_id(n), start_at_hour(n));
        }
        // A second request would be accepted in both passes. In the pass without a link none may
        // come, since there is nothing to drop from the body; the 409 is then an ordinary counted
        // failure.
        backend_.route_sequence("POST", kSessionPath, {FakeReply(409, fk), FakeReply(201, kSessionAccepted)});
        new_cycle();
        backend_.forget_requests();

        ASSERT_TRUE(run_phase());
        const auto seen = backend_.requests_to("POST", kSessionPath);
        if (linked) {
            ASSERT_EQ(seen.size(), 2U);
            EXPECT_NE(seen[0].body.find("race-9"), std::string::npos);
            EXPECT_EQ(seen[1].body.find("race-9"), std::string::npos);
            EXPECT_EQ(outcome_.reached_cloud, std::vector<std::string>{session_id(n)});
            EXPECT_EQ(session_column(session_id(n), "race_event_id IS NULL"), 1);
        } else {
            ASSERT_EQ(seen.size(), 1U);
            EXPECT_EQ(outcome_.sessions_failed, 1U);
            EXPECT_EQ(session_column(session_id(n), "sync_error_count"), 1);
        }
    }
}

TEST_F(SessionsPhaseTest, AnswersThatStopThePhaseLeaveTheSessionAsItWas) {
    struct Case {
        const char* what;
        FakeReply reply;
        bool (*stopped)(const CycleOutcome&);
        bool paused;
        std::uint32_t failed;
    };
    // The first two answers end the phase without a failed session. The refused token is counted
    // as one failure, yet it too leaves the session's error count and retry time untouched, so the
    // next pass finds session 1 due again.
    const Case cases[] = {
        {"a rate limit", FakeReply(429, R"({"error":"rate_limited"})", "application/json", {{"Retry-After", "30"}}),
         [](const CycleOutcome& o) { return o.server_pause_secs == 30U; }, true, 0},
        {"a demanded client version", FakeReply(426, R"({"error":"client_outdated","minVersion":"2.0.0"})"),
         [](const CycleOutcome& o) { return o.required_client_version == "2.0.0"; }, false, 0},
        {"a refused token", FakeReply(401, R"({"error":"unauthorized"})"),
         [](const CycleOutcome& o) { return o.unauthorized; }, false, 1},
    };
    add_session(session_id(1), start_at_hour(2));
    add_session(session_id(2), start_at_hour(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kSessionPath, c.reply);
        // The pause set by a rate limit lives on the service and outlasts new_cycle(), so it is
        // cleared by hand; otherwise the check of has_value() below would see the one of an
        // earlier pass.
        backend_.forget_requests();
        *service().backend.server_pause.lock() = std::nullopt;
        new_cycle();

        ASSERT_TRUE(run_phase());
        EXPECT_EQ(sent_ids(), std::vector<std::string>{session_id(1)});
        EXPECT_TRUE(c.stopped(outcome_));
        EXPECT_EQ(outcome_.sessions_failed, c.failed);
        EXPECT_EQ(service().backend.server_pause.lock()->has_value(), c.paused);
        for (const int n : {1, 2}) {
            EXPECT_EQ(session_column(session_id(n), "sync_error_count"), 0);
            EXPECT_EQ(session_column(session_id(n), "sync_retry_after"), -1);
        }
    }
}

TEST_F(SessionsPhaseTest, ALostTokenOrACancelStopsBetweenSessions) {
    add_session(session_id(1), start_at_hour(2));
    add_session(session_id(2), start_at_hour(1));

    harness_.sign_out();
    ASSERT_TRUE(run_phase());
    EXPECT_TRUE(outcome_.unauthorized);
    EXPECT_EQ(posts_to(kSessionPath), 0U);

    harness_.sign_in(kToken, kUserId);
    new_cycle();
    // The cancel is raised while the request is being answered. That session is completed and
    // counted, and the flag takes effect before session 2.
    backend_.route_responder("POST", kSessionPath, [this](const test::RecordedRequest&) {
        service().state->control().cancel();
        return FakeReply(201, kSessionAccepted);
    });
    test::LogCapture log("info");
    ASSERT_TRUE(run_phase());
    EXPECT_EQ(posts_to(kSessionPath), 1U);
    EXPECT_EQ(outcome_.reached_cloud, std::vector<std::string>{session_id(1)});
    EXPECT_TRUE(log.contains("[sync] Session upload cancelled by user"));
    // The phase itself just stops; this call, made after it, reports the cancel, sets the
    // operation's phase and logs the tally under the given step name.
    EXPECT_TRUE(check_cycle_cancelled(service(), outcome_, "sessions", context()));
    EXPECT_EQ(operation_->phase(), core::OperationPhase::cancelled);
    EXPECT_TRUE(log.contains("[sync] Cancelled after sessions: 1 sessions synced, 0 sessions failed, 0 laps synced"));
}

TEST_F(SessionsPhaseTest, AnAccountSwitchMidPhaseBindsNothingAndStopsBeforeTheNextSession) {
    add_session(session_id(1), start_at_hour(2));
    add_session(session_id(2), start_at_hour(1));
    add_lap(lap_id(1), session_id(1), 1);
    add_generation(lap_id(1), session_id(1));
    backend_.route_responder("POST", kSessionPath, [this](const test::RecordedRequest&) {
        // The account changes while the first answer is under way. The session still counts as
        // sent, but the work that follows the answer and the next session must notice that the
        // sign-in is no longer the one the phase began with.
        harness_.sign_in("other.token.value", "0b7d2c4e-1f3a-4e5b-9c6d-7e8f9a0b1c2d");
        return FakeReply(201, kSessionAccepted);
    });

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(sent_ids(), std::vector<std::string>{session_id(1)});
    EXPECT_TRUE(outcome_.unauthorized);
    // The generation is not handed to the account that signed out meanwhile.
    EXPECT_EQ(value<std::int64_t>("SELECT owner_user_id IS NULL FROM corner_snapshots"), 1);
}

TEST_F(SessionsPhaseTest, TheBackfillHoldKeepsOlderSessionsBack) {
    add_session(session_id(1), start_at_hour(9));
    add_session(session_id(2), start_at_hour(11));
    // The hold lasts an hour from now on the monotonic clock and keeps back sessions that start
    // before 10:00: the one from 09:00 waits and the one from 11:00 is sent. Both remain in the
    // selection.
    const auto cutoff = core::parse_rfc3339(start_at_hour(10));
    ASSERT_TRUE(cutoff);
    *service().uploads.backfill_hold.lock() =
        BackfillHold{service().backend.clock.monotonic_now() + std::chrono::hours(1), *cutoff};
    test::LogCapture log("info");

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(sent_ids(), std::vector<std::string>{session_id(2)});
    EXPECT_EQ(outcome_.selected_sessions.size(), 2U);
    EXPECT_TRUE(log.contains("[sync] 1 older session(s) wait for the server's backfill guard"));
}

TEST(SessionRetryWait, DoublesFromAMinuteToAnHourAndUncountedIsTwoMinutes) {
    // Counted waits are 60 times two to the power of the count, held at 3600. A negative count is
    // treated as 0, and a huge one must reach the limit without overflowing the doubling.
    EXPECT_EQ(session_retry_wait(-3, true), 60);
    EXPECT_EQ(session_retry_wait(0, true), 60);
    EXPECT_EQ(session_retry_wait(4, true), 960);
    EXPECT_EQ(session_retry_wait(5, true), 1920);
    EXPECT_EQ(session_retry_wait(6, true), 3600);
    EXPECT_EQ(session_retry_wait(1'000'000, true), 3600);
    EXPECT_EQ(session_retry_wait(4, false), 120);
}

}  // namespace
}  // namespace zv::sync::sessions_phase_testing
