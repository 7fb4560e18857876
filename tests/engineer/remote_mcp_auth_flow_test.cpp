// The authorisation against the stand-in server on loopback https: the start
// (metadata, registration, the authorisation URL and its listener) and the
// finish (the browser's redirect on the listener, the code exchange).

#include "engineer/remote_mcp_auth.hpp"
#include "remote_mcp_auth_cases.hpp"

#include "core/base64url.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/run_task.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::engineer {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

// Plays both other parties of a sign-in: a fake https backend serves metadata, registration and
// the token exchange, and a plain socket stands for the browser that calls back on loopback. A
// start fetches the metadata, registers a client and holds a listener whose port goes into the
// redirect. The fixture then notes the challenge and redirect from the authorisation URL, and its
// token endpoint checks the exchange against them. A finish takes over the pending start and waits
// for the callback, so it runs as a future while the test acts as the browser. Port and state must
// be read before the pending value is moved into it.
constexpr const char* kMetadata = "/.well-known/oauth-authorization-server";
constexpr const char* kRegister = "/oauth/register";
constexpr const char* kToken = "/oauth/token";

// The known prefix followed by 32 bytes in base64url. It gives the same text on each call, so the
// served token and the expected one can be made separately.
std::string refresh_token() { return std::string(kRefreshTokenPrefix) + core::encode_base64url(std::string(32, 'r')); }

// The query of a URL or form body as name and decoded value.
std::map<std::string, std::string> form_fields(std::string_view text) {
    // Undoes form encoding: a plus is a space, and a percent sign takes the two hex digits after
    // it. In "a%3Ab" the digits 3A give a colon, and the index skips them to go on at "b". A
    // percent sign with fewer than two characters behind it is copied as it stands.
    const auto decode = [](std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                out.push_back(' ');
            } else if (raw[i] == '%' && i + 2 < raw.size()) {
                out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(raw[i]);
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        const auto equals = pair.find('=');
        // A name without an equals sign gets an empty value, and a repeated name keeps its last
        // one.
        fields[decode(pair.substr(0, equals))] = equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1));
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    }
    return fields;
}

// A browser on this machine: sends the pieces (a pause between them) from
// `source` and reads what comes back until the listener closes.
std::string browse(std::uint16_t port, std::vector<std::string> pieces, const char* source = "127.0.0.1") {
    // The calls below all block, so this context is needed to make the socket but is never run.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause makes it likely that the listener sees the pieces as separate reads.
        if (i > 0) std::this_thread::sleep_for(20ms);
        asio::write(socket, asio::buffer(pieces[i]));
    }
    std::string reply;
    asio::error_code ignored;
    // Reads until the connection ends, which is reported as an error even when all went well;
    // hence it is ignored and what arrived is returned. A close without an answer gives an empty
    // text.
    asio::read(socket, asio::dynamic_buffer(reply), ignored);
    return reply;
}

// Ends with the header's last line break and one blank line. The test of the long head cuts off
// exactly those final two bytes to add a header.
std::string request_to(std::uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: browser\r\nAccept: text/html\r\n\r\n";
}

