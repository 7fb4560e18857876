#include "live/lmu/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "support/child_process.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/shm_prefix.hpp"

namespace zv::live::lmu {
namespace {


LmuConnection open_connection() {
    auto connection = LmuConnection::open();
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
}

platform::NamedSemaphore open_event(std::string_view name) { return std::move(*platform::NamedSemaphore::open(name)); }

bool signalled_now(platform::NamedSemaphore& event) {
    return event.wait_for(std::chrono::microseconds{0}) == platform::NamedSemaphore::Wait::signalled;
}

TEST(LmuConnection, OpensOnlyWhenEveryObjectIsThere) {
    test::ShmPrefix prefix;
    const auto absent = LmuConnection::open();
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().not_found());

    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    ASSERT_TRUE(platform::unlink_named_semaphore(platform::kLmuLockEventName).has_value());
    const auto no_event = LmuConnection::open();
    ASSERT_FALSE(no_event.has_value());
    ASSERT_FALSE(no_event.error().not_found());
    EXPECT_EQ(*no_event.error().error, LiveReadError::of(LiveReadErrorKind::open_failed, 0x80070002));
}

TEST(LmuConnection, CopiesEachUpdateOnceAndKeepsTheSnapshotUntilCommitted) {
    test::ShmPrefix prefix;
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    LmuConnection connection = open_connection();
    // Copies read the fake clock, so that a busy machine cannot spend their time budget.
    core::FakeClock clock;

    ASSERT_TRUE(player->publish(12.3));
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);
    EXPECT_EQ(connection.copied_producer(), static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(connection.snapshot(), kBuildOffset), 0) << "not committed yet";
    connection.commit_copy();
    const std::size_t player_row = telemetry_row_offset(player->script().player);
    EXPECT_DOUBLE_EQ(test::lmu_value_at<double>(connection.snapshot(), player_row + 12), 12.3);

    // The update was seen: the next step waits out both events' time and finds none.
    const auto before = std::chrono::steady_clock::now();
    core::SystemClock real_time;
    ASSERT_EQ(connection.read_update(real_time), LmuStep::no_update);
    EXPECT_GE(std::chrono::steady_clock::now() - before, kUpdateWait);
    EXPECT_GE(connection.last_wait(), kUpdateWait);
    connection.commit_copy();
    EXPECT_DOUBLE_EQ(test::lmu_value_at<double>(connection.snapshot(), player_row + 12), 12.3);

    // Several unseen updates are one update: the newest.
    ASSERT_TRUE(player->publish(12.4));
    ASSERT_TRUE(player->publish(12.5));
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);
    connection.commit_copy();
    EXPECT_DOUBLE_EQ(test::lmu_value_at<double>(connection.snapshot(), player_row + 12), 12.5);
    EXPECT_EQ(connection.read_update(clock), LmuStep::no_update);
}

TEST(LmuConnection, BusyLockSkipsTheUpdateAndWakesOnlyARegisteredGame) {
    test::ShmPrefix prefix;
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    LmuConnection connection = open_connection();
    auto lock_section = platform::SharedMemory::open(platform::kLmuLockDataName,
                                                     platform::SharedMemory::Access::read_write);
    ASSERT_TRUE(lock_section.has_value());
    const LmuLockWord word = *LmuLockWord::over(lock_section->writable_bytes());
    platform::NamedSemaphore hold = open_event(platform::kLmuHoldEventName);
    platform::NamedSemaphore data = open_event(platform::kLmuDataEventName);
    platform::NamedSemaphore lock_event = open_event(platform::kLmuLockEventName);
    core::FakeClock clock;  // a busy lock ends after its attempts, not after a time that load could use up
    ASSERT_TRUE(player->publish(3.0));
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);

    word.busy().store(1);  // the game is writing
    ASSERT_TRUE(hold.post() && data.post());
    EXPECT_EQ(connection.read_update(clock), LmuStep::lock_busy);
    EXPECT_EQ(word.busy().load(), 1);
    EXPECT_FALSE(signalled_now(lock_event));

    word.busy().store(0);
    ASSERT_TRUE(hold.post() && data.post());
    EXPECT_EQ(connection.read_update(clock), LmuStep::copied);
    EXPECT_FALSE(signalled_now(lock_event)) << "no game waited";

    word.waiters().store(1);
    ASSERT_TRUE(hold.post() && data.post());
    EXPECT_EQ(connection.read_update(clock), LmuStep::copied);
    EXPECT_EQ(word.busy().load(), 0);
    EXPECT_TRUE(signalled_now(lock_event));
}

