/*
 * Checks how widget settings are read from JSON, written back and then judged. Reading gives
 * either settings or a refusal whose exact message is compared, and it looks only at shape and
 * type. Whether the values make sense is left to validate_widget_settings, which takes settings
 * already read and answers with a number: 2 for those that pass here, 0 for a value out of range,
 * 1 for a tyre scale out of order. Written text is compared with a fixed form, and several cases
 * are read again to show that nothing was lost.
 */
#include "readout/scene/race_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// The target is pasted in as it stands, so it must be JSON already, quotes included. The rest
// equals the default pace settings. The text before windowN is 15 characters long, and the spread
// unit test inserts at that offset, so changing this opening breaks it.
std::string pace_with_target(std::string_view target) {
    return R"({"kind":"pace","windowN":5,"target":)" + std::string(target) +
           R"(,"showSigma":true,"showProjection":true,"stripLaps":10,"bandPct":0.5,)"
           R"("alerts":{"dropThresholdS":0.4,"dropLaps":2,"degSlopeSPerLap":0.08}})";
}

// Left without its closing brace and without a trailing comma: a test adds either the brace or a
// comma, a colourScale and the brace.
const std::string tyres_head = R"({"kind":"tyres","temperatureUnit":"celsius","pressureUnit":"kpa","showTemps":true,)"
                               R"("showPressures":true,"showWear":true)";

TEST(FuelSettings, AnIntegerReserveReadsAsAFloatAndOnlyTheTypeIsRead) {
    const auto fuel = from_value(R"({"kind":"fuel","window":"last5","reserveLaps":1,"extraLaps":1,"units":"litres",)"
                                 R"("excludeCautionLaps":true,"showVirtualEnergy":false})");
    ASSERT_TRUE(fuel) << refusal(fuel);
    EXPECT_EQ(*fuel, default_widget_settings(WidgetKind::Fuel));
    // The integer 1 was accepted, but it is written back as a float.
    EXPECT_NE(text_of(*fuel).find(R"("reserveLaps":1.0)"), std::string::npos);

    // Ends just after the extraLaps key, so each check supplies the value and the closing brace.
    const std::string head = R"({"kind":"fuel","window":"last5","reserveLaps":1.0,"units":"litres",)"
                             R"("excludeCautionLaps":true,"showVirtualEnergy":false,"extraLaps":)";
    // One past 255, the largest u8.
    EXPECT_EQ(refusal(from_value(head + "256}")), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(refusal(from_value(head + "-1}")), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(refusal(from_value(head + "1.5}")), "invalid type: floating point `1.5`, expected u8");
    // 200 fits a u8 and so reads without complaint; only the later check turns it down, with 0.
    const auto many = from_value(head + "200}");
    ASSERT_TRUE(many) << refusal(many);
    EXPECT_EQ(validate_widget_settings(*many), 0);

    EXPECT_EQ(refusal(from_value(R"({"kind":"fuel","window":"last5","reserveLaps":1,"extraLaps":1,)"
                                 R"("excludeCautionLaps":true,"showVirtualEnergy":false})")),
              "missing field `units`");
    // Other members are missing here too, but the bad variant is met while reading, before missing
    // fields are reported.
    EXPECT_EQ(refusal(from_value(R"({"kind":"fuel","units":"liters"})")),
              "unknown variant `liters`, expected `litres` or `gallons`");
}

TEST(TyresSettings, AnAbsentAndANullScaleAreBothNoScaleWrittenAsNull) {
    const auto absent = from_value(tyres_head + "}");
    const auto null = from_value(tyres_head + R"(,"colourScale":null})");
    ASSERT_TRUE(absent) << refusal(absent);
    ASSERT_TRUE(null) << refusal(null);
    EXPECT_EQ(*absent, *null);
    EXPECT_EQ(text_of(*absent), tyres_head + R"(,"colourScale":null})");

    // The array form is taken in the order min, opt, max, and is written back as an object with
    // named float members.
    const auto scale = from_value(tyres_head + R"(,"colourScale":[60,90,120]})");
    ASSERT_TRUE(scale) << refusal(scale);
    EXPECT_EQ(text_of(*scale), tyres_head + R"(,"colourScale":{"minC":60.0,"optC":90.0,"maxC":120.0}})");
    EXPECT_EQ(round_trip(*scale), *scale);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"minC":60,"optC":90})", "missing field `maxC`"},
        {R"({"minC":60,"optC":90,"maxC":120,"midC":1})",
         "unknown field `midC`, expected one of `minC`, `optC`, `maxC`"},
        {R"("hot")", R"(invalid type: string "hot", expected struct TyreColourScale)"},
    };
    for (const auto& [given, message] : cases) {
        EXPECT_EQ(refusal(from_value(tyres_head + R"(,"colourScale":)" + given + "}")), message) << given;
    }
    // The array form must name the scale, null or not.
    EXPECT_EQ(refusal(from_value(R"(["tyres","celsius","kpa",true,true,true])")),
              "invalid length 5, expected struct TyresSettings with 6 elements");
    // The tag is not counted among the six elements. The text above has five after it, hence
    // "invalid length 5"; the null here makes the sixth.
    EXPECT_TRUE(from_value(R"(["tyres","celsius","kpa",true,true,true,null])"));
}

