/*
 * Takes the default trailing settings as JSON, edits one place and reads the result again, to pin
 * what the reader accepts, how it words refusals and which code the settings check gives. The
 * nested pedals member gets its own test, because it may be absent and is left out on writing when
 * it equals the detached default. Reading and checking are separate stages: a value can read well
 * and still be refused by the check.
 */
#include "readout/scene/trailing_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// Each call parses the default's text anew, so a test can change its copy without touching
// another's.
core::Json trailing_value() { return json(text_of(default_widget_settings(WidgetKind::Trailing))); }

// Dereferences the lookup without a check, so the settings must be of the Trailing kind.
TrailingSettings trailing_of(const WidgetSettings& s) { return *s.get_if<WidgetKind::Trailing>(); }

TEST(TrailingSettings, AnAbsentPedalsMemberMeansDetachedFullPedalsAndIsLeftOutAgain) {
    core::Json v = trailing_value();
    v.erase("pedals");
    const auto s = deserialize_widget_settings_value(v);
    ASSERT_TRUE(s) << refusal(s);
    EXPECT_FALSE(trailing_of(*s).pedals.attached);
    EXPECT_EQ(trailing_of(*s).pedals.settings, default_pedals_settings());
    EXPECT_EQ(text_of(*s).find("pedals"), std::string::npos);
    EXPECT_EQ(round_trip(*s), *s);

    // Given as detached with exactly the full default, it is left out too.
    v["pedals"] = json(R"({"attached":false,"settings":)" +
                       text_of(default_widget_settings(WidgetKind::Pedals)).replace(1, 16, "") + "}");
    // The nested settings carry no kind, so the 16 characters after the opening brace,
    // `"kind":"pedals",`, were cut from the pedals default before it was placed in this value.
    const auto given = deserialize_widget_settings_value(v);
    ASSERT_TRUE(given) << refusal(given);
    EXPECT_EQ(*given, *s);
    EXPECT_EQ(text_of(*given).find("pedals"), std::string::npos);

    // One colour differing only in case keeps it.
    v["pedals"]["settings"]["bars"]["throttle"]["color"] = "#77ff00";
    // Colours are compared as text, so another letter case no longer equals the default. Leaving
    // the member out would then lose the given spelling on the next read.
    const auto changed = deserialize_widget_settings_value(v);
    ASSERT_TRUE(changed) << refusal(changed);
    EXPECT_NE(text_of(*changed).find(R"("pedals":{"attached":false,)"), std::string::npos);
    EXPECT_EQ(round_trip(*changed), *changed);

    // Only a wholly absent member falls back to the default. A null is refused, and so is an
    // object without its settings.
    v["pedals"] = nullptr;
    EXPECT_EQ(refusal(deserialize_widget_settings_value(v)), "invalid type: null, expected struct TrailingPedals");
    v["pedals"] = json(R"({"attached":true})");
    EXPECT_EQ(refusal(deserialize_widget_settings_value(v)), "missing field `settings`");
}

TEST(TrailingSettings, TheArrayFormMayLeaveOffOnlyThePedals) {
    core::Json array = core::Json::array({"trailing"});
    const core::Json v = trailing_value();
    // Members are pushed in the order the writer gave them, because the array form knows them by
    // position alone. Kind is already the first element and pedals is the one left off.
    for (const auto& [key, member] : v.items()) {
        if (key != "kind" && key != "pedals") array.push_back(member);
    }
    const auto s = deserialize_widget_settings_value(array);
    ASSERT_TRUE(s) << refusal(s);
    EXPECT_FALSE(trailing_of(*s).pedals.attached);
    // The 13 members pushed become 12. The message still says 14 because it counts pedals,
    // although that one may be left off.
    array.erase(array.size() - 1);
    EXPECT_EQ(refusal(deserialize_widget_settings_value(array)),
              "invalid length 12, expected struct TrailingSettings with 14 elements");
}

