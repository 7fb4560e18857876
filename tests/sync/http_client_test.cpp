// The backend client against a loopback stand-in of the backend: what a
// request carries, what a reply gives back, and a transport failure.

#include "sync/backend/http_client.hpp"

#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace zv::sync {
namespace {

using testing::ServiceHarness;
using zv::test::FakeBackend;
using zv::test::FakeReply;

// Follows one GET from the built request through the client to the server's record and back.
// Before sending, the request holds only the key and the bearer; the client's default headers join
// them on the way out.
TEST(BackendRequest, OriginPathDefaultHeadersKeyAndBearer) {
    FakeBackend backend;
    backend.route("GET", "/rest/v1/race_events", FakeReply{200, "[]", "application/json", {{"Retry-After", "9"}}});
    ServiceHarness harness(backend, "sb_publishable_test");

    // The query is part of the path here and arrives at the server apart from it, as checked
    // below.
    auto request = backend_request(harness.service->backend, "GET", "/rest/v1/race_events?select=id", "jwt.token.here");
    // The key and the bearer follow the client's own headers.
    EXPECT_EQ(request.headers,
              (HeaderList{{"apikey", "sb_publishable_test"}, {"Authorization", "Bearer jwt.token.here"}}));
    auto reply = harness.run(harness.service->backend.client.send(std::move(request)));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[]");
    EXPECT_FALSE(reply->body_error);
    // The reply's Retry-After of "9" is read from its headers as the number 9.
    EXPECT_EQ(parse_retry_after(reply->headers), 9u);

    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/rest/v1/race_events");
    EXPECT_EQ(seen[0].query, "select=id");
    testing::expect_convention_headers(seen[0], "sb_publishable_test", "jwt.token.here");
}

TEST(HttpClient, BodyAndMethodReachTheServerAndAnyStatusIsAReply) {
    FakeBackend backend;
    backend.route("POST", "/functions/v1/desktop-validate-token", FakeReply{503, R"({"error":"upstream_degraded"})"});
    ServiceHarness harness(backend);

    HttpRequest request =
        backend_request(harness.service->backend, "POST", "/functions/v1/desktop-validate-token", "t");
    // backend_request() sets only the key and the bearer, so a caller that sends JSON adds the
    // content type itself.
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    auto reply = harness.run(harness.service->backend.client.send(std::move(request)));
    ASSERT_TRUE(reply) << reply.error().text;
    // An error status is still a reply. Only a failed exchange takes the error side, so callers
    // must look at the status as well.
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(response_body(*reply), std::string_view(R"({"error":"upstream_degraded"})"));
    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpClient, AResponderAnswersFromTheRequestItGot) {
    FakeBackend backend;
    // The responder calls requests() on the backend that is answering, so the backend must allow
    // its record to be read during an answer. The number in the reply proves the order: 1 means
    // the request was recorded before the responder ran.
    backend.route_responder("POST", "/functions/v1/echo", [&backend](const test::RecordedRequest& seen) {
        // The record already holds the request being answered.
        return FakeReply{201, seen.body + "/" + std::to_string(backend.requests().size())};
    });
    ServiceHarness harness(backend);
    HttpRequest request = backend_request(harness.service->backend, "POST", "/functions/v1/echo", "t");
    request.body = R"({"lap_id":"a"})";
    auto reply = harness.run(harness.service->backend.client.send(std::move(request)));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, R"({"lap_id":"a"}/1)");
}

