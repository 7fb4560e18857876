#include "os/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zv::os {
namespace {

using namespace std::chrono_literals;

// The coarse reading lies between a full reading a tick before and one after.
TEST(CoarseSteadyClock, NeverAheadAndAtMostATickBehind) {
    for (int i = 0; i < 1000; ++i) {
        const auto before = std::chrono::steady_clock::now();
        const auto coarse = coarse_steady_now();
        const auto after = std::chrono::steady_clock::now();
        ASSERT_LE(coarse, after);
        ASSERT_GT(coarse, before - 50ms);
    }
}

}  // namespace
}  // namespace zv::os
