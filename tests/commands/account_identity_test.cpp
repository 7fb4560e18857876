// get_account_identity against a loopback stand-in of the backend: the
// profile read as sent, every reply the command judges, and the account
// checks before, during and after the request.

#include "commands/account/account_identity.hpp"

#include "sync/sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using sync::testing::ServiceHarness;
using test::FakeBackend;
using test::FakeReply;
using ::testing::StartsWith;

constexpr const char* kProfilePath = "/rest/v1/profiles";
// Already in lower-case canonical form, because one test compares it literally with the query that
// was sent.
constexpr const char* kUserId = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";

// Builds the expected error with the core's own serializer, so that a whole reply can be compared
// as one string.
std::string error_json(std::string_view code, std::string_view message) {
    return core::command_error_to_json(core::make_command_error(std::string(code), std::string(message)));
}

// Each test starts signed in against its own loopback backend. The harness is built from backend_,
// so backend_ has to be declared first; it is then also destroyed last, after the harness that
// talks to it.
class AccountIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in("header.payload.signature", kUserId); }

    // Takes the revision as an argument so that a test can pass a stale one. The overload without
    // arguments asks for the revision at the moment of the call, so it stays right after a test
    // has signed in again.
    CommandReply call(std::string revision) {
        return harness_.run(get_account_identity(*harness_.service, std::move(revision)));
    }
    CommandReply call() { return call(harness_.confirmed_revision()); }

    FakeBackend backend_;
    ServiceHarness harness_{backend_, "sb_publishable_test"};
};

TEST_F(AccountIdentityTest, ReadsTheProfileOfTheSignedInUserWithKeyAndBearer) {
    // Replaces the sign-in from SetUp with the same UUID in upper case. The query is still
    // expected in lower case, so the command has to reformat the stored id and cannot forward it
    // as it stands.
    harness_.sign_in("header.payload.signature", "6F1C2A4E-93B7-4D21-8A55-0C3E9D7F1B26");
    backend_.route("GET", kProfilePath, FakeReply{200, R"([{"username":"Max"}])"});
    EXPECT_EQ(call(), CommandReply(R"({"username":"Max"})"));

    const auto seen = backend_.requests();
    // An assertion rather than an expectation, since the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, kProfilePath);
    // The id in its canonical lower-case form.
    EXPECT_EQ(seen[0].query, std::string("select=username&id=eq.") + kUserId);
    sync::testing::expect_convention_headers(seen[0], "sb_publishable_test", "header.payload.signature");
}

TEST_F(AccountIdentityTest, EachReplyGivesItsNameOrItsError) {
    struct Case {
        const char* what;
        FakeReply reply;
        CommandReply expected;
    };
    const auto ok = [](std::string json) { return CommandReply(std::move(json)); };
    const auto err = [](std::string_view code, std::string_view message) {
        return CommandReply(std::unexpected(error_json(code, message)));
    };
    // A 200 without a usable name is a success with null, not an error. Names are trimmed of
    // Unicode white space too: the first case has U+00A0 in front and U+2003 and a tab behind, and
    // the blank one ends in U+3000. For failures the status is judged before the body: the session
    // message counts under 403 but not under 500. A 401 ends the session only with a known code;
    // any other 401 asks for a retry.
    const Case cases[] = {
        {"padded name", {200, "[{\"username\":\"\xC2\xA0 Max Driver\xE2\x80\x83\\t\"}]"},
         ok(R"({"username":"Max Driver"})")},
        {"empty array", {200, "[]"}, ok(R"({"username":null})")},
        {"row without username", {200, R"([{"id":"x"}])"}, ok(R"({"username":null})")},
        {"null username", {200, R"([{"username":null}])"}, ok(R"({"username":null})")},
        {"blank username", {200, "[{\"username\":\" \\t\xE3\x80\x80\"}]"}, ok(R"({"username":null})")},
        {"second row never read", {200, R"([{"username":"First"},{"username":"Second"}])"},
         ok(R"({"username":"First"})")},
        {"403 session invalid", {403, R"({"message":"DIVUVED_SESSION_INVALID"})"},
         err("SESSION_EXPIRED", "Token expired or invalid - please log in again")},
        {"403 other", {403, R"({"message":"permission denied"})"},
         err("SYNC_FAILED", "API error: Profile read failed with HTTP 403")},
        {"403 not JSON", {403, "Forbidden", "text/plain"},
         err("SYNC_FAILED", "API error: Profile read failed with HTTP 403")},
        {"500", {500, R"({"message":"DIVUVED_SESSION_INVALID"})"},
         err("SYNC_FAILED", "API error: Profile read failed with HTTP 500")},
        {"401 unauthorized", {401, R"({"error":"unauthorized"})"},
         err("SESSION_EXPIRED", "Token expired or invalid - please log in again")},
        {"401 session invalid", {401, R"({"error":"divuved_session_invalid"})"},
         err("SESSION_EXPIRED", "Token expired or invalid - please log in again")},
        {"401 other code", {401, R"({"error":"gateway"})"},
         err("RATE_LIMITED", "Backend not ready; retry after 60s")},
        // The command passes no Retry-After, whatever the server sends.
        {"401 not JSON with Retry-After", {401, "<html></html>", "text/html", {{"Retry-After", "7"}}},
         err("RATE_LIMITED", "Backend not ready; retry after 60s")},
    };
    // All cases share one sign-in. The cases after a SESSION_EXPIRED reply still get their own
    // backend answer, so that error must leave the stored token and user id in place.
    for (const auto& c : cases) {
        backend_.route("GET", kProfilePath, c.reply);
        EXPECT_EQ(call(), c.expected) << c.what;
    }
}

