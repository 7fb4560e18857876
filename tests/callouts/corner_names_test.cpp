#include "callouts/corner_names.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zv::callouts {
namespace {

// A car on a 1,000 m iRacing track whose corner map names a few places; each
// frame is a step of the drive.
struct Drive {
    CornerNameState state;
    CornerMapStore store;
    std::int32_t lap = 3;
    double metres = 0.0;  // into the lap
    double speed = 50.0;
    double time_s = 100.0;
    std::int64_t tick = 1;
    std::uint64_t now_us = 1'000'000;
    std::uint32_t track_id = 42;
    std::optional<std::string> place;

    Drive() {
        store.generation = 1;
        store.tracks[CornerTrackKey{42, "full"}] = CornerList{
            true, 1.5, {{"t1", "Turn One", 0.5}, {"t2", "The Esses", 0.8}}};
    }

    readout::CommittedFrame frame() const {
        auto f = std::make_shared<live::LiveFrame>();
        f->identity = live::SessionIdentityDto{live::IdentityPart::known("iracing:car:9"), {},
                                               live::IdentityPart::known("iracing:track:" + std::to_string(track_id)),
                                               {}};
        f->track_config = "full";
        f->session_unique_id = 77;
        f->session_num = 2;
        f->session_time = time_s;
        f->track_length_m = 1000.0;
        f->lap_number = live::ChannelCheck::valid_i32(lap);
        f->lap_fraction = live::ChannelCheck::valid_f32(static_cast<float>(metres / 1000.0));
        f->speed = live::ChannelCheck::valid_f32(static_cast<float>(speed));
        f->tick = tick;
        readout::CommittedFrame committed;
        committed.frame = std::move(f);
        return committed;
    }

