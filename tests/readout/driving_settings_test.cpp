/*
 * Pins how the settings of the delta bar, braking cue, reference line and track map are read from
 * JSON, written back and checked. Text goes through a reader, which gives either settings or an
 * exact refusal message; settings that were read are then written again or handed to the settings
 * check. Reading and checking are separate steps: a value of the right type can be read and still
 * be graded down. The check answers 2 for settings it accepts in full, 1 for a bad list of manual
 * zones and 0 for other values it does not offer.
 */
#include "readout/scene/driving_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// Both arguments are pasted in as raw JSON, so a case can pass an object, an array or a quoted
// string as zones. Members stand in the order the writer uses, which lets the same helper build
// the input and the expected output.
std::string cue_with_zones(std::string_view zones, std::string_view lookahead = "150") {
    return R"({"kind":"brakingCue","lookaheadM":)" + std::string(lookahead) +
           R"(,"onsetBandM":5,"showPeak":true,"showRelease":true,"showMinSpeed":true,"zones":)" + std::string(zones) +
           R"(,"audioTick":false})";
}

// The value is raw JSON too: a string has to bring its own quotes.
std::string reference_line_with(std::string_view key, std::string_view value) {
    return default_with(WidgetKind::ReferenceLine, key, value);
}

TEST(DeltaBarSettings, AnIntegerScaleReadsAsAFloatAndEveryFieldIsRequired) {
    // scaleS is given as the integer 1 and comes back as 1.0, so the text that is written need not
    // equal the text that was read.
    const auto s = from_value(R"({"kind":"deltaBar","scaleS":1,"decimals":2,"reference":"stintBest",)"
                              R"("showPredictedLap":false,"freezeS":6})");
    ASSERT_TRUE(s) << refusal(s);
    EXPECT_EQ(text_of(*s), R"({"kind":"deltaBar","scaleS":1.0,"decimals":2,"reference":"stintBest",)"
                           R"("showPredictedLap":false,"freezeS":6})");
    EXPECT_EQ(validate_widget_settings(*s), 2);
    // With every field absent, the message names the first in declared order.
    EXPECT_EQ(refusal(from_value(R"({"kind":"deltaBar"})")), "missing field `scaleS`");
}

