// The analysis index command against a real database and the stand-in
// backend: the signed-in account's local and cloud rows side by side and
// never another account's, the cloud side's failure carried in the reply,
// and the refusals (calling window, workspace, busy lock, account change),
// each logged once as the catalogue diagnostic.

#include "commands/history/index_host.hpp"

#include "backend_command_test.hpp"
#include "core/json.hpp"
#include "support/log_capture.hpp"
#include "sync/reads/analysis_manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
// The tests never sign this account in before their first build, yet the first one expects it as
// the scope's owner, so it has to be the id the base fixture starts with.
constexpr const char* kIndexUser = sync::testing::kUserId;

// Has to differ from kIndexUser, since the tests tell the two accounts' rows apart by owner id
// alone.
constexpr const char* kIndexOtherUser = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr const char* kIndexSnapshot = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";

// Builds a readable id in UUID form: index_row_id('2', 3) gives
// "20000000-0000-4000-8000-000000000003". Family '1' is used for sessions and '2' for laps, so a
// session and its lap share the same n. The text is 36 characters, and the buffer's 37th byte
// holds the terminating zero.
std::string index_row_id(char family, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012d", family, n);
    return text;
}

// One entry of the manifest. A missing parent is written as an explicit JSON null, so the key is
// there for sessions as well as for laps.
core::Json cloud_row(const std::string& id, const char* kind, std::optional<std::string> parent) {
    return core::Json{{"id", id},
                      {"kind", kind},
                      {"parentSessionId", parent ? core::Json(*parent) : core::Json(nullptr)},
                      {"sim", "iracing"},
                      {"tombstoned", false},
                      {"telemetry", "present"},
                      {"metadataRevision", "r1"}};
}

// The clock and the host state are members that services() and run() read at the time of the call.
// A test can therefore swap either one, but has to do so before it starts the command.
class IndexHostTest : public testing::BackendCommandTest {
protected:
    // Rows with n = 1 belong to kIndexUser and rows with n = 2 to the other account. The cloud's
    // extra lap takes n = 3, so it matches no local row.
    IndexHostTest() {
        // Two accounts in one database: mine and another's, each a session with a lap.
        for (const auto& [n, owner] : {std::pair{1, std::string(kIndexUser)}, std::pair{2, std::string(kIndexOtherUser)}}) {
            exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim, "
                 "owner_user_id, owner_environment) VALUES (?1, 'T', 'C', 'Practice', '2025-01-01T10:00:00Z', "
                 "'2025-01-01T10:00:00Z', 'iracing', ?2, 'production')",
                 index_row_id('1', n), owner);
            // The lap hangs under the session with the same n and leaves telemetry_blob unset. The
            // index still lists such a lap, while the browser fixture further down fills the blob
            // in.
            exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
                 "VALUES (?1, ?2, 1, 90000, '{}', '[]', '2025-01-01T10:05:00Z')",
                 index_row_id('2', n), index_row_id('1', n));
        }
        // The backend answers for my account: my session, and a lap only it holds.
        const core::Json entries = core::Json::array(
            {cloud_row(index_row_id('1', 1), "session", std::nullopt),
             cloud_row(index_row_id('2', 3), "lap", index_row_id('1', 1))});
        // The counts agree with the entries, one session and one lap. ownerId names kIndexUser, so
        // once the other account is signed in this reply is somebody else's inventory.
        cloud_reply(200, core::write_json(core::Json{{"schemaVersion", 1}, {"ownerId", kIndexUser},
                                                     {"snapshotId", kIndexSnapshot}, {"sessionCount", 1},
                                                     {"lapCount", 1}, {"complete", true}, {"entries", entries}}));
    }

    // Calling this again replaces the earlier answer, which is how a test overrides the reply set
    // up by the constructor.
    void cloud_reply(int status, std::string body) {
        backend_.route("POST", std::string(sync::kAnalysisManifestPath), test::FakeReply(status, std::move(body)));
    }

    // Built anew for each call, so a fake clock put into clock_ beforehand reaches the command.
    IndexBuildServices services() {
        return IndexBuildServices{harness_.service, harness_.runtime.blocking_executor(), clock_};
    }

    CommandReply run(std::string window = "main") {
        return harness_.run(run_analysis_index_command(std::move(window), services(), host_));
    }

    // Checks that the command succeeded and returns its parsed reply. GoogleTest's ASSERT macros
    // need a function returning void, so EXPECT is used here and the error word is printed with
    // the failure.
    core::Json index_of(const CommandReply& reply) {
        EXPECT_TRUE(reply) << reply.error();
        auto json = core::parse_strict(*reply);
        EXPECT_TRUE(json);
        return *json;
    }

    // Real time is enough for builds that wait for nothing. The two tests that hold a lock put a
    // FakeClock here.
    std::shared_ptr<core::Clock> clock_ = std::make_shared<core::SystemClock>();
    // Carries the workspace identity and the lock that admits one build at a time. A default
    // WorkspaceIdentity in its place is what makes the commands answer workspaceUnavailable.
    std::shared_ptr<IndexHostState> host_ = std::make_shared<IndexHostState>(
        workspace::WorkspaceIdentity{core::parse_uuid("0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90")});
};

