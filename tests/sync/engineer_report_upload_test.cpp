// Engineer reports to the stand-in backend: which reports go, their body as
// sent, how each answer marks, rejects or ends the pass, and that a missing
// parent leads to the presence check.

#include "sync/uploads/engineer_report_upload.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::sync::engineer_report_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
namespace e = sync_errors;

using testing::kToken;
using testing::kUserId;
const std::string kPath(kEngineerReportUploadPath);
const std::string kVerifyPath(kVerifySyncPath);

// Each test fills the local database with sessions and reports, runs one pass and checks both
// sides: what the backend received and what the report rows say afterwards. SetUp routes a 201 as
// the default answer, which a test replaces by routing the same path again.
class EngineerReportUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kToken, kUserId);
        backend_.route("POST", kPath, FakeReply(201, "{}"));
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // cloud_accepted decides whether the session counts as being in the cloud, and the owner
    // defaults to the signed-in user. is_synced is not set here, so tests that depend on it update
    // it themselves.
    void session(const std::string& id, int cloud_accepted, const std::string& owner = kUserId) {
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, owner_user_id, "
             "owner_environment, cloud_accepted) VALUES ('" + id + "', 'T', 'C', 'Race', '2025-01-01T10:00:00Z', "
             "'2025-01-01T10:00:00Z', '" + owner + "', 'production', " + std::to_string(cloud_accepted) + ")");
    }
    void report(const std::string& id, const std::string& session_id, const std::string& metrics = R"({"laps":4})",
                const std::string& created_at = "2025-01-01T10:00:00Z") {
        // The stint number is raised before it is used, so the first report of a test gets 1 and
        // the second 2, whichever session they belong to.
        exec("INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, created_at, "
             "updated_at) VALUES ('" + id + "', '" + session_id + "', " + std::to_string(++stint_) +
             ", 'Stint two.', '" + metrics + "', '" +
             created_at + "', '" + created_at + "')");
    }
    std::string state(const std::string& table, const std::string& id) {
        auto db = harness_.service->db.lock();
        // Without COALESCE a NULL reason would make the whole joined string NULL. A report that is
        // neither sent nor refused therefore reads "0/-", and a sent one "1/-".
        const std::string rejected = table == "engineer_reports" ? "COALESCE(sync_rejected, '-')" : "cloud_accepted";
        return *db->query_value<std::string>(
            "SELECT is_synced || '/' || " + rejected + " FROM " + table + " WHERE id = ?1", id);
    }
    std::expected<void, SyncError> pass(std::set<std::string> skip = {}) {
        return harness_.run(upload_engineer_reports_pass(*harness_.service, kToken, std::move(skip)));
    }
    // The ids in the order the backend received them, so a comparison also checks the order of
    // sending.
    std::vector<std::string> sent_ids() const {
        std::vector<std::string> ids;
        for (const auto& seen : backend_.requests_to("POST", kPath)) {
            ids.push_back(core::Json::parse(seen.body).at("client_id").get<std::string>());
        }
        return ids;
    }

    // One report per stint and session: each report gets a stint of its own.
    int stint_ = 0;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(EngineerReportUploadTest, SendsTheAccountsReportsOfSessionsInTheCloudAndMarksThem) {
    session("in-cloud", 1);
    session("skipped", 1);
    session("not-in-cloud", 0);
    session("other-account", 1, "someone-else");
    // The later report is inserted first, so the expected order r1, r2 can only come from
    // created_at and not from the order of insertion. Its metrics are deliberately broken JSON.
    report("r2", "in-cloud", "{", "2025-01-01T10:00:02Z");
    report("r1", "in-cloud", R"({"laps":4,"pace":[1.5,2]})", "2025-01-01T10:00:01Z");
    report("r-skipped", "skipped");
    report("r-not-in-cloud", "not-in-cloud");
    report("r-other", "other-account");
    test::LogCapture log("info");

    // Of the four sessions only one qualifies: the others are named in the skip set, not accepted
    // by the cloud, or owned by another account.
    ASSERT_TRUE(pass({"skipped"}));
    EXPECT_THAT(sent_ids(), ::testing::ElementsAre("r1", "r2"));
    const auto seen = backend_.requests_to("POST", kPath);
    ASSERT_EQ(seen.size(), 2u);
    // The stint is 2 because r2 was inserted before r1. Columns the row leaves unset go as
    // explicit nulls, and metrics_json goes as nested JSON, not as a string.
    EXPECT_EQ(seen[0].body, R"({"client_id":"r1","session_id":"in-cloud","stint_number":2,"phase":null,)"
                            R"("report_text":"Stint two.","report_summary":null,"metrics_json":{"laps":4,"pace":[1.5,2]},)"
                            R"("model_used":null,"personality":"balanced"})");
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    // Stored metrics that are not JSON go as an empty object.
    EXPECT_THAT(seen[1].body, ::testing::HasSubstr(R"("metrics_json":{},)"));
    EXPECT_TRUE(log.contains("Invalid metrics_json in report r2"));
    EXPECT_TRUE(log.contains("[sync] Syncing 2 engineer report(s)"));
    EXPECT_TRUE(log.contains("[sync] Engineer reports sync complete"));
    EXPECT_EQ(state("engineer_reports", "r1"), "1/-");
    EXPECT_EQ(state("engineer_reports", "r2"), "1/-");
    EXPECT_EQ(state("engineer_reports", "r-skipped"), "0/-");

    // Report r-skipped is still pending and this pass skips nothing, so only the sign-out can
    // explain that no request goes out. The pass counts that as success although it is handed a
    // token.
    harness_.sign_out();
    backend_.forget_requests();
    EXPECT_TRUE(pass());
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(EngineerReportUploadTest, EachAnswerMarksRejectsKeepsOrEndsThePass) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::optional<SyncError> ends_with;
        std::string state;  // of the first report
        std::size_t requests;
    };
    // Two reports wait in each case, so the request count tells whether the pass went on: 2 means
    // b was tried after a, 1 means the answer ended the pass. A refusal of the report itself
    // stores its reason and the pass goes on, a 503 leaves the report pending and goes on, and a
    // rate limit or a refused sign-in stops at once without marking anything.
    const std::vector<Case> cases{
        {"refused as invalid", FakeReply(400, R"({"error":"invalid_payload"})"), std::nullopt,
         "0/" + sync_error_reason(e::InvalidData{}), 2},
        {"session of another account", FakeReply(403, R"({"error":"session_not_owned"})"), std::nullopt,
         "0/" + sync_error_reason(e::SessionNotOwned{}), 2},
        {"server error", FakeReply(503, "busy", "text/plain"), std::nullopt, "0/-", 2},
        {"rate limited", FakeReply(429, "{}", "application/json", {{"Retry-After", "20"}}), e::RateLimited{20}, "0/-",
         1},
        {"refused sign-in", FakeReply(401, R"({"error":"unauthorized"})"), e::TokenExpired{}, "0/-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh rows, since a reason stored by the case before would keep
        // the report from being sent.
        exec("DELETE FROM engineer_reports; DELETE FROM sessions;");
        session("s", 1);
        report("a", "s", "{}", "2025-01-01T10:00:01Z");
        report("b", "s", "{}", "2025-01-01T10:00:02Z");
        // The recorded requests add up across cases, so they are cleared before this case's
        // requests are counted.
        backend_.forget_requests();
        backend_.route("POST", kPath, c.reply);
        const auto result = pass();
        if (c.ends_with) {
            EXPECT_EQ(result, std::unexpected(*c.ends_with));
        } else {
            EXPECT_TRUE(result) << fmt_sync_error(result.error());
        }
        EXPECT_EQ(state("engineer_reports", "a"), c.state);
        EXPECT_EQ(backend_.requests_to("POST", kPath).size(), c.requests);
    }

    // A success for a report whose session was removed meanwhile leaves it unmarked.
    exec("DELETE FROM engineer_reports; DELETE FROM sessions;");
    session("s", 1);
    report("a", "s");
    // Changes the session while the upload is in flight, after the report was chosen and before
    // its 201 arrives. The responder takes the database lock, so the pass must not hold that lock
    // while it waits for a reply.
    backend_.route_responder("POST", kPath, [&](const test::RecordedRequest&) {
        auto db = harness_.service->db.lock();
        EXPECT_TRUE(db->execute("UPDATE sessions SET is_synced = 2 WHERE id = 's'"));
        return FakeReply(201, "{}");
    });
    ASSERT_TRUE(pass());
    EXPECT_EQ(state("engineer_reports", "a"), "0/-");

    // Cancelled before a report: nothing more is sent.
    harness_.service->state->control().cancel();
    // Puts the session back from its deleted state so that report a is pending again. Otherwise
    // the empty request list would say nothing about the cancellation.
    exec("UPDATE sessions SET is_synced = 0");
    backend_.forget_requests();
    EXPECT_EQ(pass(), std::unexpected(SyncError(e::Cancelled{})));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(EngineerReportUploadTest, AMissingParentLeadsToThePresenceCheckAndAHeldBackSessionWaits) {
    session("s", 1);
    exec("UPDATE sessions SET is_synced = 1");
    report("a", "s");
    // A 409 for a missing parent does not reject the report. The pass still succeeds, but it asks
    // the backend which sessions exist, and the report stays "0/-".
    backend_.route("POST", kPath, FakeReply(409, R"({"error":"parent_session_missing"})"));
    backend_.route("POST", kVerifyPath, FakeReply(200, R"({"existing_ids":["s"]})"));
    ASSERT_TRUE(pass());
    const auto asked = backend_.requests_to("POST", kVerifyPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].body, R"({"session_ids":["s"]})");
    EXPECT_EQ(state("engineer_reports", "a"), "0/-");

    // The cloud holds the session: its reports wait until a restart.
    backend_.forget_requests();
    // The report is still pending, yet nothing is sent. The cloud says it has the session while
    // the upload says it has not, and without the hold each pass would repeat the same two
    // requests.
    ASSERT_TRUE(pass());
    EXPECT_TRUE(backend_.requests().empty());
}

