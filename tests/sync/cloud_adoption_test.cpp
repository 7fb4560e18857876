// Adoption of sessions recorded while signed out, against the stand-in
// backend: only what the cloud proves is adopted, nothing when the proof is
// missing or unreadable or the account moved while it was asked, and the
// check's once-per-sign-in and retry rules.

#include "sync/account/cloud_adoption.hpp"

#include "core/clock.hpp"
#include "storage/session_data_revision.hpp"
#include "storage/account/session_ownership.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

namespace zv::sync::cloud_adoption_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
using testing::kToken;
using testing::kUserId;
using ::testing::ElementsAre;

const std::string kVerifyPath(kVerifySyncPath);
const core::AccountKey kAccount{kUserId, "production"};

std::vector<std::string> asked_ids(const test::RecordedRequest& seen) {
    return core::Json::parse(seen.body).at("session_ids").get<std::vector<std::string>>();
}

class CloudAdoptionTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A session with `owner_sql` as its owner (NULL: recorded signed out) and one lap.
    void session(const std::string& id, const std::string& owner_sql = "NULL", int is_synced = 0) {
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, is_synced) VALUES ('{0}', 'T', 'C', 'Race', "
                         "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', {1}, {2}, {3}); "
                         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, "
                         "created_at) VALUES ('lap-{0}', '{0}', 1, 90000, '{{}}', '[]', '2025-01-01T10:00:00Z');",
                         id, owner_sql, owner_sql == "NULL" ? "NULL" : "'production'", is_synced));
    }
    // "owner/environment/is_synced" of a session, "-" for NULL; then its lap's is_synced.
    std::string state(const std::string& id) {
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(
            "SELECT COALESCE(owner_user_id, '-') || '/' || COALESCE(owner_environment, '-') || '/' || s.is_synced || "
            "'/' || l.is_synced FROM sessions s JOIN laps l ON l.session_id = s.id WHERE s.id = ?1",
            id);
    }
    std::uint32_t adopt() {
        return harness_.run(adopt_unowned_sessions_from_cloud(*harness_.service,
                                                              pin_sign_in_generation(harness_.service->backend), kAccount));
    }
    std::size_t asked() const { return backend_.requests_to("POST", kVerifyPath).size(); }

    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(CloudAdoptionTest, AdoptsExactlyTheSessionsTheCloudHoldsForTheAccount) {
    session("held");
    session("deleted-there");
    session("unknown-there");
    session("someone-elses", "'other-user'");
    session("removed-here", "NULL", 2);
    backend_.route("POST", kVerifyPath,
                   FakeReply(200, R"({"existing_ids":["held","not-asked"],"deleted":["deleted-there"],"x":1})"));
    const auto revision = storage::session_data_revision().load();
    test::LogCapture log("info");

    EXPECT_EQ(adopt(), 2U);

    const auto requests = backend_.requests_to("POST", kVerifyPath);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body, R"({"session_ids":["held","deleted-there","unknown-there"]})");
    testing::expect_convention_headers(requests[0], "sb_publishable_key", kToken);
    EXPECT_EQ(state("held"), std::string(kUserId) + "/production/0/0");
    EXPECT_EQ(state("deleted-there"), std::string(kUserId) + "/production/2/2");
    EXPECT_EQ(state("unknown-there"), "-/-/0/0");
    EXPECT_EQ(state("someone-elses"), "other-user/production/0/0");
    EXPECT_EQ(state("removed-here"), "-/-/2/0");
    EXPECT_EQ(harness_.service->uploads.adopted_sessions.load(), 2U);
    EXPECT_EQ(storage::session_data_revision().load(), revision + 1);
    EXPECT_TRUE(log.contains(fmt::format(
        "[ownership] cloud evidence for account {}: 3 unowned session(s) checked, 2 adopted (1 deleted in the cloud)",
        storage::account_fingerprint({kUserId, "production"}))))
        << log.text();

    // Checked for this sign-in: the session the cloud did not know waits for the next one.
    EXPECT_EQ(adopt(), 0U);
    EXPECT_EQ(asked(), 1U);
    harness_.sign_in(kToken, kUserId);
    EXPECT_EQ(adopt(), 0U);
    EXPECT_EQ(asked(), 2U);
}

