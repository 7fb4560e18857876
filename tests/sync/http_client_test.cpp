// The backend client against a loopback stand-in of the backend: what a
// request carries, what a reply gives back, and a transport failure.

#include "sync/http_client.hpp"

#include "sync_test_support.hpp"

#include <gtest/gtest.h>

namespace zv::sync {
namespace {

using testing::ServiceHarness;
using zv::test::FakeBackend;
using zv::test::FakeReply;

TEST(BackendRequest, OriginPathDefaultHeadersKeyAndBearer) {
    FakeBackend backend;
    backend.route("GET", "/rest/v1/race_events", FakeReply{200, "[]", "application/json", {{"Retry-After", "9"}}});
    ServiceHarness harness(backend.origin(), "sb_publishable_test");

    auto request = backend_request(*harness.service, "GET", "/rest/v1/race_events?select=id", "jwt.token.here");
    // The key and the bearer follow the client's own headers.
    EXPECT_EQ(request.headers,
              (HeaderList{{"apikey", "sb_publishable_test"}, {"Authorization", "Bearer jwt.token.here"}}));
    auto reply = harness.run(harness.service->client.send(std::move(request)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[]");
    EXPECT_FALSE(reply->body_error);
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
    ServiceHarness harness(backend.origin());

    HttpRequest request = backend_request(*harness.service, "POST", "/functions/v1/desktop-validate-token", "t");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    auto reply = harness.run(harness.service->client.send(std::move(request)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(response_body(*reply), std::string_view(R"({"error":"upstream_degraded"})"));
    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpClient, NoServerIsATransportFailureWithTheClientsText) {
    std::string origin;
    {
        FakeBackend gone;
        origin = gone.origin();
    }
    ServiceHarness harness(origin);
    auto request = backend_request(*harness.service, "GET", "/x", "t");
    auto reply = harness.run(harness.service->client.send(std::move(request)));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());
}

}  // namespace
}  // namespace zv::sync
