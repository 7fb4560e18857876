/*
 * Fetches one page of historical data over a loopback backend and checks what is sent, which
 * replies are refused, and when a good reply is dropped. A fetch is bound to an owner scope, taken
 * from the present sign-in, and to a read budget that runs on a fake clock. Its answer has two
 * layers: an outer optional, and inside it either the body or a failure kind. Tests that change
 * the account must take the scope first, since a scope taken later would fit the new state. The
 * final checks and the content type rule are also called directly.
 */
#include "sync/historical/historical_exchange.hpp"

#include "core/clock.hpp"
#include "support/fake_backend.hpp"
#include "sync/imported_save_fixture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zv::sync {
namespace {

using Kind = telemetry::HostFailureKind;
using BodyAnswer = std::optional<std::expected<std::string, Kind>>;

constexpr const char* kExchangePath = "/functions/v1/desktop-historical-page";
constexpr const char* kExchangeSwitchedUser = "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d";
// The size limit given with the requests. The tests send exactly 4096 bytes, which pass, and 4097,
// which do not.
constexpr std::size_t kLimit = 4'096;

// A JSON body of exactly `bytes` bytes: one text padded to length.
std::string body_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

// Arrays inside arrays, so the depth is the number of bracket pairs: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The budgets point at clock_, and harness_ is built from backend_, so both are declared before it
// and outlive it.
class HistoricalExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(testing::kToken, testing::kUserId); }

    // Asks for the scope anew on each call, so it holds the owner and the account epoch of this
    // moment. A test that needs an outdated scope keeps a copy from before the change.
    core::OwnerScope scope() {
        return harness_.run(current_owner_scope(*harness_.service, *core::parse_uuid(testing::kImportWorkspace)));
    }

    // A request that passes by itself: the limits are set, and recheck is empty, so nothing is
    // asked again after the reply. Tests change one part of it at a time.
    HistoricalExchangeRequest request(std::size_t depth = 6) {
        return HistoricalExchangeRequest{.path = kExchangePath,
                                         .body = R"({"schemaVersion":1})",
                                         .extra_headers = {{"X-Vodeviv-Page-Features", "verification-state"}},
                                         .max_bytes = kLimit,
                                         .max_depth = depth,
                                         .recheck = {}};
    }

    // The deadline lies eight seconds ahead on the fake clock, not on real time, so a slow machine
    // does not bring it closer. Only a test that advances clock_ reaches it.
    telemetry::ReadBudget budget() {
        return telemetry::ReadBudget{.cancel = {}, .deadline = clock_.monotonic_now() + std::chrono::seconds{8},
                                     .clock = &clock_};
    }

    // Without a scope the one of the present sign-in is used, which makes the account checks pass.
    // The flag `over` starts as false and is new for each fetch, so calls do not affect each
    // other.
    BodyAnswer fetch(HistoricalExchangeRequest r, std::optional<core::OwnerScope> s = std::nullopt,
                     std::shared_ptr<SyncService> service = nullptr) {
        auto over = std::make_shared<std::atomic<bool>>(false);
        return harness_.run(fetch_historical_body(service ? service : harness_.service, s ? *s : scope(),
                                                  std::move(r), budget(), over));
    }
    // Answers with the failure kind of one fetch. If the fetch did not fail, the expectation
    // reports it and Kind::busy is returned, which no case here expects, so the caller's
    // comparison fails as well.
    Kind failure_of(test::FakeReply reply, std::size_t depth = 6) {
        backend_.route("POST", kExchangePath, std::move(reply));
        auto got = fetch(request(depth));
        EXPECT_TRUE(got && !*got);
        return got && !*got ? (*got).error() : Kind::busy;
    }
    std::size_t sent() const { return backend_.requests_to("POST", kExchangePath).size(); }

    core::FakeClock clock_;
    test::FakeBackend backend_;
    testing::ServiceHarness harness_{backend_};
};

