#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "live/adapters.hpp"
#include "live/lmu/content_registry.hpp"
#include "live/lmu/source.hpp"
#include "observation/lmu_identity_observer.hpp"
#include "support/lmu_web_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/shm_prefix.hpp"

namespace zv::observation {
namespace {

using namespace std::chrono_literals;

// The whole game in another process (its shared memory and its web service):
// the source binds that process, the observer asks its service, and frames
// come to carry the canonical identity of the selected car and track.
TEST(LmuSourceIdentity, FramesCarryTheSelectedContentOnceTheObserverHasSeenIt) {
    // These indices go to the game process as arguments and later pick the expected registry
    // entries, so both sides must number the content alike.
    constexpr std::size_t kCar = 1;
    constexpr std::size_t kTrack = 2;
    const live::lmu::LmuContentRegistry* registry = live::lmu::content_registry();
    ASSERT_NE(registry, nullptr);
    test::ShmPrefix prefix;
    test::LogCapture log("info");
    test::LmuWebServiceProcess game(ZV_LMU_WEB_SERVICE, {"--port", "0", "--car", std::to_string(kCar), "--track",
                                                         std::to_string(kTrack), "--play", "50"});
    ASSERT_TRUE(game.started());
    // The process was started with port 0, so its real port is known only once it runs. The
    // variable has to be set before the observer starts below.
    test::ScopedEnv port(std::string(kLmuServicePortVariable).c_str(), std::to_string(game.port()));
    core::async::Runtime runtime({.workers = 1, .blocking_threads = 4});
    auto clock = std::make_shared<core::SystemClock>();
    auto link = start_identity_observer(runtime, clock);
    ASSERT_TRUE(link);
    auto source = live::open_lmu_source(clock, std::move(link));

    std::optional<live::SessionIdentityDto> identity;
    std::optional<live::NativeTimingBlock> ruled;  // the first block with the session rules known
    std::uint64_t unknown_frames = 0;
    std::uint64_t now_us = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!identity || !ruled) && std::chrono::steady_clock::now() < deadline) {
        // Source time is made up: each attempt adds 20 ms, even one that yields no frame, and it
        // is unrelated to the steady clock that bounds the loop at 20 s.
        now_us += 20'000;
        live::LiveReadResult result = source->read_next(now_us);
        if (result.code != live::LiveReadCode::frame) {
            if (result.code == live::LiveReadCode::idle) std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_TRUE(result.frame->identity.has_value()) << "with a link every frame is resolved";
        ASSERT_TRUE(result.frame->native_timing.has_value());
        if (!ruled && result.frame->native_timing->limits_policed) ruled = result.frame->native_timing;
        // Once the identity is held, the loop goes on for the session rules alone, and later
        // frames no longer count as unknown.
        if (identity) continue;
        if (result.frame->identity->car.is_known()) {
            identity = result.frame->identity;
        } else {
            ++unknown_frames;
        }
    }
    ASSERT_TRUE(identity) << log.text();
    const live::lmu::RegistryCar& car = registry->cars()[kCar];
    const live::lmu::RegistryTrack& track = registry->tracks()[kTrack];
    EXPECT_EQ(identity->car.key, std::string(live::kLmuCarPrefix) + car.car_id);
    EXPECT_EQ(identity->track.key, std::string(live::kLmuTrackPrefix) + track.track_id);
    EXPECT_EQ(identity->layout.key, std::string(live::kLmuLayoutPrefix) + track.layout_id);
    EXPECT_TRUE(live::is_canonical_identity(*identity, true));
    EXPECT_GT(unknown_frames, 0u) << "unknown until the observer's first answer";
    EXPECT_FALSE(log.contains("LMU producer not bound"));
    // The session rules the observer read travel with the steward's readings.
    ASSERT_TRUE(ruled) << log.text();
    EXPECT_EQ(ruled->limits_policed, true);
    EXPECT_EQ(ruled->game_in_menus, false);
    source->close();
}

}  // namespace
}  // namespace zv::observation
