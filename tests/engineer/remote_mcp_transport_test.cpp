/*
 * Drives the MCP client transport against a scripted HTTPS backend and checks both what it returns
 * and what it sent. Tests of the open install a ServerScript with serve and run the whole
 * handshake: initialize, the initialized notification, an account check through execute_code, then
 * the tool list. Tests of later exchanges skip that with ready_session, a hand-built session whose
 * next request id is 5, so canned replies must carry id 5 to be accepted. The session object is
 * shared state throughout: its in_flight, failed, ended and account_verified flags decide whether
 * a later call is sent at all. Where a refusal must happen locally, the backend's request count is
 * compared as well as the error.
 */
#include "engineer/remote_mcp_transport.hpp"

#include "support/run_task.hpp"
#include "support/fake_backend.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zv::engineer::transport_test {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test::FakeReply;

// Contains no space, which matters: the transport refuses "bad token" before sending anything, as
// a later test shows.
constexpr const char* kToken = "access-token.abc";
// Used both by the scripted initialize reply and by ready_session, so header checks can compare
// against one value whichever way the session came about.
constexpr const char* kSessionId = "sess-7f3a";
// Must stay lowercase and contain hex letters. The account check test uppercases it to get a
// non-canonical spelling of the same id, and digits alone would leave it unchanged.
constexpr const char* kAccount = "0b8a4c3e-2f1d-4e5a-9b7c-6d5e4f3a2b1c";
constexpr const char* kOtherAccount = "1c9b5d4f-3a2e-4f6b-8c8d-7e6f5a4b3c2d";

// Dereferences the parse result unchecked, so pass only well-formed UUID text such as the
// constants above.
core::Uuid account(const char* text) { return *core::parse_uuid(text); }

// Writes each message as one event with a single data line, closed by the blank line that
// dispatches it. Joining the results of two calls gives a valid longer stream, which the reply
// table below relies on.
std::string sse(const std::vector<Json>& messages) {
    std::string out;
    for (const auto& message : messages) out += "event: message\ndata: " + core::write_json(message) + "\n\n";
    return out;
}

Json response(std::uint64_t id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

// The text and structured forms of an execute_code result.
Json execute_code_result(const Json& object) {
    // The same object goes in twice, once serialized as text and once as structured data. Shaping
    // refuses a result whose two forms differ, so tests that want a valid result must change both
    // or build it here.
    return {{"content", Json::array({{{"type", "text"}, {"text", core::write_json(object)}}})},
            {"structuredContent", object}};
}

// Takes the user as raw text and not as a UUID, so a test can have the server report an uppercase
// or nil id.
Json whoami_result(const std::string& user) {
    return execute_code_result({{"success", true}, {"catalogVersion", "1-0123456789abcdef"},
                                {"return_value", {{"userId", user}}}});
}

Json execute_code_tool(Json properties) {
    return {{"name", "execute_code"}, {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}}}};
}

// The complete schema, with which all the execute_code capabilities are detected. Its properties
// do not weigh the same: without allowed_functions the open fails, while a max_output_bytes of
// another type merely switches output_cap off.
Json full_execute_code_properties() {
    return {{"code", {{"type", "string"}}},
            {"allowed_functions", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"expected_catalog_version", {{"type", "string"}}},
            {"confirmation_policy", {{"type", "string"}, {"const", "divuved-v1"}}},
            {"max_output_bytes", {{"type", "integer"}}}};
}

// The MCP server's part, scripted: each method's answer can be replaced.
struct ServerScript {
    // The defaults together make an open succeed, so a test changes one field and can put the
    // failure down to that change.
    Json initialize_result = {{"protocolVersion", "2025-11-25"},
                              {"capabilities", {{"tools", Json::object()}}},
                              {"serverInfo", {{"name", "engineer"}, {"version", "3.1.0"}}},
                              {"instructions", "Use execute_code."}};
    // Kept apart from the body because the session id travels as an HTTP header. Clearing the list
    // gives a server that starts no addressable session.
    test::FakeHeaders initialize_headers = {{"Mcp-Session-Id", kSessionId}};
    std::string whoami_user = kAccount;
    // The order is relied on: cases erase index 0 to lose execute_code and use index 1 when they
    // need some other tool.
    Json tools = Json::array({execute_code_tool(full_execute_code_properties()),
                              {{"name", "tavo_getCoachingSkill"}, {"inputSchema", {{"type", "object"}}}}});
    // Chooses the form of the tools/list reply, plain JSON or an event stream, so that the open is
    // exercised with both.
    bool stream_tool_list = false;
};

// Gives each test its own runtime, backend and client, since gtest builds a new fixture object per
// test. Routes and recorded requests therefore do not leak between tests, but they do pile up
// between the cases of a loop inside one test.
class RemoteMcpTransport : public testing::Test {
protected:
    template <class T>
    T run(core::async::Task<T> task) {
        // The 20 s given here is longer than the default 10 s call budget, so a call that hangs
        // should end through its own budget and show its error.
        return test::run_task(runtime.executor(), std::move(task), 20s);
    }

    // Turns a remaining time into an absolute deadline. A negative value is useful too:
    // budget_in(-1ms) is a budget that has already run out.
    static RemoteCallBudget budget_in(std::chrono::milliseconds left = 10s) {
        return call_budget_until(std::chrono::steady_clock::now() + left);
    }

    // The responder captures the script by value, so it stays usable after the caller's object is
    // gone. Changing a script after this call therefore has no effect on the replies.
    void serve(ServerScript script) {
        backend.route_responder("POST", "/mcp", [script](const test::RecordedRequest& request) {
            const auto message = Json::parse(request.body);
            const std::string method = message.value("method", "");
            // Has to come before the id is read, because a notification carries no id.
            if (method == "notifications/initialized") return FakeReply(202, "", "application/json");
            // Each reply echoes the id of its request. The transport refuses a result with another
            // id, so a fixed number would work for one step of the handshake only.
            const auto id = message["id"].get<std::uint64_t>();
            if (method == "initialize") {
                return FakeReply(200, core::write_json(response(id, script.initialize_result)), "application/json",
                                 script.initialize_headers);
            }
            if (method == "tools/call") {
                // Any tool call is answered as whoami, whatever code it carries, and as an event
                // stream. With initialize answered in plain JSON, one open passes through both
                // reply readers.
                return FakeReply(200, sse({response(id, whoami_result(script.whoami_user))}), "text/event-stream");
            }
            if (method == "tools/list") {
                const Json reply = response(id, {{"tools", script.tools}});
                if (script.stream_tool_list) return FakeReply(200, sse({reply}), "text/event-stream");
                return FakeReply(200, core::write_json(reply), "application/json");
            }
            return FakeReply(400, "", "application/json");
        });
        // Lets a failed open end its session. Tests count these DELETE requests to tell whether
        // the transport cleaned up.
        backend.route("DELETE", "/mcp", FakeReply(204, "", "application/json"));
    }

