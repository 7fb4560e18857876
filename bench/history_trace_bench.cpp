// The history trace of one stored lap of 30,000 samples (500 s at 60 Hz):
// the trace block of a quarter-lap window and of the whole lap, thinned to
// 512 points and written as JSON, from the lap's decoded samples, as the
// trace read builds it on the blocking pool once the lap is proved; and, for
// scale, the decode of the same stored blob that precedes it in a read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "history/history_blocks.hpp"
#include "history/history_read.hpp"
#include "history/public_sample_codec.hpp"
#include "core/owner_scope.hpp"
#include "storage/recordings/sample_blob.hpp"

namespace {

// Synthesises one lap as JSON text, compresses it into a blob and decodes that blob. The blob and
// the decoded lap are function-local statics, built on first use and shared by every later run in
// the process. Two benchmarks pass the decoded lap, with a matching ref and scope, to the lap task
// and serialise the block it returns. The third starts from the blob and repeats only the decode.
constexpr int kTraceBenchSamples = 30'000;

// The public sample text of the lap, every channel moving.
std::string trace_lap_text() {
    std::string text = "[";
    for (int i = 0; i < kTraceBenchSamples; ++i) {
        const double t = i / 60.0;
        const double phase = 2.0 * std::numbers::pi * t / 62.5;  // eight corners a lap
        if (i > 0) text += ',';
        // Integer division truncates the millisecond stamps, so the steps are uneven: samples 0 to
        // 3 get 0, 16, 33 and 50. The last product, 29,999 * 1000, still fits an int.
        text += "{\"v\":2,\"ts\":" + std::to_string(i * 1000 / 60);
        text += ",\"s\":" + std::to_string(55.0 + 25.0 * std::sin(phase));
        // Runs from 0 to 9,999 over the lap and never falls; three consecutive samples share each
        // value, so samples 3, 4 and 5 all give 1.
        text += ",\"d\":" + std::to_string(i * 10'000 / kTraceBenchSamples);
        // Brake and throttle take opposite signs of the same cosine, each clamped at zero, so they
        // are never both above zero in one sample.
        text += ",\"b\":" + std::to_string(static_cast<int>(std::max(0.0, -std::cos(phase)) * 9'000));
        text += ",\"th\":" + std::to_string(static_cast<int>(std::max(0.0, std::cos(phase)) * 10'000));
        text += ",\"r\":" + std::to_string(static_cast<int>(6'500.0 + 1'800.0 * std::sin(phase * 3.0)));
        // The cast truncates toward zero, so the gear stays 3 until the sine reaches 0.5 in size,
        // then becomes 4 or 2.
        text += ",\"g\":" + std::to_string(3 + static_cast<int>(2.0 * std::sin(phase)));
        text += ",\"st\":" + std::to_string(static_cast<int>(6'000.0 * std::sin(phase * 2.0)));
        text += ",\"la\":" + std::to_string(static_cast<int>(1'400.0 * std::sin(phase * 2.0)));
        text += ",\"lo\":" + std::to_string(static_cast<int>(-900.0 * std::cos(phase)));
        // The flag is set for 30 samples in every 750, half a second out of each 12.5 s, which
        // makes 40 bursts in the lap.
        text += ",\"fl\":" + std::to_string(i % 750 < 30 ? 1 : 0) + "}";
    }
    text += "]";
    return text;
}

// The deadline is fixed when this is called, so one budget made before a timing loop has to last
// for all its iterations; an hour leaves ample room.
zv::telemetry::ReadBudget open_budget() {
    zv::telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    return budget;
}

const std::vector<std::uint8_t>& trace_lap_blob() {
    static const std::vector<std::uint8_t> blob = zv::storage::compress_telemetry_blob(trace_lap_text())->gzip;
    return blob;
}

const zv::history::DecodedLapBlob& trace_lap() {
    static const zv::history::DecodedLapBlob decoded =
        *zv::history::decode_stored_lap_blob(trace_lap_blob(), zv::history::kSampleLimits, open_budget());
    return decoded;
}

zv::core::OwnerScope trace_scope() {
    return zv::core::OwnerScope{.environment = "production:bench",
                                .workspace_id = *zv::core::parse_uuid("11111111-1111-4111-8111-111111111111"),
                                .account_epoch = 1,
                                .owner_id = zv::core::parse_uuid("22222222-2222-4222-8222-222222222222")};
}

zv::history::HistoryRef trace_ref() {
    zv::history::HistoryRef ref;
    ref.scope = trace_scope();
    ref.session_id = *zv::core::parse_uuid("33333333-3333-4333-8333-333333333333");
    ref.lap_id = *zv::core::parse_uuid("44444444-4444-4444-8444-444444444444");
    ref.sim = zv::core::SimulatorKind::iracing;
    ref.owner.verified_id = ref.scope.owner_id;
    // Both digests come from the decoded lap itself, so the ref describes exactly the samples
    // passed along with it.
    ref.compressed_sha256 = trace_lap().compressed_sha256;
    ref.decoded_sha256 = trace_lap().decoded_sha256;
    ref.version_evidence = zv::telemetry::VersionEvidence::explicit_v2;
    ref.units_contract = std::string(zv::history::kExplicitUnitsContract);
    return ref;
}

void run_trace(benchmark::State& state, zv::history::HistoryTraceWindow window) {
    // Fetched ahead of the loop so that generating, compressing and decoding the lap stay out of
    // the timing.
    const zv::history::DecodedLapBlob& lap = trace_lap();
    const zv::history::HistoryRef ref = trace_ref();
    const zv::core::OwnerScope scope = trace_scope();
    const zv::telemetry::ReadBudget budget = open_budget();
    std::size_t points = 0;
    for (auto _ : state) {
        auto outputs = zv::history::run_historical_lap_task(zv::history::HistoryReadMode::trace(window), ref, lap,
                                                             trace_lap_blob().size(), budget, scope);
        // Any state other than partial, even a built block, ends the run with an error. The break
        // is required, since SkipWithError does not leave the loop.
        if (!outputs || !outputs->block || outputs->block->state != zv::history::HistoryBlockState::partial) {
            state.SkipWithError("the trace was not built");
            break;
        }
        // A fresh string each iteration, so its allocation and growth count towards the measured
        // time.
        std::string out;
        out.reserve(128);
        zv::history::write_history_block(out, *outputs->block);
        benchmark::DoNotOptimize(out.data());
        points = std::get<zv::history::HistoryTrace>(outputs->block->data).trace.size();
    }
    state.counters["samples"] = static_cast<double>(lap.samples.size());
    state.counters["points"] = static_cast<double>(points);
}

void history_trace_window(benchmark::State& state) {
    // About 7,500 samples fall in this quarter, roughly 15 for each of the 512 points; the whole
    // lap has about 59.
    run_trace(state, {.start_fraction = 0.25, .end_fraction = 0.5, .limit = 512});
}

void history_trace_whole_lap(benchmark::State& state) {
    run_trace(state, {.start_fraction = 0.0, .end_fraction = 1.0, .limit = 512});
}

// The decode of the stored blob (inflate, parse, both digests) that a read
// does before the trace.
void stored_lap_decode(benchmark::State& state) {
    const zv::telemetry::ReadBudget budget = open_budget();
    for (auto _ : state) {
        auto decoded = zv::history::decode_stored_lap_blob(trace_lap_blob(), zv::history::kSampleLimits, budget);
        if (!decoded) {
            state.SkipWithError("the blob did not decode");
            break;
        }
        benchmark::DoNotOptimize(decoded->samples.data());
    }
    state.counters["gzip_bytes"] = static_cast<double>(trace_lap_blob().size());
}

}  // namespace

BENCHMARK(history_trace_window)->Unit(benchmark::kMillisecond);
BENCHMARK(history_trace_whole_lap)->Unit(benchmark::kMillisecond);
BENCHMARK(stored_lap_decode)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
