// The stand-in of the remote engineer server, driven with the program's own
// HTTP client as the remote engineer connection drives it: the OAuth grants,
// an MCP session with execute_code and a form, and the historical endpoints.

#include "support/fake_engineer_server.hpp"
#include "support/fake_hosted_account.hpp"

#include "engineer/historical_comparison_contract.hpp"
#include "engineer/historical_exercise_reply.hpp"
#include "engineer/remote_mcp_auth.hpp"
#include "workspace/exercise_wire.hpp"

#include "core/async.hpp"
#include "core/base64url.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "sync/backend/http_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The two account ids are what a sign-in is made for. Tests compare them with the account the
// server records beside its tokens and with the owner in its replies, so the two must differ for
// the wrong-account checks to mean anything.
constexpr const char* kAccount = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
constexpr const char* kOtherAccount = "0b8e7c52-2f4d-4a91-b6e3-9d1c5a7f3e20";
// The PKCE secret behind every authorization URL built here. It has 43 characters, the shortest
// length PKCE allows, and authorization_url and exchange both default to it so that a plain
// sign-in matches.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// No test listens on this port. server.authorize hands back the redirect as data, so the address
// is registered, compared and parsed without a connection being made. A test that has the redirect
// followed must register a callback that is really listening.
constexpr const char* kRedirect = "http://127.0.0.1:49152/oauth/callback";

// Escapes with the program's own query encoder, so the form bodies and URLs sent here carry the
// same escaping the program would produce.
std::string form_value(std::string_view text) { return sync::encode_query_value(text); }