    // The session gets 60 s while a call gets 10 s by default, so in the open tests the call's
    // budget is the tighter of the two.
    RemoteSessionOpening opening(std::string token = kToken) {
        return RemoteSessionOpening{.server_origin = backend.origin(),
                                    .access_token = core::SecretText(std::move(token)),
                                    .http = client,
                                    .session_budget = budget_in(60s),
                                    .account_id = account(kAccount),
                                    .client_version = "1.5.11"};
    }

    // Installs the script first and then opens, so a loop can call it again with another script on
    // the same backend.
    RemoteResult<std::shared_ptr<RemoteMcpSession>> open(ServerScript script) {
        serve(std::move(script));
        return run(open_remote_mcp_session(opening(), budget_in()));
    }

    // A session as the open leaves it, for the exchanges that come after.
    std::shared_ptr<RemoteMcpSession> ready_session(std::string origin = {}) {
        // Sets by hand the fields an open would have filled in. Id 5 is arbitrary but shared:
        // canned replies are built with response(5, ...), and 6 is the next id expected after one
        // request.
        auto session = std::make_shared<RemoteMcpSession>();
        // A caller may name another origin, which the test for a refused connection uses to point
        // the session away from the backend.
        session->server_origin = origin.empty() ? backend.origin() : origin;
        session->access_token = core::SecretText(kToken);
        session->http = client;
        session->budget = budget_in(60s);
        session->session_id.emplace(kSessionId);
        session->next_request_id = 5;
        session->initialized = true;
        session->account_verified = true;
        session->verified_account = account(kAccount);
        return session;
    }

    RemoteResult<Json> request(const std::shared_ptr<RemoteMcpSession>& session, RemoteCallBudget budget = budget_in()) {
        // The context is built first, as it holds the checks on session and budgets. If they fail,
        // the error is returned here and no request leaves.
        auto context = make_remote_call_context(*session, budget);
        if (!context) return std::unexpected(context.error());
        return run(send_mcp_request(session, *context, "tools/call", Json{{"name", "execute_code"}}));
    }

    // The one request's reply, whatever it was asked.
    RemoteResult<Json> request_answered(FakeReply reply) {
        // The reply is fixed and does not look at the request, so a reply meant to succeed has to
        // carry id 5.
        backend.route("POST", "/mcp", std::move(reply));
        return request(ready_session());
    }

    // Counts what was recorded since the last forget_requests, not just the latest call. Loops
    // that check an exact number must reset first.
    std::size_t posts() const { return backend.requests_to("POST", "/mcp").size(); }

    // Declaration order matters here. The client's initializer uses the backend's CA file and the
    // runtime's executor, so both must be built before it; being destroyed in reverse order, the
    // client also goes before them.
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 4}};
    test::FakeBackend backend;
    std::shared_ptr<const sync::HttpClient> client =
        build_mcp_http_client(backend.ca_file().string(), runtime.blocking_executor());
};

// The successful path, on which the failing cases further down are variations. It checks the
// resulting session and then the exact requests that produced it.
TEST_F(RemoteMcpTransport, OpensASessionThroughInitializeTheAccountCheckAndTheToolList) {
    auto opened = open({});
    ASSERT_TRUE(opened.has_value()) << remote_mcp_error_name(opened.error());
    const auto& session = **opened;
    EXPECT_TRUE(session.initialized);
    EXPECT_TRUE(session.account_verified);
    EXPECT_EQ(session.verified_account, account(kAccount));
    EXPECT_FALSE(session.in_flight || session.failed || session.ended);
    EXPECT_EQ(session.session_id->view(), kSessionId);
    EXPECT_EQ(session.protocol_version, "2025-11-25");
    EXPECT_EQ(session.instructions, "Use execute_code.");
    // The open uses three ids: 1 for initialize, 2 for the account check and 3 for the tool list.
    // The notification takes none, so 4 comes next although four messages were posted.
    EXPECT_EQ(session.next_request_id, 4U);
    EXPECT_TRUE(session.capabilities.allowed_functions && session.capabilities.catalog_version &&
                session.capabilities.confirmation_policy && session.capabilities.output_cap &&
                session.capabilities.coaching_skill);

    // requests_to is expected to keep the order of arrival, since the method list and the header
    // checks below go by index.
    const auto seen = backend.requests_to("POST", "/mcp");
    ASSERT_EQ(seen.size(), 4U);
    std::vector<std::string> methods;
    for (const auto& r : seen) {
        methods.push_back(Json::parse(r.body)["method"].get<std::string>());
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "tools/list"}));
    // initialize carries neither session header; every later request both.
    EXPECT_FALSE(seen[0].header("Mcp-Session-Id") || seen[0].header("MCP-Protocol-Version"));
    // Starts at 1 because the session id and the protocol version are learned from the reply to
    // request 0 and cannot be sent any earlier.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("Mcp-Session-Id"), kSessionId);
        EXPECT_EQ(seen[i].header("MCP-Protocol-Version"), "2025-11-25");
    }
    // Compares parsed JSON, so the order of members does not matter. The version in clientInfo is
    // the client_version handed in by opening().
    EXPECT_EQ(Json::parse(seen[0].body),
              Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                          R"("capabilities":{},"clientInfo":{"name":"zarnel-divuved","version":"1.5.11"}}})"));
    EXPECT_EQ(Json::parse(seen[1].body), Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_EQ(Json::parse(seen[2].body)["params"],
              Json::parse(R"({"name":"execute_code","arguments":{"code":"const __result = await zarnel.whoami();"}})"));
    // The params member must be left out altogether for the tool list, not sent as null or as an
    // empty object.
    EXPECT_FALSE(Json::parse(seen[3].body).contains("params"));
    // A successful open must leave the session alive on the server.
    EXPECT_TRUE(backend.requests_to("DELETE", "/mcp").empty());
}

