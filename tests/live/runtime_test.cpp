/*
 * Runs the live worker thread over scripted sources and checks what comes out: the published
 * status, the log lines, the answers to start and stop, and the messages handed to a sink. A test
 * usually queues its results first, starts the worker, waits until enough reads were made and then
 * takes a snapshot. Scripts and sinks are shared with the worker, so their plain fields are read
 * under their mutex. The pacing functions at the end are called directly, without a thread.
 */
#include "live/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "frame_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_live_source.hpp"

namespace zv::live {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::LogCapture;
using test::ScriptedFactory;
using testing::clean_iracing_frame;

// A runtime over scripted sources on the real clock, with a 1 ms idle period
// so that a script plays in a few milliseconds.
struct Rig {
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
    std::shared_ptr<core::SystemClock> clock = std::make_shared<core::SystemClock>();
    // Each call makes new parts around the same factory and clock, so a test can still reach the
    // script after the parts have been moved into a runtime, and can replace single parts before
    // that.
    LiveRuntimeParts parts() {
        LiveRuntimeParts p;
        p.source_factory = factory;
        p.clock = clock;
        p.live_clock = std::make_shared<MonotonicLiveClock>(clock);
        p.settings.idle_period = 1ms;
        // Short, because the test with a stuck worker waits this long in full; the log line it
        // expects names the same 100 ms.
        p.settings.stop_deadline = 100ms;
        return p;
    }
};

// Plays the script to its end (and one round more) and answers the status then.
LiveStatusDto play(Rig& rig, LiveRuntime& runtime) {
    auto script = rig.factory->iracing;
    EXPECT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    std::size_t needed = 0;
    {
        // The worker is already running and may have taken some results. Reads made and results
        // still queued are therefore taken under one lock: a result that has left the queue is
        // then counted as a read, and the sum does not depend on how far the worker got.
        const std::scoped_lock lock(script->mutex);
        needed = script->reads + script->results.size() + 2;
    }
    // The extra reads belong to later rounds of the same loop, so the last scripted result has
    // been published by the time they are counted. EXPECT is used because an ASSERT cannot return
    // from a function that gives back a value.
    EXPECT_TRUE(eventually([&] { return script->read_count() >= needed; }));
    return runtime.current_live_snapshot();
}

struct CodeCase {
    std::string name;
    std::vector<LiveReadCode> before;  // after one accepted frame when `with_frame`
    bool with_frame;
    LiveStateKind state;
    std::string code;
    std::uint64_t incoherent_reads;
    // True where losing the session or the simulator after a frame ends its context and raises the
    // revision from 1 to 2. Read errors and idle rounds leave the revision alone.
    bool context_advanced;
};

TEST(LiveRuntime, ReadCodesShapeThePublishedState) {
    const std::vector<CodeCase> cases = {
        {"owner busy", {LiveReadCode::owner_busy}, false, LiveStateKind::error, "owner_busy", 0, false},
        {"mismatch", {LiveReadCode::source_mismatch}, true, LiveStateKind::error, "source_mismatch", 0, false},
        {"version", {LiveReadCode::unsupported_version}, false, LiveStateKind::error, "unsupported_version", 0, false},
        {"layout", {LiveReadCode::malformed_layout}, true, LiveStateKind::error, "malformed_layout", 0, false},
        {"build", {LiveReadCode::unsupported_build}, false, LiveStateKind::error, "unsupported_build", 0, false},
        {"incoherent keeps the frame", {LiveReadCode::incoherent}, true, LiveStateKind::active, "", 1, false},
        {"open failed", {LiveReadCode::open_failed}, false, LiveStateKind::error, "open_failed", 0, false},
        {"wait failed", {LiveReadCode::wait_failed}, true, LiveStateKind::error, "wait_failed", 0, false},
        {"idle keeps the frame", {LiveReadCode::idle}, true, LiveStateKind::active, "", 0, false},
        {"idle without frame", {LiveReadCode::idle}, false, LiveStateKind::waiting_for_simulator, "", 0, false},
        {"no change", {LiveReadCode::no_new_tick}, true, LiveStateKind::active, "", 0, false},
        {"no session", {LiveReadCode::waiting_for_session}, true, LiveStateKind::waiting_for_session, "", 0, true},
        {"no simulator", {LiveReadCode::waiting_for_simulator}, true, LiveStateKind::waiting_for_simulator, "", 0,
         true},
        {"error then reads again", {LiveReadCode::open_failed, LiveReadCode::waiting_for_session}, false,
         LiveStateKind::waiting_for_session, "", 0, false},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own script and runtime, so counters and revisions start from zero
        // and can be compared with exact numbers.
        Rig rig;
        LiveRuntime runtime(rig.parts());
        if (c.with_frame) rig.factory->iracing->push_frame(clean_iracing_frame());
        for (const LiveReadCode code : c.before) rig.factory->iracing->push(code);
        const LiveStatusDto status = play(rig, runtime);
        EXPECT_EQ(status.state.kind, c.state);
        EXPECT_EQ(status.state.code, c.code);
        EXPECT_EQ(status.quality.counters.incoherent_reads, c.incoherent_reads);
        EXPECT_EQ(status.quality.counters.frames_accepted, c.with_frame ? 1u : 0u);
        // The revision is 2 when the context was lost after a frame, 1 when a frame was accepted
        // and kept its context, and 0 when there was no frame at all.
        EXPECT_EQ(status.context_revision, c.context_advanced ? 2u : c.with_frame ? 1u : 0u);
    }
}

TEST(LiveRuntime, SourceOfAnotherSimulatorIsNotRead) {
    Rig rig;
    // The source opened for iRacing says that it belongs to the other simulator. A frame is queued
    // all the same, so a read count of zero shows that the worker turned the source down before
    // reading.
    rig.factory->reported_kind = SimulatorKind::lmu;
    rig.factory->iracing->push_frame(clean_iracing_frame());
    LiveRuntime runtime(rig.parts());
    ASSERT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    // Polls the status instead of playing the script, which would wait for reads that never come.
    EXPECT_TRUE(eventually([&] { return runtime.current_live_snapshot().state.code == "source_mismatch"; }));
    EXPECT_EQ(rig.factory->iracing->read_count(), 0u);
}

TEST(LiveRuntime, SourceErrorIsLoggedOncePerChange) {
    LogCapture log;
    Rig rig;
    // Repeats of one code write one line: owner_busy, then the change to open_failed, make two
    // error lines. The first idle ends the error with a single recovery line, and the second idle
    // adds nothing.
    for (const LiveReadCode code : {LiveReadCode::owner_busy, LiveReadCode::owner_busy, LiveReadCode::open_failed,
                                    LiveReadCode::open_failed, LiveReadCode::idle, LiveReadCode::idle}) {
        rig.factory->iracing->push(code);
    }
    LiveRuntime runtime(rig.parts());
    play(rig, runtime);
    const std::string text = log.text();
    const auto count = [&text](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("live source error"), 2u);
    EXPECT_EQ(count("text=owner_busy"), 1u);
    EXPECT_EQ(count("live source reads again"), 1u);
    // The recovery line names the error that was in force last, not the first one.
    EXPECT_TRUE(log.contains("live source reads again text=open_failed"));
}

// A source that fails and reads again every other round (a FIFO under the
// simulator's name does) writes each of the two lines once a minute, and the
// count of those left out once the minute is over. On the test clock, one
// round a millisecond.
TEST(LiveRuntime, ASourceThatKeepsFailingWritesEachLineOnceAMinuteAndTheCount) {
    LogCapture log;
    Rig rig;
    // The worker's waits and the live timestamps must both use this clock, so that time moves only
    // when the test advances it.
    const auto clock = std::make_shared<core::FakeClock>();
    LiveRuntimeParts parts = rig.parts();
    parts.clock = clock;
    parts.live_clock = std::make_shared<MonotonicLiveClock>(clock);
    const auto script = rig.factory->iracing;
    // A hundred failures and a hundred recoveries take 200 rounds, about 200 ms of test time and
    // well inside one minute. One line of each kind is written and the other 99 are held back.
    for (int i = 0; i < 100; ++i) {
        script->push(LiveReadCode::open_failed);
        script->push(LiveReadCode::waiting_for_simulator);
    }
    LiveRuntime runtime(std::move(parts));
    ASSERT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    while (!script->spent()) {
        // The clock is moved only once the worker is waiting on it, which ties each millisecond to
        // one round.
        ASSERT_TRUE(clock->await_waiters(1, 10s));
        clock->advance(1ms);
    }
    // The worker is back in its wait, so the round that took the last result has finished its
    // logging before the lines are counted.
    ASSERT_TRUE(clock->await_waiters(1, 10s));
    EXPECT_EQ(log.count("publisher: live source error text=open_failed"), 1u) << log.text();
    EXPECT_EQ(log.count("publisher: live source reads again text=open_failed"), 1u);
    EXPECT_FALSE(log.contains("suppressed"));

    clock->advance(60s);
    // Written by the worker thread after the clock jumps, so the test has to wait for it instead
    // of looking at once.
    ASSERT_TRUE(log.await("kind=\"live source reads again\""));
    EXPECT_TRUE(log.contains("repeated log lines suppressed kind=\"live source error text=open_failed\" "
                             "suppressed=99 window_s=60"))
        << log.text();
    EXPECT_TRUE(log.contains("repeated log lines suppressed kind=\"live source reads again\" suppressed=99"));
    EXPECT_EQ(runtime.stop_live_worker(), StopOutcome::stopped);
    // Still one error and one recovery line: neither the summaries nor the stop added another.
    EXPECT_EQ(log.count("publisher: live source"), 2u);
}

TEST(LiveRuntime, StartAndStopFramePublisherGenerations) {
    Rig rig;
    LiveRuntime runtime(rig.parts());
    EXPECT_EQ(runtime.stop_live_worker(), StopOutcome::no_worker);
    ASSERT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    EXPECT_EQ(runtime.spawn_live_worker(), SpawnOutcome::already_running);
    // The refused second start did not begin a generation; the number moves to 2 only with the
    // next real start.
    EXPECT_EQ(runtime.generation(), 1u);
    // Waits until the source has been opened and read, so that the stop has something to close.
    EXPECT_TRUE(eventually([&] { return rig.factory->iracing->read_count() > 0; }));
    EXPECT_EQ(runtime.stop_live_worker(), StopOutcome::stopped);
    const LiveStatusDto stopped = runtime.current_live_snapshot();
    EXPECT_EQ(stopped.state.kind, LiveStateKind::disabled);
    // The stopped status carries the demand's current number, not the runtime's generation.
    EXPECT_EQ(stopped.generation, runtime.demand()->current());
    EXPECT_EQ(rig.factory->iracing->closes, 1u);

    ASSERT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    EXPECT_EQ(runtime.generation(), 2u);
    // The second start of the same simulator is not fresh with an older generation, so the slot keeps the larger one.
    EXPECT_EQ(runtime.demand()->slot(SimulatorKind::iracing).highest, 2u);
}

TEST(LiveRuntime, WorkerPastTheStopDeadlineIsKeptAsLateWorker) {
    LogCapture log;
    Rig rig;
    LiveRuntime runtime(rig.parts());
    auto script = rig.factory->iracing;
    // Makes the scripted read block, which keeps the worker from noticing the stop request.
    script->set_hold(true);
    ASSERT_EQ(runtime.spawn_live_worker(), SpawnOutcome::started);
    // Stopping before the worker has reached the held read could end it in time, and the deadline
    // would not be tested.
    ASSERT_TRUE(eventually([&] {
        const std::scoped_lock lock(script->mutex);
        return script->holding;
    }));

    EXPECT_EQ(runtime.stop_live_worker(), StopOutcome::still_busy);
    EXPECT_TRUE(log.contains("live worker still busy at the stop deadline deadline_ms=100"));
    EXPECT_TRUE(runtime.has_late_worker());
    EXPECT_EQ(runtime.spawn_live_worker(), std::unexpected(SpawnFailure::late_worker_busy));
    // A late worker is tracked apart from the current one: there is no worker to stop, yet a new
    // one may not start while the old one is running.
    EXPECT_FALSE(runtime.has_worker());

    script->set_hold(false);
    // The released worker needs a moment to leave, so the start is tried until it is accepted. The
    // attempt that succeeds is also the one that has cleared away the late worker.
    EXPECT_TRUE(eventually([&] { return runtime.spawn_live_worker() == SpawnOutcome::started; }));
    EXPECT_TRUE(log.contains("late live worker exited"));
    EXPECT_FALSE(runtime.has_late_worker());
}

TEST(LiveRuntime, ThreadThatCannotStartLeavesTheInactiveStatus) {
    LogCapture log;
    Rig rig;
    LiveRuntimeParts parts = rig.parts();
    // Stands in for a system that refuses a new thread: the worker function is never run, and only
    // the error text comes back.
    parts.start_thread = [](std::function<void()>) -> std::expected<std::thread, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
    LiveRuntime runtime(std::move(parts));
    EXPECT_EQ(runtime.spawn_live_worker(), std::unexpected(SpawnFailure::thread_failed));
    EXPECT_FALSE(runtime.has_worker());
    EXPECT_EQ(runtime.current_live_snapshot().state.kind, LiveStateKind::disabled);
    // The failed start must not leave a generation open, or readers would take the publisher for a
    // running one.
    EXPECT_FALSE(runtime.publisher()->active());
    EXPECT_TRUE(log.contains("live observation could not start error=\"Resource temporarily unavailable\""));
}

// Answers from a list, then accepts; records what it was given.
class RecordingSink final : public AnalysisSink {
public:
    // Guards the fields below, which the worker changes through deliver and settle while the test
    // thread reads them.
    std::mutex mutex;
    std::deque<SinkAnswer> answers;
    std::vector<SinkContext> contexts;
    std::size_t observations = 0;
    std::vector<std::uint64_t> serials;
    // Set to see whether settling finds the publisher's lock free.
    std::shared_ptr<LivePublisher> publisher;
    std::size_t settled_observations = 0;
    std::size_t settled_while_locked = 0;
    // True from the delivery of an observation until it is settled. Delivering another one in
    // between fails the test; contexts need no settling.
    bool awaiting_settle = false;

