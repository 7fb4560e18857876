/*
 * Pins the JSON form of widget settings by comparing exact text. Golden strings, one per widget
 * kind, are checked against what the defaults write, then read back and compared with the
 * defaults. Further tests feed malformed tags and records to the readers and compare the refusal
 * messages, so wording and field order are part of the contract here. The last tests write pieces
 * into a byte-capped frame and check the escaping, the count and the refusal. The golden list is
 * indexed by the kind's numeric value, so its order has to follow the enum.
 */
#include "readout/scene/widget_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// Members only, without the outer braces, so the same text serves as a top-level record and as the
// nested settings of the trailing widget. SHOW_CLUTCH and SHOW_FFB are bare words, which makes
// this invalid JSON until pedals_with has replaced both.
const std::string pedals_body =
    R"("orientation":"vertical","barLength":100,"barWidth":15,"barGap":2,"innerGap":2,"maxIndicatorHeight":5,)"
    R"("showReadings":false,"readingsOffsetPct":50,)"
    R"("font":{"face":"consolas","sizePx":13,"weight":"bold","autoOffset":true,"offsetPx":0},)"
    R"("bars":{"throttle":{"show":true,"color":"#77FF00","textColor":"#FFFFFF","background":"#222222"},)"
    R"("brake":{"show":true,"showPressure":true,"color":"#FF2200","textColor":"#FFFFFF","background":"#222222"},)"
    R"("clutch":{"show":SHOW_CLUTCH,"color":"#00C2F2","textColor":"#FFFFFF","background":"#222222"},)"
    R"("ffb":{"show":SHOW_FFB,"color":"#888888","clippingColor":"#FFAA00","textColor":"#FFFFFF","background":"#222222"}},)"
    R"("order":["ffb","clutch","brake","throttle"])";

// The text goes in unquoted, so it has to be a JSON literal such as true or false. The result
// still lacks its outer braces, which the caller adds.
std::string pedals_with(std::string_view shown) {
    std::string s = pedals_body;
    // Each mark stands once in the body, so one find and replace per mark is enough. A mark
    // missing from the body would make find return npos and replace throw std::out_of_range.
    for (const std::string_view mark : {"SHOW_CLUTCH", "SHOW_FFB"}) s.replace(s.find(mark), mark.size(), shown);
    return s;
}

// Builds the golden text of the trailing kind, with a whole pedals record nested under "pedals".
// The closing "}}}" ends, in turn, the nested settings, the pedals object and the widget itself.
std::string trailing_default_text() {
    std::string pedals = pedals_with("true");
    // The trailing widget's own pedal bars hide the clutch and force feedback.
    pedals.replace(pedals.find(R"("clutch":{"show":true)"), 21, R"("clutch":{"show":false)");
    // The counts are the lengths of the searched texts: 18 characters here and 21 for the clutch
    // above. Changing a searched text means changing its count too, or the replacement eats or
    // leaves characters. Both edits run on the pedals text alone, before it is joined to the
    // lines, which have "clutch" and "ffb" members of their own.
    pedals.replace(pedals.find(R"("ffb":{"show":true)"), 18, R"("ffb":{"show":false)");
    return R"({"kind":"trailing","displayWidth":300,"displayHeight":60,"displayMargin":2,"displayScale":1,)"
           R"("timeScalePct":100,"maximumPausedFrames":0,"invertedTrailing":true,"invertedPedal":false,)"
           R"("backgroundColor":"#222222CC","lines":{)"
           R"("tcActivation":{"show":true,"color":"#1E00FF","width":2,"style":"dotted"},)"
           R"("absActivation":{"show":true,"color":"#FFF700","width":2,"style":"dotted"},)"
           R"("throttle":{"show":true,"color":"#77FF00","width":2,"style":"solid"},)"
           R"("brake":{"show":true,"color":"#FF2200","width":2,"style":"solid"},)"
           R"("clutch":{"show":false,"color":"#00C2F2","width":2,"style":"solid"},)"
           R"("ffb":{"show":false,"absolute":true,"color":"#888888","width":2,"style":"solid"},)"
           R"("steering":{"show":false,"inverted":false,"color":"#FFFFFF","width":2,"style":"solid"},)"
           R"("speed":{"show":false,"color":"#FFFF00","width":2,"style":"solid"},)"
           R"("wheelLock":{"show":false,"thresholdPct":30,"color":"#FFFF00","width":6,"style":"dotted"},)"
           R"("wheelSlip":{"show":true,"thresholdPct":10,"color":"#FF00FF","width":6,"style":"dotted"},)"
           R"("slipAngleDifference":{"show":false,"maxDegrees":5,"color":"#BB9988","width":2,"style":"solid"}},)"
           R"("order":["absActivation","tcActivation","brake","throttle","wheelSlip","wheelLock","clutch","ffb",)"
           R"("steering","speed","slipAngleDifference"],"showReferenceLines":true,"referenceLines":[)"
           R"({"offsetPct":25,"width":1,"color":"#666666","style":"solid"},)"
           R"({"offsetPct":50,"width":1,"color":"#666666","style":"solid"},)"
           R"({"offsetPct":75,"width":1,"color":"#666666","style":"solid"},)"
           R"({"offsetPct":0,"width":0,"color":"#666666","style":"solid"},)"
           R"({"offsetPct":0,"width":0,"color":"#666666","style":"solid"}],)"
           R"("pedals":{"attached":true,"settings":{)" +
           pedals + "}}}";
}

