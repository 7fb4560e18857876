/*
 * Checks thread names, threads with a chosen stack size, and the count of usable cores. Names and
 * affinity are changed on short-lived threads, so the test runner's own thread keeps its settings.
 * Results come back through captured variables, which are read only after the thread has ended.
 */
#include "os/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <string>
#include <thread>

namespace zv::os {
namespace {

// The buffer is larger than the 16 bytes Linux keeps for a name, so any cut comes from setting the
// name, not from reading it.
std::string name_of_this_thread() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::string name_set_on_new_thread(std::string_view name) {
    std::string seen;
    std::thread([&] {
        set_thread_name(name);
        seen = name_of_this_thread();
    }).join();
    return seen;
}

TEST(ThreadName, LongNamesAreCutAtFifteenBytes) {
    EXPECT_EQ(name_set_on_new_thread("zv-worker-1"), "zv-worker-1");
    // Exactly 15 bytes, the longest name that stays whole; the next one has 22 and loses its last
    // 7.
    EXPECT_EQ(name_set_on_new_thread("zv-exactly-15-b"), "zv-exactly-15-b");
    EXPECT_EQ(name_set_on_new_thread("zv-local-read-watchdog"), "zv-local-read-w");
}

TEST(ThreadWithStack, RunsTheBodyOnAnotherThreadWithTheStackAskedFor) {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::size_t stack = 0;
    const auto ran = run_on_thread_with_stack(kStack, [&] {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the size is the one it really got.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran);
    EXPECT_NE(ran_on, caller);
    // At least, not equal: the system may round the size up.
    EXPECT_GE(stack, kStack);
}

TEST(ThreadWithStack, AThreadThatCannotStartIsAnErrorAndTheBodyNeverRuns) {
    bool ran_body = false;
    // More stack than any address space holds.
    const auto ran = run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran_body = true; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(ran_body);
}

// The count follows the affinity mask, not the machine: a thread narrowed to
// one processor (as `taskset` narrows a process) sees one core.
TEST(UsableCores, FollowTheAffinityMaskOfTheCallingThread) {
    std::size_t whole = 0;
    std::size_t narrowed = 0;
    int first = -1;
    // An ASSERT in the lambda leaves only the lambda. The counts then keep their starting zeros,
    // and the checks after the join fail.
    std::thread([&] {
        whole = usable_cores();
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(whole, static_cast<std::size_t>(CPU_COUNT(&set)));
        // Takes the first processor the mask allows, as processor 0 may not be in it: a mask of 2
        // and 3 gives 2.
        for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
            if (CPU_ISSET(cpu, &set)) first = cpu;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        narrowed = usable_cores();
    }).join();
    EXPECT_GE(whole, 1U);
    EXPECT_EQ(narrowed, 1U);
}

}  // namespace
}  // namespace zv::os
