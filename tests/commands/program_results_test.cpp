// The programme result lists on a real database: the view of each row, the
// account they belong to, and which results count as unlinked.

#include "commands/races/program_results.hpp"

#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::commands::program_results_testing {
namespace {

using core::Json;
using sync::testing::kUserId;
using sync::testing::ServiceHarness;

// A second account, whose sessions and activations the signed-in kUserId must not see.
constexpr const char* kOtherUser = "0b7d4f7e-1a0c-4f3e-9e55-3f1b2c4d5e6f";

// Fills the tables directly and reads them back through the commands. A result may hang on a
// session and also names a live run, whose activation supplies the practice type and the account;
// the tests vary these two links separately.
class ProgramResultsTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in("header.payload.signature", kUserId); }

    // The lock ends with the helper, so the commands find the database free. A failed statement
    // fails the test but does not stop it.
    void exec(const std::string& sql) {
        auto db = harness_.service->db.lock();
        ASSERT_TRUE(db->execute_batch(sql)) << sql;
    }
    // An empty owner makes owner and environment NULL together, the state of a session recorded
    // signed out.
    void session(const std::string& id, const std::string& owner) {
        exec(fmt::format("INSERT INTO sessions (id, sim, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, is_synced, total_laps) VALUES ('{0}', 'iracing', 'Track', "
                         "'Car', 'Practice', '2025-01-01T10:00:00+00:00', '2025-01-01T10:00:00+00:00', {1}, {2}, 0, 0);",
                         id, owner.empty() ? "NULL" : "'" + owner + "'", owner.empty() ? "NULL" : "'production'"));
    }
    // The owner is written as a quoted value without a NULL form, so callers must pass a real
    // account id. Results refer to the activation by its live id.
    void activation(const std::string& live, const std::string& owner, const std::string& practice_type) {
        exec(fmt::format("INSERT INTO program_activations (live_session_id, sim, car_name, track_name, origin, "
                         "preset_id, practice_type, activated_at, link_state, owner_user_id, owner_environment) VALUES "
                         "('{0}', 'iracing', 'Car', 'Track', 'preset', 'standard-fp-v1', '{1}', "
                         "'2025-01-01T10:00:00+00:00', 'none', '{2}', 'production');",
                         live, practice_type, owner));
    }
    // `extra`: "column = value" assignments applied after the insert.
    void result(const std::string& id, const std::string& live, const std::string& session_id,
                const std::string& opened, const std::string& extra = "") {
        // An empty `session_id` is stored as NULL, which makes the result unlinked. `opened`
        // serves for all four times, and the run number grows with each call over the whole test,
        // so the third result stored is run 3. Doubled braces come out single in the stored JSON.
        exec(fmt::format("INSERT INTO program_results (id, session_id, live_session_id, sim, car_name, track_name, "
                         "opened_at, closed_at, stint_index, attempt, run, origin, outcome, close_reason, plan_json, "
                         "outcome_json, created_at, updated_at) VALUES ('{0}', {1}, '{2}', 'iracing', 'Car', 'Track', "
                         "'{3}', '{3}', 1, 1, {4}, 'preset', 'perfect', 'manual', '{{\"plan\":1}}', '{{\"ok\":true}}', "
                         "'{3}', '{3}');",
                         id, session_id.empty() ? "NULL" : "'" + session_id + "'", live, opened, ++runs_));
        // Spliced into the statement as it is, so text values in `extra` need their own SQL
        // quotes.
        if (!extra.empty()) exec(fmt::format("UPDATE program_results SET {} WHERE id = '{}';", extra, id));
    }
    // A failed reply is recorded and becomes a null Json, which then differs from the expected
    // rows instead of being dereferenced. A successful reply must be valid JSON, as the parse
    // result is not checked.
    Json list(core::async::Task<CommandReply> task) {
        auto reply = harness_.run(std::move(task));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *core::parse_strict(*reply) : Json();
    }
    LocalRead local() { return local_read_of(harness_.service); }

    int runs_ = 0;  // one live run lands once: every row its own run
    // Declared ahead of harness_, whose initialiser needs the path; destruction in reverse order
    // closes the database before the folder is removed.
    test::TempDir folder_;
    ServiceHarness harness_{"https://127.0.0.1:1", "key", nullptr, {},
                            sync::testing::migrated_database(folder_.path())};
};

