/*
 * Checks when a long hold of the database lock is reported and how repeats are held back. The
 * reporter is driven with a clock the test moves by hand, so the thirty-second gap needs no
 * waiting; the guard is checked through the log text it leaves when its scope ends.
 */
#include "storage/lock_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/log_capture.hpp"

namespace zv::storage {
namespace {

using namespace std::chrono_literals;

class HoldReporterTest : public ::testing::Test {
protected:
    // The limit is fixed at one second, and now_ stands still until a test moves it.
    std::optional<HoldReport> hold(std::string_view section, std::chrono::nanoseconds held) {
        return reporter_.on_release(section, held, 1s, now_);
    }

    HoldReporter reporter_;
    core::MonotonicTime now_{std::chrono::hours{1}};
};

TEST_F(HoldReporterTest, ReportsHoldsFromTheLimitOnInWholeMilliseconds) {
    EXPECT_EQ(hold("short", 999ms), std::nullopt);
    EXPECT_EQ(hold("at_limit", 1s), (HoldReport{"at_limit", 1000, 0}));
    EXPECT_EQ(hold("long", 2345678us), (HoldReport{"long", 2345, 0}));
}

TEST_F(HoldReporterTest, OneWarningPerSectionEveryThirtySecondsCountingTheHeldBack) {
    ASSERT_TRUE(hold("store", 1500ms));
    // The 49 steps of 500 ms end 24.5 s after the first warning, still inside the gap.
    for (int i = 0; i < 49; ++i) {
        now_ += 500ms;
        EXPECT_EQ(hold("store", 1s), std::nullopt) << i;
    }
    // Another section has its own gap; a short hold is no hold at all.
    EXPECT_TRUE(hold("derived", 1s));
    EXPECT_EQ(hold("store", 10ms), std::nullopt);

    now_ = core::MonotonicTime{std::chrono::hours{1}} + 30s;
    // The count is 49, not 50: the 10 ms hold stayed below the limit.
    EXPECT_EQ(hold("store", 3s), (HoldReport{"store", 3000, 49}));
    now_ += 29s;
    EXPECT_EQ(hold("store", 3s), std::nullopt);
    // The gap runs from the last warning given, so 29 s is too early and 30 s is enough.
    now_ += 1s;
    EXPECT_EQ(hold("store", 3s), (HoldReport{"store", 3000, 1}));
}

TEST(DbHoldGuardTest, WarnsUnderTheContentionTargetWhenTheHoldReachesItsLimit) {
    // The capture must exist before the guards, which log on destruction. A limit of 0 ns is
    // reached by any hold.
    test::LogCapture log("warn");
    { const DbHoldGuard quick("lock_watch_test_quick"); }
    { const DbHoldGuard slow("lock_watch_test_slow", 0ns); }
    const std::string text = log.text();
    EXPECT_EQ(text.find("lock_watch_test_quick"), std::string::npos) << text;
    EXPECT_NE(text.find("A command held the local database lock for a long time"), std::string::npos) << text;
    EXPECT_NE(text.find("command=lock_watch_test_slow"), std::string::npos) << text;
    EXPECT_NE(text.find("suppressed_since_last=0"), std::string::npos) << text;
    EXPECT_NE(text.find("db_contention"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::storage