TEST(TyresSettings, TheCheckTellsAScaleOutOfOrderFromOneOutOfRange) {
    // The range takes in both ends: 0 and 250 pass, while -1 and 251 give 0. The order is strict,
    // so two equal temperatures, as in 60, 60, 120, give 1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"[60,90,120]", 2}, {"[90,60,120]", 1}, {"[60,60,120]", 1}, {"[0,125,250]", 2}, {"[-1,90,120]", 0},
        {"[60,90,251]", 0},
    };
    for (const auto& [scale, expected] : cases) {
        const auto s = from_value(tyres_head + R"(,"colourScale":)" + scale + "}");
        // A scale that will be turned down still reads, so order and range are not part of
        // reading.
        ASSERT_TRUE(s) << refusal(s);
        EXPECT_EQ(validate_widget_settings(*s), expected) << scale;
    }
}

TEST(PaceSettings, TheSpreadUnitIsWrittenOnlyWhenItIsSeconds) {
    // Offset 15 is just after the kind's comma, so the unit goes in as the second member.
    const auto pct = from_value(pace_with_target(R"({"source":"none"})").insert(15, R"("spreadUnit":"pct",)"));
    ASSERT_TRUE(pct) << refusal(pct);
    EXPECT_EQ(*pct, default_widget_settings(WidgetKind::Pace));
    EXPECT_EQ(text_of(*pct), pace_with_target(R"({"source":"none"})"));
    const auto seconds = from_value(pace_with_target(R"({"source":"none"})").insert(15, R"("spreadUnit":"seconds",)"));
    ASSERT_TRUE(seconds) << refusal(seconds);
    const std::string text = text_of(*seconds);
    // The last 25 characters are exactly this text. The unit is written after the alerts, although
    // it was read from near the front.
    EXPECT_EQ(text.substr(text.size() - 25), R"(},"spreadUnit":"seconds"})");
    EXPECT_EQ(round_trip(*seconds), *seconds);
    EXPECT_EQ(refusal(from_value(R"({"kind":"pace","target":{"source":"none"}})")), "missing field `windowN`");
}

TEST(PaceSettings, TargetsByTagTextOrNumberWithTheirOneMember) {
    // Left is what is read, right is what is written. The tag may come after its member, be a
    // variant number (1 is manual) or lead an array. The none and objective targets drop members
    // they do not know, while reference refuses them, as shown below.
    const std::vector<std::pair<std::string, std::string>> reads = {
        {R"({"source":"none","lapTimeMs":90000})", R"({"source":"none"})"},
        {R"({"lapTimeMs":90000,"source":"manual"})", R"({"source":"manual","lapTimeMs":90000})"},
        {R"({"source":1,"lapTimeMs":90000})", R"({"source":"manual","lapTimeMs":90000})"},
        {R"({"source":"reference","offsetPct":0.3})", R"({"source":"reference","offsetPct":0.3})"},
        {R"({"source":"objective","anything":[1]})", R"({"source":"objective"})"},
        {R"(["manual",120000])", R"({"source":"manual","lapTimeMs":120000})"},
    };
    for (const auto& [given, written] : reads) {
        const auto s = from_value(pace_with_target(given));
        ASSERT_TRUE(s) << given << ": " << refusal(s);
        EXPECT_EQ(text_of(*s), pace_with_target(written)) << given;
        EXPECT_EQ(round_trip(*s), *s);
    }
    // The limits are tried one step outside: index 4 of four variants, and 4294967296, which is
    // 2^32 and one more than a u32 holds.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"source":"manual"})", "missing field `lapTimeMs`"},
        {R"({"source":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"source":"reference","offsetPct":0.3,"lapTimeMs":1})", "unknown field `lapTimeMs`, expected `offsetPct`"},
        {R"({"source":"manual","lapTimeMs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"source":"manual","lapTimeMs":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"lapTimeMs":1})", "missing field `source`"},
        {R"("manual")", R"(invalid type: string "manual", expected internally tagged enum PaceTargetSetting)"},
        {R"({"source":"Manual"})",
         "unknown variant `Manual`, expected one of `none`, `manual`, `objective`, `reference`"},
    };
    for (const auto& [given, message] : refusals) {
        EXPECT_EQ(refusal(from_value(pace_with_target(given))), message) << given;
    }
    // 5000 ms is a valid u32 and reads well, but the check answers 0; 20000 ms passes with 2.
    const auto slow = from_action(pace_with_target(R"({"source":"manual","lapTimeMs":5000})"));
    ASSERT_TRUE(slow) << refusal(slow);
    EXPECT_EQ(validate_widget_settings(*slow), 0);
    const auto fits = from_action(pace_with_target(R"({"source":"manual","lapTimeMs":20000})"));
    ASSERT_TRUE(fits) << refusal(fits);
    EXPECT_EQ(validate_widget_settings(*fits), 2);
}

TEST(StrategySettings, TakesNoMember) {
    // Unlike the none target, which ignores extra members, these settings refuse anything beside
    // the kind.
    EXPECT_EQ(refusal(from_value(R"({"kind":"strategy","reserveLaps":1})")),
              "unknown field `reserveLaps`, there are no fields");
    EXPECT_EQ(json(text_of(default_widget_settings(WidgetKind::Strategy))), json(R"({"kind":"strategy"})"));
}

}  // namespace
}  // namespace zv::readout