TEST_F(AccountIdentityTest, ABodyThatIsNotAnArrayOfRowsFailsWithTheDecodersText) {
    // An object instead of an array, text after the array, a number as name, the same in the
    // second row, and a row that is no object. The fourth sets the limit of "second row never
    // read" above: the second name is not used, but the whole array is still decoded, so a wrong
    // type there fails the read.
    const char* bodies[] = {
        R"({"username":"Max"})",
        R"([{"username":"Max"}] [])",
        R"([{"username":5}])",
        R"([{"username":"Max"},{"username":5}])",
        R"(["Max"])",
    };
    for (const char* body : bodies) {
        backend_.route("GET", kProfilePath, FakeReply{200, body});
        const auto reply = call();
        ASSERT_FALSE(reply) << body;
        // The error is itself JSON text. It is parsed so that the code can be compared exactly and
        // the message by its prefix alone, as the decoder's part differs from body to body.
        auto error = core::parse_strict(reply.error());
        ASSERT_TRUE(error) << reply.error();
        EXPECT_EQ((*error)["code"], "SYNC_FAILED") << body;
        EXPECT_THAT((*error)["message"].get<std::string>(), StartsWith("API error: Failed to parse profile: "))
            << body;
    }
    // For this one body the full message is fixed, so a change in the decoder's wording shows up
    // here.
    backend_.route("GET", kProfilePath, FakeReply{200, R"({"username":"Max"})"});
    EXPECT_EQ(call(), CommandReply(std::unexpected(error_json(
                          "SYNC_FAILED", "API error: Failed to parse profile: invalid type: map, expected a sequence"))));
}