    // Moves the car on by `metres` in `dt` seconds and runs one tick.
    std::optional<std::string> go(double by_m, double dt = 0.1, const CornerMapStore* with = nullptr) {
        metres += by_m;
        if (metres >= 1000.0) {
            metres -= 1000.0;
            ++lap;
        }
        time_s += dt;
        ++tick;
        now_us += static_cast<std::uint64_t>(dt * 1e6);
        const std::optional<NamedPlace> item = step_corner_names(state, frame(), with ? with : &store, now_us);
        place = item ? std::optional(item->id) : std::nullopt;
        if (item) {
            EXPECT_EQ(item->presence, 1U);
        }
        return place;
    }
    // Drives at the set speed until the next announcement, at most `limit_m`.
    std::optional<std::string> until_announced(double limit_m) {
        for (double done = 0.0; done < limit_m; done += speed * 0.1) {
            const std::optional<std::string> before = place;
            go(speed * 0.1);
            if (place && place != before) return place;
        }
        return std::nullopt;
    }
};

TEST(CornerNames, AnnouncesTheCornerAheadOncePerLap) {
    Drive d;
    d.metres = 401.0;
    EXPECT_EQ(d.go(0.0), std::nullopt);  // the first context: nothing to compare
    EXPECT_EQ(d.go(5.0), std::nullopt);  // 75 m ahead reaches 481 m
    // The lead time puts the corner in the window 75 m before it.
    EXPECT_EQ(d.until_announced(100.0), "corner_77_2_3_t1");
    EXPECT_NEAR(d.metres, 426.0, 0.01);
    ASSERT_TRUE(d.state.announcement);
    EXPECT_EQ(d.state.announcement->place.name, "Turn One");
    // Held while the car closes on it.
    EXPECT_EQ(d.go(5.0), "corner_77_2_3_t1");
    // Three seconds after it was announced it is gone.
    for (int i = 0; i < 28; ++i) d.go(1.0);
    EXPECT_EQ(d.place, "corner_77_2_3_t1");
    d.go(1.0);
    EXPECT_EQ(d.place, std::nullopt);
    // The next corner, and on the next lap the first one again.
    EXPECT_EQ(d.until_announced(400.0), "corner_77_2_3_t2");
    EXPECT_EQ(d.until_announced(800.0), "corner_77_2_4_t1");
    EXPECT_TRUE(d.state.announced.contains({4, "t1"}));
    EXPECT_FALSE(d.state.announced.contains({3, "t1"}));  // pruned to this lap and the next
}

TEST(CornerNames, PassingTheCornerRevokesItsAnnouncement) {
    Drive d;
    d.metres = 421.0;
    d.go(0.0);
    EXPECT_EQ(d.go(5.0), "corner_77_2_3_t1");
    d.speed = 80.0;
    for (int i = 0; i < 10; ++i) d.go(8.0);  // 506 m: at most 20 m past, still held
    EXPECT_EQ(d.place, "corner_77_2_3_t1");
    d.go(8.0);
    d.go(8.0);  // 522 m
    EXPECT_EQ(d.place, std::nullopt);
}

TEST(CornerNames, ACornerJustBehindTheCarIsStillACandidate) {
    // From a standstill the window starts where the car was: after 30 m a
    // corner 20 m into that stretch is 10 m behind, one 5 m into it 25 m behind.
    struct Case {
        double fraction;
        bool announced;
    };
    for (const Case c : {Case{0.52, true}, Case{0.505, false}}) {
        Drive d;
        d.store.tracks.begin()->second.corners = {{"t9", "Hairpin", c.fraction}};
        d.metres = 500.0;
        d.speed = 0.0;
        d.go(0.0);
        d.speed = 50.0;
        EXPECT_EQ(d.go(30.0, 0.5).has_value(), c.announced) << c.fraction;
    }
}

TEST(CornerNames, NoSearchUnlessTheCarMovedPlausibly) {
    {
        // The same sample again, or a tick without movement: the held announcement stays.
        Drive d;
        d.metres = 721.0;
        d.go(0.0);
        EXPECT_EQ(d.go(5.0), "corner_77_2_3_t2");
        --d.tick;
        EXPECT_EQ(d.go(0.0, 0.0), "corner_77_2_3_t2");
        EXPECT_EQ(d.go(0.0), "corner_77_2_3_t2");
        // Backwards revokes it.
        EXPECT_EQ(d.go(-1.0), std::nullopt);
    }
    struct Case {
        const char* why;
        double from_m;
        double by_m;
        double dt;
    };
    // Each would put the corner at 800 m inside the window if it were searched.
    const Case cases[] = {
        {"a paused sample 0.6 s later", 700.0, 30.0, 0.6},
        {"further than the speed allows: 50 m/s x 0.1 s x 1.5 + 5 m", 712.0, 13.0, 0.1},
        {"no time passed", 720.0, 5.0, 0.0},
    };
    for (const Case& c : cases) {
        Drive d;
        d.metres = c.from_m;
        d.go(0.0);
        EXPECT_EQ(d.go(c.by_m, c.dt), std::nullopt) << c.why;
        EXPECT_TRUE(d.state.announced.empty()) << c.why;
    }
}

TEST(CornerNames, AnotherTrackOrStoreStartsOver) {
    Drive d;
    d.metres = 421.0;
    d.go(0.0);
    EXPECT_EQ(d.go(5.0), "corner_77_2_3_t1");
    // Without a store, or with the names switched off, nothing is announced.
    const CornerMapStore empty;
    EXPECT_EQ(d.go(5.0, 0.1, &empty), std::nullopt);
    EXPECT_EQ(d.state.announcement, std::nullopt);
    EXPECT_TRUE(d.state.announced.contains({3, "t1"}));  // a new store generation keeps what was announced

    // A change of track empties the announced corners: the same place on the
    // other layout may be announced again.
    d.store.tracks[CornerTrackKey{43, "full"}] = d.store.tracks[CornerTrackKey{42, "full"}];
    d.track_id = 43;
    d.metres = 410.0;
    d.go(0.0);
    EXPECT_TRUE(d.state.announced.empty());
    EXPECT_EQ(d.until_announced(40.0), "corner_77_2_3_t1");

    d.store.tracks[CornerTrackKey{43, "full"}].enabled = false;
    EXPECT_EQ(d.go(5.0), std::nullopt);
}

TEST(CornerNames, OnlyForAnIracingFrameWithItsPosition) {
    Drive d;
    readout::CommittedFrame f = d.frame();
    ASSERT_TRUE(build_corner_context(f));
    auto changed = [&](auto edit) {
        auto copy = std::make_shared<live::LiveFrame>(*f.frame);
        edit(*copy);
        readout::CommittedFrame c;
        c.frame = std::move(copy);
        return build_corner_context(c).has_value();
    };
    EXPECT_FALSE(changed([](live::LiveFrame& x) { x.replay_playing = true; }));
    EXPECT_FALSE(changed([](live::LiveFrame& x) { x.track_length_m.reset(); }));
    EXPECT_FALSE(changed([](live::LiveFrame& x) { x.speed = live::ChannelCheck::invalid(live::ChannelIssue::not_published); }));
    EXPECT_FALSE(changed([](live::LiveFrame& x) { x.identity->track = live::IdentityPart::known("lmu:track:3"); }));
    EXPECT_FALSE(changed([](live::LiveFrame& x) { x.lap_fraction = live::ChannelCheck::valid_f32(1.0F); }));
    EXPECT_FALSE(build_corner_context(readout::CommittedFrame{}));
}

}  // namespace
}  // namespace zv::callouts
