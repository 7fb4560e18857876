// The historical exercise commands on this computer against the stand-in
// backend's cloud lap: preparation (the lap proved by a read, the journal
// row and its nonce, the kept and dispatched exercises, the nonce's life),
// the refusals of each command, the pending lookup and the acknowledgement.

#include "commands/historical_exercise.hpp"

#include "commands/lap_host_fixture.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "support/fake_backend.hpp"
#include "sync/analysis_lap_fetch.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"
#include "workspace/intentions_journal.hpp"
#include "workspace/private_store_files.hpp"
#include "workspace/private_stores.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kExerciseWorkspace = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr const char* kRevision = "2026-03-04T05:06:07.123456Z";

class HistoricalExerciseTest : public testing::LapHostFixture {
protected:
    HistoricalExerciseTest() : LapHostFixture(kExerciseWorkspace, "Suzuka") {
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        parts.metadata["metadataRevision"] = kRevision;
        route_lap();
        if (!workspace::open_intentions_journal_at_startup(dir.path())) throw std::runtime_error("no journal");
        index = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{workspace_id});
        registry = std::make_shared<workspace::ScopedOperationRegistry>(clock);
        exercise = std::make_shared<ExerciseHost>(journal_folder(), clock);
    }

    void route_lap() { backend.route("POST", std::string(sync::kAnalysisLapPath), parts.reply()); }
    fs::path journal_folder() const { return dir / workspace::kIntentionsFolder; }
    ExerciseServices services_for(std::shared_ptr<ExerciseHost> host) {
        return {.historical = {.sync = harness.service, .index = index, .registry = registry},
                .laps = services(),
                .exercise = std::move(host)};
    }

    workspace::PageScopeInput scope_input() {
        const history::ScopeInput scope = history::scope_input_of(live_scope());
        return {.owner_id = scope.owner_id, .environment = scope.environment, .workspace_id = scope.workspace_id,
                .account_epoch = scope.account_epoch};
    }
    core::Json selection() {
        return core::Json{{"schemaVersion", 1},
                          {"scope", *owner_scope_value(live_scope())},
                          {"source", "cloud"},
                          {"snapshotId", "0e0d0c0b-0a09-4807-8605-040302010000"},
                          {"sessionId", sync::testing::kLapSession},
                          {"lapId", sync::testing::kLapLap},
                          {"sim", "iracing"},
                          {"expectedCompressedSha256", blob.compressed_sha256}};
    }
    PrepareHistoricalExerciseRequest request(double tolerance = 0.05) {
        return {.schema_version = 1,
                .scope = scope_input(),
                .request_id = core::new_uuid_v4().to_string(),
                .selection = selection(),
                .expected_decoded_sha256 = blob.decoded_sha256,
                .zone_index = 3,
                .expected_zone = {.start_dist_pct = 0.25, .end_dist_pct = 0.5},
                .name = "Turn 1 braking",
                .duration = 120,
                .tolerance = tolerance};
    }

    ExerciseCommandReply prepare(PrepareHistoricalExerciseRequest r, std::string window = "main") {
        return harness.run(prepare_historical_exercise(std::move(r), std::move(window), services_for(exercise)));
    }
    ExerciseCommandReply pending(PrepareHistoricalExerciseRequest r, std::string window = "main") {
        return harness.run(get_historical_exercise_pending(std::move(r), std::move(window), services_for(exercise)));
    }
    HistoricalExerciseRequest ack_request(const std::string& operation) {
        return {.schema_version = 1, .scope = scope_input(), .request_id = core::new_uuid_v4().to_string(),
                .operation_id = operation};
    }
    ExerciseCommandReply ack(HistoricalExerciseRequest r, std::string window = "main") {
        return harness.run(ack_historical_exercise(std::move(r), std::move(window), services_for(exercise)));
    }

    static std::string failure(const ExerciseCommandReply& reply) {
        if (reply) return "reply " + core::write_json(*reply);
        EXPECT_EQ(reply.error().at("outcome"), "notApplied") << reply.error();
        return reply.error().at("error").get<std::string>();
    }
    static core::Uuid operation_of(const core::Json& reply) {
        return *core::parse_uuid(reply.at("operationId").get<std::string>());
    }
    std::int64_t journal_rows() {
        auto journal = workspace::open_intentions_journal(journal_folder());
        return *journal->query_value<std::int64_t>("SELECT count(*) FROM intentions");
    }
    std::size_t lap_reads() const { return backend.requests_to("POST", std::string(sync::kAnalysisLapPath)).size(); }
    // The exercise service's report of a completed exercise, as its execution records it.
    void completed(const core::Json& reply) {
        auto request = workspace::exercise_wire_from_value(reply.at("wire"));
        ASSERT_TRUE(request);
        const std::lock_guard lock(exercise->completed_mutex);
        exercise->completed.insert_or_assign(request->operation_id, CompletedExercise{live_scope(), *request});
    }

    storage::CompressedTelemetryBlob blob = sync::testing::cloud_lap_blob();
    sync::testing::LapReplyParts parts{blob};
    std::shared_ptr<IndexHostState> index;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry;
    std::shared_ptr<ExerciseHost> exercise;
};

