// The historical setup command against the stand-in backend's setup
// function: the body and headers it sends, the replies it takes and the
// broken ones it refuses, the backend's own refusals, the refusals made
// before anything is sent, its cancel, and the outcome every failure
// carries (uncertain once a write or an abandon may have reached the
// backend).

#include "commands/historical/historical_setup.hpp"

#include "core/clock.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_setup_function.hpp"
#include "support/setup_requests.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_setup.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

namespace setup = test::setup;
using test::SetupReplyFault;

constexpr const char* kSetupWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kSetupRequestId = "3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f";
// Routes and request counts both go by this path, so a held or replaced reply and the number from
// sent() concern the same function.
const std::string kFunction = test::kSetupFunctionPath;

// Each test builds an argument with request() and passes it to the command through run(), or
// through harness_.start() when something has to happen while the request is in flight. The
// argument and the services come from the same live state, so a request made by request() is
// accepted unless the test changes it, the window, the backend or the registry.
class HistoricalSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Signing in comes before any request is built, because request() dereferences the owner
        // id of the live scope.
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{core::parse_uuid(kSetupWorkspace)});
        fresh_registry();
        test::serve_setup_function(backend_, sync::testing::kUserId);
    }
    // Requests here share one request id, and a registry that has seen it answers "cancelled".
    // Tests swap in a new registry between runs to forget it. services() copies the pointer when
    // it is called, so the swap has to come before that call.
    void fresh_registry() { registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_); }

    // Reads the scope the account has now rather than a fixed one, because the command compares
    // the epoch: one step off is answered with scopeChanged. A signed-out account gives an empty
    // owner id.
    workspace::PageScopeInput scope_input() {
        const auto live = harness_.run(sync::current_owner_scope(*harness_.service, *core::parse_uuid(kSetupWorkspace)));
        return {.owner_id = live.owner_id ? std::optional(live.owner_id->to_string()) : std::nullopt,
                .environment = live.environment,
                .workspace_id = kSetupWorkspace,
                .account_epoch = live.account_epoch};
    }
    HistoricalServices services() { return {.sync = harness_.service, .index = index_, .registry = registry_}; }

    // The command's argument around `operation`.
    workspace::HistoricalSetupRequest request(const std::string& operation) {
        // The wire text holds just the setup fields. Scope and request id are added around them,
        // as a page would send them, and the whole goes through the command's own reader.
        core::Json value = core::Json::parse(setup::request_text(operation));
        value["scope"] = core::Json{{"ownerId", *scope_input().owner_id},
                                    {"environment", scope_input().environment},
                                    {"workspaceId", kSetupWorkspace},
                                    {"accountEpoch", scope_input().account_epoch}};
        value["requestId"] = kSetupRequestId;
        // Tests that need a bad value change the struct after this step, so that value meets the
        // checks of the command and not those of the reader.
        auto read = workspace::read_historical_setup_request(value);
        EXPECT_TRUE(read) << read.error().message;
        return *read;
    }

    // Waits for the answer, so it suits cases where the backend is free to reply. With the backend
    // held, a test uses harness_.start() and keeps the future.
    HistoricalSetupAnswer run(workspace::HistoricalSetupRequest r, std::string window = "main") {
        return harness_.run(get_historical_setup(std::move(r), std::move(window), services()));
    }
    static core::Json failure(const std::string& code, const char* outcome) {
        return core::Json{{"code", code}, {"outcome", outcome}};
    }
    // Counts since SetUp or the last forget_requests(), whichever came later.
    std::size_t sent() const { return backend_.requests_to("POST", kFunction).size(); }

    // The fixture hands this clock to the registry alone. Moving it both ages finished request ids
    // and runs out the deadline of a request in flight.
    core::FakeClock clock_;
    test::FakeBackend backend_;
    // Built on backend_, so it has to be declared after it.
    sync::testing::ServiceHarness harness_{backend_};
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
};

