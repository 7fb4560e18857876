/*
 * Prepares an account, a lap and a journal for the historical exercise commands and runs prepare,
 * pending and acknowledge to their end for the tests. Requests take their scope from the live
 * account and their digests from the same blob the backend's lap reply is built on, so they agree
 * until a test changes one. The operation id in a prepare reply leads on to the acknowledgement
 * and to the journal row. Journal rows and lap reads are counted apart from the replies, to check
 * what a command stored or fetched.
 */
#pragma once

// The fixture of the historical exercise commands: a signed-in account with
// one cloud lap on the stand-in backend, the intentions journal, the scoped
// registry and the exercise host, all on the fixture's fake clock.

#include "commands/exercises/historical_exercise.hpp"
#include "commands/lap_host_fixture.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "support/fake_backend.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"
#include "workspace/intentions_journal.hpp"
#include "workspace/private_store_files.hpp"
#include "workspace/private_stores.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace zv::commands::exercise_testing {

constexpr const char* kExerciseWorkspace = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr const char* kRevision = "2026-03-04T05:06:07.123456Z";

class HistoricalExerciseTest : public testing::LapHostFixture {
protected:
    HistoricalExerciseTest() : LapHostFixture(kExerciseWorkspace, "Suzuka") {
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        // Must be set before route_lap(), which builds the reply at once.
        parts.metadata["metadataRevision"] = kRevision;
        route_lap();
        // Throws because a fatal gtest assertion cannot be used in a constructor.
        if (!workspace::open_intentions_journal_at_startup(dir.path())) throw std::runtime_error("no journal");
        index = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{workspace_id});
        registry = std::make_shared<workspace::ScopedOperationRegistry>(clock);
        exercise = std::make_shared<ExerciseHost>(journal_folder(), clock);
    }

    // The reply is made from parts at the moment of the call, so a later change to parts reaches
    // the backend only through another call.
    void route_lap() { backend.route("POST", std::string(sync::kAnalysisLapPath), parts.reply()); }
    std::filesystem::path journal_folder() const { return dir / workspace::kIntentionsFolder; }
    // Takes the host as an argument, so a test can pass one other than the fixture's own over the
    // same journal. The engineer connection stays empty; a test that executes an exercise fills it
    // in.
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
        // Each call makes a new request id, so preparing the same exercise twice counts as two
        // runs of the command.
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

    // Gives the error code and checks on the way that the outcome is notApplied, so it suits only
    // failures that changed nothing. An answer comes back as "reply " and its JSON, which matches
    // no code and shows up in the test's message.
    static std::string failure(const ExerciseCommandReply& reply) {
        if (reply) return "reply " + core::write_json(*reply);
        EXPECT_EQ(reply.error().at("outcome"), "notApplied") << reply.error();
        return reply.error().at("error").get<std::string>();
    }
    static core::Uuid operation_of(const core::Json& reply) {
        return *core::parse_uuid(reply.at("operationId").get<std::string>());
    }
    std::int64_t journal_rows() {
        // Opens the journal by itself and counts the rows of every scope, dispatched or not.
        auto journal = workspace::open_intentions_journal(journal_folder());
        return *journal->query_value<std::int64_t>("SELECT count(*) FROM intentions");
    }
    std::size_t lap_reads() const { return backend.requests_to("POST", std::string(sync::kAnalysisLapPath)).size(); }
    // The exercise service's report of a completed exercise, as its execution records it.
    void completed(const core::Json& reply) {
        // Stores the scope live at this moment, so it belongs before any change of account. The
        // lock guards the map against commands using the same host, and a second report for an
        // operation replaces the first.
        auto request = workspace::exercise_wire_from_value(reply.at("wire"));
        ASSERT_TRUE(request);
        const std::lock_guard lock(exercise->completed_mutex);
        exercise->completed.insert_or_assign(request->operation_id, CompletedExercise{live_scope(), *request});
    }

    // Declared before parts, which is initialised from it.
    storage::CompressedTelemetryBlob blob = sync::testing::cloud_lap_blob();
    sync::testing::LapReplyParts parts{blob};
    std::shared_ptr<IndexHostState> index;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry;
    std::shared_ptr<ExerciseHost> exercise;
};

}  // namespace zv::commands::exercise_testing