// Builds the S256 challenge: the SHA-256 of the verifier's characters, then base64url over the 32
// raw digest bytes. Encoding a hex form of the digest instead would give a different challenge and
// the exchange would be refused.
std::string challenge_of(std::string_view verifier) {
    const auto digest = core::sha256(verifier);
    return core::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The query parameters of a redirect, decoded.
std::map<std::string, std::string> query_of(const std::string& location) {
    std::map<std::string, std::string> fields;
    const auto mark = location.find('?');
    std::string_view query = mark == std::string::npos ? std::string_view() : std::string_view(location).substr(mark + 1);
    while (!query.empty()) {
        // For the last pair find returns npos, and the minimum turns that into the remaining
        // length, so the pair runs to the end of the text.
        const auto end = std::min(query.find('&'), query.size());
        const auto pair = query.substr(0, end);
        const auto equals = pair.find('=');
        std::string value;
        for (std::size_t i = equals + 1; i < pair.size(); ++i) {
            if (pair[i] == '%' && i + 2 < pair.size() + 1) {
                value.push_back(static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                value.push_back(pair[i] == '+' ? ' ' : pair[i]);
            }
        }
        fields[std::string(pair.substr(0, equals))] = value;
        // Drops the pair and its '&'. The last pair has no '&' after it, so end + 1 would be one
        // past the end, and remove_prefix must not be given more than the view holds.
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return fields;
}

// The JSON messages of an event stream's "data" lines.
std::vector<Json> stream_messages(const std::string& body) {
    std::vector<Json> messages;
    std::size_t at = 0;
    // Also used on a body that is still arriving. A last line that is cut off runs to the end of
    // the text, usually fails the strict parse and is left out; a later call on the longer body
    // picks it up. When no newline follows, at becomes npos and the next search ends the loop.
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const auto end = body.find('\n', at);
        // The 6 is the length of "data: ". For "data: {}" at offset 0 with its newline at 8, the
        // count is 8 - 0 - 6 = 2, which leaves just "{}".
        if (auto parsed = core::parse_strict(body.substr(at + 6, end - at - 6))) messages.push_back(*parsed);
        at = end;
    }
    return messages;
}

// What a test needs to go on using a grant. The client id is kept with the tokens because refresh,
// renewal and revocation requests send it too, and the token reply is not read for it.
struct Tokens {
    std::string client_id;
    std::string access;
    std::string refresh;
};

// A task's result in an optional: what asio's futures can carry for a move-only result.
template <class T>
core::async::Task<std::optional<T>> in_optional(core::async::Task<T> task) {
    // The task is taken by value, so this coroutine's frame owns it until it has finished. The
    // awaited result is moved into the optional, which therefore holds a value whenever the
    // coroutine returns normally.
    co_return co_await std::move(task);
}

// Gives each test its own server, runtime and client. The helpers build on one another: send does
// the HTTP exchange, post_form, post_json and mcp shape requests for it, and sign_in and
// open_session chain those into the state most tests start from. The server keeps its tokens,
// sessions and records for the whole test, so counts add up across sign-ins.
class FakeEngineerServerTest : public testing::Test {
protected:
    // Runs a coroutine of the program on the runtime and blocks the test's thread until it is
    // done. An exception thrown in the task comes out of future.get(). After 30 seconds the
    // process is aborted: there is no T to return, and the unfinished task could still refer to
    // locals of the test.
    template <class T>
    T run(core::async::Task<T> task) {
        auto future = asio::co_spawn(runtime.executor(), in_optional(std::move(task)), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not finish";
            std::abort();
        }
        return std::move(*future.get());
    }

    // Every HTTP status, 4xx and 5xx included, comes back as a normal reply for the test to judge.
    // A failure to get a reply at all is thrown with the client's error text, which ends the test.
    // A body of nullopt means the request has none, as for GET and DELETE.
    sync::HttpResponse send(const std::string& method, const std::string& path, std::optional<std::string> body,
                            sync::HeaderList headers) {
        sync::HttpRequest request;
        request.method = method;
        request.url = server.origin() + path;
        request.headers = std::move(headers);
        request.body = std::move(body);
        auto reply = client.perform(request);
        if (!reply) throw std::runtime_error(reply.error().text);
        return *reply;
    }

    // Joins the pairs in the order given, as in "grant_type=refresh_token&refresh_token=...". Only
    // the values are escaped, so the names must be plain form names that need no escaping.
    sync::HttpResponse post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
        std::string body;
        for (const auto& [name, value] : form) body += (body.empty() ? "" : "&") + name + "=" + form_value(value);
        return send("POST", path, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    // The form the historical endpoints are called in: a bearer token and a JSON body, with no
    // session header. The MCP endpoint needs more headers and goes through mcp instead.
    sync::HttpResponse post_json(const std::string& path, const Json& body, const std::string& bearer) {
        return send("POST", path, core::write_json(body),
                    {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}});
    }

    // Registers a public client, one without a secret (auth method "none"), and returns the id the
    // server gave it. The redirect registered here must be the one later put in the authorization
    // URL, since the server refuses an authorization that names another.
    std::string register_client(const std::string& redirect = kRedirect) {
        const Json request{{"client_name", "Zarnel Vodeviv"},
                           {"redirect_uris", Json::array({redirect})},
                           {"token_endpoint_auth_method", "none"},
                           {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                           {"response_types", Json::array({"code"})}};
        const auto reply = send("POST", FakeEngineerServer::kRegisterPath, core::write_json(request),
                                {{"Content-Type", "application/json"}});
        EXPECT_EQ(reply.status, 201);
        return core::parse_strict(reply.body).value().at("client_id").get<std::string>();
    }

    // The challenge is always made from kVerifier, so a code obtained through this URL can be
    // redeemed only with that verifier. The state is a fixed text that tests look for in the
    // redirect. A test can pass another scope or redirect while the rest of the request stays
    // valid.
    std::string authorization_url(const std::string& client_id, const std::string& scope = FakeEngineerServer::kScope,
                                  const std::string& redirect = kRedirect) {
        return server.origin() + FakeEngineerServer::kAuthorizePath + "?response_type=code&client_id=" +
               form_value(client_id) + "&redirect_uri=" + form_value(redirect) + "&scope=" + form_value(scope) +
               "&state=st4te&code_challenge=" + challenge_of(kVerifier) + "&code_challenge_method=S256";
    }

    // Redeems an authorization code. The redirect URI is sent again as kRedirect, because OAuth
    // ties a code to the redirect it was requested with, so this helper suits codes whose
    // authorization used the default redirect. The verifier can be replaced to try a mismatch.
    sync::HttpResponse exchange(const std::string& client_id, const std::string& code,
                                const std::string& verifier = kVerifier) {
        return post_form(FakeEngineerServer::kTokenPath, {{"grant_type", "authorization_code"},
                                                          {"code", code},
                                                          {"code_verifier", verifier},
                                                          {"client_id", client_id},
                                                          {"redirect_uri", kRedirect}});
    }

    // Reads both tokens with at(), so a refusal, whose JSON has no tokens, throws here instead of
    // yielding empty strings. Callers check the status first to get a readable failure.
    static Tokens tokens_of(const std::string& client_id, const sync::HttpResponse& reply) {
        const Json body = core::parse_strict(reply.body).value();
        return Tokens{client_id, body.at("access_token").get<std::string>(), body.at("refresh_token").get<std::string>()};
    }

    // A grant of `account` as a finished sign-in leaves it.
    Tokens sign_in(const std::string& account, const std::string& scope = FakeEngineerServer::kScope) {
        // Walks the whole code flow: register, authorize as the account, take the code from the
        // redirect, exchange it. Each call registers anew, and each adds an entry to
        // server.issued(), so a test that counts issued tokens must count its sign-ins.
        const std::string client_id = register_client();
        const auto redirect = server.authorize(authorization_url(client_id, scope), account);
        const auto reply = exchange(client_id, query_of(redirect.location).at("code"));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return tokens_of(client_id, reply);
    }

    // An empty session leaves out both session headers, which is right for initialize and is also
    // how tests send a request that names no session. The protocol version must stay the last
    // header: a test replaces it through headers.back().
    sync::HeaderList mcp_headers(const std::string& bearer, const std::string& session) {
        sync::HeaderList headers{{"Authorization", "Bearer " + bearer},
                                 {"Accept", "application/json, text/event-stream"},
                                 {"Content-Type", "application/json"}};
        if (!session.empty()) {
            headers.emplace_back("Mcp-Session-Id", session);
            headers.emplace_back("MCP-Protocol-Version", FakeEngineerServer::kProtocolVersion);
        }
        return headers;
    }

    // Posts one JSON-RPC message. Requests, notifications and answers to the server's forms all
    // take this path; they differ only in the message itself.
    sync::HttpResponse mcp(const Json& message, const std::string& bearer, const std::string& session) {
        return send("POST", FakeEngineerServer::kMcpPath, core::write_json(message), mcp_headers(bearer, session));
    }

    // The one JSON-RPC message of a reply, whichever form it came in.
    static Json message_of(const sync::HttpResponse& reply) {
        // The server may answer a request as plain JSON or as an event stream, and the
        // Content-Type decides how the body is read. A stream has to hold exactly one message, so
        // replies with forms, a prelude or an epilogue are read with stream_messages instead. An
        // unreadable body gives a null Json, on which a caller's at("result") throws.
        const auto type = sync::find_header(reply.headers, "Content-Type").value_or("");
        if (type.starts_with("text/event-stream")) {
            const auto messages = stream_messages(reply.body);
            EXPECT_EQ(messages.size(), 1u) << reply.body;
            return messages.empty() ? Json() : messages.back();
        }
        return core::parse_strict(reply.body).value_or(Json());
    }

    // initialize and the initialized notification; the session's id.
    std::string open_session(const std::string& bearer, bool forms = false) {
        // Whether the client claims to support forms is settled here for the whole session.
        // Without the "elicitation" capability the server refuses code that needs a form instead
        // of asking it.
        const Json capabilities = forms ? Json{{"elicitation", {{"form", Json::object()}}}} : Json::object();
        const auto reply = mcp(Json{{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "initialize"},
                                    {"params",
                                     {{"protocolVersion", FakeEngineerServer::kProtocolVersion},
                                      {"capabilities", capabilities},
                                      {"clientInfo", {{"name", "zarnel-divuved"}, {"version", "1.5.11"}}}}}},
                               bearer, "");
        EXPECT_EQ(reply.status, 200);
        const std::string session(sync::find_header(reply.headers, "Mcp-Session-Id").value_or(""));
        // The notification has no id, so there is no JSON-RPC result to read; the server just
        // accepts it with 202. It already carries the session id from the initialize reply's
        // header.
        EXPECT_EQ(mcp(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, bearer, session).status, 202);
        return session;
    }

    // Builds a tools/call request. The arguments are taken by value, so adding "code" does not
    // alter the caller's object, and the same set of bounds can be reused for several calls. A
    // "code" already present in them is overwritten.
    static Json execute(std::int64_t id, const std::string& code, Json extra = Json::object()) {
        extra["code"] = code;
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "execute_code"}, {"arguments", extra}}}};
    }

    // The shaped result of a tools/call reply.
    static Json shaped(const sync::HttpResponse& reply) {
        // The tool result is sent twice, as text holding JSON and as structuredContent, and both
        // must say the same. The "success" field is not checked, so this reads the sandbox's
        // refusals as well as its results. A reply without a "result" member throws.
        const Json result = message_of(reply).at("result");
        const Json text = core::parse_strict(result.at("content").at(0).at("text").get<std::string>()).value();
        EXPECT_EQ(text, result.at("structuredContent"));
        return text;
    }

    // The client must trust the server's own CA file for its connection to be accepted. Redirects
    // are not followed, so a 3xx reply would reach the test as it was sent. The function is static
    // and takes the server as an argument because it runs while the fixture's members are still
    // being constructed.
    static sync::HttpClientSettings settings_for(const FakeEngineerServer& server) {
        sync::HttpClientSettings settings;
        settings.ca_file = server.ca_file().string();
        settings.follow_redirects = false;
        settings.direct = true;
        return settings;
    }

    // The order of these three members matters. The client is built from the server's CA file and
    // the runtime's executor, so it comes last, and since members are destroyed in reverse order
    // it is also gone before either of them.
    FakeEngineerServer server;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 1, .blocking_threads = 2}};
    sync::HttpClient client{{}, settings_for(server), runtime.blocking_executor()};
};

// ---- OAuth ---------------------------------------------------------------------

