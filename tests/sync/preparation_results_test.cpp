// A preparation's runs read from the stand-in backend and from this PC:
// merged by id, annotated with their phase and planned stint, ordered by the
// programme, and listed from this PC alone when the cloud cannot be read.

#include "sync/races/preparation_results.hpp"

#include "core/json.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/race_caches.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/race_combo.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::sync::preparation_results_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

const std::string kResultsPath(kProgramResultsPath);

// An item of a phase that asks for at least `min_laps` consecutive laps in stint `stint`. The
// stint number sits inside the measure here, while results_plan writes the same kind and params
// without it, so the stint a run was planned for has to be looked up in the programme.
core::Json results_laps_item(const std::string& id, int stint, int min_laps) {
    return core::Json{{"id", id},
                      {"label", id},
                      {"measure", core::Json{{"stint", stint},
                                             {"role", "primary"},
                                             {"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

// The plan a run carries. Item id and lap count are kept equal to an item of the run's phase, p1
// with 3 laps in phase-1 and q1 with 2 laps in phase-2, so that the run can be traced back to its
// planned stint.
std::string results_plan(const std::string& item, int min_laps) {
    return core::Json{{"stint", core::Json{{"primary", core::Json{{"itemId", item},
                                                                   {"measure", core::Json{{"kind", "laps"},
                                                                                          {"params", core::Json{{"minLaps", min_laps},
                                                                                                                {"consecutive", true}}}}}}},
                                           {"conditions", core::Json::array()}}}}
        .dump();
}

std::string results_outcome(const std::string& item) {
    return core::Json{{"objectives", core::Json::array({core::Json{{"itemId", item}, {"role", "primary"}, {"kind", "laps"}, {"met", true}}})}}
        .dump();
}

// `attempt` is 64 bits wide so that a row can carry counters outside the unsigned 32-bit range,
// such as -1 or 4294967296. The defaults for item and laps fit phase-1; a row of phase-2 has to
// pass q1 and 2. The plan and outcome are nested documents here, where the local table holds them
// as text.
core::Json cloud_row(const std::string& id, const std::string& phase, std::int64_t attempt,
                     const std::string& created_at, const std::string& item = "p1", int min_laps = 3) {
    return core::Json{{"client_id", id},
                      {"session_id", "cloud-" + id},
                      {"race_event_id", "race-1"},
                      {"preparation_id", "prep-1"},
                      {"phase_id", phase},
                      {"stint_index", 1},
                      {"attempt", attempt},
                      {"run", 1},
                      {"origin", "preparation"},
                      {"outcome", "perfect"},
                      {"close_reason", nullptr},
                      {"plan_json", core::Json::parse(results_plan(item, min_laps))},
                      {"outcome_json", core::Json::parse(results_outcome(item))},
                      {"created_at", created_at},
                      {"desktop_sessions", core::Json{{"id", "cloud-" + id}, {"started_at", nullptr}}}};
}

class PreparationResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kLongLivedToken, kUserId);
        // The activation that the local runs point to through `live-a`. Its practice type fp3
        // differs on purpose from phase-1's fp1, so a test can tell which of the two a run was
        // annotated with.
        exec(fmt::format("INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, sim, "
                         "car_name, track_name, origin, race_event_id, practice_type, preparation_id, phase_id, "
                         "activated_at, link_state) VALUES ('live-a', '{}', 'production', 'iracing', 'Car', 'Monza', "
                         "'preparation', 'race-1', 'fp3', 'prep-1', 'phase-1', '2025-01-01T10:05:00+00:00', 'pending')",
                         kUserId));
    }
    // Holds the database lock until it returns. The ASSERT leaves only this helper: after a failed
    // statement the test is marked failed but its body goes on.
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto done = db->execute(sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    void cache_programme() {
        RacePreparation preparation;
        preparation.id = "prep-1";
        preparation.race_id = "race-1";
        // Stored with phase-2 first, so phase-1 coming out ahead shows that `order` decides and
        // not the position in the list.
        preparation.phases = {core::Json{{"id", "phase-2"}, {"sessionType", "fp2"}, {"order", 2},
                                         {"items", core::Json::array({results_laps_item("q1", 1, 2)})}},
                              core::Json{{"id", "phase-1"}, {"sessionType", "fp1"}, {"order", 1},
                                         {"items", core::Json::array({results_laps_item("p1", 1, 3)})}}};
        // Kept under the same user and environment as the signed-in account, and fetched at the
        // clock's present time. A test that does not call this helper has no programme to take a
        // race id or planned stint from.
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(storage::store_race_programme(*db, storage::account_scope_of({kUserId, "production"}),
                                                  {"race-1", "prep-1", "rev", core::write_json(attach_programme_context(preparation)),
                                                   clock_.wall_now()}));
    }
    // Inserts a run without a session id. `attempt` is also the minute it was opened, so attempt 2
    // opens at 10:02. Each row carries the rejection 'too big', which lets a test see whether a
    // merge clears it. The JSON texts go in as format arguments, so their braces are not taken for
    // fields.
    void local(const std::string& id, const std::string& phase, int attempt, const std::string& outcome = "perfect",
               int synced = 0, const std::string& origin = "preparation") {
        exec(fmt::format(
            "INSERT INTO program_results (id, live_session_id, sim, opened_at, closed_at, stint_index, attempt, run, "
            "origin, outcome, plan_json, outcome_json, preparation_id, phase_id, is_synced, sync_rejected, created_at, "
            "updated_at) VALUES ('{0}', 'live-a', 'iracing', '2025-01-01T10:{2:02}:00Z', '2025-01-01T10:30:00Z', 1, "
            "{2}, 1, '{6}', '{3}', '{4}', '{5}', 'prep-1', '{1}', {7}, 'too big', '2025-01-01T11:00:00Z', "
            "'2025-01-01T11:00:00Z')",
            id, phase, attempt, outcome, results_plan("p1", 3), results_outcome("p1"), origin, synced));
    }
    std::expected<PreparationResults, SyncError> read() {
        return harness_.run(read_preparation_results(*harness_.service, "prep-1"));
    }

    // The harness is given the backend, the folder's database and the clock, so it is declared
    // last: members are built in this order and destroyed in reverse, and the harness goes before
    // what it uses.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(PreparationResultsTest, TheCloudsAndThisPcsRunsAreMergedAnnotatedAndOrdered) {
    cache_programme();
    // Pending on this PC although the cloud has a row with the same id, which is the state a merge
    // has to settle.
    local("uploaded", "phase-1", 2);
    // An outcome class the schema would refuse, as an older build might have left it.
    exec("PRAGMA ignore_check_constraints = ON");
    local("here-only", "phase-1", 1, "bogus");
    exec("PRAGMA ignore_check_constraints = OFF");
    // Neither this run nor the next may appear: `is_synced` 2 takes the first out of the list, and
    // the origin 'preset' the second, although both name prep-1 and phase-1.
    local("removed", "phase-1", 3, "perfect", 2);
    local("a-preset", "phase-1", 4, "perfect", 0, "preset");
    // The counters probe both ends of the unsigned 32-bit range: -1 and 4294967296 (2^32) fall
    // outside and cost only their own row, while 4294967295 is the last value that fits. phase-9
    // is in no cached phase, so that run has nothing to be ordered or planned by.
    core::Json rows = core::Json::array({cloud_row("cloud-only", "phase-2", 1, "2025-01-02T10:00:00Z", "q1", 2),
                                         cloud_row("uploaded", "phase-1", 2, "2025-01-01T12:00:00Z"),
                                         cloud_row("negative", "phase-1", -1, "2025-01-01T12:00:00Z"),
                                         cloud_row("too-large", "phase-1", 4294967296, "2025-01-01T12:00:00Z"),
                                         cloud_row("largest", "phase-9", 4294967295, "2025-01-01T12:00:00Z")});
    backend_.route("GET", kResultsPath, FakeReply(200, rows.dump()));
    test::LogCapture log("warn");
    auto read_back = read();
    ASSERT_TRUE(read_back) << describe_sync_error(read_back.error());
    EXPECT_EQ(read_back->race_event_id, "race-1");
    EXPECT_FALSE(read_back->cloud_unavailable);
    std::vector<std::string> order;
    for (const auto& r : read_back->results) order.push_back(r.id);
    // phase-1 before phase-2 by their order, a phase outside the programme last;
    // within phase-1 the runs of this PC (no session) before the uploaded one's session.
    EXPECT_EQ(order, (std::vector<std::string>{"here-only", "uploaded", "cloud-only", "largest"}));

    const auto json = preparation_results_json(*read_back);
    const auto& here = json["results"][0];
    EXPECT_EQ(here["source"], "local");
    // The stored 'bogus' is not passed on: an outcome outside the known classes reads as
    // interrupted.
    EXPECT_EQ(here["outcome"], "interrupted");
    EXPECT_EQ(here["practiceType"], "fp3") << "the activation's practice type";
    EXPECT_EQ(here["plannedStint"], 1);
    // The local time is written again with a numeric offset, Z becoming +00:00, whereas
    // `uploadedAt` below keeps the cloud's own text.
    EXPECT_EQ(here["openedAt"], "2025-01-01T10:01:00+00:00");
    EXPECT_EQ(here["syncRejected"], "too big");
    const auto& merged = json["results"][1];
    EXPECT_EQ(merged["source"], "both");
    // The cloud's row outweighs the local marks: the run counts as synced although its row says 0,
    // and the stored 'too big' is dropped. The opening time still comes from this PC, since the
    // cloud row has none.
    EXPECT_EQ(merged["isSynced"], true);
    EXPECT_EQ(merged["syncRejected"], nullptr);
    EXPECT_EQ(merged["uploadedAt"], "2025-01-01T12:00:00Z");
    EXPECT_EQ(merged["sessionId"], "cloud-uploaded");
    EXPECT_EQ(merged["openedAt"], "2025-01-01T10:02:00+00:00");
    const auto& cloud_only = json["results"][2];
    EXPECT_EQ(cloud_only["source"], "cloud");
    // A run known only to the cloud has no live session here and so no activation to ask. The
    // session type of phase-2 is used instead.
    EXPECT_EQ(cloud_only["practiceType"], "fp2") << "from its phase";
    EXPECT_EQ(cloud_only["liveSessionId"], nullptr);
    EXPECT_EQ(cloud_only["plannedStint"], 1);
    EXPECT_EQ(json["results"][3]["attempt"], 4294967295U);
    EXPECT_EQ(json["results"][3]["plannedStint"], nullptr);
    EXPECT_NE(log.text().find("cloud runs with unreadable counters were left out"), std::string::npos);
    EXPECT_NE(log.text().find("unreadable=2"), std::string::npos) << log.text();

    const auto seen = backend_.requests_to("GET", kResultsPath);
    ASSERT_EQ(seen.size(), 1U);
    // The commas, brackets and exclamation marks of the select list are percent-encoded. The
    // session is embedded with `!inner`, so the filter on its `deleted_at` leaves out the result
    // itself and not just the embedded session. With newest first and a limit of 500, the oldest
    // runs are the ones cut off.
    EXPECT_EQ(seen[0].query,
              fmt::format("preparation_id=eq.prep-1&user_id=eq.{}&desktop_sessions.deleted_at=is.null&select="
                          "client_id%2Csession_id%2Crace_event_id%2Cpreparation_id%2Cphase_id%2Cstint_index%2Cattempt"
                          "%2Crun%2Corigin%2Coutcome%2Cclose_reason%2Cplan_json%2Coutcome_json%2Ctrack_surface_temp_c"
                          "%2Cconditions_json%2Ccreated_at%2Cdesktop_sessions%21program_results_session_id_fkey%21inner"
                          "%28id%2Cstarted_at%29&order=created_at.desc&limit=500",
                          kUserId));
}

TEST_F(PreparationResultsTest, WithoutTheCloudThisPcsRunsAreListedUnlessTheSignInFailed) {
    local("here", "phase-1", 1);
    FakeReply dropped(200, "[]");
    // The connection ends before any answer, so the 200 and its empty list never arrive; the read
    // has to treat this as a network failure and not as a cloud without runs.
    dropped.drop = test::FakeDrop::before_reply;
    const struct {
        const char* name;
        FakeReply reply;
        // A null code means that the test only asks for some error code to be present.
        const char* code;
    } failures[] = {
        {"unreachable", dropped, "NETWORK_ERROR"},
        {"unreadable answer", FakeReply(200, R"([{"client_id":"x"}])"), nullptr},
        {"real counters", FakeReply(200, core::Json::array({[] {
                                                     auto row = cloud_row("r", "phase-1", 1, "t");
                                                     // Assigned as a floating-point number, so it is
                                                     // written as 1.0 and not 1. Unlike a whole number
                                                     // out of range, which costs one row in the test
                                                     // above, this makes the whole answer count as
                                                     // unreadable.
                                                     row["run"] = 1.0;
                                                     return row;
                                                 }()}).dump()),
         nullptr},
        {"server error", FakeReply(500, R"({"error":"boom"})"), nullptr},
    };
    for (const auto& c : failures) {
        backend_.route("GET", kResultsPath, c.reply);
        auto read_back = read();
        ASSERT_TRUE(read_back) << c.name;
        EXPECT_TRUE(read_back->cloud_unavailable) << c.name;
        ASSERT_TRUE(read_back->cloud_error) << c.name;
        if (c.code != nullptr) {
            EXPECT_EQ(*read_back->cloud_error, c.code) << c.name;
        }
        ASSERT_EQ(read_back->results.size(), 1U) << c.name;
        EXPECT_EQ(read_back->results[0].source, ResultSource::local);
        // The activation of `live-a` does name race-1, but the race id of the answer is not taken
        // from there.
        EXPECT_FALSE(read_back->race_event_id) << "no cached programme";
        EXPECT_FALSE(read_back->results[0].planned_stint);
    }

    // This 403 is read as an expired sign-in. It ends the read with an error even though a local
    // run could be listed, so the caller learns that a new sign-in is needed.
    backend_.route("GET", kResultsPath, FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"));
    auto expired = read();
    ASSERT_FALSE(expired);
    EXPECT_TRUE(std::holds_alternative<e::TokenExpired>(expired.error())) << describe_sync_error(expired.error());

    // Signed out while the cloud's answer is on its way.
    backend_.route_responder("GET", kResultsPath, [this](const test::RecordedRequest&) {
        // Runs after the request has arrived and before its answer leaves. The answer itself is a
        // valid empty list, so the cancellation can only come from the account having changed.
        harness_.sign_out();
        return FakeReply(200, "[]");
    });
    auto cancelled = read();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(std::holds_alternative<e::Cancelled>(cancelled.error())) << describe_sync_error(cancelled.error());
}

TEST(PreparationResultsReaders, OutcomesAndTheirPrimaryObjective) {
    EXPECT_EQ(normalize_run_outcome("partial"), "partial");
    // The comparison is case-sensitive, so a capital letter is enough to make the outcome
    // interrupted.
    EXPECT_EQ(normalize_run_outcome("Perfect"), "interrupted");
    EXPECT_EQ(normalize_run_outcome(""), "interrupted");
    const auto primary = [](const char* text) { return primary_objective_of_outcome(core::Json::parse(text)); };
    // The condition listed first is passed over: the role decides, not the position.
    EXPECT_EQ(primary(R"({"objectives":[{"role":"condition","itemId":"c"},{"role":"primary","itemId":"p","kind":"laps"}]})"),
              std::pair(std::optional<std::string>("p"), std::optional<std::string>("laps")));
    // An empty item id reads as none, and the search does not move on to p2.
    EXPECT_EQ(primary(R"({"objectives":[{"role":"primary","itemId":""},{"role":"primary","itemId":"p2"}]})"),
              std::pair(std::optional<std::string>(), std::optional<std::string>()))
        << "the first primary decides even when its fields are missing";
    EXPECT_EQ(primary("[]"), std::pair(std::optional<std::string>(), std::optional<std::string>()));
}

}  // namespace
}  // namespace zv::sync::preparation_results_testing