TEST(HttpClient, NoServerIsAConnectFailureWithTheClientsText) {
    std::string origin;
    {
        // The server lives only inside this block. Its origin stays well formed, but once the
        // block ends nothing listens there any more.
        FakeBackend gone;
        origin = gone.origin();
    }
    ServiceHarness harness(origin);
    auto request = backend_request(harness.service->backend, "GET", "/x", "t");
    auto reply = harness.run(harness.service->backend.client.send(std::move(request)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, TransportFailure::connect);
    EXPECT_FALSE(reply.error().text.empty());
}

// The bearer token leaves only over https to a certificate the configured
// authority signed: nothing else gets a byte of the request.
TEST(HttpClient, CredentialsGoOnlyToVerifiedHttps) {
    FakeBackend plain(test::plain_http_options());
    FakeBackend secure;
    FakeBackend stranger;  // its own authority, which nobody trusts here
    struct Case {
        const char* what;
        std::string origin;
        std::string ca_file;
        TransportFailure kind;
    };
    // Plain http is refused as unusable before a connection is tried. The other two reach an https
    // server whose certificate was not signed by the authority in use: once because another
    // authority is configured, once because an empty ca_file falls back to the system's trust
    // store. Both end as connect failures.
    const Case cases[] = {
        {"plain http", plain.origin(), "", TransportFailure::unusable_request},
        {"another authority", secure.origin(), stranger.ca_file().string(), TransportFailure::connect},
        {"the system's trust store", secure.origin(), "", TransportFailure::connect},
    };
    for (const auto& c : cases) {
        ServiceHarness harness(c.origin, "key", nullptr, c.ca_file);
        auto reply = harness.run(
            harness.service->backend.client.send(backend_request(harness.service->backend, "GET", "/x", "t")));
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error().kind, c.kind) << c.what << ": " << reply.error().text;
    }
    // The failure kinds alone would not prove that nothing was sent; the servers' empty records
    // do.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(secure.requests().empty());

    // Without credentials plain http is an ordinary request (the object store's presigned URLs carry none).
    ServiceHarness harness(plain.origin());
    // Built by hand and not with backend_request(), so it carries neither the key nor the bearer.
    HttpRequest bare;
    bare.url = plain.origin() + "/y";
    auto reply = harness.run(harness.service->backend.client.send(std::move(bare)));
    ASSERT_TRUE(reply) << reply.error().text;
    // No route is set for /y, so the 404 comes from the server itself and shows that the request
    // got there.
    EXPECT_EQ(reply->status, 404);
}

TEST(HttpClient, RedirectNeverLeavesHttps) {
    FakeBackend plain(test::plain_http_options());
    FakeBackend backend;
    backend.route("GET", "/moved", FakeReply{302, "", "text/plain", {{"Location", plain.origin() + "/landing"}}});
    ServiceHarness harness(backend);
    auto reply = harness.run(
        harness.service->backend.client.send(backend_request(harness.service->backend, "GET", "/moved", "t")));
    // Either outcome is accepted, a failure or the redirect handed back as the reply. What must
    // not happen is a 200 that came from following it.
    EXPECT_FALSE(reply && reply->status == 200);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, RedirectsAreFollowedWithinTheOriginOnly) {
    FakeBackend backend;
    test::FakeBackendOptions trusted;
    // With a shared authority the TLS handshake with the second server would succeed, so the rule
    // about the origin is the only thing left to stop the redirect.
    trusted.ca_folder = backend.ca_file().parent_path();  // the same authority: only the origin differs
    FakeBackend elsewhere(trusted);
    // A 307 keeps the method and the body, so the followed request has to arrive at /landing as
    // the same POST. The Location is relative and stays within the origin.
    backend.route("POST", "/here", FakeReply{307, "", "text/plain", {{"Location", "/landing"}}});
    backend.route("POST", "/landing", FakeReply{201, "landed"});
    backend.route("POST", "/away", FakeReply{307, "gone", "text/plain", {{"Location", elsewhere.origin() + "/landing"}}});
    // The other server would answer with 201, so a redirect followed by mistake would show in the
    // status as well as in its record.
    elsewhere.route("POST", "/landing", FakeReply{201, "landed"});
    ServiceHarness harness(backend);
    const auto post = [&](const std::string& path) {
        HttpRequest request = backend_request(harness.service->backend, "POST", path, "t");
        request.body = R"({"id":"s1"})";
        return harness.run(harness.service->backend.client.send(std::move(request)));
    };

    const auto followed = post("/here");
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->status, 201);
    // The reply names where it came from.
    EXPECT_EQ(followed->url, backend.origin() + "/landing");
    // Only the request at the target is looked at: it came once, with the body sent again in full.
    const auto landed = backend.requests_to("POST", "/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].body, R"({"id":"s1"})");

    // Another origin gets nothing; the redirect itself is the reply.
    const auto refused = post("/away");
    ASSERT_TRUE(refused) << refused.error().text;
    // A redirect that is not followed is no failure. The caller gets its status, its body and the
    // address first asked for.
    EXPECT_EQ(refused->status, 307);
    EXPECT_EQ(refused->body, "gone");
    EXPECT_EQ(refused->url, backend.origin() + "/away");
    EXPECT_TRUE(elsewhere.requests().empty());
}

