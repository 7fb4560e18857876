// The session briefing and setup name views: the live record read from an
// iRacing frame, and the briefing that must come out the same from the
// newest frame before it is delivered and spoken.

#include "readout/briefing_view.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "callout_frame_fixture.hpp"
#include "live/iracing/channels.hpp"
#include "live/iracing/decode.hpp"
#include "live/iracing/roster.hpp"
#include "live/per_car_codes.hpp"
#include "readout/callout_views.hpp"

namespace zv::readout {
namespace briefing_view_test {

namespace ir = live::iracing;
using std::chrono::milliseconds;

// Builds iRacing race frames, reads the briefing record from them, and checks when a published
// briefing still counts as current. RaceStart holds the frame with its detail; Published and
// FollowUp publish one view in their constructors, and their current() moves the pair on by one
// sample before asking about it. A test therefore builds the fixture, changes it, then calls
// current(). Changes to the detail or session info go through commit(); speed, session kind and
// status are written straight to the pair.
const core::MonotonicTime t0 = core::MonotonicTime{} + std::chrono::hours(4);

// A race on a dry track at 24 °C air, 31 °C track, an 80 km/h pit limit,
// metric units, with the car parked or rolling.
struct RaceStart {
    // The LivePair default is a car doing 40 m/s; the constructor replaces that with its own
    // speed, 0 unless told otherwise, so a plain RaceStart meets the standstill rule.
    callout_fixtures::LivePair pair;
    ir::FrameDetail detail;
    std::shared_ptr<ir::IracingSessionInfo> info = std::make_shared<ir::IracingSessionInfo>();

    explicit RaceStart(float speed = 0.0f) {
        pair.frame.session_kind.tag = live::SessionKindTag::race;
        pair.frame.speed = live::ChannelCheck::valid_f32(speed);
        set(ir::scalar_index("AirTemp"), live::ChannelCheck::valid_f32(24.3f));
        set(ir::scalar_index("TrackTempCrew"), live::ChannelCheck::valid_f32(31.0f));
        set(ir::scalar_index("TrackWetness"), live::ChannelCheck::valid_i32(1));
        set(ir::scalar_index("DisplayUnits"), live::ChannelCheck::valid_i32(1));
        info->description.pit_speed_limit_mps = 80.0 / 3.6;
        info->description.setup_name = "baseline.sto";
        commit();
    }
    void set(std::size_t channel, live::ChannelCheck check) { detail.core.checks[channel] = check; }
    void set_air(float c) { set(ir::scalar_index("AirTemp"), live::ChannelCheck::valid_f32(c)); commit(); }
    // Makes set() values visible to the frame, which until then keeps the detail it was last
    // given. A fresh copy is attached, so a later set() cannot alter it.
    void commit() {
        detail.session_info = info;
        live::iracing::attach_detail(pair.frame, std::make_shared<ir::FrameDetail>(detail));
    }
};

// Copies the per-car block and swaps the copy in, because copied pairs share one block and an edit
// in place would show in all of them.
void set_timing_code(RaceStart& race, std::uint8_t code) {
    auto block = std::make_shared<live::PerCarBlock>(*race.pair.frame.per_car);
    block->adapter_copy->timing_code = code;
    race.pair.frame.per_car = std::move(block);
}

// What the briefing says of a default RaceStart, rounded for speech: 24.3 degrees becomes 24, and
// 80 / 3.6 (about 22.22 m/s) becomes 80 km/h. Session type 2 is the code the live record gives for
// a race. Change these together with the RaceStart constructor, or the views stop matching their
// own frame.
SessionConditions race_briefing() {
    SessionConditions c;
    c.air_temperature = 24;
    c.track_temperature = 31;
    c.pit_limit = 80;
    c.wetness = 1;
    c.session_type = 2;
    c.metric = true;
    return c;
}

// The limits of 60 s and 120 s, like the 30 s of the delivery, lie past the 20 s at which a
// briefing is seen to end below, so they do not decide that check.
ViewDeadlines lasting() { return callout_fixtures::view_window(t0, std::chrono::seconds(60), std::chrono::seconds(120)); }

std::shared_ptr<const CalloutDelivery> delivery() { return callout_fixtures::delivery_until(t0 + std::chrono::seconds(30)); }

TEST(LiveBriefingRecord, WhatTheIracingFrameShowsOfTheSession) {
    const RaceStart race;
    const auto live = live_briefing_record(race.pair.status, race.pair.frame);
    ASSERT_TRUE(live);
    // The channel is a 32-bit float, so the expected value is widened from 24.3f; the double
    // literal 24.3 is a slightly different number and would fail the exact comparison.
    EXPECT_EQ(live->conditions.air_temperature_c, static_cast<double>(24.3f));
    EXPECT_EQ(live->conditions.session_kind_code, 2U);
    EXPECT_EQ(live->conditions.metric, true);
    EXPECT_TRUE(live->conditions.pit_limit_valid);
    EXPECT_EQ(live->setup_name, "baseline.sto");
    EXPECT_TRUE(live->standstill);
    EXPECT_EQ(live->car_id, 67U);
    EXPECT_EQ(live->track_id, 18U);
    EXPECT_EQ(live->status_level, 4) << "a timed lap the reviewed adapter vouches for";

    RaceStart unplausible;
    unplausible.set(ir::scalar_index("AirTemp"), live::ChannelCheck::valid_f32(151.0f));
    unplausible.set(ir::scalar_index("DisplayUnits"), live::ChannelCheck::valid_i32(7));
    unplausible.info->description.setup_name = "../escape.sto";
    unplausible.commit();
    const auto bare = live_briefing_record(unplausible.pair.status, unplausible.pair.frame);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->conditions.air_temperature_c) << "not a plausible air temperature";
    EXPECT_FALSE(bare->conditions.metric) << "units not said";
    EXPECT_FALSE(bare->setup_name);

