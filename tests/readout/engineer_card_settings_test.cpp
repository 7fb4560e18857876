/*
 * Pins how the engineer card's settings are read, written and checked, from the name patterns and
 * nested alert records to the call-out catalogue. Most cases paste one optional member into an
 * otherwise complete card, read it, and compare either the refusal text or the settings that
 * result. Writing is the reverse: optional members appear only where they differ from their
 * defaults, so the tests also read the output again to show that nothing was lost. The settings
 * check is a further step, and a card can be read and still be graded 0 by it.
 */
#include "readout/scene/engineer_card_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "readout/scene/callout_kind.hpp"
#include "settings_test_support.hpp"

namespace zv::readout {
namespace {

using namespace testing;

// Raw JSON members without the outer braces, so they can follow whatever a test puts in front. The
// values are those of the default card, which the tests on minimal cards and on writing rely on.
const std::string required_members =
    R"("displayS":8,"straightsOnly":true,"showMetricsRow":true,"profile":{"verbosity":"normal",)"
    R"("toggles":{"flags":true,"fuel":true,"pace":true,"gaps":false,"coaching":true,"lapTimes":true}})";

// The extra members go before the required ones, where the writer puts them too, so the result
// also serves as expected output. The comma is left out when there is no extra, as strict JSON
// allows no stray one.
std::string card(std::string_view extra) {
    return R"({"kind":"engineerCard",)" + std::string(extra) + (extra.empty() ? "" : ",") + required_members + "}";
}

// Returns a copy, so it may be used on a temporary. The settings must be those of an engineer
// card, because the pointer is followed without a test.
EngineerCardSettings card_of(const WidgetSettings& s) { return *s.get_if<WidgetKind::EngineerCard>(); }

TEST(SetupNamePattern, TheLimitCountsTheWrittenStringQuotesIncluded) {
    // The two quotes count, so 126 plain bytes are written as 128, which is the limit, and 127 are
    // one too many.
    const std::string ascii126(126, 'a');
    std::string with_backslash = ascii126;
    // Still 126 bytes long, but the backslash is written as two, which makes 129 with the quotes.
    with_backslash[10] = '\\';
    std::string two_byte;
    // 63 letters of two bytes each: the limit counts bytes, not characters, and text beyond ASCII
    // is written unescaped.
    for (int i = 0; i < 63; ++i) two_byte += "\xC3\xA9";
    // Each quote costs two bytes, so 63 of them come to 126 and just fit, while 64 come to 128
    // before the outer quotes are added. With \x01 costing six, 122 + 6 = 128 is too long and 120
    // + 6 = 126 fits.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {ascii126, true},
        {with_backslash, false},
        {std::string(127, 'a'), false},
        {std::string(63, '"'), true},
        {std::string(64, '"'), false},
        {two_byte, true},
        {std::string(124, 'a') + "\t", true},        // a short escape costs two bytes
        {std::string(122, 'a') + "\x01", false},     // any other control character six
        {std::string(120, 'a') + "\x01", true},
        {std::string(125, 'a') + "\x7f", true},      // DEL is written as it is
    };
    for (const auto& [text, fits] : cases) {
        const auto p = SetupNamePattern::from_text(text);
        EXPECT_EQ(p.has_value(), fits) << text.size() << " bytes";
        if (p) {
            EXPECT_EQ(p->text(), text);
        } else {
            EXPECT_EQ(p.error(), "pattern exceeds encoded limit");
        }
    }
}

TEST(SetupNamePatterns, ReadingKeepsDefaultsForAbsentKeysAndRefusesEverythingElse) {
    const auto both = from_value(card(R"("setupNamePatterns":{})"));
    ASSERT_TRUE(both) << refusal(both);
    EXPECT_EQ(card_of(*both).setup_name_patterns, default_setup_name_patterns());

    // An empty pattern is a value of its own and must not fall back to the default; only the
    // absent key does that.
    const auto race_only = from_value(card(R"("setupNamePatterns":{"race":""})"));
    ASSERT_TRUE(race_only) << refusal(race_only);
    EXPECT_EQ(card_of(*race_only).setup_name_patterns.qualifying, default_qualifying_pattern);
    EXPECT_EQ(card_of(*race_only).setup_name_patterns.race.text(), "");

    // Null is refused, not taken as absent, and there is no array form. The last case shows that
    // the pattern's own error reaches the caller unchanged through the reader.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"Race":"x"})", "unknown field `Race`, expected `qualifying` or `race`"},
        {R"(null)", "invalid type: null, expected setup pattern object"},
        {R"(["a","b"])", "invalid type: sequence, expected setup pattern object"},
        {R"({"race":1})", "invalid type: integer `1`, expected a string"},
        {R"({"race":")" + std::string(127, 'r') + R"("})", "pattern exceeds encoded limit"},
    };
    for (const auto& [patterns, message] : cases) {
        EXPECT_EQ(refusal(from_value(card(R"("setupNamePatterns":)" + patterns))), message) << patterns;
    }
}

