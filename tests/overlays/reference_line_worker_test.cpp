// The reference-line worker on a fake clock: which request is computed,
// when its result is published, kept or cleared, and the overlay side's
// cancel. Each test waits for the worker by a probe job, never by time.

#include "overlays/bridge/reference_line_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/eventually.hpp"

namespace zv::overlays {
namespace reference_line_worker_test {

using namespace std::chrono_literals;

using LineCompute = std::function<std::optional<ReferenceLineAsset>(const core::async::CancelFlag&)>;

// Only the identity key is read back by the tests; the two points just give the line some content.
ReferenceLineAsset line_named(std::string key) {
    ReferenceLineAsset line;
    line.identity_key = std::move(key);
    line.pts = {{0, 0}, {10, 5}};
    return line;
}

// Holds the shared state apart from the worker, so a test can post jobs before any worker runs and
// still read the published result after the worker is gone.
struct LineRig {
    std::shared_ptr<ReferenceLineWorkerState> state = std::make_shared<ReferenceLineWorkerState>();
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
    std::shared_ptr<ReferenceLineWorker> worker;
    // Atomic because jobs are also posted from inside a computation, which runs on the worker
    // while the test thread reads the count.
    std::atomic<std::uint64_t> generation = 0;
    // The newest job the worker took (it asks the job's key check first), and
    // the newest one a cancel dropped.
    std::shared_ptr<std::atomic<std::uint64_t>> taken = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> cancelled = 0;

    // Computations capture the rig by reference, so the worker has to stop before the members go.
    // The pointer is null when the worker was never started or the test has reset it.
    ~LineRig() {
        if (worker) {
            EXPECT_TRUE(worker->stop(2s));
        }
    }

    void start() {
        auto started = ReferenceLineWorker::start({.state = state, .clock = clock});
        ASSERT_TRUE(started);
        worker = std::move(*started);
    }

    void post(std::string key, LineCompute compute, ReferenceLineKeyCheck check = [] { return true; }) {
        ReferenceLineJob job;
        // Numbers start at 1, so a taken or cancelled value of 0 means no job yet.
        job.generation = ++generation;
        job.request_key = "request:" + key;
        job.result_key = key;
        job.params = {core::SimulatorKind::iracing, 3, job.generation};
        // The check shares ownership of the counter instead of pointing into the rig, because a
        // published result carries the check on to its readers.
        job.key_check = std::make_shared<const ReferenceLineKeyCheck>(
            [check = std::move(check), taken = taken, mine = job.generation] {
                std::uint64_t seen = taken->load();
                // Raises the counter to this job's number but never lowers it: with 3 stored,
                // asking job 2's check again leaves 3. A failed exchange reloads the stored value,
                // and the loop ends once that is at least this job's number.
                while (seen < mine && !taken->compare_exchange_weak(seen, mine)) {
                }
                // The job is counted as taken before its own check answers, so a refused job still
                // ends a wait on the counter.
                return check();
            });
        job.compute = std::move(compute);
        state->post(std::move(job));
    }

    // A job that computes `key`'s line.
    void post_line(const std::string& key, std::atomic<int>* computed = nullptr) {
        post(key, [key, computed](const core::async::CancelFlag&) {
            if (computed) ++*computed;
            return std::optional(line_named(key));
        });
    }

    void cancel() {
        // Records the newest number before cancelling, since a job dropped while pending never has
        // its check asked and would otherwise keep settle waiting. With job 1 cancelled before the
        // start, taken is 0 but cancelled is 1, which meets generation 1.
        cancelled = generation.load();
        cancel_reference_line_request(*state);
    }

    // Waits until the worker has taken every job not cancelled, then until it
    // takes a probe, so that every earlier pass has ended; the probe itself
    // publishes nothing.
    void settle() {
        ASSERT_TRUE(test::eventually([&] { return std::max(taken->load(), cancelled.load()) >= generation.load(); }));
        // A taken job may still be computing, as its check comes first. The probe's check refuses,
        // so its null computation is never called.
        post("probe", nullptr, [] { return false; });
        const std::uint64_t probe = generation.load();
        ASSERT_TRUE(test::eventually([&] { return taken->load() >= probe; }));
    }

