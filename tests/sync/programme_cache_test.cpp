// A race's programme read from the stand-in backend and kept per account:
// the preparation read and its refusals, what each fetch outcome does to the
// cached copy, staleness, the order of practice phases, and the matching
// races answer built on them.

#include "sync/races/programme_cache.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "storage/uploads/race_caches.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/matching_races.hpp"
#include "sync/races/race_match_read.hpp"
#include "sync/races/race_preparation.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zv::sync::programme_cache_testing {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeReply;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

const std::string kPreparationsPath(kRacePreparationsPath);
// The same user and environment as the sign-in in SetUp. The helpers that read the database
// directly use it and do not ask the service who is signed in.
const core::AccountKey kAccount{kUserId, "production"};

// A session type or order that is not given is left out of the document and not written as null.
// The order is a real number, so a phase can lie between two others, as 0.5 does below.
core::Json phase(const std::string& id, std::optional<std::string> session_type, std::optional<double> order = {}) {
    core::Json doc = core::Json::object();
    doc["id"] = id;
    doc["name"] = "Phase " + id;
    if (session_type) doc["sessionType"] = *session_type;
    if (order) doc["order"] = *order;
    doc["items"] = core::Json::array();
    return doc;
}

// One `race_preparations` row of an iRacing race.
std::string preparation_rows(const std::string& race_id, const std::vector<core::Json>& phases,
                             std::optional<std::string> context_state = "confirmed") {
    core::Json row = core::Json::object();
    row["id"] = "prep-" + race_id;
    row["race_event_id"] = race_id;
    row["updated_at"] = "2025-01-01T00:00:00.123456+00:00";
    row["phases"] = phases;
    // An empty state is written as null, so the member is always there; a reply that lacks it
    // altogether is written by hand in the test of replies.
    row["context_state"] = core::optional_json(context_state);
    // The car id is text and the track id a number, and the layout is left out. The combination
    // read from it has to bring both ids to text and give the layout as null.
    row["race"] = core::Json{{"sim", "iracing"}, {"source_car_id", "67"}, {"iracing_track_id", 341}};
    return core::Json::array({row}).dump();
}

class ProgrammeCacheTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }
    void preparation_reply(FakeReply reply) { backend_.route("GET", kPreparationsPath, std::move(reply)); }
    // Three outcomes are told apart: an error, success without a programme, and success with one.
    // A test that needs the programme checks both layers before it looks inside.
    ProgrammeRefresh refresh(const std::string& race_id = "race-1") {
        return harness_.run(refresh_race_programme(*harness_.service, race_id));
    }
    // The row as it is stored, whether or not its phases can be read. Tests use it to tell a copy
    // that was deleted from one that is only ignored.
    std::optional<storage::StoredRaceProgramme> stored(const std::string& race_id = "race-1") {
        auto db = harness_.service->db.lock();
        return *storage::load_race_programme(*db, storage::account_scope_of(kAccount), race_id);
    }
    // Reads the copy without asking the cloud. `now` is passed in, so the age of a copy can be
    // tested without moving the clock.
    std::optional<CachedRaceProgramme> cached(core::WallTime now, const std::string& race_id = "race-1") {
        auto db = harness_.service->db.lock();
        return load_cached_race_programme(*db, kAccount, race_id, now);
    }

    // The harness comes last because it is built from the members above it and has to be destroyed
    // before them.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(ProgrammeCacheTest, AFreshPreparationIsStoredAndReadBackWithItsContext) {
    preparation_reply(FakeReply(200, preparation_rows("race-1", {phase("p1", "fp1"), phase("p2", "race")},
                                                      "needs_confirmation")));
    auto refreshed = refresh();
    ASSERT_TRUE(refreshed && *refreshed);
    const auto& programme = **refreshed;
    EXPECT_FALSE(programme.stale);
    EXPECT_EQ(programme.fetched_at, clock_.wall_now());
    EXPECT_EQ(programme.preparation.id, "prep-race-1");
    EXPECT_EQ(programme.preparation.context_state, "needs_confirmation");
    EXPECT_EQ(programme.preparation.combo, (core::Json{{"carId", "67"}, {"layoutId", nullptr}, {"sim", "iracing"},
                                                       {"trackId", "341"}}));
    EXPECT_EQ(programme.preparation.phases.size(), 2U);

    const auto reads = backend_.requests_to("GET", kPreparationsPath);
    ASSERT_EQ(reads.size(), 1U);
    // Archived preparations are filtered out and the newest of the rest is taken, so at most one
    // row comes back. The race is embedded under the shorter name `race`, and its columns are what
    // the combination is built from.
    EXPECT_EQ(reads[0].query,
              fmt::format("race_event_id=eq.race-1&user_id=eq.{}&archived_at=is.null&select=id%2Crace_event_id%2C"
                          "updated_at%2Cphases%2Ccontext_state%2Crace%3Arace_events%28sim%2Csource_car_id%2C"
                          "source_track_id%2Csource_layout_id%2Ciracing_track_id%29&order=updated_at.desc&limit=1",
                          kUserId));
    EXPECT_EQ(reads[0].header("x-preparation-version"), "2");
    testing::expect_convention_headers(reads[0], "sb_publishable_key", kLongLivedToken);

    // The copy keeps the context in its first phase and reads back as it was fetched.
    auto copy = cached(clock_.wall_now());
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->stale);
    EXPECT_EQ(copy->preparation.context_state, "needs_confirmation");
    EXPECT_EQ(copy->preparation.combo, programme.preparation.combo);
    // The context travels inside the first phase while stored, so it has to be taken out again on
    // reading, or the phases would no longer equal those fetched.
    EXPECT_EQ(copy->preparation.phases, programme.preparation.phases);
    EXPECT_EQ(copy->preparation.updated_at, "2025-01-01T00:00:00.123456+00:00");
}

