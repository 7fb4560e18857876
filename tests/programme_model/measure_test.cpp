/*
 * Checks how measures are read from JSON, written back and validated, and which message a bad one
 * gets. Two forms appear: an item with its stint and role, as in a plan, and the bare value, as
 * kept with a stored objective. Messages are compared as whole strings, so both their wording and
 * the order of the checks are fixed here: where an input has several faults, the one reported
 * shows which check runs first. Ranges are tested through JSON and also on measures built in code,
 * which must give the same texts.
 */
#include "programme_model/measure_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::programme_model {
namespace {

Json json(const char* text) { return Json::parse(text); }

// A measure as JSON text and the exact message it must be refused with. Where the text holds more
// than one fault, the message belongs to the check that comes first.
struct Refusal {
    const char* measure;
    const char* message;
};

class MeasureRefusal : public ::testing::TestWithParam<Refusal> {};

// Runs once for each `Refusal` in the list below. The fatal check stops the case when the measure
// was accepted, since there would be no error to read after it.
TEST_P(MeasureRefusal, GivesTheFirstFailureMessage) {
    const auto result = parse_measure_item(json(GetParam().measure));
    ASSERT_FALSE(result.has_value()) << GetParam().measure;
    EXPECT_EQ(result.error(), GetParam().message);
}

// The order of the cases follows the order of the checks. Keys come before values: a nonsense kind
// without params is reported for the missing key. The version and stint come before the params,
// and in v2 the params' type comes before the kind. A version must be the integer 2, so 2.0 is
// refused, although a stint may be written 2.0. For whole numbers the integer check precedes the
// range, so 2.5 laps is not reported as out of range. Several range cases sit one step outside the
// limit, such as 51 laps for 50 or a `lastN` of 2 for 3.
INSTANTIATE_TEST_SUITE_P(
    Measures, MeasureRefusal,
    ::testing::Values(
        Refusal{R"([1])", "measure must be an object"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":3,"consecutive":true},"zeta":1})",
                R"(measure: unknown key "zeta")"},
        // Unknown keys are looked for in byte order, before any missing key.
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{},"b":1,"a":2})", R"(measure: unknown key "a")"},
        Refusal{R"({"stint":1,"role":"primary","kind":"nonsense"})", R"(measure: missing key "params")"},
        Refusal{R"({"stint":0,"role":"primary","kind":"laps","params":{}})", "stint must be an integer >= 1"},
        Refusal{R"({"stint":1.5,"role":"primary","kind":"laps","params":{}})", "stint must be an integer >= 1"},
        Refusal{R"({"stint":1,"role":"Primary","kind":"laps","params":{}})", "role must be primary or condition"},
        Refusal{R"({"stint":2,"role":"primary","version":2,"kind":"laps","params":{}})",
                "v2 measure requires version 2 and stint 1"},
        Refusal{R"({"stint":1,"role":"primary","version":1,"kind":"laps","params":{}})",
                "v2 measure requires version 2 and stint 1"},
        Refusal{R"({"stint":1,"role":"primary","version":2.0,"kind":"laps","params":{}})",
                "v2 measure requires version 2 and stint 1"},
        Refusal{R"({"stint":1,"role":"primary","kind":"qualifying","params":{}})",
                "kind must be laps, consistency or bestLap"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":[]})", "params must be an object"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"nonsense","params":3})", "params must be an object"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"nonsense","params":{}})",
                "unsupported v2 measure kind"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":2.5,"consecutive":true}})",
                "minLaps must be an integer"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":51,"consecutive":true}})",
                "minLaps must be between 1 and 50"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":"3","consecutive":true}})",
                "minLaps must be a number"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":3,"consecutive":1}})",
                "consecutive must be a boolean"},
        Refusal{R"({"stint":1,"role":"primary","kind":"laps","params":{"minLaps":3}})",
                R"(laps.params: missing key "consecutive")"},
        Refusal{R"({"stint":1,"role":"primary","kind":"consistency","params":{"lastN":5,"maxSigmaPct":1,"maxSigmaMs":100}})",
                "consistency needs exactly one of maxSigmaPct / maxSigmaMs"},
        Refusal{R"({"stint":1,"role":"primary","kind":"consistency","params":{"lastN":5}})",
                "consistency needs exactly one of maxSigmaPct / maxSigmaMs"},
        Refusal{R"({"stint":1,"role":"primary","kind":"consistency","params":{"lastN":2,"maxSigmaPct":1}})",
                "lastN must be between 3 and 20"},
        Refusal{R"({"stint":1,"role":"primary","kind":"consistency","params":{"lastN":5,"maxSigmaPct":0.01}})",
                "maxSigmaPct must be between 0.05 and 5"},
        Refusal{R"({"stint":1,"role":"primary","kind":"consistency","params":{"lastN":5,"maxSigmaMs":6000}})",
                "maxSigmaMs must be between 50 and 5000"},
        Refusal{R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"absolute","absoluteMs":90000,"idealConditions":"any"}})",
                R"(bestLap.params: unknown key "idealConditions")"},
        Refusal{R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"absolute","absoluteMs":1000000}})",
                "absoluteMs must be between 20000 and 900000"},
        Refusal{R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"fastest"}})",
                "bestLap.mode must be idealHalfway, previousBestMinus or absolute (averageHalfway: the quick programme)"},
        Refusal{R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"idealHalfway","idealConditions":"dry"}})",
                "idealConditions must be similar or any"},
        Refusal{R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"averageHalfway","extraMs":1001}})",
                "extraMs must be between 0 and 1000"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"consistency","params":{"lastN":6,"maxSigmaPct":1,"maxPaceDeltaPct":1}})",
                "v2 lastN must be 5"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"consistency","params":{"lastN":5,"maxSigmaPct":1,"maxPaceDeltaPct":1,"maxSigmaMs":60}})",
                R"(consistency.params: unknown key "maxSigmaMs")"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"bestLap","params":{"mode":"absolute","toleranceMs":5,"idealConditions":"any"}})",
                "v2 mode must be idealHalfway"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"qualifying","params":{"attempts":11,"maxDeltaPct":1,"idealConditions":"any"}})",
                "attempts must be between 1 and 10"},
        Refusal{R"({"stint":1,"role":"primary","version":2,"kind":"qualifying","params":{"attempts":3,"maxDeltaPct":3.5,"idealConditions":"any"}})",
                "maxDeltaPct must be between 0 and 3"}));