// Takes an object with named lists or an array read by position. The deleted list may be absent in
// both and is then empty, and unknown keys are ignored.
TEST(CloudOwnership, OneLenientReaderForTheVerificationReply) {
    EXPECT_EQ(parse_cloud_ownership(R"({"existing_ids":["a"],"deleted":["b"],"more":1})"),
              (CloudOwnership{{"a"}, {"b"}}));
    EXPECT_EQ(parse_cloud_ownership(R"({"existing_ids":["a"]})"), (CloudOwnership{{"a"}, {}}));
    EXPECT_EQ(parse_cloud_ownership(R"([["a"]])"), (CloudOwnership{{"a"}, {}}));
    EXPECT_EQ(parse_cloud_ownership(R"([["a"],["b"]])"), (CloudOwnership{{"a"}, {"b"}}));
    // Lenient does not extend to the ids: a missing or repeated existing_ids, an id that is not a
    // string, a deleted that is not a list and an empty array are all refused, rather than read as
    // a cloud that holds no sessions.
    for (const char* bad : {R"({"deleted":[]})", R"({"existing_ids":["a"],"existing_ids":[]})",
                            R"({"existing_ids":[1]})", R"({"existing_ids":[],"deleted":"b"})", "[]"}) {
        EXPECT_FALSE(parse_cloud_ownership(bad)) << bad;
    }
}

}  // namespace
}  // namespace zv::sync::engineer_report_upload_testing
