/*
 * Checks how start-up text is read: the performance switch's value, the arguments that pick the
 * shell, and the exit code for the browser-helper switch.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

TEST(Entry, OnlyExactlyOneSwitchesThePerformanceCountersOn) {
    EXPECT_TRUE(perf_switch_from("1"));
    // The whole text must match: a leading zero or a space on either side already leaves the
    // counters off.
    for (const char* value : {"true", "01", " 1", "1 ", "", "0"}) EXPECT_FALSE(perf_switch_from(value)) << value;
    EXPECT_FALSE(perf_switch_from(nullptr));
}

TEST(Entry, ShellArgumentsPickTheHeadlessShellAndItsSocket) {
    auto plain = parse_shell_arguments({"zarnel_divuved"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->headless);
    auto full = parse_shell_arguments({"zarnel_divuved", "--minimized", "--headless", "--ipc-socket", "/run/zv.sock"});
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->headless);
    EXPECT_EQ(full->ipc_socket, std::filesystem::path("/run/zv.sock"));
    // The socket switch needs a value after it, so a list ending on it fails to parse.
    EXPECT_FALSE(parse_shell_arguments({"zarnel_divuved", "--headless", "--ipc-socket"}));
}

TEST(Entry, BrowserHelperSwitchNeverStartsTheApplication) {
    EXPECT_EQ(run_process({"zarnel_divuved", "--divuved-provider-browser-helper", "https://x"}), kExitFailure);
}

}  // namespace
}  // namespace zv::app
