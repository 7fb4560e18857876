// The read of one stored lap through the lap host: a lap stored by the
// batch store read back from the database, a cloud lap from the stand-in
// backend, and the replies of every way a read can end.

#include "commands/history/lap_host.hpp"
#include "lap_host_fixture.hpp"

#include "history/persistent_cache_entry.hpp"

#include "history/public_sample_codec.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "core/hash.hpp"
#include "support/fake_backend.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/account/auth.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using history::LapCommandFailure;
using history::LapReplyState;

// The fixture parses this and uses the result without a check, so it has to stay a well-formed
// UUID.
constexpr const char* kHostWorkspace = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";

// Reads through the host while signed out, as the base fixture signs nobody in. Requests take the
// live scope when they are built, so one built before an account change carries the old scope.
class LapHostTest : public testing::LapHostFixture {
protected:
    LapHostTest() : LapHostFixture(kHostWorkspace, "Suzuka") {}

    // The index counts the three laps stored by the fixture, 0 to 2. A larger one throws from
    // at().
    history::LapReadRequest local_request(std::size_t lap = 0) {
        return request_for(stored.session_id, stored.lap_ids.at(lap), "local");
    }
    history::LapReadRequest cloud_request() {
        return request_for(sync::testing::kLapSession, sync::testing::kLapLap, "cloud");
    }

    using ReadOutcome = std::expected<LapReadResult, LapCommandFailure>;
    // Begins a read and returns at once, so that a test can act while it is in progress. Tests
    // that have nothing to do in between use read().
    std::future<ReadOutcome> start(history::LapReadRequest request,
                                   std::optional<telemetry::ReadBudget> caller = std::nullopt,
                                   std::optional<history::HistoryReadMode> mode = std::nullopt) {
        return harness.start(read_divuved_lap(services(), std::move(request), std::move(mode), std::move(caller)));
    }
    ReadOutcome read(history::LapReadRequest request, std::optional<telemetry::ReadBudget> caller = std::nullopt,
                     std::optional<history::HistoryReadMode> mode = std::nullopt) {
        auto pending = start(std::move(request), std::move(caller), std::move(mode));
        return finish(pending);
    }
    // Waits for a bounded time and then takes the outcome, which leaves the future spent. A read
    // that hangs aborts the test program, as there would be no outcome to return and the pending
    // work would still be using the fixture.
    static ReadOutcome finish(std::future<ReadOutcome>& pending) {
        if (pending.wait_for(sync::testing::kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "the lap read did not end";
            std::abort();
        }
        return pending.get();
    }
    // A failed ASSERT leaves this helper but not the test that called it. A test that must not go
    // on without a reply has to assert on the outcome again itself.
    static void expect_reply(const ReadOutcome& outcome, LapReplyState state, const std::string& reason) {
        ASSERT_TRUE(outcome) << history::lap_command_failure_text(outcome.error());
        EXPECT_EQ(outcome->reply.state, state);
        EXPECT_EQ(outcome->reply.reason, reason);
    }

    // Fetches the compressed bytes as they are in the row. The database lock is a temporary and is
    // released when the statement ends, so a read started afterwards is not blocked by it.
    std::vector<std::uint8_t> stored_blob(const std::string& lap) {
        auto blob = database.lock()->query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1",
                                                                            lap);
        if (!blob) throw std::runtime_error(blob.error().text());
        return *blob;
    }
    // Hashes the compressed bytes, so it compares with compressedSha256 and not with the digest of
    // the decoded document.
    std::string stored_blob_digest(const std::string& lap) { return core::sha256_hex(stored_blob(lap)); }
};

