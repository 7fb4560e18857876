// The laps phase against the stand-in backend: which laps it loads, the
// one-by-one uploads with their events and progress, the guarded mark, laps
// that carry a corner generation with the capability probe before them, and
// the rules of the tally that stop it.

#include "sync/uploads/laps_phase.hpp"

#include "storage/uploads/upload_phase_rows.hpp"
#include "sync/cycle/generation_probe.hpp"
#include "telemetry/lap_summary.hpp"
#include "upload_phase_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::sync::laps_phase_testing {
namespace {

using test::FakeReply;
using namespace testing;
namespace e = sync_errors;

// The reply header a probe looks for. GenerationProbe below varies the value, the number of copies
// and the status around it: a reply counts as ready when its status is a success and this pair is
// there exactly once.
const test::FakeHeaders kContract{{"x-divuved-corner-snapshot-contract", "divuved-corner-snapshot-v1"}};
const std::string kPresignPath = test::FakeBackend::kPresignPath;


// Runs the phase over two stored sessions. A test adds laps, names the sessions that reached the
// cloud in outcome_.reached_cloud or through new_cycle, runs the phase, and then reads the result
// from the recorded requests, the rows, the events and outcome_.
class LapsPhaseTest : public UploadPhaseTest {
protected:
    LapsPhaseTest() {
        add_session(session_id(1), "2025-03-01T10:00:00+00:00");
        add_session(session_id(2), "2025-03-01T12:00:00+00:00");
    }

    // The phase reads its input from outcome_ and writes its tally into the same object, so a
    // second run in one test takes new_cycle first. With default options corner_generations is
    // unset, which is a case of its own for laps that carry a generation.
    std::expected<void, SyncError> run_phase(const LapsPhaseOptions& options = {}) {
        return harness_.run(run_laps_phase(service(), outcome_, context(), options));
    }
    // Routes go by method and path, so the OPTIONS answer for kLapPath leaves the POST route of
    // the same path as it was.
    void route_probes(const FakeReply& snapshot, const FakeReply& lap, const FakeReply& presign) {
        backend_.route("OPTIONS", std::string(kCornerSnapshotPath), snapshot);
        backend_.route("OPTIONS", kLapPath, lap);
        backend_.route("OPTIONS", kPresignPath, presign);
    }
    // Counts the probes to all paths together since the requests were last forgotten; one full
    // round is three, one for each endpoint of route_probes.
    std::size_t probes() const {
        std::size_t count = 0;
        for (const auto& seen : backend_.requests()) count += seen.method == "OPTIONS";
        return count;
    }
    // A corner generation upload that answers `handled` and notes the laps it was given.
    LapsPhaseOptions generation_upload(std::expected<bool, SyncError> handled) {
        LapsPhaseOptions options;
        // The coroutine reads `this` and `handled` through the closure, so the options must
        // outlive the run. A temporary passed to run_phase does: it lives until the whole call
        // expression has ended.
        options.corner_generations = [this, handled](SyncService& svc, const AccountPins&, const LapUploadRecord& lap,
                                                     core::MonotonicTime deadline)
            -> core::async::Task<std::expected<bool, SyncError>> {
            generation_laps_.push_back(lap.id);
            // Measured on the service's own clock, the one the deadline has to be compared with;
            // the remainder is checked against kCornerGenerationDeadline afterwards.
            deadline_left_ = deadline - svc.backend.clock.monotonic_now();
            co_return handled;
        };
        return options;
    }

