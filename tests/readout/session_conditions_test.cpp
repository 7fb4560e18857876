/*
 * Checks the spoken session conditions from single sentences up to whole announcements, in English
 * and Spanish and in both unit systems. Two builders give a live race and a published race that
 * agree, and the derivation tests edit one or both. In derive_session_conditions the published
 * record says which parts are wanted and the live reading supplies their values, or refuses them
 * all. air_and_pit_limit_record starts from the live reading and the announcement settings
 * instead, and drops the parts it cannot use. The last tests cover the plausible ranges of
 * readings and the rules for setup names and labels.
 */
#include "readout/session_conditions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace zv::readout {
namespace {

// The sentence functions do not convert: the number is spoken as given and the flag only chooses
// the unit's name. A negative number gets the word for minus, and zero gets none.
TEST(SessionConditionsTest, TemperatureAndPitLimitSentences) {
    struct Case {
        std::int32_t value;
        bool metric, spanish, track;
        const char* expected;
    };
    // The last case is the least 32-bit value. Its magnitude, 2147483648, does not fit the same
    // signed type, so the sign cannot be removed by negating it there without overflow.
    const Case cases[] = {
        {24, true, false, false, "Air 24 degrees Celsius."},
        {-5, true, false, false, "Air minus 5 degrees Celsius."},
        {0, true, false, false, "Air 0 degrees Celsius."},
        {-2, false, true, true, "Pista menos 2 grados Fahrenheit."},
        {31, true, true, false, "Aire 31 grados Celsius."},
        {std::numeric_limits<std::int32_t>::min(), true, false, true, "Track minus 2147483648 degrees Celsius."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temperature_sentence(c.value, c.metric, c.spanish, c.track), c.expected);
    }
    EXPECT_EQ(pit_limit_sentence(80, true, false), "Pit limit 80 kilometres per hour.");
    EXPECT_EQ(pit_limit_sentence(50, false, false), "Pit limit 50 miles per hour.");
    EXPECT_EQ(pit_limit_sentence(60, true, true), "Límite de boxes 60 kilómetros por hora.");
    EXPECT_EQ(pit_limit_sentence(45, false, true), "Límite de boxes 45 millas por hora.");
}

// One space stands between two sentences and none at either end, so a missing part leaves no gap.
// With both parts missing the text is empty.
TEST(SessionConditionsTest, AirAndPitLimitTextJoinsWhatIsPresent) {
    EXPECT_EQ(format_session_conditions_text({18, 60, true, nullptr}, false),
              "Air 18 degrees Celsius. Pit limit 60 kilometres per hour.");
    EXPECT_EQ(format_session_conditions_text({std::nullopt, 60, true, nullptr}, false), "Pit limit 60 kilometres per hour.");
    EXPECT_EQ(format_session_conditions_text({64, std::nullopt, false, nullptr}, true), "Aire 64 grados Fahrenheit.");
    EXPECT_EQ(format_session_conditions_text({}, false), "");
}

// The order is fixed: session, wetness, track temperature, air temperature, pit limit. A missing
// temperature or limit is passed over in silence, while a missing wetness is spoken of as unknown.
TEST(SessionConditionsTest, BriefingInBothLanguages) {
    SessionConditions c;
    c.session_type = 2;
    c.wetness = 3;
    c.track_temperature = 31;
    c.air_temperature = 22;
    c.pit_limit = 60;
    const BriefingTexts texts = session_briefing_texts(c);
    EXPECT_EQ(texts.english,
              "Race. Track slightly damp. Track 31 degrees Celsius. Air 22 degrees Celsius. Pit limit 60 kilometres "
              "per hour.");
    EXPECT_EQ(texts.spanish,
              "Carrera. Pista levemente húmeda. Pista 31 grados Celsius. Aire 22 grados Celsius. Límite de boxes 60 "
              "kilómetros por hora.");
    // briefing_text has to agree with the text of the same language from session_briefing_texts,
    // so the two cannot drift apart.
    EXPECT_EQ(briefing_text(c, true), texts.spanish);

    // One record serves three checks in turn, so whatever a step sets stays for the next unless it
    // is changed. The flag is therefore cleared before the session type is tried.
    SessionConditions warmup;
    warmup.warmup = true;
    EXPECT_EQ(briefing_text(warmup, false), "Warmup. Track conditions unknown.");
    warmup.warmup = false;
    warmup.session_type = 1;
    warmup.wetness = 7;
    EXPECT_EQ(briefing_text(warmup, true), "Clasificación. Pista extremadamente mojada.");
    // Code 9 is spoken as a race, just as code 2 is above.
    warmup.session_type = 9;
    warmup.wetness = 1;
    EXPECT_EQ(briefing_text(warmup, false), "Race. Dry track.");
}

// Live values are in degrees Celsius and metres per second. 22.2222 m/s is 79.99992 km/h, spoken
// as 80, or about 49.7 mph, spoken as 50. The track's 30.5 degrees sit on a half, to show which
// way it is rounded.
LiveSessionConditions live_race() {
    LiveSessionConditions live;
    live.air_temperature_c = 20.0;
    live.track_temperature_c = 30.5;
    live.pit_limit_mps = 22.2222;
    live.pit_limit_valid = true;
    live.wetness_level = 2;
    live.wetness_known = true;
    live.metric = true;
    live.session_kind_code = 2;
    return live;
}

// The zeros mark the parts as present, and the wetness differs from the live one. A published
// value that slipped through the derivation would show at once, because none of them equals the
// live value.
SessionConditions published_race(bool metric = true) {
    SessionConditions c;
    c.session_type = 2;
    c.metric = metric;
    c.air_temperature = 0;
    c.track_temperature = 0;
    c.pit_limit = 0;
    c.wetness = 1;
    return c;
}

TEST(SessionConditionsTest, DerivationConvertsLiveValuesToTheDisplayUnit) {
    const std::optional<SessionConditions> metric = derive_session_conditions(published_race(), live_race());
    ASSERT_TRUE(metric);
    EXPECT_EQ(metric->air_temperature, 20);
    EXPECT_EQ(metric->track_temperature, 31);  // half away from zero
    EXPECT_EQ(metric->pit_limit, 80U);
    EXPECT_EQ(metric->wetness, 2);
    // The first 22 characters hold the session and the wetness, which is all this line has to
    // prove; the numbers are checked above.
    EXPECT_EQ(briefing_text(*metric, false).substr(0, 22), "Race. Mostly dry track");

    LiveSessionConditions imperial_live = live_race();
    // Both sides have to change to imperial together, since a difference in units is refused.
    imperial_live.metric = false;
    const std::optional<SessionConditions> imperial = derive_session_conditions(published_race(false), imperial_live);
    ASSERT_TRUE(imperial);
    // 20 x 1.8 + 32 = 68 exactly, and 30.5 x 1.8 + 32 = 86.9, which rounds to 87. The conversion
    // works on the unrounded reading: from 31 degrees it would give 87.8, and so 88.
    EXPECT_EQ(imperial->air_temperature, 68);
    EXPECT_EQ(imperial->track_temperature, 87);  // 86.9
    EXPECT_EQ(imperial->pit_limit, 50U);
    EXPECT_EQ(pit_limit_sentence(*imperial->pit_limit, false, false), "Pit limit 50 miles per hour.");

    // A part the published record does not carry is not asked of the live conditions.
    LiveSessionConditions bare = live_race();
    // The live reading lacks exactly the two parts that the published record is about to lose. Had
    // either stayed in the record, the whole derivation would be refused, as the next test shows.
    bare.air_temperature_c.reset();
    bare.pit_limit_valid = false;
    SessionConditions without = published_race();
    without.air_temperature.reset();
    without.pit_limit.reset();
    const std::optional<SessionConditions> derived = derive_session_conditions(without, bare);
    ASSERT_TRUE(derived);
    EXPECT_FALSE(derived->air_temperature);
    EXPECT_FALSE(derived->pit_limit);
}

// Unlike the call-out record further down, one part that cannot be confirmed refuses the whole
// result; the part is not left out.
TEST(SessionConditionsTest, DerivationRefusesWhatTheLiveConditionsCannotConfirm) {
    struct Case {
        const char* name;
        std::function<void(SessionConditions&, LiveSessionConditions&)> edit;
    };
    using P = SessionConditions;
    using L = LiveSessionConditions;
    // The first two cases show that practice and warm-up are told apart in both directions: live
    // code 3 is a warm-up and needs the published flag, while code 0 must not have it. On the
    // limits, 0.25 m/s is 0.9 km/h and 111.2 m/s is 400.32 km/h, just outside either end.
    const Case cases[] = {
        {"practice became warm-up",
         [](P& p, L& l) {
             p.session_type = 0;
             l.session_kind_code = 3;
         }},
        {"warm-up published for a practice", [](P& p, L& l) {
             p.session_type = 0;
             p.warmup = true;
             l.session_kind_code = 0;
         }},
        {"qualifying became race", [](P& p, L&) { p.session_type = 1; }},
        {"units undetermined", [](P&, L& l) { l.metric.reset(); }},
        {"units changed", [](P&, L& l) { l.metric = false; }},
        {"air temperature gone", [](P&, L& l) { l.air_temperature_c.reset(); }},
        {"track temperature gone", [](P&, L& l) { l.track_temperature_c.reset(); }},
        {"wetness unknown", [](P&, L& l) { l.wetness_known = false; }},
        {"wetness level 0", [](P&, L& l) { l.wetness_level = 0; }},
        {"pit limit not valid", [](P&, L& l) { l.pit_limit_valid = false; }},
        {"pit limit 0.9 km/h", [](P&, L& l) { l.pit_limit_mps = 0.25; }},
        {"pit limit over 400 km/h", [](P&, L& l) { l.pit_limit_mps = 111.2; }},
    };
    // Both sides are built anew for each case. They agree before the edit, so the edit is what
    // causes the refusal.
    for (const Case& c : cases) {
        SessionConditions published = published_race();
        LiveSessionConditions live = live_race();
        c.edit(published, live);
        EXPECT_FALSE(derive_session_conditions(published, live)) << c.name;
    }
    // A live code above the known ones still confirms a published race, so 7 is taken like 2.
    SessionConditions higher_kind = published_race();
    LiveSessionConditions live = live_race();
    live.session_kind_code = 7;
    EXPECT_TRUE(derive_session_conditions(higher_kind, live));
}

// The session-conditions call-out from the live conditions of a practice at
// 24.6 °C with a 60 km/h limit: each announced part, the limit never in a race.
TEST(SessionConditionsTest, AirAndPitLimitRecordFromTheLiveConditions) {
    // 24.6 degrees round to 25, or 76.28 Fahrenheit to 76. 16.667 m/s is 60.0012 km/h, spoken as
    // 60, or about 37.3 mph, spoken as 37.
    LiveSessionConditions practice = live_race();
    practice.session_kind_code = 0;
    practice.air_temperature_c = 24.6;
    practice.pit_limit_mps = 16.667;
    const auto announce = [](bool air, bool pit_limit) {
        auto a = std::make_shared<ConditionsAnnouncement>();
        a->air = air;
        a->pit_limit = pit_limit;
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(LiveSessionConditions&)> edit;
        bool air, pit_limit;
        const char* english;  // none refused
        const char* spanish = nullptr;
    };
    // A part is spoken when it is announced, present in the live reading and usable; otherwise it
    // drops out and the other remains. There is no record when both drop out, or when the units
    // are unknown, since then neither number could be given a unit. A race removes the limit, so
    // asking for the limit alone leaves nothing.
    const Case cases[] = {
        {"both parts", {}, true, true, "Air 25 degrees Celsius. Pit limit 60 kilometres per hour.",
         "Aire 25 grados Celsius. Límite de boxes 60 kilómetros por hora."},
        {"imperial", [](auto& l) { l.metric = false; }, true, true,
         "Air 76 degrees Fahrenheit. Pit limit 37 miles per hour."},
        {"the air temperature alone", {}, true, false, "Air 25 degrees Celsius."},
        {"the pit limit alone, with no leading space", {}, false, true, "Pit limit 60 kilometres per hour."},
        {"a warm-up still gives the limit", [](auto& l) { l.session_kind_code = 3; }, false, true,
         "Pit limit 60 kilometres per hour."},
        {"a race never gives the limit", [](auto& l) { l.session_kind_code = 2; }, true, true,
         "Air 25 degrees Celsius."},
        {"a part not published is left out", [](auto& l) { l.air_temperature_c.reset(); }, true, true,
         "Pit limit 60 kilometres per hour."},
        {"a limit under 1 km/h is left out", [](auto& l) { l.pit_limit_mps = 0.25; }, true, true,
         "Air 25 degrees Celsius."},
        {"nothing announced", {}, false, false, nullptr},
        {"nothing left to say", [](auto& l) { l.session_kind_code = 2; }, false, true, nullptr},
        {"units undetermined", [](auto& l) { l.metric.reset(); }, true, true, nullptr},
    };
    for (const Case& c : cases) {
        LiveSessionConditions live = practice;
        // Cases without a change hold an empty function, and calling one would throw.
        if (c.edit) c.edit(live);
        const auto record = air_and_pit_limit_record(live, announce(c.air, c.pit_limit));
        // A null text stands for a case that must give no record at all, so there is nothing to
        // format.
        if (!c.english) {
            EXPECT_FALSE(record) << c.name;
            continue;
        }
        ASSERT_TRUE(record) << c.name;
        // What the builder makes must also pass the separate validity check, so the two have to
        // keep the same rules.
        EXPECT_TRUE(air_and_pit_limit_record_valid(*record)) << c.name;
        EXPECT_EQ(format_session_conditions_text(*record, false), c.english) << c.name;
        if (c.spanish) {
            EXPECT_EQ(format_session_conditions_text(*record, true), c.spanish) << c.name;
        }
    }
    EXPECT_FALSE(air_and_pit_limit_record(practice, nullptr)) << "no settings";
    EXPECT_FALSE(air_and_pit_limit_record_valid(AirAndPitLimit{})) << "nothing to say";
}

// Temperatures from -100 to 150 degrees are kept with both ends included, and the check comes
// before any rounding: 150.4 is refused although it would round to 150. A pit limit needs its
// valid flag as well as a finite speed above zero, and 100.5 m/s is already too fast.
TEST(SessionConditionsTest, LiveReadingsKeepOnlyPlausibleValues) {
    EXPECT_EQ(plausible_temperature(150.0F), 150.0);
    EXPECT_EQ(plausible_temperature(-100.0F), -100.0);
    EXPECT_FALSE(plausible_temperature(150.4F));
    EXPECT_FALSE(plausible_temperature(NAN));
    EXPECT_TRUE(plausible_pit_limit(true, 22.2222));
    EXPECT_FALSE(plausible_pit_limit(false, 22.2222));
    EXPECT_FALSE(plausible_pit_limit(true, 0.0));
    EXPECT_FALSE(plausible_pit_limit(true, 100.5));
    EXPECT_FALSE(plausible_pit_limit(true, INFINITY));
}

// A setup name is a bare name and not a path, so separators, colons and the two dot entries are
// refused, as are blanks at either end, control characters and broken UTF-8.
TEST(SessionConditionsTest, SetupNamesAndLabels) {
    struct Case {
        std::string name;
        bool kept;
    };
    // The bytes C2 85 are U+0085, a control character outside ASCII, so a test for low byte values
    // alone would miss it. FF and FE do not occur in valid UTF-8. Length is counted in characters
    // as well as bytes: 128 letters pass, while 256 are refused.
    const Case cases[] = {
        {"race_low_fuel", true},
        {"Qualifying señal", true},
        {"", false},
        {" leading", false},
        {"trailing\t", false},
        {".", false},
        {"..", false},
        {"sebring:race", false},
        {"setups/race", false},
        {"setups\\race", false},
        {"tab\tinside", false},
        {"next\xC2\x85line", false},
        {std::string(256, 'a'), false},  // within the bytes, over the characters
        {std::string(128, 'a'), true},
        {std::string(257, 'a'), false},
        {"\xFF\xFE", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setup_name_of(c.name).has_value(), c.kept) << c.name;
    }
    std::string accents;
    for (int i = 0; i < 128; ++i) accents += "é";  // 256 bytes, 128 characters
    // The accepted name comes back unchanged, not shortened or rewritten.
    EXPECT_EQ(setup_name_of(accents), accents);

    // A label may be absent, but one that is present must not be empty. At 97 characters it is too
    // long, and a line break is refused.
    EXPECT_TRUE(label_acceptable(std::nullopt));
    EXPECT_TRUE(label_acceptable(std::string("Endurance run")));
    EXPECT_FALSE(label_acceptable(std::string()));
    EXPECT_FALSE(label_acceptable(std::string(97, 'x')));
    EXPECT_FALSE(label_acceptable(std::string("line\nbreak")));
    // This check looks at the characters alone: a space inside a name is fine, a colon is not.
    EXPECT_TRUE(name_characters_acceptable("Spa 24h"));
    EXPECT_FALSE(name_characters_acceptable("C:drive"));
}

}  // namespace
}  // namespace zv::readout
