// The engineer's proposal requests, the catalogue it is told about, and the
// change list of a proposal's card.

#include "overlays/proposals/proposal_catalog.hpp"
#include "overlays/proposals/proposal_changes.hpp"
#include "overlays/proposals/proposal_request.hpp"
#include "readout/scene/scene_validation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::overlays {
namespace {

using core::Json;
namespace sa = readout::scene_action;

// The parse result is dereferenced unchecked, so the text must be valid JSON. A refusal seen
// through this helper therefore comes from parse_proposal_request and not from the JSON reader.
Json request_json(std::string_view text) { return *core::parse_strict(text); }

// Returns the reason of a refusal. A request that is read after all records a failure with its
// text and gives an empty string, so the caller's search for a word in it fails as well and no
// missing error is read.
std::string request_refusal(std::string_view text) {
    auto read = parse_proposal_request(request_json(text));
    EXPECT_FALSE(read) << text;
    return read ? std::string() : read.error();
}

TEST(ProposalRequest, RuntimeRequests) {
    auto arm = parse_proposal_request(request_json(R"({"kind":"runtime","action":"arm"})"));
    ASSERT_TRUE(arm) << arm.error();
    const auto& runtime = std::get<RuntimeRequest>(*arm);
    EXPECT_EQ(runtime.action, RuntimeAction::Arm);
    EXPECT_FALSE(runtime.note);
    // A null note is accepted like one left out.
    auto with_null = parse_proposal_request(request_json(R"({"kind":"runtime","note":null,"action":"hide"})"));
    ASSERT_TRUE(with_null) << with_null.error();
    EXPECT_EQ(std::get<RuntimeRequest>(*with_null).action, RuntimeAction::Hide);

    // Each refusal is matched by the word it has to name: the key that a runtime request may not
    // carry, a permitted action in place of "show", and the missing key.
    EXPECT_NE(request_refusal(R"({"kind":"runtime","action":"arm","baseRevision":3})").find("baseRevision"), std::string::npos);
    EXPECT_NE(request_refusal(R"({"kind":"runtime","action":"show"})").find("hide"), std::string::npos);
    EXPECT_NE(request_refusal(R"({"kind":"runtime"})").find("action"), std::string::npos);
}

TEST(ProposalRequest, SceneRequestsAndTheirKeys) {
    // Reading checks the shape alone, so an empty action list passes here. It is
    // overlay_proposal_check that answers such a request with "empty".
    auto empty = parse_proposal_request(request_json(R"({"kind":"scene","baseRevision":7,"actions":[]})"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(std::get<SceneRequest>(*empty).base_revision, 7u);
    EXPECT_TRUE(std::get<SceneRequest>(*empty).actions.empty());

    EXPECT_NE(request_refusal(R"({"kind":"scene","actions":[]})").find("baseRevision"), std::string::npos);
    EXPECT_NE(request_refusal(R"({"kind":"scene","baseRevision":7})").find("actions"), std::string::npos);
    // The kind is case-sensitive: "Scene" is refused, and the message names the permitted
    // "runtime".
    EXPECT_NE(request_refusal(R"({"kind":"Scene","baseRevision":7,"actions":[]})").find("runtime"), std::string::npos);
    EXPECT_NE(request_refusal(R"({"baseRevision":7,"actions":[]})").find("kind"), std::string::npos);
    // For an unknown key the message lists the keys that are allowed, which is why it must hold
    // targetDisplayId although the request does not mention it.
    EXPECT_NE(request_refusal(R"({"kind":"scene","baseRevision":7,"actions":[],"extra":1})").find("targetDisplayId"),
              std::string::npos);
    EXPECT_FALSE(parse_proposal_request(Json(nullptr)));
}

TEST(ProposalRequest, Actions) {
    // The text stops inside the open action array. The read lambda closes it with "]}", while the
    // calls of request_refusal have to bring that ending themselves.
    const std::string head = R"({"kind":"scene","baseRevision":1,"actions":[)";
    auto read = [&](std::string_view action) { return parse_proposal_request(request_json(head + std::string(action) + "]}")); };

    // A missing type, a type that is not a string and an entry that is not an object all get the
    // same answer, compared in full.
    EXPECT_EQ(request_refusal(head + R"({"sceneId":"a","kind":"fuel"}]})"), "action without a type");
    EXPECT_EQ(request_refusal(head + R"({"type":5,"sceneId":"a"}]})"), "action without a type");
    EXPECT_EQ(request_refusal(head + R"(3]})"), "action without a type");

    auto place = read(R"({"type":"placeWidget","sceneId":"a","kind":"fuel"})");
    ASSERT_TRUE(place) << place.error();
    // Two variants are unwrapped, the request and then its action. Both std::get and at throw on a
    // mismatch, so a wrong reading fails the test.
    const auto& p = std::get<PlaceWidget>(std::get<SceneRequest>(*place).actions.at(0));
    EXPECT_EQ(p.kind, readout::WidgetKind::Fuel);
    // Members left out of the action stay unset after reading, with no default filled in; the one
    // expression covers all three.
    EXPECT_FALSE(p.anchor || p.size || p.rect);
    // Each action type has its own keys: opacity belongs to editWidget, as the edit further down
    // shows, and is refused on placeWidget.
    EXPECT_NE(request_refusal(head + R"({"type":"placeWidget","sceneId":"a","kind":"fuel","opacity":0.5}]})").find("opacity"),
              std::string::npos);
    // A kind may also be written as an object with the kind's name as its key and null as its
    // value.
    auto anchored = read(R"({"type":"placeWidget","sceneId":"a","kind":{"pace":null},"anchor":"bottomRight","size":"l"})");
    ASSERT_TRUE(anchored) << anchored.error();
    EXPECT_EQ(std::get<PlaceWidget>(std::get<SceneRequest>(*anchored).actions.at(0)).anchor, PlacementAnchor::BottomRight);

    // The whole number 1 is taken for the opacity and read as 1.0.
    auto edit = read(R"({"type":"editWidget","sceneId":"a","kind":"fuel","opacity":1})");
    ASSERT_TRUE(edit) << edit.error();
    EXPECT_EQ(std::get<EditWidget>(std::get<SceneRequest>(*edit).actions.at(0)).opacity, 1.0);
    EXPECT_FALSE(read(R"({"type":"editWidget","sceneId":"a","kind":"fuel","textSize":"xl"})"));
    EXPECT_NE(request_refusal(head + R"({"type":"editWidget","kind":"fuel"}]})").find("sceneId"), std::string::npos);
    // Settings have to be an object from path to value, so a list is refused while reading.
    EXPECT_FALSE(read(R"({"type":"editWidget","sceneId":"a","kind":"fuel","settings":[1]})"));

    // A type other than the two widget types is handed on as one of the scene store's own actions
    // and kept in the same list.
    auto scene_action = read(R"({"type":"rename","id":"a","name":"B"})");
    ASSERT_TRUE(scene_action) << scene_action.error();
    EXPECT_TRUE(std::holds_alternative<readout::SceneAction>(std::get<SceneRequest>(*scene_action).actions.at(0)));
    // The expected names are the scene store's eleven, without the two widget types.
    const std::string unknown = request_refusal(head + R"({"type":"moveWidget","id":"a"}]})");
    EXPECT_NE(unknown.find("applyRecommended"), std::string::npos) << unknown;
    EXPECT_EQ(unknown.find("placeWidget"), std::string::npos) << unknown;
    // The first failing entry ends the reading.
    EXPECT_EQ(request_refusal(head + R"({"type":"rename","id":"a","name":"B"},{"id":"x"}]})"), "action without a type");
}

TEST(ProposalCatalog, KindsSettingsAndDescription) {
    // An empty settings list does not mean that a kind is withheld. Flags has no settings and is
    // still in the offered list below, while Fuel has none and is not offered.
    EXPECT_TRUE(catalog_settings(readout::WidgetKind::Flags).empty());
    EXPECT_TRUE(catalog_settings(readout::WidgetKind::Fuel).empty());
    EXPECT_FALSE(widget_kind_offered(readout::WidgetKind::Fuel));
    // The counts are pinned, so adding or dropping a catalogue setting means changing them here
    // too.
    EXPECT_EQ(catalog_settings(readout::WidgetKind::Relative).size(), 8u);
    EXPECT_EQ(catalog_settings(readout::WidgetKind::Standings).size(), 5u);
    EXPECT_EQ(catalog_settings(readout::WidgetKind::Pace).size(), 9u);
    EXPECT_EQ(catalog_settings(readout::WidgetKind::Trailing).size(), 20u);

    const Json description = describe_catalog();
    std::vector<std::string> kinds;
    std::vector<std::string> restricted;
    // Kinds and restricted settings are collected in the order of the description, and the vectors
    // below compare that order as well.
    for (const Json& widget : description["widgets"]) {
        kinds.push_back(widget["kind"]);
        for (const Json& setting : widget["settings"]) {
            // A setting carries "sim" when it is tied to one simulator; those without it are
            // skipped.
            if (setting.contains("sim")) restricted.push_back(setting["path"].get<std::string>() + "=" + setting["sim"].get<std::string>());
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"standings", "relative", "flags", "pace", "sessionProgram", "trailing"}));
    EXPECT_EQ(restricted, (std::vector<std::string>{"columns.irating=iracing", "lines.tcActivation.show=lmu",
                                                    "lines.wheelLock.show=lmu", "lines.wheelSlip.show=lmu",
                                                    "lines.slipAngleDifference.show=lmu"}));
    EXPECT_EQ(core::write_json(description["opacity"]), "[0.6,1.0]");
    const auto offset = find_catalog_setting(readout::WidgetKind::Pace, "target.offsetPct");
    ASSERT_TRUE(offset);
    // Whole options are written without a fraction, unlike the 1.0 of the opacity range, yet the
    // value 1.0 below still matches the option 1.
    EXPECT_EQ(core::write_json(Json(offset->options)), "[0,0.3,0.5,1]");
    EXPECT_TRUE(catalog_value_allowed(*offset, Json(1.0)));
    // The options are a list and not a range: 0.3 plus 1e-12 counts as 0.3, but 0.4 is refused
    // although it lies between 0.3 and 0.5. The string "1" is not converted to a number.
    EXPECT_TRUE(catalog_value_allowed(*offset, Json(0.3 + 1e-12)));
    EXPECT_FALSE(catalog_value_allowed(*offset, Json(0.4)));
    EXPECT_FALSE(catalog_value_allowed(*offset, Json("1")));
    // A toggle takes JSON booleans, and the number 0 does not stand for false.
    const auto gap = find_catalog_setting(readout::WidgetKind::Relative, "columns.gap");
    EXPECT_TRUE(catalog_value_allowed(*gap, Json(false)));
    EXPECT_FALSE(catalog_value_allowed(*gap, Json(0)));
}

// Every path names a member of the kind's settings as they are written, so
// an edit of it can be read back; the pace offset exists only with a
// reference target, which the defaults do not have.
TEST(ProposalCatalog, EveryPathIsInTheSettings) {
    for (readout::WidgetKind kind : offered_widget_kinds) {
        const Json value = readout::widget_settings_to_value(readout::default_widget_settings(kind));
        for (const CatalogSetting& setting : catalog_settings(kind)) {
            if (setting.path == "target.offsetPct") continue;
            // Walks the path one member at a time. For "lines.wheelLock.show" it looks up lines,
            // then wheelLock inside it, then show; a missing member sets the pointer to null and
            // ends the loop.
            const Json* at = &value;
            std::string_view rest = setting.path;
            while (at != nullptr) {
                const auto dot = rest.find('.');
                // At the last part find returns npos and substr takes all that is left. The break
                // has to follow that lookup, because npos + 1 wraps to 0 and the same part would
                // be looked up again.
                const std::string key(rest.substr(0, dot));
                const auto it = at->find(key);
                at = it == at->end() ? nullptr : &*it;
                if (dot == std::string_view::npos) break;
                rest.remove_prefix(dot + 1);
            }
            EXPECT_NE(at, nullptr) << readout::widget_kind_name(kind) << " " << setting.path;
        }
    }
}

// The scene must hold a widget of this kind, since the result of the search is dereferenced
// unchecked. The reference points into the scene, so callers edit the scene through it.
readout::Widget& proposal_widget_of(readout::Scene& scene, readout::WidgetKind kind) {
    return *std::ranges::find(scene.widgets, kind, &readout::Widget::kind);
}

// Entries are compared as written JSON, so the expected texts also fix the order of the members.
std::vector<std::string> proposal_change_texts(const std::vector<ProposalChange>& changes) {
    std::vector<std::string> names;
    for (const auto& c : changes) names.push_back(proposal_change_json(c).dump());
    return names;
}

TEST(ProposalChanges, WidgetsScenesAndSessions) {
    const readout::SceneSettings before = readout::builtin_scenes();
    readout::SceneSettings after = before;
    readout::Widget& relative = proposal_widget_of(after.scenes[0], readout::WidgetKind::Relative);
    // Two edits to one widget, together with the switch going from false to true below, give three
    // entries: the switch first, then the move, then the opacity.
    relative.rect.x += 0.05;
    relative.opacity = 0.7;
    const sa::SetWidget set{after.scenes[0].id, relative};
    auto changes = proposal_change_texts(scene_action_changes(before.scenes, false, after.scenes, true, readout::SceneAction(set)));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], R"({"change":"overlaysOn"})");
    EXPECT_EQ(changes[1], R"({"change":"widgetMoved","sceneId":"iracing-practice","name":"Practice","widget":"relative"})");
    EXPECT_NE(changes[2].find(R"("change":"widgetOpacity")"), std::string::npos);

