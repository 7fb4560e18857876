/*
 * Pins the JSON text written for a live status. One test compares a nearly blank status as a whole
 * string, so member order and spacing count there. The others parse the output strictly and look
 * at single members, starting from a shared status whose fields are chosen to bring out the
 * special written forms.
 */
#include "observation/status_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::observation {
namespace {

using namespace live;

// Four fields are set and the rest keep their defaults, so the string also fixes what the defaults
// look like: blocks without data are null rather than left out, and all eight capabilities give
// the same reason.
TEST(LiveStatusJson, BlankStatusReadsDisabledWithNullBlocks) {
    LiveStatusDto blank;
    blank.generation = 4;
    blank.revision = 9;
    blank.selected_source = SimulatorKind::lmu;
    blank.source_changed = true;
    const std::string unavailable = R"({"availability":"unavailable","reason":"noSource"})";
    EXPECT_EQ(write_live_status_json(blank),
              R"({"schemaVersion":3,"generation":4,"revision":9,"contextRevision":0,"selectedSource":"lmu",)"
              R"("sourceChanged":true,"capabilities":{"speed":)" + unavailable + R"(,"gear":)" + unavailable +
                  R"(,"pedals":)" + unavailable + R"(,"lapPosition":)" + unavailable + R"(,"lapSummary":)" +
                  unavailable + R"(,"relative":)" + unavailable + R"(,"fuel":)" + unavailable + R"(,"energy":)" +
                  unavailable +
                  R"(},"state":{"kind":"disabled"},"session":null,"channels":null,"freshness":null,)"
                  R"("quality":{"framesAccepted":0,"duplicateTicks":0,"gaps":0,"missedTicks":null,)"
                  R"("nativeContinuity":"unknown","coherence":"unknown","resets":0,"incoherentReads":0,)"
                  R"("sinkDroppedFrames":0,"sinkDisconnects":0},"lastLap":null})");
}

// Each channel takes a different status, one lease is tracked and one is not, and the lap has just
// its id set so that its other members show their defaults.
LiveStatusDto full_status() {
    LiveStatusDto status;
    status.state = LiveState{LiveStateKind::error, "unsupported_build"};
    LiveSession session;
    session.identity = SessionIdentityDto{IdentityPart::known("iracing:car:1"), IdentityPart::unknown({}),
                                          IdentityPart::known("iracing:track:2"), IdentityPart::unknown({})};
    session.track = "Track";
    status.session = session;
    LiveChannels channels;
    // JSON has no form for NaN, so the value is written as null while the status stays measured.
    channels.speed_mps = {ChannelStatus::measured, std::numeric_limits<double>::quiet_NaN(), false, {}};
    channels.gear = {ChannelStatus::derived, 4.0, true, {}};
    // The status of a stale channel does not say how its value was obtained, so the origin is
    // written as a member of its own.
    channels.brake_ratio = {ChannelStatus::stale, 0.5, true, {}};
    // The 0.0 is never written: an absent channel gives its reason in place of a value.
    channels.lap = {ChannelStatus::absent, 0.0, false, ChannelIssue::sentinel};
    status.channels = channels;
    LiveFreshness freshness;
    // An age of 700 ms is over the limit of 500 ms, so the block reads stale.
    freshness.telemetry = {LeaseState::tracked, true, 1, 1, 700, 500};
    freshness.scoring = {LeaseState::untracked, true, 1, 1, 900, 500};
    status.freshness = freshness;
    LastLapStatus lap;
    lap.generation = 2;
    lap.ordinal = 3;
    status.last_lap = lap;
    return status;
}

TEST(LiveStatusJson, MembersFollowTheirWrittenForms) {
    const auto parsed = core::parse_strict(write_live_status_json(full_status()));
    ASSERT_TRUE(parsed);
    const core::Json& json = *parsed;
    EXPECT_EQ(json["state"], core::Json({{"kind", "error"}, {"code", "unsupported_build"}}));
    // An absent car is null; an absent track configuration has no key at all.
    EXPECT_TRUE(json["session"]["car"].is_null());
    EXPECT_EQ(json["session"]["track"], "Track");
    EXPECT_FALSE(json["session"].contains("trackConfig"));
    // A part made unknown without a reason is still written with one, notPublished.
    EXPECT_EQ(json["session"]["identity"]["variant"]["reason"], "notPublished");

    const core::Json& channels = json["channels"];
    EXPECT_EQ(channels["speedMps"], core::Json({{"status", "measured"}, {"value", nullptr}}));
    // A gear is held as a number but written as a kind: 4.0 becomes forward with number 4, while
    // reverse and neutral, tested further down, carry no number.
    EXPECT_EQ(channels["gear"]["value"], core::Json({{"kind", "forward"}, {"number", 4}}));
    EXPECT_EQ(channels["brakeRatio"]["origin"], "derived");
    EXPECT_EQ(channels["lap"], core::Json({{"status", "absent"}, {"reason", "sentinel"}}));

    EXPECT_EQ(json["freshness"]["telemetry"],
              core::Json::parse(R"({"availability":"observed","ageMs":700,"staleAfterMs":500,"stale":true,)"
                                R"("budget":"measured","nativeContinuity":"unknown"})"));
    // An untracked lease writes nothing of its age.
    EXPECT_EQ(json["freshness"]["scoring"], core::Json({{"availability", "unavailable"}}));

    const core::Json& lap = json["lastLap"];
    EXPECT_EQ(lap["id"], core::Json({{"generation", 2}, {"ordinal", 3}}));
    EXPECT_TRUE(lap["coverage"]["missedTicks"].is_null());
    EXPECT_EQ(lap["coverage"]["kind"], "indeterminate");
    EXPECT_EQ(lap["duration"], core::Json({{"origin", "unavailable"}}));
    EXPECT_EQ(lap["limitations"], core::Json::array());
}

TEST(LiveStatusJson, GearKindsAndLapLimitations) {
    LiveStatusDto status = full_status();
    status.channels->gear = {ChannelStatus::measured, -1.0, false, {}};
    // Limitations are held as numbers and written as names in the same order: 0, 3 and 7 become
    // startedMidLap, crossingUnseen and missingTrackSignal.
    status.last_lap->limitations = {0, 3, 7};
    auto json = core::parse_strict(write_live_status_json(status));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["channels"]["gear"]["value"], core::Json({{"kind", "reverse"}}));
    EXPECT_EQ((*json)["lastLap"]["limitations"],
              core::Json::array({"startedMidLap", "crossingUnseen", "missingTrackSignal"}));

    status.channels->gear = {ChannelStatus::measured, 0.0, false, {}};
    json = core::parse_strict(write_live_status_json(status));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["channels"]["gear"]["value"], core::Json({{"kind", "neutral"}}));
}

}  // namespace
}  // namespace zv::observation