// The build joins two inventories by id: session 1 is on both sides, lap 1 is local and lap 3 is
// in the cloud. Rows with n = 2 must not show up until their own account signs in.
TEST_F(IndexHostTest, SetsTheAccountsLocalAndCloudRowsSideBySideAndNoOtherAccounts) {
    // Has to exist before the build runs, because the diagnostic line is written during it.
    test::LogCapture log("info");
    const auto index = index_of(run());
    EXPECT_EQ(index["scope"]["ownerId"], kIndexUser);
    EXPECT_EQ(index["localCompleteness"], "complete");
    EXPECT_EQ(index["cloudCompleteness"], "complete");
    EXPECT_EQ(index["localSessionCount"], 1);
    EXPECT_EQ(index["localLapCount"], 1);
    EXPECT_EQ(index["cloudSnapshotId"], kIndexSnapshot);

    std::set<std::string> ids;
    for (const auto& entry : index["entries"]) ids.insert(entry["id"].get<std::string>());
    // Two local rows and two cloud rows make three ids, since the shared session is merged into
    // one entry.
    EXPECT_EQ(ids, (std::set<std::string>{index_row_id('1', 1), index_row_id('2', 1), index_row_id('2', 3)}));
    const auto& entries = index["entries"];
    // Both sides hold my session; every local row is of unknown owner.
    EXPECT_EQ(entries[0]["id"], index_row_id('1', 1));
    // The ids match on both sides, but a match alone does not settle presence: with the local
    // owner unknown the entry stays "unknown" and gives that as its reason.
    EXPECT_EQ(entries[0]["uuidLinked"], true);
    EXPECT_EQ(entries[0]["presence"], "unknown");
    EXPECT_EQ(entries[0]["reason"], "ownerUnknown");
    EXPECT_EQ(entries[0]["local"]["owner"]["status"], "legacyUnknown");
    EXPECT_EQ(entries[0]["cloud"]["owner"]["ownerId"], kIndexUser);
    // "localOnly" can be said here because the cloud inventory is complete. The cloud failure test
    // has the same lap come out as "unknown".
    EXPECT_EQ(entries[1]["presence"], "localOnly");
    EXPECT_EQ(entries[2]["presence"], "cloudOnly");
    EXPECT_EQ(entries[2]["local"], nullptr);
    EXPECT_TRUE(log.contains("Vodeviv historical catalogue diagnostic phase=index code=settled owner_known=true "
                             "local_state=complete cloud_state=complete local_issue=none cloud_issue=none"))
        << log.text();

    // The other account sees only its own rows, and none of the cloud's.
    harness_.sign_in(sync::testing::kLongLivedToken, kIndexOtherUser);
    // The route still answers with the first account's manifest. It must be turned down as a
    // whole, leaving this account with its local session and lap.
    const auto other = index_of(run());
    EXPECT_EQ(other["cloudCompleteness"], "unavailable");
    std::set<std::string> other_ids;
    for (const auto& entry : other["entries"]) other_ids.insert(entry["id"].get<std::string>());
    EXPECT_EQ(other_ids, (std::set<std::string>{index_row_id('1', 2), index_row_id('2', 2)}));
}