    // Lap ids in the order they were handed over. They pile up over several runs until a test
    // clears them.
    std::vector<std::string> generation_laps_;
    core::MonotonicTime::duration deadline_left_{};
};

TEST_F(LapsPhaseTest, UploadsTheLapsOfReachedSessionsOneByOneAndMarksThem) {
    add_lap(lap_id(1), session_id(1), 1, "2025-03-01T10:01:00+00:00");
    add_lap(lap_id(2), session_id(1), 2, "2025-03-01T10:03:00+00:00");
    add_lap(lap_id(3), session_id(2), 1);  // its session did not reach the cloud this cycle
    // Three laps are stored, but two belong to this session. The third must not show up in the
    // requests, in the totals of the events or in the log's count of pending laps.
    outcome_.reached_cloud = {session_id(1)};
    test::LogCapture log("info");

    ASSERT_TRUE(run_phase());

    const auto posts = backend_.requests_to("POST", kLapPath);
    ASSERT_EQ(posts.size(), 2U);
    // The order of the posts is checked through the ids in their bodies: the lap created at 10:01
    // goes before the one created at 10:03.
    EXPECT_NE(posts[0].body.find(lap_id(1)), std::string::npos);
    EXPECT_NE(posts[1].body.find(lap_id(2)), std::string::npos);
    // A lap takes two uploads, its blob into the object store and its record to kLapPath, so two
    // laps leave two objects besides the two posts.
    EXPECT_EQ(backend_.objects().size(), 2U);
    EXPECT_EQ(lap_synced(lap_id(1)), 1);
    EXPECT_EQ(lap_synced(lap_id(2)), 1);
    EXPECT_EQ(lap_synced(lap_id(3)), 0);
    // The session is marked by the laps phase itself, once none of its syncable laps is left over.
    EXPECT_EQ(session_synced(session_id(1)), 1);
    EXPECT_EQ(outcome_.laps_synced, 2U);
    EXPECT_TRUE(log.contains("[sync] 2 pending laps to upload"));
    EXPECT_TRUE(log.contains("[sync] Session " + session_id(1) + " fully synced (all syncable laps uploaded)"));

    const std::string s = session_id(1);
    // The payloads are compared as text, so the alphabetical order of the keys matters too.
    // totalLaps stays at 2 from start to end while syncedCount goes 1, 2; the lap of the other
    // session is in neither number.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"ibt:file-activity", R"({"sessionId":")" + s + R"(","totalLaps":2,"type":"sync_started"})"},
        {"ibt:file-activity",
         R"({"lapNumber":1,"sessionId":")" + s + R"(","syncedCount":1,"totalLaps":2,"type":"sync_lap_complete"})"},
        {"ibt:file-activity",
         R"({"lapNumber":2,"sessionId":")" + s + R"(","syncedCount":2,"totalLaps":2,"type":"sync_lap_complete"})"},
        {"ibt:file-activity", R"({"sessionId":")" + s + R"(","syncedLaps":2,"totalLaps":2,"type":"sync_complete"})"},
    };
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(operation_->completed(), 2U);
    EXPECT_EQ(operation_->current_item(), "Lap 2");
}

