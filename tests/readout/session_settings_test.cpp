/*
 * Checks how the settings of the session widgets are read from JSON, written back and judged.
 * from_value parses the text strictly and turns the value into settings or an error, refusal gives
 * that error's message, and text_of writes accepted settings out again. Reading and judging are
 * separate steps: validate_widget_settings runs on settings that have already been read and
 * answers with a number.
 */
#include "readout/scene/session_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// Messages are compared whole, so a change to a field's name, the order of the listed choices or
// the wording shows up here. Choices are matched by exact case: `m` is read and `M` is not.
TEST(SessionWidgetSettings, ReaderRefusals) {
    // When two fields are missing, as in the fourth case, the first in field order is named. The
    // last two cases use the array form, the kind first and then the fields by position; the kind
    // is not counted, so five values after it give length 5.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"sessionInfo","showTemps":true,"showPosition":true,"flagBannerSize":"M","clock24h":true})",
         "unknown variant `M`, expected one of `s`, `m`, `l`"},
        {R"({"kind":"sessionInfo","showTemps":true,"showPosition":true,"flagBannerSize":"medium","clock24h":true})",
         "unknown variant `medium`, expected one of `s`, `m`, `l`"},
        {R"({"kind":"sessionInfo","showTemps":true,"showPosition":true,"flagBannerSize":"m"})",
         "missing field `clock24h`"},
        {R"({"kind":"sessionInfo","flagBannerSize":"m","clock24h":true})", "missing field `showTemps`"},
        {R"({"kind":"sessionProgram","showManualItems":true,"compact":false,"autoAdvance":true})",
         "unknown field `autoAdvance`, expected `showManualItems` or `compact`"},
        {R"({"kind":"liveCompare","showPreviousLap":true,"chips":"sector","scaleS":1.0,"reference":"sessionBest"})",
         "unknown variant `sector`, expected one of `zones`, `sectors`, `both`"},
        {R"({"kind":"cornerDelta","displayS":2.0,"thresholdS":"0.03"})",
         R"(invalid type: string "0.03", expected f64)"},
        {R"(["cornerDelta",2.0])", "invalid length 1, expected struct CornerDeltaSettings with 2 elements"},
        {R"(["sessionInfo",true,true,"m",true,false])", "invalid length 5, expected 4 elements in sequence"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(from_value(text)), message) << text;
    // Kinds without settings of their own still refuse a stray field instead of ignoring it.
    for (const std::string_view kind : {"lapObjective", "stintCorners", "pitSummary", "flags"}) {
        EXPECT_EQ(refusal(from_value(R"({"kind":")" + std::string(kind) + R"(","compact":true})")),
                  "unknown field `compact`, there are no fields");
    }
}

TEST(SessionWidgetSettings, ValuesReadBackUnchangedAndTheCheckKeepsToItsSets) {
    // Each entry holds the text given, the text written and the number from the check. Fields may
    // come in any order but are written in a fixed one, a whole 2 becomes 2.0, and a choice given
    // as an object with a null, {"l":null}, is written as the plain "l".
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {R"({"kind":"liveCompare","showPreviousLap":false,"chips":"zones","scaleS":2,"reference":"historicalBest"})",
         R"({"kind":"liveCompare","showPreviousLap":false,"chips":"zones","scaleS":2.0,"reference":"historicalBest"})",
         2},
        {R"({"kind":"liveCompare","showPreviousLap":true,"chips":"both","scaleS":3.0,"reference":"objective"})",
         R"({"kind":"liveCompare","showPreviousLap":true,"chips":"both","scaleS":3.0,"reference":"objective"})", 0},
        {R"({"kind":"cornerDelta","thresholdS":0.05,"displayS":2.5})",
         R"({"kind":"cornerDelta","displayS":2.5,"thresholdS":0.05})", 0},
        {R"({"kind":"cornerDelta","thresholdS":0.01,"displayS":1.5})",
         R"({"kind":"cornerDelta","displayS":1.5,"thresholdS":0.01})", 2},
        {R"({"kind":"sessionInfo","clock24h":false,"flagBannerSize":{"l":null},"showPosition":false,"showTemps":true})",
         R"({"kind":"sessionInfo","showTemps":true,"showPosition":false,"flagBannerSize":"l","clock24h":false})", 2},
        {R"({"kind":"sessionProgram","compact":true,"showManualItems":false})",
         R"({"kind":"sessionProgram","showManualItems":false,"compact":true})", 2},
    };
    for (const auto& [given, written, code] : cases) {
        const auto s = from_value(given);
        ASSERT_TRUE(s) << given << ": " << refusal(s);
        EXPECT_EQ(text_of(*s), written);
        // Compares the settings themselves after a second reading, where the line above compares
        // only their text.
        EXPECT_EQ(round_trip(*s), *s);
        EXPECT_EQ(validate_widget_settings(*s), code) << given;
    }
}

}  // namespace
}  // namespace zv::readout
