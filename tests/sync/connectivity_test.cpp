// The backend's reachability as the sync requests find it.

#include "sync/backend/connectivity.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;

// Overlapping matches count too, because the search resumes one character after the start of the
// last one: "aaa" holds "aa" twice.
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST(ConnectivityTracker, TwoFailuresStayOnlineAndASuccessClearsThemQuietly) {
    core::FakeClock clock;
    ConnectivityTracker tracker(clock);
    test::LogCapture log;
    tracker.record_request_failure();
    tracker.record_request_failure();
    EXPECT_TRUE(tracker.is_online());
    EXPECT_EQ(tracker.consecutive_failures(), 2u);
    EXPECT_TRUE(log.contains("Request failure 2 of 3 before offline")) << log.text();
    tracker.record_request_success();
    EXPECT_EQ(tracker.consecutive_failures(), 0u);
    // Going offline and coming back each have their own message. Below the threshold neither may
    // appear, so a success after two failures clears the count without reporting a recovery.
    EXPECT_FALSE(log.contains("offline after")) << log.text();
    EXPECT_FALSE(log.contains("restored")) << log.text();
}

TEST(ConnectivityTracker, TheThirdFailureGoesOfflineOnceAndTheNextSuccessReportsEveryFailure) {
    core::FakeClock clock;
    ConnectivityTracker tracker(clock);
    test::LogCapture log;
    // The third failure crosses the threshold. The fourth and fifth must not repeat the offline
    // line, yet they still count, as the "after 5 failures" below shows.
    for (int i = 0; i < 5; ++i) tracker.record_request_failure();
    EXPECT_FALSE(tracker.is_online());
    EXPECT_EQ(occurrences(log.text(), "Marking as offline after 3 consecutive failures"), 1u) << log.text();
    EXPECT_EQ(occurrences(log.text(), "offline after"), 1u) << log.text();

    // The fake clock has not moved since the tracker was built and no success has been recorded,
    // so the 90 seconds run from the tracker's start.
    clock.advance(90s);
    EXPECT_EQ(tracker.seconds_since_last_success(), 90u);
    tracker.record_request_success();
    EXPECT_TRUE(tracker.is_online());
    EXPECT_TRUE(log.contains("Connection restored after 5 failures")) << log.text();
    EXPECT_TRUE(log.contains("zarnel_divuved::connectivity")) << log.text();
    EXPECT_EQ(tracker.seconds_since_last_success(), 0u);
}

}  // namespace
}  // namespace zv::sync