TEST_F(ProgramResultsTest, SessionResultsComeGroupedWithTheirView) {
    session("s-1", kUserId);
    session("s-other", kOtherUser);
    activation("live-b", kUserId, "fp2");
    activation("live-a", kUserId, "fp1");
    // live-a opened first, so its results come first although live-b's rows were stored first.
    result("r-b", "live-b", "s-1", "2025-01-01T10:40:00+00:00");
    result("r-a2", "live-a", "s-1", "2025-01-01T10:35:00+00:00", "stint_index = 2");
    // Stored third but opened first within live-a, so it must lead the list. It is the one row
    // with a rejection, a temperature and conditions, which the full comparison below needs.
    result("r-a1", "live-a", "s-1", "2025-01-01T10:30:00+00:00",
           "sync_rejected = 'deferred_lmu_v2_cloud_identity', track_surface_temp_c = 31.5, "
           "conditions_json = '{\"v\":1,\"surface\":\"dry\"}'");
    // Shares live-b with a row of "s-1" but hangs on another account's session, so it would show
    // up if rows were picked by live run.
    result("r-x", "live-b", "s-other", "2025-01-01T10:30:00+00:00");

    const Json rows = list(program_results_for_session(local(), "s-1"));
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0]["id"], "r-a1");
    EXPECT_EQ(rows[1]["id"], "r-a2");
    EXPECT_EQ(rows[2]["id"], "r-b");
    // "run" is 3 because r-a1 was the third insert; "practiceType" comes from the activation, not
    // from the result row. The stored JSON texts appear as nested objects, and the recorded
    // rejection makes identityPending true.
    const Json expected_first = Json::parse(R"({"id":"r-a1","sessionId":"s-1","liveSessionId":"live-a",
        "practiceType":"fp1","raceEventId":null,"preparationId":null,"phaseId":null,"stintIndex":1,"attempt":1,
        "run":3,"origin":"preset","outcome":"perfect","closeReason":"manual","result":{"ok":true},"plan":{"plan":1},
        "sectorSplits":null,"trackSurfaceTempC":31.5,"conditions":{"v":1,"surface":"dry"},
        "openedAt":"2025-01-01T10:30:00+00:00","closedAt":"2025-01-01T10:30:00+00:00","isSynced":false,
        "syncRejected":"deferred_lmu_v2_cloud_identity","identityPending":true})");
    // Comparing the written text makes the order of the keys count as well as their values.
    EXPECT_EQ(core::write_json(rows[0]), core::write_json(expected_first));
    // A row stored without conditions answers null for them, and one without a rejection has no
    // pending identity.
    EXPECT_TRUE(rows[1]["conditions"].is_null());
    EXPECT_EQ(rows[1]["identityPending"], false);
    EXPECT_EQ(rows[2]["practiceType"], "fp2");

    // Another account's session and an unknown id answer alike, with an empty list and no error,
    // so the caller cannot tell that the foreign session exists.
    EXPECT_EQ(list(program_results_for_session(local(), "s-other")), Json::array());
    EXPECT_EQ(list(program_results_for_session(local(), "missing")), Json::array());
}

// Three results share one activation owned by kUserId and differ only in their session. Signed
// out, r-none is still shown because its session has no owner: for a linked result the session
// decides, not the activation.
TEST_F(ProgramResultsTest, SignedOutSeesOnlyUnownedSessions) {
    session("s-mine", kUserId);
    session("s-none", "");
    activation("live-a", kUserId, "fp1");
    result("r-mine", "live-a", "s-mine", "2025-01-01T10:30:00+00:00");
    result("r-none", "live-a", "s-none", "2025-01-01T10:30:00+00:00");
    result("r-unlinked", "live-a", "", "2025-01-01T10:30:00+00:00");
    harness_.sign_out();
    const Json rows = list(program_results_for_session(local(), "s-none"));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["id"], "r-none");
    EXPECT_EQ(list(program_results_for_session(local(), "s-mine")), Json::array());
    // r-unlinked has no session to go by, and its activation belongs to an account, so it stays
    // hidden while signed out.
    EXPECT_EQ(list(program_unlinked_results(local())), Json::array());
}

// Without a session, the account is taken from the activation: r-foreign is the newest row and
// would come first if live-o's owner were ignored.
TEST_F(ProgramResultsTest, UnlinkedResultsOfTheAccountNewestFirst) {
    activation("live-a", kUserId, "fp1");
    activation("live-o", kOtherUser, "fp1");
    // With is_synced at 2 the row is still listed, and its view reports isSynced as false, as the
    // last checks expect.
    result("r-old", "live-a", "", "2025-01-01T10:30:00+00:00", "is_synced = 2");
    result("r-new", "live-a", "", "2025-01-02T10:30:00+00:00");
    result("r-foreign", "live-o", "", "2025-01-03T10:30:00+00:00");
    const Json rows = list(program_unlinked_results(local()));
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0]["id"], "r-new");
    EXPECT_EQ(rows[1]["id"], "r-old");
    EXPECT_EQ(rows[1]["isSynced"], false);
    EXPECT_EQ(rows[1]["identityPending"], false);
}

}  // namespace
}  // namespace zv::commands::program_results_testing
