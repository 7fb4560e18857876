// Le Mans Ultimate's shared memory, per update of the game: the copy made
// under the game's lock (which bounds how long the game waits for us; into a
// buffer zero-filled first, and into the one the last copy wrote), the
// guarded reads the decoders make on the snapshot, and one whole step through
// the real named objects with the scripted stand-in publishing in-process.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "live/lmu/coherent.hpp"
#include "live/lmu/connection.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/lmu_player/lmu_section.hpp"
#include "support/shm_prefix.hpp"

namespace {

using namespace zv::live::lmu;

// The scripted section with `rows` scoring rows in use (copies of the script's).
std::vector<std::byte> section_with_rows(std::size_t rows) {
    std::vector<std::byte> section(kLmuLayoutSize);
    zv::test::write_lmu_session(section, zv::test::default_lmu_script(), 95.5, 1);
    zv::test::LmuSectionWriter out(section);
    for (std::size_t row = 3; row < rows; ++row) {
        out.put_bytes(scoring_row_offset(row), std::span(section).subspan(scoring_row_offset(0), kScoringRowSize));
        out.put<std::int32_t>(scoring_row_offset(row), static_cast<std::int32_t>(100 + row));
    }
    out.put<std::int32_t>(kScoringRowCountOffset, static_cast<std::int32_t>(rows));
    return section;
}

void BM_CopySnapshot(benchmark::State& state) {
    const std::vector<std::byte> view = section_with_rows(static_cast<std::size_t>(state.range(0)));
    const zv::live::lmu::LiveSection section = zv::test::live_section_of(view);
    std::vector<std::byte> snapshot(kLmuLayoutSize);
    // No deadline: on a loaded machine a preempted copy now and then overruns
    // the game's 10 ms, which would end the run instead of timing the copy.
    zv::core::SystemClock clock;
    for (auto _ : state) {
        auto copied = copy_lmu_snapshot(section, std::span<std::byte, kLmuLayoutSize>(snapshot.data(), kLmuLayoutSize),
                                        zv::core::MonotonicTime::max(), clock);
        if (!copied) {
            state.SkipWithError("copy refused");
            break;
        }
        benchmark::DoNotOptimize(snapshot.data());
    }
}
BENCHMARK(BM_CopySnapshot)->Arg(3)->Arg(104)->Unit(benchmark::kMicrosecond);

// The same copy into the buffer the last copy wrote, as the connection makes
// it: only what that copy wrote is zeroed first.
void BM_CopySnapshotIntoItsBuffer(benchmark::State& state) {
    const std::vector<std::byte> view = section_with_rows(static_cast<std::size_t>(state.range(0)));
    const zv::live::lmu::LiveSection section = zv::test::live_section_of(view);
    std::vector<std::byte> snapshot(kLmuLayoutSize);
    LmuCopyMarks marks;
    zv::core::SystemClock clock;
    for (auto _ : state) {
        auto copied = copy_lmu_snapshot(section, std::span<std::byte, kLmuLayoutSize>(snapshot.data(), kLmuLayoutSize),
                                        marks, zv::core::MonotonicTime::max(), clock);
        if (!copied) {
            state.SkipWithError("copy refused");
            break;
        }
        benchmark::DoNotOptimize(snapshot.data());
    }
}
BENCHMARK(BM_CopySnapshotIntoItsBuffer)->Arg(3)->Arg(104)->Unit(benchmark::kMicrosecond);

void BM_GuardedReads(benchmark::State& state) {
    const std::vector<std::byte> snapshot = section_with_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto player = read_lmu_player_row(snapshot);
        auto scoring = read_lmu_scoring(snapshot);
        if (!player || !scoring) std::abort();
        benchmark::DoNotOptimize(player);
        benchmark::DoNotOptimize(scoring);
    }
}
BENCHMARK(BM_GuardedReads)->Arg(3)->Arg(104)->Unit(benchmark::kMicrosecond);

// publish (write + signal) and read_update (waits that find both events set,
// lock, copy) and commit, the whole exchange of one update.
void BM_PublishAndReadUpdate(benchmark::State& state) {
    zv::test::ShmPrefix prefix;
    auto player = zv::test::LmuPlayer::create();
    if (!player) std::abort();
    auto connection = LmuConnection::open();
    if (!connection) std::abort();
    zv::core::SystemClock clock;
    double session_s = 10.0;
    for (auto _ : state) {
        if (!player->publish(session_s += 0.01)) std::abort();
        if (connection->read_update(clock) != LmuStep::copied) std::abort();
        connection->commit_copy();
    }
}
BENCHMARK(BM_PublishAndReadUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
