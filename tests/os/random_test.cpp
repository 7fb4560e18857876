#include "os/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>

namespace zv::os {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
    std::array<std::byte, 64> first{};
    std::array<std::byte, 64> second{};
    ASSERT_TRUE(random_bytes(first));
    ASSERT_TRUE(random_bytes(second));
    // 512 random bits: equal draws or an untouched tail mean nothing was read.
    EXPECT_NE(first, second);
    const auto tail = std::span(first).last(16);
    EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_TRUE(random_bytes({}));
}

}  // namespace
}  // namespace zv::os
