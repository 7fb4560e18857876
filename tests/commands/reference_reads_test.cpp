/*
 * Checks the commands that read reference laps, imported or public, from request to answer against
 * a fake backend. A read takes a request with the scope the front end believes in, is registered
 * under its request id, posts to the backend and checks the returned page or binary frame before
 * answering. The tests follow that path through refusals before any traffic, frames that
 * contradict themselves, and a deadline, a cancellation and an account switch while a reply is
 * held back. Registry and fake clock are shared by the reads of one test, so a further read needs
 * a new request id. The last test covers the strict parsing of the requests alone.
 */
#include "commands/historical/reference_reads.hpp"

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "support/fake_backend.hpp"
#include "sync/account/auth.hpp"
#include "sync/reads/public_reference.hpp"
#include "sync/reference_fixture.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using ReferenceKind = telemetry::HostFailureKind;
using ReferenceAnswer = std::expected<core::Json, ReferenceKind>;

// The default request id. A registry accepts it for one read, so tests that read again replace it
// with an id of their own.
constexpr const char* kReferenceRead = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kSwitchedUser = "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d";
// Three samples of an imported lap, stored as JSON.
const std::string kImportedSamples =
    R"([{"speed":10.5,"brake":0,"lapDistPct":0},{"speed":11,"brake":0.5,"lapDistPct":0.5},{"speed":12,"brake":1,"lapDistPct":1}])";

// The header of the selected lap whose stored samples are `payload`, counted
// as `samples`.
core::Json selected_header(const std::string& payload, int samples = 3) {
    auto header = sync::testing::imported_frame_header(payload);
    // Overwrites the count after the header has been built for the payload, so a test can declare
    // a wrong number while the rest of the header still fits.
    header["resource"]["lap"]["sampleCount"] = samples;
    return header;
}

// Joins the three services a read needs: a signed-in sync service on a fake backend, an index host
// that knows the workspace, and a registry of running operations on a fake clock.
class ReferenceReadsTest : public ::testing::Test {
protected:
    // The registry takes its time from clock_, so a read's budget runs out when a test advances
    // that clock, not while the test is waiting.
    void SetUp() override {
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{workspace_});
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    }

    // The scope the front end holds for the account signed in now.
    workspace::PageScopeInput scope_input() {
        // Taken from the service at the time of the call, so a request built before an account
        // switch keeps the old owner and epoch. That is the situation the scope tests rely on.
        const auto live = harness_.run(sync::current_owner_scope(*harness_.service, *workspace_));
        return workspace::PageScopeInput{.owner_id = live.owner_id ? std::optional(live.owner_id->to_string())
                                                                  : std::nullopt,
                                        .environment = live.environment,
                                        .workspace_id = sync::testing::kImportWorkspace,
                                        .account_epoch = live.account_epoch};
    }

    // A valid request for the first page; tests change one field of it or pass another operation.
    // The track has no configuration here, whereas public_request() names one.
    ImportedReferenceRequest imported(sync::ImportedReferenceOperation operation = sync::ImportedListOperation{}) {
        return ImportedReferenceRequest{.schema_version = 1,
                                        .scope = scope_input(),
                                        .request_id = kReferenceRead,
                                        .anchor_session_id = sync::testing::kAnchorSession,
                                        .sim = core::SimulatorKind::iracing,
                                        .expected_track_context = {.track_name = "Spa", .track_config = std::nullopt},
                                        .operation = std::move(operation)};
    }
    static sync::ImportedReferenceOperation selected() { return sync::ImportedSelectedOperation{"lap-1001"}; }

    PublicReferenceRequest public_request() {
        return PublicReferenceRequest{.schema_version = 1,
                                      .scope = scope_input(),
                                      .request_id = kReferenceRead,
                                      .anchor_session_id = sync::testing::kAnchorSession,
                                      .reference_lap_id = sync::testing::kPublicLap,
                                      .sim = core::SimulatorKind::iracing,
                                      .expected_track_context = {.track_name = "Spa", .track_config = "GP"}};
    }

    // Put together anew for each read, so replacing index_ in the middle of a test takes effect on
    // the next read.
    ReferenceReadServices services() { return {.sync = harness_.service, .index = index_, .registry = registry_}; }

    // Returns while the read is still under way, for tests that act during it; run() waits for the
    // answer. The window label is passed along because the command decides by it who may read.
    std::future<ReferenceAnswer> start(ImportedReferenceRequest request, std::string window = "main") {
        return harness_.start(read_imported_reference(std::move(request), std::move(window), services()));
    }
    ReferenceAnswer run(ImportedReferenceRequest request, std::string window = "main") {
        return harness_.run(read_imported_reference(std::move(request), std::move(window), services()));
    }
    ReferenceAnswer run(PublicReferenceRequest request) {
        return harness_.run(read_public_reference(std::move(request), "main", services()));
    }

    void route_imported(test::FakeReply reply) {
        backend_.route("POST", std::string(sync::kImportedReferencePath), std::move(reply));
    }
    // A selected lap comes as a binary frame with its own media type, unlike the list page, which
    // is plain JSON.
    void route_frame(const std::string& body) {
        route_imported(test::FakeReply(200, body, std::string(sync::kImportedReferenceMediaType)));
    }
    void route_public(const std::string& body) {
        backend_.route("POST", std::string(sync::kPublicReferencePath),
                       test::FakeReply(200, body, std::string(sync::kPublicReferenceMediaType)));
    }
    // Counts what reached the backend on this path, which is how a test shows that a refusal
    // happened before any traffic.
    std::size_t imported_requests() const {
        return backend_.requests_to("POST", std::string(sync::kImportedReferencePath)).size();
    }

    std::optional<core::Uuid> workspace_ = core::parse_uuid(sync::testing::kImportWorkspace);
    // Declared before registry_, which is built on it, so the clock is destroyed after the
    // fixture's own hold on the registry has gone. backend_ stands before harness_ for the same
    // reason.
    core::FakeClock clock_;
    test::FakeBackend backend_;
    sync::testing::ServiceHarness harness_{backend_};
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
};