TEST(SetupNamePatterns, OnlyPatternsThatDifferFromTheirDefaultsAreWritten) {
    WidgetSettings s = default_widget_settings(WidgetKind::EngineerCard);
    // A reference into s, so the assignments below change the settings that are then written.
    auto& patterns = s.get_if<WidgetKind::EngineerCard>()->setup_name_patterns;
    // The text is \"q\" followed by a backslash, so three of its four characters need an escape
    // when written and must lose it again when read.
    patterns.race = *SetupNamePattern::from_text("\"q\"\\");
    EXPECT_EQ(text_of(s), card(R"("setupNamePatterns":{"race":"\"q\"\\"})"));
    EXPECT_EQ(testing::round_trip(s), s);
    patterns.qualifying = *SetupNamePattern::from_text("r");
    // With both patterns changed, qualifying is written first, although race was set first.
    EXPECT_NE(text_of(s).find(R"("setupNamePatterns":{"qualifying":"r","race":)"), std::string::npos);
    EXPECT_EQ(round_trip(s), s);
}

TEST(EngineerCardSettings, OnlyTheFourRequiredMembersAreNeededAndTheyAreLookedForInDeclaredOrder) {
    // Whatever the card leaves out takes its default, so the required members alone already give
    // the complete default card.
    const auto minimal = from_value(card(""));
    ASSERT_TRUE(minimal) << refusal(minimal);
    EXPECT_EQ(*minimal, default_widget_settings(WidgetKind::EngineerCard));

    EXPECT_EQ(refusal(from_value(R"({"kind":"engineerCard","displayS":8,"straightsOnly":true,"showMetricsRow":true})")),
              "missing field `profile`");
    // Both displayS and profile are absent here; displayS is reported because it is declared
    // earlier.
    EXPECT_EQ(refusal(from_value(R"({"kind":"engineerCard","straightsOnly":true,"showMetricsRow":true})")),
              "missing field `displayS`");
    // Nothing required is missing, so the unknown key alone causes the refusal.
    EXPECT_EQ(refusal(from_value(card(R"("profile2":1)"))),
              "unknown field `profile2`, expected one of `setupNamePatterns`, `gapAlerts`, `pitLimiterReminders`, "
              "`pitSpeedingToneEnabled`, `pitSpeedingToneVolume`, `disabledCallouts`, `disabledPositionPurposes`, "
              "`optionalCallouts`, `spotterEnabled`, `displayS`, `straightsOnly`, `showMetricsRow`, `profile`");
}

TEST(EngineerCardSettings, RefusalsOfTheNestedRecords) {
    // Values outside the limits share one message, while 65536 does not fit a u16 and is refused
    // by type before any limit applies. Unlike the profile, these nested records have no array
    // form, and each says in its own words what it expected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("gapAlerts":{"thresholdMs":499})", "gap alert value out of bounds"},
        {R"("gapAlerts":{"cooldownSeconds":0})", "gap alert value out of bounds"},
        {R"("gapAlerts":{"minChangeMs":10001})", "gap alert value out of bounds"},
        {R"("gapAlerts":{"threshold":1000})",
         "unknown field `threshold`, expected one of `thresholdMs`, `cooldownSeconds`, `minChangeMs`"},
        {R"("gapAlerts":[1000,30,1500])", "invalid type: sequence, expected a bounded gap alert settings object"},
        {R"("gapAlerts":{"cooldownSeconds":65536})", "invalid value: integer `65536`, expected u16"},
        {R"("pitLimiterReminders":[true])", "invalid type: sequence, expected a pit limiter reminders object"},
        {R"("pitLimiterReminders":{"dropped":1})", "invalid type: integer `1`, expected a boolean"},
        {R"("disabledPositionPurposes":"x")", R"(invalid type: string "x", expected a disabled position purposes object)"},
        {R"("optionalCallouts":null)", "invalid type: null, expected an object containing optional boolean callout flags"},
        {R"("optionalCallouts":{"flag_blue":true})",
         "unknown field `flag_blue`, expected one of `flagBlue`, `fuelLaps`, `tyresPitExit`"},
        {R"("disabledCallouts":[])",
         "invalid type: sequence, expected an object of known callout IDs and boolean suppression flags"},
        {R"("disabledCallouts":{"FLAG_BLUE":1})", "invalid type: integer `1`, expected a boolean"},
        {R"("pitSpeedingToneVolume":256)", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& [extra, message] : cases) {
        EXPECT_EQ(refusal(from_value(card(extra))), message) << extra;
    }
    const auto lower = refusal(from_value(card(R"("disabledCallouts":{"flag_blue":true})")));
    // Compares only the start of the message, since the full list of call-out ids follows. Ids are
    // case-sensitive.
    EXPECT_EQ(lower.rfind("unknown variant `flag_blue`, expected one of `SPOTTER`, `CORNER_NAME`, ", 0), 0U) << lower;
}

