// ZV_TRY and ZV_CO_TRY: the value comes out moved, an error goes up converted
// by the caller's return type, temporaries of nested and repeated uses stay
// apart, and the coroutine form checks awaited results on the runtime.

#include "core/try.hpp"

#include "core/async.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// The value is move-only, so a use that copied it would not compile. The error names the value,
// which tells the tests which call failed.
std::expected<std::unique_ptr<int>, std::string> boxed(int value, bool fail) {
    if (fail) return std::unexpected("no box for " + std::to_string(value));
    return std::make_unique<int>(value);
}

// Counts before it can fail, so a failing call is counted as well.
std::expected<void, std::string> check(bool fail, int& calls) {
    ++calls;
    if (fail) return std::unexpected(std::string("check failed"));
    return {};
}

std::expected<int, std::string> twice_boxed(int value, bool fail) {
    auto box = ZV_TRY(boxed(value, fail));  // move-only value
    const int first = *box;
    // The box is a temporary that lasts until the end of this statement, so the int is copied out
    // in time. With 20 the sum is 20 + 21 = 41.
    const int second = *ZV_TRY(boxed(value + 1, false));  // a second use in the same function
    return first + second;
}

TEST(Try, YieldsTheMovedValueOrPassesTheErrorUp) {
    EXPECT_EQ(twice_boxed(20, false), 41);
    EXPECT_EQ(twice_boxed(20, true), std::unexpected(std::string("no box for 20")));
}

// The count shows that each use evaluates its argument once: two checks give 2, and an error in
// the first gives 1 because the second is never reached.
TEST(Try, VoidExpectedRunsOnceAndStopsAtAnError) {
    int calls = 0;
    auto both = [&calls](bool fail_first) -> std::expected<int, std::string> {
        ZV_TRY(check(fail_first, calls));
        ZV_TRY(check(false, calls));
        return 7;
    };
    EXPECT_EQ(both(false), 7);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(both(true), std::unexpected(std::string("check failed")));
    EXPECT_EQ(calls, 1);
}

// The caller's error type is built from the callee's, as a hand-written
// `return std::unexpected(x.error());` does.
struct Wrapped {
    // Has to be implicit: std::expected accepts a std::unexpected<std::string> in a plain return
    // only if the string converts implicitly to its error type. The prefix proves that this
    // constructor ran.
    explicit(false) Wrapped(std::string text) : message("wrapped: " + std::move(text)) {}
    std::string message;
};

std::expected<std::vector<int>, Wrapped> converted(bool fail) {
    auto box = ZV_TRY(boxed(3, fail));
    return std::vector<int>{*box};
}

TEST(Try, ErrorIsConvertedByTheCallersReturnType) {
    EXPECT_EQ(converted(false).value(), std::vector<int>{3});
    EXPECT_EQ(converted(true).error().message, "wrapped: no box for 3");
}

std::expected<int, std::string> nested(int value, bool inner_fails, bool outer_fails) {
    auto outer = [outer_fails](int seed) -> std::expected<int, std::string> {
        if (outer_fails) return std::unexpected(std::string("outer failed"));
        return seed * 2;
    };
    // The inner use runs first, and its error returns before outer is called. With 5 and no
    // failure, outer gives 10 and the result is 11.
    return ZV_TRY(outer(*ZV_TRY(boxed(value, inner_fails)))) + 1;
}

TEST(Try, NestedUsesKeepTheirOwnTemporaries) {
    EXPECT_EQ(nested(5, false, false), 11);
    EXPECT_EQ(nested(5, true, false), std::unexpected(std::string("no box for 5")));
    EXPECT_EQ(nested(5, false, true), std::unexpected(std::string("outer failed")));
}

TEST(Try, AnLvalueExpectedIsCopiedNotEmptied) {
    const std::expected<std::string, int> held = std::string("kept");
    auto read = [&held]() -> std::expected<std::size_t, int> { return ZV_TRY(held).size(); };
    EXPECT_EQ(read(), 4u);
    EXPECT_EQ(held.value(), "kept");
}

// The parameters are taken by value, so they are kept in the coroutine's frame and are still valid
// after the sleep.
async::Task<std::expected<std::unique_ptr<int>, std::string>> fetch(int value, bool fail) {
    co_await async::sleep_for(1ms);  // resumes from the timer, not inline
    co_return boxed(value, fail);
}

async::Task<std::expected<void, std::string>> settle(bool fail) {
    co_await async::sleep_for(1ms);
    if (fail) co_return std::unexpected(std::string("settle failed"));
    co_return std::expected<void, std::string>{};
}

// The steps run in order, and the first error ends the coroutine with its text converted to
// Wrapped. A failing settle therefore stops it before the second fetch. On success third is 1 + 2
// + 1 = 4, and the sum is 7.
async::Task<std::expected<int, Wrapped>> co_sum(bool fail_fetch, bool fail_settle) {
    ZV_CO_TRY(auto first, co_await fetch(1, false));
    ZV_CO_TRY_VOID(co_await settle(fail_settle));
    ZV_CO_TRY(const auto second, co_await fetch(2, fail_fetch));
    ZV_CO_TRY(auto third, boxed(*first + *second + 1, false));  // a result that is not awaited
    co_return *first + *second + *third;
}

TEST(CoTry, PassesValuesAndErrorsThroughAwaitedResults) {
    async::Runtime rt(async::Runtime::Options{2, 2});
    auto run = [&rt](bool fail_fetch, bool fail_settle) {
        auto future = asio::co_spawn(rt.executor(), co_sum(fail_fetch, fail_settle), asio::use_future);
        // ADD_FAILURE is used because the ASSERT macros return without a value, which this lambda,
        // returning a result, does not allow.
        if (future.wait_for(5s) != std::future_status::ready) ADD_FAILURE() << "task did not finish";
        return future.get();
    };
    EXPECT_EQ(run(false, false).value(), 1 + 2 + 4);
    EXPECT_EQ(run(true, false).error().message, "wrapped: no box for 2");
    EXPECT_EQ(run(false, true).error().message, "wrapped: settle failed");
    // Each run has collected its future by now, so no task of this test is still pending at
    // shutdown.
    rt.shutdown();
}

}  // namespace
}  // namespace zv::core