TEST_F(ReferenceReadsTest, ImportedPageAndSelectedLapReleaseTheirRegistration) {
    route_imported(test::FakeReply(200, core::write_json(sync::testing::imported_list_page(2))));
    auto page = run(imported());
    ASSERT_TRUE(page) << telemetry::host_failure_text(page.error());
    EXPECT_EQ(page->at("laps").size(), 2U);
    EXPECT_EQ(page->at("contract"), "divuved-imported-reference-list-v1");

    // The same request id again once the first read ended is refused.
    EXPECT_EQ(run(imported()).error(), ReferenceKind::cancelled);
    // An ended read must leave nothing registered; a registration left behind would keep counting
    // as active.
    EXPECT_EQ(registry_->active_count(), 0U);

    route_frame(sync::testing::json_reference_frame(selected_header(kImportedSamples), kImportedSamples));
    auto request = imported(selected());
    // kReferenceRead is used up in this registry, so the second successful read needs an id of its
    // own.
    request.request_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6e";
    auto read = run(std::move(request));
    ASSERT_TRUE(read) << telemetry::host_failure_text(read.error());
    std::vector<std::string> keys;
    for (const auto& [key, value] : read->items()) keys.push_back(key);
    // The keys are collected in the order they were written, so this fixes the order as well as
    // the set.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "contract", "resource", "representation",
                                              "decodedSha256", "compressedSha256", "sampleCount", "sourceBytes",
                                              "rawJson"}));
    EXPECT_EQ(read->at("contract"), "divuved-imported-reference-read-v1");
    EXPECT_EQ(read->at("resource").at("lap").at("lapId"), "lap-1001");
    EXPECT_EQ(read->at("representation"), "json");
    // The lap is stored as plain JSON, so there is no compressed form to give a digest of, and the
    // key is present with null.
    EXPECT_EQ(read->at("compressedSha256"), nullptr);
    EXPECT_EQ(read->at("sampleCount"), 3);
    // For an uncompressed lap the source size equals the length of rawJson. The text has to come
    // back byte for byte, since decodedSha256 is the digest of exactly that text.
    EXPECT_EQ(read->at("sourceBytes"), kImportedSamples.size());
    EXPECT_EQ(read->at("rawJson").get<std::string>(), kImportedSamples);
    EXPECT_EQ(read->at("decodedSha256"), core::sha256_hex(kImportedSamples));
    EXPECT_EQ(registry_->active_count(), 0U);
}

