// Linking a stored session to a race: who may link it, when the cloud is
// asked first, and how its refusals come back.

#include "sync/races/session_race_link.hpp"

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
// Lower-case canonical form. The upper-case spelling of this same id is refused further down, so
// the case of the letters matters.
const std::string kSessionId = "5d3e1a77-2c4b-4f90-8a16-9e0b7c2d4f18";
// An id that would add a filter of its own if it went into the query as it is.
const std::string kOddId = "s&user_id=eq.x";

// The table holds one session at a time. A test stores it, calls patch(), and then compares link()
// with the requests the backend recorded, which shows whether the cloud and the local row were
// touched.
class SessionRaceLinkTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // `owner` is an SQL value.
    void session(const std::string& owner, int is_synced, const std::string& id = kSessionId) {
        // The old row is removed first because link() reads without a WHERE clause and relies on
        // there being a single session.
        exec(fmt::format("DELETE FROM sessions; INSERT INTO sessions (id, track_name, car_name, session_type, "
                         "started_at, created_at, owner_user_id, owner_environment, is_synced) VALUES ('{}', 'T', "
                         "'C', 'Race', '2025-01-01T10:00:00Z', '2025-01-01T10:00:00Z', {}, 'production', {})",
                         id, owner, is_synced));
    }
    std::string link() {
        auto db = harness_.service->db.lock();
        // "-/-" means no link was written; a successful patch() gives "race-1/fp2".
        return *db->query_value<std::string>(
            "SELECT COALESCE(race_event_id, '-') || '/' || COALESCE(practice_type, '-') FROM sessions");
    }
    std::expected<void, SyncError> patch(const std::string& id = kSessionId) {
        return harness_.run(patch_session_race_link(*harness_.service, id, "race-1", "fp2"));
    }

    // The harness takes the backend and the folder's path, so both must be declared before it.
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path())};
};

// Ownership is decided first, from the local row. After that is_synced chooses the path: 0 links
// locally without a request, while 1 and 2 ask the cloud and write locally only if it agrees.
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
    // One returned row stands for one changed row, which is how a successful link is recognised.
    const FakeReply changed(200, fmt::format(R"([{{"id":"{}"}}])", kSessionId));
    // Status 200 alone is no success: "[]" means the filters matched no row, and is answered as
    // not owned. A 204 has no rows to count, so it is an error too. For 403 the message decides
    // between an expired sign-in and a plain refusal that passes on the body.
    const std::vector<Case> cases{
        {"another account's", "'someone-else'", 1, changed, e::SessionNotOwned{}, "-/-", 0},
        {"unowned while signed in", "NULL", 0, changed, e::SessionNotOwned{}, "-/-", 0},
        {"never seen by the cloud", mine, 0, changed, std::nullopt, "race-1/fp2", 0},
        {"removed in the cloud", mine, 2, changed, std::nullopt, "race-1/fp2", 1},
        {"known to the cloud", mine, 1, changed, std::nullopt, "race-1/fp2", 1},
        {"no cloud row changed", mine, 1, FakeReply(200, "[]"), e::SessionNotOwned{}, "-/-", 1},
        {"an answer without rows", mine, 1, FakeReply(204, ""),
         e::Api{"Failed to link session: unreadable answer"}, "-/-", 1},
        {"invalid session", mine, 1, FakeReply(403, R"({"message":"DIVUVED_SESSION_INVALID"})"), e::TokenExpired{},
         "-/-", 1},
        {"other refusal", mine, 1, FakeReply(403, R"({"message":"nope"})"),
         e::Api{R"(Failed to link session: {"message":"nope"})"}, "-/-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session(c.owner, c.is_synced);
        // Requests are counted per case, and the first one is inspected below, so those of earlier
        // cases have to go.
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
        // Filtering by user as well as by id means another account's row would not match, even if
        // the local owner check had let it through.
        EXPECT_EQ(seen.query, fmt::format("id=eq.{}&user_id=eq.{}&select=id", kSessionId, kUserId));
        EXPECT_EQ(seen.body, R"({"practice_type":"fp2","race_event_id":"race-1"})");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        // Asks for the changed rows in the reply. Without them the caller could not tell a link
        // that was made from filters that matched nothing.
        EXPECT_EQ(seen.header("Prefer"), "return=representation");
        testing::expect_convention_headers(seen, "sb_publishable_key", kLongLivedToken);
    }

    // Signed out, an unowned session is linked.
    harness_.sign_out();
    // The same unowned row was refused while signed in; without an account there is no owner to
    // compare with.
    session("NULL", 0);
    EXPECT_TRUE(patch());
    EXPECT_EQ(link(), "race-1/fp2");
}

TEST_F(SessionRaceLinkTest, TheCloudIsAskedOnlyWithCanonicalIds) {
    const std::string mine = "'" + std::string(kUserId) + "'";
    backend_.route("PATCH", kPath, FakeReply(200, "[]"));
    // The first id would smuggle in a second filter, and the second is a real UUID in upper case.
    // Both are refused before a request is built, and the local row stays unlinked.
    for (const std::string& id : {kOddId, std::string("5D3E1A77-2C4B-4F90-8A16-9E0B7C2D4F18")}) {
        SCOPED_TRACE(id);
        session(mine, 1, id);
        EXPECT_EQ(patch(id), std::unexpected(SyncError(e::InvalidData{"session_id"})));
        EXPECT_EQ(link(), "-/-");
    }
    // Never seen by the cloud, any stored id is linked here.
    session(mine, 0, kOddId);
    // With is_synced 0 no query is made, so the form of the id does not matter.
    EXPECT_TRUE(patch(kOddId));
    EXPECT_EQ(link(), "race-1/fp2");

    // The account id goes into the query as well and is held to the same form. The session id is
    // canonical here, so the error must name user_id.
    harness_.sign_in(kLongLivedToken, "not-a-uuid");
    session("'not-a-uuid'", 1);
    EXPECT_EQ(patch(), std::unexpected(SyncError(e::InvalidData{"user_id"})));
    // Requests were not cleared during this test, so this covers the refused ids above as well.
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(SessionRaceLinkTest, ALocalWriteThatFailsAfterTheCloudTookTheLinkIsAnswered) {
    session("'" + std::string(kUserId) + "'", 1);
    backend_.route("PATCH", kPath, FakeReply(200, fmt::format(R"([{{"id":"{}"}}])", kSessionId)));
    // The trigger aborts an update of race_event_id, so the local write fails while reading the
    // session still works.
    exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF race_event_id ON sessions BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
    const auto outcome = patch();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<e::Database>(outcome.error())) << fmt_sync_error(outcome.error());
    // The cloud was asked before the local write, so it has the link while the local row has none.
    // The caller must get the database error and not a success.
    EXPECT_EQ(backend_.requests().size(), 1u);
    EXPECT_EQ(link(), "-/-");
}

// The key is empty and no session "s" is stored here, so the configuration error has to come ahead
// of any complaint about the session.
TEST(SessionRaceLink, AnOriginWithoutKeyIsNotConfigured) {
    ServiceHarness harness("https://127.0.0.1:1", "");
    EXPECT_EQ(harness.run(patch_session_race_link(*harness.service, "s", "r", "fp1")),
              std::unexpected(SyncError(e::Api{"Supabase not configured"})));
}

}  // namespace
}  // namespace zv::sync::session_race_link_testing
