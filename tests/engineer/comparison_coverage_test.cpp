/*
 * Checks which coverage objects of a compared lap are accepted: exactly four named counters, each
 * an integer from 0 to 512. Each test builds JSON text, parses it with the strict reader and asks
 * coverage_counters_valid for a verdict.
 */
#include "engineer/comparison_coverage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::engineer {
namespace {

// A compared lap as the server sends it, with `coverage` as raw JSON text and
// read through the strict reader, so 3.0 stays a float.
core::Json lap_with(const std::string& coverage) {
    // The text is inserted unquoted, so it may be any JSON value. Text that does not parse fails
    // the test and yields an empty Json.
    auto parsed = core::parse_strict(R"({"lapId":"x","coverage":)" + coverage + "}");
    EXPECT_TRUE(parsed) << coverage;
    return parsed ? *parsed : core::Json();
}

std::string counters(const std::string& reference, const std::string& extra = "") {
    // The other counters are valid, so `reference` decides; `extra` brings its own comma.
    return R"({"referenceZones":)" + reference + R"(,"comparedZones":12,"matched":10,"ambiguous":0)" + extra + "}";
}

TEST(ComparisonCoverage, CounterBounds) {
    struct Case {
        const char* counter;
        bool valid;
    };
    // The type counts as well as the value: 3.0 is refused though whole, while -0 passes as zero.
    const Case cases[] = {
        {"0", true},     {"512", true},  {"-0", true},    {"513", false},  {"-1", false},
        {"3.0", false},  {"3e0", false}, {"1E2", false},  {"0.5", false},  {"\"3\"", false},
        {"null", false}, {"true", false}, {"[3]", false}, {"18446744073709551615", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coverage_counters_valid(lap_with(counters(c.counter))), c.valid) << c.counter;
    }
}

TEST(ComparisonCoverage, EveryCounterIsChecked) {
    // Key order is free, and matched may exceed comparedZones.
    EXPECT_TRUE(coverage_counters_valid(
        lap_with(R"({"ambiguous":2,"matched":512,"comparedZones":0,"referenceZones":7})")));
    // One bad counter each: ambiguous, matched, comparedZones.
    for (const char* bad : {R"({"referenceZones":1,"comparedZones":1,"matched":1,"ambiguous":513})",
                            R"({"referenceZones":1,"comparedZones":1,"matched":-1,"ambiguous":1})",
                            R"({"referenceZones":1,"comparedZones":1.0,"matched":1,"ambiguous":1})"}) {
        EXPECT_FALSE(coverage_counters_valid(lap_with(bad))) << bad;
    }
}

TEST(ComparisonCoverage, ShapeOfTheCoverageObject) {
    struct Case {
        const char* what;
        std::string coverage;
    };
    // The unknown key shows that counting four keys is not enough.
    const Case cases[] = {
        {"fifth key", counters("1", R"(,"extra":0)")},
        {"missing counter", R"({"referenceZones":1,"comparedZones":1,"matched":1})"},
        {"four keys, one unknown", R"({"referenceZones":1,"comparedZones":1,"matched":1,"other":1})"},
        {"not an object", "[1,1,1,1]"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(coverage_counters_valid(lap_with(c.coverage))) << c.what;
    }
    EXPECT_FALSE(coverage_counters_valid(core::Json::object())) << "no coverage";
    EXPECT_FALSE(coverage_counters_valid(core::Json::array())) << "lap not an object";
}

}  // namespace
}  // namespace zv::engineer
