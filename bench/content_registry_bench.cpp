// The registry of reviewed Le Mans Ultimate content: loading the built-in
// document (once per process) and the lookups the live side makes a few times
// per frame or observation, at their worst case (the last car and layout).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <variant>

#include "live/lmu/content_registry.hpp"
#include "support/lmu_service_answers.hpp"

namespace {

using zv::core::Json;
using zv::live::lmu::LmuContentRegistry;

const LmuContentRegistry& registry() {
    const LmuContentRegistry* loaded = zv::live::lmu::content_registry();
    if (loaded == nullptr) std::abort();
    return *loaded;
}

void BM_Load(benchmark::State& state) {
    for (auto _ : state) {
        auto loaded = LmuContentRegistry::load(zv::live::lmu::builtin_registry_document(),
                                               zv::live::lmu::builtin_registry_digest());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_ContainsLast(benchmark::State& state) {
    const auto& car = registry().cars().back();
    const auto& track = registry().tracks().back();
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry().contains(car.car_id, track.track_id, track.layout_id));
    }
}
BENCHMARK(BM_ContainsLast);

void BM_MatchSelectionLast(benchmark::State& state) {
    const auto& car = registry().cars().back();
    const auto& track = registry().tracks().back();
    const Json screen = zv::test::loading_screen_answer(car, track);
    const Json navigation = zv::test::navigation_state_answer(track);
    for (auto _ : state) {
        auto outcome = registry().match_selection(screen, navigation);
        if (!std::holds_alternative<zv::live::lmu::SelectionMatch>(outcome)) std::abort();
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_MatchSelectionLast);

}  // namespace

BENCHMARK_MAIN();