    // A leading plus sign is accepted, while a minus sign, a trailing letter and 4294967296 are
    // refused; that last number is 2^32, one more than 32 bits can hold.
    EXPECT_EQ(briefing_numeric_id("iracing:car:+67", "iracing:car:"), 67U);
    EXPECT_FALSE(briefing_numeric_id("iracing:car:-67", "iracing:car:"));
    EXPECT_FALSE(briefing_numeric_id("iracing:car:67a", "iracing:car:"));
    EXPECT_FALSE(briefing_numeric_id("iracing:car:4294967296", "iracing:car:"));

    // Unlike the fields dropped above, each of the following conditions refuses the whole record.
    RaceStart testing_day;
    testing_day.pair.frame.session_kind.tag = live::SessionKindTag::other;
    EXPECT_FALSE(live_briefing_record(testing_day.pair.status, testing_day.pair.frame)) << "not a plain session kind";
    RaceStart scoring_old;
    scoring_old.pair.status.freshness->scoring.age_ms = 200;
    EXPECT_FALSE(live_briefing_record(scoring_old.pair.status, scoring_old.pair.frame));
    RaceStart not_timed;
    set_timing_code(not_timed, live::kTimingCodeNotTimed);
    EXPECT_FALSE(live_briefing_record(not_timed.pair.status, not_timed.pair.frame)) << "a status above 3";
    RaceStart lmu;
    lmu.pair.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    EXPECT_FALSE(live_briefing_record(lmu.pair.status, lmu.pair.frame)) << "only iRacing publishes these conditions";
}

// Publishes one briefing at t0 with the fixed race_briefing() values. A refused record leaves the
// registry empty without failing here, so a false current() tells something about a change because
// the unchanged briefing is also checked to be current.
struct Published {
    RaceStart race;
    CalloutViewRegistry registry;

