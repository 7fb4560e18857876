// The read of one stored lap through the lap host: a lap stored by the
// batch store read back from the database, a cloud lap from the stand-in
// backend, and the replies of every way a read can end.

#include "commands/lap_host.hpp"
#include "lap_host_fixture.hpp"

#include "analysis/persistent_cache_entry.hpp"

#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "support/fake_backend.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/analysis_lap_fetch.hpp"
#include "sync/auth.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using analysis::LapCommandFailure;
using analysis::LapReplyState;

constexpr const char* kHostWorkspace = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";

class LapHostTest : public testing::LapHostFixture {
protected:
    LapHostTest() : LapHostFixture(kHostWorkspace, "Suzuka") {}

    analysis::LapReadRequest local_request(std::size_t lap = 0) {
        return request_for(stored.session_id, stored.lap_ids.at(lap), "local");
    }
    analysis::LapReadRequest cloud_request() {
        return request_for(sync::testing::kLapSession, sync::testing::kLapLap, "cloud");
    }

    using ReadOutcome = std::expected<LapReadResult, LapCommandFailure>;
    std::future<ReadOutcome> start(analysis::LapReadRequest request,
                                   std::optional<telemetry::ReadBudget> caller = std::nullopt,
                                   std::optional<analysis::HistoryReadMode> mode = std::nullopt) {
        return harness.start(read_divuved_lap(services(), std::move(request), std::move(mode), std::move(caller)));
    }
    ReadOutcome read(analysis::LapReadRequest request, std::optional<telemetry::ReadBudget> caller = std::nullopt,
                     std::optional<analysis::HistoryReadMode> mode = std::nullopt) {
        auto pending = start(std::move(request), std::move(caller), std::move(mode));
        return finish(pending);
    }
    static ReadOutcome finish(std::future<ReadOutcome>& pending) {
        if (pending.wait_for(sync::testing::kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "the lap read did not end";
            std::abort();
        }
        return pending.get();
    }
    static void expect_reply(const ReadOutcome& outcome, LapReplyState state, const std::string& reason) {
        ASSERT_TRUE(outcome) << analysis::lap_command_failure_text(outcome.error());
        EXPECT_EQ(outcome->reply.state, state);
        EXPECT_EQ(outcome->reply.reason, reason);
    }

    std::string stored_blob_digest(const std::string& lap) {
        auto blob = database.lock()->query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id=?1",
                                                                            lap);
        if (!blob) throw std::runtime_error(blob.error().text());
        return core::sha256_hex(*blob);
    }
};

TEST_F(LapHostTest, AStoredLapReadsBackWithItsArtifact) {
    const std::string digest = stored_blob_digest(stored.lap_ids[1]);
    auto request = local_request(1);
    request.expected_compressed_sha256 = digest;
    auto outcome = read(request);
    expect_reply(outcome, LapReplyState::uncertain, "ownerUnknown");
    EXPECT_EQ(outcome->reply.owner, analysis::LapOwnerState::legacy_unknown);
    ASSERT_TRUE(outcome->reply.artifact);
    const analysis::LapArtifact& artifact = *outcome->reply.artifact;
    EXPECT_EQ(artifact.compressed_sha256, digest);
    EXPECT_EQ(artifact.sample_count, 5u);
    EXPECT_EQ(artifact.signals.speed, analysis::SignalPresence::present);
    EXPECT_FALSE(outcome->reply.metadata_revision);
    EXPECT_EQ(outcome->record->lap_id.to_string(), stored.lap_ids[1]);
    EXPECT_FALSE(host->reader.held());

    auto json = harness.run(get_divuved_analysis_lap_body("main", local_request(1), services()));
    ASSERT_TRUE(json);
    auto parsed = core::parse_strict(*json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("state"), "uncertain");
    EXPECT_EQ(parsed->at("artifact").at("compressedSha256"), digest);
    EXPECT_EQ(parsed->at("selection").at("lapId"), stored.lap_ids[1]);
}

