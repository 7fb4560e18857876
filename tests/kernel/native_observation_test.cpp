// The native observation snapshot read from another thread, and the partial
// fuel mean over the last observed laps with its evidence digest.

#include "kernel/native/native_observation.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using namespace std::chrono_literals;
using testing::replay_frames;
using testing::replay_kernel;

constexpr ObservationEpoch kReadEpoch{1, 1, 0};

// The deadline is measured on the fake clock, which moves only when a test advances it, so real
// time spent waiting cannot use up the budget. The budget keeps a pointer to the clock, which must
// outlive it.
telemetry::ReadBudget budget_on(const core::FakeClock& clock, std::chrono::seconds span = 60s) {
    telemetry::ReadBudget budget;
    budget.clock = &clock;
    budget.deadline = clock.monotonic_now() + span;
    return budget;
}

// The bound of 1,000 lies far above the revisions these short replays reach, so a test that wants
// the bound to matter lowers it itself.
ObservationRequest request_for(const ObservationEpoch& epoch) {
    ObservationRequest request;
    request.epoch = epoch;
    request.revision_bound = 1'000;
    return request;
}

// A kernel that has taken `frames` replayed frames of context revision 1.
std::unique_ptr<AnalysisKernel> kernel_after(int frames) {
    auto kernel = std::make_unique<AnalysisKernel>(replay_kernel());
    test::FrameReplay replay;
    // The state is stepped without taking the kernel's mutex, which is fine because no other
    // thread can reach the kernel before it is returned.
    replay_frames(kernel->state(), replay, frames);
    return kernel;
}

TEST(NativeObservationSnapshot, AnswersAtOnceForTheCurrentAnOlderOrANewerEpoch) {
    core::FakeClock clock;
    auto kernel = kernel_after(61);
    const auto current = read_native_observations(*kernel, request_for(kReadEpoch), budget_on(clock));
    ASSERT_TRUE(current);
    // The crossings at ticks 20, 40 and 60 close three laps. The first was joined partway, so it
    // has neither a metrics record nor a bracket, and both of those counts are 2.
    EXPECT_EQ(current->retained.size(), 3u);
    EXPECT_EQ(current->native_metrics.queue.size(), 2u);
    EXPECT_EQ(current->clock_bounds.brackets.size(), 2u);

    // The kernel is behind a newer epoch: an empty snapshot without trackers.
    const auto ahead = read_native_observations(*kernel, request_for({1, 5, 0}), budget_on(clock));
    ASSERT_TRUE(ahead);
    EXPECT_TRUE(ahead->retained.empty());
    EXPECT_TRUE(ahead->native_metrics.queue.empty());

    // The kernel has left the asked epoch, or names another simulator in it.
    EXPECT_EQ(read_native_observations(*kernel, request_for({0, 9, 0}), budget_on(clock)).error(),
              SnapshotFailure::scope_changed);
    EXPECT_EQ(read_native_observations(*kernel, request_for({1, 1, 1}), budget_on(clock)).error(),
              SnapshotFailure::scope_changed);
}

TEST(NativeObservationSnapshot, RefusalsBeforeWaiting) {
    // These reads run on the test's own thread and nothing advances the clock or the kernel, so a
    // refusal that came only after waiting would hang the test.
    core::FakeClock clock;
    auto kernel = kernel_after(10);
    ObservationRequest keyed = request_for(kReadEpoch);
    // The key names generation 2 while the epoch is of generation 1, so no lap could ever satisfy
    // both.
    keyed.retained_lap = RetainedLapKey{2, std::string(64, 'a')};
    EXPECT_EQ(read_native_observations(*kernel, keyed, budget_on(clock)).error(), SnapshotFailure::key_mismatch);
    keyed.retained_lap->generation = 1;
    // The generation now agrees, which leaves the zero revision bound as the cause of the refusal.
    keyed.revision_bound = 0;
    EXPECT_EQ(read_native_observations(*kernel, keyed, budget_on(clock)).error(), SnapshotFailure::key_mismatch);

    telemetry::ReadBudget cancelled = budget_on(clock);
    cancelled.cancel.cancel();
    EXPECT_EQ(read_native_observations(*kernel, request_for(kReadEpoch), cancelled).error(), SnapshotFailure::cancelled);
    // Stopping comes last because it changes the kernel itself, and later reads would report it
    // instead of their own failure.
    kernel->mark_stopped();
    EXPECT_EQ(read_native_observations(*kernel, request_for(kReadEpoch), budget_on(clock)).error(),
              SnapshotFailure::stopped);
}

TEST(NativeObservationSnapshot, AKeyedReadWaitsForItsLap) {
    // The replay is deterministic: a first run names the digest of its second lap.
    const std::string awaited = kernel_after(41)->state().observation.retained.at(1)->get()->provenance_digest;

    core::FakeClock clock;
    AnalysisKernel kernel(replay_kernel());
    ObservationRequest keyed = request_for(kReadEpoch);
    keyed.retained_lap = RetainedLapKey{1, awaited};
    // The lambda captures the kernel, request and clock by reference. The future is declared after
    // them, so it is destroyed first, and its destructor waits for the task to finish before they
    // go away.
    auto reading = std::async(std::launch::async, [&] { return read_native_observations(kernel, keyed, budget_on(clock)); });

    test::FrameReplay replay;
    for (int i = 0; i < 41; ++i) {
        // The step and the progress update share one lock, so the reader never sees half a frame.
        // Releasing it after each frame gives the reader its chance to look.
        const std::scoped_lock lock(kernel.mutex());
        step_analysis_kernel(kernel.state(), replay.next());
        kernel.advance_progress();
    }
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);  // only catches a hang
    const auto snapshot = reading.get();
    ASSERT_TRUE(snapshot);
    // Frame 41 carries tick 40, which closes the second lap, and the replay ends there, so a third
    // lap cannot be present.
    ASSERT_EQ(snapshot->retained.size(), 2u);
    EXPECT_EQ(snapshot->retained[1]->provenance_digest, awaited);
}