TEST_F(HistoricalSetupTest, AReadIsSentAsItsCompactBodyAndItsCheckedReplyAnswered) {
    const auto answer = run(request(setup::kAccess));
    ASSERT_TRUE(answer) << answer.error();
    // The comparison is on the written text, so the order of the keys and the revision being a
    // string are checked along with the values.
    EXPECT_EQ(core::write_json(*answer),
              std::string(R"({"schemaVersion":1,"contract":"divuved-historical-setup-v1","ownerId":")") +
                  sync::testing::kUserId + R"(","sessionId":")" + setup::kSession +
                  R"(","sim":"iracing","trackContext":{"trackName":"Spa","trackConfig":"GP"},)"
                  R"("operation":{"kind":"access"},"data":{"revision":{"revision":"1","overflow":false},)"
                  R"("value":{"full":true,"hasOwnedSetup":false}}})");
    const auto requests = backend_.requests_to("POST", kFunction);
    ASSERT_EQ(requests.size(), 1u);
    // The body is the setup text alone: the scope and request id added by request() stay on this
    // side and are not sent.
    EXPECT_EQ(requests[0].body, setup::request_text(setup::kAccess));
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + sync::testing::kToken);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Checks that the header is there without fixing its value.
    EXPECT_TRUE(requests[0].header("apikey"));
}

TEST_F(HistoricalSetupTest, BrokenRepliesAreRefusedAndAWritesRefusalIsUncertain) {
    struct Case {
        const char* name;
        SetupReplyFault fault;
        std::optional<std::string> code;  // none: accepted
    };
    // The largest reply and the one a byte over it pin the size limit from both sides.
    const std::vector<Case> cases{
        {"a charset parameter", SetupReplyFault::charset, std::nullopt},
        {"the largest reply", SetupReplyFault::largest, std::nullopt},
        {"one byte over", SetupReplyFault::oversize, "tooLarge"},
        {"37 levels", SetupReplyFault::too_deep, "tooLarge"},
        // A small plain body under a Content-Encoding header is no reply to read, not one too large.
        {"an encoded reply", SetupReplyFault::gzip_encoded, "invalidData"},
        {"a duplicate key", SetupReplyFault::duplicate_key, "invalidData"},
        {"a text for a number", SetupReplyFault::wrong_type, "invalidData"},
        {"another session", SetupReplyFault::other_session, "invalidData"},
        {"another operation", SetupReplyFault::other_operation, "invalidData"},
        {"an HTML page", SetupReplyFault::html, "invalidData"},
    };
    // Ten faults with four operations make forty runs. The code depends on the fault, the outcome
    // on the operation: a broken reply to a read changed nothing, but retire and abandon had
    // already reached the backend and may have taken effect there.
    for (const Case& c : cases) {
        for (const auto& [operation, outcome] :
             {std::pair{setup::kCandidates, "notApplied"}, std::pair{setup::kReceipt, "notApplied"},
              std::pair{setup::retire(), "uncertain"}, std::pair{setup::abandon(), "uncertain"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + operation.substr(0, 40));
            fresh_registry();
            // Replaces the route set in SetUp with one that answers with this fault.
            test::serve_setup_function(backend_, sync::testing::kUserId, c.fault);
            const auto answer = run(request(operation));
            if (c.code) {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error(), failure(*c.code, outcome));
            } else {
                EXPECT_TRUE(answer) << answer.error();
            }
        }
    }
}