TEST_F(LapHostTest, StoredRowsThatChangedAreRefusedWithTheirReason) {
    const std::string lap = stored.lap_ids[0];
    auto expecting = local_request(0);
    expecting.expected_compressed_sha256 = std::string(64, 'a');
    expect_reply(read(expecting), LapReplyState::conflict, "contentChanged");

    sql("UPDATE laps SET telemetry_blob=X'1f8b0800' WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::unavailable, "invalidData");

    sql("UPDATE laps SET is_synced=2 WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::conflict, "tombstoned");

    sql("UPDATE laps SET telemetry_blob=NULL, is_synced=0 WHERE id='" + lap + "'");
    expect_reply(read(local_request(0)), LapReplyState::unavailable, "blobMissing");

    // A session of an account is not this signed-out scope's.
    sql("UPDATE sessions SET owner_user_id='" + std::string(sync::testing::kUserId) + "', owner_environment='production'");
    auto other = read(local_request(1));
    expect_reply(other, LapReplyState::unavailable, "blobMissing");
    EXPECT_EQ(other->reply.owner, analysis::LapOwnerState::legacy_unknown);
    EXPECT_FALSE(other->reply.artifact);
}

TEST_F(LapHostTest, CommandFailuresComeBeforeAnyRead) {
    auto overlay = harness.run(get_divuved_analysis_lap_body("overlay", local_request(), services()));
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error(), "permissionDenied");

    auto bad = local_request();
    bad.lap_id = bad.session_id;
    EXPECT_EQ(read(bad).error(), LapCommandFailure::invalid_selection);

    auto no_workspace = services();
    no_workspace.workspace = {};
    auto refused = harness.run(read_divuved_lap(no_workspace, local_request(), std::nullopt, std::nullopt));
    EXPECT_EQ(refused.error(), LapCommandFailure::workspace_unavailable);
}

TEST_F(LapHostTest, AnOldAccountEpochIsAConflictBeforeTheSourceRead) {
    harness.sign_out();  // the epoch moves on, the scope stays signed out
    auto request = local_request();
    request.scope.account_epoch -= 1;
    auto outcome = read(request);
    expect_reply(outcome, LapReplyState::conflict, "scopeChanged");
    ASSERT_TRUE(outcome);
    // The echoed scope is the request's, not the live one.
    EXPECT_EQ(outcome->reply.selection.scope.account_epoch, request.scope.account_epoch);
}

TEST_F(LapHostTest, ACallerBudgetAlreadyCancelledReadsNothing) {
    telemetry::ReadBudget caller{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    caller.cancel.cancel();
    expect_reply(read(local_request(), caller), LapReplyState::unavailable, "cancelled");
    EXPECT_FALSE(host->reader.held());
}

class CloudLapHostTest : public LapHostTest {
protected:
    CloudLapHostTest() {
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        backend.route("POST", std::string(sync::kAnalysisLapPath), sync::testing::LapReplyParts(blob).reply());
    }
    storage::CompressedTelemetryBlob blob = sync::testing::cloud_lap_blob();
};

TEST_F(CloudLapHostTest, AVerifiedCloudLapIsAvailable) {
    auto outcome = read(cloud_request());
    expect_reply(outcome, LapReplyState::available, "none");
    EXPECT_EQ(outcome->reply.owner, analysis::LapOwnerState::verified);
    EXPECT_EQ(outcome->reply.metadata_revision, "rev-7");
    ASSERT_TRUE(outcome->reply.artifact);
    EXPECT_EQ(outcome->reply.artifact->compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(outcome->reply.artifact->decoded_sha256, blob.decoded_sha256);
    EXPECT_EQ(outcome->reply.artifact->sample_count, 50u);
    EXPECT_EQ(outcome->reply.artifact->signals.flags, analysis::SignalPresence::absent);
}

TEST_F(CloudLapHostTest, ACloudLapGoesThroughTheAnalysisCache) {
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directories(data);
    host->analysis_cache = analysis::persistent_cache::make_analysis_cache_state(data);
    const auto entries = [&data] {
        std::vector<std::string> names;
        for (const auto& item :
             std::filesystem::directory_iterator(data / std::string(analysis::persistent_cache::kCacheFolderName))) {
            if (analysis::persistent_cache::is_entry_file_name(item.path().filename().string())) {
                names.push_back(item.path().filename());
            }
        }
        return names;
    };
    expect_reply(read(cloud_request()), LapReplyState::available, "none");
    const auto kept = entries();
    ASSERT_EQ(kept.size(), 1U);
    auto again = read(cloud_request());
    expect_reply(again, LapReplyState::available, "none");
    EXPECT_EQ(again->reply.artifact->compressed_sha256, blob.compressed_sha256);
    EXPECT_EQ(again->reply.artifact->sample_count, 50u);
    EXPECT_EQ(entries(), kept);
}

TEST_F(CloudLapHostTest, ALapRemovedInTheCloudIsAConflictWithoutData) {
    backend.route("POST", std::string(sync::kAnalysisLapPath), test::FakeReply(410, R"({"error":"tombstoned"})"));
    auto outcome = read(cloud_request());
    expect_reply(outcome, LapReplyState::conflict, "tombstoned");
    EXPECT_EQ(outcome->reply.owner, analysis::LapOwnerState::unknown);
    EXPECT_FALSE(outcome->reply.artifact);
    EXPECT_FALSE(outcome->reply.metadata_revision);
}

TEST_F(CloudLapHostTest, AnAccountSwitchDuringTheReadNeverGivesTheLap) {
    backend.hold();
    auto pending = start(cloud_request());
    ASSERT_TRUE(backend.await_requests(1));
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    auto outcome = finish(pending);
    backend.release();
    expect_reply(outcome, LapReplyState::conflict, "scopeChanged");
    EXPECT_FALSE(outcome->reply.artifact);
}

TEST_F(CloudLapHostTest, TheDeadlineEndsTheReadAndASecondReadWaitsBusy) {
    backend.hold();
    auto first = start(cloud_request());
    ASSERT_TRUE(backend.await_requests(1));
    auto second = start(cloud_request());
    const auto until = std::chrono::steady_clock::now() + sync::testing::kBoundedWait;
    while (host->reader.waiting() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(host->reader.waiting(), 1u);
    clock.advance(8s);
    EXPECT_EQ(finish(second).error(), LapCommandFailure::busy);
    auto outcome = finish(first);
    backend.release();
    expect_reply(outcome, LapReplyState::unavailable, "deadline");
    EXPECT_FALSE(host->reader.held());
}

TEST_F(CloudLapHostTest, ACancelledCallerBudgetEndsAHeldRead) {
    backend.hold();
    telemetry::ReadBudget caller{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    auto pending = start(cloud_request(), caller);
    ASSERT_TRUE(backend.await_requests(1));
    caller.cancel.cancel();
    auto outcome = finish(pending);
    backend.release();
    expect_reply(outcome, LapReplyState::unavailable, "cancelled");
}

}  // namespace
}  // namespace zv::commands
