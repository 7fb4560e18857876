// The calendar and share commands through the historical command frame
// against the stand-in backend: the body each sends, the replies they take
// and the ones they refuse, the backend's refusals, and the outcome every
// failure carries.

#include "commands/historical/historical_actions.hpp"

#include "core/clock.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_action.hpp"
#include "sync/historical/historical_calendar.hpp"
#include "sync/historical/historical_share.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

// These ids are written in lower case, and the tests compare sent bodies and replies with them as
// text. The session id spelled in upper case inside a reply is one of the cases that must be
// refused.
constexpr const char* kActionWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
constexpr const char* kActionRequest = "3d2c1b0a-9f8e-4d7c-a6b5-4a3b2c1d0e0f";
constexpr const char* kActionOperation = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kActionSession = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";

// Holds one signed-in account, one workspace and one operation registry for each test. The request
// builders and the reply builders describe the same session and operation, so an unmodified pair
// is a matching exchange and a test alters one side to provoke a failure.
class HistoricalActionTest : public ::testing::Test {
protected:
    // The sign-in is needed before any request is built, because scope_input() copies the live
    // owner and epoch. The index state carries the same workspace id that scope_input() puts in
    // the scope.
    void SetUp() override {
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{core::parse_uuid(kActionWorkspace)});
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    }

    // Reads the scope at the moment of the call instead of using fixed values, so the epoch
    // matches the current sign-in. A request built before another sign-in therefore keeps the old
    // epoch.
    workspace::PageScopeInput scope_input() {
        const auto live =
            harness_.run(sync::current_owner_scope(*harness_.service, *core::parse_uuid(kActionWorkspace)));
        return {.owner_id = live.owner_id ? std::optional(live.owner_id->to_string()) : std::nullopt,
                .environment = live.environment,
                .workspace_id = kActionWorkspace,
                .account_epoch = live.account_epoch};
    }
    // Hands out whatever registry_ points to at the time of the call. Tests that replace registry_
    // must do so before the command is created, or it runs with the old one.
    HistoricalServices services() { return {.sync = harness_.service, .index = index_, .registry = registry_}; }

    workspace::HistoricalCalendarRequest calendar_request() {
        workspace::HistoricalCalendarRequest r;
        r.schema_version = 1;
        r.scope = scope_input();
        r.request_id = kActionRequest;
        r.operation_id = kActionOperation;
        r.session_id = kActionSession;
        r.sim = core::SimulatorKind::iracing;
        r.expected_track_context = {.track_name = "Spa", .track_config = std::nullopt};
        // The operation goes through the real text reader, and the result is dereferenced
        // unchecked, so this text has to stay valid. Its event and practice type must also agree
        // with the operation and the default link in calendar_reply().
        r.operation =
            *workspace::read_calendar_operation_text(R"({"kind":"link","raceEventId":"r-9","practiceType":"fp2"})");
        return r;
    }
    // Builds a suggestion to a single team. The mode changes nothing else in the request, so the
    // apply, receipt and retire tests differ in that one value.
    workspace::HistoricalShareRequest share_request(workspace::ShareMode mode = workspace::ShareMode::apply) {
        workspace::HistoricalShareRequest r;
        r.schema_version = 1;
        r.scope = scope_input();
        r.request_id = kActionRequest;
        r.mode = mode;
        r.operation_id = kActionOperation;
        r.session_id = kActionSession;
        r.sim = core::SimulatorKind::lmu;
        r.expected_track_context = {.track_name = "Spa", .track_config = "GP"};
        r.operation = {.kind = workspace::ShareKind::suggest, .team_ids = {"team-1"},
                       .visibility = workspace::ShareVisibility::drivers, .is_reference = false, .notes = std::nullopt};
        return r;
    }

    // The reply the backend gives to `calendar_request()`.
    static std::string calendar_reply(const std::string& link = R"({"raceEventId":"r-9","practiceType":"fp2"})",
                                      const std::string& session = kActionSession) {
        // The operation part is fixed while the link and session can be replaced, which lets a
        // test answer the right operation with the wrong result. Key order matters too: the
        // success test compares the written answer with this string byte for byte.
        return std::string(R"({"schemaVersion":1,"contract":"divuved-history-calendar-action-v1","ownerId":")") +
               sync::testing::kUserId + R"(","operationId":")" + kActionOperation + R"(","sessionId":")" + session +
               R"(","sim":"iracing","operation":{"kind":"link","raceEventId":"r-9","practiceType":"fp2"},"link":)" +
               link + R"(,"sourceCurrent":true})";
    }
    // Echoes the values of share_request() and leaves the status open. The mode is not part of the
    // reply, so the same text serves an apply and a receipt.
    static std::string share_reply(const std::string& status = "pending") {
        return std::string(R"({"schemaVersion":1,"contract":"divuved-history-share-action-v1","ownerId":")") +
               sync::testing::kUserId + R"(","operationId":")" + kActionOperation + R"(","sessionId":")" +
               kActionSession +
               R"(","sim":"lmu","operation":{"kind":"suggest","teamIds":["team-1"],"visibility":"drivers",)"
               R"("isReference":false,"notes":null},"status":")" + status + R"(","sourceCurrent":false})";
    }

    // Runs the command to its end before returning, so it does not suit a test that holds the
    // backend. Those tests use harness_.start() and keep the future.
    HistoricalActionReply calendar(workspace::HistoricalCalendarRequest r, std::string window = "main") {
        return harness_.run(mutate_historical_calendar(std::move(r), std::move(window), services()));
    }
    HistoricalActionReply share(workspace::HistoricalShareRequest r) {
        return harness_.run(apply_historical_share(std::move(r), "main", services()));
    }
    // The complete failure value. Comparing against it checks the code and the outcome together,
    // and an additional member in the failure would break the equality.
    static core::Json error(const std::string& code, const char* outcome) {
        return core::Json{{"error", code}, {"outcome", outcome}};
    }
    std::size_t sent(std::string_view path) const { return backend_.requests_to("POST", std::string(path)).size(); }

    // Time moves for the registry when a test advances this clock, so deadlines are reached
    // without real waiting.
    core::FakeClock clock_;
    test::FakeBackend backend_;
    // Must stay declared after backend_, which it is constructed from. Members are initialised in
    // declaration order and destroyed in reverse, so the backend also outlives the harness.
    sync::testing::ServiceHarness harness_{backend_};
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
};