TEST_F(HistoricalExchangeTest, SendsTheAccountsPostAndTakesAJsonBody) {
    // The unusual capitals and the charset parameter show that the content type is compared as a
    // media type and not as plain text.
    backend_.route("POST", kExchangePath, test::FakeReply(200, R"({"ok":true})", "Application/JSON; charset=utf-8"));
    auto got = fetch(request());
    ASSERT_TRUE(got && *got);
    // The first star opens the optional, the second the expected inside it.
    EXPECT_EQ(**got, R"({"ok":true})");
    const auto sent_requests = backend_.requests_to("POST", kExchangePath);
    ASSERT_EQ(sent_requests.size(), 1U);
    const auto& sent_request = sent_requests.front();
    EXPECT_EQ(sent_request.header("Authorization"), std::string("Bearer ") + testing::kToken);
    EXPECT_EQ(sent_request.header("apikey"), "sb_publishable_key");
    EXPECT_EQ(sent_request.header("Accept"), "application/json");
    // "identity" asks the server for a body without compression.
    EXPECT_EQ(sent_request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(sent_request.header("X-Vodeviv-Page-Features"), "verification-state");
    EXPECT_EQ(sent_request.header("Content-Type"), "application/json");
    EXPECT_EQ(sent_request.header("x-client-platform"), "windows");
    EXPECT_EQ(sent_request.body, R"({"schemaVersion":1})");
}

TEST_F(HistoricalExchangeTest, RepliesRefusedByStatusTypeSizeAndDepth) {
    struct Case {
        const char* name;
        test::FakeReply reply;
        std::size_t depth;
        Kind failure;
    };
    // One refusal per row, with the rest of the reply acceptable. The sizes sit just past the
    // limits: 4097 bytes against 4096, and seven levels against six. Too much depth is reported as
    // too_large, not as invalid data, although the JSON itself is well formed.
    const std::vector<Case> cases = {
        {"302 not followed", test::FakeReply(302, "{}", "application/json", {{"Location", "https://127.0.0.1/x"}}), 6,
         Kind::unavailable},
        {"401", test::FakeReply(401, "{}"), 6, Kind::denied},
        {"403", test::FakeReply(403, "{}"), 6, Kind::denied},
        {"413", test::FakeReply(413, "{}"), 6, Kind::too_large},
        {"500", test::FakeReply(500, "{}"), 6, Kind::unavailable},
        {"json-ld", test::FakeReply(200, "{}", "application/ld+json"), 6, Kind::invalid_data},
        {"text", test::FakeReply(200, "{}", "text/plain"), 6, Kind::invalid_data},
        {"one byte over", test::FakeReply(200, body_of(kLimit + 1)), 6, Kind::too_large},
        {"one level too deep", test::FakeReply(200, nested(7)), 6, Kind::too_large},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.reply, c.depth), c.failure) << c.name;

    // At the limits exactly the body is handed on.
    for (const auto& [body, depth] : std::vector<std::pair<std::string, std::size_t>>{{body_of(kLimit), 6},
                                                                                     {nested(7), 7}}) {
        // The same seven levels that were refused at depth 6 pass at depth 7, and 4096 bytes pass
        // whole, so both limits are inclusive.
        backend_.route("POST", kExchangePath, test::FakeReply(200, body));
        auto got = fetch(request(depth));
        ASSERT_TRUE(got && *got) << body.size();
        EXPECT_EQ(**got, body);
    }
}

