// Preparing the laps of a session on several threads: the same laps, bytes
// and order as one at a time, the first failure in lap order, and no wait on
// helper tasks that cannot start.

#include "storage/recordings/lap_preparation.hpp"

#include "core/async.hpp"
#include "core/gzip.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <asio/post.hpp>

namespace zv::storage {
namespace {

// A lap with every channel moving, from a fixed seed. Unless `in_order`, its
// times are out of order in places: two samples swapped, a repeated time and
// one time that is not a number.
telemetry::ProcessedLap varied_lap(std::uint32_t number, std::size_t count, bool in_order) {
    std::mt19937 random(number);
    const auto between = [&random](int lo, int hi) {
        return static_cast<float>(lo + static_cast<int>(random() % static_cast<unsigned>(hi - lo + 1)));
    };
    telemetry::ProcessedLap lap;
    lap.lap_number = number;
    lap.lap_time_ms = 90'000 + number;
    for (std::size_t i = 0; i < count; ++i) {
        telemetry::LapSample s = testing::sample(100.0 * number + static_cast<double>(i) / 60.0,
                                                 between(0, 9'000) / 100.0F,
                                                 static_cast<float>(i) / static_cast<float>(count));
        s.brake = between(0, 1'000) / 1'000.0F;
        s.throttle = between(0, 1'000) / 1'000.0F;
        s.rpm = between(800, 9'000);
        s.gear = static_cast<std::int32_t>(between(-1, 6));
        s.steering_angle = between(-300, 300) / 100.0F;
        s.lat_accel = between(-300, 300) / 10.0F;
        s.long_accel = between(-300, 300) / 10.0F;
        s.yaw_rate = between(-100, 100) / 100.0F;
        s.yaw = between(-314, 314) / 100.0F;
        if (i % 3 != 0) {
            s.latitude = 47.0F + between(0, 10'000) / 100'000.0F;
            s.longitude = 8.0F + between(0, 10'000) / 100'000.0F;
        }
        s.clutch = i % 50 < 5 ? between(0, 1'000) / 1'000.0F : 0.0F;
        s.abs_active = i % 40 < 3;
        s.on_track = true;
        s.fuel_level = 50.0F - static_cast<float>(i) / 1'000.0F;
        lap.samples.push_back(s);
    }
    if (!in_order && count > 10) {
        std::swap(lap.samples[3], lap.samples[7]);
        lap.samples[9].session_time = lap.samples[8].session_time;
        lap.samples[5].session_time = std::numeric_limits<double>::quiet_NaN();
    }
    return lap;
}

// A pure placement, as the calibrated path is.
telemetry::TrackMapPlacement path_placement() {
    telemetry::TrackMapPlacement map;
    map.from_path = [](double f) {
        return telemetry::TrackMapPoint{static_cast<std::int16_t>(f * 1000.0), static_cast<std::int16_t>(-f * 500.0)};
    };
    return map;
}

std::vector<telemetry::ProcessedLap> varied_laps(std::size_t laps, std::size_t samples) {
    std::vector<telemetry::ProcessedLap> out;
    for (std::size_t k = 0; k < laps; ++k) {
        out.push_back(varied_lap(static_cast<std::uint32_t>(k + 1), samples, k % 2 == 1));
    }
    return out;
}

// Everything of a prepared lap but its freshly drawn id.
void expect_same_lap(const PreparedLap& a, const PreparedLap& b) {
    EXPECT_EQ(a.lap_number, b.lap_number);
    EXPECT_EQ(a.blob, b.blob) << "lap " << a.lap_number;
    EXPECT_EQ(a.summary_json, b.summary_json);
    EXPECT_EQ(a.braking_zones_json, b.braking_zones_json);
    EXPECT_EQ(a.sector_times_json, b.sector_times_json);
    EXPECT_EQ(a.tire_data_json, b.tire_data_json);
    EXPECT_EQ(a.lap_facts, b.lap_facts);
    EXPECT_EQ(a.lap_time_ms, b.lap_time_ms);
    EXPECT_EQ(a.is_valid, b.is_valid);
}

TEST(PrepareLaps, VariedLapsKeepTheirGoldenBytes) {
    // Pinned from the one-lap-at-a-time writer: sorting, the outline, the
    // track map and every channel's scaling, over enough samples that the
    // text buffer is sized from the first ones.
    const auto laps = varied_laps(2, 700);
    const auto map = path_placement();
    struct Golden {
        const char* decoded;
        const char* compressed;
    };
    const Golden golden[] = {
        {"f86b99deaf478331b547675f3a1353b86591fe876f8297c7e9d030e3d4840c29",
         "29b21165475371e6e324ea3ae6212d4e7d815bbb03cd28ddd3f3d2ff316cb1b1"},
        {"991892001bcbf1a5f16d1aa61a05cbdd3790e2c63b118b7d9dd2eb5844468c54",
         "32aed5ef58274b56c09379b9e85fab864ac7ddb1851a4001c0aebcab706f0434"},
    };
    for (std::size_t k = 0; k < laps.size(); ++k) {
        auto lap = prepare_lap(laps[k], map, 60.0);
        ASSERT_TRUE(lap) << lap.error().text();
        EXPECT_EQ(lap->blob.decoded_sha256, golden[k].decoded) << "lap " << k + 1;
        EXPECT_EQ(lap->blob.compressed_sha256, golden[k].compressed) << "lap " << k + 1;
    }
}

TEST(PrepareLaps, HelpersGiveTheLapsOfOneThreadInOrder) {
    const auto laps = varied_laps(13, 400);
    const auto map = path_placement();
    asio::thread_pool pool(4);
    auto parallel = prepare_laps(laps, map, 60.0, pool.get_executor());
    ASSERT_TRUE(parallel) << parallel.error().text();
    auto alone = prepare_laps(laps, map, 60.0, std::nullopt);
    ASSERT_TRUE(alone) << alone.error().text();
    ASSERT_EQ(parallel->size(), laps.size());
    ASSERT_EQ(alone->size(), laps.size());
    for (std::size_t k = 0; k < laps.size(); ++k) {
        EXPECT_EQ((*parallel)[k].lap_number, k + 1);
        expect_same_lap((*parallel)[k], (*alone)[k]);
        auto one = prepare_lap(laps[k], map, 60.0);
        ASSERT_TRUE(one);
        expect_same_lap((*parallel)[k], *one);
        EXPECT_NE((*parallel)[k].id, (*alone)[k].id);
    }
    pool.join();
}

TEST(PrepareLaps, TheFirstFailingLapInLapOrderIsReported) {
    // A lap over the sample limit fails at once; a lap whose text passes its
    // limit fails only after all of its samples are written, long after a
    // later lap that failed at once.
    const telemetry::LapSample filler = testing::sample(0.0, 1.0F);
    telemetry::LapSample wide = testing::sample(0.0, -123456.78F, -1.0F);
    wide.latitude = wide.longitude = -2000.0F;
    wide.clutch = 9.0F;
    wide.yaw_rate = wide.yaw = wide.pitch = wide.roll = wide.vert_accel = -40.0F;
    wide.lat_accel = wide.long_accel = wide.steering_angle = -40.0F;
    wide.gear = -100;
    wide.abs_active = wide.on_track = wide.lap_valid = true;
    wide.fuel_level = 1e6F;
    struct Case {
        const char* name;
        std::vector<std::size_t> at_once;
        std::optional<std::size_t> late;
        std::uint32_t reported;
        const char* field;
    };
    const Case cases[] = {
        {"the first lap", {0}, std::nullopt, 1, "samples"},
        {"an earlier lap that fails late", {5}, 1, 2, "decoded_bytes"},
        {"two failing at once", {6, 2}, std::nullopt, 3, "samples"},
        {"the last lap", {11}, std::nullopt, 12, "samples"},
    };
    asio::thread_pool pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto laps = varied_laps(12, 3'000);
        for (const std::size_t k : c.at_once) laps[k].samples.assign(kMaxBlobSamples + 1, filler);
        if (c.late) laps[*c.late].samples.assign(kMaxBlobSamples, wide);
        auto refused = prepare_laps(laps, {}, 60.0, pool.get_executor());
        ASSERT_FALSE(refused);
        const auto* too_large = std::get_if<LapTooLarge>(&refused.error().detail);
        ASSERT_NE(too_large, nullptr) << refused.error().text();
        EXPECT_EQ(too_large->lap, c.reported);
        EXPECT_EQ(too_large->field, c.field);
    }
    pool.join();
}

TEST(PrepareLaps, AnExceptionInALapReachesTheCaller) {
    // Only lap 5 has samples past the end of the lap, and only there does the
    // placement throw: the caller sees the exception and the pool's threads,
    // which ran some of the laps, survive it.
    auto laps = varied_laps(8, 200);
    for (telemetry::LapSample& s : laps[4].samples) s.lap_dist_pct = 2.0F;
    telemetry::TrackMapPlacement throwing;
    throwing.from_path = [](double f) -> telemetry::TrackMapPoint {
        if (f > 1.5) throw std::runtime_error("placement failed");
        return {};
    };
    asio::thread_pool pool(4);
    EXPECT_THROW((void)prepare_laps(laps, throwing, 60.0, pool.get_executor()), std::runtime_error);
    laps[4] = varied_lap(5, 200, false);
    EXPECT_TRUE(prepare_laps(laps, throwing, 60.0, pool.get_executor()));
    pool.join();
}

TEST(PrepareLaps, RunsOnItsOwnFullPoolWithoutWaitingForQueuedHelpers) {
    // The call runs on the only thread of the pool it posts its helpers to, as
    // a job on a saturated blocking pool does: it prepares every lap itself,
    // and the helpers that start after it has returned find nothing to do.
    const auto laps = varied_laps(6, 300);
    std::atomic<int> placements = 0;
    telemetry::TrackMapPlacement counting;
    counting.from_path = [&placements](double) {
        placements.fetch_add(1, std::memory_order_relaxed);
        return telemetry::TrackMapPoint{};
    };
    asio::thread_pool pool(1);
    std::optional<std::expected<std::vector<PreparedLap>, ProcessedSessionError>> result;
    int placements_at_return = -1;
    asio::post(pool, [&] {
        result = prepare_laps(laps, counting, 60.0, pool.get_executor());
        placements_at_return = placements.load();
    });
    pool.join();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->size(), laps.size());
    EXPECT_EQ(placements_at_return, 6 * 300);
    EXPECT_EQ(placements.load(), placements_at_return) << "no lap was prepared after the call returned";
}

}  // namespace
}  // namespace zv::storage