TEST_F(HistoricalExerciseTest, PreparingTheSameExerciseAgainAnswersTheKeptOneAndItsNonce) {
    const auto first = prepare(request());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("contract"), "divuved-history-exercise-prepared-v1");
    EXPECT_EQ(first->at("mode"), "create");
    EXPECT_EQ(first->at("scope"), *owner_scope_value(live_scope()));
    const core::Json& wire = first->at("wire");
    EXPECT_EQ(wire.at("action"), "create");
    EXPECT_EQ(wire.at("expectedMetadataRevision"), kRevision);
    EXPECT_EQ(wire.at("compressedSha256"), blob.compressed_sha256);
    EXPECT_EQ(wire.at("decodedSha256"), blob.decoded_sha256);
    EXPECT_EQ(wire.at("operationId"), first->at("operationId"));
    EXPECT_TRUE(core::parse_rfc4122_uuid(first->at("nonce").get<std::string>()));

    const auto again = prepare(request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->at("operationId"), first->at("operationId"));
    EXPECT_EQ(again->at("nonce"), first->at("nonce"));
    EXPECT_EQ(journal_rows(), 1);
    EXPECT_EQ(lap_reads(), 2U);

    // Another tolerance is another exercise.
    const auto tighter = prepare(request(0.03));
    ASSERT_TRUE(tighter);
    EXPECT_NE(tighter->at("operationId"), first->at("operationId"));
    EXPECT_EQ(journal_rows(), 2);

    // Under a later account epoch the kept row is the same, its nonce issued afresh for the new scope.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    const auto moved = prepare(request());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->at("operationId"), first->at("operationId"));
    EXPECT_NE(moved->at("nonce"), first->at("nonce"));
    EXPECT_EQ(journal_rows(), 2);

    // After a restart the kept row gets a fresh nonce.
    exercise = std::make_shared<ExerciseHost>(journal_folder(), clock);
    const auto restarted = prepare(request());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->at("operationId"), first->at("operationId"));
    EXPECT_NE(restarted->at("nonce"), first->at("nonce"));
}

TEST_F(HistoricalExerciseTest, ALapsedPreparationIsRemovedAndMadeAfresh) {
    const auto first = prepare(request());
    ASSERT_TRUE(first);
    clock.advance(kExerciseNonceLife);
    EXPECT_EQ(failure(prepare(request())), "deadline");
    EXPECT_EQ(journal_rows(), 0);
    const auto fresh = prepare(request());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->at("operationId"), first->at("operationId"));
    EXPECT_NE(fresh->at("nonce"), first->at("nonce"));

    // A dispatched exercise is answered for its status, however old its nonce.
    clock.advance(kExerciseNonceLife);
    ASSERT_TRUE(workspace::set_intention_state(journal_folder(), live_scope(), operation_of(*fresh), true));
    const auto status = prepare(request());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("mode"), "status");
}

TEST_F(HistoricalExerciseTest, ADispatchedZoneIsAnsweredForItsStatusFoundPendingAndAcknowledged) {
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(pending(request())->is_null(), true);
    const core::Uuid operation = operation_of(*prepared);
    ASSERT_TRUE(workspace::set_intention_state(journal_folder(), live_scope(), operation, true));

    // Any settings for the zone answer the dispatched exercise, without a nonce.
    for (const double tolerance : {0.05, 0.2}) {
        const auto status = prepare(request(tolerance));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->at("mode"), "status");
        EXPECT_TRUE(status->at("nonce").is_null());
        EXPECT_EQ(operation_of(*status), operation);
        const auto found = pending(request(tolerance));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, *status);
    }
    EXPECT_EQ(journal_rows(), 1);

    // Only an exercise reported completed to this run may be acknowledged.
    const std::string id = operation.to_string();
    EXPECT_EQ(failure(ack(ack_request(id))), "denied");
    completed(*prepared);
    {
        const std::lock_guard lock(exercise->completed_mutex);
        exercise->completed.begin()->second.request.name = "Another exercise";
    }
    EXPECT_EQ(failure(ack(ack_request(id))), "denied");
    completed(*prepared);
    const auto acknowledged = ack(ack_request(id));
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    EXPECT_TRUE(acknowledged->is_null());
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_TRUE(exercise->completed.empty());
    EXPECT_TRUE(exercise->nonces.empty());
    EXPECT_EQ(failure(ack(ack_request(id))), "invalidData");
    EXPECT_TRUE(pending(request())->is_null());
}