TEST_F(HistoricalActionTest, ALinkIsSentAndItsCheckedReplyAnswered) {
    backend_.route("POST", std::string(sync::kCalendarActionPath), test::FakeReply(200, calendar_reply()));
    const auto answer = calendar(calendar_request());
    ASSERT_TRUE(answer) << answer.error();
    // Compares text, not parsed values, so the answer has to keep the reply's key order as well as
    // its content.
    EXPECT_EQ(core::write_json(*answer), calendar_reply());
    const auto requests = backend_.requests_to("POST", std::string(sync::kCalendarActionPath));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + sync::testing::kToken);
    // The request sets no expected link, and the body still carries the member with both parts
    // null. The scope and request id are not sent; the account travels in the Authorization header
    // checked above.
    EXPECT_EQ(requests[0].body,
              std::string(R"({"schemaVersion":1,"operationId":")") + kActionOperation + R"(","sessionId":")" +
                  kActionSession + R"(","sim":"iracing","expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
                  R"("expectedLink":{"raceEventId":null,"practiceType":null},)"
                  R"("operation":{"kind":"link","raceEventId":"r-9","practiceType":"fp2"}})");
}

// Each refusal here happens after the request has left, when the backend may already have acted on
// it. That is why malformed, oversized and mismatched replies all end as "uncertain" and not as
// "notApplied".
TEST_F(HistoricalActionTest, RepliesThatDoNotAnswerTheRequestAreRefusedAsUncertain) {
    std::string upper = calendar_reply();
    // A UUID's text form is 36 characters long, so the whole session id is swapped for its
    // upper-case spelling. It names the same UUID, yet the reply is refused: ids in this reply are
    // matched by their exact text.
    upper.replace(upper.find(kActionSession), 36, "3A1E5C7D-2B4F-4A6E-8C0D-1F2E3D4C5B6A");
    std::string duplicate = calendar_reply();
    // Position 1 is just after the opening brace. The added member says false and the original,
    // later in the object, says true, so a parser that silently kept one of them would hide the
    // conflict.
    duplicate.insert(1, R"("sourceCurrent":false,)");
    std::string extra = calendar_reply();
    extra.insert(1, R"("extra":0,)");
    // Spaces after the closing brace are legal JSON, so this grows the reply to exactly
    // kMaxActionAnswerBytes without changing its meaning. One more space gives the first refused
    // size, which pins the limit from both sides.
    const std::string padded =
        calendar_reply() + std::string(sync::kMaxActionAnswerBytes - calendar_reply().size(), ' ');
    // Nine arrays inside one another take 18 bytes, so the "tooLarge" expected for them comes from
    // the nesting depth and not from the length.
    const std::string deep = std::string(9, '[') + std::string(9, ']');
    struct Case {
        const char* name;
        test::FakeReply reply;
        // An empty value means the reply must be accepted.
        std::optional<core::Json> failure;
    };
    const std::vector<Case> cases{
        {"the largest answer", test::FakeReply(200, padded), std::nullopt},
        {"one byte over", test::FakeReply(200, padded + " "), error("tooLarge", "uncertain")},
        {"nine levels", test::FakeReply(200, deep), error("tooLarge", "uncertain")},
        {"an extra key", test::FakeReply(200, extra), error("invalidData", "uncertain")},
        {"a duplicate key", test::FakeReply(200, duplicate), error("invalidData", "uncertain")},
        {"an upper-case id", test::FakeReply(200, upper), error("invalidData", "uncertain")},
        {"a null link", test::FakeReply(200, calendar_reply("null")), error("invalidData", "uncertain")},
        {"another link", test::FakeReply(200, calendar_reply(R"({"raceEventId":"r-9","practiceType":"fp1"})")),
         error("invalidData", "uncertain")},
        {"cut short", test::FakeReply(200, calendar_reply().substr(0, 60)), error("invalidData", "uncertain")},
        {"an HTML page", test::FakeReply(200, "<html></html>", "text/html"), error("invalidData", "uncertain")},
        {"a redirect", test::FakeReply(302, "", "text/html", {{"Location", "https://elsewhere.invalid/"}}),
         error("invalidData", "uncertain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same request and operation ids. An empty registry for each keeps a
        // result from depending on what an earlier case left behind.
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
        backend_.route("POST", std::string(sync::kCalendarActionPath), c.reply);
        const auto answer = calendar(calendar_request());
        if (c.failure) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.failure);
        } else {
            EXPECT_TRUE(answer) << answer.error();
        }
    }
}