TEST_F(ProgrammeCacheTest, EachFetchOutcomeActsOnTheCachedCopy) {
    preparation_reply(FakeReply(200, preparation_rows("race-1", {phase("p1", "fp1")})));
    ASSERT_TRUE(refresh());
    // Well under the half hour after which a copy turns stale by age, so the staleness below can
    // only come from the failed fetch.
    clock_.advance(10min);

    // A network failure serves the copy, stale since the failure is recorded.
    FakeReply dropped(200, "[]");
    // The connection ends before the answer, so the empty list, which would mean that the
    // preparation is gone, is never seen.
    dropped.drop = test::FakeDrop::before_reply;
    preparation_reply(dropped);
    auto served = refresh();
    ASSERT_TRUE(served && *served);
    EXPECT_TRUE((*served)->stale);
    EXPECT_EQ(stored()->last_fetch_failed_at, clock_.wall_now());
    // ... and without a copy there is nothing, not an error.
    auto nothing = refresh("race-2");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);

    // A refused token reaches the caller, and the failure is still recorded.
    clock_.advance(1min);
    preparation_reply(FakeReply(401, R"({"error":"unauthorized"})"));
    // A usable copy is there, but it is not served: the caller has to learn that the sign-in was
    // refused.
    EXPECT_EQ(refresh(), std::unexpected(SyncError(e::TokenExpired{})));
    EXPECT_EQ(stored()->last_fetch_failed_at, clock_.wall_now());

    // A fresh copy clears the mark; a cloud without the preparation drops it.
    preparation_reply(FakeReply(200, preparation_rows("race-1", {phase("p1", "fp2")})));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(stored()->last_fetch_failed_at, std::nullopt);
    // A successful answer without rows is the cloud saying that there is no preparation. Unlike a
    // failure, it removes the copy.
    preparation_reply(FakeReply(200, "[]"));
    auto dropped_copy = refresh();
    ASSERT_TRUE(dropped_copy);
    EXPECT_EQ(*dropped_copy, std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(ProgrammeCacheTest, ACopyTurnsStaleAfterHalfAnHourOrWhenItLiesAhead) {
    preparation_reply(FakeReply(200, preparation_rows("race-1", {phase("p1", "fp1")})));
    ASSERT_TRUE(refresh());
    const auto fetched = clock_.wall_now();
    // The limit is inclusive: at exactly 1800 seconds the copy is still fresh, one second later it
    // is stale. A copy fetched one second after `now`, as when the clock was set back, is stale
    // too.
    EXPECT_FALSE(cached(fetched + 1800s)->stale);
    EXPECT_TRUE(cached(fetched + 1801s)->stale);
    EXPECT_TRUE(cached(fetched - 1s)->stale);

    // A copy that does not read is ignored, not deleted.
    harness_.exec("PRAGMA ignore_check_constraints = ON");
    // With the check constraints ignored, an object can be put where a list of phases belongs.
    harness_.exec("UPDATE race_programmes SET phases_json = '{\"not\":\"phases\"}'");
    test::LogCapture log("error");
    // Read at the very time of the fetch, so age plays no part in the result.
    EXPECT_EQ(cached(fetched), std::nullopt);
    EXPECT_TRUE(log.contains("the cached race programme is unreadable")) << log.text();
    EXPECT_TRUE(stored());
}

TEST_F(ProgrammeCacheTest, PreparationRepliesThatDoNotReadAreRefused) {
    // Each of the bodies below ends in this one error, so a caller need not tell the kinds of bad
    // reply apart.
    const SyncError invalid = e::Api{"race_preparation_response_invalid"};
    struct Case {
        const char* what;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"an object", R"({"id":"p"})"},
             {"a row without id", R"([{"race_event_id":"race-1","updated_at":"t"}])"},
             {"a row without updated_at", R"([{"id":"p","race_event_id":"race-1"}])"},
             {"a repeated key", R"([{"id":"p","id":"q","race_event_id":"race-1","updated_at":"t"}])"},
             {"phases that are an object", R"([{"id":"p","race_event_id":"race-1","updated_at":"t","phases":{}}])"},
         }) {
        SCOPED_TRACE(c.what);
        preparation_reply(FakeReply(200, c.body));
        // Calls the fetch itself and not the refresh, which may answer a failure from the cached
        // copy.
        auto fetched = harness_.run(fetch_race_preparation(*harness_.service, kLongLivedToken, kUserId, "race-1"));
        EXPECT_EQ(fetched, std::unexpected(invalid));
    }

    // Without a context state the preparation counts as confirmed; no phases is none.
    preparation_reply(FakeReply(200, R"([{"id":"p","race_event_id":"race-1","updated_at":"t","extra":1}])"));
    // The row lacks both the phases and the context state and has an unknown member. None of this
    // is an error, while the id and `updated_at` are required.
    auto plain = harness_.run(fetch_race_preparation(*harness_.service, kLongLivedToken, kUserId, "race-1"));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->context_state, "confirmed");
    EXPECT_TRUE((*plain)->phases.empty());

    // The wait in the error is the 30 of the Retry-After header.
    preparation_reply(FakeReply(429, "{}", "application/json", {{"Retry-After", "30"}}));
    auto limited = harness_.run(fetch_race_preparation(*harness_.service, kLongLivedToken, kUserId, "race-1"));
    EXPECT_EQ(limited, std::unexpected(SyncError(e::RateLimited{30})));
}