TEST_F(LapHostTest, AStoredLapReadsBackWithItsArtifact) {
    const std::string digest = stored_blob_digest(stored.lap_ids[1]);
    auto request = local_request(1);
    // Naming the right digest must let the read through. The next test names a wrong one and gets
    // a conflict.
    request.expected_compressed_sha256 = digest;
    auto outcome = read(request);
    // "uncertain" is not a refusal here: the rows do not say whose lap it is, yet the artifact
    // comes along in full.
    expect_reply(outcome, LapReplyState::uncertain, "ownerUnknown");
    EXPECT_EQ(outcome->reply.owner, history::LapOwnerState::legacy_unknown);
    ASSERT_TRUE(outcome->reply.artifact);
    const history::LapArtifact& artifact = *outcome->reply.artifact;
    EXPECT_EQ(artifact.compressed_sha256, digest);
    EXPECT_EQ(artifact.sample_count, 5u);
    EXPECT_EQ(artifact.signals.speed, history::SignalPresence::present);
    // A local lap has no metadata revision, and so a request that expects one cannot be met by a
    // local read.
    EXPECT_FALSE(outcome->reply.metadata_revision);
    EXPECT_EQ(outcome->record->lap_id.to_string(), stored.lap_ids[1]);
    // A finished read has to give the reader back, or the next one would wait and end as busy.
    EXPECT_FALSE(host->reader.held());

    // The same lap through the command body, which adds the window check and turns the result into
    // JSON.
    auto json = harness.run(get_divuved_analysis_lap_body("main", local_request(1), services()));
    ASSERT_TRUE(json);
    auto parsed = core::parse_strict(*json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("state"), "uncertain");
    EXPECT_EQ(parsed->at("artifact").at("compressedSha256"), digest);
    EXPECT_EQ(parsed->at("selection").at("lapId"), stored.lap_ids[1]);
}