// An absent body must not turn into an empty one with a content type: header() has to find nothing
// at all, not an empty value.
TEST(HttpClient, ABodylessDeleteGoesWithoutBodyOrContentType) {
    FakeBackend backend;
    backend.route("DELETE", "/item", FakeReply{204, ""});
    ServiceHarness harness(backend);
    auto reply = harness.run(
        harness.service->backend.client.send(backend_request(harness.service->backend, "DELETE", "/item", "t")));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 204);
    const auto seen = backend.requests_to("DELETE", "/item");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST(HttpClient, ARefusalsBodyIsReadToItsCapOnly) {
    FakeBackend backend;
    // One MiB, far beyond the 1024 bytes kept of a refusal, and still small enough for the
    // client's usual cap on a good reply.
    const std::string long_body(1 << 20, 'x');
    backend.route("GET", "/refused", FakeReply{500, long_body, "text/plain"});
    backend.route("GET", "/short", FakeReply{404, "no", "text/plain"});
    backend.route("GET", "/fine", FakeReply{200, long_body, "text/plain"});
    ServiceHarness harness(backend);
    const auto get = [&](const std::string& path) {
        return harness.run(
            harness.service->backend.client.send(backend_request(harness.service->backend, "GET", path, "t")));
    };
    const auto refused = get("/refused");
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_EQ(refused->status, 500);
    // The body of a refusal is cut after 1024 bytes without an error, enough for a message. A
    // shorter one, like "no" below, comes whole.
    EXPECT_EQ(response_body(*refused), std::string_view(long_body).substr(0, 1024));
    const auto short_refusal = get("/short");
    ASSERT_TRUE(short_refusal) << short_refusal.error().text;
    EXPECT_EQ(response_body(*short_refusal), std::string_view("no"));
    const auto fine = get("/fine");
    ASSERT_TRUE(fine) << fine.error().text;
    // The short cap belongs to refusals only: the same text with status 200 is read to its end. If
    // the body could not be read, value_or("") would give size 0 and fail the comparison.
    EXPECT_EQ(response_body(*fine).value_or("").size(), long_body.size());
}

TEST(HttpClient, BrokenAndSlowRepliesAreTransportFailures) {
    FakeBackend backend;
    const std::string half_body = R"({"url":"https://example.invalid/object"})";
    // Three ways to break an exchange: the connection ends before the reply, it ends in the middle
    // of the body, or the reply comes 2000 ms late.
    FakeReply dropped{200, "{}"};
    dropped.drop = test::FakeDrop::before_reply;
    FakeReply cut{200, half_body};
    cut.drop = test::FakeDrop::mid_body;
    FakeReply slow{200, "{}"};
    slow.delay = std::chrono::milliseconds(2000);
    backend.route("GET", "/dropped", dropped);
    backend.route("GET", "/cut", cut);
    backend.route("GET", "/slow", slow);
    ServiceHarness harness(backend);
    // Without a timeout the request leaves the choice to the client; only the slow case sets its
    // own.
    const auto get = [&](const std::string& path, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        auto request = backend_request(harness.service->backend, "GET", path, "t");
        request.total_timeout = timeout;
        return harness.run(harness.service->backend.client.send(std::move(request)));
    };

    const auto dropped_reply = get("/dropped");
    ASSERT_FALSE(dropped_reply);
    // The exact kind is left open. It only must not be `stopped`, which stands for the caller's
    // own stop.
    EXPECT_NE(dropped_reply.error().kind, TransportFailure::stopped);

    // The head arrived: a response whose body cannot be read, never a short body taken as whole.
    const auto cut_reply = get("/cut");
    ASSERT_TRUE(cut_reply) << cut_reply.error().text;
    EXPECT_EQ(cut_reply->status, 200);
    // The status is there, so send() succeeds, and the broken body shows only through
    // response_body(). Code that read `body` directly would miss it.
    EXPECT_FALSE(response_body(*cut_reply));

    // 300 ms against a delay of 2000 ms leaves a wide margin, so the timeout comes first even on a
    // slow machine.
    const auto slow_reply = get("/slow", std::chrono::milliseconds(300));
    ASSERT_FALSE(slow_reply);
    EXPECT_EQ(slow_reply.error().kind, TransportFailure::timeout) << slow_reply.error().text;
}

TEST(HttpClient, AReplyPastTheBodyCapIsNeverTakenAsWhole) {
    FakeBackend backend;
    // One byte past the cap and exactly at the cap: 4097 is refused and 4096 is accepted.
    backend.route("GET", "/big", FakeReply{200, std::string(4097, 'x'), "text/plain"});
    backend.route("GET", "/fits", FakeReply{200, std::string(4096, 'x'), "text/plain"});
    ServiceHarness harness(backend);
    // A client of its own, since the harness's client has other limits. It must be given the
    // backend's authority, or the exchange would already fail at the certificate.
    HttpClientSettings settings;
    settings.ca_file = backend.ca_file().string();
    settings.max_body_bytes = 4096;
    const HttpClient client(build_default_headers(), settings, harness.runtime.blocking_executor());
    const auto big = client.perform(backend_request(harness.service->backend, "GET", "/big", "t"));
    // The oversized reply still counts as received; the refusal comes from response_body(), whose
    // text names the cap.
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(response_body(*big), std::unexpected(std::string_view("reply body larger than 4096 bytes")));
    const auto fits = client.perform(backend_request(harness.service->backend, "GET", "/fits", "t"));
    ASSERT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(response_body(*fits).value_or("").size(), 4096u);
}

