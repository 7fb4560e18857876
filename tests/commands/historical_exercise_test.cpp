// The historical exercise commands on this computer against the stand-in
// backend's cloud lap: preparation (the lap proved by a read, the journal
// row and its nonce, the kept and dispatched exercises, the nonce's life),
// the refusals of each command, the pending lookup and the acknowledgement.

#include "commands/historical_exercise_fixture.hpp"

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

using exercise_testing::HistoricalExerciseTest;
using exercise_testing::kRevision;

// Reuse of a prepared exercise depends on what it asks for, while its nonce also depends on the
// account scope and on the running host. The operation id survives a new sign-in and a new host;
// the nonce survives neither.
TEST_F(HistoricalExerciseTest, PreparingTheSameExerciseAgainAnswersTheKeptOneAndItsNonce) {
    const auto first = prepare(request());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("contract"), "divuved-history-exercise-prepared-v1");
    EXPECT_EQ(first->at("mode"), "create");
    EXPECT_EQ(first->at("scope"), *owner_scope_value(live_scope()));
    const core::Json& wire = first->at("wire");
    EXPECT_EQ(wire.at("action"), "create");
    EXPECT_EQ(wire.at("expectedMetadataRevision"), kRevision);
    // The wire binds the exercise to the lap by two digests, one of the compressed blob and one of
    // its decoded content.
    EXPECT_EQ(wire.at("compressedSha256"), blob.compressed_sha256);
    EXPECT_EQ(wire.at("decodedSha256"), blob.decoded_sha256);
    EXPECT_EQ(wire.at("operationId"), first->at("operationId"));
    EXPECT_TRUE(core::parse_rfc4122_uuid(first->at("nonce").get<std::string>()));

    const auto again = prepare(request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->at("operationId"), first->at("operationId"));
    EXPECT_EQ(again->at("nonce"), first->at("nonce"));
    // The repeat adds no row but does read the lap a second time, so a kept answer does not save
    // the read.
    EXPECT_EQ(journal_rows(), 1);
    EXPECT_EQ(lap_reads(), 2U);

    // Another tolerance is another exercise.
    const auto tighter = prepare(request(0.03));
    ASSERT_TRUE(tighter);
    EXPECT_NE(tighter->at("operationId"), first->at("operationId"));
    EXPECT_EQ(journal_rows(), 2);

    // Under a later account epoch the kept row is the same, its nonce issued afresh for the new scope.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    // The request is built after the sign-in and so carries the new epoch; one that carried the
    // old epoch would be refused as scopeChanged.
    const auto moved = prepare(request());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->at("operationId"), first->at("operationId"));
    EXPECT_NE(moved->at("nonce"), first->at("nonce"));
    EXPECT_EQ(journal_rows(), 2);

    // After a restart the kept row gets a fresh nonce.
    exercise = std::make_shared<ExerciseHost>(journal_folder(), clock);
    // The new host opens the same journal folder, so the row is still found, but the nonces held
    // in the old host's memory are gone with it.
    const auto restarted = prepare(request());
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->at("operationId"), first->at("operationId"));
    EXPECT_NE(restarted->at("nonce"), first->at("nonce"));
}

TEST_F(HistoricalExerciseTest, ALapsedPreparationIsRemovedAndMadeAfresh) {
    const auto first = prepare(request());
    ASSERT_TRUE(first);
    // Advancing by exactly the nonce's life is enough for it to lapse; the last usable moment lies
    // before that.
    clock.advance(kExerciseNonceLife);
    // The call that finds the lapsed row removes it and answers deadline instead of making a new
    // one. The next call finds the journal empty and creates, so a caller needs two calls to get
    // from a lapsed exercise to a fresh one.
    EXPECT_EQ(failure(prepare(request())), "deadline");
    EXPECT_EQ(journal_rows(), 0);
    const auto fresh = prepare(request());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->at("operationId"), first->at("operationId"));
    EXPECT_NE(fresh->at("nonce"), first->at("nonce"));

    // A dispatched exercise is answered for its status, however old its nonce.
    clock.advance(kExerciseNonceLife);
    // The row is marked dispatched straight in the journal. The same wait that ended the first
    // exercise then leaves this one answerable.
    ASSERT_TRUE(workspace::set_intention_state(journal_folder(), live_scope(), operation_of(*fresh), true));
    const auto status = prepare(request());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("mode"), "status");
}

