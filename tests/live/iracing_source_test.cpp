// The live iRacing source as the live-observer thread drives it: over an image
// in a buffer (session info in UTF-16, impacts and reconnects), and end to end
// against a recording played by another process, through the worker's frame
// acceptance and lap tracker.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "live/iracing/decode.hpp"
#include "live/iracing/source.hpp"
#include "live/worker.hpp"
#include "support/child_process.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/session_info_text.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live::iracing {
namespace {

// The simulator's memory as a plain buffer the test writes between reads.
using ImageBufferView = test::ImageMemoryView;

constexpr double kG = 9.80665;

// Rows of the given longitudinal accelerations, 1/60 s apart, on track.
test::IbtPieces accel_rows(const std::vector<double>& long_g) {
    test::IbtWriter writer;
    writer.add_channel({.name = "SessionTime", .type = test::IbtType::Double});
    writer.add_channel({.name = "SessionNum", .type = test::IbtType::Int});
    writer.add_channel({.name = "LongAccel", .type = test::IbtType::Float});
    writer.add_channel({.name = "LatAccel", .type = test::IbtType::Float});
    writer.add_channel({.name = "PlayerTrackSurface", .type = test::IbtType::Int});
    // The image keeps room for twice this text: enough for it in UTF-16.
    writer.set_session_info(test::live_session_info_text(4));
    return *test::split_ibt(writer.bytes(long_g.size(), [&](std::size_t i, test::IbtRow& row) {
        row.set("SessionTime", 10.0 + static_cast<double>(i) / 60.0);
        row.set("SessionNum", 0);
        row.set("LongAccel", long_g[i] * kG);
        row.set("PlayerTrackSurface", 3);
    }));
}

const FrameDetail& detail_of(const LiveReadResult& read) { return *read.frame->iracing_detail; }

TEST(IracingSource, DecodesUtf16SessionInfoAndStartsEachConnectionAfresh) {
    const test::IbtPieces pieces = accel_rows({0.0, 5.0, 0.0});
    std::vector<std::byte> bytes(test::LiveImage::bytes_needed(pieces, 2));
    test::LiveImage image(bytes, pieces, 2);
    ASSERT_TRUE(image.set_session_info(test::utf16_text(test::live_session_info_text(4), true)));
    image.set_connected(true);
    int opens = 0;
    auto source = open_iracing_source([&]() -> ViewOpenResult {
        ++opens;
        return std::make_unique<ImageBufferView>(bytes);
    });
    EXPECT_EQ(source->kind(), SimulatorKind::iracing);
    EXPECT_FALSE(source->pending());

    image.publish(pieces.row(0), 1);
    const LiveReadResult first = source->read_next(1'000);
    ASSERT_EQ(first.code, LiveReadCode::frame);
    ASSERT_TRUE(first.frame->identity);
    EXPECT_EQ(first.frame->identity->track.key, "iracing:track:261");
    EXPECT_EQ(first.frame->identity_echo, "iracing:car:151");
    EXPECT_EQ(first.frame->car_name, "Test Car");
    EXPECT_EQ(first.frame->track_name, test::kLiveSessionTrackName);
    EXPECT_EQ(first.frame->track_config, test::kLiveSessionTrackConfig);
    EXPECT_EQ(first.frame->context_id, 1u);
    EXPECT_EQ(detail_of(first).impacts, ChannelCheck::valid_u32(0));
    EXPECT_EQ(first.frame->impact_count, 0u);
    EXPECT_EQ(first.frame->incident_count, std::nullopt);  // the recording has no incident channel

    // A 5 g step within one frame is an impact.
    image.publish(pieces.row(1), 2);
    const LiveReadResult hit = source->read_next(2'000);
    ASSERT_EQ(hit.code, LiveReadCode::frame);
    EXPECT_EQ(detail_of(hit).impacts, ChannelCheck::valid_u32(1));
    EXPECT_EQ(hit.frame->impact_count, 1u);
    EXPECT_EQ(hit.frame->metadata_revision, first.frame->metadata_revision);  // parsed once

    // The simulator goes and comes back: a new context, the count from 0.
    image.set_connected(false);
    EXPECT_EQ(source->read_next(3'000).code, LiveReadCode::waiting_for_simulator);
    image.set_connected(true);
    image.publish(pieces.row(2), 3);
    const LiveReadResult again = source->read_next(1'003'000);
    ASSERT_EQ(again.code, LiveReadCode::frame);
    EXPECT_EQ(again.frame->context_id, 2u);
    EXPECT_EQ(detail_of(again).impacts, ChannelCheck::valid_u32(0));
    EXPECT_GT(again.frame->metadata_revision, first.frame->metadata_revision);  // parsed again
    EXPECT_EQ(opens, 2);

    // Closing lets the next read open at once, as a new context.
    source->close();
    const LiveReadResult reopened = source->read_next(1'003'001);
    ASSERT_EQ(reopened.code, LiveReadCode::frame);
    EXPECT_EQ(reopened.frame->context_id, 3u);
    EXPECT_EQ(opens, 3);
}

std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

TEST(IracingPlayerProcesses, TheSourceClosesTheRecordedLapsAndSeesTheSimulatorGo) {
    test::ShmPrefix prefix;
    const test::DrivePlan plan{.laps = 4, .lap_seconds = 3.0, .hz = 60.0};
    auto pieces = test::live_lap_recording(plan);
    ASSERT_TRUE(pieces) << pieces.error();

    test::Child simulator([&](test::Child& self) {
        auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = 60.0});
        if (!player) return 1;
        self.signal_ready();
        (*player)->wait();
        self.wait_for_release();  // the memory's name stays until the source is done
        return 0;
    });
    ASSERT_TRUE(simulator.await_ready());

    auto source = open_iracing_source();
    LiveWorkerState worker = new_worker_state(SimulatorKind::iracing, false, true, nullptr);
    std::vector<LapRecord> laps;
    std::size_t frames = 0;
    LiveReadResult read;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read.code != LiveReadCode::waiting_for_simulator && std::chrono::steady_clock::now() < deadline) {
        read = source->read_next(steady_us());
        ASSERT_FALSE(read.error) << static_cast<int>(read.error->kind);
        if (read.code == LiveReadCode::frame) {
            accept_live_frame(worker, std::move(*read.frame));
            ASSERT_TRUE(worker.frame_accepted_now) << worker.status_text.value_or("");
            ++frames;
            const auto& closed = worker.lap_tracker.last_closed;
            if (closed && (laps.empty() || laps.back().ordinal != closed->ordinal)) laps.push_back(*closed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    source->close();
    simulator.release();
    EXPECT_EQ(simulator.wait(), 0);

    EXPECT_EQ(read.code, LiveReadCode::waiting_for_simulator);
    EXPECT_EQ(worker.counters.frames_accepted, frames);
    // Laps 1 to 3 close at the next crossing and receive the simulator's own
    // times (the plan adds 2 ms a lap); the last lap never ends.
    ASSERT_EQ(laps.size(), plan.laps - 1);
    for (std::size_t k = 0; k < laps.size(); ++k) {
        ASSERT_TRUE(laps[k].seconds) << k;
        const double expected = plan.lap_seconds + 0.002 * static_cast<double>(k);
        EXPECT_NEAR(*laps[k].seconds, expected, 1.0 / plan.hz) << k;
        EXPECT_EQ(laps[k].lap_number, plan.first_lap + static_cast<std::int32_t>(k) + 1);
    }
}

}  // namespace
}  // namespace zv::live::iracing
