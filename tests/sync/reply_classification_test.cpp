// Failed replies as the backend sends them over the wire, through the client,
// the Retry-After reader and the classification.

#include "sync/sync_error.hpp"

#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::sync {
namespace {

namespace e = sync_errors;
using testing::ServiceHarness;
using zv::test::FakeBackend;
using zv::test::FakeReply;

// Sends one request per row through the real client and compares the resulting error by value, so
// waits in seconds and message texts count as well as the kind of error.
TEST(ScriptedReply, EachFailedReplyBecomesItsSyncError) {
    // One MiB of text; the last row expects only its first 1024 characters in the error.
    const std::string large(1 << 20, 'x');
    struct Case {
        const char* what;
        FakeReply reply;
        SyncError expected;
    };
    // Builds the extra header list that a reply takes as its last argument.
    const auto retry_after = [](const char* value) {
        return std::vector<std::pair<std::string, std::string>>{{"Retry-After", value}};
    };
    // The waits show the limits: " +2 " is raised to 5 seconds, 7200 is cut to 3600, and a date,
    // which is not read as a number, falls back to 60. The same status can lead to different
    // errors, since a 401 with the session marker ends the token while an HTML 401 only means
    // waiting. JSON that breaks off is reported as status and raw text.
    const Case cases[] = {
        {"refused token", {401, R"({"error":"divuved_session_invalid"})"}, e::TokenExpired{}},
        {"gateway 401", {401, "<html>no</html>", "text/html", retry_after("30")}, e::BackendNotReady{30}},
        {"session invalid marker", {403, R"({"message":"DIVUVED_SESSION_INVALID"})"}, e::TokenExpired{}},
        {"plain 429, short wait", {429, "slow down", "text/plain", retry_after(" +2 ")}, e::RateLimited{5}},
        {"429 with a date", {429, "slow down", "text/plain", retry_after("Wed, 21 Oct 2026 07:28:00 GMT")},
         e::RateLimited{60}},
        {"backfill guard", {429, R"({"error":"rate_limited","scope":"backfill"})", "application/json", retry_after("90")},
         e::BackfillHeld{90}},
        {"draining", {409, R"({"error":"uploads_draining"})", "application/json", retry_after("7200")},
         e::UploadsDraining{3600}},
        {"busy generation", {503, R"({"error":"CORNER_GENERATION_BUSY"})"}, e::BackendNotReady{60}},
        {"source gone", {410, R"({"error":"CORNER_GENERATION_SOURCE_GONE"})"}, e::CloudSourceMissing{}},
        {"source conflict", {409, R"({"error":"CORNER_GENERATION_SOURCE_CONFLICT"})"}, e::CloudSourceConflict{}},
        {"source archived", {409, R"({"error":"CORNER_GENERATION_SOURCE_ARCHIVED"})"}, e::SourceArchived{3600}},
        {"outdated client", {426, R"({"error":"client_outdated","minVersion":"1.6.0"})"},
         e::ClientOutdated{"1.6.0", "Client update required."}},
        {"parent missing", {409, R"({"error":"parent_lap_missing"})"}, e::ParentMissing{}},
        {"invalid payload", {400, R"({"error":"invalid_payload","field":"lap_time_ms"})"}, e::InvalidData{"lap_time_ms"}},
        {"not owned", {409, R"({"error":"session_not_owned"})"}, e::SessionNotOwned{}},
        {"deleted", {410, R"({"error":"session_deleted"})"}, e::SessionDeleted{}},
        {"truncated JSON", {500, R"({"error":"session_del)"}, e::Api{R"(500: {"error":"session_del)"}},
        {"large body read to its first KiB", {502, large, "text/plain"}, e::Api{"502: " + large.substr(0, 1024)}},
    };
    FakeBackend backend;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A path of its own for each row lets the replies be registered up front without replacing
        // one another.
        backend.route("POST", "/functions/v1/case-" + std::to_string(i), cases[i].reply);
    }
    ServiceHarness harness(backend);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto request =
            backend_request(harness.service->backend, "POST", "/functions/v1/case-" + std::to_string(i), "t");
        request.body = "{}";
        const auto reply = harness.service->backend.client.perform(request);
        // An error status is still a delivered reply, so a failure here comes from the transport
        // and says nothing about the classification.
        ASSERT_TRUE(reply) << cases[i].what << ": " << reply.error().text;
        const SyncError error = api_error_for_status(reply->status, reply->body, parse_retry_after(reply->headers));
        // The printed text is cut to 120 characters, or the large body would fill the log with its
        // first KiB.
        EXPECT_EQ(error, cases[i].expected) << cases[i].what << ": " << fmt_sync_error(error).substr(0, 120);
    }
}

}  // namespace
}  // namespace zv::sync