TEST(EngineerCardSettings, RepeatedKeysGetTheirOwnMessages) {
    // The strict parser never lets a key through twice; a value built in code
    // can still hold one, and the readers refuse it.
    const std::vector<std::tuple<std::string, core::Json::object_t, std::string>> cases = {
        {"gapAlerts", {{"thresholdMs", 1000}, {"thresholdMs", 1000}}, "duplicate gap alert field"},
        {"pitLimiterReminders", {{"dropped", false}, {"dropped", false}}, "duplicate limiter reminder"},
        {"disabledPositionPurposes", {{"changed", true}, {"changed", true}}, "duplicate position purpose"},
        {"optionalCallouts", {{"flagBlue", true}, {"flagBlue", true}}, "duplicate field `flagBlue`"},
        {"disabledCallouts", {{"FLAG_BLUE", true}, {"FLAG_BLUE", false}}, "duplicate callout ID"},
    };
    for (const auto& [key, members, message] : cases) {
        // Starts from a card that can be read, so the member added next is the only reason for a
        // refusal.
        core::Json settings = testing::json(card(""));
        settings[key] = members;
        // Makes sure the JSON object really kept both entries. A container that merged them would
        // leave nothing repeated for the reader to find.
        ASSERT_EQ(settings[key].size(), 2U) << key;
        EXPECT_EQ(refusal(deserialize_widget_settings(settings)), message) << key;
    }
}

TEST(EngineerCardSettings, GapAlertBoundsAreInclusive) {
    // These three values sit at the end of their ranges and are accepted; the refusal test above
    // has 499, 0 and 10001 from just outside.
    const auto edge = from_value(card(R"("gapAlerts":{"thresholdMs":3000,"cooldownSeconds":360,"minChangeMs":0})"));
    ASSERT_TRUE(edge) << refusal(edge);
    EXPECT_EQ(card_of(*edge).gap_alerts, (GapAlertSettings{3000, 360, 0}));
    // An empty object is valid and leaves each of the three limits at its default.
    const auto empty = from_value(card(R"("gapAlerts":{})"));
    ASSERT_TRUE(empty) << refusal(empty);
    EXPECT_EQ(card_of(*empty).gap_alerts, GapAlertSettings{});
}

