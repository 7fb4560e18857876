// The historical exercise exchange against the stand-in server, under a
// grant sealed into the scope's real vault by the connection commands: the
// create and status requests and their checked replies, what the reply's
// head and a refusal's body decide, the size limit with and without a
// declared length, and what is refused before anything is sent.

#include "engineer/historical_exercise_request.hpp"

#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "storage/connection.hpp"
#include "support/engineer_grant.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/auth.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::engineer {
namespace exercise_request_test {

using namespace std::chrono_literals;
using core::Json;
using test::FakeEngineerServer;
using test::FakeReply;
using test::ScriptedFault;

// Runs the exercise exchange end to end and reduces each outcome to a short code that the tests
// compare. The fixture signs in, reads the owner scope from the service and connects the engineer
// under it. That scope is stored, so a later sign-in leaves it behind the live account. Tests
// script or rewrite the server's reply, send the request, then look at the code, the server's
// dispatch count and the flag that tells whether the request left. In these tests an error on a
// request that reached the server ends in /uncertain, while a refusal made before sending does
// not.
constexpr const char* kWorkspace = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
// Sixty-four hex digits, the length of a SHA-256 digest written in hex. Both digest fields of the
// request take it.
const std::string kHash(64, 'a');

class HistoricalExerciseRequest : public ::testing::Test {
protected:
    // The order matters: the owner scope can be read only for a signed-in account, and the
    // connection is made for the scope just read.
    void SetUp() override {
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        scope = harness.run(sync::current_owner_scope(*harness.service, *core::parse_uuid(kWorkspace)));
        engineer.connect(engineer_scope(), sync::testing::kUserId);
    }

    // Built from the stored scope on every call, so its epoch is the one read in SetUp even after
    // the account has moved on.
    EngineerScope engineer_scope() const {
        return *new_engineer_scope(scope.owner_id, scope.environment, scope.workspace_id, scope.account_epoch);
    }

    // The ids, the name and the numbers are written out again in completed_body(), and the
    // operation id in dispatches() too. Change them together, or a scripted reply no longer
    // answers this request. A status request made here carries the same operation id as the
    // create, which is how it asks about that create.
    static workspace::ExerciseWireRequest wire(workspace::ExerciseAction action = workspace::ExerciseAction::create) {
        workspace::ExerciseWireRequest request;
        request.action = action;
        request.operation_id = *core::parse_uuid("11111111-2222-4333-8444-555555555555");
        request.session_id = *core::parse_uuid("22222222-3333-4444-9555-666666666666");
        request.lap_id = *core::parse_uuid("33333333-4444-4555-a666-777777777777");
        request.expected_metadata_revision = "2026-03-04T05:06:07.123456Z";
        request.compressed_sha256 = kHash;
        request.decoded_sha256 = kHash;
        request.zone_index = 2;
        request.expected_zone = {.start_dist_pct = 0.2, .end_dist_pct = 0.4};
        request.name = "Turn 1 braking";
        request.duration = 30;
        request.tolerance = 0.05;
        return request;
    }

    // The body the server answers a create of `wire()` with, before any change.
    static Json completed_body() {
        return Json{{"schemaVersion", 1},
                    {"contract", FakeEngineerServer::kExerciseContract},
                    {"ownerId", sync::testing::kUserId},
                    {"operationId", "11111111-2222-4333-8444-555555555555"},
                    {"sessionId", "22222222-3333-4444-9555-666666666666"},
                    {"lapId", "33333333-4444-4555-a666-777777777777"},
                    {"state", "completed"},
                    {"exercise", Json{{"id", "custom-44444444-5555-4666-b777-888888888888"},
                                      {"name", "Turn 1 braking"},
                                      {"duration", 30},
                                      {"tolerance", 0.05},
                                      {"curvePoints", 1800}}}};
    }

    // The deadline is taken when the task is built, 20 seconds ahead, so a test that holds the
    // reply has that long to bring about its own ending.
    core::async::Task<ExerciseExchangeResult> exchange(workspace::ExerciseWireRequest request,
                                                       std::shared_ptr<std::atomic<bool>> sent) {
        return request_historical_exercise(engineer.connection(), harness.service, scope, std::move(request),
                                           std::chrono::steady_clock::now() + 20s, std::move(sent));
    }

    // Each call gets a fresh flag, so `sent` tells about the latest request and not about an
    // earlier one of the same test.
    ExerciseExchangeResult request(workspace::ExerciseWireRequest r = wire()) {
        sent = std::make_shared<std::atomic<bool>>(false);
        return engineer.run(exchange(std::move(r), sent));
    }

    // A create the server takes and answers only once `open` is raised.
    std::future<ExerciseExchangeResult> start_held(const std::shared_ptr<std::atomic<bool>>& open) {
        // The held reply is scripted before the exchange starts; otherwise the create could reach
        // the server first and get its ordinary answer. The body is a good one, so once it is
        // released only something that happened meanwhile can spoil the result.
        engineer.server.fail_next(
            FakeEngineerServer::kExercisePath,
            {ScriptedFault{test::stalled_reply(open, core::write_json(completed_body())), true}});
        sent = std::make_shared<std::atomic<bool>>(false);
        return harness.start(exchange(wire(), sent));
    }

