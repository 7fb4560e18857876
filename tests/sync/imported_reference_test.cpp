/*
 * Exercises reading of imported reference laps at two levels. The offline tests hand requests,
 * list pages and frames straight to the checking functions, using tables whose cases largely
 * change one thing in an input that is otherwise accepted. The fixture tests send the read through
 * a signed-in service to a fake backend and look at the request it sends, the failure kind chosen
 * for a reply and the effect of account changes. Both levels build their requests through
 * list_request, so the expected track is the same throughout.
 */
#include "sync/reads/imported_reference.hpp"

#include "core/hash.hpp"
#include "core/json.hpp"
#include "imported_save_fixture.hpp"
#include "reference_fixture.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace zv::sync {
namespace {

using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using RefKind = telemetry::HostFailureKind;
using testing::imported_frame_header;
using testing::imported_list_page;
using testing::imported_reference_lap;
using testing::reference_frame;

// Written in lower case because capitals are refused: the request rules test gives the same id in
// upper case and expects a refusal.
constexpr const char* kReferenceRequestId = "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5968";

// The deadline counts from the call, so a budget is made anew for each read instead of being
// shared. The default of 20 seconds keeps time from deciding the result of a test about something
// else.
telemetry::ReadBudget reference_budget(std::chrono::milliseconds within = std::chrono::seconds{20}) {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + within, .clock = nullptr};
}

// Takes the scope from the caller because the offline tests make one up, while the fixture needs
// the one its running service holds. The absent layout is part of the expectation: a page that
// names a layout, such as GP, is refused against this request.
ImportedReferenceRequest list_request(core::OwnerScope scope) {
    return ImportedReferenceRequest{.schema_version = 1,
                                    .scope = std::move(scope),
                                    .request_id = kReferenceRequestId,
                                    .anchor_session_id = testing::kAnchorSession,
                                    .sim = core::SimulatorKind::iracing,
                                    .expected_track_context = {.track_name = "Spa", .track_config = std::nullopt},
                                    .operation = ImportedListOperation{}};
}

// Gives the parsers a full scope with no service behind it. The owner has to be the user the
// fixture pages are made for, since a page for another caller is refused.
ImportedReferenceRequest offline_request() {
    core::OwnerScope scope{.environment = "production:test",
                           .workspace_id = *core::parse_uuid(testing::kImportWorkspace),
                           .account_epoch = 2,
                           .owner_id = core::parse_uuid(kUserId)};
    return list_request(std::move(scope));
}

// Turns the parse result into an optional so that one table can hold both outcomes: nullopt stands
// for an accepted page, a value for the kind of refusal.
std::optional<RefKind> list_failure(const core::Json& page) {
    auto read = parse_imported_reference_list(core::write_json(page), offline_request(), reference_budget());
    if (read) return std::nullopt;
    return read.error();
}

TEST(ImportedReferenceRequestRules, RequestsRefusedBeforeAnyTraffic) {
    // The unchanged request must pass first, so that a refusal in the table can be put down to the
    // change made to it.
    EXPECT_TRUE(validate_imported_reference_request(offline_request()));
    struct Case {
        const char* name;
        std::function<void(ImportedReferenceRequest&)> change;
        bool valid;
    };
    // The track limit is inclusive: 512 bytes pass and 513 do not. An empty layout is allowed
    // where an empty track is not. The NUL case passes the length 3 because a string made from the
    // literal alone would end at the NUL and become a plain "a". A cursor time needs its six-digit
    // fraction and the Z, so the same instant written with +00:00 is refused.
    const std::vector<Case> cases = {
        {"track of 512 bytes", [](auto& r) { r.expected_track_context.track_name = std::string(512, 't'); }, true},
        {"track of 513 bytes", [](auto& r) { r.expected_track_context.track_name = std::string(513, 't'); }, false},
        {"empty track", [](auto& r) { r.expected_track_context.track_name.clear(); }, false},
        {"empty layout", [](auto& r) { r.expected_track_context.track_config = ""; }, true},
        {"layout with NUL", [](auto& r) { r.expected_track_context.track_config = std::string("a\0b", 3); }, false},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, false},
        {"no owner", [](auto& r) { r.scope.owner_id.reset(); }, false},
        {"upper-case request id", [](auto& r) { r.request_id = "8E7D6C5B-4A39-4281-9F0E-1D2C3B4A5968"; }, false},
        {"cursor without fraction",
         [](auto& r) { r.operation = ImportedListOperation{ImportedCursor{"2024-05-01T10:00:00Z", "lap-1"}}; }, false},
        {"cursor with offset",
         [](auto& r) { r.operation = ImportedListOperation{ImportedCursor{"2024-05-01T10:00:00.000000+00:00", "l"}}; },
         false},
        {"valid cursor",
         [](auto& r) { r.operation = ImportedListOperation{ImportedCursor{"2024-05-01T10:00:00.000000Z", "l-1"}}; },
         true},
        {"selected lap id with a dot", [](auto& r) { r.operation = ImportedSelectedOperation{"lap.1"}; }, false},
    };
    for (const auto& c : cases) {
        auto request = offline_request();
        c.change(request);
        EXPECT_EQ(validate_imported_reference_request(request).has_value(), c.valid) << c.name;
    }
}