// The probe is a real connection that is closed again without sending anything, so a waiting
// finish may see it as a visitor.
bool listening(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// Compared byte for byte with what the browser received. Content-Length is the size of the text
// after the blank line, 49 here and 62 in the refusal below, so a change of wording must change
// the number too.
const std::string kAccepted =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
    "close\r\nContent-Length: 49\r\n\r\nAuthorization received. Return to Zarnel Vodeviv.";
const std::string kRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
    "close\r\nContent-Length: 62\r\n\r\nAuthorization could not be accepted. Return to Zarnel Vodeviv.";

// A task whose value asio's future can carry (it needs a default).
template <class T>
core::async::Task<std::optional<T>> boxed(core::async::Task<T> task) {
    co_return co_await std::move(task);
}

// Reduces any result to its error, or to an empty status on success, so that one table can list
// accepted and refused cases. The value itself is dropped.
RemoteStatus error_of(const auto& result) { return result ? RemoteStatus() : RemoteStatus(result.error()); }

class McpAuthorizationTest : public testing::Test {
protected:
    // Installs the answers of a well-behaved server. A test then replaces just the route it wants
    // to go wrong.
    void SetUp() override {
        serve_metadata(metadata());
        serve_registration([](core::Json&) {});
        backend.route_responder("POST", kToken, [this](const test::RecordedRequest& seen) { return token_reply(seen); });
    }

    template <class T>
    T run(core::async::Task<T> task) {
        return test::run_task(runtime.executor(), std::move(task), 30s);
    }

    RemoteServerSettings settings() const {
        return {.production_host = "127.0.0.1", .staging_host = "", .port = static_cast<std::uint16_t>(backend.port()),
                .ca_file = backend.ca_file().string()};
    }

    // Metadata that a start accepts. The endpoints are built from the backend's own origin, since
    // its port is known only at run time. The last member is one that the client is to pass over.
    core::Json metadata() const {
        const std::string origin = backend.origin();
        return core::Json{{"issuer", origin},
                          {"authorization_endpoint", origin + "/oauth/authorize"},
                          {"token_endpoint", origin + "/oauth/token"},
                          {"registration_endpoint", origin + "/oauth/register"},
                          {"response_types_supported", core::Json::array({"code"})},
                          {"code_challenge_methods_supported", core::Json::array({"S256"})},
                          {"grant_types_supported", core::Json::array({"authorization_code", "refresh_token"})},
                          {"token_endpoint_auth_methods_supported", core::Json::array({"none"})},
                          {"scopes_supported", core::Json::array({"race-engineer:read", "race-engineer:write"})},
                          {"service_documentation", "ignored"}};
    }

    void serve_metadata(const core::Json& document) { backend.route("GET", kMetadata, FakeReply{200, document.dump()}); }

    // Registers whatever redirect was asked for, then lets the test change the reply.
    void serve_registration(std::function<void(core::Json&)> change, int status = 201) {
        // The change and the status are captured by value because the responder runs after this
        // function has returned. The redirect is echoed from the request, as its port differs from
        // start to start.
        backend.route_responder("POST", kRegister, [change, status](const test::RecordedRequest& seen) {
            const auto request = core::Json::parse(seen.body);
            core::Json reply{{"client_id", "client-1"},
                             {"client_id_issued_at", 1},
                             {"redirect_uris", request.at("redirect_uris")},
                             {"token_endpoint_auth_method", "none"},
                             {"grant_types", core::Json::array({"authorization_code", "refresh_token"})},
                             {"response_types", core::Json::array({"code"})}};
            // Applied last, so a test can overwrite or erase any member of the good reply.
            change(reply);
            return FakeReply{status, reply.dump()};
        });
    }

    // The code exchange as the server checks it: the code it issued, the
    // verifier of the challenge the authorisation URL carried.
    FakeReply token_reply(const test::RecordedRequest& seen) {
        // Exactly five fields are expected: grant type, code, client id, redirect and verifier.
        // The verifier is hashed again and must give the challenge of the authorisation URL, the
        // PKCE rule that ties the exchange to its start.
        const auto fields = form_fields(seen.body);
        // Requests are answered away from the test's own thread, which writes these expectations
        // in start() and replaces the answer between cases.
        const std::lock_guard lock(mutex);
        const bool valid = fields.size() == 5 && fields.at("grant_type") == "authorization_code" &&
                           fields.at("code") == "code-1" && fields.at("client_id") == "client-1" &&
                           fields.at("redirect_uri") == expected_redirect && fields.count("code_verifier") == 1 &&
                           pkce_s256_challenge(fields.at("code_verifier")) == expected_challenge;
        if (!valid) return FakeReply{400, R"({"error":"invalid_grant"})"};
        return token_answer;
    }

    // Runs the start to its end and then keeps what a server would remember of the authorisation
    // URL. There is one set of expectations, so the token endpoint knows only the latest
    // successful start. After a failed start the earlier values remain.
    RemoteResult<PendingMcpAuthorization> start(RemoteCallBudget budget) {
        // The outer star opens the optional that boxed() added; what is moved out is the start's
        // own result.
        auto pending = std::move(*run(
            boxed(connect_remote_mcp_authorization(backend.origin(), budget, settings(), runtime.blocking_executor()))));
        if (pending) {
            const auto query = form_fields(pending->authorization_url.substr(pending->authorization_url.find('?') + 1));
            const std::lock_guard lock(mutex);
            expected_challenge = query.at("code_challenge");
            expected_redirect = query.at("redirect_uri");
        }
        return pending;
    }

    RemoteResult<PendingMcpAuthorization> start() { return start(budget_in(20s)); }

    // Counts on the real clock. The test of the silent browser builds its budget on the fake clock
    // instead.
    static RemoteCallBudget budget_in(std::chrono::milliseconds left) {
        return call_budget_until(std::chrono::steady_clock::now() + left);
    }

    // Returns at once with a future, leaving the test's thread free to act as the browser. The
    // listener travels inside the pending value, so its life is bound to the finish from here on.
    std::future<RemoteResult<ValidatedTokenResponse>> finish(PendingMcpAuthorization pending, RemoteCallBudget budget) {
        return asio::co_spawn(runtime.executor(), redeem_remote_mcp_authorization(std::move(pending), std::move(budget)),
                              asio::use_future);
    }

    // A start and its finish waiting for the browser.
    struct Waiting {
        std::uint16_t port = 0;
        std::string state;
        std::future<RemoteResult<ValidatedTokenResponse>> finished;
    };

    Waiting begin_finish(RemoteCallBudget budget) {
        auto pending = start();
        if (!pending) {
            // The fatal assertions of the test library work only in functions without a return
            // value, so the failure is recorded by hand and the run is ended.
            ADD_FAILURE() << "the start failed: " << remote_mcp_error_name(pending.error());
            std::abort();
        }
        // Port and state are copied out here because the next line moves the pending value away.
        Waiting waiting{pending->listener.port, pending->state, {}};
        waiting.finished = finish(std::move(*pending), std::move(budget));
        return waiting;
    }

    static RemoteResult<ValidatedTokenResponse> outcome_of(std::future<RemoteResult<ValidatedTokenResponse>>& future) {
        // Waits longer than the 20 seconds that the callers of begin_finish() allow, so a finish
        // that keeps its deadline ends before this gives up.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the finish did not end";
            std::abort();
        }
        return future.get();
    }

    test::FakeBackend backend;
    // Outlives the runtime: handlers still stopping may read it.
    core::FakeClock fake_clock;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    std::mutex mutex;
    std::string expected_challenge;
    std::string expected_redirect;
    // What the token endpoint gives for a valid exchange. It is read and replaced under the mutex.
    FakeReply token_answer{200, core::Json{{"access_token", "access-1"},
                                           {"refresh_token", refresh_token()},
                                           {"token_type", "Bearer"},
                                           {"expires_in", 3600},
                                           {"scope", "race-engineer:read race-engineer:write"}}
                                    .dump()};
};

