// The live-observer thread's work per simulator tick: accepting one clean
// iRacing frame (gates, tokens, lap tracker) and publishing the status, at
// 60 ticks a second with a lap crossing every 90 s.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "live/publisher.hpp"
#include "live/worker.hpp"

namespace {

using namespace zv::live;

// The frame of tick `n`, as a source would build it: a fresh per-car block each time.
LiveFrame frame_at(std::int64_t n) {
    LiveFrame f = new_iracing_frame();
    // The session starts at 100 s, already in lap 2 with one lap completed and a fraction of about
    // 0.11. The first crossing comes at 180 s, which is tick 4800.
    const double clock = 100.0 + static_cast<double>(n) / 60.0;
    // The stamps are in microseconds and advance by 16,667 a tick, a 60th of a second rounded.
    // Clock and stamp both derive from `n`, so they rise together.
    const std::uint64_t stamp = 5'000'000 + static_cast<std::uint64_t>(n) * 16'667;
    const float fraction = static_cast<float>(std::fmod(clock, 90.0) / 90.0);
    f.identity = SessionIdentityDto{IdentityPart::known("iracing:car:77"), IdentityPart::unknown({}),
                                    IdentityPart::known("iracing:track:12"), IdentityPart::unknown({})};
    f.identity_echo = "iracing:car:77";
    f.scoring_slot = ScoringSlot{4, 4, 4};
    f.coherence = GuardState::guard_verified;
    f.replay_unknown = false;
    f.on_track_tag = f.pit_road_tag = SignalTag::valid;
    f.on_track = true;
    f.step_observable = true;
    f.session_time = f.frame_clock = clock;
    f.session_time_check = ChannelCheck::valid_f32(static_cast<float>(clock));
    f.session_unique_id = 900;
    f.session_num = 2;
    f.context_id = 1;
    f.tick = n;
    f.tick_rate = 60;
    f.read_stamp_us = stamp - 500;
    f.published_stamp_us = stamp;
    f.speed = ChannelCheck::valid_f32(50.0f);
    f.class_position = ChannelCheck::valid_u32(3);
    // Laps completed, lap number and fraction all come from the same clock, so they turn over on
    // the same tick: at 180 s they become 2, 3 and 0.
    f.laps_completed = ChannelCheck::valid_u32(static_cast<std::uint32_t>(clock / 90.0));
    f.lap_number = ChannelCheck::valid_i32(static_cast<std::int32_t>(clock / 90.0) + 1);
    f.lap_fraction = ChannelCheck::valid_f32(fraction);
    f.track_surface_missing = false;
    f.track_surface = 4;
    auto block = std::make_shared<PerCarBlock>();
    // The adapter copy repeats the block's stamp and key bytes set just below, and the stamp is
    // the frame's own. Keep the values equal when changing one.
    block->adapter_copy = PerCarAdapterCopy{f.adapter, SimulatorKind::iracing, stamp, false, {1, 2, 3}, 3};
    block->stamp_us = stamp;
    block->key_bytes = {1, 2, 3};
    block->status_code = 5;
    block->player_row_present = true;
    block->player_row_bits = 0x2;
    block->cars.resize(64);
    f.per_car = std::move(block);
    return f;
}

void BM_AcceptAndPublish(benchmark::State& state) {
    LivePublisher publisher;
    LiveWorkerState worker =
        new_worker_state(SimulatorKind::iracing, false, true, std::make_shared<DemandGenerations>());
    const std::uint64_t generation = publisher.begin_generation();
    std::int64_t n = 0;
    for (auto _ : state) {
        // Building the frame is kept out of the timing, leaving the accept and the publish.
        state.PauseTiming();
        LiveFrame frame = frame_at(n++);
        // Read before the frame is moved into the worker. Publishing is set 300 µs after the
        // frame's stamp.
        const std::uint64_t now = frame.published_stamp_us + 300;
        state.ResumeTiming();
        accept_live_frame(worker, std::move(frame));
        publisher.publish_live_snapshot(generation, now, worker);
    }
    // Guards against timing only refusals: a change to the gates that turned every frame away
    // would otherwise still yield a figure.
    if (worker.counters.frames_accepted == 0) state.SkipWithError("no frame accepted");
    state.counters["laps"] = static_cast<double>(worker.lap_tracker.records_built);
}
BENCHMARK(BM_AcceptAndPublish);

void BM_LeaseCut(benchmark::State& state) {
    LivePublisher publisher;
    LiveWorkerState worker =
        new_worker_state(SimulatorKind::iracing, false, true, std::make_shared<DemandGenerations>());
    const std::uint64_t generation = publisher.begin_generation();
    // One accepted and published frame gives the lease computation a snapshot to work on. The
    // publish time is again that frame's stamp, 5,000,000, plus 300.
    accept_live_frame(worker, frame_at(0));
    publisher.publish_live_snapshot(generation, 5'000'300, worker);
    // Starts 100 µs after the publish and moves on 1 µs per call, so the time asked about differs
    // on every iteration while the snapshot stays the same.
    std::uint64_t now = 5'000'400;
    for (auto _ : state) {
        benchmark::DoNotOptimize(publisher.compute_live_lease_cuts(now++));
    }
}
BENCHMARK(BM_LeaseCut);

}  // namespace

BENCHMARK_MAIN();