    SinkAnswer deliver(SinkMessage message) override {
        const std::scoped_lock lock(mutex);
        if (const auto* context = std::get_if<SinkContext>(&message)) {
            contexts.push_back(*context);
        } else {
            EXPECT_NE(std::get<LiveObservation>(message).frame, nullptr);
            EXPECT_FALSE(awaiting_settle) << "an observation was not settled before the next";
            ++observations;
            awaiting_settle = true;
            serials.push_back(std::get<LiveObservation>(message).serial);
        }
        // Contexts and observations draw from the same list in the order they arrive, so a test
        // has to allow for the context that comes first. Once the list is empty everything is
        // accepted.
        if (answers.empty()) return SinkAnswer::accepted;
        const SinkAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }

    void settle() override {
        const std::scoped_lock lock(mutex);
        // A call with no observation pending is ignored, which keeps the count equal to the number
        // of observations settled.
        if (!awaiting_settle) return;
        awaiting_settle = false;
        ++settled_observations;
        if (!publisher) return;
        // Another thread takes the publisher's lock; held by the loop, it would wait.
        auto probe = std::async(std::launch::async, [p = publisher] { return p->generation(); });
        if (probe.wait_for(10s) != std::future_status::ready) ++settled_while_locked;
    }
};

TEST(LiveRuntime, SinkGetsTheContextBeforeEachAcceptedObservation) {
    Rig rig;
    LiveRuntime runtime(rig.parts());
    auto sink = std::make_shared<RecordingSink>();
    runtime.set_sink(sink);
    LiveFrame second = clean_iracing_frame();
    second.tick += 1;
    second.step_observable = true;
    // Context accepted, first offer refused (full), second offer closed.
    sink->answers = {SinkAnswer::accepted, SinkAnswer::refused, SinkAnswer::closed};
    rig.factory->iracing->push_frame(clean_iracing_frame());
    rig.factory->iracing->push_frame(second);
    const LiveStatusDto status = play(rig, runtime);

    const std::scoped_lock lock(sink->mutex);
    // Both frames share one context, so it is announced once and not again before the second
    // observation.
    ASSERT_EQ(sink->contexts.size(), 1u);
    EXPECT_EQ(sink->contexts[0].context_revision, status.context_revision);
    EXPECT_EQ(sink->contexts[0].selected_source, SimulatorKind::iracing);
    // The sink records a message before it answers, so the refused and the closed offer are both
    // counted here.
    EXPECT_EQ(sink->observations, 2u);
    // Each observation names the status published with it, never a later one.
    for (const std::uint64_t revision : sink->serials) {
        EXPECT_GT(revision, 0u);
        EXPECT_LE(revision, status.revision);
    }
    // Both offers count as dropped frames, but only the closed answer counts as a disconnect.
    EXPECT_EQ(status.quality.counters.sink_dropped_frames, 2u);
    EXPECT_EQ(status.quality.counters.sink_disconnects, 1u);
}

// What the kernel keeps of a frame is compared with the snapshot a reader
// holds: the serial is the revision of the status published with the frame,
// which a steady run does not advance frame by frame.
TEST(LiveRuntime, ObservationsCarryTheRevisionOfTheStatusPublishedWithThem) {
    Rig rig;
    LiveRuntime runtime(rig.parts());
    auto sink = std::make_shared<RecordingSink>();
    // Turns on the lock probe in settle, which is skipped while no publisher is set.
    sink->publisher = runtime.publisher();
    runtime.set_sink(sink);
    for (int i = 0; i < 12; ++i) {
        LiveFrame frame = clean_iracing_frame();
        // Twelve consecutive ticks. Only the first frame is marked as having no observable step,
        // since nothing comes before it.
        frame.tick += i;
        frame.step_observable = i > 0;
        rig.factory->iracing->push_frame(frame);
    }
    const LiveStatusDto status = play(rig, runtime);

    const std::scoped_lock lock(sink->mutex);
    // Each round's observation is settled after its hand-over, outside the publisher's lock.
    EXPECT_EQ(sink->settled_observations, 12u);
    EXPECT_EQ(sink->settled_while_locked, 0u);
    ASSERT_EQ(sink->serials.size(), 12u);
    for (std::size_t i = 0; i < sink->serials.size(); ++i) {
        EXPECT_GE(sink->serials[i], 1u);
        EXPECT_LE(sink->serials[i], status.revision) << "observation " << i;
        if (i > 0) {
            // Serials may repeat but not fall: frames between two stored statuses carry the same
            // revision.
            EXPECT_GE(sink->serials[i], sink->serials[i - 1]);
        }
    }
}

TEST(LivePacing, PeriodIsHalfTheTickIntervalButNotBelowTwoMilliseconds) {
    // Half of 1/600 s is about 0.83 ms and is raised to 2 ms; half of 1/60 s is 8,333 us. A
    // missing or zero rate counts as 60, so there is no division by zero, and without a connection
    // the idle period is used whatever the rate.
    EXPECT_EQ(live_round_period(true, 600, 250ms), 2ms);
    EXPECT_EQ(live_round_period(true, 60, 250ms), 8333us);
    EXPECT_EQ(live_round_period(true, std::nullopt, 250ms), 8333us);
    EXPECT_EQ(live_round_period(true, 0, 250ms), 8333us);
    EXPECT_EQ(live_round_period(true, 0xFFFFFFFFu, 250ms), 2ms);
    EXPECT_EQ(live_round_period(false, 60, 250ms), 250ms);
}

TEST(LivePacing, WakeUpsStayOnTheGrid) {
    const core::MonotonicTime t0{};
    // The result lies strictly after now: 3 ms gives 10 ms, but a time exactly on the 10 ms point
    // gives 20 ms. At 37 ms the missed points at 20 and 30 are skipped instead of being made up.
    EXPECT_EQ(next_live_wakeup(t0, 10ms, t0 + 3ms), t0 + 10ms);
    // A late round does not shift the grid: the next point after now.
    EXPECT_EQ(next_live_wakeup(t0, 10ms, t0 + 10ms), t0 + 20ms);
    EXPECT_EQ(next_live_wakeup(t0, 10ms, t0 + 37ms), t0 + 40ms);
}

}  // namespace
}  // namespace zv::live