// Unlike the pedals body, this one includes the closing brace of the widget object, so a user adds
// only the opening brace and the tag.
const std::string relative_body =
    R"("columns":{"position":true,"classStripe":true,"number":true,"name":true,"irating":true,)"
    R"("lastLap":false,"gap":true,"pitBadge":true},"gapSource":"zarnel"})";

// Every kind's default as the tables give it, in kind order.
std::vector<std::string> default_texts() {
    // Position is meaning here: the test looks a text up by the kind's numeric value, so a new
    // kind's text belongs at the index of its enumerator. The number format counts as well, since
    // the comparison is on text: engineerCard writes displayS as 8, cornerDelta as 2.0.
    return {
        R"({"kind":"engineerCard","displayS":8,"straightsOnly":true,"showMetricsRow":true,"profile":{)"
        R"("verbosity":"normal","toggles":{"flags":true,"fuel":true,"pace":true,"gaps":false,"coaching":true,)"
        R"("lapTimes":true}}})",
        R"({"kind":"radio"})",
        R"({"kind":"lapObjective"})",
        R"({"kind":"cornerDelta","displayS":2.0,"thresholdS":0.03})",
        R"({"kind":"stintCorners"})",
        R"({"kind":"pitSummary"})",
        R"({"kind":"relative",)" + relative_body,
        R"({"kind":"classRelative",)" + relative_body,
        R"({"kind":"standings","otherClasses":"podium","columns":{"gapToLeader":true,"interval":false,)"
        R"("last":true,"best":false,"pit":true,"stops":false}})",
        R"({"kind":"strategy"})",
        R"({"kind":"inputs","windowS":8,"showClutch":false,"showSteering":true,"showValues":true,)"
        R"("absMarker":true,"lineThickness":2,"overlayReference":false,"brakeSource":"raw",)"
        R"("throttleSource":"filtered"})",
        R"({"kind":"deltaBar","scaleS":1.0,"decimals":2,"reference":"sessionBest","showPredictedLap":true,)"
        R"("freezeS":4})",
        R"({"kind":"fuel","window":"last5","reserveLaps":1.0,"extraLaps":1,"units":"litres",)"
        R"("excludeCautionLaps":true,"showVirtualEnergy":false})",
        R"({"kind":"tyres","temperatureUnit":"celsius","pressureUnit":"kpa","showTemps":true,)"
        R"("showPressures":true,"showWear":true,"colourScale":null})",
        R"({"kind":"sessionInfo","showTemps":true,"showPosition":true,"flagBannerSize":"m","clock24h":true})",
        R"({"kind":"trackMap","rotationDeg":0.0,"classColours":true,"showBrakingZones":false,"zoom":1.0})",
        R"({"kind":"brakingCue","lookaheadM":150,"onsetBandM":5,"showPeak":true,"showRelease":true,)"
        R"("showMinSpeed":true,"zones":{"mode":"all"},"audioTick":false})",
        R"({"kind":"liveCompare","showPreviousLap":true,"chips":"both","scaleS":1.0,"reference":"sessionBest"})",
        R"({"kind":"pace","windowN":5,"target":{"source":"none"},"showSigma":true,"showProjection":true,)"
        R"("stripLaps":10,"bandPct":0.5,"alerts":{"dropThresholdS":0.4,"dropLaps":2,"degSlopeSPerLap":0.08}})",
        R"({"kind":"flags"})",
        R"({"kind":"sessionProgram","showManualItems":true,"compact":false})",
        R"({"kind":"pedals",)" + pedals_with("true") + "}",
        trailing_default_text(),
        R"({"kind":"referenceLine","reference":"historicalBest","style":"gates","labels":"none",)"
        R"("brakePeakLabel":true,"points":{"brake":true,"turnIn":false,"mrp":false,"throttle":true},)"
        R"("showHeader":true,"countdown":true,"cardOpacity":62,"lineOpacity":100,"trackOpacity":50,)"
        R"("zoom":{"mode":"speed","level":"mid"},"zoomInWhenBraking":true,"carPosition":"low","tilt":0,)"
        R"("orientation":"heading","phaseColours":true,"shape":"tall"})",
    };
}