TEST_F(ProgrammeCacheTest, NothingIsWrittenForAnAccountThatSignedOutDuringTheFetch) {
    // Taken while the first account is signed in. The sign-in that follows makes it out of date,
    // as if the account had changed while the fetch was under way.
    const std::uint64_t epoch = harness_.service->backend.account_epoch.load();
    harness_.sign_in(kLongLivedToken, "another-user");
    RacePreparation preparation;
    preparation.id = "prep";
    preparation.race_id = "race-1";
    preparation.phases.push_back(phase("p1", "fp1"));
    // The fetched preparation is valid and names the first account, so the old epoch alone has to
    // stop the write. The result is a cancellation and not an empty success.
    auto applied = harness_.run(apply_programme_fetch(*harness_.service, kAccount, "race-1", ProgrammeFetch(preparation),
                                                      clock_.wall_now(), epoch));
    EXPECT_EQ(applied, std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_EQ(stored(), std::nullopt);
}

TEST(ProgrammePhases, PracticePhasesInViewOrder) {
    struct Case {
        const char* what;
        std::vector<core::Json> phases;
        std::vector<std::string> ids;
    };
    // Adds the member that marks a phase as the newer form. One such phase is enough to have the
    // whole list ordered the newer way, as the second case shows.
    auto newer = [](core::Json doc) {
        doc["purpose"] = "why";
        return doc;
    };
    core::Json quali_v2 = phase("q2", "quali", 0);
    // The version-2 qualifying measure is what admits a qualifying phase; q1 in the third case has
    // none and is left out.
    quali_v2["items"] = core::Json::array({core::Json{{"measure", {{"version", 2}, {"kind", "qualifying"}}}}});
    // In the first case both fp1 phases lead by order (c, b), then a, then e: fp10 follows fp2
    // because the number counts, not the text. The race phase, fp01 and fp11 are no practice
    // types. In the second, c leads with 0.5, d and a share order 1 and are split by type, and b
    // has no order and comes last.
    for (const Case& c : std::vector<Case>{
             {"older form: by type, then order",
              {phase("a", "fp2", 1), phase("b", "fp1", 2), phase("c", "fp1", 1), phase("d", "race", 0),
               phase("e", "fp10"), phase("f", "fp01")},
              {"c", "b", "a", "e"}},
             {"newer form: by order, then type; no order last",
              {newer(phase("a", "fp2", 1)), phase("b", "fp1"), phase("c", "fp3", 0.5), phase("d", "fp1", 1)},
              {"c", "d", "a", "b"}},
             {"qualifying only with a version-2 qualifying measure",
              {phase("q1", "quali", 0), quali_v2, phase("x", "fp11", 0)},
              {"q2"}},
         }) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ids;
        for (const auto& [p, type] : practice_phases(c.phases)) ids.push_back(p.id);
        EXPECT_EQ(ids, c.ids);
    }
}

