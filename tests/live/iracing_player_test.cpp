// A recording played into the live shared memory by another process, read
// back through the reader's own opening of the simulator's memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>
#include <vector>

#include "live/iracing/reader.hpp"
#include "support/child_process.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live::iracing {
namespace {

// A steady clock, so the times handed to the reader never go backwards.
std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

TEST(IracingPlayerProcesses, TheReaderFollowsAPlayedRecordingToItsEnd) {
    test::ShmPrefix prefix;
    // At 120 rows a second, 60 rows last half a second. The 20 s deadline below only stops a hung
    // run, and the 2 ms sleep is well under the 8.3 ms between rows.
    constexpr std::size_t kRows = 60;
    test::IbtWriter writer;
    writer.add_channel({.name = "Speed", .type = test::IbtType::Float});
    writer.add_channel({.name = "Lap", .type = test::IbtType::Int});
    writer.set_session_info(std::string(test::kPracticeSessionInfo));
    auto pieces = test::split_ibt(writer.bytes(kRows, [](std::size_t row, test::IbtRow& values) {
        // The speed is the row's own index, so a value read back tells which row it came from.
        values.set("Speed", static_cast<double>(row));
        values.set("Lap", 1.0);
    }));
    ASSERT_TRUE(pieces) << pieces.error();

    test::Child simulator([&](test::Child& self) {
        auto player = test::IracingPlayer::start(std::move(*pieces), test::PlayerOptions{.hz = 120.0});
        if (!player) return 1;
        // Signalled only once the player has started. The polling loop ends on
        // `waiting_for_simulator`, so a reader that began earlier could take the missing simulator
        // for the end of the recording.
        self.signal_ready();
        (*player)->wait();
        self.wait_for_release();  // the memory's name stays until the reader is done
        // Exit code 1 means the player did not start, 2 that not all rows were published; the
        // parent expects 0.
        return (*player)->rows_published() == kRows ? 0 : 2;
    });
    ASSERT_TRUE(simulator.await_ready());

    IracingReader reader;
    std::vector<std::int32_t> ticks;
    IracingPoll poll;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (poll.code != LiveReadCode::waiting_for_simulator && std::chrono::steady_clock::now() < deadline) {
        poll = reader.poll(now_us());
        ASSERT_FALSE(poll.error) << static_cast<int>(poll.error->kind);
        if (poll.code == LiveReadCode::frame) {
            const IracingTick& tick = reader.tick();
            ticks.push_back(tick.tick);
            // Each tick carries its own row: the player stamps row i with tick i + 1.
            const auto speed = read_channel_u32(tick.row, tick.binding->scalar(scalar_index("Speed")));
            ASSERT_TRUE(speed);
            // The channel is read as raw 32 bits, which are reinterpreted as a float, not
            // converted.
            EXPECT_EQ(std::bit_cast<float>(*speed), static_cast<float>(tick.tick - 1));
            EXPECT_EQ(*tick.session_info.text, test::kPracticeSessionInfo);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    simulator.release();
    EXPECT_EQ(simulator.wait(), 0);

    // Tells a loop ended by the player's stop from one that ran into the deadline.
    EXPECT_EQ(poll.code, LiveReadCode::waiting_for_simulator);
    // The reader may miss rows between polls, so only a minimum is asked for, not all 60.
    ASSERT_GE(ticks.size(), 10u);
    // Ticks have to rise strictly: 1, 2, 4 passes with its gap, while 2, 2 would mean a row
    // delivered twice.
    EXPECT_TRUE(std::ranges::is_sorted(ticks, std::less_equal<>{}) && std::ranges::adjacent_find(ticks) == ticks.end());
    EXPECT_LE(ticks.back(), static_cast<std::int32_t>(kRows));
    // The whole recording was read over a single connection, with no reconnect on the way.
    EXPECT_EQ(reader.connections(), 1u);
}

}  // namespace
}  // namespace zv::live::iracing
