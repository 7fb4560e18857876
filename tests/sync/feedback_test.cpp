// The user's written report: the text's checks and their order before any
// token work, the one row sent with the usable token, and what each reply
// of the backend's feedback table becomes.

#include "sync/account/feedback.hpp"

#include "support/test_jwt.hpp"
#include "sync/account/auth.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::sync::feedback_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
namespace e = sync_errors;

const std::string kFeedbackPath = "/rest/v1/feedback";
const std::string kValidatePath = "/functions/v1/desktop-validate-token";
constexpr const char* kApiKey = "sb_publishable_key";

// "é" is two bytes: a limit counted in bytes would refuse this long before 1500.
std::string accented(std::size_t characters) {
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) text += "\xC3\xA9";
    return text;
}

// The default harness starts signed out, so a test that expects a row to be sent signs in first.
// The constructor routes a 201 with an empty body, which is enough for success.
class FeedbackTest : public ::testing::Test {
protected:
    FeedbackTest() { backend.route("POST", kFeedbackPath, FakeReply(201, "", "text/plain")); }

    // Takes the harness as an argument so that a test can send from one with other settings. The
    // shorter overload uses the fixture's own.
    std::expected<void, SyncError> send(ServiceHarness& with, std::string message) {
        return with.run(send_feedback(*with.service, std::move(message)));
    }
    std::expected<void, SyncError> send(std::string message) { return send(harness, std::move(message)); }

    // Declared before harness, which is built from it and must be destroyed first.
    FakeBackend backend;
    ServiceHarness harness{backend, kApiKey};
};

TEST_F(FeedbackTest, SendsTheTrimmedTextAsOneBugRowOfTheSignedInUser) {
    harness.sign_in(testing::kLongLivedToken, testing::kUserId);
    // The blanks at both ends include U+3000, a wide space outside ASCII, so the trimming has to
    // know Unicode blanks. The double space and the line break inside the text must survive.
    ASSERT_TRUE(send(" \n\t  the brake  trace\nis late \u3000\r\n"));

    const auto seen = backend.requests_to("POST", kFeedbackPath);
    ASSERT_EQ(seen.size(), 1u);
    testing::expect_convention_headers(seen[0], kApiKey, testing::kLongLivedToken);
    EXPECT_EQ(seen[0].header("Prefer"), "return=minimal");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // In this raw string the \n is a backslash and an n, the JSON escape of the line break in the
    // message.
    EXPECT_EQ(seen[0].body, std::string(R"({"user_id":")") + testing::kUserId +
                                R"(","category":"bug","message":"the brake  trace\nis late"})");
    // A usable token is not put to the backend.
    EXPECT_TRUE(backend.requests_to("POST", kValidatePath).empty());
}

TEST_F(FeedbackTest, TheTextIsCheckedInOrderBeforeAnyTokenWorkOrRequest) {
    ServiceHarness unconfigured("", kApiKey);
    // Both harnesses end in the same configuration error whatever the text is, so that check runs
    // ahead of the text checks.
    EXPECT_EQ(send(unconfigured, ""), std::unexpected(SyncError(e::Api{"Cloud feedback is not configured"})));
    ServiceHarness keyless(backend, "");
    EXPECT_EQ(send(keyless, "fine"), std::unexpected(SyncError(e::Api{"Cloud feedback is not configured"})));

    // Signed out: the text's own faults still come first.
    const struct {
        const char* name;
        std::string message;
        std::string refusal;
    } cases[] = {
        {"empty", "", "Feedback message cannot be empty"},
        {"only spaces and line breaks", "  \n \r\n\t \u00A0", "Feedback message cannot be empty"},
        {"1501 characters", accented(1501), "Feedback message exceeds 1500 characters"},
        {"1501 once the blanks are gone", "  " + accented(1501) + "  ", "Feedback message exceeds 1500 characters"},
    };
    // The harness is signed out here, so getting the text's refusal instead of NotAuthenticated
    // shows which check runs first. The cases also show that a no-break space counts as blank and
    // that the length is taken after trimming.
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.message), std::unexpected(SyncError(e::Api{c.refusal}))) << c.name;
    }
    // Exactly 1500 characters, 3000 bytes, pass the length check, so the next check, the sign-in,
    // is the one that refuses.
    EXPECT_EQ(send(accented(1500)), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_TRUE(backend.requests().empty());

    harness.sign_in(testing::kLongLivedToken, testing::kUserId);
    // With the two spaces and the line break this is 1503 characters, accepted because the blanks
    // are removed before counting.
    EXPECT_TRUE(send("  " + accented(1500) + "\n"));
    const auto seen = backend.requests_to("POST", kFeedbackPath);
    ASSERT_EQ(seen.size(), 1u);
    // The search includes the closing quote and brace, so it also shows that the text was not cut
    // short.
    EXPECT_NE(seen[0].body.find(R"("message":")" + accented(1500) + "\"}"), std::string::npos);
}