using McpAuthorizationStart = McpAuthorizationTest;
using McpAuthorizationFinish = McpAuthorizationTest;

// Checks everything a start produces: the fields of the pending value, the exact URL, the exact
// registration body and the life of the listener.
TEST_F(McpAuthorizationStart, RegistersAPublicClientAndBuildsTheUrlForTheListenerItHolds) {
    auto pending = start();
    ASSERT_TRUE(pending) << remote_mcp_error_name(pending.error());
    const std::uint16_t port = pending->listener.port;
    // The listener is already open before any finish, so a quick browser cannot arrive too early.
    EXPECT_TRUE(listening(port));
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
    EXPECT_EQ(pending->redirect_uri, redirect);
    EXPECT_EQ(pending->client_id, "client-1");
    EXPECT_EQ(pending->server_origin, backend.origin());
    EXPECT_FALSE(pending->iss_required);
    // 43 characters are what 32 bytes take in unpadded base64url: 256 bits at 6 per character,
    // rounded up.
    EXPECT_EQ(pending->state.size(), 43u);
    EXPECT_EQ(pending->code_verifier.size(), 43u);
    EXPECT_NE(pending->state, pending->code_verifier.view());

    const std::string challenge = pkce_s256_challenge(pending->code_verifier.view());
    // Compared as a whole, so the order of the parameters counts as well. The scope shows the
    // encoding: colons become %3A and the space a plus.
    EXPECT_EQ(pending->authorization_url,
              backend.origin() + "/oauth/authorize?response_type=code&client_id=client-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  std::to_string(port) + "%2Foauth%2Fcallback&scope=race-engineer%3Aread+race-engineer%3Awrite&state=" +
                  pending->state + "&code_challenge=" + challenge + "&code_challenge_method=S256");

    const auto registrations = backend.requests_to("POST", kRegister);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");
    // Compared as text, so the order of the members is fixed too.
    EXPECT_EQ(registrations[0].body,
              R"({"client_name":"Zarnel Vodeviv","redirect_uris":[")" + redirect +
                  R"("],"token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"],"response_types":["code"]})");
    EXPECT_FALSE(backend.requests_to("GET", kMetadata).front().header("Authorization").has_value());

    // Dropping the pending authorisation frees its port; a new start registers anew.
    pending = std::unexpected(RemoteMcpError::cancelled);
    // The pending value owned the listener; replacing it by an error destroyed that value and
    // closed the port.
    EXPECT_FALSE(listening(port));
    ASSERT_TRUE(start());
    EXPECT_EQ(backend.requests_to("POST", kRegister).size(), 2u);
}