TEST_F(IndexHostTest, CloudFailureIsCarriedInTheReply) {
    // Replaces the constructor's good manifest, so the local side is the one inventory left.
    cloud_reply(500, "{}");
    // index_of expects a successful reply: a failed cloud side is reported inside the index and
    // does not fail the command.
    const auto index = index_of(run());
    EXPECT_EQ(index["cloudCompleteness"], "unavailable");
    EXPECT_EQ(index["cloudIssue"], "failed");
    // Null and not 0, as a count that could not be fetched is not the same as an empty cloud.
    EXPECT_EQ(index["cloudLapCount"], nullptr);
    for (const auto& entry : index["entries"]) {
        // Without the other inventory nothing shows that a local row is missing from the cloud, so
        // no entry may claim "localOnly".
        EXPECT_EQ(entry["presence"], "unknown");
        EXPECT_EQ(entry["reason"], "otherInventoryIncomplete");
    }
    // The local session and its lap remain. Lap 3 was known from the manifest alone and is gone
    // with it.
    EXPECT_EQ(index["entries"].size(), 2u);
}

TEST_F(IndexHostTest, RefusalsAreBareWordsAndLogged) {
    test::LogCapture log("info");
    EXPECT_EQ(run("divuved-overlay-editor"), std::unexpected(std::string("permissionDenied")));
    // The window is checked before anything is sent, so a refused caller causes no backend
    // traffic.
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(log.contains("phase=index code=permission_denied")) << log.text();

    // The window is now the permitted one, so the missing workspace is what the refusal rests on.
    host_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    EXPECT_EQ(run(), std::unexpected(std::string("workspaceUnavailable")));
    EXPECT_TRUE(log.contains("code=workspace_unavailable"));
}

TEST_F(IndexHostTest, SecondBuildWaitsForTheLockThenIsBusy) {
    auto fake = std::make_shared<core::FakeClock>();
    clock_ = fake;
    // Stands in for a first build in progress. The guard lives to the end of the test, so the
    // waiting build can end only by giving up.
    auto held = host_->lock.try_lock();
    ASSERT_TRUE(held);
    auto pending = harness_.start(run_analysis_index_command("main", services(), host_));
    // The build must be waiting before the clock moves, otherwise its two seconds would be counted
    // from a later start.
    ASSERT_TRUE(fake->await_waiters(1, 5000ms));
    // The limit is checked at its edge: after 1999 ms the build still waits, and one more
    // millisecond ends it as busy.
    fake->advance(1999ms);
    // These 50 ms are real time, giving a build that ends too early the chance to show itself.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    fake->advance(1ms);
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(std::string("busy")));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(IndexHostTest, AccountChangeDuringTheBuildCancelsIt) {
    auto fake = std::make_shared<core::FakeClock>();
    clock_ = fake;
    // Holding the database stops the build between reading its scope and reading rows. The
    // optional lets the test drop the lock at a chosen moment.
    std::optional<storage::LocalDatabase::Lock> database = harness_.service->db.lock();
    auto pending = harness_.start(run_analysis_index_command("main", services(), host_));
    // The build has read the scope and waits for the database.
    ASSERT_TRUE(fake->await_waiters(1, 5000ms));
    // The account has to change before the database is released. In the other order the build
    // could finish its read under the old scope.
    harness_.sign_out();
    database.reset();
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(std::string("cancelled")));
    // The cancelled build must not go on to ask the backend for the manifest.
    EXPECT_TRUE(backend_.requests().empty());
}

// The local browser over the same two accounts (the laps get samples so
// that they are listed).
class LocalBrowserCommandTest : public IndexHostTest {
protected:
    // The base constructor has already run, so this reaches both accounts' laps. Laps that a test
    // inserts later have to bring their own blob.
    LocalBrowserCommandTest() { exec("UPDATE laps SET telemetry_blob=x'1f8b'"); }

