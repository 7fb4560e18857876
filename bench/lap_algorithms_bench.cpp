// The per-lap analysis of one generated lap: braking-zone detection alone, and
// the whole of it (zones, corners, straights, summary values and sector times).

#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/telemetry/synthetic_lap.hpp"
#include "telemetry/braking_zones.hpp"
#include "telemetry/corners.hpp"

namespace {

using zv::telemetry::LapSample;
using zv::telemetry::SectorBoundary;

// 84.3 s with three braked corners and a kink, at the rate given.
const std::vector<LapSample>& lap_at(double rate) {
    static const std::vector<LapSample> at60 = zv::telemetry::testing::SyntheticLap::typical(60.0);
    static const std::vector<LapSample> at360 = zv::telemetry::testing::SyntheticLap::typical(360.0);
    return rate == 60.0 ? at60 : at360;
}

void label(benchmark::State& state, const std::vector<LapSample>& samples) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
    state.counters["samples"] = static_cast<double>(samples.size());
}

void braking_zones(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto& samples = lap_at(rate);
    for (auto _ : state) {
        auto zones = zv::telemetry::detect_braking_zones(samples, rate);
        benchmark::DoNotOptimize(zones.data());
    }
    label(state, samples);
}

void corners_and_sectors(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto& samples = lap_at(rate);
    const SectorBoundary sectors[] = {{0, 0.0}, {1, 0.34}, {2, 0.67}};
    for (auto _ : state) {
        auto analysis = zv::telemetry::compute_corner_and_sector_metrics(samples, rate, sectors, 84300, false);
        benchmark::DoNotOptimize(analysis.corners.data());
    }
    label(state, samples);
}

BENCHMARK(braking_zones)->Arg(60)->Arg(360)->Unit(benchmark::kMicrosecond);
BENCHMARK(corners_and_sectors)->Arg(60)->Arg(360)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