// Two kinds of refusal are kept apart. A member that is missing or of the wrong type, or a body
// that is too large, is an invalid payload; a well-formed document whose values are not the
// expected ones is an invalid protocol.
TEST_F(McpAuthorizationStart, MetadataThatIsNotExactlyOursIsRefused) {
    using Case = JsonChangeCase;
    const RemoteStatus ok = kChangeAccepted;
    const RemoteStatus protocol = kChangeRefusedAsProtocol;
    const RemoteStatus payload = kChangeRefusedAsPayload;
    // The needed "code" is in the list, so it is the length of 17 that gets it refused and not a
    // missing entry.
    std::vector<std::string> seventeen{"code"};
    while (seventeen.size() < 17) seventeen.push_back("filler");
    // Lists may offer more than is needed: "plain" beside S256 passes, "plain" alone does not. The
    // padding of the last row is 65,536 bytes by itself, so with the other members the body is
    // over the limit.
    const std::vector<Case> cases{
        {"plain beside S256", [](core::Json& m) { m["code_challenge_methods_supported"] = core::Json::array({"plain", "S256"}); }, ok},
        {"only plain", [](core::Json& m) { m["code_challenge_methods_supported"] = core::Json::array({"plain"}); }, protocol},
        {"an issuer with a trailing slash", [](core::Json& m) { m["issuer"] = m["issuer"].get<std::string>() + "/"; }, protocol},
        {"a token endpoint elsewhere", [](core::Json& m) { m["token_endpoint"] = "https://elsewhere.test/oauth/token"; }, protocol},
        {"a registration endpoint of another path",
         [](core::Json& m) { m["registration_endpoint"] = m["issuer"].get<std::string>() + "/register"; }, protocol},
        {"17 response types", [&](core::Json& m) { m["response_types_supported"] = seventeen; }, protocol},
        {"no refresh grant", [](core::Json& m) { m["grant_types_supported"] = core::Json::array({"authorization_code"}); }, protocol},
        {"client authentication only", [](core::Json& m) { m["token_endpoint_auth_methods_supported"] = core::Json::array({"client_secret_basic"}); },
         protocol},
        {"one scope", [](core::Json& m) { m["scopes_supported"] = core::Json::array({"race-engineer:read"}); }, protocol},
        {"no issuer", [](core::Json& m) { m.erase("issuer"); }, payload},
        {"no scopes", [](core::Json& m) { m.erase("scopes_supported"); }, payload},
        {"a list that is text", [](core::Json& m) { m["response_types_supported"] = "code"; }, payload},
        {"an issuer flag that is text", [](core::Json& m) { m["authorization_response_iss_parameter_supported"] = "yes"; }, payload},
        {"a body over 65,536 bytes", [](core::Json& m) { m["padding"] = std::string(65'536, 'p'); }, payload},
    };
    for (const auto& c : cases) {
        // Starts from the good document each time, so the changes do not add up.
        auto document = metadata();
        c.change(document);
        serve_metadata(document);
        EXPECT_EQ(error_of(start()), c.expected) << c.what;
    }
    // The flag is left out of the usual metadata, where it reads as false; here it is true and has
    // to reach the pending value.
    auto flagged = metadata();
    flagged["authorization_response_iss_parameter_supported"] = true;
    serve_metadata(flagged);
    const auto pending = start();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->iss_required);

    for (const auto& [status, expected] : std::vector<std::pair<int, RemoteMcpError>>{
             {401, RemoteMcpError::unauthorized}, {403, RemoteMcpError::unauthorized},
             {404, RemoteMcpError::invalid_protocol}, {302, RemoteMcpError::invalid_protocol}}) {
        // The body is the good metadata, so the status alone causes the refusal.
        backend.route("GET", kMetadata, FakeReply{status, metadata().dump()});
        EXPECT_EQ(error_of(start()), RemoteStatus(expected)) << status;
    }
    backend.route("GET", kMetadata, FakeReply{200, "{\"issuer\":"});
    EXPECT_EQ(error_of(start()), RemoteStatus(RemoteMcpError::invalid_payload));
    FakeReply dropped{200, metadata().dump()};
    // The connection ends without an answer, which is a fault of the transport and not of the
    // reply's content.
    dropped.drop = test::FakeDrop::before_reply;
    backend.route("GET", kMetadata, dropped);
    EXPECT_EQ(error_of(start()), RemoteStatus(RemoteMcpError::transport_unavailable));
}

// The client must be registered as asked: the one redirect, no secret, no client authentication,
// the code response type alone and both grants. A secret may be present if it is null. Wrong
// values are an invalid protocol, while a missing id or a secret of the wrong type is an invalid
// payload.
TEST_F(McpAuthorizationStart, ARegistrationThatIsNotAPublicCodeClientIsRefused) {
    struct Case {
        std::string what;
        std::function<void(core::Json&)> change;
        RemoteStatus expected;
        // Most rows leave the status at 201. Even 200 with a good body is refused.
        int status = 201;
    };
    const RemoteStatus ok;
    const RemoteStatus protocol = RemoteMcpError::invalid_protocol;
    const std::vector<Case> cases{
        {"a null secret", [](core::Json& r) { r["client_secret"] = nullptr; }, ok},
        {"status 200", [](core::Json&) {}, protocol, 200},
        {"status 401", [](core::Json&) {}, RemoteMcpError::unauthorized, 401},
        {"a second redirect", [](core::Json& r) { r["redirect_uris"].push_back("http://127.0.0.1:1/oauth/callback"); }, protocol},
        {"another redirect", [](core::Json& r) { r["redirect_uris"] = core::Json::array({"http://127.0.0.1:1/oauth/callback"}); }, protocol},
        {"a secret", [](core::Json& r) { r["client_secret"] = "s3cret"; }, protocol},
        {"client authentication", [](core::Json& r) { r["token_endpoint_auth_method"] = "client_secret_post"; }, protocol},
        {"response types beside code", [](core::Json& r) { r["response_types"] = core::Json::array({"code", "token"}); }, protocol},
        {"a token response type", [](core::Json& r) { r["response_types"] = core::Json::array({"token"}); }, protocol},
        {"no refresh grant", [](core::Json& r) { r["grant_types"] = core::Json::array({"authorization_code"}); }, protocol},
        {"a client id with a space", [](core::Json& r) { r["client_id"] = "client 1"; }, protocol},
        {"a client id of 201 bytes", [](core::Json& r) { r["client_id"] = std::string(201, 'c'); }, protocol},
        {"an empty client id", [](core::Json& r) { r["client_id"] = ""; }, protocol},
        {"no client id", [](core::Json& r) { r.erase("client_id"); }, RemoteMcpError::invalid_payload},
        {"a secret that is a number", [](core::Json& r) { r["client_secret"] = 5; }, RemoteMcpError::invalid_payload},
    };
    for (const auto& c : cases) {
        serve_registration(c.change, c.status);
        EXPECT_EQ(error_of(start()), c.expected) << c.what;
    }
    // The longest id that is accepted; the table has 201 bytes as refused.
    serve_registration([](core::Json& r) { r["client_id"] = std::string(200, 'c'); });
    EXPECT_TRUE(start());
}

// A budget can end a start in three ways, and each has its own error: cancelled, out of time, or
// an account check that answers no.
TEST_F(McpAuthorizationStart, ASpentBudgetSendsNothingAndOneThatEndsMeanwhileWins) {
    auto cancelled = budget_in(20s);
    cancelled.cancel.cancel();
    EXPECT_EQ(error_of(start(cancelled)), RemoteStatus(RemoteMcpError::cancelled));
    // Not even the metadata was fetched: the budget is looked at before the first request.
    EXPECT_TRUE(backend.requests().empty());

    // The backend holds its answer until released: only the budget ends the wait.
    backend.hold();
    EXPECT_EQ(error_of(start(budget_in(200ms))), RemoteStatus(RemoteMcpError::deadline_exceeded));
    // Let go again so that the held answers do not stop the next start as well.
    backend.release();

    auto account_changed = budget_in(20s);
    account_changed.account_check = std::make_shared<const std::function<bool()>>([] { return false; });
    EXPECT_EQ(error_of(start(account_changed)), RemoteStatus(RemoteMcpError::account_mismatch));
}

TEST_F(McpAuthorizationFinish, TheBrowsersRedirectIsExchangedForCheckedTokens) {
    // The finish is already waiting when this returns, and the calls below come from the browser's
    // side.
    auto [port, state, finished] = begin_finish(budget_in(20s));

    // The browser's icon request and a redirect of another authorisation are
    // refused but do not end the wait.
    EXPECT_EQ(browse(port, {request_to(port, "/favicon.ico")}), kRefused);
    EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?code=code-1&state=another")}), kRefused);
    // The redirect in two segments.
    const std::string callback = request_to(port, "/oauth/callback?code=code-1&state=" + state);
    // The first 20 characters are "GET /oauth/callback?", so the first piece ends before the
    // query. The listener has to collect the head until it is whole.
    EXPECT_EQ(browse(port, {callback.substr(0, 20), callback.substr(20)}), kAccepted);

    const auto tokens = outcome_of(finished);
    ASSERT_TRUE(tokens) << remote_mcp_error_name(tokens.error());
    EXPECT_EQ(tokens->access_token.view(), "access-1");
    EXPECT_EQ(tokens->refresh_token.view(), refresh_token());
    EXPECT_EQ(tokens->lifetime_seconds, 3600u);
    EXPECT_EQ(tokens->client_id, "client-1");
    const auto exchanges = backend.requests_to("POST", kToken);
    // One exchange, although three requests came in: the two refused ones never led to the token
    // endpoint.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
    EXPECT_TRUE(exchanges[0].body.starts_with("grant_type=authorization_code&code=code-1&code_verifier="));

    // The listener went with the finish: a second callback finds nobody.
    EXPECT_FALSE(listening(port));
}

// These callbacks carry the right state, so they belong to this authorisation and end it, unlike
// the requests that are refused and forgotten. The last row has "%2" followed by "&state", an
// escape with only one hex digit.
TEST_F(McpAuthorizationFinish, TheUsersRefusalAndAMalformedCallbackEndTheFinish) {
    for (const auto& [query, expected] : std::vector<std::pair<std::string, RemoteMcpError>>{
             {"error=access_denied&error_description=Not+now", RemoteMcpError::access_denied},
             {"code=" + std::string(513, 'c'), RemoteMcpError::invalid_protocol},
             {"code=code-1&x=%2", RemoteMcpError::invalid_protocol}}) {
        auto [port, state, finished] = begin_finish(budget_in(20s));
        EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?" + query + "&state=" + state)}), kRefused);
        EXPECT_EQ(error_of(outcome_of(finished)), RemoteStatus(expected)) << query;
        EXPECT_FALSE(listening(port));
    }
    // None of the three reached the code exchange.
    EXPECT_TRUE(backend.requests_to("POST", kToken).empty());
}

TEST_F(McpAuthorizationFinish, FifteenUnusableRequestsAreForgivenAndTheSixteenthIsNot) {
    // Both sides of the limit: after 15 unusable requests the real callback still gets through;
    // the 16th ends the finish.
    for (const int unusable : {15, 16}) {
        auto [port, state, finished] = begin_finish(budget_in(20s));
        // Another loopback address is closed unanswered and not counted.
        EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?code=code-1&state=" + state)}, "127.0.0.2"), "");
        // The 16th gets the same refusal page as the others; its effect shows only in the outcome.
        for (int i = 0; i < unusable; ++i) EXPECT_EQ(browse(port, {request_to(port, "/")}), kRefused);
        if (unusable == 15) {
            EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?code=code-1&state=" + state)}), kAccepted);
            EXPECT_TRUE(outcome_of(finished));
        } else {
            EXPECT_EQ(error_of(outcome_of(finished)), RemoteStatus(RemoteMcpError::invalid_protocol));
        }
    }
}

// The refused requests all contain the right code and state, so it is their shape that rules them
// out. The plain callback is still accepted afterwards, which shows that a refused head does not
// use up the state.
TEST_F(McpAuthorizationFinish, AHeadTooLongOrFollowedByMoreIsNotACallback) {
    auto [port, state, finished] = begin_finish(budget_in(20s));
    const std::string callback = request_to(port, "/oauth/callback?code=code-1&state=" + state);
    // Drops the blank line that closes the head, so that one more header fits in.
    std::string long_head = callback.substr(0, callback.size() - 2);
    // The header's name, colon and space take 7 bytes and the two line breaks 4, which is the 11
    // taken off here. The rest is filled up to 8,193 bytes, one more than 8,192.
    long_head += "X-Pad: " + std::string(8'193 - long_head.size() - 2 - 9, 'p') + "\r\n\r\n";
    ASSERT_EQ(long_head.size(), 8'193u);
    EXPECT_EQ(browse(port, {long_head}), kRefused);
    // A callback has no body, and a second request on the same connection is not read as a
    // callback either.
    EXPECT_EQ(browse(port, {callback + "body"}), kRefused);
    EXPECT_EQ(browse(port, {callback + callback}), kRefused);
    EXPECT_EQ(browse(port, {callback}), kAccepted);
    EXPECT_TRUE(outcome_of(finished));
}

// The ten seconds pass on the fake clock; the real waits only give the listener time to act.
TEST_F(McpAuthorizationFinish, ASilentBrowserIsClosedAfterTenSecondsWithoutAReply) {
    core::FakeClock& clock = fake_clock;
    auto pending = start();
    ASSERT_TRUE(pending);
    const std::uint16_t port = pending->listener.port;
    const std::string state = pending->state;
    // 120 fake seconds leave plenty after the ten that are spent here, so the budget cannot be
    // what closes the connection.
    RemoteCallBudget budget = call_budget_until(clock.monotonic_now() + 120s, &clock);
    auto finished = finish(std::move(*pending), budget);

    auto silent = std::async(std::launch::async, [port] { return browse(port, {}); });
    // Gives the connection real time to be accepted before the clock moves. If the clock went
    // first, the ten seconds would start from a later moment and the close would not come when
    // expected.
    EXPECT_EQ(silent.wait_for(300ms), std::future_status::timeout);
    // Nine seconds leave the connection open; the tenth closes it.
    clock.advance(9s);
    EXPECT_EQ(silent.wait_for(100ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(silent.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(silent.get(), "");

    // The silent visitor cost only its own connection: the listener goes on and takes the real
    // callback.
    EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?code=code-1&state=" + state)}), kAccepted);
    EXPECT_TRUE(outcome_of(finished));
}

TEST_F(McpAuthorizationFinish, ABudgetThatEndsFirstClosesTheListener) {
    auto pending = start();
    ASSERT_TRUE(pending);
    const std::uint16_t port = pending->listener.port;
    // Nobody calls back, so the 150 ms run out while the finish waits.
    auto finished = finish(std::move(*pending), budget_in(150ms));
    EXPECT_EQ(error_of(outcome_of(finished)), RemoteStatus(RemoteMcpError::deadline_exceeded));
    // The abandoned wait closes it at its next tick.
    EXPECT_TRUE(test::eventually([port] { return !listening(port); }, 2s));

    // The start's budget binds the finish as well.
    auto cancelled_start = budget_in(20s);
    // The start gets a copy of the budget, yet cancelling the local one below still reaches it, so
    // copies share their cancellation.
    pending = start(cancelled_start);
    ASSERT_TRUE(pending);
    cancelled_start.cancel.cancel();
    // The finish's own budget has 20 fresh seconds and is not cancelled; the error can come only
    // from the budget kept since the start.
    auto after_cancel = finish(std::move(*pending), budget_in(20s));
    EXPECT_EQ(error_of(outcome_of(after_cancel)), RemoteStatus(RemoteMcpError::cancelled));
}

// The browser is told that the callback was accepted in each of these cases, since that answer
// depends on the callback and not on the exchange after it. The failure shows only in the finish's
// result.
TEST_F(McpAuthorizationFinish, ABadTokenReplyEndsTheFinishWithItsError) {
    struct Case {
        std::string what;
        FakeReply reply;
        RemoteMcpError expected;
    };
    // The row with status 201 copies the good body before the loop begins to replace the answer,
    // so its status is all that is wrong.
    const std::vector<Case> cases{
        {"a refused grant", FakeReply{400, R"({"error":"invalid_grant"})"}, RemoteMcpError::invalid_protocol},
        {"unauthorized", FakeReply{401, R"({"error":"invalid_client"})"}, RemoteMcpError::unauthorized},
        {"a created status", FakeReply{201, token_answer.body}, RemoteMcpError::invalid_protocol},
        {"not JSON", FakeReply{200, "access_token=x"}, RemoteMcpError::invalid_payload},
        {"a short lifetime", FakeReply{200, R"({"access_token":"a","refresh_token":")" + refresh_token() +
                                                R"(","token_type":"bearer","expires_in":0,"scope":"race-engineer:read race-engineer:write"})"},
         RemoteMcpError::invalid_protocol},
    };
    for (const auto& c : cases) {
        {
            const std::lock_guard lock(mutex);
            token_answer = c.reply;
        }
        auto [port, state, finished] = begin_finish(budget_in(20s));
        EXPECT_EQ(browse(port, {request_to(port, "/oauth/callback?code=code-1&state=" + state)}), kAccepted);
        EXPECT_EQ(error_of(outcome_of(finished)), RemoteStatus(c.expected)) << c.what;
    }
}

}  // namespace
}  // namespace zv::engineer
