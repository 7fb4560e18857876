// Reading back the stored texts of tyre snapshots and sector times.

#include "telemetry/tire_sector_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::telemetry {
namespace {

// Pins down which JSON texts the tyre and sector readers accept. Values are first written and read
// back for the round trip; handwritten texts then try the other forms, namely objects with unknown
// keys, arrays of bare values, and wrong shapes or ranges, which must come back as errors.
TEST(TireSectorReadTest, TheWrittenTextsReadBackAndNonFiniteValuesReturnAsNaN) {
    const LapSectorTimes times{{{0, 31'000}, {2, 29'500}}};
    EXPECT_EQ(deserialize_sector_times(sector_times_to_text(times)).value(), times);
    EXPECT_EQ(deserialize_sector_times(R"({"sectors":[]})").value(), LapSectorTimes{});

    TireSnapshot snapshot{0.25F, {80, 81, 82, 90, 170, 0.95F}, {}, {}, {}};
    snapshot.rr.wear_avg = std::numeric_limits<float>::infinity();  // written as null
    auto read = deserialize_tire_snapshots(tire_snapshots_to_text({snapshot}));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    // Fields are compared one by one because the NaN in rr equals nothing, not even itself.
    EXPECT_EQ((*read)[0].lf, snapshot.lf);
    EXPECT_EQ((*read)[0].lap_dist_pct, 0.25F);
    EXPECT_TRUE(std::isnan((*read)[0].rr.wear_avg));
}

TEST(TireSectorReadTest, SectorTimesSkipUnknownKeysAndReadAsArraysOfTheirValues) {
    const LapSectorTimes two{{{0, 31'000}, {1, 29'500}}};
    // In array form position replaces the key: [1,29500] is sector 1. The second text also writes
    // the outer object as an array, whose one element is the sector list.
    for (const char* text : {R"({"sectors":[{"sectorNum":0,"timeMs":31000,"valid":true},[1,29500]],"lapId":"x"})",
                             R"([[[0,31000],{"timeMs":29500,"sectorNum":1}]])"}) {
        auto read = deserialize_sector_times(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(*read, two) << text;
    }
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value. [[],[]] has two elements
    // where the outer array form takes one.
    for (const char* text : {R"({"sectors":[{"sectorNum":0,"timeMs":-1}]})", R"({"sectors":[{"sectorNum":0,"timeMs":12.5}]})",
                             R"({"sectors":[[0]]})", R"({"sectors":[[0,1,2]]})", R"([[],[]])",
                             R"({"sectors":[{"sectorNum":0,"timeMs":4294967296}]})"}) {
        EXPECT_FALSE(deserialize_sector_times(text)) << text;
    }
}

TEST(TireSectorReadTest, OtherShapesAreErrors) {
    for (const char* text : {R"({"sectors":7})", R"({"sectors":[{"sectorNum":-1,"timeMs":5}]})",
                             R"({"sectors":[{"sectorNum":1}]})", "[]", "{"}) {
        EXPECT_FALSE(deserialize_sector_times(text)) << text;
    }
    const std::string wheel = R"({"tempL":1,"tempM":1,"tempR":1,"tempCarcass":1,"pressure":1,"wearAvg":1})";
    EXPECT_TRUE(deserialize_tire_snapshots(R"([{"lapDistPct":0.5,"lf":)" + wheel + R"(,"rf":)" + wheel + R"(,"lr":)" +
                                           wheel + R"(,"rr":)" + wheel + "}]"));
    // The second text lacks three wheels; the third has all four but a string as its position.
    for (std::string text : {std::string("{}"), R"([{"lapDistPct":0.5,"lf":)" + wheel + "}]",
                             R"([{"lapDistPct":"x","lf":)" + wheel + R"(,"rf":)" + wheel + R"(,"lr":)" + wheel +
                                 R"(,"rr":)" + wheel + "}]"}) {
        EXPECT_FALSE(deserialize_tire_snapshots(text)) << text;
    }
}

}  // namespace
}  // namespace zv::telemetry