// Goes both ways for each kind: the default must write exactly the golden text, and the golden
// text must read back as the default. Checking only the round trip would miss a member renamed or
// reordered in writer and reader alike.
TEST(WidgetSettings, EveryDefaultIsWrittenAsItsGoldenTextAndReadsBackEqual) {
    const auto golden = default_texts();
    // Must stop the test on failure, because the loop indexes the list by kind and a list that is
    // too short would be read past its end.
    ASSERT_EQ(golden.size(), widget_kind_count);
    for (const WidgetKind kind : all_widget_kinds) {
        SCOPED_TRACE(widget_kind_name(kind));
        const WidgetSettings d = default_widget_settings(kind);
        EXPECT_EQ(d.kind(), kind);
        EXPECT_EQ(text_of(d), golden[static_cast<std::size_t>(kind)]);
        const auto back = from_value(golden[static_cast<std::size_t>(kind)]);
        // An assertion rather than an expectation, since the next line dereferences the result.
        // The refusal text is evaluated only when the read failed.
        ASSERT_TRUE(back) << refusal(back);
        EXPECT_TRUE(widget_settings_equal(*back, d));
        EXPECT_EQ(validate_widget_settings(d), 2);
    }
}

// Compares two routes to the same JSON: the settings turned directly into a value, and the
// settings written as text, parsed and put in canonical form. The text keeps the declared member
// order, so only the canonical form can be compared with the value's output.
TEST(WidgetSettings, TheValueFormHoldsTheSameMembersSortedByKeyAtEveryLevel) {
    for (const WidgetKind kind : all_widget_kinds) {
        SCOPED_TRACE(widget_kind_name(kind));
        const WidgetSettings d = default_widget_settings(kind);
        const core::Json value = widget_settings_to_value(d);
        EXPECT_EQ(core::write_json(value), core::canonical_json(json(text_of(d))));
        const auto back = deserialize_widget_settings_value(value);
        ASSERT_TRUE(back) << refusal(back);
        EXPECT_EQ(*back, d);
    }
    // Integers stay integers and floats floats.
    const core::Json fuel = widget_settings_to_value(default_widget_settings(WidgetKind::Fuel));
    // Shows both effects at once: "kind" is written first in the text form but third here, after
    // "excludeCautionLaps" and "extraLaps", while reserveLaps stays 1.0 and extraLaps stays 1.
    EXPECT_EQ(core::write_json(fuel),
              R"({"excludeCautionLaps":true,"extraLaps":1,"kind":"fuel","reserveLaps":1.0,)"
              R"("showVirtualEnergy":false,"units":"litres","window":"last5"})");
}