TEST_F(HistoricalExerciseTest, PreparationRefusals) {
    struct Case {
        const char* name;
        std::function<void(PrepareHistoricalExerciseRequest&, std::string&)> change;
        const char* code;
        bool reads;  // whether the lap is read before the refusal
    };
    const std::vector<Case> cases{
        {"another window", [](auto&, std::string& w) { w = "overlay"; }, "permissionDenied", false},
        {"schema 2", [](auto& r, auto&) { r.schema_version = 2; }, "permissionDenied", false},
        {"upper-case request id", [](auto& r, auto&) {
             for (char& c : r.request_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }, "invalidData", false},
        {"epoch 0", [](auto& r, auto&) { r.scope.account_epoch = 0; }, "invalidData", false},
        {"another epoch", [](auto& r, auto&) { r.scope.account_epoch += 1; }, "scopeChanged", false},
        {"local lap", [](auto& r, auto&) { r.selection["source"] = "local"; }, "invalidData", false},
        {"selection scope without owner", [](auto& r, auto&) { r.selection["scope"].erase("ownerId"); },
         "invalidData", false},
        {"selection epoch as a float", [](PrepareHistoricalExerciseRequest& r, auto&) {
             r.selection["scope"]["accountEpoch"] = r.selection["scope"]["accountEpoch"].get<double>();
         }, "invalidData", false},
        {"selection with an extra key", [](auto& r, auto&) { r.selection["extra"] = 1; }, "invalidData", false},
        {"upper-case digest", [](auto& r, auto&) {
             for (char& c : r.expected_decoded_sha256) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         }, "invalidData", false},
        {"another decoded digest", [](auto& r, auto&) { r.expected_decoded_sha256 = std::string(64, 'e'); },
         "contentChanged", true},
        {"a name with a tab", [](auto& r, auto&) { r.name = "Turn\t1"; }, "invalidData", true},
        {"zone 512", [](auto& r, auto&) { r.zone_index = 512; }, "invalidData", true},
        {"tolerance 0.31", [](auto& r, auto&) { r.tolerance = 0.31; }, "invalidData", true},
    };
    for (const Case& c : cases) {
        PrepareHistoricalExerciseRequest r = request();
        std::string window = "main";
        c.change(r, window);
        const std::size_t before = lap_reads();
        EXPECT_EQ(failure(prepare(std::move(r), window)), c.code) << c.name;
        EXPECT_EQ(lap_reads() - before, c.reads ? 1U : 0U) << c.name;
    }
    EXPECT_EQ(journal_rows(), 0);
}

TEST_F(HistoricalExerciseTest, ALapTheReadDoesNotProveIsRefused) {
    // A metadata revision with three fractional digits passes the read but not the exercise.
    parts.metadata["metadataRevision"] = "2026-03-04T05:06:07.123Z";
    route_lap();
    EXPECT_EQ(failure(prepare(request())), "invalidData");
    // A lap of another account is not verified.
    parts.metadata["metadataRevision"] = kRevision;
    parts.metadata["ownerId"] = "0f1e2d3c-4b5a-4968-8776-655443322110";
    route_lap();
    EXPECT_EQ(failure(prepare(request())), "contentChanged");
    EXPECT_EQ(journal_rows(), 0);
}

TEST_F(HistoricalExerciseTest, TheCommandsRunOneAtATimeAndNeedTheJournal) {
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    {
        const auto held = try_lock_exercise_operations(exercise);
        ASSERT_TRUE(held);
        EXPECT_FALSE(try_lock_exercise_operations(exercise));
        EXPECT_EQ(failure(prepare(request())), "busy");
        EXPECT_EQ(failure(pending(request())), "busy");
        EXPECT_EQ(failure(ack(ack_request(prepared->at("operationId").get<std::string>()))), "busy");
    }
    ASSERT_TRUE(prepare(request()));

    // A request id still held is refused before the lap is read.
    PrepareHistoricalExerciseRequest reused = request();
    ASSERT_TRUE(prepare(reused));
    const std::size_t before = lap_reads();
    EXPECT_EQ(failure(prepare(reused)), "cancelled");
    EXPECT_EQ(lap_reads(), before);

    // The other window is "invalidData" for the pending lookup.
    EXPECT_EQ(failure(pending(request(), "overlay")), "invalidData");
    PrepareHistoricalExerciseRequest zone = request();
    zone.zone_index = 512;
    EXPECT_EQ(failure(pending(zone)), "invalidData");
    EXPECT_EQ(failure(ack(ack_request(prepared->at("operationId").get<std::string>()), "overlay")),
              "permissionDenied");
    EXPECT_EQ(failure(ack(ack_request("not an id"))), "invalidData");

    exercise = std::make_shared<ExerciseHost>(std::unexpected(telemetry::HostFailureKind::unavailable), clock);
    EXPECT_EQ(failure(prepare(request())), "unavailable");
    EXPECT_EQ(failure(pending(request())), "unavailable");
    index = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    EXPECT_EQ(failure(prepare(request())), "workspaceUnavailable");
}

}  // namespace
}  // namespace zv::commands
