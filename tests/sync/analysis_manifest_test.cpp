/*
 * Exercises the analysis manifest read from the request through to the catalogue snapshot, with a
 * fake backend giving the replies. The builders make a valid manifest as JSON, a test bends it or
 * passes it as it is, reply() installs it as the answer, and read() runs the read for the
 * signed-in account and returns the snapshot. The tests then check the snapshot's completeness and
 * issue, and often the warning log, because failures come back as values in the snapshot. Some
 * tests hold the backend so that a sign-out or a deadline falls while a request is open. The last
 * test covers the log line for failed metadata reads and needs no backend.
 */
#include "sync/reads/analysis_manifest.hpp"

#include "core/json.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "sync/account/auth.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

namespace zv::sync {
namespace {

using testing::kToken;
using testing::kUserId;
using testing::ServiceHarness;
using telemetry::CatalogueCompleteness;
using telemetry::CatalogueIssue;

constexpr const char* kManifestWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
// manifest_body() sends this as the snapshotId, and a successful read has to hand the same id
// back.
constexpr const char* kManifestSnapshot = "5d3c2b1a-0f9e-4d8c-b7a6-958473625140";

// The n-th id of a made-up family: sessions 1..., laps 2....
std::string manifest_id(char family, int n) {
    // The text is 36 characters plus the terminating null, so 37 is an exact fit as long as n has
    // at most 12 digits. For example, ('2', 1) gives 20000000-0000-4000-8000-000000000001.
    char text[37];
    std::snprintf(text, sizeof text, "%c0000000-0000-4000-8000-%012d", family, n);
    return text;
}

core::Json manifest_session(int n, std::string sim = "iracing") {
    return core::Json{{"id", manifest_id('1', n)}, {"kind", "session"},   {"sim", std::move(sim)},
                      {"tombstoned", false},       {"telemetry", "present"}, {"metadataRevision", "r1"}};
}

// The parent id is built with the same family and number as manifest_session(session), so a lap
// belongs to a listed session only if that number is listed too.
core::Json manifest_lap(int n, int session, std::string sim = "iracing") {
    return core::Json{{"id", manifest_id('2', n)},           {"kind", "lap"},
                      {"parentSessionId", manifest_id('1', session)}, {"sim", std::move(sim)},
                      {"tombstoned", false},                 {"telemetry", "present"},
                      {"metadataRevision", "r1"}};
}

// The counts are passed apart from the entries, so a test can declare totals that differ from what
// is listed.
core::Json manifest_body(core::Json entries, std::uint64_t sessions, std::uint64_t laps, bool complete) {
    return core::Json{{"schemaVersion", 1}, {"ownerId", kUserId},    {"snapshotId", kManifestSnapshot},
                      {"sessionCount", sessions}, {"lapCount", laps}, {"complete", complete},
                      {"entries", std::move(entries)}};
}

// Tests change the entries by index: 0 is the session, 1 and 2 are its laps. The declared counts
// of 1 and 2 match them, so the body is valid until a test alters it.
core::Json small_manifest() {
    return manifest_body(core::Json::array({manifest_session(1), manifest_lap(1, 1), manifest_lap(2, 1)}), 1, 2, true);
}

class AnalysisManifestTest : public ::testing::Test {
protected:
    // Tests start signed in; one that needs the signed-out state calls sign_out() itself.
    AnalysisManifestTest() { harness.sign_in(kToken, kUserId); }

    core::OwnerScope scope() {
        return harness.run(current_owner_scope(*harness.service, *core::parse_uuid(kManifestWorkspace)));
    }

    // A default argument is evaluated at each call, so every read without a deadline of its own
    // gets a fresh 20 seconds. The scope is also taken anew for each read.
    telemetry::CatalogueSnapshot read(core::MonotonicTime deadline = std::chrono::steady_clock::now() +
                                                                              std::chrono::seconds{20}) {
        return harness.run(read_analysis_manifest(deadline, harness.service, scope()));
    }

    // A later call replaces the earlier answer for the same path, which the tests with several
    // reads in a row rely on.
    void reply(int status, std::string body) {
        backend.route("POST", std::string(kAnalysisManifestPath), test::FakeReply(status, std::move(body)));
    }

