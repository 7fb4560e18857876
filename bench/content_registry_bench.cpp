// The registry of reviewed Le Mans Ultimate content: loading the built-in
// document (once per process) and the lookups the live side makes a few times
// per frame or observation, at their worst case (the last car and layout).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <variant>

#include "live/lmu/content_registry.hpp"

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
    const Json screen{
        {"selectedCar",
         {{"vehFile", "C:\\Sim\\Installed\\Vehicles\\" + car.component + "\\" + car.version + "\\" + car.filename},
          {"id", car.api_id},
          {"sig", car.component_signature},
          {"classes", car.classes}}},
        {"trackInfo",
         {{"id", track.api_id},
          {"cmpName", track.track_id},
          {"sceneDesc", track.layout_id},
          {"version", track.version},
          {"sceneSig", track.component_signature}}},
    };
    const Json navigation{
        {"loadingStatus",
         {{"loading", false}, {"track", {{"sceneDesc", track.layout_id}, {"sig", track.component_signature}}}}}};
    for (auto _ : state) {
        auto outcome = registry().match_selection(screen, navigation);
        if (!std::holds_alternative<zv::live::lmu::SelectionMatch>(outcome)) std::abort();
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_MatchSelectionLast);

}  // namespace

BENCHMARK_MAIN();