TEST(ImportedReferenceList, PagesCheckedAgainstTheRequest) {
    // The plain three-lap page is the base of the cases below, so it is shown to pass before they
    // alter it.
    auto full = parse_imported_reference_list(core::write_json(imported_list_page(3)), offline_request(),
                                              reference_budget());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->at("laps").size(), 3U);

    struct Case {
        const char* name;
        std::function<core::Json()> page;
        std::optional<RefKind> failure;
    };
    // Returns a function and not a page, so the page is built when the loop calls it. The change
    // is captured by copy because the parameter no longer exists by then.
    auto changed = [](std::function<void(core::Json&)> change) {
        return [change] {
            auto page = imported_list_page(3);
            change(page);
            return page;
        };
    };
    // Laps must be in strict order of createdAt and then lapId: with equal times, the ids pass in
    // one direction, fail in the other, and fail when the whole pair is repeated. A cursor must
    // name the last lap of the page.
    const std::vector<Case> cases = {
        {"101 laps", [] { return imported_list_page(101); }, RefKind::invalid_data},
        {"100 laps with their cursor",
         changed([](core::Json&) {}),  // replaced below
         std::nullopt},
        {"cursor on an empty page",
         changed([](core::Json& p) {
             p["laps"] = core::Json::array();
             p["nextCursor"] = {{"createdAt", "2024-05-01T10:00:00.000000Z"}, {"lapId", "lap-1"}};
         }),
         RefKind::invalid_data},
        {"cursor not the last lap",
         changed([](core::Json& p) {
             p["nextCursor"] = {{"createdAt", "2024-05-01T10:00:03.000000Z"}, {"lapId", "lap-1003"}};
         }),
         RefKind::invalid_data},
        {"equal pairs",
         changed([](core::Json& p) { p["laps"][1] = p["laps"][0]; }), RefKind::invalid_data},
        {"same time, lap ids ascending",
         changed([](core::Json& p) {
             // Both edits are needed: the shared time leaves the order to the ids, and the new id
             // then puts the two laps the wrong way round.
             p["laps"][0]["createdAt"] = p["laps"][1]["createdAt"];
             p["laps"][0]["lapId"] = "lap-1000";
         }),
         RefKind::invalid_data},
        {"same time, lap ids descending",
         changed([](core::Json& p) { p["laps"][1]["createdAt"] = p["laps"][0]["createdAt"]; }), std::nullopt},
        {"another caller", changed([](core::Json& p) { p["callerId"] = testing::kAnchorSession; }),
         RefKind::invalid_data},
        {"another track", changed([](core::Json& p) { p["trackName"] = "Monza"; }), RefKind::invalid_data},
        {"a layout", changed([](core::Json& p) { p["trackConfig"] = "GP"; }), RefKind::invalid_data},
        {"another contract", changed([](core::Json& p) { p["contract"] = "divuved-imported-reference-v1"; }),
         RefKind::invalid_data},
        {"extra key", changed([](core::Json& p) { p["extra"] = 1; }), RefKind::invalid_data},
        {"lap of another owner", changed([](core::Json& p) { p["laps"][0]["ownerId"] = testing::kAnchorSession; }),
         RefKind::invalid_data},
        {"negative lap time", changed([](core::Json& p) { p["laps"][0]["storedLapTime"] = -1; }),
         RefKind::invalid_data},
        {"declared evidence", changed([](core::Json& p) { p["laps"][0]["lapTimeEvidence"] = "declared"; }),
         RefKind::invalid_data},
        {"lap missing a key", changed([](core::Json& p) { p["laps"][0].erase("carMismatch"); }),
         RefKind::invalid_data},
    };
    for (const auto& c : cases) {
        core::Json page = c.page();
        // The cursor of this case depends on the last of its 100 laps, so the page is made here
        // and the table entry is a placeholder. The match is by name: if the entry were renamed
        // without this line, the plain three-lap page would be checked instead, and it passes too.
        if (std::string(c.name) == "100 laps with their cursor") {
            page = imported_list_page(100);
            // Copied from the last lap, because a cursor that names a different one is refused.
            // With 101 laps refused above, 100 is the largest page that passes.
            page["nextCursor"] = {{"createdAt", page["laps"].back()["createdAt"]},
                                  {"lapId", page["laps"].back()["lapId"]}};
        }
        EXPECT_EQ(list_failure(page), c.failure) << c.name;
    }

    // Spaces after a JSON text do not change its meaning, so padding a valid page to one byte over
    // the limit leaves its size as the reason for refusal.
    std::string padded = core::write_json(imported_list_page(1));
    padded.resize(kMaxImportedListBytes + 1, ' ');
    EXPECT_EQ(parse_imported_reference_list(padded, offline_request(), reference_budget()).error(), RefKind::too_large);
    // The page parsed with this budget is valid, so the result shows that a budget cancelled
    // before the call stops the parse.
    const auto cancelled = reference_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(parse_imported_reference_list(core::write_json(imported_list_page(1)), offline_request(), cancelled)
                  .error(),
              RefKind::cancelled);
}