TEST(TrailingSettings, ReaderRefusals) {
    // Puts one value at a JSON pointer in a fresh default and returns the reader's refusal, so
    // edits do not add up between calls.
    const auto with = [](std::string_view pointer, core::Json value) {
        core::Json v = trailing_value();
        v[core::Json::json_pointer(std::string(pointer))] = std::move(value);
        return refusal(deserialize_widget_settings_value(v));
    };
    core::Json ten = trailing_value()["order"];
    ten.erase(ten.size() - 1);
    core::Json four = trailing_value()["referenceLines"];
    four.erase(four.size() - 1);
    core::Json six = trailing_value()["referenceLines"];
    six.push_back(six[0]);
    EXPECT_EQ(with("/order", ten), "invalid length 10, expected an array of length 11");
    EXPECT_EQ(with("/referenceLines", four), "invalid length 4, expected an array of length 5");
    EXPECT_EQ(with("/referenceLines", six), "invalid length 6, expected 5 elements in sequence");
    // Trace lines and reference lines have different style sets: `dotted` belongs to the first
    // only, `dashed` to the second only.
    EXPECT_EQ(with("/lines/brake/style", "dashed"), "unknown variant `dashed`, expected `solid` or `dotted`");
    EXPECT_EQ(with("/referenceLines/0/style", "dotted"), "unknown variant `dotted`, expected `solid` or `dashed`");
    core::Json slip = trailing_value()["lines"]["wheelSlip"];
    // Although `thresholdPct` is now missing, the unknown field is what gets reported.
    slip.erase("thresholdPct");
    slip["maxDegrees"] = 5;
    EXPECT_EQ(with("/lines/wheelSlip", slip),
              "unknown field `maxDegrees`, expected one of `show`, `thresholdPct`, `color`, `width`, `style`");
    core::Json speed = trailing_value()["lines"]["speed"];
    speed["inverted"] = true;
    EXPECT_EQ(with("/lines/speed", speed),
              "unknown field `inverted`, expected one of `show`, `color`, `width`, `style`");
    core::Json raw = trailing_value()["lines"]["throttle"];
    raw["raw"] = true;
    EXPECT_EQ(with("/lines/throttle", raw).substr(0, 21), "unknown field `raw`, ");
    // One above the largest 16-bit value, 65535, so the reader refuses it before any settings
    // check.
    EXPECT_EQ(with("/timeScalePct", 65536), "invalid value: integer `65536`, expected u16");
}

TEST(TrailingSettings, TheSettingsCheck) {
    // Returns the check's code for one edited member. If the value does not even read, the answer
    // is -1, which matches no expected code.
    const auto code = [](std::string_view pointer, core::Json value) {
        core::Json v = trailing_value();
        v[core::Json::json_pointer(std::string(pointer))] = std::move(value);
        const auto s = deserialize_widget_settings_value(v);
        EXPECT_TRUE(s) << pointer << ": " << refusal(s);
        return s ? static_cast<int>(validate_widget_settings(*s)) : -1;
    };
    EXPECT_EQ(code("/timeScalePct", 110), 0);
    EXPECT_EQ(code("/timeScalePct", 250), 0);
    EXPECT_EQ(code("/timeScalePct", 25), 2);
    // 200 is refused although 110 and 250 both pass, so the check is not a plain range between
    // limits.
    EXPECT_EQ(code("/timeScalePct", 200), 2);
    EXPECT_EQ(code("/order/3", "brake"), 1);  // brake twice, throttle missing
    EXPECT_EQ(code("/referenceLines/0/width", 0), 2);
    // A zero width passes for a trace line, while the same width on a reference line gives 2.
    EXPECT_EQ(code("/lines/brake/width", 0), 0);
    EXPECT_EQ(code("/backgroundColor", "#222222CC"), 2);
    EXPECT_EQ(code("/backgroundColor", "222222CC"), 0);
    EXPECT_EQ(code("/lines/wheelSlip/thresholdPct", 0), 0);
    // The check goes down into the nested pedals settings and gives the same code 1 as for the
    // outer order.
    EXPECT_EQ(code("/pedals/settings/order/0", "brake"), 1);
    EXPECT_EQ(code("/pedals/settings/barWidth", 0), 0);
}

}  // namespace
}  // namespace zv::readout