TEST(MeasureParse, ReadsEveryFormWithItsStintAndRole) {
    // Whole numbers written with a decimal point are accepted: 3.0 becomes stint 3 and 4.0 becomes
    // 4 laps. It is the value that has to be whole, not its spelling.
    auto laps = parse_measure_item(
        json(R"({"stint":3.0,"role":"condition","kind":"laps","params":{"minLaps":4.0,"consecutive":false}})"));
    ASSERT_TRUE(laps.has_value()) << laps.error();
    EXPECT_EQ(laps->stint, 3u);
    EXPECT_EQ(laps->role, ObjectiveRole::condition);
    EXPECT_EQ(laps->measure, Measure(LapsV1{{.min_laps = 4, .consecutive = false}}));

    // Both optional keys are left out. A missing `extraMs` reads as 0, and missing
    // `idealConditions` means similar conditions, so `any_conditions` is false.
    auto average = parse_measure_item(json(R"({"stint":1,"role":"primary","kind":"bestLap","params":{"mode":"averageHalfway"}})"));
    ASSERT_TRUE(average.has_value());
    EXPECT_EQ(average->measure, Measure(BestLapV1{.mode = AverageHalfway{0}, .any_conditions = false}));

    auto qualifying = parse_measure_item(json(
        R"({"stint":1,"role":"primary","version":2,"kind":"qualifying","params":{"attempts":3,"maxDeltaPct":0.5,"idealConditions":"any"}})"));
    ASSERT_TRUE(qualifying.has_value()) << qualifying.error();
    EXPECT_EQ(qualifying->measure,
              Measure(QualifyingV2{{.attempts = 3, .max_delta_pct = 0.5, .ideal_conditions = IdealConditions::any}}));

    // 1e30 is whole and at least 1, so it passes the check, but it does not fit 64 bits.
    // Converting such a double directly is undefined in C++, so the reader has to limit it to the
    // largest value first.
    auto huge = parse_measure_item(json(R"({"stint":1e30,"role":"primary","kind":"laps","params":{"minLaps":1,"consecutive":true}})"));
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->stint, UINT64_MAX);
}

