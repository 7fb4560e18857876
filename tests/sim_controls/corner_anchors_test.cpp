// Reading the anchors of a corner-name import.

#include "sim_controls/corner_anchors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::sim_controls {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A text that fails
// to parse is recorded as a failure and the caller gets a default Json, so nothing dereferences an
// empty result.
core::Json anchors_json(const std::string& text) {
    auto value = core::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : core::Json();
}

TEST(ImportedAnchorRead, FractionsReadUnchangedAndTheListMayBeEmpty) {
    // An anchor may be an object with its keys in either order or an array of label and fraction.
    // Nothing is clamped to the range 0 to 1: 1.5 and -3 come back as given, the integer 1 reads
    // as 1.0, and an empty label is kept.
    const auto anchors = read_imported_anchors(anchors_json(
        R"([{"label":"T1","entryFraction":1},{"entryFraction":1.5,"label":""},["Hairpin",-3]])"));
    ASSERT_TRUE(anchors) << anchors.error().message;
    EXPECT_EQ(*anchors, (std::vector<ImportedAnchor>{{"T1", 1.0}, {"", 1.5}, {"Hairpin", -3.0}}));
    const auto none = read_imported_anchors(anchors_json("[]"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ImportedAnchorRead, RefusesOtherShapes) {
    // One bad entry refuses the whole list: the last row starts with a good anchor and still gives
    // no result. Arrays must hold exactly two elements, and too short and too long ones are
    // reported with different messages.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {R"({"label":"T1","entryFraction":0.1})", "invalid type: map, expected a sequence"},
        {R"([{"label":"T1","entryFraction":0.1,"id":"a"}])", "unknown field `id`, expected `label` or `entryFraction`"},
        {R"([{"label":"T1"}])", "missing field `entryFraction`"},
        {R"([{"label":"T1","entryFraction":"0.1"}])", "invalid type: string \"0.1\", expected f64"},
        {R"([{"label":1,"entryFraction":0.1}])", "invalid type: integer `1`, expected a string"},
        {R"([["T1"]])", "invalid length 1, expected struct ImportedAnchor with 2 elements"},
        {R"([["T1",0.1,0]])", "invalid length 3, expected 2 elements in sequence"},
        {R"([{"label":"T1","entryFraction":0.1},"T2"])", "invalid type: string \"T2\", expected struct ImportedAnchor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto anchors = read_imported_anchors(anchors_json(c.text));
        ASSERT_FALSE(anchors);
        EXPECT_EQ(anchors.error().message, c.message);
    }
}

}  // namespace
}  // namespace zv::sim_controls