TEST_F(CloudAdoptionTest, OnlyDeletedSessionsLeaveTheRevisionAloneAndAMissingDeletedListReadsAsEmpty) {
    session("gone");
    backend_.route_sequence("POST", kVerifyPath, {FakeReply(200, R"({"existing_ids":[],"deleted":["gone"]})")});
    const auto revision = storage::session_data_revision().load();
    EXPECT_EQ(adopt(), 1U);
    EXPECT_EQ(storage::session_data_revision().load(), revision);

    session("held");
    harness_.sign_in(kToken, kUserId);
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["held"]})"));
    EXPECT_EQ(adopt(), 1U);
    EXPECT_EQ(state("held"), std::string(kUserId) + "/production/0/0");
}

TEST_F(CloudAdoptionTest, ADatabaseFailureWhileAdoptingLeavesNoSessionAdopted) {
    session("held");
    session("deleted-there");
    // Tombstoning the deleted session's laps fails after the held session got its owner.
    exec("CREATE TRIGGER refuse_lap_marks BEFORE UPDATE OF is_synced ON laps BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END");
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["held"],"deleted":["deleted-there"]})"));
    test::LogCapture log("warn");
    EXPECT_EQ(adopt(), 0U);
    EXPECT_EQ(state("held"), "-/-/0/0");
    EXPECT_EQ(state("deleted-there"), "-/-/0/0");
    EXPECT_EQ(harness_.service->uploads.adopted_sessions.load(), 0U);
    EXPECT_TRUE(log.contains("none adopted, retrying in 600 s: ")) << log.text();
    EXPECT_TRUE(log.contains("refused")) << log.text();
}

TEST_F(CloudAdoptionTest, NothingUnownedSendsNothingAndCountsAsChecked) {
    session("mine", "'" + std::string(kUserId) + "'");
    test::LogCapture log("info");
    EXPECT_EQ(adopt(), 0U);
    EXPECT_EQ(asked(), 0U);
    EXPECT_FALSE(log.contains("[ownership]"));
    EXPECT_EQ(harness_.service->uploads.adoption_checked_generation.load(),
              harness_.service->backend.sign_in_generation.load());
}

TEST_F(CloudAdoptionTest, AsksInBatchesOfTwoHundredInRowOrder) {
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) "
         "INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at) "
         "SELECT printf('s%03d', i), 'T', 'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z' FROM n");
    // The cloud holds every session it is asked about.
    backend_.route_responder("POST", kVerifyPath, [](const test::RecordedRequest& seen) {
        core::Json reply = {{"existing_ids", asked_ids(seen)}, {"deleted", core::Json::array()}};
        return FakeReply(200, reply.dump());
    });
    EXPECT_EQ(adopt(), 450U);
    const auto requests = backend_.requests_to("POST", kVerifyPath);
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(asked_ids(requests[0]).size(), 200U);
    EXPECT_EQ(asked_ids(requests[1]).front(), "s200");
    EXPECT_EQ(asked_ids(requests[2]).size(), 50U);
    EXPECT_EQ(asked_ids(requests[2]).back(), "s449");
}