TEST(HttpClient, TheBodyPieceObserverSeesEveryKeptPieceInOrder) {
    FakeBackend backend;
    std::string body(300'000, '\0');
    // The letters repeat every 23 bytes. 23 shares no factor with the usual power-of-two buffer
    // sizes, so a piece left out or put in the wrong place shifts the pattern and shows in the
    // comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    backend.route("GET", "/big", FakeReply{200, body, "text/plain", {{"X-Kind", "pieces"}}});
    backend.route("GET", "/over", FakeReply{200, std::string(5000, 'x'), "text/plain"});
    ServiceHarness harness(backend);
    HttpClientSettings settings;
    settings.ca_file = backend.ca_file().string();
    settings.max_body_bytes = 4096;
    const HttpClient client(build_default_headers(), settings, harness.runtime.blocking_executor());

    std::string seen;
    std::size_t pieces = 0;
    bool head_there = true;
    auto request = backend_request(harness.service->backend, "GET", "/big", "t");
    // Raises the client's cap of 4096 to 300000 for this request only. The later request to /over
    // leaves it alone and keeps the client's.
    request.max_body_bytes = body.size();
    request.on_body_piece = [&](const HttpResponse& so_far) {
        // The status, the headers and the final address must already be readable at the first
        // piece, since an observer may decide by them. One miss keeps the flag false for the rest
        // of the run.
        head_there = head_there && find_header(so_far.headers, "X-Kind") == "pieces" && so_far.status == 200 &&
                     so_far.url == backend.origin() + "/big";
        // Each call shows the body so far: what was seen before, then one new piece.
        if (so_far.body.compare(0, seen.size(), seen) != 0 || so_far.body.size() <= seen.size()) head_there = false;
        seen = so_far.body;
        ++pieces;
    };
    const auto reply = client.perform(request);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(seen, body);
    // With a single piece the checks on order would have proved nothing.
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(head_there);

    // A piece past the cap is not kept, so it is not shown either.
    std::size_t over_pieces = 0;
    auto over = backend_request(harness.service->backend, "GET", "/over", "t");
    over.on_body_piece = [&](const HttpResponse& so_far) {
        ++over_pieces;
        // 5000 bytes are sent, but the observer never sees more than the 4096 that may be kept.
        EXPECT_LE(so_far.body.size(), 4096u);
    };
    const auto refused = client.perform(over);
    ASSERT_TRUE(refused) << refused.error().text;
    // The exchange ends as a reply with body_too_large set, so an observer that has used the
    // pieces must still look at the result.
    EXPECT_TRUE(refused->body_too_large);
}

TEST(HttpClient, StopCheckAbandonsTheExchangeWithinItsInterval) {
    FakeBackend backend;
    backend.route("PUT", "/object", FakeReply{200, ""});
    ServiceHarness harness(backend);
    // The check holds its own share of the flag, so the flag stays valid for as long as some copy
    // of the check is in use, even on another thread.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const StopCheck check = [stop] { return stop->load(); };

    backend.hold();
    auto request = backend_request(harness.service->backend, "PUT", "/object", "t");
    request.body = std::string(1024, 'x');
    // The request is passed as a copy because it is sent a second time below.
    auto reply = harness.start(harness.service->backend.client.send(request, check));
    // Once the request has arrived the client is waiting for the held reply, so the stop lands in
    // the middle of the exchange and not before it.
    ASSERT_TRUE(backend.await_requests(1));
    const auto raised = std::chrono::steady_clock::now();
    stop->store(true);
    ASSERT_EQ(reply.wait_for(testing::kBoundedWait), std::future_status::ready);
    // Well within the server's hold: the client let go of the connection itself.
    EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds(2));
    const auto result = reply.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransportFailure::stopped);
    backend.release();

    // Raised before the start: nothing is sent.
    auto early = harness.run(harness.service->backend.client.send(request, check));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, TransportFailure::stopped);
    EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace zv::sync
