// The operation registry: the progress JSON the front end reads (key order,
// phase texts, nulls), the registry's requests on known and unknown ids, and
// the wait of a paused runner, which a resume or a cancel ends.

#include "core/operations.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// Checks the texts and JSON an operation is shown as, then how requests reach its runner. The
// registry finds an operation by id, while a runner works through a shared handle to the same
// state, so a request made by id shows up in the handle. The coroutine tests spawn a wait on a
// runtime and hold its future: a short wait that times out shows it is still pending, and a wait
// of a few seconds bounds its end. The last tests cover the wake signal, where a waiter is
// registered first and awaited afterwards.
TEST(OperationPhase, WireTextsAndFinishedPhases) {
    struct Case {
        OperationPhase phase;
        std::string_view text;
        bool finished;
    };
    const Case cases[] = {
        {OperationPhase::starting, "starting", false},  {OperationPhase::processing, "processing", false},
        {OperationPhase::syncing, "syncing", false},    {OperationPhase::paused, "paused", false},
        {OperationPhase::deleting, "deleting", false},  {OperationPhase::complete, "complete", true},
        {OperationPhase::cancelled, "cancelled", true}, {OperationPhase::failed, "failed", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operation_phase_text(c.phase), c.text);
        EXPECT_EQ(is_finished_phase(c.phase), c.finished) << c.text;
    }
}

TEST(OperationProgressJson, NewOperationHasOnlyItsTotalAndARandomVersion4Id) {
    OperationRegistry registry;
    const auto op = registry.create_operation(7);
    const std::string& id = op->operation_id();
    // The third group must begin with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant. Upper-case digits do not match.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_NE(id, registry.create_operation(7)->operation_id());
    // Compares the whole text, so a renamed, moved or dropped key fails. An unset current item is
    // written as null, not left out.
    EXPECT_EQ(operation_progress_json_text(op->snapshot()),
              R"({"operationId":")" + id +
                  R"(","total":7,"completed":0,"failed":0,"currentItem":null,"phase":"starting","errors":[],)"
                  R"("lapsFound":0,"sessionsSynced":0,"results":[]})");
}

TEST(OperationProgressJson, FilledOperationKeepsKeyAndInsertionOrder) {
    // Built without a registry, so the id is fixed and the expected text can be spelled out in
    // full.
    OperationState op("op-1", 3);
    op.set_phase(OperationPhase::processing);
    op.set_current_item("b.ibt");
    op.add_completed();
    op.add_failed();
    // Laps are added up, not replaced: 5 and then 2 give the 7 in lapsFound.
    op.add_laps_found(5);
    op.add_laps_found(2);
    op.add_sessions_synced();
    op.push_error("first");
    op.push_error("second");
    // The empty optional becomes a JSON null in error; the next result carries a text there
    // instead.
    op.push_result({"f1", "a.ibt", true, 5, std::nullopt});
    op.push_result({"f2", "f2", false, 0, "broken"});
    EXPECT_EQ(operation_progress_json_text(op.snapshot()),
              R"({"operationId":"op-1","total":3,"completed":1,"failed":1,"currentItem":"b.ibt",)"
              R"("phase":"processing","errors":["first","second"],"lapsFound":7,"sessionsSynced":1,"results":[)"
              R"({"itemId":"f1","itemName":"a.ibt","succeeded":true,"lapsProcessed":5,"error":null},)"
              R"({"itemId":"f2","itemName":"f2","succeeded":false,"lapsProcessed":0,"error":"broken"}]})");

    op.clear_errors();
    op.set_current_item(std::nullopt);
    const auto cleared = op.snapshot();
    EXPECT_TRUE(cleared.errors.empty());
    EXPECT_FALSE(cleared.current_item);
}

TEST(OperationBatchResultJson, KeysInReplyOrder) {
    // The counts don't add up on purpose of the check: 1 succeeded and 2 failed beside a total of
    // 4 shows that total is written as given, not computed.
    const OperationBatchResult reply{"op-9", 4, 1, 2, {"bad"}};
    EXPECT_EQ(write_json(operation_batch_result_to_json(reply)),
              R"({"operationId":"op-9","total":4,"succeeded":1,"failed":2,"errors":["bad"]})");
}