TEST(LmuConnection, TheWaitBetweenStepsEndsOnTheSecondEventAndTheStepStillNeedsTheFirst) {
    test::ShmPrefix prefix;
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    LmuConnection connection = open_connection();
    platform::NamedSemaphore hold = open_event(platform::kLmuHoldEventName);
    platform::NamedSemaphore data = open_event(platform::kLmuDataEventName);
    core::FakeClock clock;
    ASSERT_TRUE(player->publish(3.0));
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);

    // The first event alone ends no wait; the second does, and the step that
    // follows takes the first without waiting for the second again.
    ASSERT_TRUE(hold.post());
    EXPECT_FALSE(connection.wait_second_event(std::chrono::milliseconds{1}));
    ASSERT_TRUE(data.post());
    EXPECT_TRUE(connection.wait_second_event(std::chrono::seconds{10}));
    EXPECT_EQ(connection.read_update(clock), LmuStep::copied);

    // The second event without the first is no update.
    ASSERT_TRUE(data.post());
    EXPECT_TRUE(connection.wait_second_event(std::chrono::seconds{10}));
    EXPECT_EQ(connection.read_update(clock), LmuStep::no_update);
    EXPECT_FALSE(signalled_now(data)) << "the second event was taken once";
}

TEST(LmuConnection, RefusesASectionItCannotDecode) {
    struct Case {
        const char* name;
        std::size_t size;
        std::int32_t build;
        LiveReadError want;
    };
    const Case cases[] = {
        {"one byte short", kLmuLayoutSize - 1, 14200, LiveReadError::malformed("view_too_small", "lmu_object")},
        {"no build number", 67, 14200, LiveReadError::malformed("copy_bounds", "game_version")},
        {"negative build", kLmuLayoutSize, -1, LiveReadError::malformed("invalid_build", "game_version")},
        {"unknown build", kLmuLayoutSize, 14199, LiveReadError::of(LiveReadErrorKind::unsupported_build, 14199)},
    };
    for (const Case& c : cases) {
        test::ShmPrefix prefix;
        auto player = test::LmuPlayer::create();
        ASSERT_TRUE(player.has_value()) << player.error();
        auto section = platform::SharedMemory::create(platform::kLmuDataName, c.size);
        ASSERT_TRUE(section.has_value());
        if (c.size >= 68) std::memcpy(section->writable_bytes().data() + kBuildOffset, &c.build, sizeof c.build);
        LmuConnection connection = open_connection();
        core::SystemClock clock;
        const auto step = connection.read_update(clock);
        ASSERT_FALSE(step.has_value()) << c.name;
        EXPECT_EQ(step.error(), c.want) << c.name;
        EXPECT_EQ(connection.view_length(), c.size) << c.name;
    }
}

TEST(LmuConnection, SectionShrunkUnderTheMappingIsRefusedNotRead) {
    test::ShmPrefix prefix;
    auto player = test::LmuPlayer::create();
    ASSERT_TRUE(player.has_value()) << player.error();
    ASSERT_TRUE(player->publish(1.0));
    LmuConnection connection = open_connection();
    core::FakeClock clock;
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);
    connection.commit_copy();

    auto writer = platform::SharedMemory::open(platform::kLmuDataName, platform::SharedMemory::Access::read_write);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->resize(4096).has_value());
    platform::NamedSemaphore hold = open_event(platform::kLmuHoldEventName);
    platform::NamedSemaphore data = open_event(platform::kLmuDataEventName);
    ASSERT_TRUE(hold.post() && data.post());
    const auto step = connection.read_update(clock);  // reading the old length would fault
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), LiveReadError::malformed("view_too_small", "lmu_object"));
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(connection.snapshot(), kBuildOffset), 14200) << "snapshot kept";
}