// ---- the matching races answer ------------------------------------------------

class MatchingRacesTest : public ProgrammeCacheTest {
protected:
    // The rows have no race date, which the answer then gives as null.
    void races(const std::vector<std::string>& ids) {
        core::Json rows = core::Json::array();
        for (const auto& id : ids) {
            rows.push_back(core::Json{{"id", id},       {"name", "Race " + id}, {"race_time", "19:00"},
                                      {"track", "Spa"}, {"car", "Car"},         {"sim", "iRacing"}});
        }
        backend_.route("GET", std::string(kRaceEventsPath), FakeReply(200, rows.dump()));
    }
    // The preparation reply of each race by its id; unnamed races have none.
    void preparations(std::map<std::string, FakeReply> replies) {
        backend_.route_responder("GET", kPreparationsPath, [replies](const test::RecordedRequest& request) {
            for (const auto& [race, reply] : replies) {
                // The closing & makes the whole id count, so r1 would not also match a request for
                // r10. The map is captured by value because the responder is called after this
                // helper has returned.
                if (request.query.starts_with("race_event_id=eq." + race + "&")) return reply;
            }
            return FakeReply(200, "[]");
        });
    }
    std::expected<core::Json, SyncError> answer() {
        return harness_.run(matching_races_for_names(*harness_.service, "Spa", "Car"));
    }
};

TEST_F(MatchingRacesTest, TheKeptRacesWithTheirPracticeSessionTypes) {
    races({"r1", "r2"});
    preparations({{"r1", FakeReply(200, preparation_rows("r1", {phase("a", "fp2", 2), phase("b", "race"),
                                                                phase("c", "fp1", 1)}))}});
    test::LogCapture log("warn");
    auto reply = answer();
    ASSERT_TRUE(reply);
    // The types follow the phases as the preparation lists them, fp2 before fp1, and not the view
    // order, which would turn them round. The race phase is dropped. r2 has no preparation and
    // still appears, with an empty list.
    EXPECT_EQ(core::write_json(*reply),
              R"([{"id":"r1","name":"Race r1","raceDate":null,"raceTime":"19:00","track":"Spa","car":"Car",)"
              R"("fpTypes":["fp2","fp1"]},)"
              R"({"id":"r2","name":"Race r2","raceDate":null,"raceTime":"19:00","track":"Spa","car":"Car",)"
              R"("fpTypes":[]}])");
    // A race without a preparation is an ordinary case and must not be logged as a failed read.
    EXPECT_EQ(log.text(), "");

    races({});
    reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(core::write_json(*reply), "[]");
}

TEST_F(MatchingRacesTest, RacesWhoseProgrammeFailsAreLeftOutUnlessAllFail) {
    races({"r1", "r2", "r3"});
    const FakeReply outdated(426, R"({"error":"client_outdated","minVersion":"9.0.0"})");
    // Only r2 fails. r1 and r3 are not named here, so they have no preparation, and that is no
    // reason to leave them out.
    preparations({{"r2", outdated}});
    test::LogCapture log("warn");
    auto reply = answer();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 2U);
    EXPECT_EQ((*reply)[0]["id"], "r1");
    EXPECT_EQ((*reply)[1]["id"], "r3");
    EXPECT_EQ(log.count("a matching race's preparation could not be read; it is left out"), 1U);
    EXPECT_TRUE(log.contains("race=r2")) << log.text();

    races({"r1", "r2"});
    preparations({{"r1", outdated}, {"r2", FakeReply(401, R"({"error":"unauthorized"})")}});
    auto failed = answer();
    ASSERT_FALSE(failed);
    // With no race left the answer is an error and not an empty list, which would look like no
    // matching races. The error is that of r1, not the refused token of r2.
    EXPECT_TRUE(std::holds_alternative<e::ClientOutdated>(failed.error())) << fmt_sync_error(failed.error());
    // The log covers both calls: one line for r2 in the first and two in the second, where each
    // race is logged before the answer fails as a whole.
    EXPECT_EQ(log.count("a matching race's preparation could not be read; it is left out"), 3U);
}

}  // namespace
}  // namespace zv::sync::programme_cache_testing