// Writing a measure and reading it back must lose nothing. The version has to survive too: a v1
// and a v2 laps measure can hold the same numbers but are different alternatives, and would not
// compare equal.
TEST(MeasureParse, ValueFormReadsBackToTheSameMeasure) {
    // Covers each measure kind in both versions where it exists, with optional fields both set and
    // left out. The numbers lie inside the allowed ranges, because reading back applies the same
    // limits and `validate_measure` is asked as well.
    const Measure forms[] = {
        LapsV1{{.min_laps = 5, .consecutive = true}},
        ConsistencyV1{{.last_n = 7, .max_sigma_ms = 250.0, .max_pace_delta_pct = 1.5}},
        BestLapV1{.mode = IdealHalfway{120.0}, .any_conditions = true},
        BestLapV1{.mode = PreviousBestMinus{300.0}},
        BestLapV1{.mode = AbsoluteLap{95000.0}},
        LapsV2{{.min_laps = 3, .consecutive = false}},
        ConsistencyV2{{.last_n = 5, .max_sigma_pct = 4.5, .max_pace_delta_pct = 8.0}},
        BestLapV2{.tolerance_ms = 250.0, .ideal_conditions = IdealConditions::similar},
        QualifyingV2{{.attempts = 2, .max_delta_pct = 1.0, .ideal_conditions = IdealConditions::similar}},
    };
    for (const auto& measure : forms) {
        auto read = read_measure_value(measure_to_value(measure));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, measure) << measure_to_value(measure).dump();
        EXPECT_TRUE(validate_measure(measure).has_value());
    }
}

// A measure built in code has not been through the JSON reader, so validation has to repeat its
// checks. The spread case sets both limits, where exactly one is allowed.
TEST(MeasureParse, ValidateMeasureGivesTheParsingMessages) {
    EXPECT_EQ(validate_measure(LapsV1{{.min_laps = 60}}).error(), "minLaps must be between 1 and 50");
    EXPECT_EQ(validate_measure(ConsistencyV1{{.last_n = 5, .max_sigma_pct = 1.0, .max_sigma_ms = 100.0}}).error(),
              "consistency needs exactly one of maxSigmaPct / maxSigmaMs");
    EXPECT_EQ(validate_measure(ConsistencyV2{{.last_n = 5, .max_sigma_pct = 6.0, .max_pace_delta_pct = 1.0}}).error(),
              "maxSigmaPct must be between 0.05 and 5");
    // Comparisons with NaN are false, so a range test alone might let it through or give a
    // misleading text. It is refused as not being a number, before any range is looked at.
    EXPECT_EQ(validate_measure(BestLapV1{.mode = AbsoluteLap{std::nan("")}}).error(), "absoluteMs must be a number");
}

TEST(MeasureParse, NumberRangeMessages) {
    EXPECT_EQ(check_number_range(std::numeric_limits<double>::infinity(), "x", 0, 1, false).error(),
              "x must be a number");
    // 2.5 lies inside 0 to 5, so only the last argument, which asks for a whole number, makes it
    // fail.
    EXPECT_EQ(check_number_range(2.5, "x", 0, 5, true).error(), "x must be an integer");
    // The limits are printed in plain decimal form: 900000 must not turn into an exponent. The
    // next check shows that the upper limit itself is allowed and that the value is handed back.
    EXPECT_EQ(check_number_range(-1, "x", 0.05, 900000, false).error(), "x must be between 0.05 and 900000");
    EXPECT_EQ(*check_number_range(5, "x", 0.05, 5, false), 5);
}

TEST(MeasureParse, StoredPrimaryObjectiveAndItemLookup) {
    // The result pairs the item id with the measure. The version in the stored value is respected,
    // so this comes back as the v2 form and not as v1 with the same numbers.
    auto stored = stored_primary_objective(json(
        R"({"itemId":"q1","measure":{"version":2,"kind":"laps","params":{"minLaps":3,"consecutive":true}}})"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, "q1");
    EXPECT_EQ(stored->second, Measure(LapsV2{{.min_laps = 3, .consecutive = true}}));
    // A stint key of its own is not a stored primary's.
    EXPECT_FALSE(stored_primary_objective(json(
        R"({"itemId":"q1","measure":{"stint":1,"kind":"laps","params":{"minLaps":3,"consecutive":true}}})")));
    // The measure is valid here; the id is a number and not a string, and that alone makes the
    // whole objective unreadable.
    EXPECT_FALSE(stored_primary_objective(json(R"({"itemId":7,"measure":{"kind":"laps","params":{"minLaps":3,"consecutive":true}}})")));

    // The first two entries, a plain number and an item whose measure is text, must be passed over
    // without an error. Both "a" and "b" match stint 2, as 2.0 equals 2, and the first in the list
    // wins.
    const Json items = json(R"([5,{"measure":"x"},{"id":"a","measure":{"stint":2}},{"id":"b","measure":{"stint":2.0}}])");
    const std::vector<Json> list(items.begin(), items.end());
    const Json* found = find_item_for_stint(list, 2);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["id"], "a");
    // No item has stint 1, and a null pointer says so. Callers have to test for it before they
    // read the item.
    EXPECT_EQ(find_item_for_stint(list, 1), nullptr);
}

}  // namespace
}  // namespace zv::programme_model