// A refusal is passed on when its code fits the HTTP status and its body has the expected form.
// Otherwise the backend's claim of "notApplied" is not believed, and the answer becomes
// "unavailable" with "uncertain".
TEST_F(HistoricalActionTest, TheBackendsRefusalsPassOnlyWithTheirStatus) {
    struct Case {
        int status;
        std::string body;
        core::Json failure;
    };
    // The first two rows send the same body: "conflict" is accepted with 409 and replaced with
    // 400. "operationRetired" is not a calendar refusal even with 409, although the share command
    // takes it. An unknown outcome word or an extra member also makes a body unusable.
    const std::vector<Case> cases{
        {409, R"({"error":"conflict","outcome":"notApplied"})", error("conflict", "notApplied")},
        {400, R"({"error":"conflict","outcome":"notApplied"})", error("unavailable", "uncertain")},
        {401, R"({"error":"authRequired","outcome":"notApplied"})", error("authRequired", "notApplied")},
        {401, R"({"error":"denied","outcome":"notApplied"})", error("unavailable", "uncertain")},
        {409, R"({"error":"operationRetired","outcome":"notApplied"})", error("unavailable", "uncertain")},
        {500, R"({"error":"unavailable","outcome":"uncertain"})", error("unavailable", "uncertain")},
        {409, R"({"error":"busy","outcome":"maybe"})", error("unavailable", "uncertain")},
        {504, R"({"error":"deadline","outcome":"uncertain","x":1})", error("unavailable", "uncertain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
        backend_.route("POST", std::string(sync::kCalendarActionPath), test::FakeReply(c.status, c.body));
        const auto answer = calendar(calendar_request());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.failure);
    }
}

// No reply is routed here, because none of these requests may reach the backend. Since nothing was
// sent, the outcome can be stated with certainty as "notApplied".
TEST_F(HistoricalActionTest, RequestsRefusedBeforeTheBackendAreNotApplied) {
    struct Case {
        const char* name;
        std::function<void(workspace::HistoricalCalendarRequest&)> change;
        std::string code;
    };
    // The first four edits make the request itself unacceptable. The last leaves it well formed
    // but one epoch ahead of the live account, which is reported as "scopeChanged" instead of
    // "invalidData".
    const std::vector<Case> cases{
        {"no owner", [](auto& r) { r.scope.owner_id.reset(); }, "invalidData"},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, "invalidData"},
        {"an upper-case operation", [](auto& r) { r.operation_id = "1A2B3C4D-5E6F-4A0B-9C1D-2E3F4A5B6C7D"; },
         "invalidData"},
        {"a track name of 513 bytes", [](auto& r) { r.expected_track_context.track_name.assign(513, 't'); },
         "invalidData"},
        {"another account's epoch", [](auto& r) { ++r.scope.account_epoch; }, "scopeChanged"},
    };
    for (const Case& c : cases) {
        // A new request for each case, so one edit does not carry over into the next.
        auto request = calendar_request();
        c.change(request);
        const auto answer = calendar(request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), error(c.code, "notApplied")) << c.name;
    }
    // The request is valid and only the window differs, so the refusal comes from the window
    // label.
    EXPECT_EQ(calendar(calendar_request(), "overlay").error(), error("permissionDenied", "notApplied"));
    EXPECT_EQ(sent(sync::kCalendarActionPath), 0u);
}