TEST_F(FakeEngineerServerTest, MetadataNamesTheEndpointsOnTheIssuersOrigin) {
    const auto reply = send("GET", FakeEngineerServer::kMetadataPath, std::nullopt, {});
    ASSERT_EQ(reply.status, 200);
    const Json metadata = core::parse_strict(reply.body).value();
    // The expected URLs are put together from server.origin(), so the checks hold for whatever
    // host and port the server has.
    EXPECT_EQ(metadata["issuer"], server.origin());
    EXPECT_EQ(metadata["authorization_endpoint"], server.origin() + "/oauth/authorize");
    EXPECT_EQ(metadata["token_endpoint"], server.origin() + "/oauth/token");
    EXPECT_EQ(metadata["registration_endpoint"], server.origin() + "/oauth/register");
    EXPECT_EQ(metadata["code_challenge_methods_supported"], Json::array({"S256"}));
    EXPECT_EQ(metadata["authorization_response_iss_parameter_supported"], true);

    // A rewrite changes what a test needs changed and nothing else.
    server.rewrite_replies(FakeEngineerServer::kMetadataPath, [](Json& body) { body["issuer"] = "https://elsewhere"; });
    // The metadata is fetched again because the rewrite applies to replies, not to the copy read
    // earlier. That first copy still has the original values, which is what lets the token
    // endpoint be compared across the rewrite.
    const Json rewritten = core::parse_strict(send("GET", FakeEngineerServer::kMetadataPath, std::nullopt, {}).body).value();
    EXPECT_EQ(rewritten["issuer"], "https://elsewhere");
    EXPECT_EQ(rewritten["token_endpoint"], metadata["token_endpoint"]);
}

TEST_F(FakeEngineerServerTest, TheCodeGoesToTheRegisteredRedirectAndIsExchangedOnceWithItsVerifier) {
    // A registration that names anything but one loopback callback is refused.
    const Json remote{{"redirect_uris", Json::array({"https://example.com/cb"})},
                      {"token_endpoint_auth_method", "none"},
                      {"grant_types", Json::array({"authorization_code"})},
                      {"response_types", Json::array({"code"})}};
    EXPECT_EQ(send("POST", FakeEngineerServer::kRegisterPath, core::write_json(remote),
                   {{"Content-Type", "application/json"}})
                  .status,
              400);

    const std::string client_id = register_client();
    // authorize plays the browser's visit with the account already chosen and returns the redirect
    // without following it, so the code can be read straight from its location.
    const auto redirect = server.authorize(authorization_url(client_id), std::string(kAccount));
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    ASSERT_TRUE(redirect.location.starts_with(std::string(kRedirect) + "?")) << redirect.location;
    const auto answer = query_of(redirect.location);
    EXPECT_EQ(answer.at("state"), "st4te");
    EXPECT_EQ(answer.at("iss"), server.origin());

    // The verifier must be the one the challenge was made from.
    const auto wrong = exchange(client_id, answer.at("code"), std::string(43, 'A'));
    // The wrong verifier also has 43 characters from the permitted set. It is well formed, so the
    // refusal has to come from the mismatch with the challenge.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(core::parse_strict(wrong.body).value()["error"], "invalid_grant");

    // Starts over with a new client and a new code, so the successful exchange does not depend on
    // what the failed attempt did to the first code.
    const std::string second_client = register_client();
    const auto fresh = server.authorize(authorization_url(second_client), std::string(kAccount));
    const std::string code = query_of(fresh.location).at("code");
    const auto good = exchange(second_client, code);
    ASSERT_EQ(good.status, 200) << good.body;
    const Json tokens = core::parse_strict(good.body).value();
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_EQ(tokens["scope"], FakeEngineerServer::kScope);
    EXPECT_EQ(tokens["expires_in"], 3600);
    // 47 characters are the 4 of the prefix "zvr_" and 43 after it.
    EXPECT_EQ(tokens["refresh_token"].get<std::string>().size(), 47u);
    EXPECT_TRUE(tokens["refresh_token"].get<std::string>().starts_with("zvr_"));
    EXPECT_EQ(exchange(second_client, code).status, 400);  // spent

    // Two exchanges were refused, one for the verifier and one for the spent code, and one
    // succeeded. A single entry shows that the refused ones issued nothing.
    const auto issued = server.issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].account, kAccount);
    EXPECT_EQ(Json(issued[0].access_token), tokens["access_token"]);
}

TEST_F(FakeEngineerServerTest, TheProgramsAuthorisationSignsInAgainstIt) {
    // The program accepts only the hosts named in these settings as its remote server, so the
    // loopback address is put in as the production host, along with the server's port and CA file.
    const engineer::RemoteServerSettings settings{.production_host = "127.0.0.1",
                                                  .staging_host = "",
                                                  .port = static_cast<std::uint16_t>(server.port()),
                                                  .ca_file = server.ca_file().string()};
    // A single deadline, 20 seconds from now, covers both the accepted and the refused sign-in
    // below. It lies before the 30 seconds after which run aborts the process, so a stalled
    // sign-in can be reported as an error of the call.
    const auto budget = engineer::call_budget_until(std::chrono::steady_clock::now() + 20s);
    auto pending = run(
        engineer::connect_remote_mcp_authorization(server.origin(), budget, settings, runtime.blocking_executor()));
    ASSERT_TRUE(pending) << engineer::remote_mcp_error_name(pending.error());
    EXPECT_TRUE(pending->iss_required);
    // The browser has its own thread because approve follows the redirect to the program's
    // callback, which is answered while redeem runs on this side. The URL is copied into the
    // lambda: pending is moved into redeem on the next statement, and a reference to its field
    // would then read a moved-from object.
    auto browser = std::async(std::launch::async,
                              [&, url = pending->authorization_url] { return server.approve(url, kAccount); });
    const auto tokens = run(engineer::redeem_remote_mcp_authorization(std::move(*pending), budget));
    // Collected before the token check, so that a failed sign-in can report where the browser was
    // sent.
    const auto seen_by_browser = browser.get();
    ASSERT_TRUE(tokens) << engineer::remote_mcp_error_name(tokens.error()) << "; sent to " << seen_by_browser.location;
    EXPECT_EQ(seen_by_browser.body, "Authorization received. Return to Zarnel Vodeviv.");
    const auto issued = server.issued();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].account, kAccount);
    EXPECT_EQ(tokens->access_token.view(), issued[0].access_token);
    EXPECT_EQ(tokens->refresh_token.view(), issued[0].refresh_token);
    EXPECT_EQ(tokens->scope, FakeEngineerServer::kScope);

    // Refused in the browser: the program hears "accessDenied" and no token is issued.
    auto refused = run(
        engineer::connect_remote_mcp_authorization(server.origin(), budget, settings, runtime.blocking_executor()));
    ASSERT_TRUE(refused);
    // The same arrangement with a refusal. Here too the URL is copied first, because refused is
    // moved away while the browser thread may not have started yet.
    auto refusing = std::async(std::launch::async, [&, url = refused->authorization_url] { return server.deny(url); });
    const auto denied = run(engineer::redeem_remote_mcp_authorization(std::move(*refused), budget));
    EXPECT_EQ(refusing.get().body, "Authorization could not be accepted. Return to Zarnel Vodeviv.");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), engineer::RemoteMcpError::access_denied);
    // The one entry is that of the accepted sign-in; the refusal added none.
    EXPECT_EQ(server.issued().size(), 1u);
}

