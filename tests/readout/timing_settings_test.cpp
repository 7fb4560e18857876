/*
 * Reads relative, class-relative and standings settings from JSON text, in object or array form,
 * and holds the reader to exact output, exact refusal messages and the code of the separate
 * settings check. Another group works on parsed JSON values, where keys retired for a widget kind
 * are stripped before the strict reader sees them. The two relative kinds share one text fragment,
 * completed by each test that uses it.
 */
#include "readout/scene/timing_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// The tail of an object: it closes a brace it does not open, so a user must put `{"kind":...,` in
// front.
const std::string native_columns =
    R"("columns":{"position":true,"classStripe":false,"number":true,"name":true,"irating":false,)"
    R"("lastLap":true,"gap":true,"pitBadge":false},"gapSource":"iracingNative"})";

TEST(TimingSettings, BothRelativeKindsReadTheSameRecordAndWriteEveryMember) {
    const auto relative = from_value(R"({"kind":"relative",)" + native_columns);
    const auto cls = from_value(R"({"kind":"classRelative",)" + native_columns);
    ASSERT_TRUE(relative) << refusal(relative);
    ASSERT_TRUE(cls) << refusal(cls);
    EXPECT_EQ(*relative->get_if<WidgetKind::Relative>(), *cls->get_if<WidgetKind::ClassRelative>());
    EXPECT_EQ(relative->get_if<WidgetKind::Relative>()->gap_source, RelativeGapSource::IracingNative);
    // Comparing the whole text fixes the member order and shows that columns set to false are
    // written as well.
    EXPECT_EQ(text_of(*cls), R"({"kind":"classRelative",)" + native_columns);
    EXPECT_EQ(round_trip(*relative), *relative);

    // In array form the position replaces the member name: the first flag is gapToLeader, the last
    // is stops. Writing always gives the object form back.
    const auto array = from_value(R"(["standings","all",[false,true,false,true,false,true]])");
    ASSERT_TRUE(array) << refusal(array);
    EXPECT_EQ(text_of(*array), R"({"kind":"standings","otherClasses":"all","columns":{"gapToLeader":false,)"
                               R"("interval":true,"last":false,"best":true,"pit":false,"stops":true}})");
    EXPECT_EQ(validate_widget_settings(*array), 2);
}

TEST(TimingSettings, Refusals) {
    std::string no_badge = R"({"kind":"relative",)" + native_columns;
    // The 17 characters include the leading comma, so the text stays valid JSON and only the field
    // is missing.
    no_badge.replace(no_badge.find(R"(,"pitBadge":false)"), 17, "");
    std::string ninth = R"({"kind":"relative",)" + native_columns;
    ninth.replace(ninth.find(R"("pitBadge":false)"), 16, R"("pitBadge":false,"delta":true)");
    // An unknown variant or field is reported as it is met, ahead of members still missing:
    // `rowsEachSide` is refused although `columns` and `gapSource` are absent too. Array lengths
    // leave out the kind, so the four-element standings array in the last case counts as 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {no_badge, "missing field `pitBadge`"},
        {ninth, "unknown field `delta`, expected one of `position`, `classStripe`, `number`, `name`, `irating`, "
                "`lastLap`, `gap`, `pitBadge`"},
        {R"({"kind":"relative","gapSource":"iracing","columns":{}})",
         "unknown variant `iracing`, expected `zarnel` or `iracingNative`"},
        {R"({"kind":"relative","gapSource":"zarnel"})", "missing field `columns`"},
        {R"({"kind":"relative","rowsEachSide":3})", "unknown field `rowsEachSide`, expected `columns` or `gapSource`"},
        {R"({"kind":"standings","otherClasses":"none"})",
         "unknown variant `none`, expected one of `hide`, `podium`, `all`"},
        {R"({"kind":"standings","otherClasses":"hide"})", "missing field `columns`"},
        {R"({"kind":"standings","otherClasses":"hide","columns":true})",
         "invalid type: boolean `true`, expected struct StandingsColumns"},
        {R"(["standings","hide",[true,true,true,true,true]])",
         "invalid length 5, expected struct StandingsColumns with 6 elements"},
        {R"(["standings","hide",[true,true,true,true,true,true],1])",
         "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(from_value(text)), message) << text;
}

TEST(RetiredWidgetKeys, OnlyTheKeysRetiredForTheKindAreRemoved) {
    core::Json standings = json(R"({"kind":"standings","otherClasses":"podium","maxRows":10,"windowAroundMe":3,)"
                                R"("columns":{"gapToLeader":true,"interval":false,"last":true,"best":false,)"
                                R"("pit":true,"stops":false}})");
    EXPECT_EQ(refusal(deserialize_widget_settings_value(standings)).substr(0, 24), "unknown field `maxRows`,");
    EXPECT_TRUE(strip_retired_widget_keys(WidgetKind::Standings, standings));
    EXPECT_EQ(deserialize_widget_settings_value(standings), default_widget_settings(WidgetKind::Standings));
    // The result tells whether a key was removed, so a second pass over the same value answers
    // false.
    EXPECT_FALSE(strip_retired_widget_keys(WidgetKind::Standings, standings));

    core::Json relative = json(R"({"windowAroundMe":3,"rowsEachSide":4})");
    EXPECT_TRUE(strip_retired_widget_keys(WidgetKind::ClassRelative, relative));
    // `windowAroundMe` is retired for standings but not for the relative kinds, so it stays.
    EXPECT_EQ(core::write_json(relative), R"({"windowAroundMe":3})");
    EXPECT_FALSE(strip_retired_widget_keys(WidgetKind::Relative, relative));

    core::Json program = json(R"({"autoAdvance":true,"compact":false})");
    EXPECT_TRUE(strip_retired_widget_keys(WidgetKind::SessionProgram, program));
    EXPECT_EQ(core::write_json(program), R"({"compact":false})");

    // Here the key name is an array element, not an object member, so the value is left as it was.
    core::Json not_object = json(R"(["rowsEachSide"])");
    EXPECT_FALSE(strip_retired_widget_keys(WidgetKind::Relative, not_object));
    EXPECT_EQ(core::write_json(not_object), R"(["rowsEachSide"])");
}

}  // namespace
}  // namespace zv::readout