TEST_F(HistoricalActionTest, AnAccountSwitchAfterSendingIsUncertain) {
    backend_.route("POST", std::string(sync::kCalendarActionPath), test::FakeReply(200, calendar_reply()));
    backend_.hold();
    auto pending = harness_.start(mutate_historical_calendar(calendar_request(), "main", services()));
    // Waiting for the request to arrive fixes the order of events. If the sign-in came first, the
    // old epoch would be refused before sending and the outcome would be "notApplied".
    ASSERT_TRUE(backend_.await_requests(1));
    // Signing in again with the same token and user is enough to count as a switch; the user id
    // need not change.
    harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
    // The reply is still held at this point, so the command has to end because of the switch and
    // not because the backend answered.
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    backend_.release();
    const auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error("scopeChanged", "uncertain"));
}

TEST_F(HistoricalActionTest, ABackendPastTheDeadlineIsUncertainAndAReceiptsGuardsAreNot) {
    backend_.route("POST", std::string(sync::kCalendarActionPath), test::FakeReply(200, calendar_reply()));
    backend_.hold();
    auto late = harness_.start(mutate_historical_calendar(calendar_request(), "main", services()));
    ASSERT_TRUE(backend_.await_requests(1));
    // Eight seconds on the fake clock reach the command's deadline. The advance comes after the
    // request was seen, so the change may have been made and the outcome is "uncertain".
    clock_.advance(std::chrono::seconds{8});
    ASSERT_EQ(late.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(late.get().error(), error("deadline", "uncertain"));
    backend_.release();

    // A receipt never raises the mark: the frame's own deadline is not applied.
    backend_.forget_requests();
    registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    backend_.route("POST", std::string(sync::kShareActionPath), test::FakeReply(200, share_reply()));
    backend_.hold();
    auto receipt =
        harness_.start(apply_historical_share(share_request(workspace::ShareMode::receipt), "main", services()));
    ASSERT_TRUE(backend_.await_requests(1));
    clock_.advance(std::chrono::seconds{8});
    ASSERT_EQ(receipt.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    // The same delay after sending gives "notApplied" here, because asking for a receipt does not
    // itself change the share.
    EXPECT_EQ(receipt.get().error(), error("deadline", "notApplied"));
    backend_.release();
}

TEST_F(HistoricalActionTest, ASuggestionIsSentWithItsModeAndAnsweredPending) {
    backend_.route("POST", std::string(sync::kShareActionPath), test::FakeReply(200, share_reply()));
    const auto answer = share(share_request());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(core::write_json(*answer), share_reply());
    const auto requests = backend_.requests_to("POST", std::string(sync::kShareActionPath));
    ASSERT_EQ(requests.size(), 1u);
    // The share body wraps the request beside its mode, and its keys are in alphabetical order at
    // each level, unlike the calendar body. The comparison is textual, so a change of order fails
    // it.
    EXPECT_EQ(requests[0].body,
              std::string(R"({"mode":"apply","request":{"expectedTrackContext":{"trackConfig":"GP","trackName":"Spa"},)"
                          R"("operation":{"isReference":false,"kind":"suggest","notes":null,"teamIds":["team-1"],)"
                          R"("visibility":"drivers"},"operationId":")") +
                  kActionOperation + R"(","schemaVersion":1,"sessionId":")" + kActionSession + R"(","sim":"lmu"}})");

    // A suggestion answered as approved does not answer it.
    registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    // The reply differs from the accepted one in its status alone, so the refusal shows that the
    // status is checked against the kind of operation.
    backend_.route("POST", std::string(sync::kShareActionPath), test::FakeReply(200, share_reply("approved")));
    EXPECT_EQ(share(share_request()).error(), error("invalidData", "uncertain"));
}