    // Counts what reached the server under the fixed operation id of wire(). Creates and status
    // requests go to different paths and are counted apart.
    std::size_t dispatches(const char* path = FakeEngineerServer::kExercisePath) const {
        return engineer.server.dispatches(path, "11111111-2222-4333-8444-555555555555");
    }

    // Folds a result into one text so that the tables can hold it: any success gives "reply", an
    // error gives its name, and an uncertain error gives for instance "busy/uncertain".
    static std::string code(const ExerciseExchangeResult& result) {
        return result ? std::string("reply") : result.error().error + (result.error().uncertain ? "/uncertain" : "");
    }

    sync::testing::ServiceHarness harness;
    test::TempDir dir;
    // Stands after the harness and the directory because its initialiser uses both, and members
    // are built in the order of their declaration. The epoch is read through a callback, so the
    // engineer sees the live value and not the one at construction.
    test::ConnectedEngineer engineer{harness.runtime, nullptr,
                                        [this] { return harness.service->backend.account_epoch.load(); },
                                        dir.path()};
    core::OwnerScope scope;
    std::shared_ptr<std::atomic<bool>> sent;
};

// Follows one exercise through both requests. With completion switched off the create comes back
// unconfirmed and without an exercise; once the server completes it, the status request returns
// it.
TEST_F(HistoricalExerciseRequest, CreateAndStatusAnswerTheCheckedReplyOfTheExercise) {
    engineer.server.set_exercises_complete_at_once(false);
    const auto created = request();
    ASSERT_TRUE(created) << code(created);
    EXPECT_TRUE(sent->load());
    EXPECT_EQ(created->state, ExerciseReplyState::unconfirmed);
    EXPECT_FALSE(created->exercise);
    EXPECT_EQ(dispatches(), 1U);

    engineer.server.complete_exercises();
    const auto status = request(wire(workspace::ExerciseAction::status));
    ASSERT_TRUE(status) << code(status);
    EXPECT_EQ(status->state, ExerciseReplyState::completed);
    ASSERT_TRUE(status->exercise);
    EXPECT_EQ(status->exercise->name, "Turn 1 braking");
    EXPECT_EQ(status->owner_id, *scope.owner_id);
    EXPECT_EQ(dispatches(FakeEngineerServer::kExerciseStatusPath), 1U);
    // Still one create: the status request asked about the operation without sending it again.
    EXPECT_EQ(dispatches(), 1U);

    const auto seen = engineer.server.backend().requests_to("POST", FakeEngineerServer::kExercisePath);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Asking for identity goes with the refusal, in the next test, of a reply that carries a
    // Content-Encoding.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(seen[0].body, workspace::exercise_wire_to_json(wire()));
}

// The head comes first: an HTML page with status 500 is invalidData, not unavailable, because its
// media type already rules it out. Only then do status and body count together, so the same busy
// body means busy with 409 or 429 but unavailable with 400.
TEST_F(HistoricalExerciseRequest, TheHeadIsJudgedBeforeTheStatusAndARefusalOnlyWithItsStatus) {
    const std::string busy = R"({"error":"busy","outcome":"notApplied"})";
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected;
    };
    // The last two rows pad the busy refusal with spaces, which JSON allows after a value. At
    // 16,384 bytes it is still read as busy; one byte more and the size decides before the text
    // does.
    std::vector<Case> cases{
        {"html error page", FakeReply(500, "<html>oops</html>", "text/html"), "invalidData/uncertain"},
        {"busy with 409", FakeReply(409, busy), "busy/uncertain"},
        {"busy with 429", FakeReply(429, busy), "busy/uncertain"},
        {"busy with 400", FakeReply(400, busy), "unavailable/uncertain"},
        {"not a refusal", FakeReply(503, R"({"message":"down"})"), "unavailable/uncertain"},
        {"encoded", FakeReply(200, core::write_json(completed_body()), "application/json", {{"Content-Encoding", "gzip"}}),
         "invalidData/uncertain"},
        {"media type in capitals with a charset", FakeReply(200, core::write_json(completed_body()),
                                                            "APPLICATION/JSON; charset=utf-8"),
         "reply"},
        {"refusal body of 16 KiB", FakeReply(409, busy + std::string(16'384 - busy.size(), ' ')), "busy/uncertain"},
        {"refusal body of 16 KiB and one byte", FakeReply(409, busy + std::string(16'385 - busy.size(), ' ')),
         "tooLarge/uncertain"},
    };
    for (const auto& c : cases) {
        engineer.server.fail_next(FakeEngineerServer::kExercisePath, {ScriptedFault{c.reply, false}});
        EXPECT_EQ(code(request()), c.expected) << c.name;
    }
}

// Checks the limit on a success from both sides: 16,384 bytes are accepted and 16,385 are not. The
// padding is trailing space, so the JSON itself stays good and only the length differs.
TEST_F(HistoricalExerciseRequest, AReplyOverSixteenKibIsTooLargeWhetherDeclaredOrNot) {
    const std::string whole = core::write_json(completed_body());
    const std::string padded = whole + std::string(16'385 - whole.size(), ' ');
    EXPECT_EQ(code(request()), "reply");  // the exercise exists; the replies below are the server's own words

    FakeReply at_limit(200, whole + std::string(16'384 - whole.size(), ' '));
    engineer.server.fail_next(FakeEngineerServer::kExercisePath, {ScriptedFault{at_limit, false}});
    EXPECT_EQ(code(request()), "reply");

    engineer.server.fail_next(FakeEngineerServer::kExercisePath, {ScriptedFault{FakeReply(200, padded), false}});
    EXPECT_EQ(code(request()), "tooLarge/uncertain");

    // Chunked: no length is declared, the body itself is counted.
    FakeReply streamed(200, "");
    // The pieces are 9,000 and 7,385 bytes. Neither passes the limit alone; together they make
    // 16,385, so the refusal shows that the count runs over the whole body. They sit behind a
    // shared pointer because the callback may be copied with the reply, and the copies must use up
    // the same list.
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{padded.substr(0, 9000),
                                                                                      padded.substr(9000)});
    streamed.stream = [pieces]() -> std::optional<std::string> {
        // An empty optional ends the chunked body.
        if (pieces->empty()) return std::nullopt;
        std::string next = std::move(pieces->front());
        pieces->erase(pieces->begin());
        return next;
    };
    engineer.server.fail_next(FakeEngineerServer::kExercisePath, {ScriptedFault{streamed, false}});
    EXPECT_EQ(code(request()), "tooLarge/uncertain");
}

TEST_F(HistoricalExerciseRequest, ASuccessThatFailsItsChecksHasReachedTheServer) {
    // Only the exercise is replaced, by null; the rest of the reply stays as the server wrote it.
    // The create was counted all the same, so the error has to stay uncertain.
    engineer.server.rewrite_replies(FakeEngineerServer::kExercisePath, [](Json& body) { body["exercise"] = nullptr; });
    EXPECT_EQ(code(request()), "invalidData/uncertain");
    EXPECT_EQ(dispatches(), 1U);
}

TEST_F(HistoricalExerciseRequest, NothingIsSentForAnInvalidRequestWhileASignInIsPendingOrOnceTheScopeMoved) {
    auto invalid = wire();
    // Ten times the tolerance of wire(), with nothing else changed, so this field alone causes the
    // refusal.
    invalid.tolerance = 0.5;
    EXPECT_EQ(code(request(invalid)), "invalidData");

    // Another connection start waits for the user in the browser.
    engineer.start(engineer_scope());
    // The request is the good one again; the pending sign-in is what refuses it.
    EXPECT_EQ(code(request()), "busy");
    EXPECT_FALSE(sent->load());

    // An exercise of another account epoch than the live one.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    // The second sign-in moves the live epoch while `scope` keeps the one from SetUp.
    EXPECT_EQ(code(request()), "scopeChanged");
    EXPECT_FALSE(sent->load());
    // Covers the three requests of this test together, the invalid one included.
    EXPECT_EQ(dispatches(), 0U);
}

TEST_F(HistoricalExerciseRequest, CancelledAfterTheRequestLeftIsCancelledAndUncertain) {
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto pending = start_held(open);
    // Cancelling before the server has the request would test a different ending, so wait for the
    // dispatch first.
    ASSERT_TRUE(test::eventually([&] { return dispatches() == 1U; }));
    auto vault = open_grant_vault_for_scope(engineer.host, engineer_scope(), engineer.adoption);
    ASSERT_TRUE(vault);
    (*vault)->cancel.cancel();
    // The reply is still held here, so the cancellation is what ended the wait.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(code(pending.get()), "cancelled/uncertain");
    // Lets the server finish the reply it still holds.
    open->store(true);
}

TEST_F(HistoricalExerciseRequest, AGrantChangedWhileTheRequestWasOutMakesEvenASuccessAScopeChange) {
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto pending = start_held(open);
    ASSERT_TRUE(test::eventually([&] { return dispatches() == 1U; }));
    // Another writer of the vault file while the owner waits for the reply.
    auto other = storage::Connection::open(dir.path() / kMcpPrivateFolder / kMcpGrantsFile, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.has_value());
    // The revision must change after the dispatch and before the reply is let go. The released
    // body would otherwise pass as a success, so the scope change can come only from the check
    // made after the reply.
    ASSERT_TRUE(other->execute_batch("UPDATE mcp_grants SET revision=revision+1").has_value());
    open->store(true);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(code(pending.get()), "scopeChanged/uncertain");
}

}  // namespace exercise_request_test
}  // namespace zv::engineer
