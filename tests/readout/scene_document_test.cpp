// The scene document's JSON forms: the key order of the writer, the refusals
// of the reader, and the layout comparison.

#include "readout/scene/scene_document.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "readout/scene/scene_validation.hpp"
#include "scene_fixtures.hpp"

namespace zv::readout {
namespace {

using core::Json;
using scene_fixtures::document_tree;

// Checks the scene document's JSON against exact text and by damaging one part of a valid tree at
// a time. The tests start from the built-in scenes, turn them into text with
// serialize_scene_document or into a tree with document_tree, and go back through
// read_scene_document. Its result holds either a document or an error with a message, which
// document_refusal folds into one string, with "read" standing for success. Reading and validating
// are separate steps, so a document may read well and still be refused by validate_scene_document.
std::string document_refusal(const Json& tree) {
    auto read = read_scene_document(tree);
    return read ? std::string("read") : read.error().message;
}

TEST(SceneDocument, WritingAndReadingBackGivesTheSameBytes) {
    SceneSettings document = builtin_scenes();
    document.revision = 41;
    document.enabled = true;
    // The negative x sends a signed value through the round trip: with width 1920, this viewport
    // spans -1920 to 0.
    document.scenes[1].viewport = Viewport{.monitor_id = "DISPLAY2", .x = -1920, .y = 0, .width = 1920,
                                           .height = 1080, .scale_factor = 1.25};
    // The tab and the quotes have to be escaped in JSON, while the last character is two bytes of
    // UTF-8, so both kinds must come back unchanged.
    document.scenes[1].description = "Tab\there, \"quoted\" and \xC3\xA9";
    document.scenes[2].text = SceneText{.scale_pct = 150, .theme = SceneTheme::Apex, .typeface = SceneLook::Cockpit,
                                        .compact = true};
    document.scenes[2].updated_at_ms = 1'700'000'000'123;
    // With the name key cleared, the round trip also covers an absent optional value, which is
    // written as null.
    document.scenes[3].name_key.reset();
    const std::string text = serialize_scene_document(document);
    auto read = read_scene_document(*core::parse_strict(text));
    ASSERT_TRUE(read) << read.error().message;
    // Comparing bytes also holds key order and number formatting to the same result, which
    // comparing parsed values alone would not show.
    EXPECT_EQ(serialize_scene_document(*read), text);
    ASSERT_EQ(read->scenes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(scenes_equal(read->scenes[i], document.scenes[i])) << i;

    // Keys in declared order, floats with a fraction, absent values as null.
    EXPECT_TRUE(text.starts_with(R"({"schemaVersion":19,"revision":41,"enabled":true,"scenes":[{"id":"iracing-practice","name":"Practice","nameKey":"overlays.scenes.practice","sim":"iracing","revision":0,"assignedSessionKinds":["practice"],"viewport":null,"widgets":[{"kind":"engineerCard","enabled":false,"rect":{"x":0.36,"y":0.2,"width":0.28,"height":0.1},"size":"m","opacity":0.62,"settings":{"kind":"engineerCard")"))
        << text.substr(0, 600);
    EXPECT_NE(text.find(R"("viewport":{"monitorId":"DISPLAY2","x":-1920,"y":0,"width":1920,"height":1080,"scaleFactor":1.25})"),
              std::string::npos);
    // The brace right after the time shows that updatedAtMs closes the scene object, so a key
    // added after it breaks this search.
    EXPECT_NE(text.find(R"("text":{"scalePct":150,"theme":"apex","typeface":"cockpit","compact":true},"description":"","updatedAtMs":1700000000123})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("kind":"pedals","enabled":false,"rect":{"x":0.545,"y":0.41,"width":0.035,"height":0.1},"size":"m","opacity":0.9,)"),
              std::string::npos);
}

TEST(SceneDocument, AbsentNameKeyAndViewportReadAndAreWrittenAsNull) {
    Json tree = document_tree(builtin_scenes());
    // The keys are removed from the tree, not set to null, because the writer itself produces null
    // and a plain round trip would never show the reader a missing key.
    tree["scenes"][0].erase("nameKey");
    tree["scenes"][0].erase("viewport");
    auto read = read_scene_document(tree);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->scenes[0].name_key);
    EXPECT_NE(serialize_scene_document(*read).find(R"("nameKey":null,"sim":"iracing")"), std::string::npos);
}

TEST(SceneDocument, ReadingRefusesWithTheMessages) {
    const Json base = document_tree(builtin_scenes());
    // A null message means that the refusal is required but its wording is left open. The changes
    // are plain function pointers, so the lambdas cannot capture anything and work on the tree
    // they are given.
    struct Case {
        const char* what;
        void (*change)(Json&);
        const char* message;
    };
    const Case cases[] = {
        {"fifth document key", [](Json& t) { t["extra"] = 1; },
         "unknown field `extra`, expected one of `schemaVersion`, `revision`, `enabled`, `scenes`"},
        {"no description", [](Json& t) { t["scenes"][0].erase("description"); }, "missing field `description`"},
        {"no updatedAtMs", [](Json& t) { t["scenes"][0].erase("updatedAtMs"); }, "missing field `updatedAtMs`"},
        {"revision 3.0", [](Json& t) { t["revision"] = 3.0; }, nullptr},
        {"revision -1", [](Json& t) { t["revision"] = -1; }, nullptr},
        {"scalePct 65536", [](Json& t) { t["scenes"][0]["text"]["scalePct"] = 65536; }, nullptr},
        {"size xl", [](Json& t) { t["scenes"][0]["widgets"][0]["size"] = "xl"; },
         "unknown variant `xl`, expected one of `s`, `m`, `l`"},
        {"sim", [](Json& t) { t["scenes"][0]["sim"] = "rf2"; }, "unknown variant `rf2`, expected `iracing` or `lmu`"},
        {"short scene array", [](Json& t) { t["scenes"][0] = Json::array({"a", "b"}); },
         "invalid length 2, expected struct Scene with 11 elements"},
        {"short rect array", [](Json& t) { t["scenes"][0]["widgets"][0]["rect"] = Json::array({0.1}); },
         "invalid length 1, expected struct NormalizedRect with 4 elements"},
        {"widget key", [](Json& t) { t["scenes"][0]["widgets"][0]["z"] = 1; },
         "unknown field `z`, expected one of `kind`, `enabled`, `rect`, `size`, `opacity`, `settings`"},
        {"widget kind", [](Json& t) { t["scenes"][0]["widgets"][0]["kind"] = "radar"; }, nullptr},
        {"text enum from an empty object", [](Json& t) { t["scenes"][0]["text"]["theme"] = Json{{"apex", Json::object()}}; },
         nullptr},
        {"viewport width", [](Json& t) {
             t["scenes"][0]["viewport"] = Json{{"monitorId", "m"}, {"x", 0}, {"y", 0}, {"width", -1}, {"height", 1},
                                               {"scaleFactor", 1}};
         }, nullptr},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy, so a refusal comes from that one change and not from an
        // earlier case.
        Json tree = base;
        c.change(tree);
        const std::string got = document_refusal(tree);
        EXPECT_NE(got, "read") << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(got, c.message) << c.what;
        }
    }