    CommandReply sessions(std::optional<std::string> cursor = std::nullopt, std::string window = "main") {
        return harness_.run(list_local_sessions_command(std::move(window), services(), host_,
                                                        {.schema_version = 1, .cursor = std::move(cursor)}));
    }
};

TEST_F(LocalBrowserCommandTest, ListsTheSignedInAccountsSessionsOnly) {
    auto mine = sessions();
    ASSERT_TRUE(mine) << mine.error();
    const auto page = *core::parse_strict(*mine);
    ASSERT_EQ(page["sessions"].size(), 1u);
    EXPECT_EQ(page["sessions"][0]["sessionId"], index_row_id('1', 1));
    EXPECT_EQ(page["scope"]["ownerId"], kIndexUser);

    auto laps = harness_.run(list_local_laps_command(
        "main", services(), host_,
        {.schema_version = 1, .session_id = *core::parse_uuid(index_row_id('1', 1)), .cursor = std::nullopt}));
    ASSERT_TRUE(laps) << laps.error();
    // This lap's n is 1, as its session's is, so it is the one lap the page can start with.
    EXPECT_EQ(core::parse_strict(*laps)->at("laps")[0]["lapId"], index_row_id('2', 1));
    // Another account's session is not there for this one.
    EXPECT_EQ(harness_.run(list_local_laps_command("main", services(), host_,
                                                   {.schema_version = 1,
                                                    .session_id = *core::parse_uuid(index_row_id('1', 2)),
                                                    .cursor = std::nullopt})),
              std::unexpected(std::string("unavailable")));

    // The browser commands refuse in the same bare words as the index command does.
    EXPECT_EQ(sessions(std::nullopt, "overlay"), std::unexpected(std::string("permissionDenied")));
    host_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    EXPECT_EQ(sessions(), std::unexpected(std::string("workspaceUnavailable")));
}

TEST_F(LocalBrowserCommandTest, AnAccountChangeAnswersCancelledWithNoRowsOfEitherAccount) {
    // A cursor of the account signed in before: cancelled, not another
    // account's page.
    for (int n = 3; n <= 52; ++n) {
        // Adds sessions 3 to 52, which makes 51 for this account together with session 1. That is
        // more than one page holds, so the first page has to give a cursor.
        exec("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, sim, "
             "owner_user_id, owner_environment) VALUES (?1, 'T', 'C', 'Practice', '2025-01-02T10:00:00Z', "
             "'2025-01-01T10:00:00Z', 'iracing', ?2, 'production')",
             index_row_id('1', n), std::string(kIndexUser));
        // The blob is set here because the constructor's UPDATE ran before these rows existed, and
        // a session without a listed lap would not serve the test.
        exec("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at, "
             "telemetry_blob) VALUES (?1, ?2, 1, 90000, '{}', '[]', '2025-01-01T10:05:00Z', x'1f8b')",
             index_row_id('2', n), index_row_id('1', n));
    }
    auto first = sessions();
    ASSERT_TRUE(first);
    // Reading the cursor as a string also requires that there is a next page, as a null would not
    // convert.
    const auto cursor = core::parse_strict(*first)->at("nextCursor").get<std::string>();
    harness_.sign_in(sync::testing::kLongLivedToken, kIndexOtherUser);
    EXPECT_EQ(sessions(cursor), std::unexpected(std::string("cancelled")));

    // An account change while the read waits for the database.
    auto fake = std::make_shared<core::FakeClock>();
    clock_ = fake;
    // The read starts under the other account, signed in above, and then stops at this lock.
    std::optional<storage::LocalDatabase::Lock> database = harness_.service->db.lock();
    auto pending = harness_.start(list_local_sessions_command("main", services(), host_,
                                                              {.schema_version = 1, .cursor = std::nullopt}));
    ASSERT_TRUE(fake->await_waiters(1, 5000ms));
    // Signs the first account back in while the read is held. Neither the old account's page nor
    // the new one's may come back once the lock goes.
    harness_.sign_in(sync::testing::kLongLivedToken, kIndexUser);
    database.reset();
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(std::string("cancelled")));
}

}  // namespace
}  // namespace zv::commands