TEST_F(FeedbackTest, NoUsableTokenOrNoUserIdSendsNothing) {
    {
        SCOPED_TRACE("a token without a user id");
        harness.sign_in(testing::kLongLivedToken, "");
        // Clears the user id behind the sign-in, leaving a usable token alone. The row needs a
        // user_id, so this counts as not signed in.
        harness.service->user_id().write()->reset();
        EXPECT_EQ(send("hello"), std::unexpected(SyncError(e::NotAuthenticated{})));
    }
    {
        SCOPED_TRACE("an expired token in the window after a sign-in");
        // The token ran out 60 seconds ago by the service's own clock, and the cooldown set below
        // lasts another hour. Within it the send gives up with TokenExpired.
        harness.sign_in(
            test::jwt_expiring(testing::kUserId, harness.service->backend.clock.wall_now(), std::chrono::seconds{-60}),
            testing::kUserId);
        *harness.service->backend.auth_cooldown_until.lock() =
            harness.service->backend.clock.monotonic_now() + std::chrono::hours{1};
        EXPECT_EQ(send("hello"), std::unexpected(SyncError(e::TokenExpired{})));
    }
    // Covers both blocks, and all paths: neither the feedback row nor a token validation was sent.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(FeedbackTest, EachReplyBecomesItsError) {
    harness.sign_in(testing::kLongLivedToken, testing::kUserId);
    FakeReply dropped(201, "");
    // The connection is dropped before any reply is sent, so the status given above does not reach
    // the client.
    dropped.drop = test::FakeDrop::before_reply;
    const std::string long_body(1000, 'x');
    using Sent = std::expected<void, SyncError>;
    // The 401 rows turn on the body: the backend's own lower-case error codes mean the token is
    // refused, while a capitalised one or HTML is taken as a gateway's and gives BackendNotReady.
    // That wait is 60 even where Retry-After says 7. For other failures the text quotes at most
    // 300 characters of the body, so the 1000 sent are cut.
    const struct {
        const char* name;
        FakeReply reply;
        Sent expected;
    } cases[] = {
        {"200", FakeReply(200, "[]"), Sent{}},
        {"204", FakeReply(204, ""), Sent{}},
        {"403", FakeReply(403, R"({"message":"forbidden"})"), std::unexpected(e::TokenExpired{})},
        {"401 the backend's refusal", FakeReply(401, R"({"error":"unauthorized"})"), std::unexpected(e::TokenExpired{})},
        {"401 session invalid", FakeReply(401, R"({"error":"divuved_session_invalid"})"),
         std::unexpected(e::TokenExpired{})},
        {"401 of a gateway", FakeReply(401, R"({"error":"Unauthorized"})", "application/json", {{"Retry-After", "7"}}),
         std::unexpected(e::BackendNotReady{60})},
        {"401 HTML", FakeReply(401, "<html>no</html>", "text/html"), std::unexpected(e::BackendNotReady{60})},
        {"500 with a long body", FakeReply(500, long_body, "text/plain"),
         std::unexpected(e::Api{"Feedback API 500 Internal Server Error: " + std::string(300, 'x')})},
        {"502 short body", FakeReply(502, "{}"), std::unexpected(e::Api{"Feedback API 502 Bad Gateway: {}"})},
        {"no reply", dropped, std::unexpected(e::Network{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.route("POST", kFeedbackPath, c.reply);
        const Sent sent = send("hello");
        // The text of a network error depends on the transport, so only its type is compared and
        // that it is not empty. Other results must match exactly.
        if (const auto* network = sent ? nullptr : std::get_if<e::Network>(&sent.error())) {
            EXPECT_TRUE(std::holds_alternative<e::Network>(c.expected.error()));
            EXPECT_FALSE(network->error.empty());
        } else {
            EXPECT_EQ(sent, c.expected);
        }
        // Whatever the backend said, the user stays signed in with the token.
        EXPECT_EQ(*harness.service->backend.access_token.read(), testing::kLongLivedToken);
        EXPECT_TRUE(harness.service->state->signed_in());
    }
}

TEST_F(FeedbackTest, TheTokenNeverTravelsOverPlainHttp) {
    // This backend does listen and has a route that would accept the row, so the Network error
    // comes from the client refusing the plain address. The empty request list shows that the
    // token did not leave.
    FakeBackend plain(test::plain_http_options());
    plain.route("POST", kFeedbackPath, FakeReply(201, ""));
    ServiceHarness over_http(plain.origin(), kApiKey);
    over_http.sign_in(testing::kLongLivedToken, testing::kUserId);
    const auto sent = send(over_http, "hello");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(std::holds_alternative<e::Network>(sent.error()));
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace zv::sync::feedback_testing