    // Gives the result's key without looking at its line, and the word none when there is no
    // result at all.
    std::string published_key() const {
        const auto result = state->published();
        return result ? result->key : std::string("none");
    }
};

TEST(ReferenceLineWorker, TwoRequestsBeforeTheWorkerWakesComputeOnlyTheSecond) {
    LineRig rig;
    std::atomic<int> first = 0;
    std::atomic<int> second = 0;
    rig.post_line("first", &first);
    rig.post_line("second", &second);
    // Started only now, so that both requests are already posted when the worker first looks.
    rig.start();
    ASSERT_TRUE(test::eventually([&] { return rig.published_key() == "second"; }));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    const auto result = rig.state->published();
    // The rig puts the job's number in the context revision, and the second post is number 2.
    EXPECT_EQ(result->params.context_revision, 2u);
    ASSERT_TRUE(result->line);
    EXPECT_EQ(result->line->identity_key, "second");
    EXPECT_TRUE((*result->key_check)()) << "readers can test the request again";
}

// Each case starts from a published line "kept" and ends with the rule's outcome.
TEST(ReferenceLineWorker, PublishesOnlyWhatNothingSupersededCancelledOrOutran) {
    struct Case {
        const char* name;
        std::function<void(LineRig&)> act;
        std::string expected;
    };
    const Case cases[] = {
        {"a line with every check passing replaces it", [](LineRig& rig) { rig.post_line("new"); }, "new"},
        {"no line with every check passing clears it",
         [](LineRig& rig) { rig.post("none", [](const core::async::CancelFlag&) { return std::nullopt; }); }, "none"},
        {"a computation that ends after 4 s publishes nothing",
         [](LineRig& rig) {
             rig.post("late", [&rig](const core::async::CancelFlag&) {
                 // Moving the fake clock inside the computation makes it seem to take 1 ms more
                 // than the limit, with no real waiting.
                 rig.clock->advance(kReferenceLineDeadline + 1ms);
                 return std::optional(line_named("late"));
             });
         },
         "kept"},
        {"a computation that ends right at 4 s still publishes",
         [](LineRig& rig) {
             rig.post("on time", [&rig](const core::async::CancelFlag&) {
                 // Exactly the limit, which still counts as in time.
                 rig.clock->advance(kReferenceLineDeadline);
                 return std::optional(line_named("on time"));
             });
         },
         "on time"},
        {"a request that no longer applies is not computed",
         [](LineRig& rig) {
             rig.post(
                 "stale",
                 [](const core::async::CancelFlag&) {
                     ADD_FAILURE() << "computed";
                     return std::optional(line_named("stale"));
                 },
                 [] { return false; });
         },
         "kept"},
        {"a cancel token set before the computation skips it",
         [](LineRig& rig) {
             rig.post(
                 "skipped",
                 [](const core::async::CancelFlag&) {
                     ADD_FAILURE() << "computed";
                     return std::optional(line_named("skipped"));
                 },
                 [&rig] {
                     // The check runs before the computation and still answers true, so only the
                     // cancel token can be what stops this job.
                     rig.state->abandon_running();
                     return true;
                 });
         },
         "kept"},
        {"a cancel token set during the computation only keeps it from being published",
         [](LineRig& rig) {
             rig.post("abandoned", [&rig](const core::async::CancelFlag& cancel) {
                 // The computation returns a line even though its token is set, which shows that
                 // the worker drops the finished line.
                 rig.state->abandon_running();
                 EXPECT_TRUE(cancel.cancelled());
                 return std::optional(line_named("abandoned"));
             });
         },
         "kept"},
        {"a request superseded while it is computed is thrown away",
         [](LineRig& rig) {
             // Read before posting, since the computation may post its own request at once. With
             // kept as job 1, before is 1, superseded is 2 and newer is 3, so the wait below ends
             // at 3.
             const std::uint64_t before = rig.generation.load();
             rig.post("superseded", [&rig](const core::async::CancelFlag&) {
                 // A newer request comes in meanwhile, and no longer applies by the time it is taken.
                 rig.post("newer", nullptr, [] { return false; });
                 return std::optional(line_named("superseded"));
             });
             // The newer one is posted from inside the computation: wait for it before settling.
             ASSERT_TRUE(test::eventually([&] { return rig.generation.load() >= before + 2; }));
         },
         "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so the clock, job numbers and published line carry nothing
        // over.
        LineRig rig;
        rig.start();
        rig.post_line("kept");
        ASSERT_TRUE(test::eventually([&] { return rig.published_key() == "kept"; }));
        c.act(rig);
        // A changed outcome is awaited before settling, because the probe is itself a newer
        // request and would supersede a computation still under way.
        if (c.expected != "kept") {
            ASSERT_TRUE(test::eventually([&] { return rig.published_key() == c.expected; }));
        }
        rig.settle();
        EXPECT_EQ(rig.published_key(), c.expected);
    }
}

TEST(ReferenceLineWorker, TheOverlaySidesCancelDropsThePendingRequestThePublishedLineAndTheRunningOne) {
    LineRig rig;
    std::atomic<int> computed = 0;
    rig.post_line("dropped", &computed);
    rig.cancel();
    rig.start();
    rig.settle();
    EXPECT_EQ(computed.load(), 0) << "the pending request went with the cancel";

    rig.post_line("kept");
    ASSERT_TRUE(test::eventually([&] { return rig.published_key() == "kept"; }));
    rig.cancel();
    // Checked without waiting: the cancel has cleared the published line by the time it returns.
    EXPECT_EQ(rig.published_key(), "none");

    rig.post_line("kept");
    ASSERT_TRUE(test::eventually([&] { return rig.published_key() == "kept"; }));
    rig.post("running", [&rig](const core::async::CancelFlag& cancel) {
        // The cancel comes from inside the computation, so it surely meets a running job, whose
        // token must then read as set.
        rig.cancel();
        EXPECT_TRUE(cancel.cancelled());
        return std::optional(line_named("running"));
    });
    rig.settle();
    EXPECT_EQ(rig.published_key(), "none") << "the computation under way answers nobody";
}

TEST(ReferenceLineWorker, StopsAfterItsCurrentPassAndPublishesNothingThen) {
    LineRig rig;
    rig.start();
    std::atomic<bool> entered = false;
    std::atomic<bool> release = false;
    // Spins until released, which holds the worker inside the computation for as long as the test
    // needs.
    rig.post("last", [&](const core::async::CancelFlag&) {
        entered.store(true);
        while (!release.load()) std::this_thread::yield();
        return std::optional(line_named("last"));
    });
    // Without this wait the stop could arrive before the worker had taken the job.
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    // With no time allowed, stop reports false while the computation is held. The second call,
    // after the release, sees the worker finish.
    EXPECT_FALSE(rig.worker->stop(0ms)) << "a running computation is not interrupted";
    release.store(true);
    EXPECT_TRUE(rig.worker->stop(2s));
    // Already stopped, so the rig's destructor is left with nothing to stop; the state outlives
    // the worker and can still be read.
    rig.worker.reset();
    EXPECT_EQ(rig.published_key(), "none");
}

}  // namespace reference_line_worker_test
}  // namespace zv::overlays
