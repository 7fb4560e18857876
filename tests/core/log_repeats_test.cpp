// The repeat guard of log lines: a budget per kind and window, the rest
// counted and handed over once when the window has run out.

#include "core/log_repeats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::core::log {
namespace {

using namespace std::chrono_literals;
using Due = std::vector<std::pair<std::string, std::uint64_t>>;

Due take_due(RepeatedLines& lines, MonotonicTime now) {
    Due due;
    lines.take_due(now, [&due](std::string_view kind, std::uint64_t count) { due.emplace_back(kind, count); });
    return due;
}

TEST(RepeatedLines, WritesTheBudgetOfEachKindAWindowAndCountsTheRest) {
    const MonotonicTime t0{};
    RepeatedLines lines(2, 10s);
    EXPECT_TRUE(lines.admit("a", t0));
    EXPECT_TRUE(lines.admit("a", t0 + 1s));
    EXPECT_FALSE(lines.admit("a", t0 + 2s));
    EXPECT_FALSE(lines.admit("a", t0 + 3s));
    EXPECT_TRUE(lines.admit("b", t0 + 3s));
    EXPECT_TRUE(lines.counting());

    EXPECT_EQ(take_due(lines, t0 + 9s), Due{});
    // A clock that reads before the window's start leaves the window running.
    EXPECT_EQ(take_due(lines, t0 - 1s), Due{});
    EXPECT_EQ(take_due(lines, t0 + 10s), (Due{{"a", 2}}));
    EXPECT_EQ(take_due(lines, t0 + 11s), Due{});
    EXPECT_FALSE(lines.counting());

    // The summary closed the window: the next line opens a new one.
    EXPECT_TRUE(lines.admit("a", t0 + 10500ms));
    EXPECT_TRUE(lines.admit("a", t0 + 11s));
    EXPECT_FALSE(lines.admit("a", t0 + 12s));
    // A window that ran out with nothing counted needs no summary.
    EXPECT_TRUE(lines.admit("b", t0 + 13s));
    EXPECT_EQ(take_due(lines, t0 + 21s), (Due{{"a", 1}}));

    lines.admit("a", t0 + 21s);
    lines.admit("a", t0 + 21s);
    lines.admit("a", t0 + 21s);
    lines.clear();
    EXPECT_FALSE(lines.counting());
    EXPECT_TRUE(lines.admit("a", t0 + 22s));
}

}  // namespace
}  // namespace zv::core::log
