// One read of the live iRacing source with a full field of 64 cars, as the
// live-observer thread makes it at every tick: the reader's poll over the
// cached binding and session info, then the frame decode (core values, session
// clock, 64 per-car rows and timing entries, the kept rows and the scoring
// snapshot) and the impact step. `BM_DecodeOnly` is the decode of the same row
// without the poll.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "live/iracing/decode.hpp"
#include "live/iracing/source.hpp"
#include "platform/shared_memory.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/live_channel_writer.hpp"
#include "support/session_info_text.hpp"

namespace {

namespace ir = zv::live::iracing;
using zv::live::LiveReadCode;

// A live image of every channel the reader binds, 64 cars on track and the
// session info of their drivers, under a name of this process's own.
struct FullField {
    FullField() {
        ::setenv(zv::platform::kSharedNamePrefixVariable, ("zvbench-" + std::to_string(::getpid()) + "-").c_str(), 1);
        zv::test::IbtWriter writer = zv::test::live_channel_writer();
        writer.set_session_info(zv::test::live_session_info_text(64));
        pieces = *zv::test::split_ibt(writer.bytes(1, [](std::size_t, zv::test::IbtRow& row) {
            row.set("SessionTime", 100.0);
            row.set("SessionNum", 1);
            row.set("IsOnTrack", 1);
            row.set("PlayerTrackSurface", 3);
            for (std::int32_t car = 0; car < 64; ++car) {
                row.set("CarIdxPosition", car + 1, car);
                row.set("CarIdxClassPosition", car + 1, car);
                row.set("CarIdxTrackSurface", 3, car);
                row.set("CarIdxLapDistPct", car / 64.0, car);
                row.set("CarIdxLapCompleted", 4, car);
                row.set("CarIdxLastLapTime", 92.5, car);
                row.set("CarIdxBestLapTime", 91.5, car);
                row.set("CarIdxEstTime", 40.0, car);
            }
        }));
        auto created = zv::test::SharedLiveImage::create(pieces, 3);
        if (!created) std::abort();
        shared = std::move(*created);
        image = &shared->image();
    }

    zv::test::IbtPieces pieces;
    std::unique_ptr<zv::test::SharedLiveImage> shared;
    zv::test::LiveImage* image = nullptr;
};

void BM_PollAndDecode(benchmark::State& state) {
    FullField field;
    auto source = zv::live::open_iracing_source();
    std::int32_t tick = 0;
    std::uint64_t now = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        field.image->publish(field.pieces.row(0), ++tick);
        const auto read = source->read_next(now += 16'000);
        if (read.code != LiveReadCode::frame || !read.frame->per_car) std::abort();
        kept = read.frame->per_car->cars.size();
        benchmark::DoNotOptimize(read);
    }
    state.counters["kept_rows"] = static_cast<double>(kept);
}
BENCHMARK(BM_PollAndDecode);

void BM_DecodeOnly(benchmark::State& state) {
    FullField field;
    const ir::ChannelMap map = ir::build_channel_map(field.pieces.var_headers, field.pieces.row_length());
    const ir::ChannelBinding binding = ir::bind_channels(map, field.pieces.var_headers, ir::LayoutKey{});
    const std::string& text = field.pieces.session_info;
    const auto info = std::make_shared<const ir::IracingSessionInfo>(
        ir::parse_session_info(std::as_bytes(std::span(text.data(), text.size()))));
    std::int32_t tick = 0;
    for (auto _ : state) {
        ir::FrameDetail detail;
        auto frame = ir::decode_iracing_frame(
            ir::DecodeInput{.row = field.pieces.row(0), .binding = &binding, .session_info = info, .tick = ++tick},
            detail);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

BENCHMARK_MAIN();