TEST_F(FakeEngineerServerTest, ARefusalRedirectsWithAccessDeniedAndAnUnknownRedirectIsNeverFollowed) {
    const std::string client_id = register_client();
    // Passing nullopt instead of an account stands for a user who declines. The answer is still a
    // redirect, because the client and its redirect address are both valid, and it carries the
    // state so the program can match it to its request.
    const auto refused = server.authorize(authorization_url(client_id), std::nullopt);
    ASSERT_EQ(refused.status, 302);
    EXPECT_EQ(query_of(refused.location).at("error"), "access_denied");
    EXPECT_EQ(query_of(refused.location).at("state"), "st4te");
    EXPECT_FALSE(query_of(refused.location).contains("code"));

    // Only the port differs from the registered redirect. The server must answer with an error of
    // its own and no location: redirecting, even with an error, would send the browser to an
    // address the client never registered.
    const auto elsewhere = server.authorize(
        authorization_url(client_id, FakeEngineerServer::kScope, "http://127.0.0.1:1/oauth/callback"), kAccount);
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_TRUE(elsewhere.location.empty());
}

TEST_F(FakeEngineerServerTest, ApprovingFollowsTheRedirectToTheLoopbackCallback) {
    // The program's side: one loopback listener that answers one request.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the system pick a free port. getsockname
    // then writes the chosen port back into the same structure, and both the redirect and the
    // expected Host header are built from it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the accepting thread does. A connection that arrives before accept
    // is called waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/oauth/callback";
    auto seen = std::async(std::launch::async, [listener] {
        const int connection = ::accept(listener, nullptr, nullptr);
        std::string head;
        std::array<char, 512> chunk{};
        // A request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it. A GET has no body, which makes that the end of the request. End of input
        // or a read error, a count of 0 or less, stops the loop with what has come so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::read(connection, chunk.data(), chunk.size());
            if (got <= 0) break;
            head.append(chunk.data(), static_cast<std::size_t>(got));
        }
        const std::string page = "Authorization received. Return to Zarnel Vodeviv.";
        // Content-Length is computed from the page, here 49 bytes, so the text can change without
        // the header going wrong. The visitor's copy of this page is compared below.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                  "Content-Length: " +
                                  std::to_string(page.size()) + "\r\n\r\n" + page;
        (void)::write(connection, reply.data(), reply.size());
        ::close(connection);
        return head;
    });

    // The callback's port is known only now, so the client is registered with this redirect and
    // the authorization names the same one. Using the default in either place would make the
    // server refuse.
    const std::string client_id = register_client(redirect);
    const auto visit = server.approve(authorization_url(client_id, FakeEngineerServer::kScope, redirect), kAccount);
    ::close(listener);
    EXPECT_EQ(visit.status, 200);
    EXPECT_EQ(visit.body, "Authorization received. Return to Zarnel Vodeviv.");
    const std::string head = seen.get();
    EXPECT_TRUE(head.starts_with("GET /oauth/callback?code=")) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\r\n"), std::string::npos);
}

TEST_F(FakeEngineerServerTest, RefreshRotatesAndATokenUsedTwiceRetiresTheWholeGrant) {
    const Tokens first = sign_in(kAccount);
    // Always presents the client id of the first sign-in. A rotated token belongs to the same
    // client, so the lambda serves both the first and the second token.
    const auto refresh = [&](const std::string& token) {
        return post_form(FakeEngineerServer::kTokenPath,
                         {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", first.client_id}});
    };
    const auto rotated = refresh(first.refresh);
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const Tokens second = tokens_of(first.client_id, rotated);
    EXPECT_NE(second.refresh, first.refresh);
    EXPECT_FALSE(server.refresh_token_active(first.refresh));
    EXPECT_TRUE(server.refresh_token_active(second.refresh));

    // The old token again: whoever holds the new one may not be us.
    EXPECT_EQ(core::parse_strict(refresh(first.refresh).body).value()["error"], "invalid_grant");
    // The second token was never misused itself. It is inactive because it descends from the same
    // grant as the token that was presented twice.
    EXPECT_FALSE(server.refresh_token_active(second.refresh));
    EXPECT_EQ(refresh(second.refresh).status, 400);
    // The access token goes with the grant. The bearer is checked before the session: with a valid
    // token the missing session id would give 400, so 401 shows that the token was refused.
    EXPECT_EQ(mcp(execute(1, "1"), second.access, "").status, 401);
}

TEST_F(FakeEngineerServerTest, RenewalTakesARefusedRefreshTokenWithTheDeviceTokenOfItsAccount) {
    const Tokens grant = sign_in(kAccount);
    // The refresh token is refused first (used twice), as the renewal's callers meet it.
    post_form(FakeEngineerServer::kTokenPath,
              {{"grant_type", "refresh_token"}, {"refresh_token", grant.refresh}, {"client_id", grant.client_id}});
    post_form(FakeEngineerServer::kTokenPath,
              {{"grant_type", "refresh_token"}, {"refresh_token", grant.refresh}, {"client_id", grant.client_id}});
    // A renewal sends two proofs: the device token, which says whose account it is, and the old
    // refresh token, which says which grant is meant. The helper varies both, so each can be wrong
    // while the other is right.
    const auto renew = [&](const std::string& device_token, const std::string& refresh_token) {
        return post_form(FakeEngineerServer::kTokenPath, {{"grant_type", FakeEngineerServer::kRenewalGrantType},
                                                          {"subject_token", device_token},
                                                          {"subject_token_type", FakeEngineerServer::kDeviceTokenType},
                                                          {"refresh_token", refresh_token},
                                                          {"client_id", grant.client_id}});
    };
    // Neither of these two refusals may use up the grant, for the renewal just after them presents
    // the same refresh token and has to succeed.
    EXPECT_EQ(renew(account_token(kOtherAccount), grant.refresh).status, 400);
    EXPECT_EQ(renew("not-a-jwt", grant.refresh).status, 400);
    const auto renewed = renew(account_token(kAccount), grant.refresh);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const Tokens fresh = tokens_of(grant.client_id, renewed);
    EXPECT_TRUE(server.refresh_token_active(fresh.refresh));
    // issued() lists grants in order of issue, so back() is the renewal, after the sign-in and the
    // first refresh.
    EXPECT_EQ(server.issued().back().grant_type, FakeEngineerServer::kRenewalGrantType);
    EXPECT_EQ(server.issued().back().account, kAccount);
    // The renewed grant replaced the old one for good.
    EXPECT_EQ(renew(account_token(kAccount), grant.refresh).status, 400);

    // A revoked grant cannot be renewed.
    EXPECT_EQ(post_form(FakeEngineerServer::kRevokePath, {{"token", fresh.refresh},
                                                          {"token_type_hint", "refresh_token"},
                                                          {"client_id", grant.client_id}})
                  .status,
              200);
    EXPECT_EQ(server.revocations(), 1u);
    EXPECT_FALSE(server.refresh_token_active(fresh.refresh));
    EXPECT_EQ(mcp(execute(1, "1"), fresh.access, "").status, 401);
    // Even the right account's device token does not help here. This is the difference from a
    // grant retired by reuse, which the same request was able to renew above.
    EXPECT_EQ(renew(account_token(kAccount), fresh.refresh).status, 400);
}

TEST_F(FakeEngineerServerTest, AFaultAppliedFirstIssuesTokensTheClientNeverSees) {
    const Tokens grant = sign_in(kAccount);
    // Each fault is a reply and a flag. With true the server handles the request first and then
    // sends the fault in place of its answer; with false it does not handle it. The faults are set
    // after sign_in because the sign-in uses the token endpoint too and would consume the first
    // one.
    server.fail_next(FakeEngineerServer::kTokenPath,
                     {{FakeReply{503, R"({"error":"OAUTH_UNAVAILABLE"})"}, true},
                      {FakeReply{503, R"({"error":"SERVER_DRAINING"})"}, false}});
    const auto refresh = [&] {
        return post_form(FakeEngineerServer::kTokenPath,
                         {{"grant_type", "refresh_token"}, {"refresh_token", grant.refresh}, {"client_id", grant.client_id}});
    };
    EXPECT_EQ(refresh().body, R"({"error":"OAUTH_UNAVAILABLE"})");
    // The server rotated the token although the client saw a failure.
    EXPECT_FALSE(server.refresh_token_active(grant.refresh));
    // One entry from the sign-in and one from the refresh whose answer was replaced. The next
    // request is turned away unhandled, so the count is still 2 after it.
    EXPECT_EQ(server.issued().size(), 2u);
    EXPECT_EQ(refresh().body, R"({"error":"SERVER_DRAINING"})");
    EXPECT_EQ(server.issued().size(), 2u);
    EXPECT_EQ(refresh().status, 400);  // the faults are spent; the rotated token is refused
}

// ---- MCP -----------------------------------------------------------------------

TEST_F(FakeEngineerServerTest, ASessionOpensListsItsToolAnswersTheAccountCheckAndEnds) {
    // Runs the whole session once for each reply form. The server is shared by both passes, so
    // each signs in afresh and the session counts after the loop cover both of them.
    for (const auto form : {McpReplyForm::event_stream, McpReplyForm::json}) {
        SCOPED_TRACE(form == McpReplyForm::json ? "json" : "event stream");
        server.set_reply_form(form);
        const Tokens grant = sign_in(kAccount);
        const std::string session = open_session(grant.access);
        ASSERT_FALSE(session.empty());

        const auto tools = mcp(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, grant.access, session);
        // The helpers read either form without complaint, so the content type is checked here to
        // prove that the server really switched.
        EXPECT_EQ(sync::find_header(tools.headers, "Content-Type"),
                  form == McpReplyForm::json ? "application/json" : "text/event-stream");
        const Json listed = message_of(tools).at("result").at("tools");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["name"], "execute_code");
        EXPECT_EQ(listed[0]["inputSchema"]["properties"]["confirmation_policy"]["const"], "divuved-v1");

        const Json whoami = shaped(mcp(execute(3, FakeEngineerServer::kWhoamiCode), grant.access, session));
        EXPECT_EQ(whoami["success"], true);
        EXPECT_EQ(whoami["return_value"]["userId"], kAccount);
        EXPECT_EQ(whoami["catalogVersion"], server.catalog_version());

        // This call passes a confirmation policy, whereas the one before passes no bounds at all;
        // the server takes both. The catalog version it returns must agree with the one the server
        // reports directly.
        const Json catalog = shaped(mcp(execute(4, FakeEngineerServer::kCapabilitiesCode,
                                                {{"confirmation_policy", "divuved-v1"}}),
                                        grant.access, session));
        EXPECT_EQ(catalog["return_value"]["catalogVersion"], server.catalog_version());
        EXPECT_EQ(catalog["return_value"]["capabilities"].size(), 3u);

        sync::HeaderList end = mcp_headers(grant.access, session);
        EXPECT_EQ(send("DELETE", FakeEngineerServer::kMcpPath, std::nullopt, end).status, 204);
        // The token is still valid here, so the 404 is about the ended session alone.
        EXPECT_EQ(mcp(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}}, grant.access, session).status, 404);
    }
    // One ended session for each pass of the loop, and none left open.
    EXPECT_EQ(server.ended_sessions(), 2u);
    EXPECT_EQ(server.open_sessions(), 0u);
}