// These kinds carry no members beyond the tag, and both input shapes are tried: an object with
// "kind", and an array whose first element is the tag.
TEST(WidgetSettings, KindsWithoutARecordTakeOnlyTheirTag) {
    for (const WidgetKind kind : {WidgetKind::Radio, WidgetKind::LapObjective, WidgetKind::StintCorners,
                                  WidgetKind::PitSummary, WidgetKind::Strategy, WidgetKind::Flags}) {
        const std::string name(widget_kind_name(kind));
        SCOPED_TRACE(name);
        const auto bare = from_value(R"({"kind":")" + name + R"("})");
        ASSERT_TRUE(bare) << refusal(bare);
        EXPECT_EQ(bare->kind(), kind);
        EXPECT_EQ(refusal(from_value(R"({"kind":")" + name + R"(","x":1})")),
                  "unknown field `x`, there are no fields");
        // The same stray member placed before the tag. The reader cannot know yet which kind it
        // belongs to, and still has to give the same refusal as when the tag comes first.
        EXPECT_EQ(refusal(from_value(R"({"x":1,"kind":")" + name + R"("})")),
                  "unknown field `x`, there are no fields");
        const auto array = from_value(R"([")" + name + R"("])");
        ASSERT_TRUE(array) << refusal(array);
        EXPECT_EQ(array->kind(), kind);
        // The length in the message counts what follows the tag: the array has two elements, and
        // the refusal speaks of 1.
        EXPECT_EQ(refusal(from_value(R"([")" + name + R"(",1])")),
                  "invalid length 1, expected 0 elements in sequence");
    }
}

// When the tag is missing, of the wrong type or unknown, the refusal is about the tag, whatever
// else the object holds. The "RADIO" case also has a displayS member, and the message still names
// only the variant. Names are matched with their case, so "Radio" is refused as well.
TEST(WidgetSettings, TheTagIsCheckedBeforeTheRecord) {
    const std::string all =
        "one of `engineerCard`, `radio`, `lapObjective`, `cornerDelta`, `stintCorners`, `pitSummary`, "
        "`relative`, `classRelative`, `standings`, `strategy`, `inputs`, `deltaBar`, `fuel`, `tyres`, "
        "`sessionInfo`, `trackMap`, `brakingCue`, `liveCompare`, `pace`, `flags`, `sessionProgram`, `pedals`, "
        "`trailing`, `referenceLine`";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"x":1})", "missing field `kind`"},
        {R"({"kind":"Radio"})", "unknown variant `Radio`, expected " + all},
        {R"({"kind":""})", "unknown variant ``, expected " + all},
        {R"({"kind":"RADIO","displayS":"x"})", "unknown variant `RADIO`, expected " + all},
        {R"("radio")", R"(invalid type: string "radio", expected internally tagged enum WidgetSettings)"},
        {R"(null)", "invalid type: null, expected internally tagged enum WidgetSettings"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum WidgetSettings"},
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
        // Settings read from a value take only the name.
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(refusal(from_value(text)), message) << text;
}

// The action reader accepts a kind's index where the value reader, in the test above, refuses the
// number 1. Indices follow the enum order of the golden list: 1 is radio, 12 is fuel, 19 is flags.
// With 24 kinds the last valid index is 23, so 24 and -1 are the nearest values outside the range.
TEST(WidgetSettings, AScenesActionMayGiveTheKindByNumber) {
    const auto radio = from_action(R"({"kind":1})");
    ASSERT_TRUE(radio) << refusal(radio);
    EXPECT_EQ(radio->kind(), WidgetKind::Radio);
    const auto array = from_action(R"([19])");
    ASSERT_TRUE(array) << refusal(array);
    EXPECT_EQ(array->kind(), WidgetKind::Flags);
    // The record after a numeric tag is read as usual. reserveLaps is given as the integer 2
    // although the default writes it as 1.0, so a whole number is accepted there.
    const auto fuel = from_action(R"({"kind":12,"window":"stint","reserveLaps":2,"extraLaps":0,"units":"gallons",)"
                                  R"("excludeCautionLaps":false,"showVirtualEnergy":true})");
    ASSERT_TRUE(fuel) << refusal(fuel);
    EXPECT_EQ(fuel->get_if<WidgetKind::Fuel>()->units, FuelUnits::Gallons);
    EXPECT_EQ(refusal(from_action(R"({"kind":24})")),
              "invalid value: integer `24`, expected variant index 0 <= i < 24");
    EXPECT_EQ(refusal(from_action(R"({"kind":-1})")),
              "invalid value: integer `-1`, expected variant index 0 <= i < 24");
}

