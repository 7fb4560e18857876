// Car-number and name orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "live/camera_numbers.hpp"

namespace zv::live {
namespace {

TEST(CarNumberOrder, NumberFirstThenLength) {
    std::vector<std::string> numbers = {"11", "010", "007", "9", "10", "07", "7", "0", "00", "999"};
    std::stable_sort(numbers.begin(), numbers.end(), car_number_less);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "00", "7", "07", "007", "9", "10", "010", "11", "999"}));
}

TEST(CarNumberOrder, EqualTextsKeepTheirPlaceInAStableSort) {
    EXPECT_FALSE(car_number_less("07", "07"));
    std::vector<std::pair<std::string, int>> cars = {{"07", 1}, {"5", 2}, {"07", 3}};
    std::stable_sort(cars.begin(), cars.end(), [](const auto& a, const auto& b) {
        return car_number_less(a.first, b.first);
    });
    EXPECT_EQ(cars, (std::vector<std::pair<std::string, int>>{{"5", 2}, {"07", 1}, {"07", 3}}));
}

TEST(NameOrder, AsciiCaseIsIgnoredOtherBytesAreNot) {
    EXPECT_FALSE(name_less_ignoring_case("alpha", "ALPHA"));
    EXPECT_FALSE(name_less_ignoring_case("ALPHA", "alpha"));
    EXPECT_TRUE(name_less_ignoring_case("alpha", "Zulu"));
    EXPECT_TRUE(name_less_ignoring_case("Al", "alpha"));  // a prefix sorts first
    // "é" stays lower case; its bytes (C3 A9) differ from "É" (C3 89) and sort after ASCII.
    EXPECT_TRUE(name_less_ignoring_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(name_less_ignoring_case("z", "\xC3\xA9"));
    // Invalid UTF-8 compares as U+FFFD (EF BF BD): after "é", equal to another invalid byte.
    EXPECT_TRUE(name_less_ignoring_case("\xC3\xA9", "\xFF"));
    EXPECT_FALSE(name_less_ignoring_case("\xFE", "\xFF"));
}

}  // namespace
}  // namespace zv::live