// Covers each limit from both sides: one byte too many is refused, and the last case shows the
// exact maximum passing. The session can be ended on the server only if the reply gave a usable
// id, hence no DELETE when the id is absent or 257 bytes long.
TEST_F(RemoteMcpTransport, AnInitializeReplyOfTheWrongShapeIsRefusedAndTheSessionEnded) {
    struct Case {
        const char* what;
        std::function<void(ServerScript&)> change;
        RemoteStatus expected;
        bool ended_on_server;
    };
    const std::vector<Case> cases{
        {"older protocol", [](ServerScript& s) { s.initialize_result["protocolVersion"] = "2025-06-18"; },
         RemoteMcpError::invalid_protocol, true},
        {"no session id", [](ServerScript& s) { s.initialize_headers.clear(); }, RemoteMcpError::invalid_protocol,
         false},
        {"session id of 257 bytes", [](ServerScript& s) { s.initialize_headers = {{"Mcp-Session-Id", std::string(257, 'a')}}; },
         RemoteMcpError::invalid_protocol, false},
        {"no tools capability", [](ServerScript& s) { s.initialize_result["capabilities"] = Json::object(); },
         RemoteMcpError::invalid_protocol, true},
        {"name of 257 bytes", [](ServerScript& s) { s.initialize_result["serverInfo"]["name"] = std::string(257, 'n'); },
         RemoteMcpError::invalid_protocol, true},
        {"version of 129 bytes",
         [](ServerScript& s) { s.initialize_result["serverInfo"]["version"] = std::string(129, 'v'); },
         RemoteMcpError::invalid_protocol, true},
        {"instructions of 65,537 bytes",
         [](ServerScript& s) { s.initialize_result["instructions"] = std::string(65'537, 'i'); },
         RemoteMcpError::invalid_protocol, true},
        {"the longest texts", [](ServerScript& s) {
             // All the maxima at once: 256 bytes of name, 128 of version, 65,536 of instructions
             // and 256 of session id. One byte more in any of them is one of the refused cases
             // above.
             s.initialize_result["serverInfo"] = {{"name", std::string(256, 'n')}, {"version", std::string(128, 'v')}};
             s.initialize_result["instructions"] = std::string(65'536, 'i');
             s.initialize_headers = {{"Mcp-Session-Id", std::string(256, 's')}};
         }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Clears earlier requests so that the DELETE count below belongs to this case alone.
        backend.forget_requests();
        ServerScript script;
        c.change(script);
        const auto opened = open(script);
        // Folds the result into an optional error, where empty means success, so one comparison
        // serves both the refused and the accepted cases.
        EXPECT_EQ(opened ? RemoteStatus{} : RemoteStatus{opened.error()}, c.expected) << c.what;
        EXPECT_EQ(backend.requests_to("DELETE", "/mcp").size(), c.ended_on_server ? 1U : 0U) << c.what;
        if (!c.expected) {
            EXPECT_EQ((*opened)->instructions->size(), 65'536U);
        }
    }
}

// Separates two kinds of refusal after the tool list has been read. A list that breaks the rules
// gives invalid_protocol or, for its size, capacity_exceeded; a well-formed execute_code tool
// lacking a required feature gives unavailable.
TEST_F(RemoteMcpTransport, TheToolListAndTheExecuteCodeSchemaDecideTheOpen) {
    // Builds a case that edits only the execute_code properties. It replaces the whole tool list
    // with that one tool, so the coaching skill disappears as well, which the check for the
    // accepted case counts on.
    const auto with_properties = [](std::function<void(Json&)> change) {
        return [change](ServerScript& s) {
            Json properties = full_execute_code_properties();
            change(properties);
            s.tools = Json::array({execute_code_tool(properties)});
        };
    };
    struct Case {
        const char* what;
        std::function<void(ServerScript&)> change;
        RemoteStatus expected;
    };
    const std::vector<Case> cases{
        {"257 tools", [](ServerScript& s) {
             for (int i = 0; i < 256; ++i) s.tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", Json::object()}});
         }, RemoteMcpError::capacity_exceeded},
        {"no tools", [](ServerScript& s) { s.tools = Json::array(); }, RemoteMcpError::capacity_exceeded},
        {"no execute_code", [](ServerScript& s) { s.tools.erase(0); }, RemoteMcpError::invalid_protocol},
        {"a name twice", [](ServerScript& s) { s.tools.push_back(s.tools[1]); }, RemoteMcpError::invalid_protocol},
        {"a tool without schema", [](ServerScript& s) { s.tools[1].erase("inputSchema"); }, RemoteMcpError::invalid_protocol},
        {"no allowed_functions", with_properties([](Json& p) { p.erase("allowed_functions"); }), RemoteMcpError::unavailable},
        {"policy enum without ours",
         with_properties([](Json& p) { p["confirmation_policy"] = {{"type", "string"}, {"enum", {"other"}}}; }),
         RemoteMcpError::unavailable},
        {"policy const of another text",
         with_properties([](Json& p) { p["confirmation_policy"] = {{"type", "string"}, {"const", "other"}}; }),
         RemoteMcpError::unavailable},
        {"policy with neither", with_properties([](Json& p) { p["confirmation_policy"] = {{"type", "string"}}; }),
         RemoteMcpError::unavailable},
        {"policy enum holding ours among others",
         with_properties([](Json& p) {
             // An enum is enough if it contains the expected policy anywhere. The number type on
             // the next line is deliberately not the integer that output_cap asks for, so this
             // case is accepted with that capability off.
             p["confirmation_policy"] = {{"type", "string"}, {"enum", {"a", "divuved-v1", "b"}}};
             p["max_output_bytes"] = {{"type", "number"}};
         }),
         std::nullopt},
    };
    for (const auto& c : cases) {
        backend.forget_requests();
        ServerScript script;
        // Sends the tool list as an event stream here, since the plain JSON form is already
        // covered by the successful open.
        script.stream_tool_list = true;
        c.change(script);
        const auto opened = open(script);
        EXPECT_EQ(opened ? RemoteStatus{} : RemoteStatus{opened.error()}, c.expected) << c.what;
        // Every failed open ends the session it began.
        EXPECT_EQ(backend.requests_to("DELETE", "/mcp").size(), c.expected ? 1U : 0U) << c.what;
        if (!c.expected) {
            // output_cap is off because max_output_bytes has type number, and coaching_skill
            // because the list holds execute_code alone. Neither absence stops the open.
            EXPECT_FALSE((*opened)->capabilities.output_cap);
            EXPECT_FALSE((*opened)->capabilities.coaching_skill);
            EXPECT_TRUE((*opened)->capabilities.confirmation_policy);
        }
    }
}

// Two different refusals: an id that is not in canonical form, or is nil, counts as a broken
// reply, while a well-formed id of somebody else is an account mismatch. So the uppercase form of
// the right account is not a mismatch.
TEST_F(RemoteMcpTransport, TheAccountCheckNeedsTheCanonicalIdOfTheSameAccount) {
    struct Case {
        std::string user;
        RemoteMcpError expected;
    };
    std::string upper = kAccount;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& c : std::vector<Case>{{upper, RemoteMcpError::invalid_protocol},
                                           {kOtherAccount, RemoteMcpError::account_mismatch},
                                           {"00000000-0000-0000-0000-000000000000", RemoteMcpError::invalid_protocol}}) {
        // Without this reset the exact counts of DELETE and POST below would add up over the
        // cases.
        backend.forget_requests();
        ServerScript script;
        script.whoami_user = c.user;
        const auto opened = open(script);
        ASSERT_FALSE(opened.has_value()) << c.user;
        EXPECT_EQ(opened.error(), c.expected) << c.user;
        EXPECT_EQ(backend.requests_to("DELETE", "/mcp").size(), 1U);
        // The tool list is never asked for on a session whose account failed.
        EXPECT_EQ(posts(), 3U);
    }

    // The shaping rules of the execute_code result.
    const Json good = {{"success", true}, {"catalogVersion", "1-0123456789abcdef"}};
    // This object has no return_value, so shaping must not insist on one.
    EXPECT_TRUE(shape_execute_code_result(execute_code_result(good)).has_value());
    // A run that failed is still a valid result, provided isError and success agree. The caller
    // then gets the object and not a transport error.
    Json failed_ok = execute_code_result({{"success", false}, {"catalogVersion", "x"}});
    failed_ok["isError"] = true;
    EXPECT_TRUE(shape_execute_code_result(failed_ok).has_value());
    // From here on each variant starts from a valid result and breaks one rule. This one claims an
    // error and a success together.
    Json error_but_success = execute_code_result(good);
    error_but_success["isError"] = true;
    // Exactly one content item is allowed, even when the second is an identical copy.
    Json two_items = execute_code_result(good);
    two_items["content"].push_back(two_items["content"][0]);
    // Changes only the structured form, so it no longer matches the JSON in the text item.
    Json differing = execute_code_result(good);
    differing["structuredContent"]["catalogVersion"] = "2-0123456789abcdef";
    Json missing = execute_code_result(good);
    missing.erase("structuredContent");
    Json not_text = execute_code_result(good);
    not_text["content"][0]["type"] = "image";
    for (const auto& bad : {error_but_success, two_items, differing, missing, not_text}) {
        EXPECT_EQ(shape_execute_code_result(bad), RemoteResult<Json>(std::unexpected(RemoteMcpError::invalid_protocol)))
            << bad.dump();
    }
}

// Maps HTTP statuses to errors through a real request, then checks the finer trace notes directly
// on the classifier. Several statuses share one error, so the note is what tells them apart: both
// 503 variants are transport_unavailable, yet their notes differ.
TEST_F(RemoteMcpTransport, RefusedStatusesMapToTheirErrors) {
    struct Case {
        int status;
        test::FakeHeaders headers;
        RemoteMcpError expected;
    };
    for (const auto& c : std::vector<Case>{
             {401, {}, RemoteMcpError::unauthorized},
             {403, {}, RemoteMcpError::unauthorized},
             {404, {}, RemoteMcpError::transport_unavailable},
             {409, {}, RemoteMcpError::conflict},
             {429, {}, RemoteMcpError::capacity_exceeded},
             {500, {}, RemoteMcpError::transport_unavailable},
             {503, {{"X-Zarnel-Not-Executed", "auth"}}, RemoteMcpError::transport_unavailable},
             {307, {{"Location", "/elsewhere"}}, RemoteMcpError::invalid_endpoint},
             {418, {}, RemoteMcpError::transport_unavailable},
             // A success that is not 200 is no answer to a request.
             {202, {}, RemoteMcpError::invalid_protocol},
         }) {
        // A new session for each case, because a refused request leaves in_flight set and the next
        // one would be turned away before it was sent.
        auto session = ready_session();
        backend.route("POST", "/mcp", FakeReply(c.status, "{}", "application/json", c.headers));
        const auto result = request(session);
        ASSERT_FALSE(result.has_value()) << c.status;
        EXPECT_EQ(result.error(), c.expected) << c.status;
        // The session stays marked as interrupted.
        EXPECT_TRUE(session->in_flight);
        // The interrupted mark alone makes the session unusable, though it is still initialized,
        // verified and within its budget.
        EXPECT_EQ(is_session_usable(*session, budget_in()), RemoteMcpError::unavailable);
    }
    // Only the redirect is asked of once: the client never follows it.
    EXPECT_TRUE(backend.requests_to("POST", "/elsewhere").empty());

    // The trace words of the table.
    const auto note = [](long status, test::FakeHeaders headers, bool id_sent) {
        // The last argument says whether the request carried a session id. With one, a 404 means
        // the server no longer knows the session; without one, it is just a missing address.
        return classify_mcp_status(status, headers, id_sent).note;
    };
    EXPECT_EQ(note(404, {}, true), "session_lost");
    EXPECT_EQ(note(404, {}, false), "not_found");
    // The header name matches in any letter case. The two checks after the next show that the
    // value must be the expected word, and that the header must occur once: repeated, it counts as
    // absent.
    EXPECT_EQ(note(503, {{"x-zarnel-not-executed", "auth"}}, true), "not_executed");
    EXPECT_EQ(note(503, {{"X-Zarnel-Not-Executed", "auth"}, {"X-Zarnel-Not-Executed", "auth"}}, true), "server_error");
    EXPECT_EQ(note(503, {{"X-Zarnel-Not-Executed", "other"}}, true), "server_error");
    EXPECT_EQ(note(429, {}, true), "rate_limited");
    EXPECT_EQ(note(301, {}, true), "redirect");
}

TEST_F(RemoteMcpTransport, AReplyFromAnotherAddressThanAskedIsRefused) {
    // A client that follows redirects within the origin lands elsewhere: the URL comparison catches it.
    sync::HttpClientSettings following;
    // Only the CA file is set and the redirect behaviour stays at the client's default, unlike the
    // client that build_mcp_http_client makes for the fixture.
    following.ca_file = backend.ca_file().string();
    auto session = ready_session();
    session->http = std::make_shared<const sync::HttpClient>(sync::HeaderList{}, following, runtime.blocking_executor());
    backend.route("POST", "/mcp", FakeReply(307, "", "application/json", {{"Location", "/other"}}));
    backend.route("POST", "/other", FakeReply(200, core::write_json(response(5, Json::object()))));
    const auto result = request(session);
    EXPECT_EQ(result, RemoteResult<Json>(std::unexpected(RemoteMcpError::invalid_endpoint)));
    // Shows that the redirect really was followed and answered with a valid result for id 5, so
    // the refusal comes from the changed address and not from the reply.
    EXPECT_EQ(backend.requests_to("POST", "/other").size(), 1U);
}

// Runs one request against many reply bodies. Each row is read by its content type, and the
// content type itself is part of the check: a charset parameter is allowed, while capitals or
// text/plain are refused even with a valid body.
TEST_F(RemoteMcpTransport, RepliesAreReadAsJsonOrAsAnEventStream) {
    const Json result = {{"value", 42}};
    const Json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};
    const Json log = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}};
    const auto bad = RemoteResult<Json>(std::unexpected(RemoteMcpError::invalid_protocol));
    struct Case {
        const char* what;
        FakeReply reply;
        RemoteResult<Json> expected;
    };
    // The id 5 as a string. It looks equal when printed, but a reply must repeat the id with the
    // same JSON type.
    Json text_id = response(5, result);
    text_id["id"] = "5";
    // Some stream rows need a closer look. Bare newlines count as events even without data, so 65
    // of them exceed the capacity. In the CRLF row a byte order mark precedes the data, and the
    // closing lone CR has to count as the blank line once the stream ends, or the result would
    // never be dispatched. Progress and log messages are skipped before the result, but one that
    // follows it in the same batch spoils the reply.
    const std::vector<Case> cases{
        {"json", FakeReply(200, core::write_json(response(5, result))), result},
        {"json with a charset", FakeReply(200, core::write_json(response(5, result)), "application/json; charset=utf-8"),
         result},
        {"json in capitals", FakeReply(200, core::write_json(response(5, result)), "Application/JSON"), bad},
        {"another type", FakeReply(200, core::write_json(response(5, result)), "text/plain"), bad},
        {"a notification as the json body", FakeReply(200, core::write_json(progress)), bad},
        {"not json", FakeReply(200, "{\"jsonrpc\":"), bad},
        {"stream", FakeReply(200, ": keep-alive\n\n" + sse({progress, log}) + sse({response(5, result)}), "text/event-stream"),
         result},
        {"stream in one batch after the result",
         FakeReply(200, "data: " + core::write_json(response(5, result)) + "\n\ndata: " + core::write_json(log) + "\n\n",
                   "text/event-stream"),
         bad},
        {"stream that ends without the result", FakeReply(200, sse({progress}), "text/event-stream"), bad},
        {"stream of another event type",
         FakeReply(200, "event: ping\ndata: " + core::write_json(response(5, result)) + "\n\n", "text/event-stream"), bad},
        {"stream with CRLF lines and a final CR",
         FakeReply(200, "\xEF\xBB\xBF" "data: " + core::write_json(response(5, result)) + "\r\n\r", "text/event-stream"),
         result},
        {"65 events", FakeReply(200, std::string(65, '\n'), "text/event-stream"),
         RemoteResult<Json>(std::unexpected(RemoteMcpError::capacity_exceeded))},
        {"the id as text", FakeReply(200, core::write_json(text_id)), bad},
        {"another id", FakeReply(200, core::write_json(response(4, result))), bad},
        {"a JSON-RPC error",
         FakeReply(200, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"no"}})"), bad},
        {"a stray member", FakeReply(200, R"({"jsonrpc":"2.0","id":5,"result":{},"extra":1})"), bad},
        {"a cancel for a form never asked",
         FakeReply(200, sse({{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}}}),
                   "text/event-stream"),
         bad},
        {"a json body past the limit",
         FakeReply(200, R"({"jsonrpc":"2.0","id":5,"result":{"pad":")" + std::string(kMaxMcpReplyBytes, 'p') + "\"}}"),
         RemoteResult<Json>(std::unexpected(RemoteMcpError::capacity_exceeded))},
        {"a stream past the limit",
         FakeReply(200, sse({progress}) + ": " + std::string(kMaxMcpReplyBytes, 'p') + "\n", "text/event-stream"),
         RemoteResult<Json>(std::unexpected(RemoteMcpError::capacity_exceeded))},
    };
    for (const auto& c : cases) {
        // Starts again at id 5 with no request in flight, so the outcome of one row cannot affect
        // the next.
        auto session = ready_session();
        backend.route("POST", "/mcp", c.reply);
        EXPECT_EQ(request(session), c.expected) << c.what;
        // Only a final result read whole clears the request in flight.
        EXPECT_EQ(session->in_flight, !c.expected.has_value()) << c.what;
        // The id is used up even when the reply is refused, so it cannot be given to a second
        // request.
        EXPECT_EQ(session->next_request_id, 6U);
    }
}

