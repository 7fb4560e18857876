// The presence check of a session whose children the backend refused for a
// missing parent: when the cloud is asked, and what each answer does to the
// session, its children and the refusal count.

#include "sync/cycle/parent_presence.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::sync::parent_presence_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;

// Feeds refusals for one session to resolve_parent_missing and checks when it asks the backend and
// what it does with the reply. Two kinds of state are watched: the rows of the session and its
// report, and a refusal count kept outside the database. Deleting the rows therefore does not
// reset the count, and a test that starts over clears both. The reply then decides whether the
// children are held back, settled with the session or left for another refusal.
const std::string kPresencePath(kVerifySyncPath);

// Works with one session and one report under fixed ids, so a second call of session() needs the
// old rows removed first.
class ParentPresenceTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A session the cloud accepted, with one waiting engineer report.
    void session(int is_synced) {
        // The doubled braces are an fmt escape and store {} as metrics_json. The report's
        // is_synced is left to the schema and reads 0 until the presence check changes it.
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment, cloud_accepted, is_synced) VALUES ('s', 'T', 'C', 'Race', "
                         "'2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', '{}', 'production', 1, {}); "
                         "INSERT INTO engineer_reports (id, session_id, stint_number, report_text, metrics_json, "
                         "created_at, updated_at) VALUES ('r', 's', 1, 'x', '{{}}', '2025-01-01T10:00:00Z', "
                         "'2025-01-01T10:00:00Z')",
                         kUserId, is_synced));
    }
    // "session is_synced/cloud_accepted/report is_synced".
    std::string state() {
        auto db = harness_.service->db.lock();
        // Joins three columns into one string, so 1/1/0 is a synced, accepted session whose report
        // still waits. Both rows must exist for the join to give a value.
        return *db->query_value<std::string>(
            "SELECT s.is_synced || '/' || s.cloud_accepted || '/' || r.is_synced FROM sessions s "
            "JOIN engineer_reports r ON r.session_id = s.id WHERE s.id = 's'");
    }
    std::uint32_t count() {
        auto counts = harness_.service->uploads.parent_missing_counts.lock();
        const auto found = counts->find("s");
        // A session without an entry reads as 0, so a cleared count and one that never started
        // look the same.
        return found == counts->end() ? 0 : found->second;
    }
    // Stands for one refusal of the session's children. It runs the check to its end, so requests,
    // rows and count can be read right after.
    void refuse() { harness_.run(resolve_parent_missing(*harness_.service, kToken, "s")); }
    std::size_t asked() const { return backend_.requests_to("POST", kPresencePath).size(); }

    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(ParentPresenceTest, ASessionNotUploadedHereIsLookedUpFromItsThirdRefusalAnUploadedOneAtOnce) {
    // With is_synced at 0 the first two refusals raise the count to 1 and 2 without a request; the
    // third sends a single lookup.
    session(0);
    backend_.route("POST", kPresencePath, FakeReply(200, R"({"existing_ids":["s"]})"));
    refuse();
    refuse();
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(count(), 2u);
    EXPECT_FALSE(parent_held_back(*harness_.service, "s"));
    refuse();
    // Asserted rather than expected, because the next checks index the first request.
    ASSERT_EQ(asked(), 1u);
    EXPECT_EQ(backend_.requests_to("POST", kPresencePath)[0].body, R"({"session_ids":["s"]})");
    testing::expect_convention_headers(backend_.requests_to("POST", kPresencePath)[0], "sb_publishable_key", kToken);

    exec("DELETE FROM engineer_reports; DELETE FROM sessions;");
    // A count left from the first half could let the next refusal qualify as a late one. From
    // zero, a lookup at the first refusal must come from is_synced being 1.
    harness_.service->uploads.parent_missing_counts.lock()->clear();
    backend_.forget_requests();
    session(1);
    refuse();
    EXPECT_EQ(asked(), 1u);
}

TEST_F(ParentPresenceTest, EachAnswerSettlesTheSessionOrLeavesTheCountForTheNextRefusal) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string state;  // after the answer
        // Each case sends one refusal, so 1 means it was merely counted, 0 that the entry was
        // cleared, and 3 that the reply itself raised the count to the held-back mark.
        std::uint32_t count;
        bool held_back;
        const char* log;
    };
    // Deletion moves both is_synced values to 2, while absence clears cloud_accepted and leaves
    // the report waiting at 0. The unreadable reply names s as deleted but lacks existing_ids, so
    // it is not acted on. A 404 is likewise a failed lookup and no proof that the session is
    // absent; both leave 1/1/0.
    const std::vector<Case> cases{
        {"present", FakeReply(200, R"({"existing_ids":["s"],"deleted":[]})"), "1/1/0", 3, true,
         "[sync] Session s is in the cloud but its children keep missing a parent; held back until restart"},
        // Deleted wins over a listing among the existing ones.
        {"deleted", FakeReply(200, R"({"existing_ids":["s"],"deleted":["s"]})"), "2/0/2", 0, false,
         "[sync] Session s was deleted in the cloud; its pending children stay local"},
        {"absent, the array form", FakeReply(200, R"([[]])"), "1/0/0", 0, false,
         "[sync] Session s is not in the cloud; its children wait for it to be accepted again"},
        {"unreadable reply", FakeReply(200, R"({"deleted":["s"]})"), "1/1/0", 1, false,
         "[sync] could not look up session s in the cloud"},
        {"server error", FakeReply(503, "busy", "text/plain"), "1/1/0", 1, false,
         "[sync] could not look up session s in the cloud"},
        {"not found", FakeReply(404, "{}"), "1/1/0", 1, false, "[sync] could not look up session s in the cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM engineer_reports; DELETE FROM sessions;");
        harness_.service->uploads.parent_missing_counts.lock()->clear();
        // The server error case leaves a failure on the shared connectivity record. This reset
        // keeps it out of the next case, which expects 0.
        harness_.service->backend.connectivity->record_request_success();
        session(1);
        // Routes the same path again, so this case's reply takes the place of the one before.
        backend_.route("POST", kPresencePath, c.reply);
        test::LogCapture log("debug");
        refuse();
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(count(), c.count);
        EXPECT_EQ(parent_held_back(*harness_.service, "s"), c.held_back);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // Only a 5xx counts against connectivity.
        EXPECT_EQ(harness_.service->backend.connectivity->consecutive_failures(), c.reply.status >= 500 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace zv::sync::parent_presence_testing
