/*
 * Tests the parts of a spoken session introduction: the conditions, the setup-name warning, the
 * identity string and the choice of delivery. build_session_conditions turns a live frame into a
 * record, keeping items in order while the English and Spanish texts stay short enough; what is
 * left out can come later through build_conditions_follow_up. The warning works on patterns
 * compiled beforehand, and the delivery choice is tested as a plain function of mode, session
 * snapshot and calm.
 */
#include "callouts/introduction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::callouts {
namespace {

readout::LiveSessionConditions practice_frame(bool metric = true) {
    readout::LiveSessionConditions live;
    live.air_temperature_c = 24.6;
    live.track_temperature_c = 31.2;
    // 16.667 m/s is 60 km/h or 37.3 mph, hence the limits of 60 and, rounded, 37 below.
    live.pit_limit_mps = 16.667;
    live.pit_limit_valid = true;
    live.wetness_level = 1;
    live.wetness_known = true;
    live.metric = metric;
    live.session_kind_code = 0;
    return live;
}

TEST(IntroductionConditions, ItemsAreKeptInOrderWhileTheTextsFit) {
    const auto metric = build_session_conditions(practice_frame());
    ASSERT_TRUE(metric.has_value());
    EXPECT_EQ(compose_conditions_texts(*metric).english,
              "Practice. Dry track. Track 31 degrees Celsius. Air 25 degrees Celsius.");
    EXPECT_EQ(compose_conditions_texts(*metric).spanish,
              "Práctica. Pista seca. Pista 31 grados Celsius. Aire 25 grados Celsius.");
    EXPECT_FALSE(metric->pit_limit.has_value());  // 17 words with it
    const auto follow_up = build_conditions_follow_up(*metric, practice_frame());
    ASSERT_TRUE(follow_up.has_value());
    EXPECT_EQ(readout::format_session_conditions_text(*follow_up, false), "Pit limit 60 kilometres per hour.");

    const auto imperial = build_session_conditions(practice_frame(false));
    ASSERT_TRUE(imperial.has_value());
    // 31.2 C is 88.16 F and 24.6 C is 76.28 F. The conversion comes before the rounding: 25 C,
    // rounded first, would give 77.
    EXPECT_EQ(imperial->track_temperature, 88);
    EXPECT_EQ(imperial->air_temperature, 76);
    EXPECT_EQ(build_conditions_follow_up(*imperial, practice_frame(false))->pit_limit, 37u);

    readout::LiveSessionConditions cold = practice_frame();
    cold.track_temperature_c = -3.4;
    cold.air_temperature_c = 200.0;  // implausible: left out
    const auto c = build_session_conditions(cold);
    EXPECT_EQ(compose_conditions_texts(*c).english,
              "Practice. Dry track. Track minus 3 degrees Celsius.");  // 14 words with the pit limit
    EXPECT_EQ(compose_conditions_texts(*c).spanish,
              "Práctica. Pista seca. Pista menos 3 grados Celsius.");
}

TEST(IntroductionConditions, RacesWetnessAndTheFrameMatch) {
    readout::LiveSessionConditions race = practice_frame();
    race.session_kind_code = 2;
    race.air_temperature_c.reset();
    const auto r = build_session_conditions(race);
    EXPECT_FALSE(r->pit_limit.has_value());
    // The air reading turns up only after the record was made, so the follow-up carries it: it
    // holds what the record lacks and does not repeat the rest.
    race.air_temperature_c = 20.0;
    const auto follow_up = build_conditions_follow_up(*r, race);
    ASSERT_TRUE(follow_up.has_value());
    EXPECT_FALSE(follow_up->pit_limit.has_value());  // never in a race
    EXPECT_EQ(follow_up->air_temperature, 20);

    // Levels 0 and 8 count as unknown even though wetness_known is still true. A record can be
    // built from such a frame, but the frame is not usable.
    for (const std::uint8_t level : {0, 8}) {
        readout::LiveSessionConditions wet = practice_frame();
        wet.wetness_level = level;
        const auto w = build_session_conditions(wet);
        EXPECT_EQ(compose_conditions_texts(*w).english.substr(0, 36), "Practice. Track conditions unknown. ");
        EXPECT_FALSE(conditions_usable(wet));
    }
    readout::LiveSessionConditions warmup = practice_frame();
    warmup.session_kind_code = 3;
    EXPECT_EQ(compose_conditions_texts(*build_session_conditions(warmup)).english.substr(0, 7), "Warmup.");

    const auto record = *build_session_conditions(practice_frame());
    EXPECT_TRUE(conditions_match_frame(record, practice_frame()));
    readout::LiveSessionConditions changed = practice_frame();
    changed.air_temperature_c = 30.0;  // values may change
    EXPECT_TRUE(conditions_match_frame(record, changed));
    changed.air_temperature_c.reset();
    // A value may drift, but an item the record speaks of must still be present, and the units and
    // session kind must be the same.
    EXPECT_FALSE(conditions_match_frame(record, changed));
    EXPECT_FALSE(conditions_match_frame(record, practice_frame(false)));
    changed = practice_frame();
    changed.session_kind_code = 1;
    EXPECT_FALSE(conditions_match_frame(record, changed));
    EXPECT_FALSE(build_session_conditions([] {
                     auto l = practice_frame();
                     l.metric.reset();
                     return l;
                 }())
                     .has_value());
}

TEST(IntroductionConditions, TheLeadInFitsTheTimeLeft) {
    readout::SessionConditions short_record;
    short_record.wetness = 1;  // "Practice. Dry track." / "Práctica. Pista seca."
    // 2 s left: 28 characters can be said.
    EXPECT_TRUE(lead_in_fits("Hi", short_record, 2'000));  // 24 and 25 bytes
    // Both languages must fit, and Spanish is the longer one here, with an accented letter that
    // takes two bytes, so it decides.
    EXPECT_FALSE(lead_in_fits("Hello", short_record, 2'000));  // 29 bytes in Spanish
    EXPECT_TRUE(lead_in_fits("Hello", short_record, 3'000));
    const auto full = *build_session_conditions(practice_frame());
    // A minute is ample time, so the word count is what refuses this: 2 words and the 11 of the
    // conditions.
    EXPECT_FALSE(lead_in_fits("Welcome back", full, 60'000));  // 13 words
}

TEST(SetupNameWarning, DefaultPatternsAndNameChecks) {
    const SetupNamePatternSet defaults = compile_setup_name_patterns(readout::default_setup_name_patterns());
    // Kind 1 is checked for race names and kind 2 for qualifying names. The match ignores case,
    // and the underscore after Race serves as the end of the word.
    const auto w = setup_name_warning("Race_v3", 1, defaults);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->suggests_race);
    EXPECT_EQ(w->setup_name, "Race_v3");
    EXPECT_EQ(w->pattern.text(), "(?:^|[ ._-])race(?:$|[ ._-])");

    for (const char* name : {"q", "my q setup", "QUALI.sto"}) {
        const auto r = setup_name_warning(name, 2, defaults);
        ASSERT_TRUE(r.has_value()) << name;
        EXPECT_FALSE(r->suggests_race);
    }
    EXPECT_FALSE(setup_name_warning("quality", 2, defaults));
    EXPECT_FALSE(setup_name_warning("race", 0, defaults));  // practice and other sessions are not checked
    EXPECT_FALSE(setup_name_warning("q", 3, defaults));
    EXPECT_FALSE(setup_name_warning(std::nullopt, 1, defaults));
    // The first and last names contain race as a separate word and are refused all the same, for
    // the leading space and for a length of 129.
    for (const std::string& name : {std::string(" race"), std::string("a/race"), std::string(".."),
                                   std::string(124, 'x') + " race"}) {
        EXPECT_FALSE(setup_name_warning(name, 1, defaults)) << name;
    }

    readout::SetupNamePatterns empty = readout::default_setup_name_patterns();
    empty.qualifying = readout::SetupNamePattern::unchecked("");
    EXPECT_FALSE(setup_name_warning("race", 1, compile_setup_name_patterns(empty)));
    EXPECT_EQ(compile_setup_pattern("").state, CompiledSetupPattern::State::no_pattern);
    EXPECT_EQ(compile_setup_pattern("(unclosed").state, CompiledSetupPattern::State::invalid);
    // Nesting is accepted up to 32 groups; 33 are refused although the expression is well formed.
    EXPECT_EQ(compile_setup_pattern(std::string(33, '(') + "a" + std::string(33, ')')).state,
              CompiledSetupPattern::State::invalid);
    EXPECT_EQ(compile_setup_pattern(std::string(32, '(') + "a" + std::string(32, ')')).state,
              CompiledSetupPattern::State::compiled);
    // Stacked repeats multiply to 1000 * 1000, a million copies of one letter, and come back as
    // invalid instead of compiled.
    EXPECT_EQ(compile_setup_pattern("a{1000}{1000}").state, CompiledSetupPattern::State::invalid);
}

TEST(IntroductionIdentity, FiveCountersInOrder) {
    EXPECT_EQ(format_introduction_identity({3, 1, -1, 12, 40}), "e3s1n-1c12t40");
}

TEST(IntroductionDelivery, TheDecisionTable) {
    struct Case {
        std::uint8_t mode;
        std::uint8_t kind;
        std::int32_t state;
        bool started;
        bool calm;
        std::uint8_t result;
    };
    // In these rows result 0 goes with calm and not started, and result 1 with started. Result 2
    // comes when the mode accepts neither flag as given, as in mode 1 with calm alone, and it wins
    // even with both flags set for kinds 2 and 7 at state 4 and for mode 3.
    const Case cases[] = {
        {0, 0, 5, false, true, 0},  {0, 0, 5, false, false, 2}, {0, 2, 3, false, true, 0},
        {0, 2, 4, true, true, 2},   {0, 7, 4, true, true, 2},   {1, 1, 5, true, false, 1},
        {1, 1, 5, false, true, 2},  {1, 2, 4, true, true, 2},   {2, 0, 9, false, true, 0},
        {2, 0, 9, true, false, 1},  {2, 0, 9, false, false, 2}, {2, 2, 2, true, false, 1},
        {2, 2, 4, true, true, 2},   {3, 0, 0, true, true, 2},
    };
    for (const Case& c : cases) {
        IntroductionSnapshot s;
        s.session_kind = c.kind;
        s.session_state = c.state;
        s.started = c.started;
        EXPECT_EQ(decide_introduction_delivery(c.mode, s, c.calm), c.result)
            << int(c.mode) << " " << int(c.kind) << " " << c.state;
    }
}

}  // namespace
}  // namespace zv::callouts