// Each frame contradicts itself in one respect, and the kind of failure matters: content that does
// not fit its header is content_changed, a frame or samples that cannot be read are invalid_data,
// and an empty header is too_large.
TEST_F(ReferenceReadsTest, SelectedFramesWhoseDigestsCountsOrLengthsLie) {
    const auto header = core::write_json(selected_header(kImportedSamples));
    std::string lying_length = sync::testing::reference_frame(header, kImportedSamples);
    // The frame opens with the length of its header, highest byte first. Adding 8 to the byte at
    // index 3 makes the header end eight bytes later, inside the samples.
    lying_length[3] = static_cast<char>(lying_length[3] + 8);  // the header runs into the payload
    std::string past_the_end = sync::testing::reference_frame(header, "");
    // One more in the byte at index 2 adds 256 to the length, and with an empty payload there is
    // nothing behind the header to cover it.
    past_the_end[2] = static_cast<char>(past_the_end[2] + 1);  // longer than the body
    struct Case {
        const char* name;
        std::string body;
        ReferenceKind failure;
    };
    // The changed payload merely has a space appended: it still parses to the same three samples,
    // so only the comparison with the header can catch it. In the last case the header is built
    // for "[1]" itself, which leaves the shape of the samples as the reason for invalid_data.
    const std::vector<Case> cases = {
        {"payload changed", sync::testing::reference_frame(header, kImportedSamples + " "),
         ReferenceKind::content_changed},
        {"fewer samples than the lap holds",
         sync::testing::json_reference_frame(selected_header(kImportedSamples, 4), kImportedSamples),
         ReferenceKind::content_changed},
        {"header length into the payload", lying_length, ReferenceKind::invalid_data},
        {"header length past the end", past_the_end, ReferenceKind::invalid_data},
        {"header length 0", sync::testing::reference_frame(std::string(), kImportedSamples),
         ReferenceKind::too_large},
        {"samples that are not samples",
         sync::testing::json_reference_frame(selected_header("[1]"), "[1]"), ReferenceKind::invalid_data},
    };
    int n = 0;
    for (const auto& c : cases) {
        route_frame(c.body);
        auto request = imported(selected());
        // A registry takes a request id once, so each case gets its own. The counter fills the
        // last digit of the UUID, which leaves room for ten cases.
        request.request_id = "9a8b7c6d-5e4f-4a3b-8c2d-00000000000" + std::to_string(n++);
        auto read = run(std::move(request));
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.failure) << c.name;
    }
}

TEST_F(ReferenceReadsTest, RefusedBeforeAnyTraffic) {
    struct Case {
        const char* name;
        // Spoils one field of a request that is otherwise valid, so the expected failure can be
        // put down to that field.
        std::function<void(ImportedReferenceRequest&)> change;
        std::string window;
        ReferenceKind failure;
    };
    // The window case changes nothing in the request, so the label alone causes permission_denied.
    // An epoch one too low is well formed and therefore answers scope_changed, not invalid_data.
    const std::vector<Case> cases = {
        {"overlay window", [](auto&) {}, "overlay", ReferenceKind::permission_denied},
        {"no owner", [](auto& r) { r.scope.owner_id.reset(); }, "main", ReferenceKind::invalid_data},
        {"upper-case workspace", [](auto& r) { r.scope.workspace_id = "0B7F4F0E-5C1A-4B8E-9D3A-2F6E8C1D4A90"; },
         "main", ReferenceKind::invalid_data},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, "main", ReferenceKind::invalid_data},
        {"request id not a UUID", [](auto& r) { r.request_id = "read-1"; }, "main", ReferenceKind::invalid_data},
        {"scope of an earlier sign-in", [](auto& r) { r.scope.account_epoch -= 1; }, "main",
         ReferenceKind::scope_changed},
    };
    for (const auto& c : cases) {
        auto request = imported();
        c.change(request);
        EXPECT_EQ(run(std::move(request), c.window).error(), c.failure) << c.name;
    }
    // An index host without a workspace identity: the request is still in order, and the failure
    // lies with the host.
    index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    auto request = imported();
    request.request_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c00";
    EXPECT_EQ(run(std::move(request)).error(), ReferenceKind::workspace_unavailable);
    // The count covers the whole test, so none of the refusals above let a request out.
    EXPECT_EQ(imported_requests(), 0U);
    EXPECT_EQ(registry_->active_count(), 0U);
}

