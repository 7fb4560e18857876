// One read of the iRacing reader from the simulator's shared memory, on the
// live-observer thread's path: a new tick over the cached binding (the case at
// every frame), and a read that must rebuild the binding (after a layout or
// session-info change). The image holds every channel the reader binds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "live/iracing/reader.hpp"
#include "platform/shared_memory.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"

namespace {

namespace ir = zv::live::iracing;
using zv::live::LiveReadCode;

zv::test::IbtType type_of(ir::ChannelKind kind) {
    return static_cast<zv::test::IbtType>(static_cast<std::int32_t>(kind));
}

// The image's memory under a name of this process's own.
struct Simulator {
    Simulator() {
        ::setenv(zv::platform::kSharedNamePrefixVariable, ("zvbench-" + std::to_string(::getpid()) + "-").c_str(), 1);
        zv::test::IbtWriter writer;
        for (const auto& c : ir::kScalarChannels) writer.add_channel({std::string(c.name), type_of(c.kind)});
        for (const auto& c : ir::kPerCarChannels) writer.add_channel({std::string(c.name), type_of(c.kind), 64});
        for (const auto& c : ir::kSessionChannels) writer.add_channel({std::string(c.name), type_of(c.kind)});
        writer.set_session_info(std::string(zv::test::kPracticeSessionInfo));
        pieces = *zv::test::split_ibt(writer.bytes(2, [](std::size_t, zv::test::IbtRow&) {}));
        auto created = zv::test::SharedLiveImage::create(pieces, 3);
        if (!created) std::abort();
        shared = std::move(*created);
        image = &shared->image();
    }

    zv::test::IbtPieces pieces;
    std::unique_ptr<zv::test::SharedLiveImage> shared;
    zv::test::LiveImage* image = nullptr;
};

// Each iteration publishes a new tick and reads it; with `rebind`, a new
// session-info counter first makes the reader rebuild its binding and copy
// the text again.
void read_ticks(benchmark::State& state, bool rebind) {
    Simulator simulator;
    ir::IracingReader reader;
    std::int32_t tick = 0;
    std::uint64_t now = 0;
    for (auto _ : state) {
        if (rebind) {
            auto header = simulator.image->header();
            header.session_info_update += 1;
            simulator.image->write_header(header);
        }
        simulator.image->publish(simulator.pieces.row(0), ++tick);
        if (reader.poll(now += 16'000).code != LiveReadCode::frame) std::abort();
    }
    state.counters["row_bytes"] = static_cast<double>(simulator.pieces.row_length());
}

void BM_NewTick(benchmark::State& state) { read_ticks(state, false); }
BENCHMARK(BM_NewTick);

void BM_NewTickRebinding(benchmark::State& state) { read_ticks(state, true); }
BENCHMARK(BM_NewTickRebinding);

}  // namespace

BENCHMARK_MAIN();
