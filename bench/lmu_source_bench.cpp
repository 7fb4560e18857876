// Le Mans Ultimate's live source, per update of the game: decoding a snapshot
// when the scoring changed (rows, roster and session rebuilt) and when only the
// player's telemetry moved (scoring reused by reference), and one whole source
// step (the game's write and signal, the wait, the copy under the lock and
// the decode) through the real named objects, the game scripted in-process.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "live/lmu/decode.hpp"
#include "live/lmu/source.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/lmu_player/lmu_section.hpp"
#include "support/shm_prefix.hpp"

namespace {

using namespace zv::live::lmu;

// A full grid: `cars` cars of the script's three, with their own ids.
zv::test::LmuScript grid(std::size_t cars) {
    zv::test::LmuScript script = zv::test::default_lmu_script();
    const std::vector<zv::test::LmuScriptCar> base = script.cars;
    for (std::size_t i = base.size(); i < cars; ++i) {
        zv::test::LmuScriptCar car = base[i % base.size()];
        car.vehicle_id = static_cast<std::int32_t>(100 + i);
        car.start_m += static_cast<double>(i);
        script.cars.push_back(car);
    }
    return script;
}

std::vector<std::byte> section_at(const zv::test::LmuScript& script, double session_s) {
    std::vector<std::byte> section(kLmuLayoutSize);
    zv::test::write_lmu_session(section, script, session_s, 1);
    return section;
}

// Two sections `apart_s` of session time apart, decoded in turn: a scoring
// step apart (rows, roster and session rebuilt), or within one (telemetry only).
void decode_alternating(benchmark::State& state, double apart_s) {
    const zv::test::LmuScript script = grid(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::byte> a = section_at(script, 95.5);
    const std::vector<std::byte> b = section_at(script, 95.5 + apart_s);
    LmuDecoder decoder;
    std::uint64_t stamp = 0;
    for (auto _ : state) {
        ++stamp;
        auto decoded = decoder.decode((stamp & 1) ? a : b, stamp);
        if (!decoded || decoded->status != LmuDecodeStatus::frame) std::abort();
        benchmark::DoNotOptimize(decoded);
    }
}

void BM_DecodeScoringChanged(benchmark::State& state) { decode_alternating(state, 0.25); }
BENCHMARK(BM_DecodeScoringChanged)->Arg(3)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_DecodeTelemetryOnly(benchmark::State& state) { decode_alternating(state, 0.02); }
BENCHMARK(BM_DecodeTelemetryOnly)->Arg(3)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_PublishAndSourceStep(benchmark::State& state) {
    zv::test::ShmPrefix prefix;
    auto player = zv::test::LmuPlayer::create(grid(static_cast<std::size_t>(state.range(0))));
    if (!player) std::abort();
    auto clock = std::make_shared<zv::core::SystemClock>();
    auto source = zv::live::open_lmu_source(clock);
    double session_s = 10.0;
    std::uint64_t now_us = 0;
    for (auto _ : state) {
        if (!player->publish(session_s += 0.02)) std::abort();
        const auto result = source->read_next(now_us += 20'000);
        if (result.code != zv::live::LiveReadCode::frame) std::abort();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PublishAndSourceStep)->Arg(3)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