// Feeds the parser directly, which allows a split at an exact byte. A parser keeps its state
// between calls, so the cases that fail each get a new one.
TEST_F(RemoteMcpTransport, TheEventStreamParserSplitsLinesAcrossPieces) {
    McpEventStreamParser parser;
    // Two data lines of one event, joined by a newline when dispatched: {"a": and 1} together
    // parse as {"a":1}. Neither half is valid JSON alone, so parsing line by line would fail.
    const std::string event = "data: {\"a\":\n" "data: 1}\r";
    // The carriage return at the end may still be half of CRLF.
    auto first = parser.feed(event);
    ASSERT_TRUE(first.has_value());
    // No blank line has arrived yet, so the event is held back and an empty list is returned,
    // which is not an error.
    EXPECT_TRUE(first->empty());
    // The first newline completes the CRLF from the previous piece and the next CRLF is the blank
    // line that dispatches the event. The id, retry and comment lines then form a block without
    // data, which yields no second message.
    auto second = parser.feed("\n\r\nid: 3\nretry: 10\n:comment\n\n");
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1U);
    EXPECT_EQ((*second)[0], Json::parse(R"({"a":1})"));

    McpEventStreamParser long_type;
    // The overlong type is refused as soon as its line is complete, without waiting for the blank
    // line that would end the event.
    EXPECT_EQ(long_type.feed("event: " + std::string(129, 't') + "\n"),
              RemoteResult<std::vector<Json>>(std::unexpected(RemoteMcpError::capacity_exceeded)));
    McpEventStreamParser bad_type;
    // The byte 0xFF cannot occur in UTF-8, so the event type is refused as malformed text.
    EXPECT_EQ(bad_type.feed("event: \xFF\n"),
              RemoteResult<std::vector<Json>>(std::unexpected(RemoteMcpError::invalid_protocol)));
    McpEventStreamParser typed_message;
    // An explicit type of message works like no type at all. The event of type other has no data
    // and is dropped quietly, whereas the ping event in the reply table carries data and makes the
    // reply fail.
    auto typed = typed_message.feed("event: message\ndata: 7\n\nevent: other\n\n");
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(*typed, std::vector<Json>{Json(7)});
}