// The steps build on one another's rows. Where two conditions hold at once, the reason given shows
// which of them is checked first.
TEST_F(LapHostTest, StoredRowsThatChangedAreRefusedWithTheirReason) {
    const std::string lap = stored.lap_ids[0];
    auto expecting = local_request(0);
    // Has the length and the letters of a SHA-256 digest, so it passes as a request and fails on
    // comparison with the stored lap.
    expecting.expected_compressed_sha256 = std::string(64, 'a');
    expect_reply(read(expecting), LapReplyState::conflict, "contentChanged");

    // Four bytes are too few for a whole compressed document. The row is found, but its content
    // cannot be decoded.
    sql("UPDATE laps SET telemetry_blob=X'1f8b0800' WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::unavailable, "invalidData");

    // The broken blob is still in place, so the answer "tombstoned" shows that a removed lap is
    // recognised before its content is looked at.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::conflict, "tombstoned");

    // is_synced goes back to 0 as well, since the removal mark would otherwise hide the missing
    // blob.
    sql("UPDATE laps SET telemetry_blob=NULL, is_synced=0 WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::unavailable, "blobMissing");

    // A session of an account is not this signed-out scope's.
    sql("UPDATE sessions SET owner_user_id='" + std::string(sync::testing::kUserId) + "', owner_environment='production'");
    // Lap 1 has kept its good blob through the steps above, so "blobMissing" comes from the change
    // of owner alone. The reply does not tell this scope that another account has the lap.
    auto other = read(local_request(1));
    expect_reply(other, LapReplyState::unavailable, "blobMissing");
    EXPECT_EQ(other->reply.owner, history::LapOwnerState::legacy_unknown);
    EXPECT_FALSE(other->reply.artifact);
}

TEST_F(LapHostTest, CommandFailuresComeBeforeAnyRead) {
    auto overlay = harness.run(get_divuved_analysis_lap_body("overlay", local_request(), services()));
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error(), "permissionDenied");

    auto bad = local_request();
    // The ids are well formed one by one, but a lap cannot be its own session, so the selection as
    // a whole is refused.
    bad.lap_id = bad.session_id;
    EXPECT_EQ(read(bad).error(), LapCommandFailure::invalid_selection);

    auto no_workspace = services();
    // The request still carries the fixture's workspace in its scope. What is missing is the
    // host's own identity.
    no_workspace.workspace = {};
    auto refused = harness.run(read_divuved_lap(no_workspace, local_request(), std::nullopt, std::nullopt));
    EXPECT_EQ(refused.error(), LapCommandFailure::workspace_unavailable);
}

TEST_F(LapHostTest, AnOldAccountEpochIsAConflictBeforeTheSourceRead) {
    harness.sign_out();  // the epoch moves on, the scope stays signed out
    auto request = local_request();
    // The request was built after the sign-out and holds the current epoch, so one less is the
    // epoch before it.
    request.scope.account_epoch -= 1;
    auto outcome = read(request);
    expect_reply(outcome, LapReplyState::conflict, "scopeChanged");
    ASSERT_TRUE(outcome);
    // The echoed scope is the request's, not the live one.
    EXPECT_EQ(outcome->reply.selection.scope.account_epoch, request.scope.account_epoch);
}

TEST_F(LapHostTest, ALocalReadNamingAMetadataRevisionHasNoneToAgreeWith) {
    auto request = local_request();
    // Any value would do, as there is no local revision to compare it with. The read reports a
    // conflict and does not pass over the expectation.
    request.expected_metadata_revision = "rev-7";
    expect_reply(read(request), LapReplyState::conflict, "metadataChanged");
    EXPECT_FALSE(host->reader.held());
}

TEST_F(LapHostTest, ACallerBudgetAlreadyCancelledReadsNothing) {
    // The deadline is 30 s ahead on a clock that stands still, which leaves the cancellation as
    // the one reason to stop.
    telemetry::ReadBudget caller{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    caller.cancel.cancel();
    expect_reply(read(local_request(), caller), LapReplyState::unavailable, "cancelled");
    EXPECT_FALSE(host->reader.held());
}

// The history commands' JSON replies over the stored practice lap (five
// samples at fractions 0 to 0.8, one second apart).
class HistoryCommandTest : public LapHostTest {
protected:
    core::Json trace(const history::LapReadRequest& request, history::HistoryTraceWindow window) {
        return parsed(harness.run(get_divuved_history_trace_body("main", request, window, services())));
    }
    // Gives back the reply as JSON, or null after recording a failure, so that the error word or
    // the unparsed text is in the test output.
    static core::Json parsed(const CommandReply& reply) {
        if (!reply) {
            ADD_FAILURE() << reply.error();
            return core::Json(nullptr);
        }
        auto json = core::parse_strict(*reply);
        if (!json) {
            ADD_FAILURE() << *reply;
            return core::Json(nullptr);
        }
        return std::move(*json);
    }
    core::Json samples_of(std::size_t lap) {
        return parsed(harness.run(get_divuved_history_samples_body("main", local_request(lap), services())));
    }
};

TEST_F(HistoryCommandTest, TheTraceCarriesTheWindowsBlock) {
    // A limit of 2 is below the five stored samples, so this trace has to be thinned.
    const core::Json reply = trace(local_request(1), {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 2});
    EXPECT_EQ(reply.at("descriptor").at("state"), "uncertain") << reply;
    EXPECT_EQ(reply.at("descriptor").at("selection").at("lapId"), stored.lap_ids[1]);
    // A trace reply holds the descriptor and the model. The keys of the other history commands are
    // left out and not set to null.
    EXPECT_FALSE(reply.contains("samples"));
    EXPECT_FALSE(reply.contains("viewer"));
    const core::Json& model = reply.at("model");
    EXPECT_EQ(model.at("blockType"), "corner_trace");
    EXPECT_EQ(model.at("state"), "partial") << model;
    EXPECT_EQ(model.at("refs").at(0).at("lapId"), stored.lap_ids[1]);
    EXPECT_EQ(model.at("refs").at(0).at("compressedSha256"), stored_blob_digest(stored.lap_ids[1]));
    const core::Json& data = model.at("data");
    // The figures describe the whole window and not the thinned trace: five samples make four
    // intervals of one second, 4.0 s in total, though two points are displayed.
    EXPECT_EQ(data.at("sampleCount"), 5);
    EXPECT_EQ(data.at("displayedSamples"), 2);
    EXPECT_EQ(data.at("observedIntervals"), 4);
    EXPECT_EQ(data.at("observedWindowSeconds"), 4.0);
    // The second of the two points is the lap's last sample, so thinning keeps the end of the
    // window.
    EXPECT_EQ(data.at("trace").at(1).at("lapFraction"), 0.8);

    // A window holding one sample.
    const core::Json narrow = trace(local_request(1), {.start_fraction = 0.3, .end_fraction = 0.5, .limit = 8});
    // The samples lie at 0, 0.2, 0.4, 0.6 and 0.8, and just 0.4 falls between 0.3 and 0.5. One
    // sample makes no interval, so the block is unavailable with an empty trace, while the reply
    // itself still succeeds.
    EXPECT_EQ(narrow.at("model").at("state"), "unavailable");
    EXPECT_EQ(narrow.at("model").at("reason"), "distanceNotObserved");
    EXPECT_EQ(narrow.at("model").at("data").at("trace").size(), 0u);
}

TEST_F(HistoryCommandTest, OptionsOutsideTheRulesAndOtherWindowsAreRefused) {
    // Each entry breaks one rule: an empty window, an end past 1, a start below 0, a limit too
    // small, a limit too large, and a start that is not a number. NaN compares false with
    // everything, so a check written as "refuse if below 0 or above 1" would let it through.
    const std::vector<history::HistoryTraceWindow> refused = {
        {.start_fraction = 0.5, .end_fraction = 0.5, .limit = 8},
        {.start_fraction = 0.0, .end_fraction = 1.0000001, .limit = 8},
        {.start_fraction = -0.1, .end_fraction = 0.5, .limit = 8},
        {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 1},
        {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 513},
        {.start_fraction = std::nan(""), .end_fraction = 1.0, .limit = 8},
    };
    for (const auto& window : refused) {
        auto reply = harness.run(get_divuved_history_trace_body("main", local_request(), window, services()));
        EXPECT_EQ(reply.error(), "invalidSelection") << window.start_fraction << " " << window.end_fraction;
    }
    // Another window is refused first, even with options outside the rules.
    EXPECT_EQ(harness.run(get_divuved_history_trace_body("overlay", local_request(), refused[0], services())).error(),
              "permissionDenied");
    EXPECT_EQ(harness.run(get_divuved_history_samples_body("overlay", local_request(), services())).error(),
              "permissionDenied");
    EXPECT_EQ(
        harness.run(get_divuved_history_detail_body("overlay", local_request(), std::nullopt, services())).error(),
        "permissionDenied");
    // 2^53 is the first offset refused as an option. The next test sends 2^53 - 1, which passes
    // this check and fails later against the lap inventory.
    EXPECT_EQ(harness.run(get_divuved_history_detail_body("main", local_request(), std::uint64_t{1} << 53, services()))
                  .error(),
              "invalidSelection");
    // None of the refusals may have taken the reader and kept it.
    EXPECT_FALSE(host->reader.held());
}

TEST_F(HistoryCommandTest, SamplesAndDetailCarryTheStoredDocument) {
    const std::vector<std::uint8_t> blob = stored_blob(stored.lap_ids[2]);
    telemetry::ReadBudget open_budget{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    // Decodes the stored bytes outside the command, which gives the test its own text and digest
    // to hold the reply against.
    auto stored_samples = history::decode_stored_lap_blob(blob, history::kSampleLimits, open_budget);
    ASSERT_TRUE(stored_samples);

    const core::Json samples = samples_of(2);
    EXPECT_EQ(samples.size(), 2u) << samples;  // descriptor and samples only
    const core::Json& document = samples.at("samples");
    EXPECT_EQ(document.at("encoding"), "jsonUtf8");
    // The document travels as a string inside the reply, so its text, digest and byte count can be
    // compared exactly.
    EXPECT_EQ(document.at("decodedJson"), stored_samples->decoded_json);
    EXPECT_EQ(document.at("decodedSha256"), stored_samples->decoded_sha256);
    // Computed from the bytes in the row, so the digest does not depend on the decoder used above.
    EXPECT_EQ(document.at("compressedSha256"), core::sha256_hex(blob));
    EXPECT_EQ(document.at("sampleCount"), 5);
    EXPECT_EQ(document.at("compressedBytes"), blob.size());
    EXPECT_EQ(document.at("decodedBytes"), stored_samples->decoded_json.size());

    // The viewer is the session's lap inventory from the offset on (none: 0).
    for (std::optional<std::uint64_t> offset : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
        // With three stored laps, no offset lists all 3 and offset 1 lists 2, while totalCount
        // stays 3 in both cases.
        const core::Json detail =
            parsed(harness.run(get_divuved_history_detail_body("main", local_request(2), offset, services())));
        // The offset pages the inventory and nothing else: the samples are the same document
        // whichever page is asked for.
        EXPECT_EQ(detail.at("samples"), document);
        const core::Json& viewer = detail.at("viewer");
        EXPECT_EQ(viewer.at("contract"), "divuved-history-detail-v1");
        EXPECT_EQ(viewer.at("lapId"), stored.lap_ids[2]);
        // metadataJson is JSON text inside a JSON string, so it needs a parse of its own.
        const core::Json payload = core::Json::parse(viewer.at("metadataJson").get<std::string>());
        const core::Json& inventory = payload.at("lapInventory");
        EXPECT_EQ(inventory.at("offset"), offset.value_or(0));
        EXPECT_EQ(inventory.at("totalCount"), stored.lap_ids.size());
        EXPECT_EQ(inventory.at("laps").size(), stored.lap_ids.size() - offset.value_or(0));
    }
    // An offset past the session's laps is a read that fails, samples and all.
    const core::Json past = parsed(harness.run(
        get_divuved_history_detail_body("main", local_request(2), std::uint64_t{9007199254740991u}, services())));
    // The offset is within the option rules, so the command answers with a reply and not with
    // "invalidSelection". The failed inventory takes the readable samples down with it.
    EXPECT_EQ(past.at("descriptor").at("reason"), "invalidData");
    EXPECT_EQ(past.at("samples"), nullptr);
    EXPECT_EQ(past.at("viewer"), nullptr);
}

TEST_F(HistoryCommandTest, AnUnreadableLapAnswersWithoutOutputs) {
    sql("UPDATE laps SET telemetry_blob=X'1f8b0800' WHERE id='" + stored.lap_ids[0] + "'");
    // With this blob the three commands share the failure but differ in shape: trace and detail
    // answer null for their outputs, while samples leaves its key out.
    const core::Json traced = trace(local_request(0), {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 2});
    EXPECT_EQ(traced.at("descriptor").at("reason"), "invalidData");
    EXPECT_EQ(traced.at("model"), nullptr);
    EXPECT_EQ(traced.size(), 2u);
    const core::Json samples = samples_of(0);
    // The descriptor is the one key left.
    EXPECT_EQ(samples.size(), 1u);
    const core::Json detail =
        parsed(harness.run(get_divuved_history_detail_body("main", local_request(0), std::nullopt, services())));
    EXPECT_EQ(detail.at("samples"), nullptr);
    EXPECT_EQ(detail.at("viewer"), nullptr);
}

// Adds a signed-in account and a cloud reply for the requested lap. A test that needs another
// answer sets the same route again before it reads.
class CloudLapHostTest : public HistoryCommandTest {
protected:
    CloudLapHostTest() {
        // Signing in comes before any request is built, so cloud_request() carries this account's
        // scope.
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        backend.route("POST", std::string(sync::kAnalysisLapPath), sync::testing::LapReplyParts(blob).reply());
    }
    // Initialised before the constructor's body runs, which builds the reply from it. The tests
    // take their expected digests from the same blob.
    storage::CompressedTelemetryBlob blob = sync::testing::cloud_lap_blob();
};

TEST_F(CloudLapHostTest, AVerifiedCloudLapIsAvailable) {
    auto outcome = read(cloud_request());
    expect_reply(outcome, LapReplyState::available, "none");
    // The account behind a cloud reply is known, so the lap is "available" with a verified owner.
    // The stored lap above could be no more than "uncertain".
    EXPECT_EQ(outcome->reply.owner, history::LapOwnerState::verified);
    EXPECT_EQ(outcome->reply.metadata_revision, "rev-7");
    ASSERT_TRUE(outcome->reply.artifact);
    EXPECT_EQ(outcome->reply.artifact->compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(outcome->reply.artifact->decoded_sha256, blob.decoded_sha256);
    EXPECT_EQ(outcome->reply.artifact->sample_count, 50u);
    EXPECT_EQ(outcome->reply.artifact->signals.flags, history::SignalPresence::absent);
}

TEST_F(CloudLapHostTest, ACloudLapGoesThroughTheAnalysisCache) {
    const std::filesystem::path data = dir.path() / "data";
    // The folder is made before the cache state is created over it, and it lies inside the
    // fixture's temporary directory.
    std::filesystem::create_directories(data);
    host->analysis_cache = history::persistent_cache::make_analysis_cache_state(data);
    // Lists the cache's entry files by name and passes over whatever else is in the folder.
    const auto entries = [&data] {
        std::vector<std::string> names;
        for (const auto& item :
             std::filesystem::directory_iterator(data / std::string(history::persistent_cache::kCacheFolderName))) {
            if (history::persistent_cache::is_entry_file_name(item.path().filename().string())) {
                names.push_back(item.path().filename());
            }
        }
        return names;
    };
    expect_reply(read(cloud_request()), LapReplyState::available, "none");
    // Keeps the names after the first read. The second read must give the same artifact and leave
    // this list as it is, with no second entry for the same lap.
    const auto kept = entries();
    ASSERT_EQ(kept.size(), 1U);
    auto again = read(cloud_request());
    expect_reply(again, LapReplyState::available, "none");
    EXPECT_EQ(again->reply.artifact->compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(again->reply.artifact->sample_count, 50u);
    EXPECT_EQ(entries(), kept);
}

TEST_F(CloudLapHostTest, ACloudLapsTraceRestsOnTheVerifiedLap) {
    // Calls the read itself and not the JSON command, so the typed block and the reference of the
    // lap can be compared.
    auto outcome = read(cloud_request(), std::nullopt,
                        history::HistoryReadMode::trace({.start_fraction = 0.0, .end_fraction = 1.0, .limit = 16}));
    expect_reply(outcome, LapReplyState::available, "none");
    ASSERT_TRUE(outcome->outputs.block);
    const history::HistoryBlock& block = *outcome->outputs.block;
    EXPECT_EQ(block.state, history::HistoryBlockState::partial);
    ASSERT_EQ(block.refs.size(), 1u);
    // The block must point to the very lap this read has verified, digests included, and not to
    // one put together from the request.
    EXPECT_EQ(block.refs[0], *outcome->ref);
    EXPECT_EQ(block.refs[0].source, history::LapSource::cloud);
    EXPECT_EQ(block.refs[0].decoded_sha256, blob.decoded_sha256);
    // The lap has 50 samples and the limit is 16, so the trace is filled up to the limit.
    EXPECT_EQ(std::get<history::HistoryTrace>(block.data).displayed_samples, 16u);

    auto samples = read(cloud_request(), std::nullopt, history::HistoryReadMode::samples());
    ASSERT_TRUE(samples && samples->outputs.samples);
    EXPECT_EQ(samples->outputs.samples->decoded_sha256, blob.decoded_sha256);
    EXPECT_EQ(samples->outputs.samples->sample_count, 50u);
}

TEST_F(CloudLapHostTest, ADetailReadAsksForItsPageAndAnswersTheCloudViewer) {
    sync::testing::LapReplyParts parts(blob);
    // The document in the reply is made for offset 100, the same page that the command asks for
    // below. The refusal test shows what happens when the two differ.
    parts.detail(sync::testing::cloud_detail_frame(sync::testing::cloud_detail_lap(), 100));
    backend.route("POST", std::string(sync::kAnalysisLapPath), parts.reply());
    const core::Json detail =
        parsed(harness.run(get_divuved_history_detail_body("main", cloud_request(), 100, services())));
    EXPECT_EQ(detail.at("descriptor").at("state"), "available") << detail;
    EXPECT_EQ(detail.at("samples").at("decodedSha256"), blob.decoded_sha256);
    const core::Json& viewer = detail.at("viewer");
    ASSERT_TRUE(viewer.is_object()) << detail;
    EXPECT_EQ(viewer.at("lapId"), sync::testing::kLapLap);
    EXPECT_EQ(viewer.at("ownerId"), sync::testing::kUserId);
    const core::Json payload = core::Json::parse(viewer.at("metadataJson").get<std::string>());
    // The viewer gives back the page that was asked for, which ties the answer to the request.
    EXPECT_EQ(payload.at("lapInventory").at("offset"), 100);

    const auto seen = backend.requests_to("POST", std::string(sync::kAnalysisLapPath));
    // One request serves the whole detail read: samples and viewer come from the same reply. It
    // carries the page in its body and the wanted contract in a header.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(core::parse_strict(seen[0].body)->at("inventoryOffset"), 100);
    EXPECT_EQ(seen[0].header("x-divuved-historical-detail-contract"), "divuved-history-detail-v1");
}

TEST_F(CloudLapHostTest, ADetailReplyWithoutItsDocumentOrWithAnotherIsRefused) {
    using sync::testing::cloud_detail_lap;
    using sync::testing::cloud_detail_viewer;
    // Starts from a good viewer and replaces one field, so each case that uses it can fail for
    // that field alone.
    const auto another = [](const char* key, const char* value) {
        core::Json viewer = cloud_detail_viewer(cloud_detail_lap());
        viewer[key] = value;
        return viewer;
    };
    // An empty viewer stands for a reply without the document. With contract false the document is
    // there but the reply does not declare its contract.
    struct Case {
        const char* name;
        std::optional<core::Json> viewer;
        bool contract;
        const char* reason;
    };
    // A missing document or contract means that the backend does not speak this version. A
    // document that is there but belongs to another page, lap, owner or session is wrong data, and
    // gets the other reason.
    const std::vector<Case> cases{
        {"no document", std::nullopt, true, "unsupportedVersion"},
        {"no detail contract", cloud_detail_viewer(cloud_detail_lap()), false, "unsupportedVersion"},
        {"another page", cloud_detail_viewer(cloud_detail_lap(), 100), true, "invalidData"},
        {"another lap", another("lapId", "0f1e2d3c-4b5a-4968-8776-655443322110"), true, "invalidData"},
        {"another owner", another("ownerId", "0f1e2d3c-4b5a-4968-8776-655443322110"), true, "invalidData"},
        {"upper-case session", another("sessionId", "3A1E5C7D-2B4F-4A6E-8C0D-1F2E3D4C5B6A"), true, "invalidData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync::testing::LapReplyParts parts(blob);
        parts.detail(sync::testing::detail_frame_text(c.viewer));
        // Takes off the last extra part of the reply, so it has to come after detail() has been
        // called.
        if (!c.contract) parts.extra.pop_back();
        backend.route("POST", std::string(sync::kAnalysisLapPath), parts.reply());
        const core::Json detail =
            parsed(harness.run(get_divuved_history_detail_body("main", cloud_request(), 0, services())));
        EXPECT_EQ(detail.at("descriptor").at("reason"), c.reason) << detail;
        // The samples in these replies are the good ones, yet they are held back too: a detail
        // read answers with both outputs or with neither.
        EXPECT_EQ(detail.at("samples"), nullptr);
        EXPECT_EQ(detail.at("viewer"), nullptr);
    }
    // The same reply without the document serves a plain lap read.
    sync::testing::LapReplyParts parts(blob);
    // Sends the companion without a viewer document, which the detail read above refuses.
    parts.frame(write_canonical_companion(sync::testing::cloud_lap_companion()));
    backend.route("POST", std::string(sync::kAnalysisLapPath), parts.reply());
    expect_reply(read(cloud_request()), LapReplyState::available, "none");
}

TEST_F(CloudLapHostTest, ALapRemovedInTheCloudIsAConflictWithoutData) {
    // 410 with this body is the backend's word for a removed lap. It becomes a conflict, as for a
    // local lap marked as removed, and not a failed read.
    backend.route("POST", std::string(sync::kAnalysisLapPath), test::FakeReply(410, R"({"error":"tombstoned"})"));
    auto outcome = read(cloud_request());
    expect_reply(outcome, LapReplyState::conflict, "tombstoned");
    // No lap came back, so there is nothing the owner could be verified on, although the account
    // is signed in.
    EXPECT_EQ(outcome->reply.owner, history::LapOwnerState::unknown);
    EXPECT_FALSE(outcome->reply.artifact);
    EXPECT_FALSE(outcome->reply.metadata_revision);
}

TEST_F(CloudLapHostTest, AnAccountSwitchDuringTheReadNeverGivesTheLap) {
    // Keeps the backend from answering, so the account can change while the request is known to be
    // out.
    backend.hold();
    auto pending = start(cloud_request());
    ASSERT_TRUE(backend.await_requests(1));
    // Signs in the same user with the same token. The read must still end as "scopeChanged",
    // because it belongs to the sign-in it started under and not just to the user id.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    // The backend is still held here, so the read ends on the account change itself and does not
    // wait for an answer.
    auto outcome = finish(pending);
    backend.release();
    expect_reply(outcome, LapReplyState::conflict, "scopeChanged");
    EXPECT_FALSE(outcome->reply.artifact);
}

TEST_F(CloudLapHostTest, TheDeadlineEndsTheReadAndASecondReadWaitsBusy) {
    backend.hold();
    // Takes the reader and keeps it while its request is unanswered, which is what the second read
    // has to wait behind.
    auto first = start(cloud_request());
    ASSERT_TRUE(backend.await_requests(1));
    auto second = start(cloud_request());
    // Polls against real time, since the fixture's clock moves only when the test advances it.
    const auto until = std::chrono::steady_clock::now() + sync::testing::kBoundedWait;
    while (host->reader.waiting() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The second read has to be in the queue before the clock jumps, or its wait would be counted
    // from after the jump.
    ASSERT_EQ(host->reader.waiting(), 1u);
    // One jump runs out both waits: the second read's for the reader and the first read's for the
    // backend.
    clock.advance(8s);
    // The second read never began, so it ends as a command failure. The first one did begin, and
    // so it ends with a reply that gives "deadline" as its reason.
    EXPECT_EQ(finish(second).error(), LapCommandFailure::busy);
    auto outcome = finish(first);
    backend.release();
    expect_reply(outcome, LapReplyState::unavailable, "deadline");
    // Running out of time must free the reader just as a normal end does.
    EXPECT_FALSE(host->reader.held());
}

TEST_F(CloudLapHostTest, ACancelledCallerBudgetEndsAHeldRead) {
    backend.hold();
    telemetry::ReadBudget caller{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    // The budget is passed by copy, and the cancel below is made on the test's own. It reaches the
    // read because copies of a budget share their cancel state.
    auto pending = start(cloud_request(), caller);
    ASSERT_TRUE(backend.await_requests(1));
    caller.cancel.cancel();
    auto outcome = finish(pending);
    backend.release();
    // The fake clock has not moved, so neither the caller's 30 s nor the host's own limit can have
    // ended the read.
    expect_reply(outcome, LapReplyState::unavailable, "cancelled");
}

}  // namespace
}  // namespace zv::commands