TEST(EngineerCardSettings, OptionalMembersAreWrittenOnlyWhereTheyDifferAndReadBackEqual) {
    // Mixes values that differ from the defaults with some that do not, such as CORNER_NAME and
    // changed set to false, and lists the call-outs in an order the writer does not use.
    const auto s = from_value(card(
        R"("gapAlerts":{"cooldownSeconds":60},"pitLimiterReminders":{"dropped":false},)"
        R"("pitSpeedingToneEnabled":true,"pitSpeedingToneVolume":150,)"
        R"("disabledCallouts":{"SPOTTER":true,"FLAG_BLUE":true,"START_READY":true,"CORNER_NAME":false},)"
        R"("disabledPositionPurposes":{"periodic":true,"changed":false},"optionalCallouts":{"fuelLaps":true},)"
        R"("spotterEnabled":true)"));
    ASSERT_TRUE(s) << refusal(s);
    // The false entries are gone and the call-outs are in catalogue order: START_READY stands at
    // position 0 and SPOTTER at 27, with FLAG_BLUE after them. Within gapAlerts only the changed
    // cooldown is written.
    EXPECT_EQ(text_of(*s),
              card(R"("gapAlerts":{"cooldownSeconds":60},"pitLimiterReminders":{"dropped":false},)"
                   R"("pitSpeedingToneEnabled":true,"pitSpeedingToneVolume":150,)"
                   R"("disabledCallouts":{"START_READY":true,"SPOTTER":true,"FLAG_BLUE":true},)"
                   R"("disabledPositionPurposes":{"periodic":true},"optionalCallouts":{"fuelLaps":true},)"
                   R"("spotterEnabled":true)"));
    EXPECT_EQ(round_trip(*s), *s);
    // Read, but not a card the widget offers.
    EXPECT_EQ(validate_widget_settings(*s), 0);

    WidgetSettings all_on = default_widget_settings(WidgetKind::EngineerCard);
    // All three on is the default state, so the whole member is left out, not written as an empty
    // object.
    all_on.get_if<WidgetKind::EngineerCard>()->pit_limiter_reminders = {true, true, true};
    EXPECT_EQ(text_of(all_on).find("pitLimiterReminders"), std::string::npos);
}

TEST(EngineerCardSettings, TheProfileMayComeAsAnArrayAndEachSessionKindHasItsPreset) {
    // The array gives the verbosity, then the toggles in the order flags, fuel, pace, gaps,
    // coaching, lapTimes. Here only flags and lapTimes are on.
    const auto s = from_value(R"({"kind":"engineerCard","displayS":12,"straightsOnly":false,"showMetricsRow":false,)"
                              R"("profile":["quiet",[true,false,false,false,false,true]]})");
    ASSERT_TRUE(s) << refusal(s);
    EXPECT_EQ(card_of(*s).profile, qualify_callout_profile());
    EXPECT_EQ(validate_widget_settings(*s), 2);
    EXPECT_EQ(card_of(default_widget_settings(WidgetKind::EngineerCard)).profile, practice_callout_profile());
    // Differs from the practice preset in two toggles: gaps is on and coaching is off.
    EXPECT_EQ(race_callout_profile(),
              (CalloutProfile{CalloutVerbosity::Normal, {true, true, true, true, false, true}}));
    std::string loud = card("");
    // 8 is the length of "normal" with its quotes; below, 16 is the length of the lapTimes member
    // with its leading comma. Both must match the text in required_members, or the edited JSON
    // would be broken in some other way.
    loud.replace(loud.find(R"("normal")"), 8, R"("loud")");
    EXPECT_EQ(refusal(from_value(loud)),
              "unknown variant `loud`, expected one of `normal`, `quiet`, `onlyWhenSpokenTo`");
    std::string short_toggles = card("");
    short_toggles.replace(short_toggles.find(R"(,"lapTimes":true)"), 16, "");
    EXPECT_EQ(refusal(from_value(short_toggles)), "missing field `lapTimes`");
}

TEST(CalloutCatalogue, TheCornerNameAndSpotterStandAfterTheFurledFlagClearance) {
    // The catalogue holds call-out kinds in display order, and each kind indexes the table of ids.
    // A position is therefore looked up in two steps and is not the kind's own number.
    EXPECT_EQ(callout_ids[callout_catalogue[0]], "START_READY");
    EXPECT_EQ(callout_ids[callout_catalogue[25]], "FLAG_FURLED_CLEARED");
    EXPECT_EQ(callout_ids[callout_catalogue[26]], "CORNER_NAME");
    EXPECT_EQ(callout_ids[callout_catalogue[27]], "SPOTTER");
    EXPECT_EQ(callout_ids[callout_catalogue[28]], "FLAG_BLACK");
    EXPECT_EQ(callout_ids[callout_catalogue[63]], "PROGRAM_PROGRESS");
    std::uint64_t seen = 0;
    // Sets one bit for each kind. All 64 bits set means that no kind is missing, and with 64
    // entries also that none occurs twice. The 1 has to be 64 bits wide, since an int cannot be
    // shifted that far.
    for (const auto k : callout_catalogue) seen |= std::uint64_t{1} << k;
    EXPECT_EQ(seen, ~std::uint64_t{0});
}

}  // namespace
}  // namespace zv::readout
