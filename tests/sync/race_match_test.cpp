// The pure rules that decide whether a race and a session name the same
// track, layout and car.

#include "sync/races/race_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::sync {
namespace {

using Words = std::vector<std::string>;

// The words drop general terms such as "circuit", "the" and "course", and "GP" is written out as
// two words. A name made of such terms alone leaves an empty list.
TEST(RaceMatchRules, TrackWordsAndPaddedKeys) {
    EXPECT_EQ(track_name_tokens("Silverstone GP Circuit"), (Words{"silverstone", "grand", "prix"}));
    EXPECT_EQ(track_name_tokens("Spa-Francorchamps"), (Words{"spa", "francorchamps"}));
    EXPECT_EQ(track_name_tokens("The Course"), Words{});
    // Lower-casing ASCII letters alone would leave the two UTF-8 bytes of the capital umlaut
    // unchanged, and the two spellings would not meet.
    EXPECT_EQ(track_name_tokens("N\xC3\x9C" "RBURGRING"), Words{"n\xC3\xBC" "rburgring"}) << "full lower-casing";

    // The literal is split after \xB3 because the "d" that follows is a hexadecimal digit and
    // would be read as part of the escape. The key keeps accents and has a space at each end, so
    // that a search in it finds whole words.
    EXPECT_EQ(padded_name_key("Aut\xC3\xB3" "dromo Jos\xC3\xA9 Carlos Pace"), " jos\xC3\xA9 carlos pace ");
    EXPECT_EQ(padded_name_key("Circuit de Spa-Francorchamps"), " spa francorchamps ");
    // Without any word left the key is empty, with no padding either, and an empty key matches
    // nothing.
    EXPECT_EQ(padded_name_key("Circuito del Raceway"), "");
}

TEST(RaceMatchRules, TrackNameLevels) {
    struct Case {
        const char* race;
        const char* session;
        int level;
    };
    // Level 1 means the race's key contains the session's, 2 the reverse, and 5 neither. " spa "
    // is found in " spa francorchamps " but not in a key with "spanish", which the padding
    // prevents.
    for (const Case& c : std::vector<Case>{
             {"Circuit de Spa-Francorchamps", "Spa", 1},
             {"Spa", "Circuit de Spa-Francorchamps", 2},
             {"Spa", "  ", 5},
             {"Spa", "", 5},
             {"Circuit International", "International Raceway", 5},  // stop words only: no key
             {"Monza", "Imola", 5},
             {"Spa", "Spanish GP", 5},  // whole words only
         }) {
        EXPECT_EQ(track_name_level(c.race, c.session), c.level) << c.race << " / " << c.session;
    }
    // Each " - " gives one way to divide track from layout, from left to right, so three parts
    // give two pairs. A division with nothing on its left is left out.
    EXPECT_EQ(dash_splits("A - B - C"), (std::vector<std::pair<std::string, std::string>>{{"A", "B - C"}, {"A - B", "C"}}));
    EXPECT_TRUE(dash_splits(" - B").empty());
}

TEST(RaceMatchRules, TrackVerdicts) {
    struct Case {
        const char* race;
        const char* session;
        std::optional<std::string_view> layout;
        TrackMatch expected;
    };
    const char* nurburgring = "N\xC3\xBC" "rburgring";
    const char* nurburgring_gp = "N\xC3\xBC" "rburgring - GP";
    // In these cases the first number is 1 when track and layout agree, 2 when the track agrees
    // and no layout was compared, and 3 for a rejection. The second is 2 where the layout caused
    // the rejection and 1 elsewhere. "GP" agrees with "Grand Prix" through the word rule, and
    // "Road Oval" with "Oval Road" because word order does not count.
    for (const Case& c : std::vector<Case>{
             {nurburgring_gp, nurburgring, "Grand Prix", {1, 1}},
             {nurburgring_gp, nurburgring, "Nordschleife", {3, 2}},
             {nurburgring_gp, nurburgring, std::nullopt, {2, 1}},
             {nurburgring_gp, "Monza", "Grand Prix", {3, 1}},
             // No " - " in the race's track: the layout is never compared.
             {"Monza", "Monza", "Junior", {2, 1}},
             {"Monza", "Imola", std::nullopt, {3, 1}},
             // The session's own dash gives its layout, in either word order.
             {"Road Atlanta - Full Course", "Road Atlanta - Full Course", std::nullopt, {1, 1}},
             {"Daytona - Road Oval", "Daytona", "Oval Road", {1, 1}},
             {"Road Atlanta - Club", "Road Atlanta - Full Course", std::nullopt, {3, 2}},
             // A blank layout counts as none.
             {"Road Atlanta - Full", "Road Atlanta", "  ", {2, 1}},
         }) {
        EXPECT_EQ(match_race_track(c.race, c.session, c.layout), c.expected)
            << c.race << " / " << c.session << " / " << c.layout.value_or("-");
    }
}

TEST(RaceMatchRules, SimulatorOfARaceText) {
    // A missing text gives "other", the same as an unknown simulator, so callers need no separate
    // case for it.
    EXPECT_EQ(sim_kind_of_text(std::nullopt), RaceSimKind::other);
    EXPECT_EQ(sim_kind_of_text(" iRacing.com "), RaceSimKind::iracing);
    EXPECT_EQ(sim_kind_of_text("LMU"), RaceSimKind::lmu);
    EXPECT_EQ(sim_kind_of_text("Le Mans Ultimate"), RaceSimKind::lmu);
    EXPECT_EQ(sim_kind_of_text("rFactor"), RaceSimKind::other);
}

TEST(RaceMatchRules, CarVerdicts) {
    struct Case {
        const char* race;
        const char* session;
        int level;
    };
    // Level 1 is the same name apart from case and outer spaces, 3 the same car by its words and
    // markers, 5 no match. A marker on one side alone does not refuse: "(2022)" against no year
    // gives 3. Two different years or chassis codes do, as 2015 against 2019. One name inside
    // another is not enough, so "F40" and "Ferrari F40" stay apart.
    for (const Case& c : std::vector<Case>{
             {"BMW M4 GT3", " bmw m4 gt3 ", 1},
             {"BMW M4 GT3 (2022)", "bmw m4 gt3", 3},
             {"Porsche 911 GT3 R", "Porsche 911 RSR", 5},
             {"Corvette", "Chevrolet Corvette", 5},
             {"F40", "Ferrari F40", 5},
             {"F40", "f40", 1},
             {"BMW M3 (E46)", "BMW M3 E92", 5},
             {"BMW M3 (E46)", "BMW M3 Legacy e46", 3},
             {"Mazda MX-5 (evo)", "Mazda MX-5 (evo.2)", 3},
             {"Mazda MX-5 (evo)", "Mazda MX-5 (cup)", 5},
             {"Audi R8 LMS 2015", "Audi R8 LMS (2019)", 5},
             {"Audi R8 LMS (unclosed", "Audi R8 LMS unclosed", 3},
             {"", "Audi", 5},
         }) {
        EXPECT_EQ(match_car_name(c.race, c.session), c.level) << c.race << " / " << c.session;
    }
    // The year is recognised without brackets, and the markers are taken out of the words, so that
    // the two are compared separately.
    const auto signature = car_name_signature("The BMW M3 (E46) 2004 (gtr)");
    EXPECT_EQ(signature.words, (Words{"bmw", "m3"}));
    EXPECT_EQ(markers_of_kind(signature, CarMarkerKind::chassis_code), Words{"e46"});
    EXPECT_EQ(markers_of_kind(signature, CarMarkerKind::model_year), Words{"2004"});
    EXPECT_EQ(markers_of_kind(signature, CarMarkerKind::other), Words{"gtr"});
}

TEST(RaceMatchRules, CanonicalIds) {
    EXPECT_TRUE(checked_canonical_ids("car", "track", "layout"));
    EXPECT_TRUE(checked_canonical_ids(std::string(256, 'a'), "t", "l"));
    // An id must have 1 to 256 characters, without a space or "#". Each bad value is tried as car
    // and as layout, since one bad id refuses the whole set.
    for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a#b")}) {
        EXPECT_FALSE(checked_canonical_ids(bad, "t", "l")) << bad;
        EXPECT_FALSE(checked_canonical_ids("c", "t", bad)) << bad;
    }
    // LMU ids of three filled parts agree on the first part alone. Two parts, or an empty one in
    // the middle, do not qualify, and for iRacing just identical ids match.
    EXPECT_TRUE(canonical_ids_match("lmu", "a/b/c", "a/x/y"));
    EXPECT_FALSE(canonical_ids_match("lmu", "a/b", "a/b/c"));
    EXPECT_FALSE(canonical_ids_match("lmu", "a//c", "a/x/y"));
    EXPECT_FALSE(canonical_ids_match("iracing", "a/b/c", "a/x/y"));
    EXPECT_TRUE(canonical_ids_match("anything", "same", "same"));

    // These two layouts of the same Imola track count as one, although their ids differ.
    const RaceCanonicalIds imola_elms{"car", "ImolaWEC_2024", "IMOLAELMS"};
    const RaceCanonicalIds imola_wec{"car", "ImolaWEC_2024", "IMOLAWEC"};
    EXPECT_EQ(compare_canonical_track_layout(imola_elms, imola_wec), CanonicalTrackVerdict::same);
    EXPECT_EQ(compare_canonical_track_layout({"car", "Spa", "A"}, {"car", "Spa", "B"}),
              CanonicalTrackVerdict::layout_differs);
    // The track is judged first: the equal layout "A" does not help when the tracks differ.
    EXPECT_EQ(compare_canonical_track_layout({"car", "Spa", "A"}, {"car", "Monza", "A"}),
              CanonicalTrackVerdict::track_differs);
}

}  // namespace
}  // namespace zv::sync
