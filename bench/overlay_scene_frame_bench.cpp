// One overlay frame for a full scene (every widget kind once) over a
// replayed 60-car race, as the controller builds it from the bridge state and
// the scene window serialises it once per visual period: the input entry of
// every widget (the standings, relative and pit payloads from the frame
// step's rows, the live widgets' data from the live frame and the kernel
// readout) and the visual lane script of the whole frame. The frame step
// itself runs outside the timing. The 60 Hz frame is 16.7 ms; the goal is 1%
// of it, the 99th percentile too. Counters give the mean, median and 99th
// percentile of each part in nanoseconds, and the script's size; beside them
// the kernel step of the same frames (outside the timing), as the anchor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "frame_time_figures.hpp"
#include "readout/frame/visual_lane.hpp"
#include "overlays/bridge/bridge.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/overlay_every_kind_scene.hpp"
#include "support/overlay_field_replay.hpp"

namespace {

// The first frame's hint; later frames take the last script's size, as the
// scene window does.
constexpr std::size_t kFirstSizeHint = 64 * 1024;

void BM_OverlaySceneFrameBuildAndScript(benchmark::State& state) {
    zv::test_support::FieldScript script;
    script.publish_roster = true;
    zv::test_support::FieldReplay field(zv::core::SimulatorKind::iracing, script);
    zv::readout::OverlayRuntimeCache cache;
    // A lap first, so that every car has crossings to time its gaps from.
    for (int i = 0; i < 300; ++i) field.advance();
    const zv::readout::OverlayLiveSources sources = field.sources();
    const auto window = zv::test_support::full_hd_game_window();
    zv::bench::FrameTimeFigures build;
    zv::bench::FrameTimeFigures serialise;
    zv::bench::FrameTimeFigures together;
    zv::bench::FrameTimeFigures kernel;
    std::size_t script_bytes = 0;
    std::size_t size_hint = kFirstSizeHint;
    std::uint64_t delivery = 0;
    for (auto _ : state) {
        state.PauseTiming();
        field.advance();
        kernel.add(field.last_kernel_step());
        auto frame = zv::readout::overlay_runtime_frame_step(sources, field.scenes(), nullptr, cache);
        if (!frame || !frame->result.scene) {
            state.SkipWithError("the frame was not committed for a scene");
            return;
        }
        frame->result.scene->widgets = zv::test_support::every_kind_widgets();
        const zv::overlays::BridgeState bridge = zv::overlays::make_bridge_state(std::move(*frame), field.scenes());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto laid = zv::overlays::lay_out_scene(bridge, ++delivery, window);
        const auto built = std::chrono::steady_clock::now();
        std::optional<std::string> lane;
        if (laid) lane = zv::readout::build_visual_lane_script(laid->frame, "en", size_hint);
        const auto written = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lane);
        if (!laid || !lane) {
            state.SkipWithError("the scene was not laid out or its script was refused");
            return;
        }
        script_bytes = lane->size();
        size_hint = script_bytes;
        build.add(built - start);
        serialise.add(written - built);
        together.add(written - start);
    }
    build.report(state, "entries");
    serialise.report(state, "lane_script");
    together.report(state, "build_and_script");
    kernel.report(state, "kernel_step");
    state.counters["script_bytes"] = static_cast<double>(script_bytes);
}
BENCHMARK(BM_OverlaySceneFrameBuildAndScript)->Unit(benchmark::kMicrosecond)->Iterations(3'000);

}  // namespace

BENCHMARK_MAIN();
