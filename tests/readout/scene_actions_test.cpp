// Scene actions: their JSON form, each action on each built-in scene, lists of
// several lengths, and the all-or-nothing rule.

#include "readout/scene/scene_actions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_fixtures.hpp"

namespace zv::readout {
namespace {

using core::Json;
using Status = SceneActionStatus;
namespace sa = scene_action;

// Runs scene actions against copies of the built-in document and checks the status, the revisions
// and the resulting scenes. action_of turns JSON into an action through read_scene_action, while
// other tests build the action structs directly; apply then hands the list over with the
// document's own revision, so the revision check passes. A list that applies raises the document's
// revision by one however many actions it holds, and a refused list leaves the document as it was.
// Scenes are looked up by id after a list, because applying can add or remove them.
SceneAction action_of(const Json& json) {
    auto read = read_scene_action(json);
    EXPECT_TRUE(read) << json.dump() << ": " << read.error().message;
    return read ? *read : SceneAction{sa::SetEnabled{}};
}

// Uses the revision the document has at the moment, so a conflict has to be tested by calling
// apply_scene_actions directly.
Status apply(SceneSettings& document, std::vector<SceneAction> actions) {
    return apply_scene_actions(document, document.revision, actions);
}

// The id has to exist in the document, as the result of the search is dereferenced at once. The
// reference points into the scenes, so a later list that adds or removes scenes can leave it
// dangling.
const Scene& scene_named(const SceneSettings& d, std::string_view id) {
    return *std::find_if(d.scenes.begin(), d.scenes.end(), [&](const Scene& s) { return s.id == id; });
}

TEST(SceneActions, ReadingTheJsonForms) {
    auto create = read_scene_action(Json{{"name", "Mine"}, {"sim", "lmu"}, {"type", "create"}, {"id", "mine"}});
    ASSERT_TRUE(create) << create.error().message;
    EXPECT_EQ(std::get<sa::Create>(*create).sim, SimulatorKind::lmu);
    // Buffered members: an enumeration may also be an object whose one member is {}.
    auto buffered = read_scene_action(Json{{"type", "create"}, {"id", "m"}, {"sim", {{"lmu", Json::object()}}}, {"name", "M"}});
    ASSERT_TRUE(buffered) << buffered.error().message;
    EXPECT_EQ(std::get<sa::Create>(*buffered).sim, SimulatorKind::lmu);
    // In the array form the first element is the type and the fields follow in order.
    // applyRecommended may leave out its last field, which then reads as false; the refusals below
    // show that leaving out two is too many.
    auto recommended = read_scene_action(Json::array({"applyRecommended", "a", "race"}));
    ASSERT_TRUE(recommended) << recommended.error().message;
    EXPECT_FALSE(std::get<sa::ApplyRecommended>(*recommended).confirm_replace);

    Json widget = widget_to_value(builtin_scenes().scenes[0].widgets[18]);
    widget["settings"]["kind"] = 18u;  // the action path takes a kind's number
    auto set_widget = read_scene_action(Json{{"type", "setWidget"}, {"id", "a"}, {"widget", widget}});
    ASSERT_TRUE(set_widget) << set_widget.error().message;
    EXPECT_EQ(std::get<sa::SetWidget>(*set_widget).widget.settings.kind(), WidgetKind::Pace);

    // The messages are compared in full, so a change of wording fails here. Two possible fields
    // are joined with "or", more are listed after "one of". Array lengths leave out the type:
    // create with two fields is length 2 of 3, and setEnabled alone is length 0.
    const std::pair<Json, const char*> refused[] = {
        {Json{{"id", "a"}}, "missing field `type`"},
        {Json{{"type", "move"}},
         "unknown variant `move`, expected one of `create`, `setWidget`, `setEnabled`, `clearWidgets`, "
         "`setDescription`, `rename`, `setText`, `assign`, `duplicate`, `applyRecommended`, `delete`"},
        {Json{{"type", "rename"}, {"id", "a"}, {"name", "b"}, {"extra", 1}},
         "unknown field `extra`, expected `id` or `name`"},
        {Json{{"type", "duplicate"}, {"id", "a"}, {"newId", "b"}, {"targetSim", "lmu"}, {"name", "c"}, {"x", 1}},
         "unknown field `x`, expected one of `id`, `newId`, `targetSim`, `name`"},
        {Json{{"type", "rename"}, {"id", "a"}}, "missing field `name`"},
        {Json{{"type", "assign"}, {"id", "a"}, {"kind", "warmup"}, {"assigned", true}},
         "unknown variant `warmup`, expected one of `practice`, `qualify`, `race`"},
        {Json::array({"create", "a", "lmu"}), "invalid length 2, expected struct variant SceneAction::Create with 3 elements"},
        {Json::array({"setEnabled"}), "invalid length 0, expected struct variant SceneAction::SetEnabled with 1 element"},
        {Json::array({"applyRecommended", "a"}),
         "invalid length 1, expected struct variant SceneAction::ApplyRecommended with 3 elements"},
        {Json("create"), "invalid type: string \"create\", expected internally tagged enum SceneAction"},
    };
    for (const auto& [json, message] : refused) {
        auto read = read_scene_action(json);
        ASSERT_FALSE(read) << json.dump();
        EXPECT_EQ(read.error().message, message) << json.dump();
    }
}

// One action of each type aimed at `scene`; each applies on a built-in document.
std::vector<SceneAction> one_of_each(const Scene& scene) {
    const std::string sim(core::simulator_kind_text(scene.sim));
    // at(0) throws for a scene without a session kind, so the scene passed in must hold at least
    // one.
    const std::string session(scene_session_kind_text(scene.assigned_session_kinds.at(0)));
    // Enabling the widget gives the setWidget check a value to look for, whatever the built-in
    // scene had.
    Json widget = widget_to_value(scene.widgets[5]);
    widget["enabled"] = true;
    // The order is relied on twice: the switch below picks its checks by index, and all[9] must be
    // applyRecommended. Delete stands last because actions before it, run as one list, still look
    // the scene up.
    return {
        action_of(Json{{"type", "create"}, {"id", scene.id + "-new"}, {"sim", sim}, {"name", "New"}}),
        action_of(Json{{"type", "setWidget"}, {"id", scene.id}, {"widget", widget}}),
        action_of(Json{{"type", "setEnabled"}, {"enabled", true}}),
        action_of(Json{{"type", "clearWidgets"}, {"id", scene.id}}),
        action_of(Json{{"type", "setDescription"}, {"id", scene.id}, {"description", "  Sprint set-up  "}}),
        action_of(Json{{"type", "rename"}, {"id", scene.id}, {"name", " Mine "}}),
        action_of(Json{{"type", "setText"},
                       {"id", scene.id},
                       {"text", {{"scalePct", 150}, {"theme", "apex"}, {"typeface", "cockpit"}, {"compact", true}}}}),
        action_of(Json{{"type", "assign"}, {"id", scene.id}, {"kind", session}, {"assigned", false}}),
        action_of(Json{{"type", "duplicate"}, {"id", scene.id}, {"newId", scene.id + "-copy"}, {"targetSim", "lmu"},
                       {"name", "Copy"}}),
        action_of(Json{{"type", "applyRecommended"}, {"id", scene.id}, {"session", session}}),
        action_of(Json{{"type", "delete"}, {"id", scene.id}}),
    };
}

TEST(SceneActions, EachActionOnEachBuiltinScene) {
    const SceneSettings builtin = builtin_scenes();
    for (const Scene& target : builtin.scenes) {
        const auto actions = one_of_each(target);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            SceneSettings document = builtin_scenes();
            // Starting from 7 shows that the revision is counted up and not set to a fixed number.
            document.revision = 7;
            ASSERT_EQ(apply(document, {actions[i]}), Status::Applied) << target.id << " action " << i;
            EXPECT_EQ(document.revision, 8u);
            const auto bumped = [&](std::string_view id) { return scene_named(document, id).revision; };
            switch (i) {
                case 0: {
                    // A created scene goes to the end of the list and starts with the practice
                    // layout of its simulator and no session kind, even when the target is a race
                    // scene.
                    const Scene& made = document.scenes.back();
                    EXPECT_EQ(made.id, target.id + "-new");
                    EXPECT_EQ(made.sim, target.sim);
                    EXPECT_FALSE(made.name_key);
                    EXPECT_TRUE(made.assigned_session_kinds.empty());
                    EXPECT_TRUE(widget_layout_equal(made.widgets, default_scene_widgets(target.sim, SceneSessionKind::Practice)));
                    break;
                }
                case 1:
                    EXPECT_TRUE(scene_named(document, target.id).widgets[5].enabled);
                    EXPECT_EQ(bumped(target.id), 1u);
                    break;
                case 2:
                    EXPECT_TRUE(document.enabled);
                    // Enabling belongs to the document as a whole, so no scene's own revision
                    // moves.
                    for (const Scene& s : document.scenes) EXPECT_EQ(s.revision, 0u);
                    break;
                case 3:
                    for (const Widget& w : scene_named(document, target.id).widgets) EXPECT_FALSE(w.enabled);
                    EXPECT_EQ(bumped(target.id), 1u);
                    break;
                case 4: EXPECT_EQ(scene_named(document, target.id).description, "Sprint set-up"); break;
                case 5:
                    EXPECT_EQ(scene_named(document, target.id).name, "Mine");
                    EXPECT_FALSE(scene_named(document, target.id).name_key);
                    break;
                case 6: EXPECT_EQ(scene_named(document, target.id).text.scale_pct, 150); break;
                case 7: EXPECT_TRUE(scene_named(document, target.id).assigned_session_kinds.empty()); break;
                case 8: {
                    // The target simulator is lmu whatever the source was, so the copy must have
                    // the irating columns off in both relative widgets and carry no viewport.
                    const Scene& copy = document.scenes.back();
                    EXPECT_EQ(copy.sim, SimulatorKind::lmu);
                    EXPECT_FALSE(copy.viewport);
                    EXPECT_FALSE(copy.widgets[6].settings.get_if<WidgetKind::Relative>()->columns.irating);
                    EXPECT_FALSE(copy.widgets[7].settings.get_if<WidgetKind::ClassRelative>()->columns.irating);
                    break;
                }
                // The session is the scene's own and its layout is already the recommended one,
                // which is why the action applies without confirmation.
                case 9: EXPECT_EQ(bumped(target.id), 1u) << "bumped also when nothing differed"; break;
                case 10:
                    EXPECT_EQ(document.scenes.size(), 5u);
                    EXPECT_EQ(std::count_if(document.scenes.begin(), document.scenes.end(),
                                            [&](const Scene& s) { return s.id == target.id; }),
                              0);
                    break;
            }
        }
        // All eleven in one list: one revision step, the later actions seeing the earlier ones.
        // The list clears the widgets first, so the recommended layout needs the confirmation there.
        auto all = actions;
        all[9] = sa::ApplyRecommended{target.id, target.assigned_session_kinds[0], false};
        SceneSettings document = builtin_scenes();
        EXPECT_EQ(apply(document, all), Status::ConfirmationRequired) << target.id;
        // The refusal comes at the tenth action, after nine have been worked through, yet the
        // document is still at 0, so it can serve for the confirmed run as well.
        EXPECT_EQ(document.revision, 0u);
        all[9] = sa::ApplyRecommended{target.id, target.assigned_session_kinds[0], true};
        EXPECT_EQ(apply(document, all), Status::Applied) << target.id;
        EXPECT_EQ(document.revision, 1u);
    }
}

TEST(SceneActions, ListsOfNoneOneFortyAndFortyOne) {
    const auto rename = [](int n) { return SceneAction{sa::Rename{.id = "lmu-race", .name = "Name " + std::to_string(n)}}; };
    SceneSettings document = builtin_scenes();
    // The document is at 0 and the list is empty, so two refusals would fit; the conflict wins.
    EXPECT_EQ(apply_scene_actions(document, 3, {}), Status::RevisionConflict) << "the revision is checked first";
    EXPECT_EQ(apply(document, {}), Status::Invalid);
    EXPECT_EQ(document.revision, 0u);

    EXPECT_EQ(apply(document, {rename(0)}), Status::Applied);
    EXPECT_EQ(document.revision, 1u);

    std::vector<SceneAction> forty;
    for (int i = 1; i <= 40; ++i) forty.push_back(rename(i));
    EXPECT_EQ(apply(document, forty), Status::Applied);
    EXPECT_EQ(document.revision, 2u);
    EXPECT_EQ(scene_named(document, "lmu-race").name, "Name 40");
    // The scene counts each rename, 1 + 40 = 41, while the document went up by one for the whole
    // list.
    EXPECT_EQ(scene_named(document, "lmu-race").revision, 41u);

    // The 41st action is refused: none of the forty before it stays.
    std::vector<SceneAction> forty_one = forty;
    forty_one.front() = SceneAction{sa::SetEnabled{.enabled = true}};
    forty_one.push_back(SceneAction{sa::Delete{.id = "nowhere"}});
    const SceneSettings before = document;
    EXPECT_EQ(apply(document, forty_one), Status::NotFound);
    EXPECT_EQ(serialize_scene_document(document), serialize_scene_document(before));
    // With a valid last action a list of 41 goes through, so it was the unknown id and not the
    // length that was refused.
    forty_one.back() = rename(41);
    EXPECT_EQ(apply(document, forty_one), Status::Applied);
    EXPECT_TRUE(document.enabled);
    EXPECT_EQ(document.revision, 3u);
}

TEST(SceneActions, RefusalsLeaveTheDocumentAsItWas) {
    struct Case {
        const char* what;
        std::vector<SceneAction> actions;
        Status expected;
    };
    Widget foreign = builtin_scenes().scenes[0].widgets[18];
    foreign.settings = default_widget_settings(WidgetKind::Fuel);
    Widget misplaced = builtin_scenes().scenes[0].widgets[18];
    misplaced.rect.width = 2;
    const std::string long_text(141, 'x');
    // The "unknown scene" and "last lmu scene" lists fail at their last action, so they test that
    // earlier changes are undone: two lmu scenes are deleted before the third delete is refused.
    // "layout differs" gives a race scene the practice layout without confirming, unlike the
    // built-in test above, where the session is the scene's own.
    const Case cases[] = {
        {"rename to spaces", {sa::Rename{"iracing-race", "   "}}, Status::Invalid},
        {"description of 141", {sa::SetDescription{"iracing-race", long_text}}, Status::Invalid},
        {"description with a tab", {sa::SetDescription{"iracing-race", "a\tb"}}, Status::Invalid},
        {"scalePct 85", {sa::SetText{"iracing-race", {.scale_pct = 85}}}, Status::Invalid},
        {"scalePct 70", {sa::SetText{"iracing-race", {.scale_pct = 70}}}, Status::Invalid},
        {"scalePct 210", {sa::SetText{"iracing-race", {.scale_pct = 210}}}, Status::Invalid},
        {"unknown scene", {sa::SetEnabled{true}, sa::Delete{"nowhere"}}, Status::NotFound},
        {"settings of another kind", {sa::SetWidget{"iracing-race", foreign}}, Status::Invalid},
        {"rectangle off the display", {sa::SetWidget{"iracing-race", misplaced}}, Status::InvalidGeometry},
        {"last lmu scene", {sa::Delete{"lmu-race"}, sa::Delete{"lmu-qualify"}, sa::Delete{"lmu-practice"}}, Status::LastScene},
        {"layout differs", {sa::ApplyRecommended{"iracing-race", SceneSessionKind::Practice, false}},
         Status::ConfirmationRequired},
        {"duplicate id", {sa::Duplicate{"lmu-race", "lmu-qualify", SimulatorKind::lmu, "Again"}}, Status::Invalid},
    };
    for (const Case& c : cases) {
        SceneSettings document = builtin_scenes();
        const std::string before = serialize_scene_document(document);
        EXPECT_EQ(apply(document, c.actions), c.expected) << c.what;
        EXPECT_EQ(serialize_scene_document(document), before) << c.what;
    }

    SceneSettings stale = builtin_scenes();
    // The list would apply on a built-in document, so the schema version alone causes the refusal.
    stale.schema_version = 18;
    EXPECT_EQ(apply(stale, {sa::SetEnabled{true}}), Status::UnsupportedSchema);
}

TEST(SceneActions, ListEffectsFollowEachOther) {
    SceneSettings document = builtin_scenes();
    Widget pace = builtin_scenes().scenes[0].widgets[18];
    pace.enabled = false;
    // setWidget names a scene that exists only through the create before it in the same list.
    ASSERT_EQ(apply(document, {sa::Create{"mine", SimulatorKind::iracing, " Mine "}, sa::SetWidget{"mine", pace}}),
              Status::Applied);
    const Scene& mine = document.scenes.back();
    EXPECT_EQ(mine.name, " Mine ") << "create keeps the name as given";
    EXPECT_FALSE(mine.widgets[18].enabled);
    // The one setWidget accounts for this revision; the create itself adds nothing.
    EXPECT_EQ(mine.revision, 1u);
    // The changed widget landed in slot 18, and the other 23 still equal those of the first
    // built-in scene.
    for (std::size_t i = 0; i < 24; ++i) {
        if (i != 18) {
            EXPECT_TRUE(widgets_equal(mine.widgets[i], builtin_scenes().scenes[0].widgets[i])) << i;
        }
    }

    std::vector<SceneAction> fill;
    // Three built-in iRacing scenes, "mine" and these make 3 + 1 + 16 = 20, the most one simulator
    // may have.
    for (int i = 0; i < 16; ++i) fill.push_back(sa::Create{"x" + std::to_string(i), SimulatorKind::iracing, "X"});
    ASSERT_EQ(apply(document, fill), Status::Applied);  // 20 iRacing scenes now
    EXPECT_EQ(apply(document, {sa::Create{"y", SimulatorKind::iracing, "Y"}}), Status::SceneLimit);
    // The source is an lmu scene, so the limit is counted for the target simulator and not for the
    // source.
    EXPECT_EQ(apply(document, {sa::Duplicate{"lmu-race", "y", SimulatorKind::iracing, "Y"}}), Status::SceneLimit);
    EXPECT_EQ(apply(document, {sa::Delete{"lmu-race"}, sa::Delete{"lmu-qualify"}}), Status::Applied);
    // This rule also goes by simulator: twenty iRacing scenes remain, yet the one lmu scene left
    // cannot go.
    EXPECT_EQ(apply(document, {sa::Delete{"lmu-practice"}}), Status::LastScene);
}

TEST(SceneActions, AssignMovesAKindWithinOneSimulator) {
    SceneSettings document = builtin_scenes();
    // A and B of iRacing, A holding race; C of Le Mans Ultimate holding race.
    ASSERT_EQ(apply(document, {sa::Duplicate{"iracing-practice", "b", SimulatorKind::iracing, "B"}}), Status::Applied);
    const auto rev = [&](std::string_view id) { return scene_named(document, id).revision; };
    // Assigning moves Race: b gains it, iracing-race loses it, and both revisions go up. lmu-race
    // holds the same kind under another simulator and is left alone.
    ASSERT_EQ(apply(document, {sa::Assign{"b", SceneSessionKind::Race, true}}), Status::Applied);
    EXPECT_EQ(scene_named(document, "b").assigned_session_kinds, std::vector{SceneSessionKind::Race});
    EXPECT_TRUE(scene_named(document, "iracing-race").assigned_session_kinds.empty());
    EXPECT_EQ(rev("b"), 1u);
    EXPECT_EQ(rev("iracing-race"), 1u);
    EXPECT_EQ(rev("lmu-race"), 0u);
    EXPECT_EQ(scene_named(document, "lmu-race").assigned_session_kinds, std::vector{SceneSessionKind::Race});

    const std::uint64_t revision = document.revision;
    // The kind has already moved to b, so nothing changes in this scene and its revision stays;
    // the document still counts the applied list.
    ASSERT_EQ(apply(document, {sa::Assign{"iracing-race", SceneSessionKind::Race, false}}), Status::Applied);
    EXPECT_EQ(rev("iracing-race"), 1u) << "nothing to take away";
    EXPECT_EQ(document.revision, revision + 1);

    // Duplicating within a simulator keeps the viewport.
    document.scenes[0].viewport = Viewport{"m", 0, 0, 1920, 1080, 1};
    ASSERT_EQ(apply(document, {sa::Duplicate{"iracing-practice", "c", SimulatorKind::iracing, "C"}}), Status::Applied);
    EXPECT_TRUE(document.scenes.back().viewport);

    // Confirmed replacement of a differing layout.
    ASSERT_EQ(apply(document, {sa::ApplyRecommended{"c", SceneSessionKind::Race, true}}), Status::Applied);
    // The copy came from the practice scene, whose layout differs from the race one, so this holds
    // only if the replacement took place.
    EXPECT_TRUE(widget_layout_equal(document.scenes.back().widgets,
                                    default_scene_widgets(SimulatorKind::iracing, SceneSessionKind::Race)));
}

}  // namespace
}  // namespace zv::readout
