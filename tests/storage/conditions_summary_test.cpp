// The summary of a stored conditions document: which versions are read, the
// rounding of the temperatures, and the reasons kept.

#include "storage/sessions/conditions_summary.hpp"

#include <gtest/gtest.h>

namespace zv::storage::conditions_summary_testing {
namespace {

using core::Json;
using R = ConditionChangeReason;

std::optional<ConditionsSummary> summary(const char* text) { return summarize_track_conditions(Json::parse(text)); }

TEST(ConditionsSummary, OnlyAnObjectOfVersionOneIsSummarised) {
    // The version must be the integer 1: the string "1" and the float 1.0 are refused like other
    // versions. An array and null fail because they are not objects.
    for (const char* text : {R"({"v":2})", R"({"v":"1"})", R"({"v":1.5})", R"({"v":1.0})", R"({"v":-1})",
                             R"({"surface":"dry"})", R"([{"v":1}])", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(summary(text));
    }
    const auto bare = summary(R"({"v":1})");
    ASSERT_TRUE(bare);
    // Fields missing from the document are still written, as null, false or an empty list, so
    // readers find the same keys each time.
    EXPECT_EQ(conditions_summary_json(*bare).dump(),
              R"({"surface":null,"trackTempStartC":null,"trackTempEndC":null,"changed":false,"changedReasons":[]})");
}

TEST(ConditionsSummary, TemperaturesRoundToATenthAwayFromZero) {
    struct Case {
        const char* temp;
        std::optional<double> rounded;
    };
    // 21.25 and -3.25 are exact in binary and so true ties: they must give 21.3 and -3.3, where
    // rounding half to even would give 21.2 and -3.2. A number in quotes is no temperature.
    for (const Case& c : {Case{"21.25", 21.3}, Case{"-3.25", -3.3}, Case{"18.04", 18.0}, Case{"20", 20.0},
                          Case{R"("21.2")", std::nullopt}, Case{"null", std::nullopt}}) {
        SCOPED_TRACE(c.temp);
        // temp goes in as raw JSON, which is how a case can hold a quoted string or null. The
        // joined text lives until the call ends, long enough for summary to parse it.
        const auto s = summary((std::string(R"({"v":1,"start":{"trackTempC":)") + c.temp +
                                R"(},"end":{"trackTempC":)" + c.temp + "}}")
                                   .c_str());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->track_temp_start_c, c.rounded);
        EXPECT_EQ(s->track_temp_end_c, c.rounded);
    }
    EXPECT_EQ(summary(R"({"v":1,"start":21.2})")->track_temp_start_c, std::nullopt) << "start must be an object";
}

TEST(ConditionsSummary, SurfaceChangeAndReasonsAreTakenOnlyAsWritten) {
    // Mixes accepted reasons, a repeat, an unknown word, a number and objects. The object
    // {"declaredWet":null} counts as a reason, {"precipitation":1} does not.
    const auto s = summary(
        R"({"v":1,"surface":"wet","changed":true,"changedReasons":["trackTemp","wetness","trackTemp","rain",3,)"
        R"({"declaredWet":null},{"precipitation":1},{"wetness":null,"trackTemp":null}]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->surface, TrackSurface::wet);
    EXPECT_TRUE(s->changed);
    // Wetness comes first although the document starts with trackTemp, and the repeat is gone: the
    // summary uses its own order, unlike parse_change_reasons below.
    EXPECT_EQ(s->changed_reasons, (std::vector<R>{R::wetness, R::track_temp, R::declared_wet}));
    EXPECT_EQ(conditions_summary_json(*s)["changedReasons"].dump(), R"(["wetness","trackTemp","declaredWet"])");

    EXPECT_EQ(summary(R"({"v":1,"surface":"Wet"})")->surface, std::nullopt);
    // Only the JSON value true counts as changed; the number 1 is not converted.
    EXPECT_FALSE(summary(R"({"v":1,"changed":1})")->changed);
    EXPECT_TRUE(summary(R"({"v":1,"changedReasons":"wetness"})")->changed_reasons.empty());
    EXPECT_EQ(parse_change_reasons(Json::parse(R"(["trackTemp","wetness","trackTemp"])")),
              (std::vector<R>{R::track_temp, R::wetness, R::track_temp}))
        << "in array order, repeats kept";
}

TEST(ConditionsSummary, MatchWordsAreExact) {
    EXPECT_TRUE(is_condition_match_word("similar"));
    EXPECT_TRUE(is_condition_match_word("any"));
    // The match is case-sensitive, and an empty word is not taken as "any".
    for (const char* word : {"Similar", "ANY", "", "same"}) EXPECT_FALSE(is_condition_match_word(word)) << word;
}

}  // namespace
}  // namespace zv::storage::conditions_summary_testing
