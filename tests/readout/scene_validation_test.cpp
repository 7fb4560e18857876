// The scene rules, each at its limit, and the built-in scenes they start from.

#include "readout/scene/scene_validation.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zv::readout {
namespace {


// The six scenes are pinned in two passes. The loop checks what follows from a scene's position,
// namely its id, simulator, session kind and which widgets are on, and the lines after it
// spot-check single settings by fixed index. Changing the order of scenes or widgets therefore
// breaks this test, and also the cases further down that edit widgets by index.
TEST(SceneValidation, BuiltinScenesAreTheSixWithTheirDefaults) {
    const SceneSettings document = builtin_scenes();
    EXPECT_EQ(validate_scene_document(document), SceneValidationStatus::Valid);
    EXPECT_EQ(document.schema_version, 19);
    EXPECT_EQ(document.revision, 0u);
    EXPECT_FALSE(document.enabled);
    // The fatal form is needed here, because the loop and the lines after it index the scenes up
    // to 5 and would run past the end of a shorter list.
    ASSERT_EQ(document.scenes.size(), 6u);
    // The order carries meaning: the first three belong to iRacing and the rest to LMU, and within
    // each simulator the sessions run in the order of kSceneSessionKinds. For example, index 4
    // gives LMU because 4 is not below 3, and 4 % 3 = 1 picks the qualify session.
    const char* ids[] = {"iracing-practice", "iracing-qualify", "iracing-race", "lmu-practice", "lmu-qualify", "lmu-race"};
    for (std::size_t i = 0; i < 6; ++i) {
        const Scene& scene = document.scenes[i];
        EXPECT_EQ(scene.id, ids[i]);
        EXPECT_EQ(scene.sim, i < 3 ? SimulatorKind::iracing : SimulatorKind::lmu);
        ASSERT_EQ(scene.assigned_session_kinds.size(), 1u);
        const SceneSessionKind session = scene.assigned_session_kinds[0];
        EXPECT_EQ(session, kSceneSessionKinds[i % 3]);
        EXPECT_TRUE(widget_layout_equal(scene.widgets, default_scene_widgets(scene.sim, session)));
        for (const Widget& w : scene.widgets) {
            // Which widgets start switched on depends on the session alone, not the simulator.
            // Practice gets Flags, Pace and SessionProgram; qualifying gets Flags, Relative and
            // Standings; the race gets Flags, Relative, Standings and Pace. A widget of another
            // kind must start off, so a new default-on widget needs a term here.
            const bool on = w.kind == WidgetKind::Flags ||
                            ((w.kind == WidgetKind::Relative || w.kind == WidgetKind::Standings) &&
                             session != SceneSessionKind::Practice) ||
                            (w.kind == WidgetKind::Pace && session != SceneSessionKind::Qualify) ||
                            (w.kind == WidgetKind::SessionProgram && session == SceneSessionKind::Practice);
            EXPECT_EQ(w.enabled, on) << ids[i] << " " << widget_kind_name(w.kind);
            // The kind is held twice, on the widget and inside its settings, and the two must
            // agree; the "settings of another kind" case below shows a mismatch being refused.
            EXPECT_EQ(w.settings.kind(), w.kind);
        }
    }
    EXPECT_EQ(document.scenes[3].name, "LMU practice");
    EXPECT_EQ(document.scenes[5].name_key, "overlays.scenes.lmuRace");

    // Indexes 2 and 5 are the race scenes of the two simulators. The widget indexes used below
    // rely on the built-in widget order, since get_if names the kind expected at that position.
    const auto& iracing = document.scenes[2].widgets;
    const auto& lmu = document.scenes[5].widgets;
    const auto* relative = iracing[6].settings.get_if<WidgetKind::Relative>();
    ASSERT_NE(relative, nullptr);
    EXPECT_TRUE(relative->columns.irating);
    EXPECT_FALSE(lmu[7].settings.get_if<WidgetKind::ClassRelative>()->columns.irating);
    EXPECT_FALSE(iracing[12].settings.get_if<WidgetKind::Fuel>()->show_virtual_energy);
    EXPECT_EQ(iracing[0].settings.get_if<WidgetKind::EngineerCard>()->profile, race_callout_profile());
    // Scene 1 is iRacing qualifying, so the callout profile follows the session while the
    // simulator stays the same.
    EXPECT_EQ(document.scenes[1].widgets[0].settings.get_if<WidgetKind::EngineerCard>()->profile,
              qualify_callout_profile());
    // These compare doubles exactly, so the built-in value must be the very double the literal
    // gives, not merely one close to it.
    EXPECT_EQ(iracing[21].opacity, 0.9);
    EXPECT_EQ(iracing[20].rect.x, 0.015);
}

TEST(SceneValidation, SettingsForSimulatorTouchesOnlyItsThreeKinds) {
    auto fuel = default_widget_settings(WidgetKind::Fuel);
    // Set by hand so that the false expected for iRacing can only come from
    // settings_for_simulator. The call leaves its argument alone, which is why the same object can
    // be passed again for LMU.
    fuel.get_if<WidgetKind::Fuel>()->show_virtual_energy = true;
    EXPECT_FALSE(settings_for_simulator(fuel, SimulatorKind::iracing).get_if<WidgetKind::Fuel>()->show_virtual_energy);
    EXPECT_TRUE(settings_for_simulator(fuel, SimulatorKind::lmu).get_if<WidgetKind::Fuel>()->show_virtual_energy);
    auto relative = default_widget_settings(WidgetKind::ClassRelative);
    EXPECT_FALSE(settings_for_simulator(relative, SimulatorKind::lmu).get_if<WidgetKind::ClassRelative>()->columns.irating);
    const auto pace = default_widget_settings(WidgetKind::Pace);
    // Pace stands for the kinds without a simulator-specific setting, which must come back equal
    // to what went in.
    EXPECT_TRUE(widget_settings_equal(settings_for_simulator(pace, SimulatorKind::lmu), pace));
}

// Builds a filler scene for the count limits from the simulator's practice scene. The caller must
// pass a different n for each scene in a document, because a repeated id is refused.
Scene extra_scene(SimulatorKind sim, int n) {
    Scene scene = builtin_scenes().scenes[sim == SimulatorKind::iracing ? 0 : 3];
    scene.id = "extra-" + std::to_string(n);
    // Without this, the copy would claim practice a second time for its simulator, and the
    // document would be refused for that rather than for its number of scenes.
    scene.assigned_session_kinds.clear();
    return scene;
}

TEST(SceneValidation, EachRuleAtItsLimit) {
    struct Case {
        const char* what;
        std::function<void(SceneSettings&)> change;
        SceneValidationStatus expected;
    };
    // Makes a change that sets only the horizontal extent of one widget. The inner lambda captures
    // by value because it runs after x and width have gone out of scope.
    const auto rect = [](double x, double width) {
        return [=](SceneSettings& d) {
            d.scenes[0].widgets[4].rect.x = x;
            d.scenes[0].widgets[4].rect.width = width;
        };
    };
    // This is 1 + 2^-52, the next double above 1. Subtracting 0.5 and adding it back is exact
    // here, so the validator sees precisely this sum and accepts it; one step further, 1 + 2^-51,
    // is refused.
    const double sum_above_one = 1.0000000000000002;
    // Counts include the built-in scenes: 3 for LMU plus 17 extras makes the 20 allowed, and 18
    // extras makes 21.
    const Case cases[] = {
        {"schema 18", [](SceneSettings& d) { d.schema_version = 18; }, SceneValidationStatus::UnsupportedSchema},
        {"revision at the bound", [](SceneSettings& d) { d.revision = kMaxSceneRevision; }, SceneValidationStatus::Valid},
        {"revision past it", [](SceneSettings& d) { d.revision = kMaxSceneRevision + 1; }, SceneValidationStatus::Invalid},
        {"no scenes", [](SceneSettings& d) { d.scenes.clear(); }, SceneValidationStatus::Invalid},
        {"only iRacing", [](SceneSettings& d) { d.scenes.resize(3); }, SceneValidationStatus::Invalid},
        {"20 of one simulator",
         [](SceneSettings& d) { for (int i = 0; i < 17; ++i) d.scenes.push_back(extra_scene(SimulatorKind::lmu, i)); },
         SceneValidationStatus::Valid},
        {"21 of one simulator",
         [](SceneSettings& d) { for (int i = 0; i < 18; ++i) d.scenes.push_back(extra_scene(SimulatorKind::lmu, i)); },
         SceneValidationStatus::Invalid},
        {"two iRacing races",
         [](SceneSettings& d) { d.scenes[0].assigned_session_kinds.push_back(SceneSessionKind::Race); }, SceneValidationStatus::Invalid},
        {"race in each simulator", [](SceneSettings&) {}, SceneValidationStatus::Valid},
        {"empty id", [](SceneSettings& d) { d.scenes[0].id = ""; }, SceneValidationStatus::Invalid},
        {"id of 128", [](SceneSettings& d) { d.scenes[0].id = std::string(128, 'a'); }, SceneValidationStatus::Valid},
        {"id of 129", [](SceneSettings& d) { d.scenes[0].id = std::string(129, 'a'); }, SceneValidationStatus::Invalid},
        {"id with a dot", [](SceneSettings& d) { d.scenes[0].id = "a.b"; }, SceneValidationStatus::Invalid},
        {"repeated id", [](SceneSettings& d) { d.scenes[4].id = d.scenes[1].id; }, SceneValidationStatus::Invalid},
        {"blank name", [](SceneSettings& d) { d.scenes[0].name = " \u3000"; }, SceneValidationStatus::Invalid},
        {"name of 80 two-byte characters",
         [](SceneSettings& d) {
             d.scenes[0].name.clear();
             // These 80 characters take 160 bytes and still pass, so the name limit is not 80
             // bytes.
             for (int i = 0; i < 80; ++i) d.scenes[0].name += "\xC3\xA9";
         },
         SceneValidationStatus::Valid},
        {"name of 41 characters beyond U+FFFF",
         [](SceneSettings& d) {
             d.scenes[0].name.clear();
             // Only 41 characters, but each takes two UTF-16 code units, giving 82 and so passing
             // a limit of 80 counted that way.
             for (int i = 0; i < 41; ++i) d.scenes[0].name += "\xF0\x9F\x8F\x81";
         },
         SceneValidationStatus::Invalid},
        {"scene revision past the bound", [](SceneSettings& d) { d.scenes[0].revision = kMaxSceneRevision + 1; },
         SceneValidationStatus::Invalid},
        {"description with a leading space", [](SceneSettings& d) { d.scenes[0].description = " a"; }, SceneValidationStatus::Invalid},
        {"description with a tab", [](SceneSettings& d) { d.scenes[0].description = "a\tb"; }, SceneValidationStatus::Invalid},
        {"description of 140", [](SceneSettings& d) { d.scenes[0].description = std::string(140, 'd'); }, SceneValidationStatus::Valid},
        {"description of 141", [](SceneSettings& d) { d.scenes[0].description = std::string(141, 'd'); },
         SceneValidationStatus::Invalid},
        {"updatedAtMs at the bound", [](SceneSettings& d) { d.scenes[0].updated_at_ms = kMaxUpdatedAtMs; }, SceneValidationStatus::Valid},
        {"updatedAtMs past it", [](SceneSettings& d) { d.scenes[0].updated_at_ms = kMaxUpdatedAtMs + 1; },
         SceneValidationStatus::Invalid},
        {"session kind twice",
         [](SceneSettings& d) { d.scenes[3].assigned_session_kinds = {SceneSessionKind::Practice, SceneSessionKind::Practice}; },
         SceneValidationStatus::Invalid},
        {"23 widgets", [](SceneSettings& d) { d.scenes[0].widgets.pop_back(); }, SceneValidationStatus::Invalid},
        {"a kind twice", [](SceneSettings& d) { d.scenes[0].widgets[23] = d.scenes[0].widgets[22]; }, SceneValidationStatus::Invalid},
        {"settings of another kind",
         [](SceneSettings& d) { d.scenes[0].widgets[18].settings = default_widget_settings(WidgetKind::Fuel); },
         SceneValidationStatus::Invalid},
        {"settings out of range",
         [](SceneSettings& d) {
             // The settings keep the right kind, so only the range rule can refuse them.
             d.scenes[0].widgets[0].settings.get_if<WidgetKind::EngineerCard>()->pit_speeding_tone_volume = 101;
         },
         SceneValidationStatus::Invalid},
        {"viewport 319 wide",
         [](SceneSettings& d) { d.scenes[0].viewport = Viewport{"m", 0, 0, 319, 1080, 1}; }, SceneValidationStatus::Invalid},
        {"viewport scale 0.5", [](SceneSettings& d) { d.scenes[0].viewport = Viewport{"m", 0, 0, 320, 200, 0.5}; },
         SceneValidationStatus::Valid},
        {"viewport scale 4", [](SceneSettings& d) { d.scenes[0].viewport = Viewport{"m", -5, 9, 32768, 32768, 4}; },
         SceneValidationStatus::Valid},
        {"viewport blank monitor", [](SceneSettings& d) { d.scenes[0].viewport = Viewport{" ", 0, 0, 1920, 1080, 1}; },
         SceneValidationStatus::Invalid},
        {"scalePct 85", [](SceneSettings& d) { d.scenes[0].text.scale_pct = 85; }, SceneValidationStatus::Invalid},
        {"scalePct 210", [](SceneSettings& d) { d.scenes[0].text.scale_pct = 210; }, SceneValidationStatus::Invalid},
        {"scalePct 80", [](SceneSettings& d) { d.scenes[0].text.scale_pct = 80; }, SceneValidationStatus::Valid},
        {"scalePct 200", [](SceneSettings& d) { d.scenes[0].text.scale_pct = 200; }, SceneValidationStatus::Valid},
        {"x 0.7 width 0.3", rect(0.7, 0.3), SceneValidationStatus::Valid},
        {"sum at 1 plus 2^-52", rect(0.5, sum_above_one - 0.5), SceneValidationStatus::Valid},
        {"sum one float further", rect(0.5, std::nextafter(sum_above_one, 2.0) - 0.5), SceneValidationStatus::InvalidGeometry},
        {"x 0.7 width 0.31", rect(0.7, 0.31), SceneValidationStatus::InvalidGeometry},
        {"width 0", rect(0.1, 0), SceneValidationStatus::InvalidGeometry},
        {"NaN x", rect(std::nan(""), 0.1), SceneValidationStatus::InvalidGeometry},
        {"opacity 0.34", [](SceneSettings& d) { d.scenes[0].widgets[2].opacity = 0.34; }, SceneValidationStatus::InvalidGeometry},
        {"geometry before a later scene's fault",
         [](SceneSettings& d) {
             d.scenes[0].widgets[2].opacity = 0.34;
             // On its own this gives Invalid, as the scalePct 85 case shows. Expecting
             // InvalidGeometry for both together pins that the earlier scene's problem decides the
             // status.
             d.scenes[4].text.scale_pct = 85;
         },
         SceneValidationStatus::InvalidGeometry},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh document, so changes never add up and the expected status
        // belongs to one change alone.
        SceneSettings document = builtin_scenes();
        c.change(document);
        EXPECT_EQ(validate_scene_document(document), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace zv::readout
