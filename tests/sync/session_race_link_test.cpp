// Linking a stored session to a race: who may link it, when the cloud is
// asked first, and how its refusals come back.

#include "sync/session_race_link.hpp"

#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::sync::session_race_link_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

const std::string kPath(kCloudSessionsPath);
// An id that would add a filter of its own if it went into the query as it is.
const std::string kOddId = "s&user_id=eq.x";

class SessionRaceLinkTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // `owner` is an SQL value.
    void session(const std::string& owner, int is_synced) {
        exec(fmt::format("DELETE FROM sessions; INSERT INTO sessions (id, track_name, car_name, session_type, "
                         "started_at, created_at, owner_user_id, owner_environment, is_synced) VALUES ('{}', 'T', "
                         "'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', {}, 'production', {})",
                         kOddId, owner, is_synced));
    }
    std::string link() {
        auto db = harness_.service->db.lock();
        return *db->query_value<std::string>(
            "SELECT COALESCE(race_event_id, '-') || '/' || COALESCE(practice_type, '-') FROM sessions");
    }
    std::expected<void, SyncError> patch() {
        return harness_.run(patch_session_race_link(*harness_.service, kOddId, "race-1", "fp2"));
    }

    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

TEST_F(SessionRaceLinkTest, OnlyTheAccountsSessionIsLinkedAndTheCloudFirstWhenItKnowsIt) {
    const std::string mine = "'" + std::string(kUserId) + "'";
    struct Case {
        const char* what;
        std::string owner;
        int is_synced;
        FakeReply reply;
        std::optional<SyncError> error;
        std::string link;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"another account's", "'someone-else'", 1, FakeReply(204, ""), e::SessionNotOwned{}, "-/-", 0},
        {"unowned while signed in", "NULL", 0, FakeReply(204, ""), e::SessionNotOwned{}, "-/-", 0},
        {"never seen by the cloud", mine, 0, FakeReply(204, ""), std::nullopt, "race-1/fp2", 0},
        {"removed in the cloud", mine, 2, FakeReply(204, ""), std::nullopt, "race-1/fp2", 1},
        {"invalid session", mine, 1, FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"), e::TokenExpired{},
         "-/-", 1},
        {"other refusal", mine, 1, FakeReply(403, R"({"message":"nope"})"),
         e::Api{R"(Failed to link session: {"message":"nope"})"}, "-/-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session(c.owner, c.is_synced);
        backend_.forget_requests();
        backend_.route("PATCH", kPath, c.reply);
        const auto outcome = patch();
        if (c.error) {
            EXPECT_EQ(outcome, std::unexpected(*c.error));
        } else {
            EXPECT_TRUE(outcome) << fmt_sync_error(outcome.error());
        }
        EXPECT_EQ(link(), c.link);
        ASSERT_EQ(backend_.requests().size(), c.requests);
        if (c.requests == 0) continue;
        const auto seen = backend_.requests()[0];
        EXPECT_EQ(seen.method, "PATCH");
        EXPECT_EQ(seen.query, fmt::format("id=eq.s%26user_id%3Deq.x&user_id=eq.{}", kUserId));
        EXPECT_EQ(seen.body, R"({"practice_type":"fp2","race_event_id":"race-1"})");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        testing::expect_convention_headers(seen, "sb_publishable_key", kLongLivedToken);
    }

    // Signed out, an unowned session is linked.
    harness_.sign_out();
    session("NULL", 0);
    EXPECT_TRUE(patch());
    EXPECT_EQ(link(), "race-1/fp2");
}

TEST(SessionRaceLink, AnOriginWithoutKeyIsNotConfigured) {
    ServiceHarness harness("https://127.0.0.1:1", "");
    EXPECT_EQ(harness.run(patch_session_race_link(*harness.service, "s", "r", "fp1")),
              std::unexpected(SyncError(e::Api{"Supabase not configured"})));
}

}  // namespace
}  // namespace zv::sync::session_race_link_testing
