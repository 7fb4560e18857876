#include "platform/stop_signals.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

namespace zv::platform {
namespace {

// In a child of its own: watches the stop signals and tells the parent which
// one came first. Exits 3 when it was not the one named in ZV_STOP_SIGNAL.
TEST(StopSignals, DISABLED_WatchedInAChild) {
    const auto link = test::ParentLink::from_environment();
    const std::string expected = std::getenv("ZV_STOP_SIGNAL");
    ASSERT_TRUE(watch_stop_signals([&link, expected](std::string_view signal) {
        if (signal != expected) std::_Exit(3);
        link.signal_ready();
    }));
    EXPECT_FALSE(watch_stop_signals([](std::string_view) {})) << "installed once per process";
    link.signal_ready();
    link.wait_for_release();
}

// The first stop signal is handed to the program and ends nothing; a second
// ends the process as the signal does unhandled.
TEST(StopSignals, TheFirstIsHandedOnASecondEndsTheProcess) {
    const std::pair<int, std::string> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [number, name] : signals) {
        SCOPED_TRACE(name);
        test::Child child("StopSignals.DISABLED_WatchedInAChild", {"ZV_STOP_SIGNAL=" + name});
        ASSERT_TRUE(child.await_ready());
        ASSERT_EQ(::kill(child.pid(), number), 0);
        ASSERT_TRUE(child.await_ready()) << "the first did not reach the watcher";
        ASSERT_EQ(::kill(child.pid(), number), 0);
        EXPECT_EQ(child.wait(), 128 + number);
    }
}

// A program started with hang-ups ignored (`nohup`) keeps ignoring them.
TEST(StopSignals, AHangUpIgnoredAtTheStartStaysIgnored) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    // The child inherits the ignored disposition through its exec.
    test::Child child("StopSignals.DISABLED_WatchedInAChild", {"ZV_STOP_SIGNAL=SIGTERM"});
    ::sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(child.await_ready());
    ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    EXPECT_TRUE(child.await_ready()) << "the hang-up was taken, not ignored";
    child.release();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace zv::platform