TEST(DrivingAidSettings, ReaderRefusals) {
    // Ends right after the decimals key, so each case supplies the value and closes the object.
    // 2.0 is refused although it is a whole number, and 256 is one more than a u8 holds.
    const std::string delta = R"({"kind":"deltaBar","scaleS":1.0,"reference":"sessionBest","showPredictedLap":true,)"
                              R"("freezeS":4,"decimals":)";
    // Messages are compared whole, wording included. The zone cases cover both forms of a
    // selection: an object with a mode, and an array whose first element is the mode and whose
    // rest are its contents. Hence ["all",[1]] has one element too many, ["manual"] one too few,
    // and [] no mode at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {delta + "2.0}", "invalid type: floating point `2.0`, expected u8"},
        {delta + "256}", "invalid value: integer `256`, expected u8"},
        {delta + "2,\"scale\":1}",
         "unknown field `scale`, expected one of `scaleS`, `decimals`, `reference`, `showPredictedLap`, `freezeS`"},
        {cue_with_zones(R"({"mode":"all"})", "65536"), "invalid value: integer `65536`, expected u16"},
        {cue_with_zones(R"({"mode":"manual"})"), "missing field `zones`"},
        {cue_with_zones(R"({"mode":"manual","zones":[1],"x":2})"), "unknown field `x`, expected `zones`"},
        {cue_with_zones(R"({"zones":[1]})"), "missing field `mode`"},
        {cue_with_zones(R"({"mode":"Manual"})"), "unknown variant `Manual`, expected one of `all`, `worstThree`, `manual`"},
        {cue_with_zones(R"({"mode":3})"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {cue_with_zones(R"("all")"), R"(invalid type: string "all", expected internally tagged enum ZoneSelection)"},
        {cue_with_zones(R"([])"), "missing field `mode`"},
        {cue_with_zones(R"(["all",[1]])"), "invalid length 1, expected 0 elements in sequence"},
        {cue_with_zones(R"(["manual"])"), "invalid length 0, expected struct variant ZoneSelection::Manual with 1 element"},
        {cue_with_zones(R"(["manual",[1],[2]])"), "invalid length 2, expected 1 element in sequence"},
        {cue_with_zones(R"({"mode":"manual","zones":[-1]})"), "invalid value: integer `-1`, expected u32"},
        {reference_line_with("reference", R"("sessionBest")"),
         "unknown variant `sessionBest`, expected `historicalBest`"},
        {reference_line_with("style", R"("Gates")"), "unknown variant `Gates`, expected one of `gates`, `ribbon`, `focus`"},
        {reference_line_with("points", "[true,false,false]"),
         "invalid length 3, expected struct ReferenceLinePoints with 4 elements"},
        {reference_line_with("zoom", R"({"mode":"speed"})"), "missing field `level`"},
        {reference_line_with("zoom", R"(["speed"])"), "invalid length 1, expected struct ReferenceLineZoom with 2 elements"},
        {R"({"kind":"trackMap","rotationDeg":0.0,"classColours":true,"showBrakingZones":false})", "missing field `zoom`"},
        {R"({"kind":"trackMap","rotationDeg":"0","classColours":true,"showBrakingZones":false,"zoom":1})",
         R"(invalid type: string "0", expected f64)"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(from_value(text)), message) << text;
}

TEST(DrivingAidSettings, ZoneSelectionsReadFromEveryFormAndWriteOnlyWhatTheyHold) {
    // A mode may be a name or an index from 0 to 2, so 2 gives manual and [1] gives worstThree.
    // Zones next to a mode that has none are dropped, not refused, and the mode need not come
    // first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"mode":"worstThree","zones":[7]})", R"({"mode":"worstThree"})"},
        {R"({"zones":[1,2],"mode":"all"})", R"({"mode":"all"})"},
        {R"({"mode":2,"zones":[4]})", R"({"mode":"manual","zones":[4]})"},
        {R"(["manual",[5,6]])", R"({"mode":"manual","zones":[5,6]})"},
        {R"([1])", R"({"mode":"worstThree"})"},
        {R"({"mode":"manual","zones":[]})", R"({"mode":"manual","zones":[]})"},
    };
    for (const auto& [given, written] : cases) {
        const auto s = from_value(cue_with_zones(given));
        ASSERT_TRUE(s) << given << ": " << refusal(s);
        // The written form is always the object with a named mode, whichever form was read.
        EXPECT_EQ(text_of(*s), cue_with_zones(written)) << given;
        EXPECT_EQ(round_trip(*s), *s);
    }
}

TEST(DrivingAidSettings, TheSettingsCheckUsesTheTablesSets) {
    // Returns -1 for text that cannot be read, a value no case expects, so a reading failure is
    // not mistaken for a grade of 0.
    const auto code = [](const std::string& text) {
        const auto s = from_value(text);
        EXPECT_TRUE(s) << text << ": " << refusal(s);
        return s ? static_cast<int>(validate_widget_settings(*s)) : -1;
    };
    const std::string delta = R"({"kind":"deltaBar","decimals":2,"reference":"objective","showPredictedLap":true,)"
                              R"("freezeS":4,"scaleS":)";
    const std::string map = R"({"kind":"trackMap","classColours":true,"showBrakingZones":true,"zoom":)";
    std::string many;
    // Builds "1,2,...,33": distinct zones that are each in range, so only the length of the list
    // can be at fault.
    for (int i = 1; i <= 33; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
    // Zone numbers 1 and 48 pass while 0 and 49 do not, repeats are refused, and order is free.
    // The pair [3,3] gives 1 with a lookahead of 150 but 0 with 200: the worse grade wins when
    // both faults are present. An angle of -180 is still allowed and -180.5 is not.
    const std::vector<std::pair<std::string, int>> cases = {
        {delta + "1.5}", 0},
        {delta + "0.5}", 2},
        {map + R"(4,"rotationDeg":-180})", 2},
        {map + R"(4,"rotationDeg":-180.5})", 0},
        {map + R"(0.99,"rotationDeg":0})", 0},
        {cue_with_zones(R"({"mode":"all"})", "200"), 0},
        {cue_with_zones(R"({"mode":"manual","zones":[]})"), 1},
        {cue_with_zones(R"({"mode":"manual","zones":[)" + many + "]}"), 1},
        {cue_with_zones(R"({"mode":"manual","zones":[0]})"), 1},
        {cue_with_zones(R"({"mode":"manual","zones":[49]})"), 1},
        {cue_with_zones(R"({"mode":"manual","zones":[3,3]})"), 1},
        {cue_with_zones(R"({"mode":"manual","zones":[48,1,20]})"), 2},
        {cue_with_zones(R"({"mode":"manual","zones":[3,3]})", "200"), 0},
        {reference_line_with("cardOpacity", "60"), 0},
        {reference_line_with("cardOpacity", "62"), 2},
        {reference_line_with("tilt", "35"), 2},
        {reference_line_with("tilt", "30"), 0},
        {reference_line_with("style", R"({"ribbon":null})"), 2},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(code(text), expected) << text;
}

TEST(DrivingAidSettings, NestedRecordsReadFromArraysAndTheReferenceLineFromAScenesAction) {
    // Array elements are taken by position, in the order of the record's fields; these four equal
    // the defaults, so the whole settings value does too.
    const auto points = from_value(reference_line_with("points", "[true,false,false,true]"));
    ASSERT_TRUE(points) << refusal(points);
    EXPECT_EQ(*points, default_widget_settings(WidgetKind::ReferenceLine));
    // An enum may also be written as an object with the variant as its key. This reader takes {}
    // as the empty contents, where the case above used null with the other reader.
    const auto ribbon = from_action(reference_line_with("style", R"({"ribbon":{}})"));
    ASSERT_TRUE(ribbon) << refusal(ribbon);
    EXPECT_EQ(ribbon->get_if<WidgetKind::ReferenceLine>()->style, ReferenceLineStyle::Ribbon);
}

}  // namespace
}  // namespace zv::readout