TEST_F(HistoricalExchangeTest, NothingIsSentForAnotherAccountOrABadOrigin) {
    // The path has a good reply waiting, so a refusal below cannot come from the server, and a
    // request that did slip out would be counted by sent().
    backend_.route("POST", kExchangePath, test::FakeReply(200, "{}"));
    auto other = scope();
    // The epoch stays current here, so the owner alone makes the difference. The next case turns
    // this round: the right owner with an epoch one too low.
    other.owner_id = core::parse_uuid(kExchangeSwitchedUser);
    EXPECT_EQ(fetch(request(), other)->error(), Kind::scope_changed);
    auto stale = scope();
    stale.account_epoch -= 1;
    EXPECT_EQ(fetch(request(), stale)->error(), Kind::scope_changed);
    auto signed_in = scope();
    harness_.sign_out();
    // Signing out would already be caught by the epoch. Setting it to the present value leaves
    // only the missing owner as the reason for the refusal.
    signed_in.account_epoch = harness_.service->backend.account_epoch.load();
    EXPECT_EQ(fetch(request(), signed_in)->error(), Kind::scope_changed);
    auto ownerless = signed_in;
    // Now the scope agrees with the signed-out state, so nothing has changed; there is simply no
    // account to ask for, and the kind is denied and not scope_changed.
    ownerless.owner_id.reset();
    EXPECT_EQ(fetch(request(), ownerless)->error(), Kind::denied);

    // Each origin departs from a bare https origin in one way: plain http, a path, a query, or a
    // user name.
    for (const char* origin : {"http://127.0.0.1:1", "https://127.0.0.1:1/base", "https://127.0.0.1:1/?q=1",
                               "https://user@127.0.0.1:1"}) {
        testing::ServiceHarness elsewhere(origin);
        elsewhere.sign_in(testing::kToken, testing::kUserId);
        // The scope comes from this second harness's own sign-in, so it is valid there and the
        // refusal is about the origin.
        auto there = elsewhere.run(current_owner_scope(*elsewhere.service, *core::parse_uuid(testing::kImportWorkspace)));
        auto over = std::make_shared<std::atomic<bool>>(false);
        auto got = elsewhere.run(fetch_historical_body(elsewhere.service, there, request(), budget(), over));
        ASSERT_TRUE(got && !*got) << origin;
        EXPECT_EQ(got->error(), Kind::unavailable) << origin;
    }
    EXPECT_EQ(sent(), 0U);
}

TEST_F(HistoricalExchangeTest, AnAccountSwitchWhileTheBodyIsReadOrAFailedRecheckDropsTheReply) {
    backend_.route("POST", kExchangePath, test::FakeReply(200, "{}"));
    // Holding the reply opens a gap between request and answer, in which the account can be
    // switched.
    backend_.hold();
    auto over = std::make_shared<std::atomic<bool>>(false);
    // scope() is evaluated here, before the switch, so the fetch starts with a scope that is
    // right.
    auto pending = harness_.start(fetch_historical_body(harness_.service, scope(), request(), budget(), over));
    ASSERT_TRUE(backend_.await_requests(1));
    // The token stays the same and only the user differs, so the token cannot be what gives the
    // switch away.
    harness_.sign_in(testing::kToken, kExchangeSwitchedUser);
    backend_.release();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get()->error(), Kind::scope_changed);

    auto rechecked = request();
    // The reply itself is good. The recheck's own failure kind becomes the answer, and the body is
    // not handed on.
    rechecked.recheck = [] { return std::expected<void, Kind>(std::unexpected(Kind::invalid_data)); };
    EXPECT_EQ(fetch(std::move(rechecked))->error(), Kind::invalid_data);
}

// Nothing is undone between the steps, so the reasons pile up and each answer shows which one goes
// first. At the end the deadline has passed, the read is cancelled and the account is gone, and
// the account wins.
TEST_F(HistoricalExchangeTest, TheLastLooksAreAccountThenCancelThenDeadline) {
    const auto s = scope();
    auto b = budget();
    EXPECT_TRUE(finish_historical_exchange(*harness_.service, s, b));
    // The clock moves exactly onto the deadline, so reaching it already counts as having missed
    // it.
    clock_.advance(std::chrono::seconds{8});
    EXPECT_EQ(finish_historical_exchange(*harness_.service, s, b).error(), Kind::deadline);
    b.cancel.cancel();
    EXPECT_EQ(finish_historical_exchange(*harness_.service, s, b).error(), Kind::cancelled);
    harness_.sign_out();
    EXPECT_EQ(finish_historical_exchange(*harness_.service, s, b).error(), Kind::scope_changed);
}

TEST(HistoricalContentType, JsonMediaTypeOnly) {
    // Letter case, blanks around the type and parameters after the semicolon do not matter.
    for (const char* accepted : {"application/json", "APPLICATION/JSON", " application/json ; charset=utf-8"}) {
        EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
    }
    // A longer name that begins with the right type, an empty value and a trailing control
    // character are refused, so a comparison by prefix would not do.
    for (const char* refused : {"application/ld+json", "application/jsonx", "text/json", "", "application/json\x01"}) {
        EXPECT_FALSE(is_json_content_type(refused)) << refused;
    }
}

}  // namespace
}  // namespace zv::sync
