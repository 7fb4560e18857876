/*
 * Checks how a live status, a scene document and fuel and pit observations become one frame
 * result. build_frame_result settles a status and, when nothing stands in the way, a scene for the
 * session kind. native_observations decides whether the observations belong to that status and
 * which readings to keep, and age_frame_readouts moves a finished result forward in time. The
 * table tests start from the accepted fixture pair and break one thing per case, so a failure
 * points at a single rule.
 */
#include "readout/frame/frame_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "frame_result_fixtures.hpp"
#include "readout/scene/scene_validation.hpp"

namespace zv::readout {
namespace {

namespace fx = frame_fixtures;
using FrameStatus = FrameResultStatus;

// The built-in scenes with iRacing's practice scene also taking qualifying,
// so that one scene serves two session kinds and another the race.
SceneSettings two_iracing_scenes() {
    SceneSettings document = builtin_scenes();
    // With the qualifying scene gone, the practice scene is the one left to answer for Qualify
    // once the loop has added that kind to it.
    std::erase_if(document.scenes, [](const Scene& s) { return s.id == "iracing-qualify"; });
    for (Scene& scene : document.scenes) {
        if (scene.id == "iracing-practice") scene.assigned_session_kinds.push_back(SceneSessionKind::Qualify);
    }
    return document;
}

TEST(FrameResultTest, SceneChoiceFollowsTheSessionKind) {
    SceneSettings document = two_iracing_scenes();
    ASSERT_EQ(validate_scene_document(document), SceneValidationStatus::Valid);
    // Turns a missing scene into "none", so a failed choice shows up as a text difference and not
    // as a read through an empty optional.
    const auto chosen = [&](live::SessionKindTag kind) {
        const RuntimeFrameResult result =
            build_frame_result(fx::active_status(live::SimulatorKind::iracing, kind), &document, std::nullopt);
        return result.scene ? result.scene->name : std::string("none");
    };
    // Four live session kinds land on two scenes: race has its own, while qualifying, warmup and
    // offline testing share the practice scene.
    EXPECT_EQ(chosen(live::SessionKindTag::race), "Race");
    EXPECT_EQ(chosen(live::SessionKindTag::qualifying), "Practice");
    EXPECT_EQ(chosen(live::SessionKindTag::warmup), "Practice");
    EXPECT_EQ(chosen(live::SessionKindTag::offline_testing), "Practice");

    const RuntimeFrameResult race = build_frame_result(fx::active_status(), &document, std::nullopt);
    ASSERT_EQ(race.status, FrameStatus::scene_chosen);
    EXPECT_EQ(race.scene->session_kind, SceneSessionKind::Race);
    EXPECT_EQ(race.scene->sim, SimulatorKind::iracing);
    EXPECT_FALSE(race.scene->widgets.empty());

    // Once its scene is gone a race session gets no scene at all; it does not fall back to the
    // practice scene still in the document.
    std::erase_if(document.scenes, [](const Scene& s) { return s.id == "iracing-race"; });
    const RuntimeFrameResult unassigned = build_frame_result(fx::active_status(), &document, std::nullopt);
    EXPECT_EQ(unassigned.status, FrameStatus::no_scene_assigned);
    EXPECT_FALSE(unassigned.scene);
    EXPECT_EQ(find_scene(nullptr, SimulatorKind::iracing, SceneSessionKind::Race), nullptr);
}

TEST(FrameResultTest, AFrameSharesThePublishedScenesWidgetsAndCopiesThemOnlyToChangeThem) {
    const auto document = std::make_shared<const SceneSettings>(builtin_scenes());
    const RuntimeFrameResult first = build_frame_result(fx::active_status(), document, true, std::nullopt);
    RuntimeFrameResult second = build_frame_result(fx::active_status(), document, true, std::nullopt);
    ASSERT_TRUE(first.scene && second.scene);
    const Scene* race = find_scene(document.get(), SimulatorKind::iracing, SceneSessionKind::Race);
    ASSERT_NE(race, nullptr);
    EXPECT_EQ(first.scene->widgets.data(), race->widgets.data()) << "shared, not copied";
    const std::size_t widgets = race->widgets.size();

    // Taken while the widgets are still shared. The first change through second must detach second
    // alone; a write in place would also show up in copy, first and the document.
    ChosenScene copy = *second.scene;
    second.scene->widgets.push_back(race->widgets.front());
    second.scene->widgets.front().enabled = !race->widgets.front().enabled;
    EXPECT_EQ(second.scene->widgets.size(), widgets + 1);
    EXPECT_NE(second.scene->widgets.front().enabled, race->widgets.front().enabled);
    // The document, the other frame and a copy taken before the change are as they were.
    EXPECT_EQ(race->widgets.size(), widgets);
    EXPECT_EQ(first.scene->widgets.size(), widgets);
    EXPECT_EQ(copy.widgets.size(), widgets);
    EXPECT_EQ(copy.widgets.front().enabled, race->widgets.front().enabled);
}

TEST(FrameResultTest, StatusIsDecidedInOrder) {
    const SceneSettings document = builtin_scenes();
    SceneSettings invalid = builtin_scenes();
    invalid.schema_version = 3;
    struct Case {
        const char* name;
        std::function<void(live::LiveStatusDto&)> edit;
        FrameStatus expected;
        // What valid() should return, which is not the same as having a scene: a stale status
        // gives live_lapsed with a valid result and no scene. not_race_ready goes both ways: valid
        // with an untracked lease, not valid without a session, a lease or freshness.
        bool built;
    };
    // Returns a reference so that the cases write into the status itself. It reads through
    // freshness, so a case that resets freshness cannot use it afterwards.
    const auto lease = [](live::LiveStatusDto& s) -> live::FreshnessLease& { return s.freshness->telemetry; };
    // The budget is inclusive for the frame's lease: with a budget of 500, an age of 500 still
    // gets a scene and 501 is live_lapsed.
    const Case cases[] = {
        {"race-ready", [](live::LiveStatusDto&) {}, FrameStatus::scene_chosen, true},
        {"another simulator in the session", [](live::LiveStatusDto& s) { s.session->sim = live::SimulatorKind::lmu; },
         FrameStatus::scope_mismatch, false},
        {"disabled", [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::disabled; },
         FrameStatus::live_disabled, false},
        {"waiting for the simulator",
         [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::waiting_for_simulator; },
         FrameStatus::waiting_for_simulator, false},
        {"waiting for a session",
         [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::waiting_for_session; },
         FrameStatus::waiting_for_session, false},
        {"error", [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::error; }, FrameStatus::live_error,
         false},
        {"stale", [](live::LiveStatusDto& s) { s.state.kind = live::LiveStateKind::stale; }, FrameStatus::live_lapsed,
         true},
        {"lease expired", [&](live::LiveStatusDto& s) { lease(s).expired = true; }, FrameStatus::live_lapsed, true},
        {"lease past its budget", [&](live::LiveStatusDto& s) { lease(s).age_ms = 501; }, FrameStatus::live_lapsed,
         true},
        {"lease at its budget", [&](live::LiveStatusDto& s) { lease(s).age_ms = 500; }, FrameStatus::scene_chosen,
         true},
        {"no session", [](live::LiveStatusDto& s) { s.session.reset(); }, FrameStatus::not_race_ready, false},
        {"untracked lease", [&](live::LiveStatusDto& s) { lease(s).state = live::LeaseState::untracked; },
         FrameStatus::not_race_ready, true},
        {"no lease", [&](live::LiveStatusDto& s) { lease(s).state = live::LeaseState::no_lease; },
         FrameStatus::not_race_ready, false},
        {"no freshness", [](live::LiveStatusDto& s) { s.freshness.reset(); }, FrameStatus::not_race_ready, false},
        {"session type the simulator named itself",
         [](live::LiveStatusDto& s) {
             s.session->kind = live::SessionKind{live::SessionKindTag::other, "Heat"};
         },
         FrameStatus::session_type_not_plain, true},
        {"unreviewed adapter", [](live::LiveStatusDto& s) { s.session->adapter.layout_version = "other-layout"; },
         FrameStatus::adapter_not_reviewed, true},
    };
    for (const Case& c : cases) {
        live::LiveStatusDto status = fx::active_status();
        c.edit(status);
        const RuntimeFrameResult result = build_frame_result(status, &document, std::nullopt);
        EXPECT_EQ(result.status, c.expected) << c.name;
        EXPECT_EQ(result.valid(), c.built) << c.name;
        EXPECT_EQ(result.scene.has_value(), c.expected == FrameStatus::scene_chosen) << c.name;
    }
    // The status is race-ready in both calls, so the document alone decides: a null one counts as
    // not loaded, one with schema_version 3 as invalid.
    EXPECT_EQ(build_frame_result(fx::active_status(), nullptr, std::nullopt).status,
              FrameStatus::scene_document_not_loaded);
    EXPECT_EQ(build_frame_result(fx::active_status(), &invalid, std::nullopt).status,
              FrameStatus::scene_document_invalid);
}

TEST(FrameResultTest, LeMansUltimateNeedsAReviewedAdapterForItsScene) {
    const SceneSettings document = builtin_scenes();
    live::LiveStatusDto status = fx::active_status(live::SimulatorKind::lmu);
    const RuntimeFrameResult reviewed = build_frame_result(status, &document, std::nullopt);
    ASSERT_EQ(reviewed.status, FrameStatus::scene_chosen);
    EXPECT_EQ(reviewed.scene->name, "LMU race");

    // Nothing but the adapter changes between the two calls, so the scene is lost through it
    // alone.
    status.session->adapter = live::new_adapter(live::SimulatorKind::lmu);
    EXPECT_EQ(build_frame_result(status, &document, std::nullopt).status, FrameStatus::adapter_not_reviewed);
}

TEST(FrameResultTest, ObservationsAreRefusedUnlessTheyBelongToTheFrame) {
    using Refusal = ObservationsRefusal;
    struct Case {
        const char* name;
        // Takes both sides because the frame can cause a refusal too: an expired lease or a stale
        // state there makes untouched observations not_fresh.
        std::function<void(live::LiveStatusDto&, kernel::FuelPitObservations&)> edit;
        Refusal expected;
    };
    using S = live::LiveStatusDto;
    using O = kernel::FuelPitObservations;
    // The observations' own lease is held to a stricter limit than the frame's in the status test:
    // 500 of 500 is already not_fresh. Nine windows or nine visits refuse the whole set; the lists
    // are not cut down to fit.
    const Case cases[] = {
        {"another generation", [](S&, O& o) { ++o.generation; }, Refusal::other_context},
        {"another context revision", [](S&, O& o) { ++o.context_revision; }, Refusal::other_context},
        {"taken after the frame", [](S&, O& o) { ++o.snapshot_revision; }, Refusal::other_context},
        {"another car on the same track",
         [](S&, O& o) { o.source_session->identity.car = live::IdentityPart::known("iracing:car:68"); },
         Refusal::other_context},
        {"another session", [](S&, O& o) { o.source_session->source_session_key.session_num = 3; },
         Refusal::other_context},
        {"no session record", [](S&, O& o) { o.source_session.reset(); }, Refusal::other_context},
        {"another simulator", [](S&, O& o) { o.sim = live::SimulatorKind::lmu; }, Refusal::other_context},
        {"suspended", [](S&, O& o) { o.suspended = true; }, Refusal::not_fresh},
        {"their lease ran out", [](S&, O& o) { o.telemetry_freshness.age_ms = 500; }, Refusal::not_fresh},
        {"the frame's lease expired", [](S& s, O&) { s.freshness->telemetry.expired = true; }, Refusal::not_fresh},
        {"the frame is stale", [](S& s, O&) { s.state.kind = live::LiveStateKind::stale; }, Refusal::not_fresh},
        {"another method version", [](S&, O& o) { o.algorithm = "divuved-native-fuel-pit-observations-v2"; },
         Refusal::mismatch},
        {"another continuity method", [](S&, O& o) { o.policy = "observed-continuous-v1"; }, Refusal::mismatch},
        {"incomplete", [](S&, O& o) { o.complete = false; }, Refusal::mismatch},
        {"nine lap windows", [](S&, O& o) { o.windows.resize(9); }, Refusal::mismatch},
        {"nine pit visits", [](S&, O& o) { o.pit_passages.assign(9, fx::pit_visit(30, 31)); }, Refusal::mismatch},
    };
    for (const Case& c : cases) {
        live::LiveStatusDto status = fx::active_status();
        // Taken from the status before the edit, so a change to one side does not reach the other.
        kernel::FuelPitObservations o = fx::observations_for(status);
        c.edit(status, o);
        const NativeObservations result = native_observations(status, o);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
    // Having no observations also gives an error, but with the value none, so a caller can tell
    // absence from a refusal.
    EXPECT_EQ(native_observations(fx::active_status(), std::nullopt).error(), Refusal::none);
    EXPECT_TRUE(native_observations(fx::active_status(), fx::observations_for(fx::active_status())).has_value());
}

TEST(FrameResultTest, FuelAndPitReadingsAreKeptOnlyWithinTheirRanges) {
    const live::LiveStatusDto status = fx::active_status();
    kernel::FuelPitObservations o = fx::observations_for(status);
    // Six visits go in and two come out, in their order. The first four fail on reversed bounds,
    // an upper bound of 604801, a negative lower bound and NaN. Equal bounds such as 40 to 40
    // pass, and a visit without coverage is kept with its flag false.
    o.pit_passages = {fx::pit_visit(30, 29),  fx::pit_visit(10, 604801),  fx::pit_visit(-1, 20),
                      fx::pit_visit(NAN, 20), fx::pit_visit(28.5, 31.25), fx::pit_visit(40, 40, false)};
    const NativeObservations eligible = native_observations(status, o);
    ASSERT_TRUE(eligible.has_value());
    EXPECT_EQ(eligible->fuel.consumption_litres_per_lap, 2.5);
    EXPECT_EQ(eligible->fuel.eligible_lap_windows, 3U);
    EXPECT_EQ(eligible->fuel.current_fuel_litres, 40.0);
    EXPECT_EQ(eligible->fuel.tank_capacity_litres, 100.0);
    EXPECT_EQ(eligible->pit.visits, (std::vector<NativePitVisit>{{28.5, 31.25, true}, {40, 40, false}}));
    EXPECT_EQ(eligible->pit.pit_current, fx::measured(0.0));
    EXPECT_EQ(eligible->pit.service_active, fx::measured(1.0));

    // Readings out of range do not refuse the whole set as a wrong context does: the result still
    // has a value and the bad fields come back empty. The three windows are still in o, yet their
    // count falls to 0 along with the consumption.
    o.mean_consumption.value = 2000.5;
    o.current_fuel = 2000.5F;
    o.tank_capacity = std::numeric_limits<float>::infinity();
    o.pit_current = live::LiveChannelValue{live::ChannelStatus::stale, 1.0, false, {}};
    // The service channel still holds a measured 1.0, but with the session lease expired it comes
    // back as a default value.
    o.session_freshness.expired = true;
    const NativeObservations rejected = native_observations(status, o);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE(rejected->fuel.consumption_litres_per_lap);
    EXPECT_EQ(rejected->fuel.eligible_lap_windows, 0U);
    EXPECT_FALSE(rejected->fuel.current_fuel_litres);
    EXPECT_FALSE(rejected->fuel.tank_capacity_litres);
    // Without eligible consumption no visit counts as covered.
    EXPECT_EQ(rejected->pit.visits, (std::vector<NativePitVisit>{{28.5, 31.25, false}, {40, 40, false}}));
    EXPECT_EQ(rejected->pit.pit_current, live::LiveChannelValue{});
    EXPECT_EQ(rejected->pit.service_active, live::LiveChannelValue{});

    // Zero is in range, so the result must hold 0.0; a check that took zero for missing would fail
    // here.
    o.mean_consumption.value = 0.0;
    EXPECT_EQ(native_observations(status, o)->fuel.consumption_litres_per_lap, 0.0);
}

TEST(FrameResultTest, EnergyRatioComesOnlyFromASimulatorThatPublishesIt) {
    const live::LiveStatusDto iracing = fx::active_status(live::SimulatorKind::iracing);
    // iRacing has no virtual energy: the kernel leaves the channel absent.
    const NativeObservations without = native_observations(iracing, fx::observations_for(iracing));
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->fuel.energy_ratio);

    const live::LiveStatusDto lmu = fx::active_status(live::SimulatorKind::lmu);
    kernel::FuelPitObservations o = fx::observations_for(lmu);
    o.virtual_energy_ratio = fx::measured(0.625);
    EXPECT_EQ(native_observations(lmu, o)->fuel.energy_ratio, 0.625);
    // A ratio above 1 is dropped, not clamped to 1.
    o.virtual_energy_ratio = fx::measured(1.25);
    EXPECT_FALSE(native_observations(lmu, o)->fuel.energy_ratio);
}

TEST(FrameResultTest, ReadoutsAgeByTheStepRoundedUp) {
    const SceneSettings document = builtin_scenes();
    const live::LiveStatusDto status = fx::active_status();
    RuntimeFrameResult result = build_frame_result(status, &document, fx::observations_for(status));
    ASSERT_TRUE(result.observations.has_value());
    // The step is in microseconds: 2300 rounds up to 3 ms, and 10 + 3 = 13. The frame, the fuel
    // and the pit readouts carry their own countdowns, so the step has to reach all three.
    age_frame_readouts(result, 2300);
    EXPECT_EQ(result.freshness.age_ms, 13U);
    EXPECT_EQ(result.observations->fuel.source_freshness.age_ms, 13U);
    EXPECT_EQ(result.observations->pit.session_freshness.age_ms, 13U);
    EXPECT_EQ(result.session_kind, SceneSessionKind::Race);

    // The session countdown (2000 ms) outlives the frame's (500 ms) here,
    // so shorten it to see the stale mark before the source runs out.
    result.observations->fuel.session_freshness.budget_ms = 100;
    // 87 ms bring the age to 13 + 87 = 100, which meets the shortened budget. Both readouts turn
    // stale though only the fuel's budget was cut, and the observations stay, with telemetry at
    // 100 of 500.
    age_frame_readouts(result, 87'000);
    ASSERT_TRUE(result.observations.has_value());
    EXPECT_TRUE(result.observations->fuel.stale);
    EXPECT_TRUE(result.observations->pit.stale);

    // 100 + 400 = 500 meets the telemetry budget. Unlike build_frame_result, ageing ends the lease
    // at that point, so a not_fresh refusal replaces the observations and the session kind is
    // cleared.
    age_frame_readouts(result, 400'000);
    EXPECT_EQ(result.freshness.age_ms, 500U);
    EXPECT_TRUE(result.freshness.expired);
    ASSERT_FALSE(result.observations.has_value());
    EXPECT_EQ(result.observations.error(), ObservationsRefusal::not_fresh);
    EXPECT_FALSE(result.session_kind);

    // Without a document the result has default freshness, and ageing must leave it untouched.
    RuntimeFrameResult unbuilt = build_frame_result(status, nullptr, std::nullopt);
    age_frame_readouts(unbuilt, 5000);
    EXPECT_EQ(unbuilt.freshness, FreshnessItem{});
}

TEST(FrameResultTest, ElapsedTimeRoundsUpAndAgeingSaturates) {
    EXPECT_EQ(elapsed_ms_rounded_up(0), 0U);
    EXPECT_EQ(elapsed_ms_rounded_up(1), 1U);
    EXPECT_EQ(elapsed_ms_rounded_up(2000), 2U);
    EXPECT_EQ(elapsed_ms_rounded_up(1'000'001), 1001U);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Adding 10 to kMax - 1 would wrap round to 8 and make an old reading look new. The age stops
    // at kMax, which equals the budget, so the item expires.
    FreshnessItem item{false, false, kMax - 1, kMax};
    age_freshness_item(item, 10);
    EXPECT_EQ(item.age_ms, kMax);
    EXPECT_TRUE(item.expired);
    // An item that has already expired is not aged further: 3 stays 3 after a step of 50.
    FreshnessItem ended{true, false, 3, 10};
    age_freshness_item(ended, 50);
    EXPECT_EQ(ended, (FreshnessItem{true, false, 3, 10}));
}

}  // namespace
}  // namespace zv::readout