// First checks the whole exchange, then calls read_mcp_reply by hand to see the form bookkeeping
// that a finished exchange no longer shows.
TEST_F(RemoteMcpTransport, AFormRequestWithoutARelayEndsTheCallUnanswered) {
    const Json form = {{"jsonrpc", "2.0"},
                       {"id", 77},
                       {"method", "elicitation/create"},
                       {"params", {{"message", "Which car?"}, {"requestedSchema", {{"type", "object"}}}}}};
    // A valid result follows the form in the same stream. The call must fail all the same, because
    // the form request comes first and cannot be answered.
    backend.route("POST", "/mcp", FakeReply(200, sse({form, response(5, Json::object())}), "text/event-stream"));
    auto session = ready_session();
    EXPECT_EQ(request(session), RemoteResult<Json>(std::unexpected(RemoteMcpError::invalid_protocol)));
    // Nothing was sent back for the form.
    EXPECT_EQ(posts(), 1U);

    // Request 5 stands for the call that is waiting. The form carries the server's own id, 77,
    // which belongs to a separate numbering.
    McpExchangeState state{.request_id = 5, .form_requests = {}};
    const RemoteCallContext context{session->budget, budget_in()};
    // With no relay the read fails, but the form has been recorded by then. That record is what
    // lets the cancel below be recognised.
    EXPECT_FALSE(read_mcp_reply(form, state, *session, context).has_value());
    ASSERT_EQ(state.form_requests.size(), 1U);
    EXPECT_EQ(state.form_requests[0]["params"]["message"], "Which car?");
    // A cancel of that form is consumed; a second request with its id is not.
    const Json cancel = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 77}}}};
    // The result has two layers: the outer one says whether the message was acceptable, the inner
    // one holds the final result if this message was it. A consumed cancel is therefore a success
    // with an empty inside.
    const auto cancelled = read_mcp_reply(cancel, state, *session, context);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    // Without a relay this read would fail in any case, so the unchanged count of one is what
    // shows that the repeated id was not recorded.
    EXPECT_FALSE(read_mcp_reply(form, state, *session, context).has_value());
    EXPECT_EQ(state.form_requests.size(), 1U);
}