    explicit Published(StandstillRule standstill = StandstillRule::required,
                       std::optional<std::string> setup_name = std::nullopt) {
        auto record = briefing_record(race.pair.status, race.pair.frame, lasting(), t0, false, standstill,
                                      race_briefing(), std::move(setup_name));
        if (record) registry.publish("b", publish_view(*record, delivery()));
    }
    bool current(milliseconds after = milliseconds(100), bool speech = false) {
        // Each call steps on by another 50 ms sample. The time of the check is set by the argument
        // alone and does not move the frame's clock.
        race.pair.advance();
        const ViewEvidence evidence{&race.pair.status, nullptr, nullptr, &race.pair.frame};
        const ViewLookup view = registry.lookup("b");
        return speech ? is_current_for_speech(view, evidence, {}, t0 + after) : is_current(view, evidence, t0 + after);
    }
};

TEST(BriefingView, TheBriefingReadAgainMustComeOutTheSame) {
    EXPECT_TRUE(Published().current());
    EXPECT_TRUE(Published().current(milliseconds(100), true));
    // The age limit is exclusive: 19,999 ms still passes and 20,000 ms does not.
    EXPECT_FALSE(Published().current(milliseconds(20'000))) << "published 20 s ago";
    EXPECT_TRUE(Published().current(milliseconds(19'999)));

    // Each change alone must end the view. The warming is counted in rounded degrees, 24.3 read as
    // 24 and 26.0 as 26. The change of car touches the status and leaves the frame's identity as
    // it was, so the two disagree.
    const std::vector<std::pair<std::string, std::function<void(RaceStart&)>>> changes{
        {"the air warmed by 2 degrees", [](RaceStart& r) { r.set_air(26.0f); }},
        {"the session became a warm-up", [](RaceStart& r) { r.pair.frame.session_kind.tag = live::SessionKindTag::warmup; }},
        {"imperial units now", [](RaceStart& r) { r.set(ir::scalar_index("DisplayUnits"), live::ChannelCheck::valid_i32(0)); r.commit(); }},
        {"the wetness no longer published",
         [](RaceStart& r) { r.set(ir::scalar_index("TrackWetness"), live::ChannelCheck::invalid(live::ChannelIssue::not_published)); r.commit(); }},
        {"the pit limit no longer known", [](RaceStart& r) { r.info->description.pit_speed_limit_mps.reset(); r.commit(); }},
        {"the car rolls", [](RaceStart& r) { r.pair.frame.speed = live::ChannelCheck::valid_f32(3.0f); }},
        {"the adapter no longer times the lap", [](RaceStart& r) { set_timing_code(r, 2); }},
        {"another car", [](RaceStart& r) { r.pair.status.session->identity.car = live::IdentityPart::known("iracing:car:9"); }},
    };
    for (const auto& [name, change] : changes) {
        Published p;
        change(p.race);
        EXPECT_FALSE(p.current()) << name;
    }
    Published rounding;
    // 23.6 rounds to 24, just as the published 24.3 does: the comparison is made on the value to
    // be spoken, so small drift leaves the view standing.
    rounding.race.set_air(23.6f);
    EXPECT_TRUE(rounding.current()) << "23.6 degrees still reads as 24";

    Published no_rule(StandstillRule::absent);
    EXPECT_FALSE(no_rule.current()) << "a view without a standstill setting is never current";
    Published rolling(StandstillRule::not_required);
    rolling.race.pair.frame.speed = live::ChannelCheck::valid_f32(30.0f);
    EXPECT_TRUE(rolling.current());

    // The standstill rule also holds at publishing time. The conditions still match the frame, so
    // the 30 m/s is what refuses the record.
    RaceStart moving(30.0f);
    EXPECT_FALSE(briefing_record(moving.pair.status, moving.pair.frame, lasting(), t0, false, StandstillRule::required,
                                 race_briefing()))
        << "a standstill briefing is not published for a moving car";
}

TEST(BriefingView, TheSetupNameWarningRestsOnTheLoadedSetup) {
    Published p(StandstillRule::not_required, std::string("baseline.sto"));
    EXPECT_TRUE(p.current());
    Published renamed(StandstillRule::not_required, std::string("baseline.sto"));
    renamed.race.info->description.setup_name = "qualifying.sto";
    renamed.race.commit();
    EXPECT_FALSE(renamed.current());
}

// The session-conditions call-out of a practice: the air temperature and
// pit limit the briefing left out, under settings that may switch them off.
struct FollowUp {
    RaceStart practice;
    // Shared with the published record, which keeps the pointer and not a copy of the settings, so
    // switching a part off later is seen when the view is checked.
    std::shared_ptr<ConditionsAnnouncement> announce = std::make_shared<ConditionsAnnouncement>();
    CalloutViewRegistry registry;

    FollowUp() {
        practice.pair.frame.session_kind.tag = live::SessionKindTag::practice;
        const auto live = live_briefing_record(practice.pair.status, practice.pair.frame);
        // Takes the values from the live record itself, so they fit the frame they are published
        // with. A stage that yields nothing passes that on, and nothing is published.
        const auto published = live ? air_and_pit_limit_record(live->conditions, announce) : std::nullopt;
        const auto record =
            published ? air_and_pit_limit_view_record(practice.pair.status, practice.pair.frame, lasting(), t0, true,
                                                      StandstillRule::not_required, *published)
                      : std::nullopt;
        if (record) registry.publish("f", publish_view(*record, delivery()));
    }
    bool current(bool speech) {
        practice.pair.advance();
        const ViewEvidence evidence{&practice.pair.status, nullptr, nullptr, &practice.pair.frame};
        const ViewLookup view = registry.lookup("f");
        const core::MonotonicTime at = t0 + milliseconds(100);
        return speech ? is_current_for_speech(view, evidence, {}, at) : is_current(view, evidence, at);
    }
};

TEST(BriefingView, TheAirAndPitLimitCallOutRebuiltNow) {
    FollowUp published;
    ASSERT_EQ(published.registry.lookup("f").kind, ViewKind::briefing);
    EXPECT_TRUE(published.current(false));
    EXPECT_TRUE(published.current(true));

    // Delivery asks only that the parts can still be said; speech, that they read the same.
    FollowUp warmer;
    warmer.practice.set_air(26.0f);
    EXPECT_TRUE(warmer.current(false));
    EXPECT_FALSE(warmer.current(true)) << "Aire 26 grados, not 24";

    struct Case {
        const char* name;
        std::function<void(FollowUp&)> change;
    };
    // These fail even the more lenient delivery check. In the second case air is switched off
    // first, so that the pit limit is the one part left and losing it leaves nothing to say.
    const Case cases[] = {
        {"both parts switched off", [](FollowUp& f) { f.announce->air = false; f.announce->pit_limit = false; }},
        {"the limit alone announced, and no longer known",
         [](FollowUp& f) {
             f.announce->air = false;
             f.practice.info->description.pit_speed_limit_mps.reset();
             f.practice.commit();
         }},
        {"imperial units now",
         [](FollowUp& f) { f.practice.set(ir::scalar_index("DisplayUnits"), live::ChannelCheck::valid_i32(0)); f.practice.commit(); }},
    };
    for (const Case& c : cases) {
        FollowUp f;
        c.change(f);
        EXPECT_FALSE(f.current(false)) << c.name;
    }

    FollowUp lmu;
    lmu.practice.pair.status = frame_fixtures::active_status(live::SimulatorKind::lmu);
    // The parts are written out by hand because live_briefing_record() yields nothing for a Le
    // Mans Ultimate status.
    EXPECT_FALSE(air_and_pit_limit_view_record(lmu.practice.pair.status, lmu.practice.pair.frame, lasting(), t0, false,
                                               StandstillRule::not_required, AirAndPitLimit{20, 60, true, lmu.announce}))
        << "Le Mans Ultimate publishes no conditions to confirm it with";
}

}  // namespace briefing_view_test
}  // namespace zv::readout
