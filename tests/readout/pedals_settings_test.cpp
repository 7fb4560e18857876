/*
 * Exercises the settings of the Inputs and Pedals widgets in two stages: the reader, which turns
 * JSON into settings or refuses with a message, and the check that then judges the values it read.
 * Most cases take a widget's default JSON, replace or drop one key, and compare the exact refusal
 * text or the number the check returns. A value may pass the first stage and fail the second, so
 * the tests keep type and shape errors apart from values that are merely not offered. Settings
 * that were read must also survive being written and read again unchanged.
 */
#include "readout/scene/pedals_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

TEST(InputsSettings, EveryKeyIsRequired) {
    for (const std::string_view key : {"windowS", "showClutch", "showSteering", "showValues", "absMarker",
                                       "lineThickness", "overlayReference", "brakeSource", "throttleSource"}) {
        // An empty replacement makes default_with leave the key out, as the expected message
        // shows. No key falls back to a default.
        EXPECT_EQ(refusal(from_value(default_with(WidgetKind::Inputs, key, ""))),
                  "missing field `" + std::string(key) + "`");
    }
}

TEST(PedalsSettings, ReaderRefusals) {
    // The numeric rows sit just past the type: 256 is one above the u8 maximum and -129 one below
    // the i8 minimum. Smaller numbers that are not offered get past the reader and are left to the
    // check.
    const std::vector<std::tuple<WidgetKind, std::string, std::string, std::string>> cases = {
        {WidgetKind::Inputs, "brakeSource", R"("Raw")", "unknown variant `Raw`, expected `raw` or `filtered`"},
        {WidgetKind::Inputs, "brakeSource", R"({"filtered":1})", "invalid type: integer `1`, expected unit variant"},
        {WidgetKind::Inputs, "brakeSource", "1", "invalid type: integer `1`, expected string or map"},
        {WidgetKind::Inputs, "windowS", "256", "invalid value: integer `256`, expected u8"},
        {WidgetKind::Inputs, "windowS", "8.5", "invalid type: floating point `8.5`, expected u8"},
        {WidgetKind::Pedals, "order", R"(["ffb","clutch","brake"])", "invalid length 3, expected an array of length 4"},
        {WidgetKind::Pedals, "order", R"(["ffb","clutch","brake","throttle","ffb"])",
         "invalid length 5, expected 4 elements in sequence"},
        {WidgetKind::Pedals, "order", R"("ffb")", R"(invalid type: string "ffb", expected an array of length 4)"},
        {WidgetKind::Pedals, "offsetPx", "-129", "invalid value: integer `-129`, expected i8"},
        {WidgetKind::Pedals, "font", R"({"face":"consolas","sizePx":13,"weight":"bold","autoOffset":true})",
         "missing field `offsetPx`"},
        {WidgetKind::Pedals, "weight", R"("heavy")",
         "unknown variant `heavy`, expected one of `thin`, `extraLight`, `light`, `normal`, `medium`, `semiBold`, "
         "`bold`, `extraBold`, `black`"},
        {WidgetKind::Pedals, "color", "7", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& [kind, key, value, message] : cases) {
        EXPECT_EQ(refusal(from_value(default_with(kind, key, value))), message) << key << " " << value;
    }
    std::string fifth = text_of(default_widget_settings(WidgetKind::Pedals));
    // Searching for the object's opening avoids the "ffb" string in the order list. The 6
    // characters replaced are the key and its colon, so the fifth entry lands in front of an
    // intact ffb.
    fifth.replace(fifth.find(R"("ffb":{"show")"), 6, R"("tc":{},"ffb":)");
    EXPECT_EQ(refusal(from_value(fifth)),
              "unknown field `tc`, expected one of `throttle`, `brake`, `clutch`, `ffb`");
    std::string filtered = text_of(default_widget_settings(WidgetKind::Pedals));
    // Renames the key and changes its value, so barWidth is missing as well; the unknown name is
    // what gets reported.
    filtered.replace(filtered.find(R"("barWidth":15)"), 13, R"("barWidthUnfiltered":7)");
    // The first 36 characters end after the comma, which leaves the list of expected names out of
    // the comparison.
    EXPECT_EQ(refusal(from_value(filtered)).substr(0, 36), "unknown field `barWidthUnfiltered`, ");
}

TEST(PedalsSettings, ValuesOutsideTheOfferedSetsReadButFailTheCheck) {
    // Returns the check's result as a number, or -1 when the reader refused, so a refusal cannot
    // pass for any expected code.
    const auto code = [](WidgetKind kind, std::string_view key, std::string_view value) {
        const auto s = from_value(default_with(kind, key, value));
        EXPECT_TRUE(s) << key << ": " << refusal(s);
        if (s) {
            // Reading must not clamp or tidy a value, even one that the check goes on to reject.
            EXPECT_EQ(round_trip(*s), *s);
        }
        return s ? static_cast<int>(validate_widget_settings(*s)) : -1;
    };
    EXPECT_EQ(code(WidgetKind::Inputs, "windowS", "7"), 0);
    EXPECT_EQ(code(WidgetKind::Inputs, "windowS", "15"), 2);
    EXPECT_EQ(code(WidgetKind::Inputs, "lineThickness", "4"), 0);
    EXPECT_EQ(code(WidgetKind::Inputs, "brakeSource", R"({"filtered":{}})"), 2);
    // Four entries satisfy the length rule, but ffb appears twice and clutch is missing. This gets
    // 1, where the values that are not offered get 0.
    EXPECT_EQ(code(WidgetKind::Pedals, "order", R"(["ffb","ffb","brake","throttle"])"), 1);
    EXPECT_EQ(code(WidgetKind::Pedals, "offsetPx", "-5"), 2);
    // -21 fits an i8 and is read without complaint; the check is what turns it away, while -5
    // passes.
    EXPECT_EQ(code(WidgetKind::Pedals, "offsetPx", "-21"), 0);
    EXPECT_EQ(code(WidgetKind::Pedals, "barLength", "401"), 0);
    EXPECT_EQ(code(WidgetKind::Pedals, "background", R"("#abc")"), 0);
    EXPECT_EQ(code(WidgetKind::Pedals, "background", R"("grey")"), 0);
    EXPECT_EQ(code(WidgetKind::Pedals, "background", R"("#0a0b0c0d")"), 2);

    const auto negative = from_value(default_with(WidgetKind::Pedals, "offsetPx", "-5"));
    ASSERT_TRUE(negative);
    EXPECT_NE(text_of(*negative).find(R"("offsetPx":-5})"), std::string::npos);
    // Lower-case hex digits must be written back as they were read, not converted to capitals.
    const auto lower = from_value(default_with(WidgetKind::Pedals, "background", R"("#0a0b0c0d")"));
    ASSERT_TRUE(lower);
    EXPECT_NE(text_of(*lower).find(R"("background":"#0a0b0c0d")"), std::string::npos);
}

}  // namespace
}  // namespace zv::readout