TEST(WidgetSettings, TheTagMayStandAnywhereAndBothRelativeKindsShareTheirRecord) {
    // Drops the body's closing brace so that the tag can be appended as the last member, then
    // closes the object again.
    const auto last = from_value(R"({)" + relative_body.substr(0, relative_body.size() - 1) + R"(,"kind":"relative"})");
    ASSERT_TRUE(last) << refusal(last);
    EXPECT_EQ(*last, default_widget_settings(WidgetKind::Relative));

    const auto cls = from_value(R"({"kind":"classRelative",)" + relative_body);
    ASSERT_TRUE(cls) << refusal(cls);
    EXPECT_EQ(cls->kind(), WidgetKind::ClassRelative);
    // Compares the records alone, across two kinds, which compiles and holds only because they
    // share a record type and defaults. The whole settings still differ, as the check below shows,
    // because the kind takes part in equality.
    EXPECT_EQ(*cls->get_if<WidgetKind::ClassRelative>(),
              *default_widget_settings(WidgetKind::Relative).get_if<WidgetKind::Relative>());
    EXPECT_FALSE(widget_settings_equal(*cls, default_widget_settings(WidgetKind::Relative)));
}

// A bare kind can be given as a string or as an object with one key. The two readers differ on
// what may stand under that key: both the null and the empty object name pace here, but the value
// reader takes only the null, and refuses the empty object in the first case of the list.
TEST(WidgetKindReading, NamesAndSingleKeyObjects) {
    const auto pace = deserialize_widget_kind_value(json(R"("pace")"));
    ASSERT_TRUE(pace);
    EXPECT_EQ(*pace, WidgetKind::Pace);
    const auto keyed = deserialize_widget_kind_value(json(R"({"pace":null})"));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(*keyed, WidgetKind::Pace);
    const auto buffered = deserialize_widget_kind(json(R"({"pace":{}})"));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(*buffered, WidgetKind::Pace);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"pace":{}})", "invalid type: map, expected unit variant"},
        {R"({"pace":1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"pace":null,"fuel":null})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(["pace"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& [text, message] : cases) {
        const auto r = deserialize_widget_kind_value(json(text));
        // Only the beginning of the message is compared, so anything after the expected text goes
        // unchecked. A read that succeeds yields "read", which matches none of the expected
        // messages and so fails the case.
        EXPECT_EQ(r ? std::string("read") : r.error().message.substr(0, message.size()), message) << text;
    }
    EXPECT_FALSE(deserialize_widget_kind_value(json(R"("Pace")")));
}

// JSON has no NaN, so the writer puts null in its place, and the text it produces cannot be read
// back. Settings holding a NaN therefore do not survive a round trip, and validation has to catch
// them before they are written.
TEST(WidgetSettings, ANaNIsWrittenAsNullWhichAFloatFieldRefuses) {
    WidgetSettings s = default_widget_settings(WidgetKind::DeltaBar);
    s.get_if<WidgetKind::DeltaBar>()->scale_s = std::numeric_limits<double>::quiet_NaN();
    const std::string text = text_of(s);
    EXPECT_NE(text.find(R"("scaleS":null)"), std::string::npos) << text;
    EXPECT_EQ(refusal(from_value(text)), "invalid type: null, expected f64");
    EXPECT_TRUE(widget_settings_to_value(s)["scaleS"].is_null());
    // A NaN is equal to nothing, itself included, and never passes the check.
    EXPECT_FALSE(widget_settings_equal(s, s));
    EXPECT_EQ(validate_widget_settings(s), 0);
}