TEST_F(HistoricalSetupTest, TheBackendsRefusalsPassAsTheyCame) {
    struct Case {
        int status;
        std::string body;
        core::Json read;   // the answer to a read
        core::Json write;  // the answer to a write
    };
    // A refusal passes unchanged when it has a known code and exactly the expected keys, in either
    // order; the 422 case shows that even a read then reports "uncertain". Otherwise the answer is
    // "unavailable" with the outcome chosen by the operation. That covers the extra key x, the
    // HTML page, the code operationRetired and a good reply body under status 201.
    const std::vector<Case> cases{
        {409, R"({"code":"conflict","outcome":"notApplied"})", failure("conflict", "notApplied"),
         failure("conflict", "notApplied")},
        {422, R"({"outcome":"uncertain","code":"evaluationConflict"})", failure("evaluationConflict", "uncertain"),
         failure("evaluationConflict", "uncertain")},
        {409, R"({"code":"conflict","outcome":"notApplied","x":1})", failure("unavailable", "notApplied"),
         failure("unavailable", "uncertain")},
        {502, "<html>bad gateway</html>", failure("unavailable", "notApplied"), failure("unavailable", "uncertain")},
        {409, R"({"code":"operationRetired","outcome":"notApplied"})", failure("unavailable", "notApplied"),
         failure("unavailable", "uncertain")},
        {201, test::setup_function_reply(setup::request_text(setup::kAccess), sync::testing::kUserId).body,
         failure("unavailable", "notApplied"), failure("unavailable", "uncertain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        backend_.route("POST", kFunction, test::FakeReply(c.status, c.body));
        fresh_registry();
        EXPECT_EQ(run(request(setup::kAccess)).error(), c.read);
        // The read above used up the request id, so without a new registry the write would be
        // answered "cancelled" and not reach the route.
        fresh_registry();
        EXPECT_EQ(run(request(setup::retire())).error(), c.write);
    }
}

TEST_F(HistoricalSetupTest, RequestsRefusedBeforeTheBackendAreNotApplied) {
    struct Case {
        const char* name;
        // Applied to a request that has already been read, just before it is run.
        std::function<void(workspace::HistoricalSetupRequest&)> change;
        std::string code;
    };
    // The change for the leading zero uses std::get, which throws unless the operation is a
    // Retire, so the loop has to build its requests from setup::retire(). Malformed values give
    // "invalidData"; the raised epoch is well formed but no longer matches the account and gives
    // "scopeChanged".
    const std::vector<Case> cases{
        {"no owner", [](auto& r) { r.scope.owner_id.reset(); }, "invalidData"},
        {"an upper-case request id", [](auto& r) { r.request_id = "3D2C1B0A-9F8E-4D7C-A6B5-4A3B2C1D0E0F"; },
         "invalidData"},
        {"an upper-case session", [](auto& r) { r.wire.session_id = "1E2D3C4B-5A69-4788-9766-554433221100"; },
         "invalidData"},
        {"schema 2", [](auto& r) { r.wire.schema_version = 2; }, "invalidData"},
        {"a revision with a leading zero",
         [](auto& r) { std::get<workspace::setup_operation::Retire>(r.wire.operation).expected_revision = "05"; },
         "invalidData"},
        {"another account's epoch", [](auto& r) { ++r.scope.account_epoch; }, "scopeChanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_registry();
        // A write is the telling choice here: after sending, its failures would be "uncertain", so
        // "notApplied" shows that the command knows nothing left.
        auto r = request(setup::retire());
        c.change(r);
        EXPECT_EQ(run(r).error(), failure(c.code, "notApplied"));
    }
    fresh_registry();
    EXPECT_EQ(run(request(setup::retire()), "overlay").error(), failure("permissionDenied", "notApplied"));
    // Nothing is forgotten in this test, so the zero covers the whole loop as well as the overlay
    // call.
    EXPECT_EQ(sent(), 0u);

    // An argument the command cannot read never reaches it.
    core::Json unknown = core::Json::parse(setup::request_text(setup::kAccess));
    unknown["scope"] = nullptr;
    unknown["requestId"] = kSetupRequestId;
    unknown["extra"] = 1;
    EXPECT_FALSE(workspace::read_historical_setup_request(unknown));
}

TEST_F(HistoricalSetupTest, ARequestIdRunsOnceAndACancelledOneNotAtAll) {
    ASSERT_TRUE(run(request(setup::kAccess)));
    // Finished less than 60 s ago: the same id is refused.
    EXPECT_EQ(run(request(setup::kAccess)).error(), failure("cancelled", "notApplied"));
    // One second past the 60 s for which a finished id is remembered; after that the same id may
    // run again.
    clock_.advance(std::chrono::seconds{61});
    EXPECT_TRUE(run(request(setup::kAccess)));

    // Cancelled before it came: refused without a request, twice over.
    fresh_registry();
    backend_.forget_requests();
    // The second round shows that repeating a cancel for an id that has not arrived also succeeds.
    // The mark it leaves is what refuses the request afterwards.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(harness_.run(admit_scoped_request(harness_.service, index_->identity, registry_, "main",
                                                      kSetupRequestId, scope_input())));
    }
    // A write, but refused before sending, so its outcome is "notApplied" and not "uncertain".
    EXPECT_EQ(run(request(setup::retire())).error(), failure("cancelled", "notApplied"));
    EXPECT_EQ(sent(), 0u);
}

