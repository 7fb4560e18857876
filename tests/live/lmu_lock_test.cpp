#include "live/lmu/lock.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "live/lmu/coherent.hpp"
#include "support/child_process.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/lmu_player/lmu_section.hpp"

namespace zv::live::lmu {
namespace {

// Places inside every range the snapshot copies, far apart, where the scripted
// section leaves bytes the decoders do not read. A writer stamps one
// generation into all of them with pauses between; a copy made under the lock
// must find one generation everywhere.
constexpr std::size_t kStamps[] = {
    80,                                   // generic block
    kScoringInfoOffset + 400,             // scoring block
    scoring_row_offset(0) + 300,          // first and last scoring rows
    scoring_row_offset(2) + 300,
    telemetry_row_offset(1) + 1600,       // the player's telemetry row
};

void stamp(std::span<std::byte> section, std::uint32_t generation) {
    for (std::size_t at : kStamps) {
        std::memcpy(section.data() + at, &generation, sizeof generation);
        std::this_thread::yield();  // widens the window a broken lock would let a reader into
    }
}

// The number of the copy's generation, or none when the stamps disagree.
std::optional<std::uint32_t> generation_of(std::span<const std::byte> copy) {
    std::optional<std::uint32_t> seen;
    for (std::size_t at : kStamps) {
        std::uint32_t value = 0;
        std::memcpy(&value, copy.data() + at, sizeof value);
        if (seen && *seen != value) return std::nullopt;
        seen = value;
    }
    return seen;
}

struct Shared {
    alignas(8) std::byte lock[kLockWordSize];
    std::atomic<int> stop{0};  // set by the reader once it has seen enough
    std::byte section[kLmuLayoutSize];
};

// The game's side: takes the lock the game's way for each generation and
// stamps it, until the reader has seen enough; parks by yielding, as there is
// no event between threads here.
void play_generations(Shared& shared) {
    const LmuLockWord word = *LmuLockWord::over(shared.lock);
    const std::function<void()> park = [] { std::this_thread::yield(); };
    const std::function<void()> wake = [] {};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::uint32_t g = 1; shared.stop.load() == 0 && std::chrono::steady_clock::now() < give_up; ++g) {
        if (!test::take_lmu_lock_as_game(word, park, std::chrono::seconds(5))) continue;
        {
            LmuLockGuard guard(word, wake);
            stamp(shared.section, g);
        }
        // The game writes at a frame rate, not back to back: on a busy machine a
        // writer that retook the lock at once could starve the reader entirely.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The reader's side: copies under the lock until it has seen 100 generations
// of the writer; every copy must be whole. Returns the generations seen.
int read_generations(Shared& shared) {
    const LmuLockWord word = *LmuLockWord::over(shared.lock);
    core::SystemClock clock;
    const std::function<void()> wake = [] {};
    std::vector<std::byte> copy(kLmuLayoutSize);
    std::span<std::byte, kLmuLayoutSize> out(copy.data(), kLmuLayoutSize);
    int generations = 0;
    std::uint32_t seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (generations < 100 && std::chrono::steady_clock::now() < give_up) {
        // The program copies once a frame, not back to back, and a frame whose
        // lock it could not take is skipped, not retried: a reader that retook
        // the lock at once, or spun again straight after a busy lock, could
        // starve the game on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto deadline = clock.monotonic_now() + std::chrono::milliseconds(10);
        auto guard = acquire_lmu_lock(word, deadline, clock, wake);
        if (!guard) continue;
        const auto copied =
            copy_lmu_snapshot(test::live_section_of(shared.section), out, core::MonotonicTime::max(), clock);
        guard->release();
        EXPECT_TRUE(copied.has_value());
        const auto generation = generation_of(copy);
        if (!generation) {
            ADD_FAILURE() << "torn copy after generation " << seen;
            break;
        }
        if (*generation != seen) ++generations;
        seen = *generation;
    }
    shared.stop.store(1);
    return generations;
}

void write_scripted_section(Shared& shared) {
    test::write_lmu_session(shared.section, test::default_lmu_script(), 5.0, 1);
}

TEST(LmuLock, ThreadsNeverSeeAHalfWrittenGeneration) {
    auto shared = std::make_unique<Shared>();
    std::memset(shared->lock, 0, sizeof shared->lock);
    write_scripted_section(*shared);
    std::thread game([&] { play_generations(*shared); });
    const int generations = read_generations(*shared);
    game.join();
    EXPECT_EQ(generations, 100);
    EXPECT_EQ(LmuLockWord::over(shared->lock)->busy().load(), 0);
}

TEST(LmuLockProcesses, AnotherProcessNeverSeesAHalfWrittenGeneration) {
    void* mapping = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* shared = new (mapping) Shared{};
    write_scripted_section(*shared);
    test::Child game([&](test::Child& self) {
        self.signal_ready();
        play_generations(*shared);
        return 0;
    });
    ASSERT_TRUE(game.await_ready());
    const int generations = read_generations(*shared);
    EXPECT_EQ(game.wait(), 0);
    EXPECT_EQ(generations, 100);
    ::munmap(mapping, sizeof(Shared));
}

TEST(LmuLock, ReleaseWakesTheGameOnlyWhenItWaits) {
    for (const std::int32_t waiters : {0, 1, 2}) {
        alignas(8) std::byte lock[kLockWordSize] = {};
        const LmuLockWord word = *LmuLockWord::over(lock);
        word.waiters().store(waiters);
        int wakes = 0;
        const std::function<void()> wake = [&] { ++wakes; };
        core::FakeClock clock;
        {
            auto guard = acquire_lmu_lock(word, clock.monotonic_now() + std::chrono::milliseconds(10), clock, wake);
            ASSERT_TRUE(guard.has_value());
            EXPECT_EQ(word.busy().load(), 1);
        }  // released by going out of scope
        EXPECT_EQ(word.busy().load(), 0) << waiters;
        EXPECT_EQ(wakes, waiters > 0 ? 1 : 0) << waiters;
    }
}

TEST(LmuLock, BusyLockIsNeverTakenOrFreedByTheReader) {
    alignas(8) std::byte lock[kLockWordSize] = {};
    const LmuLockWord word = *LmuLockWord::over(lock);
    word.busy().store(1);
    word.waiters().store(1);
    int wakes = 0;
    const std::function<void()> wake = [&] { ++wakes; };
    core::FakeClock clock;  // never reaches the deadline: the attempt count ends the spin
    EXPECT_FALSE(acquire_lmu_lock(word, clock.monotonic_now() + std::chrono::milliseconds(10), clock, wake));
    EXPECT_EQ(word.busy().load(), 1);
    EXPECT_EQ(wakes, 0);

    word.busy().store(0);  // free, but the budget is spent: no attempt is made
    EXPECT_FALSE(acquire_lmu_lock(word, clock.monotonic_now(), clock, wake));
    EXPECT_EQ(word.busy().load(), 0);
}

TEST(LmuLock, RefusesAMisalignedOrShortWord) {
    alignas(8) std::byte lock[kLockWordSize + 1] = {};
    EXPECT_FALSE(LmuLockWord::over(std::span(lock).subspan(1)).has_value());
    EXPECT_FALSE(LmuLockWord::over(std::span(lock).first(7)).has_value());
    EXPECT_TRUE(LmuLockWord::over(std::span(lock).first(8)).has_value());
}

}  // namespace
}  // namespace zv::live::lmu