TEST(ImportedReferenceFrame, HeaderAndDigestProvedBeforeThePayloadIsUsed) {
    // A frame answers a request for one lap, so the list operation gives way to one that selects
    // lap-1001, the lap the frame must then name.
    auto request = offline_request();
    request.operation = ImportedSelectedOperation{"lap-1001"};
    const std::string payload = R"([{"speed":1,"brake":0,"lapDistPct":0.1}])";
    // The header is made from the payload and carries its digest. Keeping the two apart lets the
    // cases below alter one and leave the other as it was.
    const auto header = core::write_json(imported_frame_header(payload));
    const auto body = reference_frame(header, payload);
    auto checked = check_imported_reference_frame(body, request, reference_budget());
    ASSERT_TRUE(checked) << telemetry::host_failure_text(checked.error());
    EXPECT_EQ(checked->payload, payload);
    EXPECT_EQ(checked->representation, "json");

    // Changes the header and keeps the payload. The frame is built at once, so the table holds
    // finished bytes and not functions as in the list test.
    auto with = [&](std::function<void(core::Json&)> change) {
        auto changed = imported_frame_header(payload);
        change(changed);
        return reference_frame(core::write_json(changed), payload);
    };
    struct Case {
        const char* name;
        std::string body;
        RefKind failure;
    };
    // A header of length 0 gives too_large, while bytes that end before the header does give
    // invalid_data. The space added to the payload leaves valid JSON that no longer matches the
    // header, hence content_changed. The nested header is just 34 bytes long, so it is refused for
    // its depth and not its size.
    const std::vector<Case> cases = {
        {"header length 0", reference_frame("", payload), RefKind::too_large},
        {"three bytes", std::string(3, '\0'), RefKind::invalid_data},
        {"stops inside the header", reference_frame(header, "").substr(0, 20), RefKind::invalid_data},
        {"payload changed", reference_frame(header, payload + " "), RefKind::content_changed},
        {"upper-case digest",
         with([&](core::Json& h) {
             auto text = h["sourceSha256"].get<std::string>();
             // Capitals spell the same digest, yet they are refused. The cast to unsigned char is
             // needed because toupper is undefined for negative char values other than EOF.
             for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             h["sourceSha256"] = text;
         }),
         RefKind::invalid_data},
        {"another lap", with([](core::Json& h) { h["resource"]["lap"]["lapId"] = "lap-9"; }), RefKind::invalid_data},
        {"extra frame key", with([](core::Json& h) { h["extra"] = 1; }), RefKind::invalid_data},
        {"csv representation", with([](core::Json& h) { h["resource"]["representation"] = "csv"; }),
         RefKind::invalid_data},
        {"header 17 deep",
         reference_frame(std::string(17, '[') + std::string(17, ']'), payload), RefKind::too_large},
    };
    for (const auto& c : cases) {
        auto read = check_imported_reference_frame(c.body, request, reference_budget());
        // This is an ASSERT because error() must not be called on a result that holds a value, so
        // an accepted frame has to end the test here.
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.failure) << c.name;
    }
    EXPECT_EQ(check_imported_reference_frame(reference_frame(header, payload), offline_request(), reference_budget())
                  .error(),
              RefKind::invalid_data);  // a frame answers only a selected read
}

// Each test gets its own backend and a freshly signed-in service, so routes and recorded requests
// do not carry over between tests.
class ImportedReferenceRead : public ::testing::Test {
protected:
    ImportedReferenceRead() { harness.sign_in(kToken, kUserId); }