    // The race session moves from the race scene to the practice scene: told once, by the receiver.
    readout::SceneSettings moved = before;
    // Both ends of the move are edited by hand to match the Assign action: scene 0 gains the race
    // and scene 2 loses it. Two scenes differ, yet one entry is expected, with fromScene naming
    // the one that lost it.
    moved.scenes[0].assigned_session_kinds.push_back(readout::SceneSessionKind::Race);
    std::erase(moved.scenes[2].assigned_session_kinds, readout::SceneSessionKind::Race);
    const sa::Assign assign{"iracing-practice", readout::SceneSessionKind::Race, true};
    EXPECT_EQ(proposal_change_texts(scene_action_changes(before.scenes, false, moved.scenes, false, readout::SceneAction(assign))),
              (std::vector<std::string>{R"({"change":"sessionAssigned","sceneId":"iracing-practice","name":"Practice","session":"race","fromScene":"Race"})"}));

    // A setting: one entry per changed member; a float within 1e-9 is no change.
    readout::SceneSettings edited = before;
    auto* columns = proposal_widget_of(edited.scenes[0], readout::WidgetKind::Relative).settings.get_if<readout::WidgetKind::Relative>();
    // Negating the current value makes this a change whatever the default is.
    columns->columns.gap = !columns->columns.gap;
    // The changed setting is found by comparing the two scene lists; the SetEnabled passed along
    // says nothing about it.
    const std::vector<std::string> setting =
        proposal_change_texts(scene_action_changes(before.scenes, false, edited.scenes, false, readout::SceneAction(sa::SetEnabled{})));
    ASSERT_EQ(setting.size(), 1u);
    EXPECT_NE(setting[0].find(R"("path":"columns.gap")"), std::string::npos) << setting[0];
    // The two values differ by 1e-10, which is below the tolerance.
    EXPECT_TRUE(diff_setting_values("", Json{{"a", 0.5}}, Json{{"a", 0.5000000001}}).empty());
    // Both kind and l differ here, yet a single entry is expected and not one for each.
    EXPECT_EQ(diff_setting_values("", Json{{"kind", "x"}, {"l", {1, 2}}}, Json{{"kind", "y"}, {"l", {1, 3}}}).size(), 1u);

    // A recommendation that matches changes nothing for its scene.
    const sa::ApplyRecommended same{"iracing-practice", readout::SceneSessionKind::Practice, true};
    EXPECT_TRUE(scene_action_changes(before.scenes, false, before.scenes, false, readout::SceneAction(same)).empty());

    readout::SceneSettings created = before;
    // The clone gets a new id but keeps the name "Practice". Erasing the second scene moves the
    // later ones up a place, and no entry appears for them, so scenes are matched by id and not by
    // position. The deletion is told before the creation.
    created.scenes.push_back(readout::clone_scene(before.scenes[0]));
    created.scenes.back().id = "mine";
    created.scenes.erase(created.scenes.begin() + 1);
    EXPECT_EQ(proposal_change_texts(scene_action_changes(before.scenes, false, created.scenes, false, readout::SceneAction(sa::SetEnabled{}))),
              (std::vector<std::string>{R"({"change":"sceneDeleted","sceneId":"iracing-qualify","name":"Qualify"})",
                                        R"({"change":"sceneCreated","sceneId":"mine","name":"Practice","sim":"iracing"})"}));
}

}  // namespace
}  // namespace zv::overlays
