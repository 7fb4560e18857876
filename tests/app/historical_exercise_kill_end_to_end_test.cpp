// A historical exercise's whole road through the real program, signed in
// against the stand-in backend and connected to the stand-in engineer server:
// connect, prepare, execute, ask the status until it is completed,
// acknowledge; a restart resumes the connection from the sealed grant and a
// disconnect leaves none. Then the same road killed at every step: a kept
// preparation loses its nonce with the run, a dispatched exercise is only
// asked for its status, never created again, and a completion seen by a
// killed run is asked for again before the acknowledgement. The server sees
// each exercise's creation once.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "historical_exercise_drive.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_engineer_server.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;
using test::FakeEngineerServer;
using KillJournalRows = e2e::ExerciseJournalRows;

class HistoricalExerciseKillEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_exercise_kill");
        env_["ZV_STAND_IN_ENGINEER_HOST"] = "127.0.0.1";
        env_["ZV_STAND_IN_ENGINEER_PORT"] = std::to_string(server_.port());
        env_["ZV_STAND_IN_ENGINEER_CA_FILE"] = server_.ca_file().string();
        sync::testing::LapReplyParts parts(blob_);
        parts.metadata["metadataRevision"] = "2026-05-06T07:08:09.123456Z";
        backend_.route("POST", std::string(sync::kAnalysisLapPath), parts.reply());
    }

    // A run of the program; the first signs in, later ones find the sign-in kept.
    std::unique_ptr<Program> start() {
        auto run = e2e::start_signed_in(env_, backend_, signed_in_);
        scope_ = std::move(run.scope);
        engineer_scope_ = Json{{"accountId", scope_.value("ownerId", Json())},
                               {"environment", scope_.value("environment", Json())},
                               {"workspaceId", scope_.value("workspaceId", Json())},
                               {"accountEpoch", scope_.value("accountEpoch", Json())}};
        return std::move(run.program);
    }

    Json call(Program& p, const std::string& command, Json request) {
        Json answer = p.call({{"id", command + "-" + std::to_string(++calls_)},
                              {"cmd", command},
                              {"window", "main"},
                              {"args", {{"request", std::move(request)}}}},
                             150s);
        if (answer.is_object()) answer.erase("id");
        return answer;
    }
    Json connection_phase(Program& p, const std::string& command) {
        const Json answer = call(p, command, {{"scope", engineer_scope_}});
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer;
        return answer.value("ok", Json::object()).value("phase", Json());
    }

    // Start, the user's approval in the browser, finish.
    void connect(Program& p) {
        const Json started = call(p, "start_engineer_mcp_connection", {{"scope", engineer_scope_}});
        ASSERT_TRUE(started.contains("ok")) << started;
        const std::string url = started["ok"]["authorizationUrl"];
        auto browser =
            std::async(std::launch::async, [this, url] { return server_.approve(url, sync::testing::kUserId); });
        const Json finished = call(p, "finish_engineer_mcp_connection",
                                   {{"scope", engineer_scope_}, {"operationId", started["ok"]["operationId"]}});
        EXPECT_EQ(browser.get().status, 200);
        EXPECT_EQ(finished.value("ok", Json::object()).value("phase", Json()), "connected") << finished;
    }

    Json request(Json fields) const {
        fields["schemaVersion"] = 1;
        fields["scope"] = scope_;
        fields["requestId"] = core::new_uuid_v4().to_string();
        return fields;
    }
    Json prepare(Program& p) {
        const Json selection = e2e::cloud_lap_selection(scope_, blob_);
        return call(p, "prepare_divuved_historical_exercise",
                    request({{"selection", selection},
                             {"expectedDecodedSha256", blob_.decoded_sha256},
                             {"zoneIndex", 3},
                             {"expectedZone", {{"startDistPct", 0.25}, {"endDistPct", 0.5}}},
                             {"name", "Turn 1 braking"},
                             {"duration", 120},
                             {"tolerance", 0.05}}));
    }
    Json execute_request(const std::string& operation, const Json& nonce) const {
        return {{"id", "execute-" + operation},
                {"cmd", "execute_divuved_historical_exercise"},
                {"window", "main"},
                {"args", {{"request", request({{"operationId", operation}, {"nonce", nonce}})}}}};
    }
    Json execute(Program& p, const std::string& operation, const Json& nonce) {
        return call(p, "execute_divuved_historical_exercise",
                    execute_request(operation, nonce)["args"]["request"]);
    }
    Json status(Program& p, const std::string& operation) {
        return call(p, "get_divuved_historical_exercise_status", request({{"operationId", operation}}));
    }
    Json ack(Program& p, const std::string& operation) {
        return call(p, "ack_divuved_historical_exercise", request({{"operationId", operation}}));
    }
    static Json state_of(const Json& answer) { return answer.value("ok", Json::object()).value("state", Json()); }

    KillJournalRows journal() const { return e2e::exercise_journal(root_); }
    std::int64_t stored_grants() const {
        const auto file = e2e::program_data(root_) / "mcp-private" / "mcp-grants.sqlite";
        auto connection = storage::Connection::open(file, SQLITE_OPEN_READONLY);
        EXPECT_TRUE(connection);
        if (!connection) return -1;
        auto count = connection->query_value<std::int64_t>("SELECT COUNT(*) FROM mcp_grants");
        EXPECT_TRUE(count);
        return count ? *count : -1;
    }
    std::size_t creations(const std::string& operation) const {
        return server_.dispatches(FakeEngineerServer::kExercisePath, operation);
    }

    // The acknowledgement of a completed exercise empties the journal; the
    // server created it once; the program then quits in order.
    void acknowledge_and_quit(Program& p, const std::string& operation) {
        EXPECT_EQ(ack(p, operation), Json::parse(R"({"ok":null})"));
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(creations(operation), 1U);
        p.close_input();
        EXPECT_EQ(p.exit_code(60s), 0);
    }

    test::FakeBackend backend_;
    test::FakeEngineerServer server_;
    storage::CompressedTelemetryBlob blob_ = sync::testing::cloud_lap_blob();
    bool signed_in_ = false;
    Json scope_;
    Json engineer_scope_;
    int calls_ = 0;
};