    // The scope is asked from the service at the time of the call, so it belongs to the current
    // sign-in. A request kept across another sign-in goes stale, which the last test relies on.
    ImportedReferenceRequest request() {
        return list_request(
            harness.run(current_owner_scope(*harness.service, *core::parse_uuid(testing::kImportWorkspace))));
    }
    // Builds a new request and runs the fetch to its end. A test that has to act while the fetch
    // is under way uses harness.start instead.
    std::expected<core::Json, RefKind> read() {
        return harness.run(fetch_imported_reference(harness.service, request(), reference_budget()));
    }
    void route(test::FakeReply reply) { backend.route("POST", std::string(kImportedReferencePath), std::move(reply)); }

    // Must stay declared before the harness, which is built on it: members are constructed in this
    // order and destroyed in reverse.
    test::FakeBackend backend;
    ServiceHarness harness{backend};
};

TEST_F(ImportedReferenceRead, ListOfTheAccountsImportedLaps) {
    // Media types ignore case and may carry parameters, so this spelling has to be accepted as
    // JSON.
    route(test::FakeReply(200, core::write_json(imported_list_page(2)), "Application/Json; charset=utf-8"));
    auto page = read();
    ASSERT_TRUE(page) << telemetry::host_failure_text(page.error());
    EXPECT_EQ(page->at("laps").size(), 2U);
    // Shows that the page keeps its keys in the order they were sent. An object sorted by key
    // would put laps before schemaVersion.
    EXPECT_EQ(page->begin().key(), "schemaVersion");

    const auto seen = backend.requests_to("POST", std::string(kImportedReferencePath));
    ASSERT_EQ(seen.size(), 1U);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
    // Compared as text, so key order counts and so do the nulls: an absent layout and an absent
    // cursor are sent as null and not left out. The request id and the owner scope are not part of
    // the body.
    EXPECT_EQ(seen[0].body, std::string(R"({"schemaVersion":1,"anchorSessionId":")") + testing::kAnchorSession +
                                R"(","sim":"iracing","expectedTrackContext":{"trackName":"Spa","trackConfig":null},)"
                                R"("operation":{"kind":"list","cursor":null}})");
}

TEST_F(ImportedReferenceRead, StatusesAndHeadersOfTheReply) {
    const auto body = core::write_json(imported_list_page(1));
    struct Case {
        const char* name;
        test::FakeReply reply;
        RefKind failure;
    };
    // A page that would pass as plain JSON is refused once the headers declare gzip, the read
    // having asked for identity, or another media type. The oversized reply consists of spaces,
    // which is no JSON text, so too_large shows that size is judged before content.
    const std::vector<Case> cases = {
        {"408", test::FakeReply(408, "{}"), RefKind::cancelled},
        {"504", test::FakeReply(504, "{}"), RefKind::deadline},
        {"422", test::FakeReply(422, "{}"), RefKind::unavailable},
        {"409", test::FakeReply(409, "{}"), RefKind::content_changed},
        {"403", test::FakeReply(403, "{}"), RefKind::denied},
        {"gzip encoding", test::FakeReply(200, body, "application/json", {{"Content-Encoding", "gzip"}}),
         RefKind::invalid_data},
        {"other type", test::FakeReply(200, body, "text/plain"), RefKind::invalid_data},
        {"too long", test::FakeReply(200, std::string(kMaxImportedListBytes + 1, ' ')), RefKind::too_large},
    };
    for (const auto& c : cases) {
        route(c.reply);
        EXPECT_EQ(read().error(), c.failure) << c.name;
    }
}

TEST_F(ImportedReferenceRead, SigningOutDuringTheDownloadEndsTheRead) {
    route(test::FakeReply(200, core::write_json(imported_list_page(1))));
    // Holding the reply keeps the fetch waiting while the account signs out. The await_requests
    // call below makes sure the request has gone out first; without it the sign-out could come
    // before the download had begun.
    backend.hold();
    auto pending = harness.start(fetch_imported_reference(harness.service, request(), reference_budget()));
    ASSERT_TRUE(backend.await_requests(1));
    harness.sign_out();
    // The read must end while the reply is still held, which is why release comes after this wait.
    // Releasing earlier would let the reply itself end the read.
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    backend.release();
    EXPECT_EQ(pending.get().error(), RefKind::scope_changed);

    harness.sign_in(kToken, kUserId);
    // The scope is taken under the first of two sign-ins with the same token and user. The second
    // makes it out of date all the same, so an unchanged owner does not keep a scope current.
    auto stale = request();
    harness.sign_in(kToken, kUserId);
    EXPECT_EQ(harness.run(fetch_imported_reference(harness.service, stale, reference_budget())).error(),
              RefKind::scope_changed);
}

}  // namespace
}  // namespace zv::sync