TEST_F(ReferenceReadsTest, BudgetRunsOutOrIsCancelledWhileTheReplyIsHeld) {
    route_imported(test::FakeReply(200, core::write_json(sync::testing::imported_list_page(1))));
    // Keeps the reply back, so the read stays in progress while the test acts on it.
    backend_.hold();
    auto pending = start(imported());
    // Waits until the request has arrived; moving the clock earlier could end the read before it
    // was sent and test something else.
    ASSERT_TRUE(backend_.await_requests(1));
    // A second read under the same id is refused while the first runs.
    EXPECT_EQ(run(imported()).error(), ReferenceKind::invalid_data);
    // Moves the fake time past the read's budget in one step, so the deadline is reached without
    // nine seconds of waiting.
    clock_.advance(std::chrono::seconds{9});
    // A bounded wait first, so that a read that does not end fails the test here instead of
    // blocking it in get().
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), ReferenceKind::deadline);

    auto request = imported();
    request.request_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c01";
    // Id and scope are taken out before the request is moved into the read, as cancelling needs
    // both to find the operation.
    const auto id = *core::parse_uuid(request.request_id);
    const auto scope = *workspace::owner_scope_from_input(request.scope);
    auto cancelled = start(std::move(request));
    // The backend's count includes the first read's request, hence 2 for the second.
    ASSERT_TRUE(backend_.await_requests(2));
    ASSERT_TRUE(workspace::cancel_scoped_operation(*registry_, id, scope));
    ASSERT_EQ(cancelled.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    EXPECT_EQ(cancelled.get().error(), ReferenceKind::cancelled);
    // The held replies are let go after both reads have ended, which shows that neither needed its
    // reply in order to finish.
    backend_.release();
}

TEST_F(ReferenceReadsTest, AnAccountSwitchMidReadNeverAnswersWithTheOtherAccountsLaps) {
    // Whatever the backend answers after the switch is the other account's.
    route_imported(test::FakeReply(200, core::write_json(sync::testing::imported_list_page(1, kSwitchedUser))));
    backend_.hold();
    auto pending = start(imported());
    ASSERT_TRUE(backend_.await_requests(1));
    // Signing in as another user while the reply is held makes the scope in the pending request
    // outdated.
    harness_.sign_in(sync::testing::kToken, kSwitchedUser);
    ASSERT_EQ(pending.wait_for(sync::testing::kBoundedWait), std::future_status::ready);
    // The read ends with the reply still held, so the switch itself stops it and the prepared page
    // of the other account plays no part.
    EXPECT_EQ(pending.get().error(), ReferenceKind::scope_changed);
    backend_.release();
    EXPECT_EQ(registry_->active_count(), 0U);
}

TEST_F(ReferenceReadsTest, PublicLapWithItsGenerationBoundToTheSamples) {
    const auto& text = sync::testing::kDisplayText;
    const std::string payload = sync::testing::gzip_text(text);
    // Binds the header to the compressed payload and to the text inside it, so the read has two
    // forms of the same samples to check.
    const auto header = sync::testing::bound_header(payload, text, true);
    route_public(sync::testing::json_reference_frame(header, payload));
    auto read = run(public_request());
    ASSERT_TRUE(read) << telemetry::host_failure_text(read.error());
    std::vector<std::string> keys;
    for (const auto& [key, value] : read->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "contract", "resource", "representation",
                                              "versionEvidence", "decodedSha256", "compressedSha256", "sampleCount",
                                              "sourceBytes", "rawJson"}));
    EXPECT_EQ(read->at("contract"), "divuved-public-reference-read-v1");
    EXPECT_EQ(read->at("resource"), header.at("resource"));
    // With a compressed lap the two digests differ: one covers the text, the other the bytes as
    // received. sourceBytes counts the received bytes as well, so here it is not the length of
    // rawJson.
    EXPECT_EQ(read->at("representation"), "gzip");
    EXPECT_EQ(read->at("versionEvidence"), "explicitV2");
    EXPECT_EQ(read->at("decodedSha256"), core::sha256_hex(text));
    EXPECT_EQ(read->at("compressedSha256"), core::sha256_hex(payload));
    EXPECT_EQ(read->at("sampleCount"), 2);
    EXPECT_EQ(read->at("sourceBytes"), payload.size());
    EXPECT_EQ(read->at("rawJson").get<std::string>(), text);

    const auto& seen = backend_.requests_to("POST", std::string(sync::kPublicReferencePath));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("Accept"), sync::kPublicReferenceMediaType);
    // Fixes the body to the letter. The scope and the request id are not part of it: they serve
    // the checks on this side and are not sent in the body.
    EXPECT_EQ(seen[0].body, std::string(R"({"schemaVersion":1,"anchorSessionId":")") +
                                sync::testing::kAnchorSession + R"(","referenceLapId":")" +
                                sync::testing::kPublicLap +
                                R"(","sim":"iracing","expectedTrackContext":{"trackName":"Spa","trackConfig":"GP"}})");

    // Samples the generation was not computed on.
    auto other = public_request();
    other.request_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c02";
    // The header is bound to the text plus a space while the payload still unpacks to the text
    // without it. The compressed bytes are unchanged, so the difference shows up after unpacking.
    route_public(sync::testing::json_reference_frame(sync::testing::bound_header(payload, text + " ", true), payload));
    EXPECT_EQ(run(std::move(other)).error(), ReferenceKind::content_changed);
    EXPECT_EQ(registry_->active_count(), 0U);
}