// The session id is fixed by the open. A later reply may repeat it or leave the header out, but a
// different id makes even a valid result unacceptable.
TEST_F(RemoteMcpTransport, ALaterReplyMayOnlyCarryTheSameSessionId) {
    const std::string body = core::write_json(response(5, Json::object()));
    EXPECT_EQ(request_answered(FakeReply(200, body, "application/json", {{"Mcp-Session-Id", "another"}})),
              RemoteResult<Json>(std::unexpected(RemoteMcpError::invalid_protocol)));
    EXPECT_TRUE(request_answered(FakeReply(200, body, "application/json", {{"Mcp-Session-Id", kSessionId}})));
    EXPECT_TRUE(request_answered(FakeReply(200, body)));
}

// Checks both sides of the limit: the limit minus one is the last id sent, and the request after
// it is refused. The bound matters because doubles represent integers exactly only up to 2^53, and
// many JSON readers store numbers as doubles.
TEST_F(RemoteMcpTransport, RequestIdsStayBelowTwoToTheFiftyThird) {
    // Echoes the id of the request, since the canned id 5 would not match the large ids used here.
    backend.route_responder("POST", "/mcp", [](const test::RecordedRequest& r) {
        return FakeReply(200, core::write_json(response(Json::parse(r.body)["id"].get<std::uint64_t>(), Json::object())));
    });
    auto session = ready_session();
    session->next_request_id = kMcpRequestIdLimit - 1;
    ASSERT_TRUE(request(session).has_value());
    EXPECT_EQ(Json::parse(backend.requests_to("POST", "/mcp").back().body)["id"], kMcpRequestIdLimit - 1);
    // The first request succeeded and so left nothing in flight, which means this error comes from
    // the exhausted ids. The count below shows that it was raised before sending.
    EXPECT_EQ(request(session), RemoteResult<Json>(std::unexpected(RemoteMcpError::capacity_exceeded)));
    EXPECT_EQ(posts(), 1U);
}

