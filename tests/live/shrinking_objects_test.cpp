// The live sources reading the simulators' real shared memory while its
// writer shrinks and regrows the object under them: each shrink is an error
// of the read, frames come back once the object is whole, and the process
// lives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "live/iracing/reader.hpp"
#include "live/lmu/shared_layout.hpp"
#include "live/lmu/source.hpp"
#include "platform/shared_memory.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live {
namespace {

constexpr std::uint64_t kPastRetry = 1'100'000;  // a step of the read clock past the reopen delay
// Reads enough for a shrink to meet a copy many times over, and a ceiling that
// ends a run which never sees both outcomes.
constexpr int kLeastReads = 3000;
constexpr int kMostReads = 200'000;

// Counts of what the reads gave while the object changed size.
struct Seen {
    int frames = 0;
    int shrunk = 0;
    bool both() const { return frames > 0 && shrunk > 0; }
};

// Reads (each `read(now)` a step of the read clock past the reopen delay)
// until both a frame and `shrunk` were seen, and at least `least` times.
template <class Read>
Seen read_while_resized(Read read, const LiveReadError& shrunk, int least, std::uint64_t& now) {
    Seen seen;
    for (int count = 0; count < kMostReads && (count < least || !seen.both()); ++count) {
        const auto result = read(now += kPastRetry);
        if (result.code == LiveReadCode::frame) ++seen.frames;
        if (result.error == shrunk) ++seen.shrunk;
    }
    return seen;
}

test::IbtPieces iracing_recording() {
    test::IbtWriter writer;
    writer.add_channel(test::IbtChannel{.name = "Speed", .type = test::IbtType::Float, .count = 1});
    writer.set_session_info("---\nWeekendInfo:\n TrackName: testring\n...\n");
    return *test::split_ibt(writer.bytes(4, [](std::size_t row, test::IbtRow& values) {
        values.set("Speed", static_cast<double>(row));
    }));
}

TEST(ShrinkingSharedObjects, IracingReadsGiveViewTooSmallWhileTheObjectShrinksAndFramesOnceWhole) {
    test::ShmPrefix prefix;
    const test::IbtPieces pieces = iracing_recording();
    const std::uint64_t whole = test::LiveImage::bytes_needed(pieces, 3);
    auto memory = platform::SharedMemory::create(platform::kIracingMemoryName, whole);
    ASSERT_TRUE(memory) << memory.error().text;
    std::atomic<std::int32_t> tick{0};
    const auto lay_out = [&] {
        test::LiveImage image(memory->writable_bytes(), pieces, 3);
        image.set_connected(true);
        image.publish(pieces.row(0), ++tick);
    };
    lay_out();

    // The simulator's side: cut the object to half, then lay it out whole again.
    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!memory->resize(whole / 2) || !memory->resize(whole)) return;
            lay_out();
        }
    });

    iracing::IracingReader reader;
    std::uint64_t now = 0;
    const Seen seen = read_while_resized([&](std::uint64_t at) { return reader.poll(at); },
                                         LiveReadError::malformed("view_too_small", "view"), kLeastReads, now);
    writer.request_stop();
    writer.join();
    EXPECT_GT(seen.frames, 0);
    EXPECT_GT(seen.shrunk, 0);

    lay_out();
    iracing::IracingPoll settled = reader.poll(now += kPastRetry);
    if (settled.code != LiveReadCode::frame) settled = reader.poll(now += kPastRetry);
    EXPECT_EQ(settled.code, LiveReadCode::frame);
}

TEST(ShrinkingSharedObjects, LmuReadsGiveViewTooSmallWhileTheSectionShrinksAndFramesOnceWhole) {
    test::ShmPrefix prefix;
    auto game = test::LmuPlayer::create();
    ASSERT_TRUE(game.has_value()) << game.error();
    // A second handle on the game's section, to resize it under the reader.
    auto section = platform::SharedMemory::open(platform::kLmuDataName, platform::SharedMemory::Access::read_write);
    ASSERT_TRUE(section) << section.error().text;
    std::atomic<double> session_s{1.0};

    // The game's side: cut the section before its scoring block (everything the
    // copy reads lies in its first half), then publish into it whole again.
    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (!section->resize(lmu::kScoringInfoOffset) || !section->resize(lmu::kLmuLayoutSize)) return;
            (void)game->publish(session_s = session_s + 0.02);
        }
    });

    auto source = open_lmu_source(std::make_shared<core::SystemClock>());
    std::uint64_t now = 0;
    // A read can wait for the game's update, so fewer of them.
    const Seen seen =
        read_while_resized([&](std::uint64_t at) { return source->read_next(at); },
                           LiveReadError::malformed("view_too_small", "lmu_object"), kLeastReads / 6, now);
    writer.request_stop();
    writer.join();
    EXPECT_GT(seen.frames, 0);
    EXPECT_GT(seen.shrunk, 0);

    std::optional<LiveReadCode> settled;
    for (int read = 0; read < 5 && settled != LiveReadCode::frame; ++read) {
        ASSERT_TRUE(game->publish(session_s = session_s + 0.02));
        settled = source->read_next(now += kPastRetry).code;
    }
    EXPECT_EQ(settled, LiveReadCode::frame);
}

}  // namespace
}  // namespace zv::live