// Once dispatched, an exercise holds its zone: preparing again gives its status in place of a new
// exercise, until the acknowledgement removes the row.
TEST_F(HistoricalExerciseTest, ADispatchedZoneIsAnsweredForItsStatusFoundPendingAndAcknowledged) {
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    // A row that is prepared but not dispatched is not pending. The lookup then succeeds with
    // null, which is not a failure.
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
        // The lookup must match prepare's status answer as a whole, not just in its id, whichever
        // tolerance was asked for.
        const auto found = pending(request(tolerance));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(*found, *status);
    }
    EXPECT_EQ(journal_rows(), 1);

    // Only an exercise reported completed to this run may be acknowledged.
    const std::string id = operation.to_string();
    // The row is dispatched, but the host holds no completed entry for it yet, so knowing the id
    // is not enough.
    EXPECT_EQ(failure(ack(ack_request(id))), "denied");
    completed(*prepared);
    {
        // The entry is changed under the map's mutex, and the inner block frees the lock before
        // ack is called, because ack looks at the same map.
        const std::lock_guard lock(exercise->completed_mutex);
        // Only the name is altered, and that is enough for a refusal: the completed entry has to
        // agree with the exercise, not merely exist.
        exercise->completed.begin()->second.request.name = "Another exercise";
    }
    EXPECT_EQ(failure(ack(ack_request(id))), "denied");
    completed(*prepared);
    const auto acknowledged = ack(ack_request(id));
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    EXPECT_TRUE(acknowledged->is_null());
    // The acknowledgement clears the journal row, the completed entry and the nonce together, so
    // nothing of the exercise is left behind in the host.
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_TRUE(exercise->completed.empty());
    EXPECT_TRUE(exercise->nonces.empty());
    // With the row gone the same id is invalidData, no longer denied, so a repeated
    // acknowledgement does not succeed twice.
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
    // Each row spoils one thing in an otherwise valid request. Form and scope are refused without
    // a read, while the digest, name, zone and tolerance are judged after it: zone 512 costs one
    // read here.
    const std::vector<Case> cases{
        {"another window", [](auto&, std::string& w) { w = "overlay"; }, "permissionDenied", false},
        {"schema 2", [](auto& r, auto&) { r.schema_version = 2; }, "permissionDenied", false},
        {"upper-case request id", [](auto& r, auto&) {
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF.
             for (char& c : r.request_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }, "invalidData", false},
        {"epoch 0", [](auto& r, auto&) { r.scope.account_epoch = 0; }, "invalidData", false},
        {"another epoch", [](auto& r, auto&) { r.scope.account_epoch += 1; }, "scopeChanged", false},
        {"local lap", [](auto& r, auto&) { r.selection["source"] = "local"; }, "invalidData", false},
        {"selection scope without owner", [](auto& r, auto&) { r.selection["scope"].erase("ownerId"); },
         "invalidData", false},
        {"selection epoch as a float", [](PrepareHistoricalExerciseRequest& r, auto&) {
             // The number keeps its value and changes only its JSON type, so a comparison by value
             // would let it through. The parameter type is spelled out because get<double>() on an
             // auto parameter would need the template keyword.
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
        // The count of reads runs on across the cases, so each one is measured from its own
        // starting value.
        const std::size_t before = lap_reads();
        EXPECT_EQ(failure(prepare(std::move(r), window)), c.code) << c.name;
        EXPECT_EQ(lap_reads() - before, c.reads ? 1U : 0U) << c.name;
    }
    EXPECT_EQ(journal_rows(), 0);
}

TEST_F(HistoricalExerciseTest, ALapTheReadDoesNotProveIsRefused) {
    // A metadata revision with three fractional digits passes the read but not the exercise.
    parts.metadata["metadataRevision"] = "2026-03-04T05:06:07.123Z";
    // The lap is routed again after each change to its metadata, so that the next prepare reads
    // the changed one.
    route_lap();
    EXPECT_EQ(failure(prepare(request())), "invalidData");
    // A lap of another account is not verified.
    parts.metadata["metadataRevision"] = kRevision;
    // This is a well-formed id, so the refusal concerns whose lap it is and not its form; hence
    // contentChanged instead of invalidData.
    parts.metadata["ownerId"] = "0f1e2d3c-4b5a-4968-8776-655443322110";
    route_lap();
    EXPECT_EQ(failure(prepare(request())), "contentChanged");
    EXPECT_EQ(journal_rows(), 0);
}

TEST_F(HistoricalExerciseTest, TheCommandsRunOneAtATimeAndNeedTheJournal) {
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    {
        // The test takes the commands' own lock. While it is held, a second try fails at once and
        // each command answers busy instead of waiting; leaving the block frees it for the next
        // prepare.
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
    // The request is passed by copy, so both calls carry the same id. The first call has ended by
    // then, yet its id is still held.
    ASSERT_TRUE(prepare(reused));
    const std::size_t before = lap_reads();
    EXPECT_EQ(failure(prepare(reused)), "cancelled");
    EXPECT_EQ(lap_reads(), before);

    // The other window is "invalidData" for the pending lookup.
    EXPECT_EQ(failure(pending(request(), "overlay")), "invalidData");
    PrepareHistoricalExerciseRequest zone = request();
    // The pending lookup refuses the zone that prepare refuses, under the same code.
    zone.zone_index = 512;
    EXPECT_EQ(failure(pending(zone)), "invalidData");
    EXPECT_EQ(failure(ack(ack_request(prepared->at("operationId").get<std::string>()), "overlay")),
              "permissionDenied");
    EXPECT_EQ(failure(ack(ack_request("not an id"))), "invalidData");

    // A host built from a failure has no journal, and the commands answer with that failure's
    // kind.
    exercise = std::make_shared<ExerciseHost>(std::unexpected(telemetry::HostFailureKind::unavailable), clock);
    EXPECT_EQ(failure(prepare(request())), "unavailable");
    EXPECT_EQ(failure(pending(request())), "unavailable");
    // The host still lacks its journal here, yet the answer changes, so a missing workspace is
    // noticed before a missing journal.
    index = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{});
    EXPECT_EQ(failure(prepare(request())), "workspaceUnavailable");
}

}  // namespace
}  // namespace zv::commands