TEST_F(CloudAdoptionTest, AFailedCheckAdoptsNothingAndWaitsTenMinutesWithinTheSignIn) {
    struct Case {
        const char* name;
        FakeReply reply;
        const char* error;
        // Whether the reply counts against connectivity; none where the transport decides.
        std::optional<bool> offline_count;
    };
    FakeReply cut_off(200, R"({"existing_ids":["a","b"],"deleted":[]})");
    cut_off.drop = test::FakeDrop::mid_body;
    const std::vector<Case> cases = {
        {"5xx", FakeReply(503, "upstream down", "text/plain"), "503", true},
        {"no existing_ids", FakeReply(200, R"({"deleted":["a"]})"), "Failed to parse response: missing field", false},
        {"not json", FakeReply(200, "<html>", "text/html"), "Failed to parse response", false},
        {"repeated key", FakeReply(200, R"({"existing_ids":["a"],"existing_ids":["b"]})"),
         "Failed to parse response: duplicate field", false},
        {"cut off", cut_off, "", std::nullopt},
        {"refused token", FakeReply(401, R"({"error":"unauthorized"})"), "", false},
    };
    session("a");
    session("b");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness_.sign_in(kToken, kUserId);  // a sign-in of its own: a fresh check
        backend_.route("POST", kVerifyPath, c.reply);
        backend_.forget_requests();
        test::LogCapture log("warn");
        EXPECT_EQ(adopt(), 0U);
        EXPECT_EQ(asked(), 1U);
        EXPECT_EQ(state("a"), "-/-/0/0");
        EXPECT_EQ(state("b"), "-/-/0/0");
        EXPECT_TRUE(log.contains("[ownership] could not check unowned sessions against the cloud; none adopted, "
                                 "retrying in 600 s: "))
            << log.text();
        EXPECT_TRUE(log.contains(c.error)) << log.text();
        if (c.offline_count) {
            EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures() > 0, *c.offline_count);
        }
        // Not again before the retry delay within this sign-in.
        clock_.advance(std::chrono::seconds(599));
        EXPECT_EQ(adopt(), 0U);
        EXPECT_EQ(asked(), 1U);
    }
    // Once the delay passed it is asked again, and this time the cloud answers.
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["a","b"],"deleted":[]})"));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(adopt(), 2U);
    EXPECT_EQ(asked(), 2U);
}

TEST_F(CloudAdoptionTest, AnAccountChangeWhileTheCloudIsAskedAdoptsNothing) {
    struct Case {
        const char* name;
        std::function<void(ServiceHarness&)> change;
    };
    const std::vector<Case> cases = {
        {"another account signs in", [](ServiceHarness& h) { h.sign_in("other.token.sig", "other-user"); }},
        {"the token is dropped as refused", [](ServiceHarness& h) { ++h.service->backend.account_epoch; }},
    };
    session("a");
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["a"],"deleted":[]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness_.sign_in(kToken, kUserId);
        backend_.forget_requests();
        test::LogCapture log("warn");
        backend_.hold();
        auto running = harness_.start(adopt_unowned_sessions_from_cloud(
            *harness_.service, pin_sign_in_generation(harness_.service->backend), kAccount));
        ASSERT_TRUE(backend_.await_requests(1));
        c.change(harness_);
        backend_.release();
        ASSERT_EQ(running.wait_for(testing::kBoundedWait), std::future_status::ready);
        EXPECT_EQ(running.get(), 0U);
        EXPECT_EQ(state("a"), "-/-/0/0");
        EXPECT_TRUE(log.contains("none adopted, retrying in 600 s: Sync cancelled by user")) << log.text();
    }
}

TEST_F(CloudAdoptionTest, ASessionGivenAnOwnerMeanwhileIsNeitherCountedNorTombstoned) {
    session("a");
    session("b");
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["a"],"deleted":["b"]})"));
    backend_.hold();
    auto running = harness_.start(
        adopt_unowned_sessions_from_cloud(*harness_.service, pin_sign_in_generation(harness_.service->backend), kAccount));
    ASSERT_TRUE(backend_.await_requests(1));
    exec("UPDATE sessions SET owner_user_id = 'other-user', owner_environment = 'production' WHERE id = 'b'");
    backend_.release();
    ASSERT_EQ(running.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(running.get(), 1U);
    EXPECT_EQ(state("b"), "other-user/production/0/0");
}

}  // namespace
}  // namespace zv::sync::cloud_adoption_testing