TEST(OperationRegistry, RequestsOnUnknownIdsChangeNothing) {
    OperationRegistry registry;
    const auto op = registry.create_operation(1);
    EXPECT_FALSE(registry.cancel_operation_by_id("nope"));
    EXPECT_FALSE(registry.pause_operation_by_id("nope"));
    EXPECT_FALSE(registry.resume_operation_by_id("nope"));
    // The command replies with JSON text, so the answer is the string false rather than a bool.
    EXPECT_EQ(cancel_operation_command(registry, "nope"), "false");
    // Removing an unknown id is a quiet no-op; the one real operation is still counted below.
    registry.remove_operation("nope");
    EXPECT_EQ(registry.size(), 1U);
    EXPECT_FALSE(op->cancelled());
    EXPECT_EQ(registry.get_operation("nope"), nullptr);
}

TEST(OperationRegistry, CancelSetsTheFlagForGoodAndLeavesThePhaseToTheRunner) {
    OperationRegistry registry;
    const auto op = registry.create_operation(2);
    op->set_phase(OperationPhase::processing);
    // Taken before the cancel, to show that a flag handed out early still sees a later request.
    const auto flag = op->cancel_flag();
    EXPECT_EQ(cancel_operation_command(registry, op->operation_id()), "true");
    EXPECT_TRUE(op->cancelled());
    EXPECT_TRUE(flag->load());
    // A cancel request only raises the flag. The phase stays at processing until the runner
    // notices and settles it.
    EXPECT_EQ(op->phase(), OperationPhase::processing);
    // Pausing twice still answers true; resuming never clears a cancel.
    EXPECT_TRUE(registry.pause_operation_by_id(op->operation_id()));
    EXPECT_TRUE(registry.pause_operation_by_id(op->operation_id()));
    EXPECT_TRUE(op->paused());
    EXPECT_TRUE(registry.resume_operation_by_id(op->operation_id()));
    EXPECT_FALSE(op->paused());
    EXPECT_TRUE(op->cancelled());
}

TEST(OperationRegistry, RemovedOperationLivesOnForItsHolder) {
    OperationRegistry registry;
    auto op = registry.create_operation(2);
    const std::string id = op->operation_id();
    // Compares handles, so this holds only if the registry returns the same object, not an equal
    // copy.
    EXPECT_EQ(registry.get_operation(id), op);
    registry.remove_operation(id);
    EXPECT_EQ(registry.get_operation(id), nullptr);
    EXPECT_FALSE(registry.cancel_operation_by_id(id));

    // The handle shares ownership, so a runner can go on counting and set its final phase after
    // the registry has dropped the id.
    op->add_completed();
    op->set_phase(OperationPhase::complete);
    const auto snapshot = op->snapshot();
    EXPECT_EQ(snapshot.operation_id, id);
    EXPECT_EQ(snapshot.total, 2U);
    EXPECT_EQ(snapshot.completed, 1U);
    EXPECT_EQ(snapshot.phase, OperationPhase::complete);
}

class PausedWait : public testing::Test {
protected:
    // The future yields the answer of the wait: true tells the runner to carry on, false that the
    // operation was cancelled.
    std::future<bool> start_wait(OperationHandle op) {
        return asio::co_spawn(runtime_.executor(), wait_while_operation_paused(std::move(op)), asio::use_future);
    }

    async::Runtime runtime_{async::Runtime::Options{2, 1}};
};

TEST_F(PausedWait, AnswersAtOnceWhenNotPausedOrCancelled) {
    auto running = std::make_shared<OperationState>(1);
    EXPECT_TRUE(start_wait(running).get());
    auto cancelled = std::make_shared<OperationState>(1);
    // Paused and cancelled at once: the cancel must win, because nobody resumes this operation and
    // get() has no time limit.
    cancelled->pause();
    cancelled->cancel();
    EXPECT_FALSE(start_wait(cancelled).get());
}