// A notification expects no message back, so the body may hold nothing but whitespace. Even blanks
// are limited: 1,025 of them give capacity_exceeded. A 2xx status is not enough either, as 201 is
// refused.
TEST_F(RemoteMcpTransport, ANotificationIsAcceptedWithAnEmptyOrBlankBody) {
    struct Case {
        FakeReply reply;
        RemoteStatus expected;
    };
    for (const auto& c : std::vector<Case>{
             {FakeReply(202, ""), std::nullopt},
             {FakeReply(200, " \r\n\t"), std::nullopt},
             {FakeReply(204, ""), std::nullopt},
             {FakeReply(200, "x"), RemoteMcpError::invalid_protocol},
             {FakeReply(201, ""), RemoteMcpError::invalid_protocol},
             {FakeReply(200, std::string(1'025, ' ')), RemoteMcpError::capacity_exceeded},
             {FakeReply(409, ""), RemoteMcpError::conflict},
         }) {
        backend.route("POST", "/mcp", c.reply);
        auto session = ready_session();
        const RemoteCallContext context{session->budget, budget_in()};
        const Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
        // The error is compared as an optional, with empty meaning accepted, and the status and
        // body are printed to identify the row.
        EXPECT_EQ(run(send_mcp_notification(session, context, note)), c.expected) << c.reply.status << c.reply.body;
        // A one-way message takes no request id and leaves the flag alone.
        EXPECT_EQ(session->next_request_id, 5U);
        EXPECT_FALSE(session->in_flight);
    }
}

// Whatever the server answers, the session is over locally. Keeping the id after a failure leaves
// the session on the server still addressable. A 405 counts as accepted, since MCP lets a server
// decline to end sessions on request.
TEST_F(RemoteMcpTransport, EndingASessionDropsItsIdOnlyWhenTheServerAccepted) {
    struct Case {
        int status;
        RemoteStatus expected;
        bool id_kept;
    };
    for (const auto& c : std::vector<Case>{{200, std::nullopt, false},
                                           {405, std::nullopt, false},
                                           {500, RemoteMcpError::transport_unavailable, true},
                                           {401, RemoteMcpError::unauthorized, true}}) {
        backend.forget_requests();
        // Replaces the answer for this path, so each case sets its own status before the session
        // is ended.
        backend.route("DELETE", "/mcp", FakeReply(c.status, ""));
        auto session = ready_session();
        EXPECT_EQ(run(end_remote_session(session, budget_in())), c.expected) << c.status;
        EXPECT_TRUE(session->ended);
        EXPECT_FALSE(session->account_verified);
        EXPECT_EQ(session->session_id.has_value(), c.id_kept) << c.status;
        const auto deletes = backend.requests_to("DELETE", "/mcp");
        ASSERT_EQ(deletes.size(), 1U);
        EXPECT_EQ(deletes[0].header("Mcp-Session-Id"), kSessionId);
        EXPECT_EQ(deletes[0].header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_TRUE(deletes[0].body.empty());
        // The dereference is evaluated only when the check fails, which is just when the header
        // exists, because gtest builds the streamed message on failure only.
        EXPECT_FALSE(deletes[0].header("Content-Type")) << *deletes[0].header("Content-Type");
        if (!c.id_kept) {
            // Ending it again asks nothing of the server.
            EXPECT_EQ(run(end_remote_session(session, budget_in())), std::nullopt);
            EXPECT_EQ(backend.requests_to("DELETE", "/mcp").size(), 1U);
        }
    }
}

// Failure is permanent for a session object. The first mismatch sets failed, and from then on the
// answer is unavailable without asking the server again.
TEST_F(RemoteMcpTransport, ASessionThatFailedIsRefusedAfterwards) {
    ServerScript script;
    script.whoami_user = kOtherAccount;
    serve(script);
    auto session = ready_session();
    // An initialized session whose account is still unverified. Before the check has run,
    // is_session_usable already refuses it with account_mismatch, so ordinary calls cannot slip in
    // ahead of the check.
    session->account_verified = false;
    EXPECT_EQ(is_session_usable(*session, budget_in()), RemoteMcpError::account_mismatch);
    EXPECT_EQ(run(verify_session_account(session, budget_in(), account(kAccount))), RemoteMcpError::account_mismatch);
    EXPECT_TRUE(session->failed);
    // The number of requests so far, used as a baseline. The checks that follow must all be
    // decided locally, so it may not grow.
    const auto asked = posts();
    EXPECT_EQ(is_session_usable(*session, budget_in()), RemoteMcpError::unavailable);
    EXPECT_EQ(run(verify_session_account(session, budget_in(), account(kAccount))), RemoteMcpError::unavailable);
    EXPECT_EQ(posts(), asked);

    // The nil account is never asked for.
    auto fresh = ready_session();
    fresh->account_verified = false;
    // A default-built Uuid is the nil id. It is refused before any request and marks the session
    // failed, just as a mismatch reported by the server does.
    EXPECT_EQ(run(verify_session_account(fresh, budget_in(), core::Uuid{})), RemoteMcpError::account_mismatch);
    EXPECT_TRUE(fresh->failed);
    EXPECT_EQ(posts(), asked);

    // A token that cannot be a bearer token opens nothing.
    EXPECT_EQ(run(open_remote_mcp_session(opening("bad token"), budget_in())),
              RemoteResult<std::shared_ptr<RemoteMcpSession>>(std::unexpected(RemoteMcpError::invalid_payload)));
    EXPECT_EQ(posts(), asked);
}

// Also fixes the order in which reasons are reported when several apply at once.
TEST_F(RemoteMcpTransport, ACallContextTakesTheCallsDeadlineAndChecksTheSessionFirst) {
    auto session = ready_session();
    // The session's own deadline has passed: the call's stands in its place.
    session->budget.deadline = std::chrono::steady_clock::now() - 1s;
    const auto context = make_remote_call_context(*session, budget_in());
    ASSERT_TRUE(context.has_value());
    // Both budgets in the context now carry the call's deadline, so the session's expired one
    // cannot end the call early.
    EXPECT_EQ(context->session_budget.deadline, context->call_budget.deadline);

    // Already 1 ms in the past when it is used, so the refusal does not depend on timing.
    auto late_call = budget_in(-1ms);
    EXPECT_EQ(make_remote_call_context(*session, late_call).error(), RemoteMcpError::deadline_exceeded);
    // The session is now cancelled while late_call is still overdue. The next check expects
    // cancelled, so cancellation takes precedence over a missed deadline.
    session->budget.cancel.cancel();
    EXPECT_EQ(make_remote_call_context(*session, late_call).error(), RemoteMcpError::cancelled);
    EXPECT_EQ(is_session_usable(*session, budget_in()), RemoteMcpError::cancelled);
    EXPECT_EQ(request(session), RemoteResult<Json>(std::unexpected(RemoteMcpError::cancelled)));
    EXPECT_EQ(posts(), 0U);
}

// Covers the three ways a wait can end early: the deadline, the cancel flag and the account check.
// The delayed reply itself would be valid, so an error can come only from one of these.
TEST_F(RemoteMcpTransport, EveryWaitRacesBothBudgets) {
    // An answer later than any run of the suite: only the budgets end the waits.
    FakeReply slow(200, core::write_json(response(5, Json::object())));
    slow.delay = 1h;
    backend.route("POST", "/mcp", slow);

    // Each request here gets its own ready_session, because the interrupted one before it stays
    // marked as in flight.
    EXPECT_EQ(request(ready_session(), budget_in(100ms)),
              RemoteResult<Json>(std::unexpected(RemoteMcpError::deadline_exceeded)));

    auto budget = budget_in();
    // Captures a copy of the cancel flag. Cancelling the copy has to stop the call that holds the
    // original, so copies must share one state.
    std::thread canceller([flag = budget.cancel] {
        std::this_thread::sleep_for(50ms);
        flag.cancel();
    });
    EXPECT_EQ(request(ready_session(), budget), RemoteResult<Json>(std::unexpected(RemoteMcpError::cancelled)));
    // Must be reached on every path, since destroying a joinable std::thread terminates the
    // program. EXPECT_EQ lets the test go on after a failure, which ASSERT_EQ would not.
    canceller.join();

    // The session's own account check counts as much as the call's.
    auto session = ready_session();
    // Held by a shared pointer because the session's check and the thread both use it, and atomic
    // because they do so at the same time.
    auto still_ours = std::make_shared<std::atomic<bool>>(true);
    // Set before the request starts and true for the first 50 ms, so the call passes its initial
    // checks and is stopped while waiting. Only the session's budget is given this check here.
    session->budget.account_check =
        std::make_shared<const std::function<bool()>>([still_ours] { return still_ours->load(); });
    std::thread switcher([still_ours] {
        std::this_thread::sleep_for(50ms);
        still_ours->store(false);
    });
    EXPECT_EQ(request(session), RemoteResult<Json>(std::unexpected(RemoteMcpError::account_mismatch)));
    switcher.join();
}

// Arming marks the next request as a write, for which it matters whether it may have taken effect.
// Statuses 404, 409 and 429, and a 503 that says it was not executed, rule that out. A plain 500
// or 503, or a 200 with an unreadable body, leaves it open and sets maybe_executed.
TEST_F(RemoteMcpTransport, AnArmedPostRecordsWhetherTheServerMayHaveRunIt) {
    struct Case {
        FakeReply reply;
        bool maybe_executed;
    };
    for (const auto& c : std::vector<Case>{
             {FakeReply(409, ""), false},
             {FakeReply(429, ""), false},
             {FakeReply(404, ""), false},
             {FakeReply(503, "", "application/json", {{"X-Zarnel-Not-Executed", "auth"}}), false},
             {FakeReply(503, ""), true},
             {FakeReply(500, ""), true},
             {FakeReply(200, "{broken"), true},
         }) {
        backend.route("POST", "/mcp", c.reply);
        auto session = ready_session();
        session->write_armed = true;
        EXPECT_FALSE(request(session).has_value());
        // The arming is used up by one request even when that fails, so it cannot carry over to a
        // later one.
        EXPECT_FALSE(session->write_armed.load());
        EXPECT_EQ(session->maybe_executed, c.maybe_executed) << c.reply.status << c.reply.body;
    }
    // No connection at all (nothing listens on port 1): the server never saw it.
    auto session = ready_session("https://127.0.0.1:1");
    // Here the request fails while connecting. maybe_executed must stay false, unlike for failures
    // that happen after the request was delivered.
    session->write_armed = true;
    EXPECT_EQ(request(session), RemoteResult<Json>(std::unexpected(RemoteMcpError::transport_unavailable)));
    EXPECT_FALSE(session->maybe_executed);
}

TEST_F(RemoteMcpTransport, ABodyThatBreaksOffIsATransportFailureUnlessTheResultCameFirst) {
    FakeReply dropped(200, core::write_json(response(5, Json::object())));
    // The body would be a valid result if it arrived whole. Losing part of it is reported as a
    // transport failure and not as malformed JSON.
    dropped.drop = test::FakeDrop::mid_body;
    EXPECT_EQ(request_answered(dropped), RemoteResult<Json>(std::unexpected(RemoteMcpError::transport_unavailable)));

    // A stream is read only up to its final result: what follows, or its loss, does not count.
    FakeReply streamed(200, sse({response(5, {{"value", 1}})}) + ": " + std::string(20'000, 'p') + "\n",
                       "text/event-stream");
    // The 20,000 bytes of padding make the stream long enough for the break to fall behind the
    // short result event, which has then been read in full.
    streamed.drop = test::FakeDrop::mid_body;
    EXPECT_EQ(request_answered(streamed), RemoteResult<Json>(Json{{"value", 1}}));
}

// Accepts the code either as the error string itself or as the code member of an error object.
// Anything else gives no code and never a failure, so it can be called on any body a server
// returns.
TEST(RemoteErrorCode, TheCodeOfAnErrorBody) {
    struct Case {
        std::string body;
        std::optional<std::string> code;
    };
    // The last row has a usable error string but is longer than 65,536 bytes, and the size alone
    // is enough for it to be ignored.
    for (const auto& c : std::vector<Case>{
             {R"({"error":"invalid_grant"})", "invalid_grant"},
             {R"({"error":{"code":"rate_limited","message":"slow"}})", "rate_limited"},
             {R"({"error":{"message":"no code"}})", std::nullopt},
             {R"({"error":7})", std::nullopt},
             {R"(["error"])", std::nullopt},
             {"not json", std::nullopt},
             {R"({"error":"x","pad":")" + std::string(65'536, 'p') + "\"}", std::nullopt},
         }) {
        // Prints just the first 60 characters, so a failure in the oversized row does not flood
        // the log.
        EXPECT_EQ(read_remote_error_code(c.body), c.code) << c.body.substr(0, 60);
    }
}

}  // namespace
}  // namespace zv::engineer::transport_test