// Writes through the pointer from get_if change the settings object in place. Were the record
// shared between copies, setting b's bar length to 300 would also change a, which must keep 100.
TEST(WidgetSettings, CopiesOfBoxedRecordsAreDeep) {
    WidgetSettings a = default_widget_settings(WidgetKind::Pedals);
    WidgetSettings b = a;
    b.get_if<WidgetKind::Pedals>()->bar_length = 300;
    EXPECT_EQ(a.get_if<WidgetKind::Pedals>()->bar_length, 100);
    EXPECT_NE(a, b);
    // Asking for a kind other than the one held gives a null pointer, so callers that are unsure
    // of the kind have to test the result.
    EXPECT_EQ(a.get_if<WidgetKind::Trailing>(), nullptr);
    WidgetSettings moved = std::move(b);
    EXPECT_EQ(moved.get_if<WidgetKind::Pedals>()->bar_length, 300);
}

// The cap counts the bytes handed in, not the escaped ones. The first piece is 10 bytes and
// becomes 20 characters, more than the cap of 16, yet it fits. The second is two characters of 3
// bytes each, which brings the count to exactly 16, still allowed. One more byte makes 17 and is
// refused.
TEST(FrameCappedWrite, EscapesForTheScriptStringAndRefusesAPiecePastTheCap) {
    FrameBuffer frame(16);
    ASSERT_TRUE(frame_capped_write(frame, "{\"a\":\"\\\x01\"}"));
    EXPECT_EQ(frame.text(), R"({\"a\":\"\\\u0001\"})");
    EXPECT_EQ(frame.byte_count(), 10U);
    // U+2028 and U+2029 in UTF-8. Older JavaScript treats them as line ends inside a string
    // literal, so they are escaped although JSON allows them raw. Each becomes 6 characters, hence
    // the last 12 compared below.
    ASSERT_TRUE(frame_capped_write(frame, "\xE2\x80\xA8\xE2\x80\xA9"));
    EXPECT_EQ(frame.text().substr(frame.text().size() - 12), R"(\u2028\u2029)");
    // A copy of the text, so that the later comparisons show whether a refused write left anything
    // behind.
    const std::string before(frame.text());
    const auto over = frame_capped_write(frame, "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the frame is over the byte cap");
    EXPECT_EQ(frame.text(), before);
    // The refused piece stays counted: the document is over its cap for good.
    EXPECT_EQ(frame.byte_count(), 17U);
    EXPECT_FALSE(frame_capped_write(frame, "y"));
    // An empty piece succeeds even with the count past the cap, so success of a single write does
    // not show that the whole document fitted.
    EXPECT_TRUE(frame_capped_write(frame, ""));
    EXPECT_EQ(frame.text(), before);
}

// Brackets the cap from both sides: a frame of exactly the text's size takes the settings, and one
// a byte smaller refuses them. The size is that of the unescaped text, although the frame stores
// each quote with a backslash before it.
TEST(FrameCappedWrite, SettingsGoIntoTheFrameAsTheirTextOrFailWithTheFramesError) {
    const WidgetSettings fuel = default_widget_settings(WidgetKind::Fuel);
    const std::string text = text_of(fuel);
    FrameBuffer fits(text.size());
    ASSERT_TRUE(write_widget_settings(fuel, fits));
    EXPECT_EQ(fits.byte_count(), text.size());
    EXPECT_EQ(fits.text().find("{\\\"kind\\\":\\\"fuel\\\""), 0U);

    FrameBuffer small(text.size() - 1);
    // The frame's own error has to come through unchanged, so that a caller sees the cap as the
    // cause and not a general write failure.
    const auto refused = write_widget_settings(fuel, small);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the frame is over the byte cap");
}

}  // namespace
}  // namespace zv::readout