TEST_F(HistoricalExerciseKillEndToEnd, ConnectsRunsAnExerciseToItsAcknowledgementThenResumesAndDisconnects) {
    server_.set_exercises_complete_at_once(false);
    std::string operation;
    {
        auto p = start();
        connect(*p);
        const Json prepared = prepare(*p);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        EXPECT_EQ(prepared["ok"]["mode"], "create");
        operation = prepared["ok"]["operationId"];

        EXPECT_EQ(state_of(execute(*p, operation, prepared["ok"]["nonce"])), "unconfirmed");
        EXPECT_EQ(journal(), (KillJournalRows{{operation, "dispatched"}}));
        EXPECT_EQ(state_of(status(*p, operation)), "unconfirmed");
        server_.complete_exercises();
        const Json completed = status(*p, operation);
        EXPECT_EQ(state_of(completed), "completed") << completed;
        EXPECT_EQ(completed["ok"]["exercise"]["name"], "Turn 1 braking");
        EXPECT_EQ(ack(*p, operation), Json::parse(R"({"ok":null})"));
        EXPECT_TRUE(journal().empty());
        p->close_input();
        EXPECT_EQ(p->exit_code(60s), 0);
    }
    EXPECT_EQ(creations(operation), 1U);

    auto p = start();
    EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "connected");
    EXPECT_EQ(call(*p, "disconnect_engineer_mcp_connection", {{"scope", engineer_scope_}}),
              Json::parse(R"({"ok":null})"));
    EXPECT_EQ(stored_grants(), 0);
    EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "disconnected");
    p->close_input();
    EXPECT_EQ(p->exit_code(60s), 0);
}

