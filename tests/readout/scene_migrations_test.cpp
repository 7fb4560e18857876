// The store text's verdicts: every older schema upgraded, the later-version
// markers, the newer-schema reduction, and texts that are no usable document.

#include "readout/scene/scene_migrations.hpp"

#include <string>

#include <gtest/gtest.h>

#include "scene_fixtures.hpp"

namespace zv::readout {
namespace {

using core::Json;
using Kind = SceneUpgradeOutcome::Kind;
using scene_fixtures::document_tree;
using scene_fixtures::older_schema_tree;
using scene_fixtures::tree_text;

// Feeds store texts to upgrade_scene_text and checks the outcome: its kind, the reason when
// rejected, and the resulting document. Most inputs are trees from older_schema_tree or
// document_tree, changed in place and turned into text by upgrade. Texts that no tree can hold,
// such as broken JSON or a repeated key, go to upgrade_scene_text directly. Several checks address
// widgets by index and so depend on the order of the built-in layout, where flags, pedals,
// trailing and the reference line take places 20 to 23.
SceneUpgradeOutcome upgrade(const Json& tree) { return upgrade_scene_text(tree_text(tree)); }

// The reason is compared along with the kind because a rejection can mean a text that is not JSON,
// an unusable document or an unreadable newer one.
void expect_rejected(const SceneUpgradeOutcome& outcome, SceneRejectReason reason, const std::string& what) {
    EXPECT_EQ(outcome.kind, Kind::Rejected) << what;
    EXPECT_EQ(outcome.reason, reason) << what;
}

TEST(SceneMigrations, EveryOlderSchemaUpgradesToTheBuiltinContent) {
    const SceneSettings builtin = builtin_scenes();
    for (std::uint64_t version = 1; version <= 18; ++version) {
        const auto outcome = upgrade(older_schema_tree(version));
        ASSERT_EQ(outcome.kind, Kind::Upgraded) << "schema " << version;
        // The outcome keeps the schema the text declared, while the document itself is already at
        // 19.
        EXPECT_EQ(outcome.source_version, version);
        const SceneSettings& got = outcome.document;
        EXPECT_EQ(got.schema_version, 19);
        ASSERT_EQ(got.scenes.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            const Scene& scene = got.scenes[i];
            EXPECT_EQ(scene.id, builtin.scenes[i].id);
            EXPECT_EQ(scene.assigned_session_kinds, builtin.scenes[i].assigned_session_kinds);
            EXPECT_EQ(scene.description, "");
            EXPECT_EQ(scene.updated_at_ms, 0u);
            EXPECT_EQ(scene.text.theme, SceneTheme::Workshop);
            // The fixtures hold fewer widgets: 10 for schema 1, 20 for schema 2, 21 for 3 to 6 and
            // 23 from 7 on. The upgrade has to bring each of them to 24.
            ASSERT_EQ(scene.widgets.size(), 24u) << "schema " << version;
            EXPECT_EQ(scene.widgets.back().kind, WidgetKind::ReferenceLine);
            if (version >= 3) {
                // Only the engineer card's profile is not carried by schemas 1 and 2.
                EXPECT_TRUE(widget_layout_equal(scene.widgets, builtin.scenes[i].widgets))
                    << "schema " << version << " scene " << scene.id;
            }
        }
    }
}

TEST(SceneMigrations, WhatTheStepsAddAndChange) {
    const auto v18 = upgrade(older_schema_tree(18));
    // The schema 18 fixture has no reference line, so this widget comes from the upgrade. It
    // arrives disabled, which keeps an upgraded scene looking as it did.
    const Widget& line = v18.document.scenes[0].widgets.back();
    EXPECT_FALSE(line.enabled);
    EXPECT_EQ(line.rect.x, 0.03);
    EXPECT_EQ(line.rect.height, 0.28);
    EXPECT_EQ(line.opacity, 0.62);
    EXPECT_EQ(line.size, WidgetSize::M);

    // Schema 7: the two bar width parts merge; with barWidth there, nothing merges.
    const auto v7 = upgrade(older_schema_tree(7));
    ASSERT_EQ(v7.kind, Kind::Upgraded);
    Json merged = older_schema_tree(7);
    // This is a reference into the tree, so the later edits to it change what the next upgrade of
    // merged sees.
    Json& pedals = merged["scenes"][0]["widgets"][21]["settings"];
    ASSERT_EQ(merged["scenes"][0]["widgets"][21]["kind"], "pedals");
    // The merged width is the sum of both parts, 6 + 4 = 10.
    pedals["barWidthUnfiltered"] = 6;
    pedals["barWidthFiltered"] = 4;
    auto got = upgrade(merged);
    ASSERT_EQ(got.kind, Kind::Upgraded);
    EXPECT_EQ(got.document.scenes[0].widgets[21].settings.get_if<WidgetKind::Pedals>()->bar_width, 10);
    // Both parts are still in the tree when barWidth joins them, so the step leaves them alone and
    // the upgrade ends in a rejection.
    pedals["barWidth"] = 12;
    expect_rejected(upgrade(merged), SceneRejectReason::Unusable, "both forms left for the reader to refuse");

    // Schema 7 trailing time scale: 250 clamps to 200, 210 stays for validation.
    Json scaled = older_schema_tree(7);
    Json& trailing = scaled["scenes"][0]["widgets"][22];
    ASSERT_EQ(trailing["kind"], "trailing");
    trailing["settings"]["timeScalePct"] = 250;
    got = upgrade(scaled);
    ASSERT_EQ(got.kind, Kind::Upgraded);
    EXPECT_EQ(got.document.scenes[0].widgets[22].settings.get_if<WidgetKind::Trailing>()->time_scale_pct, 200);
    trailing["settings"]["timeScalePct"] = 210;
    expect_rejected(upgrade(scaled), SceneRejectReason::Unusable, "210 is no step of the scale");

    // A schema 7 scene without trailing gains one.
    Json no_trailing = older_schema_tree(7);
    scene_fixtures::drop_widgets(no_trailing, "trailing");
    got = upgrade(no_trailing);
    ASSERT_EQ(got.kind, Kind::Upgraded);
    // The new widget lands at index 22, between the pedals and the reference line, and not at the
    // end of the list.
    EXPECT_EQ(got.document.scenes[0].widgets[22].kind, WidgetKind::Trailing);

    // Schema 2: a pace widget without bandPct gets 0.5.
    got = upgrade(older_schema_tree(2));
    ASSERT_EQ(got.kind, Kind::Upgraded);
    EXPECT_EQ(got.document.scenes[0].widgets[18].settings.get_if<WidgetKind::Pace>()->band_pct, 0.5);
    // The schema 2 fixture ends at index 19, so the first widget added to it is the flags widget
    // at 20.
    EXPECT_EQ(got.document.scenes[0].widgets[20].kind, WidgetKind::Flags);

    // Schema 1: an lmu scene's relative tables have the iRating column off.
    got = upgrade(older_schema_tree(1));
    ASSERT_EQ(got.kind, Kind::Upgraded);
    // The schema 1 fixture strips the settings from its widgets, so this column's value is chosen
    // by the upgrade according to the scene's simulator.
    EXPECT_FALSE(got.document.scenes[3].widgets[6].settings.get_if<WidgetKind::Relative>()->columns.irating);
    // Index 10 is the first place after the ten widgets of schema 1, so this widget was added, and
    // added disabled.
    EXPECT_FALSE(got.document.scenes[3].widgets[10].enabled);
}

TEST(SceneMigrations, ContradictionsAndMarkersAreRefused) {
    struct Case {
        const char* what;
        std::uint64_t version;
        void (*change)(Json&);
    };
    // Each change is made to a tree that upgrades without it. Several give a document a part that
    // its declared schema did not have, which contradicts the version number and is refused
    // instead of being carried along.
    const Case cases[] = {
        {"referenceLine in 18", 18, [](Json& t) { t["scenes"][0]["widgets"].push_back(Json{{"kind", "referenceLine"}}); }},
        {"PIT_SERVICE_REQUESTS in 10", 10,
         [](Json& t) { t["scenes"][0]["widgets"][0]["settings"]["disabledCallouts"] = Json{{"PIT_SERVICE_REQUESTS", true}}; }},
        {"gapAlerts in 13", 13, [](Json& t) { t["scenes"][1]["widgets"][0]["settings"]["gapAlerts"] = Json::object(); }},
        {"text in 3", 3, [](Json& t) { t["scenes"][0]["text"] = Json::object(); }},
        {"text without weight in 4", 4, [](Json& t) { t["scenes"][0]["text"].erase("weight"); }},
        {"pedals in 6", 6, [](Json& t) { t["scenes"][0]["widgets"].push_back(Json{{"kind", "pedals"}}); }},
        {"disabled call-outs in 8", 8,
         [](Json& t) { t["scenes"][0]["widgets"][0]["settings"]["disabledCallouts"] = Json::object(); }},
        {"schema 2 with 19 widgets", 2, [](Json& t) { t["scenes"][0]["widgets"].erase(0); }},
        {"schema 2 with flags", 2, [](Json& t) { t["scenes"][0]["widgets"][19] = Json{{"kind", "flags"}}; }},
        {"schema 1 repeating a kind", 1, [](Json& t) { t["scenes"][0]["widgets"][9] = t["scenes"][0]["widgets"][8]; }},
        {"schema 1 with an eleventh kind", 1, [](Json& t) { t["scenes"][0]["widgets"][9]["kind"] = "inputs"; }},
        {"unknown widget kind", 12, [](Json& t) { t["scenes"][0]["widgets"][3]["kind"] = "radar"; }},
        {"placement off every display", 12, [](Json& t) { t["scenes"][0]["widgets"][3]["rect"]["x"] = 5.0; }},
    };
    for (const Case& c : cases) {
        Json tree = older_schema_tree(c.version);
        c.change(tree);
        expect_rejected(upgrade(tree), SceneRejectReason::Unusable, c.what);
    }
    // The same card declared one schema later upgrades.
    Json eleven = older_schema_tree(11);
    eleven["scenes"][0]["widgets"][0]["settings"]["disabledCallouts"] = Json{{"PIT_SERVICE_REQUESTS", true}};
    EXPECT_EQ(upgrade(eleven).kind, Kind::Upgraded);
}

TEST(SceneMigrations, CurrentAndNewerSchemas) {
    const Json current = document_tree(builtin_scenes());
    EXPECT_EQ(upgrade(current).kind, Kind::Current);

    Json retired = current;
    retired["scenes"][0]["widgets"][6]["settings"]["rowsEachSide"] = 3;
    auto cleaned = upgrade(retired);
    // Removing a retired key gives its own kind, so a caller can tell a text that needs rewriting
    // from one that is already current.
    EXPECT_EQ(cleaned.kind, Kind::CurrentCleaned);
    EXPECT_EQ(serialize_scene_document(cleaned.document), tree_text(current));

    Json newer = current;
    newer["schemaVersion"] = 20;
    newer["scenes"][2]["widgets"].push_back(Json{{"kind", "hologram"}, {"enabled", true}});
    auto reduced = upgrade(newer);
    ASSERT_EQ(reduced.kind, Kind::Newer);
    // The unknown widget is dropped and the version goes from 20 down to 19, which makes the text
    // equal to the current one. In schema 12 an unknown kind rejects the whole document.
    EXPECT_EQ(serialize_scene_document(reduced.document), tree_text(current));
    newer["scenes"][2]["futureField"] = 1;
    expect_rejected(upgrade(newer), SceneRejectReason::NewerUnreadable, "unknown scene key in a newer schema");
}

TEST(SceneMigrations, TextsThatAreNoUsableDocument) {
    const std::string current = tree_text(document_tree(builtin_scenes()));
    // The brackets balance, so this is well-formed JSON that is refused for its depth of 1000
    // alone.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += '[';
    for (int i = 0; i < 1000; ++i) deep += ']';
    std::string deep_inside = current;
    // Position 1 is just after the opening brace, so the deep value becomes the first member of an
    // otherwise valid document.
    deep_inside.insert(1, "\"x\":" + deep + ",");
    // NotJson also covers JSON that parses but has no schemaVersion that is a whole number of zero
    // or more. Zero itself passes that check and is then Unusable.
    const std::pair<std::string, SceneRejectReason> cases[] = {
        {"", SceneRejectReason::NotJson},
        {"{\"schemaVersion\":19", SceneRejectReason::NotJson},
        {current.substr(0, current.size() / 2), SceneRejectReason::NotJson},
        {deep, SceneRejectReason::NotJson},
        {deep_inside, SceneRejectReason::NotJson},
        {"[]", SceneRejectReason::NotJson},
        {R"({"schemaVersion":"19"})", SceneRejectReason::NotJson},
        {R"({"schemaVersion":-1})", SceneRejectReason::NotJson},
        {R"({"schemaVersion":18.5})", SceneRejectReason::NotJson},
        {R"({"revision":0})", SceneRejectReason::NotJson},
        {R"({"schemaVersion":0})", SceneRejectReason::Unusable},
        // A key given twice is a damaged file: never read with one of its values.
        {R"({"schemaVersion":19,"schemaVersion":19})", SceneRejectReason::Unusable},
        {"{\"revision\":5," + current.substr(1), SceneRejectReason::Unusable},
    };
    for (const auto& [text, reason] : cases) {
        // The text goes in as it stands, because passing through a tree would lose the repeated
        // keys and could not hold the cut-off texts.
        const auto outcome = upgrade_scene_text(text);
        EXPECT_EQ(outcome.kind, Kind::Rejected) << text.substr(0, 60);
        EXPECT_EQ(outcome.reason, reason) << text.substr(0, 60);
    }
}

}  // namespace
}  // namespace zv::readout