TEST(LmuConnection, ReadsAPlayerInAnotherProcessWholeAndInOrder) {
    test::ShmPrefix prefix;
    const test::LmuScript script = test::default_lmu_script();
    // The reader's word to the game: drive on once the first update is taken, stop once enough were read.
    constexpr std::string_view kDriveOn = "zv_test_drive_on";
    constexpr std::string_view kStop = "zv_test_stop";
    auto drive_on = platform::NamedSemaphore::create(kDriveOn);
    auto stop = platform::NamedSemaphore::create(kStop);
    ASSERT_TRUE(drive_on.has_value() && stop.has_value());
    constexpr double kStep = 0.005;  // 200 updates a second of session time, however fast they are written
    test::Child game([&](test::Child& self) {
        auto player = test::LmuPlayer::create(script);
        auto go = platform::NamedSemaphore::open(kDriveOn);
        auto end = platform::NamedSemaphore::open(kStop);
        if (!player || !go || !end || !player->publish(17.9)) return 1;
        self.signal_ready();
        if (go->wait_for(std::chrono::seconds(60)) != platform::NamedSemaphore::Wait::signalled) return 2;
        // The player crosses the line at 18.2 s, 60 updates on.
        for (int n = 1; end->wait_for(std::chrono::milliseconds(1)) == platform::NamedSemaphore::Wait::timed_out; ++n) {
            (void)player->publish(17.9 + n * kStep);  // a lock the reader keeps too long skips one write
        }
        return 0;
    });
    ASSERT_TRUE(game.await_ready());
    LmuConnection connection = open_connection();
    // The copy's time budget is not what this test is about: a reader stalled
    // by a busy machine would report it spent, which is no fault of the copy.
    core::FakeClock clock;

    const std::size_t row = telemetry_row_offset(script.player);
    const std::size_t scoring = scoring_row_offset(script.player);
    ASSERT_EQ(connection.read_update(clock), LmuStep::copied);
    connection.commit_copy();
    const std::int32_t first_lap = test::lmu_value_at<std::int32_t>(connection.snapshot(), row + 20);
    double last_elapsed = test::lmu_value_at<double>(connection.snapshot(), row + 12);
    EXPECT_DOUBLE_EQ(last_elapsed, 17.9);
    ASSERT_TRUE(drive_on->post());

    int copies = 0;
    int distinct = 0;
    std::int32_t last_lap = first_lap;
    // Reads until enough whole copies came, a lap crossing among them; the bound only catches a hang.
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((copies < 100 || distinct < 50 || last_lap <= first_lap) && std::chrono::steady_clock::now() < hang) {
        const auto step = connection.read_update(clock);
        ASSERT_TRUE(step.has_value()) << static_cast<int>(step.error().kind);
        if (*step != LmuStep::copied) continue;
        EXPECT_EQ(connection.copied_producer(), static_cast<std::uint64_t>(game.pid()));
        connection.commit_copy();
        ++copies;
        const std::span<const std::byte> snapshot = connection.snapshot();
        const double elapsed = test::lmu_value_at<double>(snapshot, row + 12);
        const std::int32_t lap = test::lmu_value_at<std::int32_t>(snapshot, row + 20);
        const double scoring_clock = test::lmu_value_at<double>(snapshot, kScoringClockOffset);
        // A step may copy a write newer than the signals it took; the next
        // step then copies the same bytes again, never older ones.
        EXPECT_GE(elapsed, last_elapsed);
        if (elapsed != last_elapsed) ++distinct;
        // Telemetry and scoring of one copy come from one write of the game.
        EXPECT_NEAR(scoring_clock, std::floor(elapsed / script.scoring_interval_s) * script.scoring_interval_s, 1e-9);
        EXPECT_EQ(test::lmu_value_at<std::int16_t>(snapshot, scoring + 100),
                  test::lmu_car_states(script, scoring_clock)[script.player].laps);
        last_elapsed = elapsed;
        last_lap = lap;
    }
    ASSERT_TRUE(stop->post());
    EXPECT_EQ(game.wait(), 0);
    EXPECT_GE(copies, 100);
    EXPECT_GE(distinct, 50);
    EXPECT_GT(last_lap, first_lap) << "55 m/s on a 1 km lap crosses the line at 18.2 s";
    (void)platform::unlink_named_semaphore(kDriveOn);
    (void)platform::unlink_named_semaphore(kStop);
}

}  // namespace
}  // namespace zv::live::lmu