TEST_F(FakeEngineerServerTest, EveryRequestNeedsAValidBearerAndItsOwnSession) {
    const Tokens mine = sign_in(kAccount);
    const Tokens theirs = sign_in(kOtherAccount);
    const std::string session = open_session(mine.access);
    const Json list{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};

    // Sent without the mcp helper, since that always adds an Authorization header. The other
    // headers are those of a proper request, which leaves the missing bearer as the reason for the
    // 401.
    const auto anonymous = send("POST", FakeEngineerServer::kMcpPath, core::write_json(list),
                                {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(sync::find_header(anonymous.headers, "WWW-Authenticate").has_value());
    // Answered with the same status as a session that has ended, so the reply does not tell the
    // other account that the session exists.
    EXPECT_EQ(mcp(list, theirs.access, session).status, 404);  // another account's session
    EXPECT_EQ(mcp(list, mine.access, "").status, 400);         // no session id after initialize

    sync::HeaderList old_version = mcp_headers(mine.access, session);
    // back() is the protocol version header, which mcp_headers adds last when a session is given.
    // The session and bearer stay valid, so only the version can be refused.
    old_version.back().second = "2025-06-18";
    EXPECT_EQ(send("POST", FakeEngineerServer::kMcpPath, core::write_json(list), old_version).status, 400);

    server.expire_access_tokens();
    // The session itself has not been ended, yet an expired token gets 401 for a call and for the
    // DELETE alike.
    EXPECT_EQ(mcp(list, mine.access, session).status, 401);
    EXPECT_EQ(send("DELETE", FakeEngineerServer::kMcpPath, std::nullopt, mcp_headers(mine.access, session)).status, 401);
}

TEST_F(FakeEngineerServerTest, CodeGetsItsScriptedResultAndTheCallsOnRecordSayWhetherTheyRan) {
    const Tokens grant = sign_in(kAccount);
    const std::string session = open_session(grant.access);
    const std::string code = "const __result = await zarnel.listCarSetups({\"limit\":20,\"offset\":0});";
    // The script is tied to the exact code text: the same string is sent below and gets this
    // result, whereas code that was not scripted is answered with success false.
    server.script_code(code, code_returns(Json{{"data", Json::array()}, {"total", 0}, {"limit", 20}, {"offset", 0}}));
    const Json bound{{"confirmation_policy", "divuved-v1"},
                     {"allowed_functions", Json::array({"listCarSetups"})},
                     {"expected_catalog_version", server.catalog_version()},
                     {"max_output_bytes", 24'576}};

    const Json listed = shaped(mcp(execute(2, code, bound), grant.access, session));
    EXPECT_EQ(listed["success"], true);
    EXPECT_EQ(listed["return_value"]["limit"], 20);

    // The sandbox's own refusals: a function outside the list, a stale catalog, unscripted code.
    Json narrow = bound;
    // Only the list of allowed functions changes; the policy, catalog version and output limit
    // stay valid. The refusal names the function that the code calls and the list lacks.
    narrow["allowed_functions"] = Json::array({"getSessions"});
    EXPECT_EQ(shaped(mcp(execute(3, code, narrow), grant.access, session))["return_value_error"],
              "function_not_allowed: listCarSetups");
    Json stale = bound;
    stale["expected_catalog_version"] = "5-0000000000000000";
    const auto refused = mcp(execute(4, code, stale), grant.access, session);
    // A sandbox refusal is a proper tool result, not a failed request: success is false in the
    // shaped result and isError is set on the result around it.
    EXPECT_EQ(shaped(refused)["success"], false);
    EXPECT_EQ(message_of(refused)["result"]["isError"], true);
    EXPECT_EQ(shaped(mcp(execute(5, "const __result = 1;"), grant.access, session))["success"], false);

    // The first fault answers without running the code and the second runs it before the reply is
    // replaced. The client sees an error both times; only the server's record tells the two apart.
    server.fail_next_mcp("tools/call", {{not_executed_reply(), false}, {FakeReply{500, "{}"}, true}});
    const auto not_run = mcp(execute(6, code, bound), grant.access, session);
    EXPECT_EQ(not_run.status, 503);
    EXPECT_EQ(sync::find_header(not_run.headers, "X-Zarnel-Not-Executed"), "auth");
    EXPECT_EQ(mcp(execute(7, code, bound), grant.access, session).status, 500);

    const auto calls = server.code_calls();
    // Six calls, with ids 2 to 7, are on record, so calls[i] is the call with id i + 2. Refused
    // and failed calls are listed as well: calls[4] is id 6, the one that did not run, and
    // calls[5] is id 7.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].account, kAccount);
    EXPECT_EQ(calls[0].session_id, session);
    EXPECT_EQ(calls[0].arguments["max_output_bytes"], 24'576);
    EXPECT_TRUE(calls[0].executed);
    EXPECT_FALSE(calls[4].executed);  // refused before it ran
    EXPECT_TRUE(calls[5].executed);   // ran, then the reply was lost
}

TEST_F(FakeEngineerServerTest, AFormIsAskedOnTheStreamAndTheResultWaitsForItsAnswer) {
    const Tokens grant = sign_in(kAccount);
    const std::string code = "const __result = await zarnel.saveSetup({});";
    // The script returns its result only after its form is answered. The messages in after_forms
    // go out on the stream between that answer and the result, which fixes the order checked at
    // the end.
    CodeScript confirmed = code_returns(Json{{"saved", true}});
    confirmed.forms.push_back(Json{{"mode", "form"},
                                   {"message", "Save the setup?"},
                                   {"requestedSchema",
                                    {{"type", "object"},
                                     {"properties", {{"name", {{"type", "string"}}}}},
                                     {"required", Json::array({"name"})}}},
                                   {"_meta", {{"zarnel/remainingMs", 60'000}}}});
    // The server's first request has the id 1.
    const Json cancelled{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}};
    confirmed.after_forms.push_back(cancelled);
    server.script_code(code, confirmed);

    // A session that cannot show forms is never asked one.
    const std::string plain_session = open_session(grant.access);
    // The refusal comes at once, with no form sent, so this plain call can wait for its reply
    // without anyone answering.
    EXPECT_EQ(shaped(mcp(execute(2, code), grant.access, plain_session))["return_value_error"],
              "client_elicitation_unavailable");

    const std::string session = open_session(grant.access, true);
    std::promise<Json> asked;
    // The callback gets the body received so far, so the form is found again each time more data
    // arrives. A promise can be set only once and a second set_value would throw, hence the flag.
    // Only the callback touches it.
    bool told = false;
    sync::HttpRequest call;
    call.method = "POST";
    call.url = server.origin() + FakeEngineerServer::kMcpPath;
    call.headers = mcp_headers(grant.access, session);
    call.body = core::write_json(execute(2, code));
    call.on_body_piece = [&](const sync::HttpResponse& so_far) {
        const auto messages = stream_messages(so_far.body);
        if (!told && !messages.empty()) {
            told = true;
            asked.set_value(messages.front());
        }
    };
    // perform returns only when the stream ends, and the stream ends only after the form is
    // answered from this thread, so waiting for it here would stall. The promise, flag and request
    // are declared before this future, and so outlive the call that refers to them.
    auto reply = std::async(std::launch::async, [&] { return client.perform(call); });
    auto question = asked.get_future();
    ASSERT_EQ(question.wait_for(10s), std::future_status::ready);
    const Json form = question.get();
    EXPECT_EQ(form["method"], "elicitation/create");
    EXPECT_EQ(form["params"]["message"], "Save the setup?");
    EXPECT_TRUE(server.await_forms_sent(1));

    // The answer is a JSON-RPC response from the client, so it must repeat the id of the server's
    // request. It goes out as a separate POST while the first one is still open, and is
    // acknowledged with 202; the result itself arrives on the first stream.
    const Json answer{{"jsonrpc", "2.0"},
                      {"id", form["id"]},
                      {"result", {{"action", "accept"}, {"content", {{"name", "Race"}}}}}};
    EXPECT_EQ(mcp(answer, grant.access, session).status, 202);
    const auto done = reply.get();
    ASSERT_TRUE(done) << done.error().text;
    const auto messages = stream_messages(done->body);
    // The form, then the scripted cancellation, then the result under the call's own id 2.
    ASSERT_EQ(messages.size(), 3u) << done->body;
    EXPECT_EQ(messages[1], cancelled);
    EXPECT_EQ(messages[2]["id"], 2);
    EXPECT_EQ(messages[2]["result"]["structuredContent"]["return_value"]["saved"], true);
    const auto answers = server.form_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].session_id, session);
    EXPECT_EQ(answers[0].message, answer);

    // Messages around every reply, for the stream's own edge cases.
    const Json progress{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", Json::object()}};
    server.set_stream_prelude({progress});
    server.set_stream_epilogue({progress});
    // Read with stream_messages because message_of accepts only a single message. The reply with
    // id 3 must stand between the prelude and the epilogue, so a reader has to pick it by id and
    // not by position.
    const auto framed = stream_messages(mcp(execute(3, FakeEngineerServer::kWhoamiCode), grant.access, session).body);
    ASSERT_EQ(framed.size(), 3u);
    EXPECT_EQ(framed[0], progress);
    EXPECT_EQ(framed[1]["id"], 3);
    EXPECT_EQ(framed[2], progress);
}

// ---- historical endpoints --------------------------------------------------------

constexpr const char* kSession = "3d6f2a1b-8c4e-4f7a-9b2d-5e1c7a9f3b64";
constexpr const char* kLap = "9a2c4e6f-1b3d-4a5c-8e7f-0d2b4c6e8a1f";
constexpr const char* kReferenceLap = "5c7e9a1b-3d5f-4b7c-9e1a-2f4d6b8c0e3a";

// The full request body for both creating an exercise and asking for its status; only the action
// differs. The name can be varied to get a different exercise under the same operation id, while
// everything else stays equal.
Json exercise_request(const std::string& action, const std::string& operation, const std::string& name = "Turn 1") {
    return Json{{"schemaVersion", 1},
                {"action", action},
                {"operationId", operation},
                {"sessionId", kSession},
                {"lapId", kLap},
                {"sim", "iracing"},
                {"expectedMetadataRevision", "2026-01-10T10:00:00.000000Z"},
                {"compressedSha256", std::string(64, 'a')},
                {"decodedSha256", std::string(64, 'b')},
                {"zoneIndex", 2},
                {"expectedZone", {{"startDistPct", 0.25}, {"endDistPct", 0.3}}},
                {"name", name},
                {"duration", 120.5},
                {"tolerance", 0.05}};
}

TEST_F(FakeEngineerServerTest, AnExerciseIsEchoedUnderTheTokensAccountAndEveryDispatchIsCounted) {
    const Tokens grant = sign_in(kAccount);
    // The operation id is what makes a request repeatable: the server finds the earlier exercise
    // by it and counts dispatches by it. A fresh one keeps the counts of this test its own.
    const std::string operation = core::new_uuid_v4().to_string();
    const auto created = post_json(FakeEngineerServer::kExercisePath, exercise_request("create", operation), grant.access);
    ASSERT_EQ(created.status, 200) << created.body;
    const Json reply = core::parse_strict(created.body).value();
    EXPECT_EQ(reply["schemaVersion"], 1);
    EXPECT_EQ(reply["contract"], FakeEngineerServer::kExerciseContract);
    EXPECT_EQ(reply["ownerId"], kAccount);
    EXPECT_EQ(reply["operationId"], operation);
    EXPECT_EQ(reply["sessionId"], kSession);
    EXPECT_EQ(reply["lapId"], kLap);
    EXPECT_EQ(reply["state"], "completed");
    const Json exercise = reply["exercise"];
    EXPECT_TRUE(exercise["id"].get<std::string>().starts_with("custom-"));
    EXPECT_EQ(exercise["name"], "Turn 1");
    EXPECT_EQ(exercise["duration"], 120.5);
    EXPECT_EQ(exercise["tolerance"], 0.05);
    // 120.5 × 60 = 7230, so the number of points follows from the duration in the request.
    EXPECT_EQ(exercise["curvePoints"], 7230);

    // The same operation again is the same exercise, not a second one.
    const Json again =
        core::parse_strict(post_json(FakeEngineerServer::kExercisePath, exercise_request("create", operation), grant.access).body)
            .value();
    EXPECT_EQ(again["exercise"]["id"], exercise["id"]);
    const Json status = core::parse_strict(post_json(FakeEngineerServer::kExerciseStatusPath,
                                                     exercise_request("status", operation), grant.access)
                                               .body)
                            .value();
    EXPECT_EQ(status["state"], "completed");
    EXPECT_EQ(status["exercise"]["id"], exercise["id"]);
    // Dispatches are counted for each path and operation id. Both creates count, though the second
    // made no new exercise, and the status request is counted under its own path.
    EXPECT_EQ(server.dispatches(FakeEngineerServer::kExercisePath, operation), 2u);
    EXPECT_EQ(server.dispatches(FakeEngineerServer::kExerciseStatusPath, operation), 1u);

    // Another exercise under the same operation id is a conflict.
    const auto other =
        post_json(FakeEngineerServer::kExercisePath, exercise_request("create", operation, "Turn 2"), grant.access);
    // Only the name differs from the exercise saved under this id. The reply says "notApplied",
    // which tells the client that the saved exercise was left as it was.
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body, R"({"error":"conflict","outcome":"notApplied"})");
}

TEST_F(FakeEngineerServerTest, AnExerciseStaysUnconfirmedUntilTheServerCompletesIt) {
    const Tokens grant = sign_in(kAccount);
    server.set_exercises_complete_at_once(false);
    const std::string operation = core::new_uuid_v4().to_string();
    const auto state_of = [&](const char* path, const char* action) {
        return core::parse_strict(post_json(path, exercise_request(action, operation), grant.access).body).value();
    };
    // An operation the server has never seen gets the same state as one that is still pending, not
    // an error. A client therefore cannot conclude from "unconfirmed" that its create arrived.
    EXPECT_EQ(state_of(FakeEngineerServer::kExerciseStatusPath, "status")["state"], "unconfirmed");  // never created
    const Json created = state_of(FakeEngineerServer::kExercisePath, "create");
    EXPECT_EQ(created["state"], "unconfirmed");
    EXPECT_TRUE(created["exercise"].is_null());
    EXPECT_EQ(state_of(FakeEngineerServer::kExerciseStatusPath, "status")["state"], "unconfirmed");
    // Finishes the exercise that is waiting. The setting for new ones stays off, so the change of
    // state comes from this call and not from another create.
    server.complete_exercises();
    EXPECT_EQ(state_of(FakeEngineerServer::kExerciseStatusPath, "status")["state"], "completed");
}

TEST_F(FakeEngineerServerTest, TheHistoricalEndpointsCheckBearerAndScopeAndPlayScriptedFailures) {
    // A grant for reading only. It is enough for the status request below but not for creating,
    // which separates a refusal for scope from one for the bearer.
    const Tokens reader = sign_in(kAccount, "race-engineer:read");
    const std::string operation = core::new_uuid_v4().to_string();
    const auto create = [&](const std::string& bearer) {
        return post_json(FakeEngineerServer::kExercisePath, exercise_request("create", operation), bearer);
    };
    EXPECT_EQ(create("zva_unknown").body, R"({"error":"authRequired","outcome":"notApplied"})");
    EXPECT_EQ(create(reader.access).body, R"({"error":"denied","outcome":"notApplied"})");
    EXPECT_EQ(post_json(FakeEngineerServer::kExerciseStatusPath, exercise_request("status", operation), reader.access)
                  .status,
              200);

    const Tokens writer = sign_in(kAccount);
    // Both failures answer the writer's creates, in order. The 429 is sent without handling the
    // request and says "notApplied"; the 504 is sent after handling it and says "uncertain", so
    // the client has to ask for the status to learn the outcome.
    server.fail_next(FakeEngineerServer::kExercisePath, {{historical_failure(429, "busy"), false},
                                                         {historical_failure(504, "deadline", "uncertain"), true}});
    const auto busy = create(writer.access);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, R"({"error":"busy","outcome":"notApplied"})");
    EXPECT_EQ(create(writer.access).status, 504);
    // The second one was carried out before its answer was lost.
    const Json status = core::parse_strict(post_json(FakeEngineerServer::kExerciseStatusPath,
                                                     exercise_request("status", operation), writer.access)
                                               .body)
                            .value();
    EXPECT_EQ(status["state"], "completed");
    // Four creates were sent: with the unknown bearer, with the reading grant, and the two that
    // met scripted failures. Refused requests count as dispatches too.
    EXPECT_EQ(server.dispatches(FakeEngineerServer::kExercisePath, operation), 4u);
}

TEST_F(FakeEngineerServerTest, AComparisonIsSavedFromTheRequestAndTheLapsTheServerKnows) {
    const Tokens grant = sign_in(kAccount);
    const std::string other_session = core::new_uuid_v4().to_string();
    // A lap is given by its number, its time in milliseconds, its session and its car. The request
    // carries only the lap ids, so the times, lap number and car name in the reply have to come
    // from here.
    server.set_lap(kLap, ComparisonLap{7, 91'234, kSession, "GT3 Cup"});
    server.set_lap(kReferenceLap, ComparisonLap{3, 90'500, other_session, "GT3 Cup"});
    const std::string operation = core::new_uuid_v4().to_string();
    Json request{{"schemaVersion", 1},
                 {"operationId", operation},
                 {"sessionId", kSession},
                 {"sim", "lmu"},
                 {"expectedTrackContext", {{"trackName", "Test Ring"}, {"trackConfig", nullptr}}},
                 {"driverLapId", kLap},
                 {"referenceLapId", kReferenceLap},
                 {"referenceSource", "own"},
                 {"note", nullptr}};
    const auto saved = post_json(FakeEngineerServer::kComparisonPath, request, grant.access);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const Json reply = core::parse_strict(saved.body).value();
    EXPECT_EQ(reply["contract"], FakeEngineerServer::kComparisonContract);
    EXPECT_EQ(reply["ownerId"], kAccount);
    EXPECT_EQ(reply["sim"], "lmu");
    EXPECT_EQ(reply["driverLapId"], kLap);
    const Json comparison = reply["comparison"];
    EXPECT_EQ(comparison.size(), 9u);
    EXPECT_EQ(comparison["trackName"], "Test Ring");
    EXPECT_EQ(comparison["carName"], "GT3 Cup");
    EXPECT_EQ(comparison["driverLapTimeMs"], 91'234);
    EXPECT_EQ(comparison["referenceLapTimeMs"], 90'500);
    // The driver's time minus the reference: 91,234 - 90,500 = 734. A positive value means the
    // driver's lap was slower. The same number must appear again in the compared lap inside
    // deltasJson.
    EXPECT_EQ(comparison["deltaMs"], 734);
    EXPECT_TRUE(comparison["note"].is_null());
    const Json deltas = comparison["deltasJson"];
    EXPECT_EQ(deltas["schemaVersion"], 2);
    EXPECT_EQ(deltas["driverSessionId"], kSession);
    EXPECT_EQ(deltas["referenceLap"]["sessionId"], other_session);
    EXPECT_EQ(deltas["referenceLap"]["lapTimeMs"], 90'500);
    EXPECT_EQ(deltas["comparedLaps"][0]["timeDeltaMs"], 734);
    EXPECT_EQ(deltas["comparedLaps"][0]["lapNumber"], 7);
    ASSERT_EQ(deltas["zones"].size(), 3u);
    // Every zone measures the driver's lap, not the reference, so its first delta must carry the
    // driver lap's id.
    for (const auto& zone : deltas["zones"]) EXPECT_EQ(zone["deltas"][0]["lapId"], kLap);

    // Saving the same operation again answers the comparison already saved.
    const Json again = core::parse_strict(post_json(FakeEngineerServer::kComparisonPath, request, grant.access).body).value();
    EXPECT_EQ(again["comparison"]["id"], comparison["id"]);
    EXPECT_EQ(server.dispatches(FakeEngineerServer::kComparisonPath, operation), 2u);

    // The operation id is the one already saved, but the server does not simply answer with the
    // saved comparison: the changed session no longer matches the one set for the driver lap.
    request["sessionId"] = other_session;  // the driver lap is not of this session
    EXPECT_EQ(post_json(FakeEngineerServer::kComparisonPath, request, grant.access).body,
              R"({"error":"resourceMissing","outcome":"notApplied"})");
    // Now the driver and reference laps are the same. That makes the request itself invalid, hence
    // a 400.
    request["referenceLapId"] = kLap;
    EXPECT_EQ(post_json(FakeEngineerServer::kComparisonPath, request, grant.access).status, 400);
}

TEST_F(FakeEngineerServerTest, TheProgramsOwnReadersTakeItsHistoricalRepliesAndRefusals) {
    const Tokens grant = sign_in(kAccount);
    const core::Uuid owner = core::parse_rfc4122_uuid(kAccount).value();

    const Json wire_json = exercise_request("create", core::new_uuid_v4().to_string());
    // The request goes through the program's own wire parser, which yields the typed form the
    // reply reader needs and also proves that the test's JSON is a request the program accepts.
    const auto wire = workspace::exercise_wire_from_json(core::write_json(wire_json));
    ASSERT_TRUE(wire) << wire.error();
    for (const bool complete : {true, false}) {
        server.set_exercises_complete_at_once(complete);
        Json asked = wire_json;
        // Each pass needs a new operation id, or the second would meet the exercise the first one
        // completed. The id is set both in the JSON that is sent and in the typed request, because
        // the reader is given that request to go with the reply.
        asked["operationId"] = core::new_uuid_v4().to_string();
        auto request = *wire;
        request.operation_id = core::parse_rfc4122_uuid(asked["operationId"].get<std::string>()).value();
        const auto created = post_json(FakeEngineerServer::kExercisePath, asked, grant.access);
        const auto reply = engineer::read_historical_exercise_reply(created.body, owner, request);
        ASSERT_TRUE(reply) << created.body;
        EXPECT_EQ(reply->state,
                  complete ? engineer::ExerciseReplyState::completed : engineer::ExerciseReplyState::unconfirmed);
    }
    server.fail_next(FakeEngineerServer::kExercisePath, {{historical_failure(409, "busy"), false}});
    const auto busy = post_json(FakeEngineerServer::kExercisePath, wire_json, grant.access);
    // The failure is reported as not applied, which the program reads as a CalendarFailure with
    // the flag false. The body and the status are both passed, and the general error reader below
    // must find the same name, "busy", in them.
    EXPECT_EQ(engineer::classify_exercise_failure(busy.body, busy.status),
              std::optional(workspace::CalendarFailure{"busy", false}));
    EXPECT_EQ(engineer::read_historical_error_reply(busy.body, busy.status), std::optional<std::string>("busy"));

    engineer::ComparisonRequest comparison;
    // The owner in the scope is the account the bearer was issued for, so the request and the
    // saved comparison speak of the same owner.
    comparison.scope = core::OwnerScope{"production", core::new_uuid_v4(), 1, owner};
    comparison.operation_id = core::new_uuid_v4();
    comparison.session_id = core::parse_rfc4122_uuid(kSession).value();
    comparison.sim = core::SimulatorKind::lmu;
    comparison.expected_track_context = telemetry::HistoricalTrackContext{"Test Ring", std::nullopt};
    comparison.driver_lap_id = core::parse_rfc4122_uuid(kLap).value();
    comparison.reference_lap_id = core::parse_rfc4122_uuid(kReferenceLap).value();
    comparison.note = "after the rain";
    const auto body = engineer::write_comparison_request_body(comparison);
    ASSERT_TRUE(body);
    const sync::HeaderList headers{{"Authorization", "Bearer " + grant.access}, {"Content-Type", "application/json"}};
    // The body is already text written by the program, so it is sent unchanged through send;
    // post_json would need it as a Json value.
    const auto answered = send("POST", FakeEngineerServer::kComparisonPath, *body, headers);
    // set_lap has not been called in this test, yet the comparison is saved. Laps need to be made
    // known only where a test depends on their values or their session.
    ASSERT_EQ(answered.status, 200) << answered.body;
    const auto saved = engineer::read_saved_comparison(core::parse_strict(answered.body).value().at("comparison"));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->note, comparison.note);
    EXPECT_TRUE(engineer::validate_comparison_deltas(*saved, comparison));

    // The former reference lap becomes the driver lap and the reference gets a new id, so the two
    // stay different and the request is not refused for comparing a lap with itself.
    comparison.driver_lap_id = comparison.reference_lap_id;
    comparison.reference_lap_id = core::new_uuid_v4();
    comparison.session_id = core::new_uuid_v4();  // not the session of its driver lap
    // Gives the server a session for the driver lap, kSession, that disagrees with the new session
    // id in the request. The program's reader must turn the resulting reply into
    // "resourceMissing".
    server.set_lap(comparison.driver_lap_id.to_string(), ComparisonLap{2, 95'000, kSession, "GT3 Cup"});
    const auto missing =
        send("POST", FakeEngineerServer::kComparisonPath, *engineer::write_comparison_request_body(comparison), headers);
    EXPECT_EQ(engineer::read_remote_failure(missing.status, missing.body),
              std::optional(workspace::CalendarFailure{"resourceMissing", false}));
}

}  // namespace
}  // namespace zv::test