TEST(ReferenceRequestRecords, StrictRequestsOfTheFrontEnd) {
    const core::Json scope{{"ownerId", sync::testing::kUserId},
                           {"environment", "production:test"},
                           {"workspaceId", sync::testing::kImportWorkspace},
                           {"accountEpoch", 2}};
    // Exactly seven keys, each of them required in the form shown. A null trackConfig or cursor is
    // written out, not left away.
    const core::Json base{{"schemaVersion", 1},
                          {"scope", scope},
                          {"requestId", kReferenceRead},
                          {"anchorSessionId", sync::testing::kAnchorSession},
                          {"sim", "lmu"},
                          {"expectedTrackContext", {{"trackName", "Spa"}, {"trackConfig", nullptr}}},
                          {"operation", {{"kind", "list"}, {"cursor", nullptr}}}};
    auto request = read_imported_reference_request(base);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->sim, core::SimulatorKind::lmu);
    // A null cursor asks for the first page and becomes an empty optional.
    EXPECT_FALSE(std::get<sync::ImportedListOperation>(request->operation).cursor);

    auto with_cursor = base;
    // A cursor names the creation time and the lap id together, to mark the place from which a
    // list goes on.
    with_cursor["operation"]["cursor"] = {{"createdAt", "2024-05-01T10:00:00.000000Z"}, {"lapId", "lap-1"}};
    auto paged = read_imported_reference_request(with_cursor);
    ASSERT_TRUE(paged);
    EXPECT_EQ(std::get<sync::ImportedListOperation>(paged->operation).cursor->lap_id, "lap-1");

    auto chosen = base;
    chosen["operation"] = {{"kind", "selected"}, {"lapId", "lap-1"}};
    ASSERT_TRUE(read_imported_reference_request(chosen));

    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
    };
    // Each change breaks one rule of the record: no extra keys, simulator names in their exact
    // spelling, and for each operation just its own fields. Version 256 does not fit into eight
    // bits and would turn into 0 if it were narrowed before being checked.
    const std::vector<Case> refused = {
        {"an eighth key", [](core::Json& r) { r["extra"] = 1; }},
        {"unknown simulator", [](core::Json& r) { r["sim"] = "iRacing"; }},
        {"unknown operation", [](core::Json& r) { r["operation"] = {{"kind", "all"}}; }},
        {"selected with a cursor",
         [](core::Json& r) { r["operation"] = {{"kind", "selected"}, {"lapId", "l"}, {"cursor", nullptr}}; }},
        {"list without its cursor", [](core::Json& r) { r["operation"] = {{"kind", "list"}}; }},
        {"schema version 256", [](core::Json& r) { r["schemaVersion"] = 256; }},
    };
    for (const auto& c : refused) {
        // A fresh copy for each case, so the changes do not add up.
        auto changed = base;
        c.change(changed);
        EXPECT_FALSE(read_imported_reference_request(changed)) << c.name;
    }

    // The public request shares six keys with the imported one and has referenceLapId where that
    // has operation. Adding the operation back makes an extra key, which is refused as strictly as
    // in the imported request.
    auto public_base = base;
    public_base.erase("operation");
    public_base["referenceLapId"] = sync::testing::kPublicLap;
    ASSERT_TRUE(read_public_reference_request(public_base));
    public_base["operation"] = base.at("operation");
    EXPECT_FALSE(read_public_reference_request(public_base));
}

}  // namespace
}  // namespace zv::commands