    // The backend has to be declared before the harness: members are built in this order, and the
    // harness is constructed from the backend.
    test::FakeBackend backend;
    ServiceHarness harness{backend};
};

TEST_F(AnalysisManifestTest, CompleteManifestBecomesCloudSnapshotInReplyOrder) {
    auto body = small_manifest();
    // All three entries change together, because a session whose simulator differs from that of
    // its laps makes the whole body invalid.
    body["entries"][2]["sim"] = "rfactor";
    body["entries"][0]["sim"] = "rfactor";
    body["entries"][1]["sim"] = "rfactor";
    body["entries"][1]["tombstoned"] = true;
    body["entries"][2]["telemetry"] = "absent";
    // The leading spaces check that whitespace ahead of the JSON is tolerated.
    reply(200, "  " + core::write_json(body));

    const auto snapshot = read();
    EXPECT_EQ(snapshot.completeness, CatalogueCompleteness::complete);
    EXPECT_EQ(snapshot.issue, CatalogueIssue::none);
    EXPECT_EQ(snapshot.source, telemetry::CatalogueSource::cloud);
    EXPECT_EQ(snapshot.scope, scope());
    EXPECT_EQ(snapshot.snapshot_id.to_string(), kManifestSnapshot);
    EXPECT_EQ(snapshot.session_count, 1U);
    EXPECT_EQ(snapshot.lap_count, 2U);
    ASSERT_EQ(snapshot.entries.size(), 3U);
    EXPECT_EQ(snapshot.entries[0].kind, telemetry::CatalogueEntryKind::session);
    EXPECT_FALSE(snapshot.entries[0].parent_session_id);
    EXPECT_EQ(snapshot.entries[1].parent_session_id->to_string(), manifest_id('1', 1));
    EXPECT_TRUE(snapshot.entries[1].tombstoned);
    // An unfamiliar simulator name becomes unknown and the entry is kept, whereas an unfamiliar
    // kind or telemetry word rejects the whole manifest.
    EXPECT_EQ(snapshot.entries[2].sim, telemetry::CatalogueSimulator::unknown);
    EXPECT_EQ(snapshot.entries[2].telemetry, telemetry::CatalogueTelemetry::absent);
    // The entries in the reply have no owner key, so the reader has to fill the owner in.
    EXPECT_EQ(snapshot.entries[2].owner->to_string(), kUserId);
    EXPECT_EQ(snapshot.entries[2].metadata_revision, "r1");

    const auto seen = backend.requests_to("POST", std::string(kAnalysisManifestPath));
    ASSERT_EQ(seen.size(), 1U);
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(AnalysisManifestTest, PartialManifestAndTheArrayForm) {
    // 600 sessions are declared but one is listed, while the lap count of 1 is met. Falling short
    // on one of the two counts is enough for a valid partial manifest.
    auto body = manifest_body(core::Json::array({manifest_session(1), manifest_lap(1, 1)}), 600, 1, false);
    core::Json array = core::Json::array();
    // Only the values are copied, in the order items() yields them, so the reader has no key names
    // to go by at the top level. The entries inside stay objects.
    for (const auto& [key, value] : body.items()) array.push_back(value);
    reply(200, core::write_json(array));
    const auto snapshot = read();
    EXPECT_EQ(snapshot.completeness, CatalogueCompleteness::partial);
    EXPECT_EQ(snapshot.issue, CatalogueIssue::truncation);
    EXPECT_EQ(snapshot.entries.size(), 2U);
}

TEST_F(AnalysisManifestTest, LargestCompleteManifestIsAcceptedAndOneLapMoreIsNot) {
    core::Json entries = core::Json::array();
    for (int s = 0; s < 512; ++s) entries.push_back(manifest_session(s));
    // The remainder spreads the laps evenly, 3584 / 512 = 7 for each session, and keeps every
    // parent id within the listed 0 to 511. Together that makes 4096 entries.
    for (int l = 0; l < 3584; ++l) entries.push_back(manifest_lap(l, l % 512));
    reply(200, core::write_json(manifest_body(entries, 512, 3584, true)));
    EXPECT_EQ(read().completeness, CatalogueCompleteness::complete);

    // The entries are the same as before; only the declared lap count goes up by one.
    reply(200, core::write_json(manifest_body(entries, 512, 3585, true)));
    EXPECT_EQ(read().issue, CatalogueIssue::invalid_data);
}

TEST_F(AnalysisManifestTest, BodiesThatBreakTheContractAreInvalid) {
    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
    };
    // Each change breaks one rule of an otherwise valid body. The partial case fails because the
    // entries already meet both counts, 1 and 2, so nothing is left out. In the simulator case the
    // session says lmu while its laps still say iracing.
    const Case cases[] = {
        {"schema version 2", [](core::Json& b) { b["schemaVersion"] = 2; }},
        {"another owner", [](core::Json& b) { b["ownerId"] = manifest_id('3', 1); }},
        {"partial that lists both counts", [](core::Json& b) { b["complete"] = false; }},
        {"complete over the listing limit", [](core::Json& b) { b["lapCount"] = 3585; }},
        {"telemetry word", [](core::Json& b) { b["entries"][1]["telemetry"] = "maybe"; }},
        {"kind word", [](core::Json& b) { b["entries"][1]["kind"] = "stint"; }},
        {"missing metadata revision", [](core::Json& b) { b["entries"][1].erase("metadataRevision"); }},
        {"unknown key", [](core::Json& b) { b["entries"][1]["extra"] = 1; }},
        {"lap of an unlisted session", [](core::Json& b) { b["entries"][1]["parentSessionId"] = manifest_id('1', 9); }},
        {"session simulator differs", [](core::Json& b) { b["entries"][0]["sim"] = "lmu"; }},
        {"control character in a revision", [](core::Json& b) { b["entries"][2]["metadataRevision"] = "r\x01"; }},
        {"repeated id", [](core::Json& b) { b["entries"][2]["id"] = manifest_id('2', 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = small_manifest();
        c.change(body);
        reply(200, core::write_json(body));
        // A new capture for each case keeps the warning of an earlier case from satisfying the
        // check below.
        test::LogCapture log("warn");
        const auto snapshot = read();
        EXPECT_EQ(snapshot.completeness, CatalogueCompleteness::unavailable);
        EXPECT_EQ(snapshot.issue, CatalogueIssue::invalid_data);
        EXPECT_TRUE(snapshot.entries.empty());
        EXPECT_FALSE(snapshot.session_count);
        EXPECT_TRUE(log.contains("Vodeviv analysis manifest read failed phase=decode code=body_invalid http_status=200"))
            << log.text();
    }
}

TEST_F(AnalysisManifestTest, StatusAndBodySizeFailures) {
    test::LogCapture log("warn");
    // 203 is accepted and 300 is refused, so success is not tied to the status 200 alone.
    reply(203, core::write_json(small_manifest()));
    EXPECT_EQ(read().completeness, CatalogueCompleteness::complete);

    reply(300, "{}");
    const auto first = read();
    EXPECT_EQ(first.issue, CatalogueIssue::failed);
    EXPECT_TRUE(log.contains("phase=response code=http_failed http_status=300")) << log.text();

    const std::string json = core::write_json(small_manifest());
    // Padding with spaces leaves the JSON valid, so size alone decides. This body is exactly
    // kMaxManifestBodyBytes long and passes; the next is one byte longer and is turned away in the
    // body phase, before decoding.
    reply(200, std::string(kMaxManifestBodyBytes - json.size(), ' ') + json);
    EXPECT_EQ(read().completeness, CatalogueCompleteness::complete);

    reply(200, std::string(kMaxManifestBodyBytes + 1 - json.size(), ' ') + json);
    const auto second = read();
    EXPECT_EQ(second.issue, CatalogueIssue::invalid_data);
    EXPECT_TRUE(log.contains("phase=body code=body_too_large http_status=200")) << log.text();
    // Failed reads have no id from the server to report, and two of them must still not share one.
    EXPECT_NE(first.snapshot_id, second.snapshot_id);
}

TEST_F(AnalysisManifestTest, NoRequestWithoutTokenOrConfigurationAndNothingLogged) {
    test::LogCapture log("warn");
    harness.sign_out();
    const auto signed_out = read();
    EXPECT_EQ(signed_out.issue, CatalogueIssue::offline);

    ServiceHarness unconfigured(backend.origin(), "", nullptr, backend.ca_file().string());
    // This harness is signed in, so a missing token cannot be what explains the offline result. It
    // points at the same backend, where a stray request would show up.
    unconfigured.sign_in(kToken, kUserId);
    const auto unconfigured_scope =
        unconfigured.run(current_owner_scope(*unconfigured.service, *core::parse_uuid(kManifestWorkspace)));
    const auto snapshot = unconfigured.run(read_analysis_manifest(
        std::chrono::steady_clock::now() + std::chrono::seconds{20}, unconfigured.service, unconfigured_scope));
    EXPECT_EQ(snapshot.issue, CatalogueIssue::offline);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(log.contains("manifest read failed"));
}

TEST_F(AnalysisManifestTest, AccountChangeDuringTheExchangeEndsWithoutWarning) {
    test::LogCapture log("warn");
    reply(200, core::write_json(small_manifest()));
    backend.hold();
    // Taken once before the sign-out, because the cancelled snapshot has to carry the scope the
    // read began with.
    const auto pinned = scope();
    auto pending = harness.start(read_analysis_manifest(std::chrono::steady_clock::now() + std::chrono::seconds{20},
                                                        harness.service, pinned));
    // The sign-out must wait until the request has arrived. Any earlier and the read could find no
    // token and end as offline instead of cancelled.
    ASSERT_TRUE(backend.await_requests(1));
    harness.sign_out();
    ASSERT_EQ(pending.wait_for(testing::kBoundedWait), std::future_status::ready);
    const auto snapshot = pending.get();
    // Released only after the result is in, which proves that the read ended without waiting for
    // the reply.
    backend.release();
    EXPECT_EQ(snapshot.issue, CatalogueIssue::cancelled);
    EXPECT_EQ(snapshot.scope, pinned);
    EXPECT_FALSE(log.contains("manifest read failed"));
}

TEST_F(AnalysisManifestTest, CallerDeadlineEndsAHangingRequest) {
    test::LogCapture log("warn");
    reply(200, core::write_json(small_manifest()));
    backend.hold();
    // With the backend held, only the 200 ms limit can end this read.
    const auto snapshot = read(std::chrono::steady_clock::now() + std::chrono::milliseconds{200});
    backend.release();
    EXPECT_EQ(snapshot.issue, CatalogueIssue::deadline);
    EXPECT_FALSE(log.contains("manifest read failed"));
}

TEST(MetadataReadFailureLog, WarnsWithTheSharedTextsUnlessTheReadWasCalledOff) {
    test::LogCapture log("warn");
    log_metadata_read_failure({.has_http_status = true, .http_status = 502, .index = 3,
                               .outcome = telemetry::AnalysisLapFailure::source_unavailable});
    // Without an HTTP status the line has to end right after the code; the newline in the expected
    // text below checks that no status field follows.
    log_metadata_read_failure({.has_http_status = false, .http_status = 0, .index = 8,
                               .outcome = telemetry::AnalysisLapFailure::too_large});
    for (const auto quiet : {telemetry::AnalysisLapFailure::scope_changed, telemetry::AnalysisLapFailure::cancelled,
                             telemetry::AnalysisLapFailure::deadline}) {
        log_metadata_read_failure({.has_http_status = false, .http_status = 0, .index = 0, .outcome = quiet});
    }
    EXPECT_TRUE(log.contains("zarnel_divuved::sync::analysis_lap::detail: Vodeviv analysis metadata read failed "
                             "phase=response code=http_failed http_status=502"))
        << log.text();
    EXPECT_TRUE(log.contains("Vodeviv analysis metadata read failed phase=limits code=json_limits_invalid\n"))
        << log.text();
    // Two warnings for five calls: the three quiet outcomes add nothing.
    EXPECT_EQ(log.count("metadata read failed"), 2U);
}

}  // namespace
}  // namespace zv::sync
