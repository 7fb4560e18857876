/*
 * Exercises the two requests behind saving an imported lap: a GET that proves the anchor session
 * row still matches, and a POST that carries either a framed save or a small status or cleanup
 * question. The plain tests call the status, URL, body and frame helpers directly, without a
 * network. The fixture tests run the same helpers inside tasks on a signed-in harness that talks
 * to a fake backend. A reply has to be routed before its request starts, and a test that
 * interrupts a request holds the backend first, waits until the request has arrived, interrupts it
 * and only then releases the reply.
 */
#include "sync/reads/imported_save.hpp"

#include "core/json.hpp"
#include "imported_save_fixture.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/read_transport.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace zv::sync {
namespace {

using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using HostFailure = telemetry::HostFailureKind;

// Each call makes a budget with its own cancel flag. Copies of one budget share that flag, which
// is why a test can keep a const copy, hand another to a task and cancel it later. A negative
// duration gives a deadline that has already passed.
telemetry::ReadBudget imported_save_budget(std::chrono::milliseconds within = std::chrono::seconds{20}) {
    return telemetry::ReadBudget{.cancel = {}, .deadline = std::chrono::steady_clock::now() + within, .clock = nullptr};
}

// The accepted row. It holds exactly the nine columns the anchor query selects, and its values
// agree with the defaults of anchor(), so a test that changes one key knows that key caused the
// failure.
core::Json imported_anchor_row() {
    return core::Json{{"id", testing::kAnchorSession}, {"user_id", kUserId},
                      {"sim", "iracing"},              {"track_name", "Spa"},
                      {"track_config", "Combined"},    {"car_name", "Porsche 911 GT3 R"},
                      {"updated_at", "2024-05-01T10:00:00Z"}, {"archived_at", nullptr},
                      {"deleted_at", nullptr}};
}

std::string imported_anchor_reply(const core::Json& row) { return core::write_json(core::Json::array({row})); }

// Success codes other than 200 are failures here too: 201 and 204 map to unavailable. Neighbouring
// codes can differ in kind: 500 is unavailable, 502 is invalid_data and 504 is deadline.
TEST(ImportedSaveTransport, StatusesMapToOneKind) {
    const std::vector<std::pair<long, HostFailure>> cases = {
        {201, HostFailure::unavailable},     {204, HostFailure::unavailable}, {400, HostFailure::invalid_data},
        {502, HostFailure::invalid_data},    {401, HostFailure::denied},      {403, HostFailure::denied},
        {404, HostFailure::denied},          {408, HostFailure::cancelled},   {409, HostFailure::content_changed},
        {422, HostFailure::content_changed}, {413, HostFailure::too_large},   {504, HostFailure::deadline},
        {500, HostFailure::unavailable},     {429, HostFailure::unavailable}};
    for (const auto& [status, failure] : cases) EXPECT_EQ(imported_save_status_failure(status), failure) << status;
}

TEST(ImportedSaveTransport, EndpointOnlyOnAPlainHttpsBase) {
    EXPECT_EQ(imported_save_endpoint_url("https://api.example.test", kImportedSavePath).value(),
              "https://api.example.test/functions/v1/desktop-imported-lap-save");
    // A port is kept, and a trailing slash on the base does not double the slash that starts the
    // path.
    EXPECT_EQ(imported_save_endpoint_url("https://api.example.test:8443/", kImportedSavePath).value(),
              "https://api.example.test:8443/functions/v1/desktop-imported-lap-save");
    // Each base breaks one rule: wrong scheme, a path, user info with and without a password, a
    // query, a fragment, no host, a port above 65535, and a scheme in capitals, which is refused
    // and not folded to lower case.
    for (const char* base : {"http://api.example.test", "https://api.example.test/v1", "https://user@api.example.test",
                             "https://u:p@api.example.test", "https://api.example.test/?q=1",
                             "https://api.example.test#f", "https://", "https://api.example.test:99999", "HTTPS://x"}) {
        EXPECT_EQ(imported_save_endpoint_url(base, kImportedSavePath).error(), HostFailure::unavailable) << base;
    }
}

TEST(ImportedSaveTransport, JsonBodyHeadersAreCheckedFirst) {
    const auto budget = imported_save_budget();
    // Builds a 200 reply whose default body is valid JSON, so the refusals below can only come
    // from the headers.
    auto response = [](HeaderList headers, std::string body = "[]") {
        HttpResponse r;
        r.status = 200;
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    };
    // The media type is compared without regard to case, and a charset parameter is allowed.
    EXPECT_TRUE(read_imported_save_json_body(response({{"Content-Type", "Application/JSON; charset=utf-8"}}), 16, budget));
    struct Case {
        const char* name;
        HeaderList headers;
    };
    // Header names are compared without regard to case, so the "two" entry is a repeated
    // Content-Type and is refused although both values agree. A Content-Encoding header is refused
    // even when it says identity.
    const std::vector<Case> refused = {
        {"none", {}},
        {"two", {{"Content-Type", "application/json"}, {"content-type", "application/json"}}},
        {"byte above 0x7E", {{"Content-Type", "application/json; x=\xC3\xA9"}}},
        {"other type", {{"Content-Type", "text/json"}}},
        {"identity encoding", {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(read_imported_save_json_body(response(c.headers), 16, budget).error(), HostFailure::invalid_data)
            << c.name;
    }
    // 17 bytes against a limit of 16. Seventeen spaces are not a JSON document either, so
    // too_large shows that the size is judged before the content.
    auto oversized = response({{"Content-Type", "application/json"}}, std::string(17, ' '));
    EXPECT_EQ(read_imported_save_json_body(oversized, 16, budget).error(), HostFailure::too_large);
    auto cut = response({{"Content-Type", "application/json"}});
    // The body text is still a complete "[]", but a transfer error outranks it: a reply that was
    // cut off must not be taken for a short valid one.
    cut.body_error = "connection closed";
    EXPECT_EQ(read_imported_save_json_body(cut, 16, budget).error(), HostFailure::unavailable);
    // A separate budget, because a cancelled flag would spoil every later check that used the same
    // one.
    const auto cancelled = imported_save_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read_imported_save_json_body(response({{"Content-Type", "application/json"}}), 16, cancelled).error(),
              HostFailure::cancelled);
}

// Signs in before each test, since the owner scope and the bearer token both come from the
// signed-in account. The helpers fill in matching arguments, so a test states only what it
// changes.
class ImportedSaveNetwork : public ::testing::Test {
protected:
    ImportedSaveNetwork() { harness.sign_in(kToken, kUserId); }

    // Takes the scope of whoever is signed in at the moment of the call. A test that changes the
    // account has to take the scope first if it wants the old one.
    core::OwnerScope scope() {
        return harness.run(current_owner_scope(*harness.service, *core::parse_uuid(testing::kImportWorkspace)));
    }

    // The defaults describe the same car and layout as imported_anchor_row(). The scope is read
    // anew for each call, so this helper cannot show an account change; tests that need one pass a
    // pinned scope themselves.
    std::expected<std::string, HostFailure> anchor(telemetry::ReadBudget budget = imported_save_budget(),
                                               std::optional<std::string> car = "Porsche 911 GT3 R",
                                               std::optional<std::string> config = "Combined") {
        return harness.run(check_imported_save_anchor(harness.service, *core::parse_uuid(testing::kAnchorSession),
                                                      scope(), "Spa", std::move(config), std::move(car),
                                                      std::move(budget)));
    }

    // Copies the environment out of the current scope, because a save whose environment differs
    // from its scope is refused before anything is sent.
    telemetry::ImportedSaveUpload upload() { return testing::imported_upload(scope().environment); }

    std::expected<ImportedSaveOutcome, HostFailure> send(ImportedSaveRequestKind kind,
                                                     telemetry::ImportedSaveUpload save) {
        return harness.run(send_imported_save_request(harness.service, scope(), std::move(save), imported_save_budget(), kind));
    }
    std::expected<ImportedSaveOutcome, HostFailure> send(ImportedSaveRequestKind kind) { return send(kind, upload()); }

    // Tests call this again before each request on the same path, so the next request gets the
    // reply routed last.
    void route_anchor(test::FakeReply reply) { backend.route("GET", std::string(kAnchorSessionsPath), std::move(reply)); }
    void route_save(const core::Json& reply) {
        backend.route("POST", std::string(kImportedSavePath), test::FakeReply(200, core::write_json(reply)));
    }

    // Declared before the harness, which is built from it and is destroyed first.
    test::FakeBackend backend;
    ServiceHarness harness{backend};
};

TEST_F(ImportedSaveNetwork, AnchorGivesTheCanonicalRevision) {
    route_anchor(test::FakeReply(200, imported_anchor_reply(imported_anchor_row())));
    auto revision = anchor();
    ASSERT_TRUE(revision) << telemetry::host_failure_text(revision.error());
    // The revision is rewritten to one fixed form with six fraction digits, so "10:00:00Z" comes
    // back as "10:00:00.000000Z".
    EXPECT_EQ(*revision, "2024-05-01T10:00:00.000000Z");

    const auto seen = backend.requests_to("GET", std::string(kAnchorSessionsPath));
    ASSERT_EQ(seen.size(), 1U);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
    // The whole query is compared, so the column order and the escaped commas count as well. With
    // limit=2 a second matching row can show up and be refused; limit=1 would hide it.
    EXPECT_EQ(seen[0].query, std::string("select=id%2Cuser_id%2Csim%2Ctrack_name%2Ctrack_config%2Ccar_name%2C"
                                         "updated_at%2Carchived_at%2Cdeleted_at&id=eq.") +
                                 testing::kAnchorSession + "&user_id=eq." + kUserId + "&limit=2");
}

// The failures fall into groups: denied when there is not exactly one row, content_changed when a
// well-formed row no longer matches what was expected, invalid_data when the reply has the wrong
// shape or an unusable timestamp, and too_large when it is nested too deeply.
TEST_F(ImportedSaveNetwork, AnchorRepliesThatDoNotProveTheSession) {
    struct Case {
        const char* name;
        std::function<std::string()> body;
        HostFailure failure;
    };
    // Returns a builder that makes a fresh row and overwrites one key, or adds it, as "extra"
    // does. It keeps the key as a bare pointer, so pass string literals.
    auto with = [](const char* key, core::Json value) {
        return [key, value] {
            auto row = imported_anchor_row();
            row[key] = value;
            return imported_anchor_reply(row);
        };
    };
    // The timestamp entries are valid times that are still refused: +02:00 is not converted to
    // UTC, and the nanosecond entry ends in 789, which six digits cannot hold.
    const std::vector<Case> cases = {
        {"no row", [] { return std::string("[]"); }, HostFailure::denied},
        {"two rows", [] { return core::write_json(core::Json::array({imported_anchor_row(), imported_anchor_row()})); },
         HostFailure::denied},
        {"other simulator", with("sim", "lmu"), HostFailure::content_changed},
        {"no layout", with("track_config", nullptr), HostFailure::content_changed},
        {"other car", with("car_name", "Ferrari 296 GT3"), HostFailure::content_changed},
        {"archived", with("archived_at", "2024-05-02T00:00:00Z"), HostFailure::content_changed},
        {"another owner", with("user_id", "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b27"), HostFailure::content_changed},
        {"offset two hours", with("updated_at", "2024-05-01T10:00:00+02:00"), HostFailure::invalid_data},
        {"nanoseconds", with("updated_at", "2024-05-01T10:00:00.123456789Z"), HostFailure::invalid_data},
        {"extra key", with("extra", 1), HostFailure::invalid_data},
        {"not an array", [] { return core::write_json(imported_anchor_row()); }, HostFailure::invalid_data},
        {"too deep", [] { return std::string("[[[[[1]]]]]"); }, HostFailure::too_large},
    };
    for (const auto& c : cases) {
        route_anchor(test::FakeReply(200, c.body()));
        EXPECT_EQ(anchor().error(), c.failure) << c.name;
    }
    route_anchor(test::FakeReply(200, imported_anchor_reply(imported_anchor_row())));
    // The row names a car, so leaving out the expected one counts as a mismatch and does not mean
    // "any car".
    EXPECT_EQ(anchor(imported_save_budget(), std::nullopt).error(), HostFailure::content_changed);  // no expected car
    auto zero_offset = imported_anchor_row();
    // Nine digits are accepted here because the last three are zero and nothing is lost, and
    // +00:00 is written as Z: ".123456000+00:00" becomes ".123456Z".
    zero_offset["updated_at"] = "2024-05-01T10:00:00.123456000+00:00";
    route_anchor(test::FakeReply(200, imported_anchor_reply(zero_offset)));
    EXPECT_EQ(anchor().value(), "2024-05-01T10:00:00.123456Z");
}

TEST_F(ImportedSaveNetwork, AnchorReplyBoundsAndStatuses) {
    auto padded = imported_anchor_reply(imported_anchor_row());
    // JSON allows trailing spaces, so padding changes the size and not the meaning. A reply of
    // exactly kMaxAnchorReplyBytes passes, and one more space makes it too_large.
    padded.resize(kMaxAnchorReplyBytes, ' ');
    route_anchor(test::FakeReply(200, padded));
    EXPECT_TRUE(anchor());
    padded.push_back(' ');
    route_anchor(test::FakeReply(200, padded));
    EXPECT_EQ(anchor().error(), HostFailure::too_large);

    // The request itself asks for identity encoding, yet a reply that spells it out is refused, as
    // in the header test above.
    route_anchor(test::FakeReply(200, imported_anchor_reply(imported_anchor_row()), "application/json", {{"Content-Encoding", "identity"}}));
    EXPECT_EQ(anchor().error(), HostFailure::invalid_data);
    for (const auto& [status, failure] : std::vector<std::pair<int, HostFailure>>{
             {201, HostFailure::unavailable}, {408, HostFailure::cancelled}, {422, HostFailure::content_changed},
             {502, HostFailure::invalid_data}}) {
        route_anchor(test::FakeReply(status, "{}"));
        EXPECT_EQ(anchor().error(), failure) << status;
    }
}

// Every refusal here has to come before any bytes are sent, which the empty request list at the
// end confirms.
TEST_F(ImportedSaveNetwork, NothingLeavesWithoutABudgetTokenOrUsableOrigin) {
    auto passed = imported_save_budget(std::chrono::milliseconds{-1});
    EXPECT_EQ(anchor(passed).error(), HostFailure::deadline);
    // The same budget is now both late and cancelled, and cancellation is reported ahead of the
    // passed deadline.
    passed.cancel.cancel();
    EXPECT_EQ(anchor(passed).error(), HostFailure::cancelled);

    // Taken before signing out, so that the call gets a valid scope whose account is gone.
    auto pinned = scope();
    harness.sign_out();
    EXPECT_EQ(harness.run(check_imported_save_anchor(harness.service, *core::parse_uuid(testing::kAnchorSession),
                                                     pinned, "Spa", "Combined", "Porsche 911 GT3 R", imported_save_budget()))
                  .error(),
              HostFailure::scope_changed);

    // One base is plain http and the other has a path. The second one leads to the fake backend,
    // so a request sent in spite of the path would show up in its list.
    for (const std::string& base : {std::string("http://127.0.0.1:1"), backend.origin() + "/base"}) {
        // The base is fixed when a harness is built, so each one needs its own. It gets the
        // backend's CA file so that certificate checking is not what fails.
        ServiceHarness odd(base, "sb_publishable_key", nullptr, backend.ca_file().string());
        odd.sign_in(kToken, kUserId);
        auto odd_scope = odd.run(current_owner_scope(*odd.service, *core::parse_uuid(testing::kImportWorkspace)));
        EXPECT_EQ(odd.run(check_imported_save_anchor(odd.service, *core::parse_uuid(testing::kAnchorSession), odd_scope,
                                                     "Spa", "Combined", "Porsche 911 GT3 R", imported_save_budget()))
                      .error(),
                  HostFailure::unavailable)
            << base;
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ImportedSaveNetwork, AccountSwitchDuringTheAnchorReadWins) {
    route_anchor(test::FakeReply(200, imported_anchor_reply(imported_anchor_row())));
    // Has to come before the start, or the reply could finish the task before the account changes.
    backend.hold();
    auto pending = harness.start(check_imported_save_anchor(harness.service, *core::parse_uuid(testing::kAnchorSession),
                                                            scope(), "Spa", "Combined", "Porsche 911 GT3 R",
                                                            imported_save_budget()));
    ASSERT_TRUE(backend.await_requests(1));
    harness.sign_in(kToken, kUserId);  // the same user again: still another epoch
    // The task has to finish while the reply is still held, which proves that the sign-in ended it
    // and not the answer.
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    backend.release();
    EXPECT_EQ(pending.get().error(), HostFailure::scope_changed);
}

TEST_F(ImportedSaveNetwork, CancelFlagEndsAHeldRequest) {
    route_save(testing::completed_save_reply());
    backend.hold();
    const auto budget = imported_save_budget();
    auto pending = harness.start(
        send_imported_save_request(harness.service, scope(), upload(), budget, ImportedSaveRequestKind::save));
    ASSERT_TRUE(backend.await_requests(1));
    // Reaches the running task through the flag its copy of the budget shares. The request has
    // already arrived by now, so this tests ending a live request and not refusing to start one.
    budget.cancel.cancel();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    backend.release();
    EXPECT_EQ(pending.get().error(), HostFailure::cancelled);
}

// A frame is a four-byte header length, the JSON header and then the raw payload, with nothing
// between them. The header keys stand in alphabetical order without spaces, and the comparison is
// byte for byte.
TEST(ImportedSaveBody, FrameOfHeaderAndPayload) {
    auto save = testing::imported_upload();
    auto frame = build_imported_save_body(save);
    ASSERT_TRUE(frame);
    const std::string header =
        std::string(R"({"anchorSessionId":")") + testing::kAnchorSession +
        R"(","import":{"compressedBytes":64,"compressedSha256":")" + std::string(64, 'c') +
        R"(","decodedBytes":4096,"decodedSha256":")" + std::string(64, 'd') +
        R"(","expectedCar":"Porsche 911 GT3 R","expectedTrackContext":{"trackConfig":"Combined","trackName":"Spa"},)"
        R"("filename":")" + testing::kImportedFileName + R"(","sampleCount":120},"operationId":")" +
        testing::kImportOperation + R"(","schemaVersion":1})";
    // The expected length below sets its two high bytes to zero, which holds only for headers
    // under 65,536 bytes.
    ASSERT_LT(header.size(), 65'536U);
    // The length is big-endian: a header of 300 bytes would give 00 00 01 2C.
    const std::string length{static_cast<char>(0), static_cast<char>(0), static_cast<char>(header.size() >> 8),
                             static_cast<char>(header.size() & 0xFF)};
    EXPECT_EQ(*frame, length + header + save.payload);

    // A missing car or layout is sent as an explicit null and its key stays in the header.
    save.expected_car.reset();
    save.expected_track_config.reset();
    const auto bare = build_imported_save_body(save);
    ASSERT_TRUE(bare);
    EXPECT_NE(bare->find(R"("expectedCar":null,"expectedTrackContext":{"trackConfig":null,"trackName":"Spa"})"),
              std::string::npos);

    // Both ends of the payload range are accepted: 18 passes and 17 does not, kMaxSavePayloadBytes
    // passes and one more does not. A payload that is too short is reported as too_large as well.
    for (const auto& [size, ok] : std::vector<std::pair<std::size_t, bool>>{
             {17, false}, {18, true}, {kMaxSavePayloadBytes, true}, {kMaxSavePayloadBytes + 1, false}}) {
        save.payload.assign(size, 'z');
        auto built = build_imported_save_body(save);
        EXPECT_EQ(built.has_value(), ok) << size;
        if (!ok) {
            EXPECT_EQ(built.error(), HostFailure::too_large) << size;
        }
    }
    // Puts the payload back to an accepted size, so only the long file name in the header can
    // cause the failure.
    save.payload.assign(64, 'z');
    save.file_name = std::string(17'000, 'n');
    EXPECT_EQ(build_imported_save_body(save).error(), HostFailure::too_large);
}

TEST_F(ImportedSaveNetwork, SaveSendsTheFrameAndSettlesOnCompletion) {
    route_save(testing::completed_save_reply());
    auto outcome = send(ImportedSaveRequestKind::save);
    ASSERT_TRUE(outcome) << telemetry::host_failure_text(outcome.error());
    EXPECT_TRUE(std::holds_alternative<SaveReply>(outcome->reply));
    ASSERT_TRUE(outcome->settled);
    // The settled record names the operation and the decoded hash of the upload that was sent,
    // which ties the completion to that save.
    EXPECT_EQ(outcome->settled->operation_id, *core::parse_uuid(testing::kImportOperation));
    EXPECT_EQ(outcome->settled->decoded_sha256, std::string(64, 'd'));

    const auto seen = backend.requests_to("POST", std::string(kImportedSavePath));
    ASSERT_EQ(seen.size(), 1U);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/vnd.zarnel.imported-lap-save");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // Works because the frame depends on nothing but the upload: building it again from an equal
    // upload gives the same bytes.
    EXPECT_EQ(seen[0].body, build_imported_save_body(upload()).value());
}

// Each save differs from a good one in a single field. A save not yet marked as dispatched is
// denied, while one that belongs to another workspace or environment is scope_changed.
TEST_F(ImportedSaveNetwork, SavesOutsideTheirScopeOrNotDispatchedNeverLeave) {
    auto prepared = upload();
    prepared.state = telemetry::ImportedSaveState::prepared;
    EXPECT_EQ(send(ImportedSaveRequestKind::save, prepared).error(), HostFailure::denied);
    auto other_workspace = upload();
    other_workspace.workspace_id = *core::parse_uuid(testing::kAnchorSession);
    EXPECT_EQ(send(ImportedSaveRequestKind::save, other_workspace).error(), HostFailure::scope_changed);
    auto other_environment = upload();
    other_environment.environment += "x";
    // Sent as a status question, so the scope check is seen to cover follow-ups and not just
    // saves.
    EXPECT_EQ(send(ImportedSaveRequestKind::status, other_environment).error(), HostFailure::scope_changed);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ImportedSaveNetwork, FollowUpOutcomesAndWhichOnesSettle) {
    // A rejected reply carries no receipt but does carry an upload expiry, so the three fields are
    // changed together.
    auto rejected = testing::completed_save_reply();
    rejected["state"] = "rejected";
    rejected["receipt"] = nullptr;
    rejected["uploadAuthorizationExpiresAt"] = "2024-05-01T10:07:00.000000Z";
    struct Case {
        const char* name;
        core::Json reply;
        ImportedSaveRequestKind kind;
        // Empty means the request has to succeed, and only then is the settled column compared.
        std::optional<HostFailure> failure;
        bool settled;
    };
    // The same reply can settle or not depending on the question: a rejection settles after
    // cleanup but not after status. An absent operation settles a status question, while a fenced
    // one leaves cleanup unsettled. Absence is no valid answer to a save.
    const std::vector<Case> cases = {
        {"rejected to status", rejected, ImportedSaveRequestKind::status, std::nullopt, false},
        {"rejected to cleanup", rejected, ImportedSaveRequestKind::cleanup, std::nullopt, true},
        {"completed to status", testing::completed_save_reply(), ImportedSaveRequestKind::status, std::nullopt, true},
        {"fenced to cleanup", testing::absence_reply("fenced"), ImportedSaveRequestKind::cleanup, std::nullopt, false},
        {"absent to status", testing::absence_reply("absent"), ImportedSaveRequestKind::status, std::nullopt, true},
        {"absence to a save", testing::absence_reply("absent"), ImportedSaveRequestKind::save, HostFailure::invalid_data,
         false},
    };
    for (const auto& c : cases) {
        route_save(c.reply);
        auto outcome = send(c.kind);
        if (c.failure) {
            EXPECT_EQ(outcome.error(), *c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(outcome) << c.name << ": " << telemetry::host_failure_text(outcome.error());
        EXPECT_EQ(outcome->settled.has_value(), c.settled) << c.name;
    }
    // The checks below read the first two requests, so the table has to keep a status entry first
    // and a cleanup entry second.
    const auto seen = backend.requests_to("POST", std::string(kImportedSavePath));
    ASSERT_FALSE(seen.empty());
    // Follow-ups are plain JSON with only the operation id, unlike the save, which has its own
    // media type and carries the payload.
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body,
              std::string(R"({"operation":"status","operationId":")") + testing::kImportOperation + R"(","schemaVersion":1})");
    EXPECT_EQ(seen[1].body,
              std::string(R"({"operation":"cleanup","operationId":")") + testing::kImportOperation + R"(","schemaVersion":1})");

    // One byte more than 16 KiB (16,384).
    backend.route("POST", std::string(kImportedSavePath), test::FakeReply(200, std::string(16'385, ' ')));
    EXPECT_EQ(send(ImportedSaveRequestKind::status).error(), HostFailure::too_large);
}

TEST_F(ImportedSaveNetwork, AccountSwitchDuringASaveGivesScopeChanged) {
    route_save(testing::completed_save_reply());
    backend.hold();
    // The scope and the upload are worked out before the task starts, so both belong to the
    // account that is signed out below.
    auto pending = harness.start(
        send_imported_save_request(harness.service, scope(), upload(), imported_save_budget(), ImportedSaveRequestKind::save));
    ASSERT_TRUE(backend.await_requests(1));
    // Signing out ends the request while its reply is held, and the result is scope_changed and
    // not cancelled, so a caller can tell the two apart.
    harness.sign_out();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    backend.release();
    EXPECT_EQ(pending.get().error(), HostFailure::scope_changed);
}

}  // namespace
}  // namespace zv::sync
