// The overlay frame's summary of the live observation, from a live frame
// through the publisher's status, the frame result and the layout: the
// basic channels with their provenance, the three sources' freshness, the
// read quality and the adapter's qualification; and the absent forms of a
// frame built for no live session.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_text_support.hpp"
#include "live/publisher.hpp"
#include "overlays/delivery/widget_inputs.hpp"
#include "support/overlay_every_kind_scene.hpp"

namespace zv::overlays {
namespace frame_observation_test {

// The tests express their clock as an offset from this stamp, so a reading at kPublishedUs +
// 16'000 is 16 ms old.
constexpr std::uint64_t kPublishedUs = 9'000'000;

// The switch is set here explicitly, so the tests do not depend on the built-in default.
readout::SceneSettings switched_on_scenes() {
    readout::SceneSettings document = readout::builtin_scenes();
    document.enabled = true;
    return document;
}

// Fills in identity, session and publication stamp and leaves the channels alone, so it can run
// before or after a test sets them. The identity follows the frame's own simulator; parts given as
// unknown({}) have no value.
live::LiveFrame race_frame(live::LiveFrame frame) {
    frame.identity = frame.simulator() == core::SimulatorKind::lmu
                         ? live::SessionIdentityDto{live::IdentityPart::known("lmu:car:hyper-07"),
                                                    live::IdentityPart::unknown({}),
                                                    live::IdentityPart::known("lmu:track:sarthe"),
                                                    live::IdentityPart::known("lmu:layout:24h")}
                         : live::SessionIdentityDto{live::IdentityPart::known("iracing:car:67"),
                                                    live::IdentityPart::unknown({}),
                                                    live::IdentityPart::known("iracing:track:18"),
                                                    live::IdentityPart::unknown({})};
    frame.session_kind.tag = live::SessionKindTag::race;
    frame.session_unique_id = 901;
    frame.session_num = 2;
    frame.published_stamp_us = kPublishedUs;
    frame.car_name = "Hyper 07";
    frame.track_name = "Sarthe";
    return frame;
}

// What the publisher shows for a worker holding `frame`, `now_us` on its
// clock, laid out as the controller lays out a scene.
readout::OverlayFrame laid_out(const live::LiveWorkerState& worker, std::uint64_t now_us) {
    const live::LiveStatusDto status = live::build_live_status(worker, now_us, 40);
    const readout::SceneSettings document = switched_on_scenes();
    BridgeState state;
    // Only the result is set; the state's live frame and status stay empty. What the layout shows
    // of the observation therefore has to travel inside the result.
    state.committed.result = readout::build_frame_result(status, &document, std::nullopt);
    auto laid = lay_out_scene(state, 1, test_support::full_hd_game_window());
    // A helper that returns a value cannot use ASSERT. A failed layout is recorded here, and the
    // empty frame returned in its place keeps the caller from reading an error as a frame.
    EXPECT_TRUE(laid);
    return laid ? laid->frame : readout::OverlayFrame{};
}

// With nullopt the worker keeps no current frame, which is how the tests model a session that has
// delivered nothing yet. Otherwise the worker owns its own constant copy, and later changes to the
// caller's frame do not reach it.
live::LiveWorkerState worker_holding(core::SimulatorKind sim, std::optional<live::LiveFrame> frame) {
    live::LiveWorkerState worker = live::new_worker_state(sim, false, true, std::make_shared<live::DemandGenerations>());
    if (frame) worker.current_frame = std::make_shared<const live::LiveFrame>(std::move(*frame));
    return worker;
}

// Returns everything from the observation key to the end of the document, so an equality check on
// the result covers the members after it too. If the key were missing, substr would throw instead
// of yielding an empty string.
std::string observation_json(const readout::OverlayFrame& frame) {
    const std::string text = json_of(frame);
    return text.substr(text.find("\"observation\":"));
}

TEST(FrameObservation, TheChannelsFreshnessAndQualityOfTheLiveFrameReachTheDocument) {
    live::LiveFrame frame = race_frame(live::new_iracing_frame());
    frame.adapter.qualification = live::AdapterQualification::qualified;
    // Continuity is reported per source: this makes telemetry and the quality block say "known",
    // while scoring still says "unknown" in the same document.
    frame.continuity_unknown = false;
    frame.coherence = live::GuardState::limited;
    // Scoring is 40 ms older than the publication. Read 16 ms after publication, telemetry is 16
    // ms old and scoring 56 ms.
    frame.scoring_stamp_us = kPublishedUs - 40'000;
    frame.scoring_continuity = 1;

    // The channel, how the frame carries it, and how the document shows it
    // while the source is active and once its frame has gone stale.
    struct Row {
        const char* key;
        // A pointer to member lets one table both fill the frame and name the key to look for, so
        // a channel and its expected text cannot drift apart.
        live::ChannelCheck live::LiveFrame::*channel;
        live::ChannelCheck check;
        const char* active;
        const char* stale;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A measured or derived value that goes stale keeps its number and moves its old status to
    // "origin". An absent channel has nothing to age, so its two columns are the same. A default
    // ChannelCheck, as for sessionTimeS, reads as "notPublished".
    const std::vector<Row> rows = {
        {"speedMps", &live::LiveFrame::speed, live::ChannelCheck::valid_f32(61.25f),
         R"({"status":"measured","value":61.25})", R"({"status":"stale","value":61.25,"origin":"measured"})"},
        {"gear", &live::LiveFrame::gear, live::ChannelCheck::invalid(live::ChannelIssue::unreadable),
         R"({"status":"absent","reason":"unreadable"})", R"({"status":"absent","reason":"unreadable"})"},
        {"brakeRatio", &live::LiveFrame::brake_ratio, live::ChannelCheck::invalid(live::ChannelIssue::wrong_type),
         R"({"status":"absent","reason":"wrongType"})", R"({"status":"absent","reason":"wrongType"})"},
        {"throttleRatio", &live::LiveFrame::throttle_ratio, live::ChannelCheck::invalid(live::ChannelIssue::out_of_range),
         R"({"status":"absent","reason":"outOfRange"})", R"({"status":"absent","reason":"outOfRange"})"},
        {"lap", &live::LiveFrame::lap_number, live::ChannelCheck::valid_i32(12), R"({"status":"measured","value":12})",
         R"({"status":"stale","value":12,"origin":"measured"})"},
        {"lapDistFraction", &live::LiveFrame::lap_fraction, live::ChannelCheck::invalid(live::ChannelIssue::non_finite),
         R"({"status":"absent","reason":"nonFinite"})", R"({"status":"absent","reason":"nonFinite"})"},
        {"sessionTimeS", &live::LiveFrame::session_time_check, live::ChannelCheck{},
         R"({"status":"absent","reason":"notPublished"})", R"({"status":"absent","reason":"notPublished"})"},
        {"fuelLitres", &live::LiveFrame::fuel_amount, live::ChannelCheck::derived_f32(41.5f),
         R"({"status":"derived","value":41.5})", R"({"status":"stale","value":41.5,"origin":"derived"})"},
        // A value the source let through that is not finite keeps its status.
        {"fuelCapacityLitres", &live::LiveFrame::fuel_capacity, live::ChannelCheck::valid_f32(nan),
         R"({"status":"measured","value":null})", R"({"status":"stale","value":null,"origin":"measured"})"},
        {"virtualEnergyRatio", &live::LiveFrame::virtual_energy_ratio,
         live::ChannelCheck::invalid(live::ChannelIssue::sentinel), R"({"status":"absent","reason":"sentinel"})",
         R"({"status":"absent","reason":"sentinel"})"},
    };
    for (const Row& row : rows) frame.*row.channel = row.check;

    live::LiveWorkerState worker = worker_holding(core::SimulatorKind::iracing, frame);
    // The counters are filled by position: accepted frames, duplicates, gaps, resets, incoherent
    // reads, dropped frames, disconnects. All the values differ, so two swapped fields would show.
    // Missed ticks are kept on the worker itself but appear in the same quality block.
    worker.counters = {1'200, 3, 2, 1, 4, 5, 6};
    worker.missed_ticks = 7;
    const std::string quality =
        R"("quality":{"framesAccepted":1200,"duplicateTicks":3,"gaps":2,"missedTicks":7,"nativeContinuity":"known",)"
        R"("coherence":"limited","resets":1,"incoherentReads":4,"sinkDroppedFrames":5,"sinkDisconnects":6},)"
        R"("adapterQualification":"qualified"})";

    // The same worker is read at two clock times, 16 ms and 700 ms after publication, on either
    // side of the 500 ms limit. Nothing but the clock makes the second one stale.
    const std::string active = observation_json(laid_out(worker, kPublishedUs + 16'000));
    const std::string stale = observation_json(laid_out(worker, kPublishedUs + 700'000));
    for (const Row& row : rows) {
        // The closing quote and colon belong to the search text; without them "lap" would also
        // match "lapDistFraction".
        EXPECT_NE(active.find("\"" + std::string(row.key) + "\":" + row.active), std::string::npos)
            << row.key << "\n" << active;
        EXPECT_NE(stale.find("\"" + std::string(row.key) + "\":" + row.stale), std::string::npos)
            << row.key << "\n" << stale;
    }
    EXPECT_NE(active.find(R"("sessionKind":"race","car":"Hyper 07","track":"Sarthe")"), std::string::npos) << active;
    // Freshness and quality are searched as one string, which also pins their order. Metadata has
    // no reading here and shows only its availability, with no age or limit.
    EXPECT_NE(active.find(R"("freshness":{"telemetry":{"availability":"observed","ageMs":16,"staleAfterMs":500,)"
                          R"("stale":false,"budget":"measured","nativeContinuity":"known"},)"
                          R"("scoring":{"availability":"observed","ageMs":56,"staleAfterMs":500,"stale":false,)"
                          R"("budget":"measured","nativeContinuity":"unknown"},)"
                          R"("metadata":{"availability":"unavailable"}},)" +
                          quality),
              std::string::npos)
        << active;
    EXPECT_NE(stale.find(R"("telemetry":{"availability":"observed","ageMs":700,"staleAfterMs":500,"stale":true,)"),
              std::string::npos)
        << stale;
    // The quality block is the same in both readings: it describes the reads made so far and does
    // not change when the frame goes stale.
    EXPECT_NE(stale.find(quality), std::string::npos) << stale;

    // A gear the document's 8-bit number cannot hold is not wrapped into one.
    frame.gear = live::ChannelCheck::valid_i32(300);
    const std::string wide = observation_json(
        laid_out(worker_holding(core::SimulatorKind::iracing, frame), kPublishedUs + 16'000));
    EXPECT_NE(wide.find(R"("gear":{"status":"absent","reason":"outOfRange"})"), std::string::npos) << wide;
}

// The status renews its channels on its own heartbeat; the frame names the
// channels of the live frame its widgets were built from.
TEST(FrameObservation, TheChannelsAreThoseOfTheLiveFrameTheWidgetsRead) {
    // The two frames differ only in their clock and session time. Both 100.0 and 100.25 are exact
    // in a float, so the expected text involves no rounding.
    live::LiveFrame older = race_frame(live::new_iracing_frame());
    older.frame_clock = 100.0;
    older.session_time_check = live::ChannelCheck::valid_f32(100.0f);
    live::LiveFrame newer = older;
    newer.frame_clock = 100.25;
    newer.session_time_check = live::ChannelCheck::valid_f32(100.25f);

    const readout::SceneSettings document = switched_on_scenes();
    const auto status = std::make_shared<const live::LiveStatusDto>(
        live::build_live_status(worker_holding(core::SimulatorKind::iracing, older), kPublishedUs, 40));
    BridgeState state;
    state.committed.status = status;
    // The status and the result both come from the older frame, as if the newer one had arrived
    // between two heartbeats.
    state.committed.result = readout::build_frame_result(*status, &document, std::nullopt);
    // Lays the state out again on each call. It captures by reference, so the frame set between
    // the two checks is seen.
    const auto shown = [&] {
        const auto laid = lay_out_scene(state, 1, test_support::full_hd_game_window());
        return laid ? observation_json(laid->frame) : std::string();
    };
    // With no live frame in the committed state, the channels fall back to those of the older
    // frame the status was built from.
    EXPECT_NE(shown().find(R"("sessionTimeS":{"status":"measured","value":100.0})"), std::string::npos) << shown();
    // The status and the result still carry 100.0, so a document that says 100.25 can only have
    // read this frame.
    state.committed.frame = std::make_shared<const live::LiveFrame>(newer);
    EXPECT_NE(shown().find(R"("sessionTimeS":{"status":"measured","value":100.25})"), std::string::npos) << shown();
}

// Each source fills the channels its simulator publishes; the rest stay
// "notPublished".
TEST(FrameObservation, EachSimulatorShowsTheChannelsItPublishes) {
    // Sets the channels both simulators share, with the same values. Gear, tank size and virtual
    // energy are left to the caller, because there the two expectations differ.
    const auto decoded = [](live::LiveFrame frame) {
        frame.speed = live::ChannelCheck::valid_f32(55.5f);
        frame.brake_ratio = live::ChannelCheck::valid_f32(0.25f);
        frame.throttle_ratio = live::ChannelCheck::valid_f32(0.75f);
        frame.lap_number = live::ChannelCheck::valid_i32(3);
        frame.lap_fraction = live::ChannelCheck::valid_f32(0.5f);
        frame.frame_clock = 1'834.52;
        // A float cannot hold 1834.52 exactly; the nearest one is 1834.52001953125. The document
        // still has to show 1834.52.
        frame.session_time_check = live::ChannelCheck::valid_f32(1'834.52f);
        frame.fuel_amount = live::ChannelCheck::valid_f32(40.0f);
        return race_frame(std::move(frame));
    };
    live::LiveFrame iracing = decoded(live::new_iracing_frame());
    // Minus one becomes the kind "reverse" without a number, while a positive gear such as 4 below
    // becomes "forward" with its number.
    iracing.gear = live::ChannelCheck::valid_i32(-1);
    // iRacing gives the tank's size in its session information.
    iracing.fuel_capacity = live::ChannelCheck::derived_f32(110.0f);
    live::LiveFrame lmu = decoded(live::new_lmu_frame());
    lmu.gear = live::ChannelCheck::valid_i32(4);
    // The same channel is a direct reading here, so its status is "measured" where the iRacing
    // frame's is "derived".
    lmu.fuel_capacity = live::ChannelCheck::valid_f32(90.0f);
    // The iRacing frame never gets this channel, so it keeps its default and must come out as
    // "notPublished".
    lmu.virtual_energy_ratio = live::ChannelCheck::valid_f32(0.5f);

    // The expected text is cut around the gear, where the simulators first differ. Joined again,
    // it is searched as one run, which fixes the order of the channels; the last brace closes the
    // object, so no further channel may follow.
    const std::string common = R"("speedMps":{"status":"measured","value":55.5},)";
    const std::string tail =
        R"("brakeRatio":{"status":"measured","value":0.25},"throttleRatio":{"status":"measured","value":0.75},)"
        R"("lap":{"status":"measured","value":3},"lapDistFraction":{"status":"measured","value":0.5},)"
        R"("sessionTimeS":{"status":"measured","value":1834.52},"fuelLitres":{"status":"measured","value":40.0},)";
    const std::string iracing_channels = common + R"("gear":{"status":"measured","value":{"kind":"reverse"}},)" + tail +
                                         R"("fuelCapacityLitres":{"status":"derived","value":110.0},)"
                                         R"("virtualEnergyRatio":{"status":"absent","reason":"notPublished"}})";
    const std::string lmu_channels =
        common + R"("gear":{"status":"measured","value":{"kind":"forward","number":4}},)" + tail +
        R"("fuelCapacityLitres":{"status":"measured","value":90.0},)"
        R"("virtualEnergyRatio":{"status":"measured","value":0.5}})";

    // Read at the moment of publication, so the age is zero and no value has turned stale.
    const std::string shown_iracing =
        observation_json(laid_out(worker_holding(core::SimulatorKind::iracing, iracing), kPublishedUs));
    EXPECT_NE(shown_iracing.find(iracing_channels), std::string::npos) << shown_iracing;
    // This test sets no qualification, so the document shows the one a new iRacing frame starts
    // with.
    EXPECT_NE(shown_iracing.find(R"("adapterQualification":"pendingWindows")"), std::string::npos);
    const std::string shown_lmu = observation_json(laid_out(worker_holding(core::SimulatorKind::lmu, lmu), kPublishedUs));
    EXPECT_NE(shown_lmu.find(lmu_channels), std::string::npos) << shown_lmu;
    // Coherence is left as a new LMU frame has it, and the document must pass that on instead of
    // assuming a good read.
    EXPECT_NE(shown_lmu.find(R"("coherence":"unknown")"), std::string::npos) << "the source decides per read";
}

// Neither a status without a frame nor a bridge state without a result
// shows anything of a live observation.
TEST(FrameObservation, AFrameWithoutALiveObservationKeepsTheAbsentForms) {
    // This text is the reference for three ways of having no observation: a status without a
    // frame, a bridge state without a result, and a default frame. All three must give the same
    // document from the observation key to its end.
    const std::string nothing = observation_json(laid_out(worker_holding(core::SimulatorKind::iracing, std::nullopt),
                                                          kPublishedUs));
    const auto blank = lay_out_scene(BridgeState{}, 1, test_support::full_hd_game_window());
    ASSERT_TRUE(blank);
    EXPECT_EQ(observation_json(blank->frame), nothing);
    EXPECT_EQ(observation_json(readout::OverlayFrame{}), nothing);
    // Equality alone would also hold if all three were wrong in the same way, so two of the absent
    // forms are spelled out.
    EXPECT_NE(nothing.find(R"("sessionTimeS":{"status":"absent","reason":"notPublished"})"), std::string::npos);
    EXPECT_NE(nothing.find(R"("telemetry":{"availability":"unavailable"})"), std::string::npos);
}

}  // namespace frame_observation_test
}  // namespace zv::overlays