TEST_F(HistoricalSetupTest, ACancelOrAnAccountChangeInFlightIsUncertainOnlyForAWrite) {
    for (const auto& [operation, outcome] :
         {std::pair{setup::kCandidates, "notApplied"}, std::pair{setup::abandon(), "uncertain"}}) {
        SCOPED_TRACE(operation.substr(0, 40));
        fresh_registry();
        backend_.forget_requests();
        // The backend is held before the start so that no reply can overtake the cancel. Waiting
        // for the request then makes sure it has been sent; a cancel that came earlier would give
        // "notApplied" even for abandon.
        backend_.hold();
        auto pending = harness_.start(get_historical_setup(request(operation), "main", services()));
        ASSERT_TRUE(backend_.await_requests(1));
        // Under another scope the cancel is refused and the request runs on.
        auto other = scope_input();
        // One epoch ahead of the live scope, with the right request id: the scope has to match too
        // before a cancel takes hold.
        ++other.account_epoch;
        EXPECT_EQ(harness_.run(admit_scoped_request(harness_.service, index_->identity, registry_, "main",
                                                    kSetupRequestId, other))
                      .error(),
                  HostFailureKind::scope_changed);
        EXPECT_TRUE(harness_.run(admit_scoped_request(harness_.service, index_->identity, registry_, "main",
                                                      kSetupRequestId, scope_input())));
        // Waited for while the backend is still held, which proves that the cancel ends the
        // command without a reply.
        ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
        backend_.release();
        EXPECT_EQ(pending.get().error(), failure("cancelled", outcome));
    }

    fresh_registry();
    backend_.forget_requests();
    backend_.hold();
    // The request is built while the account is signed in; its owner id could not be read after
    // the sign-out below.
    auto signed_out = harness_.start(get_historical_setup(request(setup::retire()), "main", services()));
    ASSERT_TRUE(backend_.await_requests(1));
    // Ends the request with no cancel involved. The code tells the two apart, scopeChanged here
    // and cancelled above, and the write is again uncertain because it had been sent.
    harness_.sign_out();
    ASSERT_EQ(signed_out.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    backend_.release();
    EXPECT_EQ(signed_out.get().error(), failure("scopeChanged", "uncertain"));
}

TEST_F(HistoricalSetupTest, ABackendPastTheDeadlineAnswersDeadline) {
    backend_.hold();
    auto late = harness_.start(get_historical_setup(request(setup::kReceipt), "main", services()));
    ASSERT_TRUE(backend_.await_requests(1));
    // Moved after the request has arrived, so the deadline runs out in flight. The test clock
    // moves by hand, which keeps the result independent of the machine's speed. The receipt is a
    // read, hence "notApplied".
    clock_.advance(std::chrono::seconds{8});
    ASSERT_EQ(late.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    backend_.release();
    EXPECT_EQ(late.get().error(), failure("deadline", "notApplied"));
}

}  // namespace
}  // namespace zv::commands