TEST_F(LapsPhaseTest, NothingIsLoadedWithoutAnAccountAReachedSessionOrWhenTheTallySaysStop) {
    add_lap(lap_id(1), session_id(1), 1);
    struct Case {
        const char* what;
        void (*arrange)(CycleOutcome&);
    };
    // Each case takes away one condition for loading and leaves the rest in place, so the early
    // end can be put down to that one condition.
    const Case cases[] = {
        {"signed out", [](CycleOutcome& o) { o.account = {}; }},
        {"no session reached the cloud", [](CycleOutcome& o) { o.reached_cloud.clear(); }},
        {"the backend is offline", [](CycleOutcome& o) { o.offline = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fresh outcome has to come before arrange: it names a reached session, and arrange
        // then spoils one part of it. The other way round the case would be undone.
        new_cycle({session_id(1)});
        c.arrange(outcome_);
        ASSERT_TRUE(run_phase());
        // No request at all means no probe and no presign either, not just no lap post.
        EXPECT_TRUE(backend_.requests().empty());
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(LapsPhaseTest, ALapChangedWhileItWentUpStaysPendingUntilTheNextCycle) {
    add_lap(lap_id(1), session_id(1), 1);
    outcome_.reached_cloud = {session_id(1)};
    telemetry::LapSummary changed;
    changed.max_speed_kmh = 281.5F;
    const std::string summary = core::write_json(telemetry::serialize_lap_summary(changed));
    // The row is rewritten while the post is being answered, after the phase has read the lap and
    // before it can mark it. The server's 201 is then for content that is no longer what the
    // database holds.
    backend_.route_responder("POST", kLapPath, [&](const test::RecordedRequest&) {
        // Taking this lock works because the phase does not hold the database while it waits for
        // the reply; if it did, the responder and the phase would wait for each other.
        auto db = service().db.lock();
        EXPECT_TRUE(db->execute("UPDATE laps SET summary = ?1 WHERE id = ?2", summary, lap_id(1)));
        return FakeReply(201, kLapRegistered);
    });
    test::LogCapture log("info");

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(lap_synced(lap_id(1)), 0);
    // An interrupted lap is neither a success nor a failure, so both counters stay at zero. It is
    // counted in lap_interruptions instead, which belongs to the service and so outlasts the
    // cycle's outcome.
    EXPECT_EQ(outcome_.laps_synced, 0U);
    EXPECT_EQ(outcome_.laps_failed, 0U);
    EXPECT_EQ(service().uploads.lap_interruptions.lock()->at(lap_id(1)), 1U);
    EXPECT_TRUE(log.contains("[sync] Lap " + lap_id(1) + " upload interrupted; it stays pending"));
    EXPECT_TRUE(log.contains("[sync] Session " + session_id(1) + " has remaining syncable laps, deferring mark"));
    EXPECT_EQ(session_synced(session_id(1)), 0);

    // A plain reply takes the responder's place, so the row stays untouched during this upload and
    // the mark goes through. That success also removes the lap's entry from lap_interruptions.
    backend_.route("POST", kLapPath, FakeReply(201, kLapRegistered));
    new_cycle({session_id(1)});
    ASSERT_TRUE(run_phase());
    EXPECT_EQ(lap_synced(lap_id(1)), 1);
    EXPECT_TRUE(service().uploads.lap_interruptions.lock()->empty());
}

TEST_F(LapsPhaseTest, AnAccountSwitchDuringAnUploadStopsThePhaseWithoutMarking) {
    add_lap(lap_id(1), session_id(1), 1, "2025-03-01T10:01:00+00:00");
    add_lap(lap_id(2), session_id(1), 2, "2025-03-01T10:03:00+00:00");
    outcome_.reached_cloud = {session_id(1)};
    backend_.route_responder("POST", kLapPath, [this](const test::RecordedRequest&) {
        // The switch happens before the 201 goes out, so the upload succeeds on the server under a
        // sign-in that is no longer the current one. The phase must then leave lap 1 unmarked and
        // not begin lap 2, and it still returns without an error.
        harness_.sign_in("other.token.value", "0b7d2c4e-1f3a-4e5b-9c6d-7e8f9a0b1c2d");
        return FakeReply(201, kLapRegistered);
    });

    ASSERT_TRUE(run_phase());
    EXPECT_EQ(posts_to(kLapPath), 1U);
    EXPECT_EQ(lap_synced(lap_id(1)), 0);
    EXPECT_EQ(lap_synced(lap_id(2)), 0);
    EXPECT_EQ(outcome_.laps_synced, 0U);
    EXPECT_EQ(outcome_.laps_failed, 0U);
    // Nothing is tallied against the lap for the account that left.
    EXPECT_TRUE(service().uploads.lap_interruptions.lock()->empty());
}

TEST_F(LapsPhaseTest, LapsWithACornerGenerationGoUpThroughItsUploadAfterOneProbe) {
    add_lap(lap_id(1), session_id(1), 1, "2025-03-01T10:01:00+00:00");
    add_lap(lap_id(2), session_id(1), 2, "2025-03-01T10:03:00+00:00");
    add_generation(lap_id(1), session_id(1));
    add_generation(lap_id(2), session_id(1));
    // 204 and 200 are mixed on purpose of the check: either success status will do as long as the
    // contract header is there.
    route_probes(FakeReply(204, "", "text/plain", kContract), FakeReply(200, "", "text/plain", kContract),
                 FakeReply(204, "", "text/plain", kContract));
    outcome_.reached_cloud = {session_id(1)};

    ASSERT_TRUE(run_phase(generation_upload(true)));
    // Three probes for two laps: the round is made once for the phase, not once for each lap.
    EXPECT_EQ(probes(), 3U);
    EXPECT_EQ(generation_laps_, (std::vector<std::string>{lap_id(1), lap_id(2)}));
    // Some time passes between setting the deadline and the upload reading the clock, so the
    // remainder lies a little under the full span. The lower bound allows five seconds for that,
    // and the upper bound shows that the deadline is not set too far ahead.
    EXPECT_GT(deadline_left_, kCornerGenerationDeadline - std::chrono::seconds(5));
    EXPECT_LE(deadline_left_, kCornerGenerationDeadline);
    EXPECT_EQ(posts_to(kLapPath), 0U);
    EXPECT_EQ(outcome_.laps_synced, 2U);
    // The same four events as for ordinary laps: one start, two laps, one completion.
    EXPECT_EQ(events().size(), 4U);
    EXPECT_TRUE(service().backend.backend_ready_at.lock()->has_value());

    // A confirmed probe stands for a minute: the next cycle does not ask again.
    new_cycle({session_id(1)});
    // The laps are made pending again, or the second run would have nothing to upload and the
    // missing probe would prove nothing. The requests are not forgotten here, so 3 is the total
    // over both cycles.
    exec("UPDATE laps SET is_synced = 0;");
    ASSERT_TRUE(run_phase(generation_upload(true)));
    EXPECT_EQ(probes(), 3U);
}

TEST_F(LapsPhaseTest, ALapWithAGenerationNoUploadTookIsParkedNotSentAgain) {
    add_lap(lap_id(1), session_id(1), 1, "2025-03-01T10:01:00+00:00");
    add_lap(lap_id(2), session_id(1), 2, "2025-03-01T10:03:00+00:00");
    add_generation(lap_id(1), session_id(1));
    route_probes(FakeReply(204, "", "text/plain", kContract), FakeReply(204, "", "text/plain", kContract),
                 FakeReply(204, "", "text/plain", kContract));
    // Both ways of not being taken end alike: no upload function at all, and one that returns
    // false. In either case the lap is parked without a failure being counted.
    for (const bool with_upload : {false, true}) {
        SCOPED_TRACE(with_upload ? "the upload declines it" : "no generation upload");
        // Undoes the marks and the parking of the pass before; a lap still parked or already
        // synced would not be picked up again.
        exec("UPDATE laps SET is_synced = 0, parked_until = NULL; UPDATE sessions SET is_synced = 0;");
        new_cycle({session_id(1)});
        backend_.forget_requests();

        ASSERT_TRUE(run_phase(with_upload ? generation_upload(false) : LapsPhaseOptions{}));
        // parked_for gives the seconds left, which shrink while the test runs, hence the tolerance
        // of two seconds.
        EXPECT_NEAR(parked_for(lap_id(1)), static_cast<std::int64_t>(kCornerGenerationParkSeconds), 2);
        EXPECT_EQ(lap_synced(lap_id(1)), 0);
        // The lap without a generation goes up the ordinary way.
        EXPECT_EQ(posts_to(kLapPath), 1U);
        EXPECT_EQ(lap_synced(lap_id(2)), 1);
        // Without an upload function there is nothing the probe could clear the way for, so no
        // probe is sent. With one the full round of three goes out before the function is asked.
        EXPECT_EQ(probes(), with_upload ? 3U : 0U);
        EXPECT_EQ(outcome_.laps_failed, 0U);
        // A parked lap still waits: its session is not complete.
        EXPECT_EQ(session_synced(session_id(1)), 0);
    }
}

TEST_F(LapsPhaseTest, TheProbeDecidesBetweenGoingOnPausingAndGoingOffline) {
    const FakeReply ready(204, "", "text/plain", kContract);
    const FakeReply bare(404, "{}");
    // The connection is dropped before the reply, so the status and the contract header set here
    // never arrive: this endpoint counts as unreachable, not as one that refuses.
    FakeReply dropped(204, "", "text/plain", kContract);
    dropped.drop = test::FakeDrop::before_reply;
    struct Case {
        const char* what;
        FakeReply snapshot, lap, presign;
        bool paused;
        bool offline;
    };
    // In the second case one endpoint gives no answer and another answers 404. That answer shows
    // the server can be reached, so the cycle pauses instead of going offline; offline is left for
    // the case where no endpoint refuses.
    const Case cases[] = {
        {"an endpoint without the contract pauses", ready, bare, ready, true, false},
        {"a refusal wins over an unreachable endpoint", dropped, ready, bare, true, false},
        {"an unreachable endpoint ends the cycle offline", ready, dropped, ready, false, true},
    };
    add_lap(lap_id(1), session_id(1), 1);
    add_generation(lap_id(1), session_id(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        route_probes(c.snapshot, c.lap, c.presign);
        new_cycle({session_id(1)});
        *service().backend.server_pause.lock() = std::nullopt;
        generation_laps_.clear();

        ASSERT_TRUE(run_phase(generation_upload(true)));
        EXPECT_TRUE(generation_laps_.empty());
        EXPECT_EQ(outcome_.server_pause_secs.has_value(), c.paused);
        EXPECT_EQ(outcome_.server_pause_reason,
                  c.paused ? ServerPauseReason::backend_unavailable : ServerPauseReason::none);
        EXPECT_EQ(outcome_.offline, c.offline);
        EXPECT_EQ(lap_synced(lap_id(1)), 0);
        // A failed probe says nothing about the lap, so the lap's error count stays at zero and
        // the lap keeps its place for the next cycle.
        EXPECT_EQ(value<std::int64_t>("SELECT COALESCE(sync_error_count, 0) FROM laps"), 0);
    }
}

TEST_F(LapsPhaseTest, EachStopRuleOfTheTallyEndsThePhase) {
    // Two laps make the difference visible in the number of posts: 1 means the phase stopped after
    // the first reply, 2 means it went on to the second lap.
    add_lap(lap_id(1), session_id(1), 1);
    add_lap(lap_id(2), session_id(2), 1);
    struct Case {
        const char* what;
        FakeReply reply;
        std::size_t posts;
        // Checks the mark that a reply leaves in the outcome. A 400 sets none of the stop marks:
        // both laps are tried and both are counted as failed.
        bool (*holds)(const CycleOutcome&);
    };
    const Case cases[] = {
        {"a rate limit", FakeReply(429, R"({"error":"rate_limited"})"), 1,
         [](const CycleOutcome& o) { return o.server_pause_secs.has_value(); }},
        {"a demanded client version", FakeReply(426, R"({"error":"client_outdated","minVersion":"3.1.0"})"), 1,
         [](const CycleOutcome& o) { return o.required_client_version == "3.1.0"; }},
        {"a refused token", FakeReply(401, R"({"error":"divuved_session_invalid"})"), 1,
         [](const CycleOutcome& o) { return o.unauthorized; }},
        {"an ordinary refusal goes on", FakeReply(400, R"({"error":"bad_request"})"), 2,
         [](const CycleOutcome& o) { return !o.stopped() && o.laps_failed == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.route("POST", kLapPath, c.reply);
        backend_.forget_requests();
        // The 400 case counts errors on the rows, and the load order depends on those counts, so
        // every case starts from zero.
        exec("UPDATE laps SET sync_error_count = 0;");
        new_cycle({session_id(1), session_id(2)});

        ASSERT_TRUE(run_phase());
        EXPECT_EQ(posts_to(kLapPath), c.posts);
        EXPECT_TRUE(c.holds(outcome_));
        EXPECT_EQ(outcome_.laps_synced, 0U);
    }
}

TEST_F(LapsPhaseTest, ALostTokenOrACancelStopsBetweenLaps) {
    add_lap(lap_id(1), session_id(1), 1, "2025-03-01T10:01:00+00:00");
    add_lap(lap_id(2), session_id(1), 2, "2025-03-01T10:03:00+00:00");

    outcome_.reached_cloud = {session_id(1)};
    // The outcome still names its account, so laps are loaded; the missing token is noticed before
    // the first post and reported as unauthorized.
    harness_.sign_out();
    ASSERT_TRUE(run_phase());
    EXPECT_TRUE(outcome_.unauthorized);
    EXPECT_EQ(posts_to(kLapPath), 0U);

    harness_.sign_in(kToken, kUserId);
    new_cycle({session_id(1)});
    backend_.route_responder("POST", kLapPath, [this](const test::RecordedRequest&) {
        // The cancel comes while lap 1 is in flight. That lap is finished and marked as synced,
        // and the flag takes effect before lap 2 is begun.
        service().state->control().cancel();
        return FakeReply(201, kLapRegistered);
    });
    test::LogCapture log("info");
    ASSERT_TRUE(run_phase());
    EXPECT_EQ(posts_to(kLapPath), 1U);
    EXPECT_EQ(lap_synced(lap_id(1)), 1);
    EXPECT_EQ(lap_synced(lap_id(2)), 0);
    EXPECT_TRUE(log.contains("[sync] Lap upload cancelled by user"));
}

TEST_F(LapsPhaseTest, AnUnreadableLapIsSetAsideAsStuck) {
    add_lap(lap_id(1), session_id(1), 1);
    // A chronology that cannot be read makes the whole lap unreadable, and this is found before
    // anything is sent.
    exec(R"(UPDATE laps SET chronology_json = '{"chronologyVersion":7}';)");
    outcome_.reached_cloud = {session_id(1)};
    test::LogCapture log("warn");

    ASSERT_TRUE(run_phase());
    EXPECT_TRUE(backend_.requests().empty());
    // One run writes an error count of 10 at once; it is not reached by ten tries. That count is
    // what sets the lap aside.
    EXPECT_EQ(value<std::string>("SELECT sync_error_count || '|' || last_sync_error FROM laps"),
              "10|local lap data unreadable");
    EXPECT_TRUE(log.contains("[sync] Lap " + lap_id(1) + " has unreadable local data; it is set aside as stuck"));
}

TEST_F(LapsPhaseTest, TheLoadTakesAHundredLapsFewestErrorsFirstThenOldest) {
    // The creation times rise with n: lap 1 has 10:00:01, lap 60 has 10:01:00 and lap 101 has
    // 10:01:41.
    for (int n = 1; n <= 101; ++n) {
        add_lap(lap_id(n), session_id(1), n, fmt::format("2025-03-01T10:{:02d}:{:02d}+00:00", n / 60, n % 60));
    }
    // Lap 1 is the oldest and would come first by age alone. Its single error puts it behind the
    // 100 laps without one, so with a limit of 100 it drops out and the result runs from lap 2 to
    // lap 101.
    exec("UPDATE laps SET sync_error_count = 1 WHERE id = '" + lap_id(1) + "';");
    auto db = service().db.lock();
    const std::vector<std::string> sessions{session_id(1)};
    const auto pending = storage::pending_upload_laps(*db, sessions, {kUserId, "production"}, kLapsPerCycle);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 100U);
    EXPECT_EQ(pending->front().id, lap_id(2));
    EXPECT_EQ(pending->back().id, lap_id(101));
}

TEST(SameUploadedLap, EveryFieldOfTheRecordCounts) {
    LapUploadRecord base;
    base.id = "lap";
    base.session_id = "session";
    base.lap_number = 3;
    base.lap_time_ms = 90'000;
    // NaN is not equal to itself under ==, so a plain comparison would take an unchanged lap for a
    // changed one and it would never be marked. The summary has a NaN as well, to cover the nested
    // fields.
    base.fuel_used = std::numeric_limits<float>::quiet_NaN();
    base.telemetry_blob = {1, 2, 3};
    base.summary.avg_speed_kmh = std::numeric_limits<float>::quiet_NaN();
    base.track_coverage_pct = 0.5F;
    EXPECT_TRUE(same_uploaded_lap(base, base)) << "NaN compares equal as the null it is sent as";

    // Each entry changes one field to a value that differs from the one in base. A field added to
    // the record needs an entry here, or a comparison that forgets it goes unnoticed.
    const std::pair<const char*, void (*)(LapUploadRecord&)> changes[] = {
        {"blob", [](LapUploadRecord& l) { l.telemetry_blob.push_back(4); }},
        {"session", [](LapUploadRecord& l) { l.session_id = "other"; }},
        {"lap number", [](LapUploadRecord& l) { l.lap_number = 4; }},
        {"lap time", [](LapUploadRecord& l) { l.lap_time_ms = 1; }},
        {"valid flag", [](LapUploadRecord& l) { l.is_valid = true; }},
        {"out-lap flag", [](LapUploadRecord& l) { l.is_out_lap = true; }},
        {"in-lap flag", [](LapUploadRecord& l) { l.is_in_lap = true; }},
        {"fuel", [](LapUploadRecord& l) { l.fuel_used = 1.0F; }},
        {"created", [](LapUploadRecord& l) { l.created_at += std::chrono::seconds(1); }},
        {"coverage", [](LapUploadRecord& l) { l.track_coverage_pct.reset(); }},
        {"official time", [](LapUploadRecord& l) { l.official_lap_time_ms = 89'000; }},
        {"clean flag", [](LapUploadRecord& l) { l.sim_clean = true; }},
        {"summary", [](LapUploadRecord& l) { l.summary.max_speed_kmh = 250.0F; }},
        {"braking zones", [](LapUploadRecord& l) { l.braking_zones.emplace_back(); }},
        {"sector times", [](LapUploadRecord& l) { l.sector_times.emplace(); }},
        {"tyres", [](LapUploadRecord& l) { l.tire_data.emplace(); }},
        {"chronology", [](LapUploadRecord& l) { l.chronology.emplace(); }},
    };
    for (const auto& [what, change] : changes) {
        // A fresh copy each time, so that an earlier change cannot be the reason for the
        // difference.
        LapUploadRecord changed = base;
        change(changed);
        EXPECT_FALSE(same_uploaded_lap(changed, base)) << what;
    }
}

TEST(GenerationProbe, OnlyASuccessNamingTheContractOnceIsReady) {
    test::FakeBackend backend;
    ServiceHarness harness(backend);
    harness.sign_in(kToken, kUserId);
    const std::string path(kCornerSnapshotPath);
    struct Case {
        const char* what;
        FakeReply reply;
        bool ready;
    };
    const Case cases[] = {
        {"204 with the contract", FakeReply(204, "", "text/plain", kContract), true},
        {"the header twice", FakeReply(204, "", "text/plain", {kContract[0], kContract[0]}), false},
        {"a later contract", FakeReply(204, "", "text/plain", {{kContract[0].first, "divuved-corner-snapshot-v2"}}),
         false},
        {"404 with the contract", FakeReply(404, "", "text/plain", kContract), false},
        {"500 without it", FakeReply(500, "{}"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend.route("OPTIONS", path, c.reply);
        backend.forget_requests();
        // Read anew for each case: a reply that is not ready must leave the connectivity state as
        // it was, because the server did answer.
        const bool was_online = harness.service->backend.connectivity->is_online();
        const auto probed = harness.run(probe_generation_backend(*harness.service,
                                                                 pin_sign_in_generation(harness.service->backend), path));
        if (c.ready) {
            EXPECT_TRUE(probed);
        } else {
            // Refused statuses, a doubled header and an unknown contract all give the same error
            // with the same 60 seconds; the caller cannot tell them apart.
            EXPECT_EQ(probed, std::unexpected(SyncError(e::BackendNotReady{60})));
            EXPECT_EQ(harness.service->backend.connectivity->is_online(), was_online);
        }
        const auto seen = backend.requests_to("OPTIONS", path);
        // One request for each call, so the probe does not retry on its own, not even after a 500.
        ASSERT_EQ(seen.size(), 1U);
        expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    }
}

}  // namespace
}  // namespace zv::sync::laps_phase_testing