TEST_F(HistoricalExerciseKillEndToEnd, KilledAfterEachStepTheExerciseGoesOnAndIsCreatedOnce) {
    server_.set_exercises_complete_at_once(false);
    const Json denied{{"err", {{"error", "denied"}, {"outcome", "notApplied"}}}};

    // Killed once prepared: the row stays, its nonce goes with the run.
    std::string operation;
    Json nonce;
    {
        auto p = start();
        connect(*p);
        const Json prepared = prepare(*p);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        operation = prepared["ok"]["operationId"];
        nonce = prepared["ok"]["nonce"];
        p->kill();
    }
    EXPECT_EQ(journal(), (KillJournalRows{{operation, "prepared"}}));

    // The old nonce is refused until a new preparation; then the execution is
    // answered, and the program killed.
    {
        auto p = start();
        EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "connected");
        EXPECT_EQ(execute(*p, operation, nonce), denied);
        EXPECT_EQ(creations(operation), 0U);
        const Json again = prepare(*p);
        ASSERT_TRUE(again.contains("ok")) << again;
        EXPECT_EQ(again["ok"]["operationId"], operation);
        EXPECT_EQ(again["ok"]["mode"], "create");
        EXPECT_NE(again["ok"]["nonce"], nonce);
        nonce = again["ok"]["nonce"];
        EXPECT_EQ(state_of(execute(*p, operation, nonce)), "unconfirmed");
        p->kill();
    }
    EXPECT_EQ(journal(), (KillJournalRows{{operation, "dispatched"}}));

    // Dispatched: prepared again it is only asked for its status; completed,
    // then killed before the acknowledgement.
    {
        auto p = start();
        EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "connected");
        const Json prepared = prepare(*p);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        EXPECT_EQ(prepared["ok"]["mode"], "status");
        EXPECT_EQ(prepared["ok"]["nonce"], nullptr);
        // An execution of the dispatched exercise is refused, and sends nothing.
        EXPECT_TRUE(execute(*p, operation, nonce).contains("err"));
        EXPECT_EQ(creations(operation), 1U);
        EXPECT_EQ(state_of(status(*p, operation)), "unconfirmed");
        server_.complete_exercises();
        EXPECT_EQ(state_of(status(*p, operation)), "completed");
        p->kill();
    }
    EXPECT_EQ(journal(), (KillJournalRows{{operation, "dispatched"}}));

    // The completion was this killed run's: it is asked again before the acknowledgement.
    auto p = start();
    EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "connected");
    EXPECT_EQ(ack(*p, operation), denied);
    EXPECT_EQ(journal(), (KillJournalRows{{operation, "dispatched"}}));
    EXPECT_EQ(state_of(status(*p, operation)), "completed");
    acknowledge_and_quit(*p, operation);
}

TEST_F(HistoricalExerciseKillEndToEnd, KilledWhileTheExecutionIsHeldAtTheServerItIsAskedForItsStatusOnly) {
    std::string operation;
    {
        auto p = start();
        connect(*p);
        const Json prepared = prepare(*p);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        operation = prepared["ok"]["operationId"];

        // The creation reaches the server, which holds it unanswered.
        server_.hold_historical(FakeEngineerServer::kExercisePath);
        p->send(core::write_json(execute_request(operation, prepared["ok"]["nonce"])) + "\n");
        const bool reached = test::eventually([&] { return creations(operation) == 1; }, 120s);
        EXPECT_TRUE(reached);
        EXPECT_EQ(journal(), (KillJournalRows{{operation, "dispatched"}}));
        p->kill();
        // The server then acts on the request its client no longer waits for.
        server_.release_historical();
        ASSERT_TRUE(reached);
    }

    auto p = start();
    EXPECT_EQ(connection_phase(*p, "resume_engineer_mcp_connection"), "connected");
    const Json prepared = prepare(*p);
    ASSERT_TRUE(prepared.contains("ok")) << prepared;
    EXPECT_EQ(prepared["ok"]["mode"], "status");
    // "unconfirmed" until the released request has created it.
    EXPECT_TRUE(test::eventually([&] { return state_of(status(*p, operation)) == "completed"; }, 60s));
    acknowledge_and_quit(*p, operation);
}

}  // namespace
}  // namespace zv::app
