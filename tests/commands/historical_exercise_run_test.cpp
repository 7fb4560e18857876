// The execution and the status of a prepared historical exercise against
// the stand-in engineer server, under a grant the connection commands sealed
// into the account's vault: prepare, execute, status and acknowledge; the
// nonce used up by one execution; the journal row put back when nothing was
// sent; the deadline while the request is out; and the server asked to
// create an exercise once only (it counts what reaches it).

#include "commands/exercises/historical_exercise_run.hpp"

#include "commands/historical_exercise_fixture.hpp"
#include "support/engineer_grant.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using test::FakeEngineerServer;

class HistoricalExerciseRunTest : public exercise_testing::HistoricalExerciseTest {
protected:
    engineer::EngineerScope engineer_scope() {
        const core::OwnerScope scope = live_scope();
        return *engineer::new_engineer_scope(scope.owner_id, scope.environment, scope.workspace_id,
                                             scope.account_epoch);
    }
    void connect() { remote.connect(engineer_scope(), sync::testing::kUserId); }

    ExerciseServices run_services() {
        ExerciseServices reached = services_for(exercise);
        reached.engineer = remote.connection();
        return reached;
    }
    ExecuteHistoricalExerciseRequest execute_request(const core::Json& prepared) {
        return {.exercise = ack_request(prepared.at("operationId").get<std::string>()),
                .nonce = prepared.at("nonce").is_string() ? prepared.at("nonce").get<std::string>() : ""};
    }
    core::async::Task<ExerciseCommandReply> execute_task(ExecuteHistoricalExerciseRequest r) {
        return execute_historical_exercise(std::move(r), "main", run_services());
    }
    ExerciseCommandReply execute(ExecuteHistoricalExerciseRequest r) { return harness.run(execute_task(std::move(r))); }
    ExerciseCommandReply status(const std::string& operation) {
        return harness.run(get_historical_exercise_status(ack_request(operation), "main", run_services()));
    }

    // "code/outcome" of a failure, "reply" of an answer.
    static std::string outcome(const ExerciseCommandReply& reply) {
        if (reply) return "reply";
        return reply.error().at("error").get<std::string>() + "/" + reply.error().at("outcome").get<std::string>();
    }
    bool dispatched(const core::Json& prepared) {
        auto stored = workspace::read_intention(journal_folder(), live_scope(), operation_of(prepared));
        EXPECT_TRUE(stored);
        return stored && stored->dispatched;
    }
    std::size_t creates(const core::Json& prepared) const {
        return remote.server.dispatches(FakeEngineerServer::kExercisePath,
                                        prepared.at("operationId").get<std::string>());
    }

    test::ConnectedEngineer remote{harness.runtime, &clock,
                                                [this] { return harness.service->backend.account_epoch.load(); },
                                                dir / "engineer"};
};

TEST_F(HistoricalExerciseRunTest, PreparedExecutedAskedForItsStatusAndAcknowledged) {
    connect();
    remote.server.set_exercises_complete_at_once(false);
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string operation = prepared->at("operationId").get<std::string>();

    const auto executed = execute(execute_request(*prepared));
    ASSERT_TRUE(executed) << executed.error();
    EXPECT_EQ(executed->at("contract"), "divuved-history-exercise-v1");
    EXPECT_EQ(executed->at("ownerId"), sync::testing::kUserId);
    EXPECT_EQ(executed->at("operationId"), operation);
    EXPECT_EQ(executed->at("lapId"), sync::testing::kLapLap);
    EXPECT_EQ(executed->at("state"), "unconfirmed");
    EXPECT_TRUE(executed->at("exercise").is_null());
    EXPECT_TRUE(dispatched(*prepared));

    // Nothing is known completed yet: the acknowledgement is refused.
    EXPECT_EQ(failure(ack(ack_request(operation))), "denied");
    const auto waiting = status(operation);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->at("state"), "unconfirmed");
    EXPECT_TRUE(exercise->completed.empty());

    remote.server.complete_exercises();
    const auto done = status(operation);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->at("state"), "completed");
    const core::Json& summary = done->at("exercise");
    EXPECT_EQ(summary.at("name"), "Turn 1 braking");
    EXPECT_EQ(summary.at("duration"), 120.0);
    EXPECT_EQ(summary.at("tolerance"), 0.05);
    EXPECT_TRUE(summary.at("id").get<std::string>().starts_with("custom-"));
    EXPECT_TRUE(dispatched(*prepared));

    const auto acknowledged = ack(ack_request(operation));
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_EQ(creates(*prepared), 1U);
    EXPECT_EQ(remote.server.dispatches(FakeEngineerServer::kExerciseStatusPath, operation), 2U);
}