    Json fine = base;
    fine["revision"] = 3;
    fine["scenes"][0]["text"]["scalePct"] = 70;  // read; validation refuses it
    // An enum may be given as an object with the variant as its key and null as its value. The
    // table above shows the same key with an empty object being refused.
    fine["scenes"][0]["text"]["theme"] = Json{{"apex", nullptr}};
    auto read = read_scene_document(fine);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->revision, 3u);
    EXPECT_EQ(read->scenes[0].text.theme, SceneTheme::Apex);
    // 70 fits the field's type, so it reads, whereas 65536 in the table is refused while reading,
    // one past the largest 16-bit value.
    EXPECT_EQ(validate_scene_document(*read), SceneValidationStatus::Invalid);
}

TEST(SceneDocument, ActionWidgetsAcceptTheBufferedForms) {
    Json widget = widget_to_value(default_scene_widgets(SimulatorKind::iracing, SceneSessionKind::Race)[18]);
    // Only the form of the kind changes here, from the string the writer gives to an object whose
    // one key is the variant name.
    widget["kind"] = Json{{"pace", Json::object()}};
    EXPECT_FALSE(read_widget(widget));
    // The same tree is accepted once the second argument is true, so the caller chooses whether
    // this form is allowed.
    auto buffered = read_widget(widget, true);
    ASSERT_TRUE(buffered) << buffered.error().message;
    EXPECT_EQ(buffered->kind, WidgetKind::Pace);
}

TEST(SceneDocument, LayoutComparisonIgnoresOrderAndNeverMatchesNaN) {
    const auto layout = default_scene_widgets(SimulatorKind::lmu, SceneSessionKind::Qualify);
    auto shuffled = layout;
    std::reverse(shuffled.begin(), shuffled.end());
    EXPECT_TRUE(widget_layout_equal(shuffled, layout));
    EXPECT_TRUE(widget_layout_equal({}, {}));
    // Dropping the last widget leaves 23 of 24 that all match, so this fails if the comparison
    // looks only for the widgets of the shorter list.
    EXPECT_FALSE(widget_layout_equal({layout.begin(), layout.end() - 1}, layout));
    EXPECT_FALSE(widget_layout_equal(layout, default_scene_widgets(SimulatorKind::lmu, SceneSessionKind::Race)));
    EXPECT_FALSE(widget_layout_equal(layout, default_scene_widgets(SimulatorKind::iracing, SceneSessionKind::Qualify)))
        << "the iRating column differs";
    auto nan = layout;
    // NaN is unequal to itself, so one such opacity makes a layout differ even from itself.
    nan[3].opacity = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(widget_layout_equal(nan, nan));
    SceneSettings holding_nan;
    holding_nan.scenes.emplace_back().widgets = nan;
    // JSON has no NaN, so the writer puts null in its place; writing does not validate the
    // document first.
    EXPECT_NE(serialize_scene_document(holding_nan).find(R"("opacity":null)"), std::string::npos);
}

}  // namespace
}  // namespace zv::readout