TEST_F(PausedWait, ResumeOrCancelEndsTheWaitOfAPausedRunner) {
    struct Case {
        const char* name;
        bool cancel;
        bool expected;
    };
    for (const Case c : {Case{"resume", false, true}, Case{"cancel", true, false}}) {
        OperationRegistry registry;
        const auto op = registry.create_operation(1);
        // The pause has to come before the wait is spawned, since an operation that isn't paused
        // answers true at once.
        ASSERT_TRUE(registry.pause_operation_by_id(op->operation_id()));
        auto waiting = start_wait(op);
        // Still pending after 100 ms, which shows that the result below comes from the request and
        // not from an immediate return.
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << c.name;
        if (c.cancel) {
            registry.cancel_operation_by_id(op->operation_id());
        } else {
            registry.resume_operation_by_id(op->operation_id());
        }
        // Asserted before get(), which would otherwise block for good if the wake were lost.
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_EQ(waiting.get(), c.expected) << c.name;
    }
}

TEST_F(PausedWait, FinishedOperationLeavesTheRegistryAfterItsDelayOnly) {
    auto registry = std::make_shared<OperationRegistry>();
    const auto finished = registry->create_operation(1);
    const auto other = registry->create_operation(1);
    const auto gone = registry->create_operation(1);

    // This removal stays pending for the rest of the test; the entry must still be there while its
    // hour runs.
    auto later = asio::co_spawn(runtime_.executor(), remove_operation_later(registry, finished->operation_id(), 1h),
                                asio::use_future);
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(registry->get_operation(finished->operation_id()));

    // A second removal of the same id with a short delay. It completes on its own time, whatever
    // the first one is still waiting for.
    auto soon = asio::co_spawn(runtime_.executor(), remove_operation_later(registry, finished->operation_id(), 1ms),
                               asio::use_future);
    ASSERT_EQ(soon.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(registry->get_operation(finished->operation_id()));
    EXPECT_TRUE(registry->get_operation(other->operation_id()));

    // Removed by other means first: the task ends without touching the rest.
    registry->remove_operation(gone->operation_id());
    auto after = asio::co_spawn(runtime_.executor(), remove_operation_later(registry, gone->operation_id(), 1ms),
                                asio::use_future);
    ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
    // Three operations were created, and finished and gone have been removed, so only other is
    // left.
    EXPECT_EQ(registry->size(), 1u);
    // Stops the runtime while the one-hour removal is still waiting, so the test does not have to
    // sit out that delay.
    runtime_.shutdown();
}

TEST(WakeAllSignal, WakesEveryRegisteredWaiterAndForgetsAWakeWithoutWaiters) {
    async::Runtime runtime(async::Runtime::Options{2, 1});
    WakeAllSignal signal;
    signal.notify_all();  // nobody waits: not remembered
    auto waiter_a = signal.register_waiter(runtime.executor());
    auto waiter_b = signal.register_waiter(runtime.executor());
    auto a = asio::co_spawn(runtime.executor(), waiter_a.wait(), asio::use_future);
    auto b = asio::co_spawn(runtime.executor(), waiter_b.wait(), asio::use_future);
    // Neither waiter ends, so the wake sent before they registered was not kept for them.
    EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
    // A single call has to release both waiters, not just one of them.
    signal.notify_all();
    EXPECT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(b.wait_for(5s), std::future_status::ready);

    // Registered after two wakes have gone out, and still has to wait for a third.
    auto late = signal.register_waiter(runtime.executor());
    auto c = asio::co_spawn(runtime.executor(), late.wait(), asio::use_future);
    EXPECT_EQ(c.wait_for(50ms), std::future_status::timeout);
    signal.notify_all();
    EXPECT_EQ(c.wait_for(5s), std::future_status::ready);
}

TEST(WakeAllSignal, ATimedWaitTellsAWakeUpFromTheEndOfItsTime) {
    async::Runtime runtime(async::Runtime::Options{2, 1});
    WakeAllSignal signal;
    auto expired = signal.register_waiter(runtime.executor());
    // With no time to wait and no wake sent, the wait ends by its limit and answers false.
    auto ran_out = asio::co_spawn(runtime.executor(), expired.wait_within(0s), asio::use_future);
    ASSERT_EQ(ran_out.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ran_out.get());

    auto waiter = signal.register_waiter(runtime.executor());
    auto woken = asio::co_spawn(runtime.executor(), waiter.wait_within(1h), asio::use_future);
    // May run before the coroutine has begun to wait. Registration is what counts, so the wake
    // must still be seen; if it were lost, the one-hour limit would overrun the 5 s bound below.
    signal.notify_all();
    ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace zv::core