TEST_F(AccountIdentityTest, RefusalsBeforeAnyRequest) {
    struct Case {
        const char* what;
        std::function<void(ServiceHarness&)> arrange;
        CommandReply expected;
    };
    // Each arrange spoils one part of an otherwise complete sign-in. The last id would be valid
    // without its braces, so the command must not accept the braced spelling.
    const Case cases[] = {
        {"no token", [](ServiceHarness& h) { h.service->backend.access_token.write()->reset(); },
         std::unexpected(error_json("NOT_AUTHENTICATED", "Not authenticated"))},
        {"no user id", [](ServiceHarness& h) { h.service->user_id().write()->reset(); },
         std::unexpected(error_json("NOT_AUTHENTICATED", "Not authenticated"))},
        {"user id not a UUID",
         [](ServiceHarness& h) { *h.service->user_id().write() = "{6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26}"; },
         std::unexpected(error_json("SYNC_FAILED", "API error: Stored user id is not a UUID"))},
    };
    for (const auto& c : cases) {
        // The case before may have cleared the token or the user id, so each one starts from a
        // full sign-in.
        harness_.sign_in("header.payload.signature", kUserId);
        c.arrange(harness_);
        EXPECT_EQ(call(), c.expected) << c.what;
    }
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(AccountIdentityTest, StaleRevisionOrMissingConfigurationAnswerBeforeAnyLock) {
    // A writer holds the token lock: the command must not need it.
    auto token_held = harness_.service->backend.access_token.write();
    const auto current = harness_.confirmed_revision();
    // Three ways to be stale: another number, the other flag after the colon, and no text at all.
    // If the current revision were "1:true", the second would be "1:false". The refusal is a bare
    // sentence, not a JSON error object.
    for (const std::string& stale : {std::string("0:true"), current.substr(0, current.find(':')) + ":false", std::string()}) {
        EXPECT_EQ(call(stale), CommandReply(std::unexpected(std::string(sync::kAccountChangedBeforeConfirmation))))
            << stale;
    }

    // Either half of the configuration being empty is enough to refuse, so each pair leaves out
    // one and keeps the other.
    for (const auto& [origin, key] : {std::pair<std::string, std::string>{"", "sb_publishable_test"},
                                      std::pair<std::string, std::string>{backend_.origin(), ""}}) {
        ServiceHarness unconfigured(origin, key);
        unconfigured.sign_in("t", kUserId);
        // This harness has a token lock of its own, so the one held above does not cover it.
        auto held = unconfigured.service->backend.access_token.write();
        EXPECT_EQ(unconfigured.run(get_account_identity(*unconfigured.service, unconfigured.confirmed_revision())),
                  CommandReply(std::unexpected(error_json("SYNC_FAILED", "API error: Supabase not configured"))));
    }
    EXPECT_TRUE(backend_.requests().empty());
}

// The order of steps makes the race certain: the reply is held back, the request is seen to
// arrive, the account changes, and only then is the reply let go. A sign-out and a switch to
// another user must both turn a good reply into a cancellation.
TEST_F(AccountIdentityTest, AccountChangeWhileTheRequestIsInFlightNeverGivesTheName) {
    backend_.route("GET", kProfilePath, FakeReply{200, R"([{"username":"Max"}])"});
    const std::function<void(ServiceHarness&)> changes[] = {
        [](ServiceHarness& h) { h.sign_out(); },
        [](ServiceHarness& h) { h.sign_in("other.token.value", "0b7e3a52-1c4d-4e8f-9a60-2d5b7c9e1f03"); },
    };
    // The backend counts requests over the whole test, so the first round waits for 1 and the
    // second for 2.
    std::size_t sent = 0;
    for (const auto& change : changes) {
        harness_.sign_in("header.payload.signature", kUserId);
        backend_.hold();
        auto reply = harness_.start(get_account_identity(*harness_.service, harness_.confirmed_revision()));
        ASSERT_TRUE(backend_.await_requests(++sent));
        change(harness_);
        backend_.release();
        // The wait is bounded so that a command that hangs fails here instead of blocking in
        // get().
        ASSERT_EQ(reply.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
        EXPECT_EQ(reply.get(), CommandReply(std::unexpected(error_json("CANCELLED", "Sync cancelled by user"))));
    }
}

TEST_F(AccountIdentityTest, AccountChangeWhileWaitingForTheLocksCancelsBeforeTheRequest) {
    auto token_held = harness_.service->backend.access_token.write();
    // The command runs on this thread step by step, so it has taken its view of
    // the account and queued for the token lock before the account changes.
    asio::io_context steps;
    auto reply = asio::co_spawn(steps, get_account_identity(*harness_.service, harness_.confirmed_revision()),
                                asio::use_future);
    // Runs the command until it can go no further without the token lock, then returns. The
    // timeout on the next line shows that it is waiting and has not already answered.
    steps.poll();
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    // Raised before the lock is let go, so the command can only get the lock after the account has
    // moved.
    ++harness_.service->backend.sign_in_generation;  // as a sign-in completing under the held lock would
    { auto released = std::move(token_held); }
    // An io_context that has run out of work counts as stopped, and run_for would then return at
    // once; restart clears that state.
    steps.restart();
    steps.run_for(sync::testing::kBoundedWait);
    ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(reply.get(), CommandReply(std::unexpected(error_json("CANCELLED", "Sync cancelled by user"))));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST(AccountIdentityNetwork, NoBackendIsANetworkError) {
    // The origin outlives the backend, which is destroyed at the end of the block. The
    // configuration is therefore complete and the failure can only come from the request itself.
    std::string origin;
    {
        FakeBackend gone;
        origin = gone.origin();
    }
    ServiceHarness harness(origin, "sb_publishable_test");
    harness.sign_in("t", kUserId);
    const auto reply = harness.run(get_account_identity(*harness.service, harness.confirmed_revision()));
    ASSERT_FALSE(reply);
    auto error = core::parse_strict(reply.error());
    ASSERT_TRUE(error) << reply.error();
    EXPECT_EQ((*error)["code"], "NETWORK_ERROR");
    EXPECT_THAT((*error)["message"].get<std::string>(), StartsWith("Network error: "));
}

}  // namespace
}  // namespace zv::commands