// The mode decides how a failure after sending is reported. One 409 reply is given to a retire and
// then to a receipt, and the code stays the same while the outcome changes.
TEST_F(HistoricalActionTest, AReceiptsFailuresAreUncertainAndARetiredShareIsItsOwnRefusal) {
    backend_.route("POST", std::string(sync::kShareActionPath),
                   test::FakeReply(409, R"({"error":"operationRetired","outcome":"notApplied"})"));
    EXPECT_EQ(share(share_request(workspace::ShareMode::retire)).error(), error("operationRetired", "notApplied"));
    registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    // The route set above is still in force, so this receipt gets the same refusal. A failed
    // receipt leaves open what became of the operation it asked about, hence "uncertain".
    EXPECT_EQ(share(share_request(workspace::ShareMode::receipt)).error(), error("operationRetired", "uncertain"));
    registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    backend_.route("POST", std::string(sync::kShareActionPath), test::FakeReply(200, "{}", "text/plain"));
    EXPECT_EQ(share(share_request(workspace::ShareMode::receipt)).error(), error("invalidData", "uncertain"));

    // Refused before the backend: not applied, whatever the mode.
    registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    auto two_teams = share_request(workspace::ShareMode::receipt);
    // The request is otherwise the one accepted elsewhere; the second team makes this suggestion
    // invalid.
    two_teams.operation.team_ids.push_back("team-2");
    EXPECT_EQ(share(two_teams).error(), error("invalidData", "notApplied"));
}

}  // namespace
}  // namespace zv::commands