TEST(NativeObservationSnapshot, AKeyedReadEndsWithItsBudget) {
    core::FakeClock clock;
    auto kernel = kernel_after(10);
    ObservationRequest keyed = request_for({1, 3, 0});  // not reached yet
    keyed.retained_lap = RetainedLapKey{1, std::string(64, 'a')};
    // The deadline is fixed before the reader starts. Whether the clock jumps before or during the
    // wait, 6 s is past the 5 s limit and the outcome is the same.
    const telemetry::ReadBudget budget = budget_on(clock, 5s);
    auto reading = std::async(std::launch::async, [&] { return read_native_observations(*kernel, keyed, budget); });
    clock.advance(6s);
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get().error(), SnapshotFailure::deadline);
}

// Laps keep the order of the list. The publication time of 1,000,000 us and the revision 5 are
// what the freshness and bound cases below are measured against.
PartialFuelBrackets brackets_of(std::initializer_list<std::pair<std::uint32_t, double>> laps) {
    PartialFuelBrackets brackets;
    brackets.epoch = kReadEpoch;
    brackets.publication_us = 1'000'000;
    brackets.observation_revision = 5;
    for (const auto& [lap, litres] : laps) {
        brackets.brackets.push_back(PartialFuelBracket{"lap-" + std::to_string(lap), lap * 1'000ULL, litres, lap, 1});
    }
    return brackets;
}

ObservationRequest fresh_request() {
    ObservationRequest request = request_for(kReadEpoch);
    // Staleness must be stated as false, since a request that leaves it unset is refused like a
    // stale one.
    request.telemetry_stale = false;
    request.observation_age_ms = 100;
    request.max_age_ms = 1'000;
    return request;
}

TEST(PartialFuelMean, LastConsecutiveLapsOfAFreshScope) {
    const std::uint64_t now = 1'200'000;
    const auto laps = brackets_of({{7, 2.0}, {8, 2.1}, {9, 2.2}, {10, 2.3}});
    const ObservationRequest request = fresh_request();
    const auto mean = partial_fuel_mean(laps, request, 3, now);
    ASSERT_TRUE(mean);
    // The last three laps count: (2.1 + 2.2 + 2.3) / 3 = 2.2. Including lap 7 would give 2.15.
    EXPECT_NEAR(*mean, 2.2, 1e-12);
    // All four laps are present and consecutive, yet a count of 4 gives no mean where 3 does.
    EXPECT_FALSE(partial_fuel_mean(laps, request, 4, now));
    EXPECT_FALSE(partial_fuel_mean(laps, request, 5, now));  // too few
    // Three laps are held, but lap 9 is missing between 8 and 10, and the mean does not reach
    // across the gap.
    EXPECT_FALSE(partial_fuel_mean(brackets_of({{7, 2.0}, {8, 2.1}, {10, 2.3}}), request, 3, now));

    struct Case {
        const char* name;
        void (*edit)(ObservationRequest&);
    };
    // The two age rows sit exactly on their limit and still expect a refusal: 1,000 ms against
    // 1,000, and a publication 1,200,000 - 1,000,000 us = 200 ms old against 200.
    const Case cases[] = {
        {"telemetry stale", [](ObservationRequest& r) { r.telemetry_stale = true; }},
        {"telemetry staleness unknown", [](ObservationRequest& r) { r.telemetry_stale.reset(); }},
        {"session stale", [](ObservationRequest& r) { r.session_stale = true; }},
        {"observation too old", [](ObservationRequest& r) { r.observation_age_ms = 1'000; }},
        {"publication too old", [](ObservationRequest& r) { r.max_age_ms = 200; }},
        {"revision bound below", [](ObservationRequest& r) { r.revision_bound = 4; }},
        {"other epoch", [](ObservationRequest& r) { r.epoch.context_revision = 2; }},
        {"other session", [](ObservationRequest& r) { r.keys.session_key.session_num = 3; }},
    };
    for (const Case& c : cases) {
        ObservationRequest edited = request;
        c.edit(edited);
        EXPECT_FALSE(partial_fuel_mean(laps, edited, 3, now)) << c.name;
        // The digest is refused under the same conditions as the mean, so no evidence is issued
        // for a mean that does not exist.
        EXPECT_FALSE(partial_fuel_evidence_digest(laps, edited, 3, now)) << c.name;
    }
    EXPECT_FALSE(partial_fuel_mean(laps, request, 3, 999'999));  // before the publication
}

TEST(PartialFuelMean, TheEvidenceDigestBindsTheLapsUsed) {
    const std::uint64_t now = 1'200'000;
    const ObservationRequest request = fresh_request();
    const auto laps = brackets_of({{8, 2.1}, {9, 2.2}, {10, 2.3}});
    const auto digest = partial_fuel_evidence_digest(laps, request, 3, now);
    ASSERT_TRUE(digest);
    EXPECT_EQ(core::to_hex(*digest).size(), 64u);
    EXPECT_EQ(digest, partial_fuel_evidence_digest(laps, request, 3, now));
    // Just the litres of lap 10 differ, 2.4 instead of 2.3, so the digest must cover the values
    // and not merely the lap numbers.
    EXPECT_NE(digest, partial_fuel_evidence_digest(brackets_of({{8, 2.1}, {9, 2.2}, {10, 2.4}}), request, 3, now));
    EXPECT_NE(digest, partial_fuel_evidence_digest(laps, request, 2, now));
}

}  // namespace
}  // namespace zv::kernel
