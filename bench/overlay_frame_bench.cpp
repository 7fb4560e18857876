// One overlay frame of a full scene (every widget kind, the live widgets with
// data for a 60-car field) serialised into its visual lane script, as the
// scene window does once per visual period. The 60 Hz frame is 16.7 ms; the
// counters give the script's JSON size and the median, 99th percentile and
// slowest serialisation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "readout/frame/visual_lane.hpp"
#include "support/overlay_frame_fixture.hpp"

namespace {

// The usual frame fits this hint without regrowth.
constexpr std::size_t kSizeHint = 64 * 1024;

void BM_OverlayFrameScript(benchmark::State& state) {
    zv::readout::OverlayFrame frame = zv::test_support::full_scene_frame(60);
    std::size_t bytes = 0;
    std::vector<double> all_ns;
    all_ns.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto script = zv::readout::build_visual_lane_script(frame, "en", kSizeHint);
        benchmark::DoNotOptimize(script);
        all_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        if (!script) {
            state.SkipWithError("the frame was refused");
            return;
        }
        bytes = script->size();
    }
    std::sort(all_ns.begin(), all_ns.end());
    const auto at = [&](double q) { return all_ns[static_cast<std::size_t>(q * static_cast<double>(all_ns.size() - 1))]; };
    state.counters["script_bytes"] = static_cast<double>(bytes);
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = all_ns.back();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OverlayFrameScript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