TEST_F(HistoricalExerciseRunTest, ANonceServesOneExecutionAndADispatchedRowIsNeverSentAgain) {
    connect();
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);

    auto wrong = execute_request(*prepared);
    wrong.nonce = core::new_uuid_v4().to_string();
    EXPECT_EQ(outcome(execute(wrong)), "denied/notApplied");
    EXPECT_FALSE(dispatched(*prepared));
    EXPECT_EQ(outcome(status(prepared->at("operationId").get<std::string>())), "invalidData/notApplied");

    const auto first = execute(execute_request(*prepared));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("state"), "completed");
    EXPECT_FALSE(exercise->completed.empty());

    // The same call again, and one with a nonce that is not even an id: the row is dispatched.
    EXPECT_EQ(outcome(execute(execute_request(*prepared))), "contentChanged/uncertain");
    auto malformed = execute_request(*prepared);
    malformed.nonce = "not a nonce";
    EXPECT_EQ(outcome(execute(malformed)), "contentChanged/uncertain");
    EXPECT_EQ(creates(*prepared), 1U);

    // A status answer that is not the exercise asked for never reaches the front end.
    remote.server.rewrite_replies(FakeEngineerServer::kExerciseStatusPath,
                                  [](core::Json& body) { body["exercise"]["curvePoints"] = 36'001; });
    EXPECT_EQ(outcome(status(prepared->at("operationId").get<std::string>())), "invalidData/uncertain");
    EXPECT_TRUE(dispatched(*prepared));

    // No row at all.
    auto unknown = execute_request(*prepared);
    unknown.exercise.operation_id = core::new_uuid_v4().to_string();
    EXPECT_EQ(outcome(execute(unknown)), "invalidData/notApplied");
}

TEST_F(HistoricalExerciseRunTest, AnExchangeThatSentNothingPutsTheRowBackToPrepared) {
    // No grant in the vault yet: the exchange fails before anything leaves.
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(outcome(execute(execute_request(*prepared))), "unavailable/notApplied");
    EXPECT_FALSE(dispatched(*prepared));
    EXPECT_EQ(creates(*prepared), 0U);

    // The nonce was used up; a new preparation of the same exercise returns the current one.
    connect();
    EXPECT_EQ(outcome(execute(execute_request(*prepared))), "denied/notApplied");
    const auto again = prepare(request());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("operationId"), prepared->at("operationId"));
    EXPECT_NE(again->at("nonce"), prepared->at("nonce"));
    const auto executed = execute(execute_request(*again));
    ASSERT_TRUE(executed) << executed.error();
    EXPECT_TRUE(dispatched(*prepared));
    EXPECT_EQ(creates(*prepared), 1U);
}

TEST_F(HistoricalExerciseRunTest, APassedDeadlineWhileTheRequestIsOutIsADeadlineAndUncertain) {
    connect();
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    // The server creates the exercise and answers late.
    auto open = std::make_shared<std::atomic<bool>>(false);
    remote.server.fail_next(FakeEngineerServer::kExercisePath,
                            {test::ScriptedFault{test::stalled_reply(open), true}});
    auto running = harness.start(execute_task(execute_request(*prepared)));
    ASSERT_TRUE(test::eventually([&] { return creates(*prepared) == 1U; }));
    clock.advance(kHistoricalCommandTime);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome(running.get()), "deadline/uncertain");
    open->store(true);
    EXPECT_TRUE(dispatched(*prepared));
    // The abandoned work lets the exercise operations go once its exchange has ended.
    ASSERT_TRUE(test::eventually([&] { return try_lock_exercise_operations(exercise) != nullptr; }));

    // Only the status learns what became of it; the create is not sent again.
    EXPECT_EQ(outcome(execute(execute_request(*prepared))), "contentChanged/uncertain");
    const auto done = status(prepared->at("operationId").get<std::string>());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->at("state"), "completed");
    EXPECT_EQ(creates(*prepared), 1U);
}

TEST_F(HistoricalExerciseRunTest, RefusalsBeforeTheExchangeLeaveThePreparedRowOrRemoveALapsedOne) {
    const auto prepared = prepare(request());
    ASSERT_TRUE(prepared);
    auto other_window = execute_request(*prepared);
    EXPECT_EQ(outcome(harness.run(execute_historical_exercise(other_window, "overlay", run_services()))),
              "permissionDenied/notApplied");
    auto schema = execute_request(*prepared);
    schema.exercise.schema_version = 2;
    EXPECT_EQ(outcome(execute(schema)), "permissionDenied/notApplied");

    // After a new sign-in the nonce still belongs to the old scope; the old scope is no longer live.
    const auto old_scope = execute_request(*prepared);
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    EXPECT_EQ(outcome(execute(execute_request(*prepared))), "denied/notApplied");
    EXPECT_EQ(outcome(execute(old_scope)), "scopeChanged/notApplied");

    // A nonce past its life removes the prepared row.
    const auto fresh = prepare(request());
    ASSERT_TRUE(fresh);
    clock.advance(kExerciseNonceLife);
    EXPECT_EQ(outcome(execute(execute_request(*fresh))), "deadline/notApplied");
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_EQ(creates(*fresh), 0U);
}

TEST_F(HistoricalExerciseRunTest, TheExecutionRequestNeedsItsFiveKeysAndNoOther) {
    const core::Json scope = *owner_scope_value(live_scope());
    core::Json value{{"schemaVersion", 1},
                     {"scope", scope},
                     {"requestId", core::new_uuid_v4().to_string()},
                     {"operationId", core::new_uuid_v4().to_string()},
                     {"nonce", core::new_uuid_v4().to_string()}};
    const auto read = read_execute_historical_exercise_request(value);
    ASSERT_TRUE(read);
    EXPECT_EQ(core::Json(read->nonce), value.at("nonce"));
    EXPECT_EQ(core::Json(read->exercise.operation_id), value.at("operationId"));
    core::Json extra = value;
    extra["mode"] = "create";
    EXPECT_FALSE(read_execute_historical_exercise_request(extra));
    value.erase("nonce");
    EXPECT_FALSE(read_execute_historical_exercise_request(value));
    // The status request is the same without the nonce, which it refuses.
    EXPECT_TRUE(read_historical_exercise_request(value));
    EXPECT_FALSE(read_historical_exercise_request(extra));
}

}  // namespace
}  // namespace zv::commands
