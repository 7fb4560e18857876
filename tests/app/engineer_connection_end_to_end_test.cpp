// The engineer's connection to the remote engineer server through the real
// program, signed in against the stand-in backend and pointed at the stand-in
// engineer server: the start hands out the authorisation URL, the browser
// approves and is sent to the program's loopback callback, the finish shows
// "connected", get reads it back, and the grant is sealed in the program's
// private vault file; a cancel then closes the vault and ends the session.
// A stale scope and another window are refused first.

#include "core/json.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_engineer_server.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

class EngineerConnectionEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_engineer");
        env_["ZV_STAND_IN_ENGINEER_HOST"] = "127.0.0.1";
        env_["ZV_STAND_IN_ENGINEER_PORT"] = std::to_string(server_.port());
        env_["ZV_STAND_IN_ENGINEER_CA_FILE"] = server_.ca_file().string();
    }

    // The engineer scope of the signed-in account, as the analysis index shows its owner scope.
    Json engineer_scope(Program& p) {
        const Json index = p.call({{"id", "scope"}, {"cmd", "get_divuved_analysis_index"}, {"args", Json::object()}});
        const Json owner = index.value("ok", Json::object()).value("scope", Json::object());
        EXPECT_EQ(owner.value("ownerId", Json()), sync::testing::kUserId) << index;
        return Json{{"accountId", owner.value("ownerId", Json())},
                    {"environment", owner.value("environment", Json())},
                    {"workspaceId", owner.value("workspaceId", Json())},
                    {"accountEpoch", owner.value("accountEpoch", Json())}};
    }

    Json call(Program& p, const std::string& command, Json request, std::string window = "main") {
        Json answer = p.call({{"id", command + "-" + std::to_string(++calls_)},
                              {"cmd", command},
                              {"window", std::move(window)},
                              {"args", {{"request", std::move(request)}}}},
                             150s);
        if (answer.is_object()) answer.erase("id");
        return answer;
    }

    // The grants sealed in the program's vault, read beside it.
    std::int64_t sealed_grants() const {
        const auto file = e2e::program_data(root_) / "mcp-private" / "mcp-grants.sqlite";
        auto connection = storage::Connection::open(file, SQLITE_OPEN_READONLY);
        EXPECT_TRUE(connection);
        if (!connection) return -1;
        auto count = connection->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM mcp_grants WHERE length(ciphertext) > 0 AND length(nonce) > 0");
        EXPECT_TRUE(count);
        return count ? *count : -1;
    }

    test::FakeBackend backend_;
    test::FakeEngineerServer server_;
    int calls_ = 0;
};

TEST_F(EngineerConnectionEndToEnd, ConnectsThroughTheBrowserAndSealsTheGrant) {
    Program p({"--headless"}, env_, e2e::stand_in_executable());
    p.started();
    ASSERT_TRUE(e2e::sign_in_as(p, backend_, sync::testing::kUserId, sync::testing::kLongLivedToken));
    const Json scope = engineer_scope(p);

    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}}),
              Json::parse(R"({"ok":{"phase":"disconnected","operationId":null,"reason":null}})"));
    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}}, "divuved-overlay-probe"),
              Json::parse(R"({"err":"permissionDenied"})"));
    Json stale = scope;
    stale["accountEpoch"] = scope["accountEpoch"].get<std::uint64_t>() + 1;
    EXPECT_EQ(call(p, "start_engineer_mcp_connection", {{"scope", stale}}), Json::parse(R"({"err":"scopeChanged"})"));

    const Json started = call(p, "start_engineer_mcp_connection", {{"scope", scope}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const std::string operation = started["ok"]["operationId"];
    const std::string url = started["ok"]["authorizationUrl"];
    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}})["ok"],
              Json({{"phase", "awaitingAuthorization"}, {"operationId", operation}, {"reason", nullptr}}));

    // The user approves in the browser, which the server sends on to the
    // program's loopback callback, while the finish waits for it.
    auto browser = std::async(std::launch::async, [this, url] { return server_.approve(url, sync::testing::kUserId); });
    const Json finished = call(p, "finish_engineer_mcp_connection", {{"scope", scope}, {"operationId", operation}});
    const test::BrowserVisit visit = browser.get();
    EXPECT_EQ(visit.status, 200) << visit.body;
    const Json connected{{"phase", "connected"}, {"operationId", operation}, {"reason", nullptr}};
    EXPECT_EQ(finished, Json({{"ok", connected}}));
    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}}), Json({{"ok", connected}}));
    EXPECT_EQ(sealed_grants(), 1);
    EXPECT_EQ(server_.open_sessions(), 1u);

    // A second finish of the same authorisation finds nothing pending.
    EXPECT_EQ(call(p, "finish_engineer_mcp_connection", {{"scope", scope}, {"operationId", operation}}),
              Json::parse(R"({"err":"conflict"})"));

    // Cancelling with the identifier the connection still carries closes the
    // vault and ends the session on the server; the grant stays sealed.
    EXPECT_EQ(call(p, "cancel_engineer_mcp_connection", {{"scope", scope}, {"operationId", operation}}),
              Json::parse(R"({"ok":null})"));
    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}}),
              Json::parse(R"({"ok":{"phase":"disconnected","operationId":null,"reason":null}})"));
    EXPECT_TRUE(test::eventually([this] { return server_.ended_sessions() == 1; }, 20s));
    EXPECT_EQ(sealed_grants(), 1);
}

// Signing out while the finish waits for the browser ends the finish with
// "scopeChanged" and closes the vault: nothing is stored.
TEST_F(EngineerConnectionEndToEnd, SigningOutEndsAWaitingFinish) {
    Program p({"--headless"}, env_, e2e::stand_in_executable());
    p.started();
    ASSERT_TRUE(e2e::sign_in_as(p, backend_, sync::testing::kUserId, sync::testing::kLongLivedToken));
    const Json scope = engineer_scope(p);
    const Json started = call(p, "start_engineer_mcp_connection", {{"scope", scope}});
    ASSERT_TRUE(started.contains("ok")) << started;

    const Json finish{{"id", "waiting-finish"},
                      {"cmd", "finish_engineer_mcp_connection"},
                      {"args", {{"request", {{"scope", scope}, {"operationId", started["ok"]["operationId"]}}}}}};
    p.send(core::write_json(finish) + "\n");
    ASSERT_TRUE(e2e::sign_out(p));
    Json answer = p.answer_to("waiting-finish", 60s);
    answer.erase("id");
    EXPECT_EQ(answer, Json::parse(R"({"err":"scopeChanged"})"));
    EXPECT_EQ(server_.issued().size(), 0u);
    EXPECT_EQ(call(p, "get_engineer_mcp_connection", {{"scope", scope}}), Json::parse(R"({"err":"scopeChanged"})"));
}

}  // namespace
}  // namespace zv::app
