/*
 * Tests the rules that calls to the remote server share: the call budget, the error tables, the
 * endpoint checks and the token text limits. The budget tests race a coroutine against a deadline,
 * a cancel flag and an account check on a real runtime with two workers, so they run on wall-clock
 * time. The other tests need no runtime: they feed tables of input to plain functions and share
 * just the constant server settings and one hex string.
 */
#include "engineer/remote_mcp_common.hpp"
#include "engineer/remote_mcp_endpoint.hpp"

#include "core/async_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include "support/run_task.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace zv::engineer {
namespace {

using namespace std::chrono_literals;

class RemoteBudget : public testing::Test {
protected:
    template <class T>
    T run(core::async::Task<T> task) {
        // The limit given to the runner is twice the longest budget used below, five seconds, so a
        // race has room to end by its own deadline first.
        return test::run_task(runtime.executor(), std::move(task), 10s);
    }

    // A negative value puts the deadline in the past, which gives a spent budget without any
    // waiting.
    RemoteCallBudget budget_in(std::chrono::milliseconds left) {
        return call_budget_until(std::chrono::steady_clock::now() + left);
    }

    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
};

// The flag is set before the first suspension, so it tells whether the body ran at all, even when
// the wait is later given up. The shared pointer keeps it alive for both the coroutine frame and
// the test.
core::async::Task<int> answer_after(std::chrono::milliseconds wait, int value, std::shared_ptr<std::atomic<bool>> started) {
    started->store(true);
    co_await core::async::sleep_for(wait);
    co_return value;
}

// The deadline has passed in all three rows, and each row takes away one more failure. The first
// has all three and must answer cancelled, the second has a wrong account and a late deadline and
// must answer account_mismatch, and the third has the deadline alone. Together they fix the order
// of the checks: cancel, account, deadline.
TEST_F(RemoteBudget, ASpentBudgetNeverStartsTheOperationAndNamesTheFirstFailure) {
    struct Case {
        bool cancelled;
        bool account_ok;
        RemoteMcpError expected;
    };
    for (const auto& c : std::vector<Case>{{true, false, RemoteMcpError::cancelled},
                                           {false, false, RemoteMcpError::account_mismatch},
                                           {false, true, RemoteMcpError::deadline_exceeded}}) {
        auto budget = budget_in(-1ms);
        if (c.cancelled) budget.cancel.cancel();
        budget.account_check = std::make_shared<const std::function<bool()>>([ok = c.account_ok] { return ok; });
        auto started = std::make_shared<std::atomic<bool>>(false);
        const auto result = run(race_call_budget(budget, answer_after(0ms, 1, started)));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_FALSE(started->load()) << remote_mcp_error_name(c.expected);
    }
}

TEST_F(RemoteBudget, TheOperationsResultStandsOnlyWhileTheBudgetHolds) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(run(race_call_budget(budget_in(5s), answer_after(20ms, 7, started))), RemoteResult<int>(7));

    // The deadline comes first: an operation that would answer after any run
    // of the suite is given up when the budget ends.
    const auto late = run(race_call_budget(budget_in(30ms), answer_after(1h, 7, started)));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), RemoteMcpError::deadline_exceeded);

    // A cancel raised while the operation runs is seen at the next tick.
    auto budget = budget_in(5s);
    // The thread holds a copy of the flag, and copies share their state, so cancelling here
    // reaches the budget given to the race.
    std::thread canceller([flag = budget.cancel] {
        std::this_thread::sleep_for(30ms);
        flag.cancel();
    });
    // The deadline is five seconds off and the answer an hour off, so the cancel at about 30 ms
    // must win. A race that missed it would end with deadline_exceeded instead.
    const auto cancelled = run(race_call_budget(budget, answer_after(1h, 7, started)));
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread terminates the program.
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), RemoteMcpError::cancelled);
}

TEST_F(RemoteBudget, AResultThatArrivesAfterTheAccountChangedIsDropped) {
    auto account_ok = std::make_shared<std::atomic<bool>>(true);
    auto budget = budget_in(5s);
    budget.account_check = std::make_shared<const std::function<bool()>>([account_ok] { return account_ok->load(); });
    // The operation itself changes the account just before it answers: no
    // tick can see it first, only the check after the operation.
    auto operation = [](std::shared_ptr<std::atomic<bool>> ok) -> core::async::Task<int> {
        // The flag comes in as a parameter because parameters are copied into the coroutine frame,
        // while a capture would stay behind in the lambda object.
        ok->store(false);
        co_return 3;
    };
    const auto result = run(race_call_budget(budget, operation(account_ok)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RemoteMcpError::account_mismatch);
}

TEST_F(RemoteBudget, ADetachedBudgetIsItsOwn) {
    const auto detached = new_detached_call_budget();
    EXPECT_FALSE(check_remote_call_budget(detached));
    const auto left = detached.deadline - std::chrono::steady_clock::now();
    // The time left is measured after the budget was made, so it can only be shorter than the full
    // length. The lower bound allows a slow machine up to a second between the two readings.
    EXPECT_GT(left, 2s);
    EXPECT_LE(left, 3s);
    auto copy = detached;
    copy.cancel.cancel();  // copies share the flag
    EXPECT_EQ(check_remote_call_budget(detached), RemoteMcpError::cancelled);
    // A budget made after the cancel still passes, so the flag is shared among copies of one
    // budget and not among separate calls.
    EXPECT_FALSE(check_remote_call_budget(new_detached_call_budget()));
}

TEST(RemoteMcpErrors, NamesBytesAndTranslations) {
    EXPECT_EQ(remote_mcp_error_name(RemoteMcpError::deadline_exceeded), "deadlineExceeded");
    EXPECT_EQ(remote_mcp_error_name(RemoteMcpError::unavailable), "unavailable");
    // Byte 15 stands for "no error", so it must not decode to one, and neither must a byte beyond
    // the table such as 200.
    EXPECT_EQ(remote_mcp_error_byte(std::nullopt), 15);
    EXPECT_FALSE(remote_mcp_error_from_byte(15));
    EXPECT_FALSE(remote_mcp_error_from_byte(200));
    // A byte below 15 that decoded to nothing would be encoded again as 15 and fail the
    // comparison, so the loop also proves that 0 to 14 each name an error.
    for (std::uint8_t b = 0; b < 15; ++b) EXPECT_EQ(remote_mcp_error_byte(remote_mcp_error_from_byte(b)), b);

    EXPECT_EQ(engineer_error_for(RemoteMcpError::account_mismatch), EngineerErrorCode::scope_changed);
    EXPECT_EQ(engineer_error_for(RemoteMcpError::refresh_uncertain), EngineerErrorCode::permission_denied);
    EXPECT_EQ(engineer_error_for(RemoteMcpError::transport_unavailable), EngineerErrorCode::runtime_unresolved);
    EXPECT_EQ(engineer_error_for(RemoteMcpError::not_connected), EngineerErrorCode::mcp_not_connected);
    EXPECT_EQ(historical_code_for(RemoteMcpError::conflict), "busy");
    EXPECT_EQ(historical_code_for(RemoteMcpError::capacity_exceeded), "tooLarge");
    EXPECT_EQ(historical_code_for(RemoteMcpError::invalid_endpoint), "unavailable");
    EXPECT_EQ(historical_code_for(RemoteMcpError::invalid_protocol), "invalidData");
}

const RemoteServerSettings kServer{.production_host = "engineer.example.test", .staging_host = "staging.example.test", .port = 443, .ca_file = ""};
// Exactly the suffix length an environment identifier takes. Dropping one character gives 63
// digits, and adding "A" to that gives 64 again with one in upper case, so the rows below test
// length and letter case apart.
const std::string kHex64(64, 'a');

// Parsing and having a production origin are separate answers: a staging identifier is well
// formed, yet it yields no production origin.
TEST(RemoteEndpoint, EnvironmentIdentifiers) {
    struct Case {
        std::string text;
        bool production_origin;
        bool parses;
    };
    for (const auto& c : std::vector<Case>{
             {"production", true, true},
             {"production:" + kHex64, true, true},
             {"staging", false, true},
             {"staging:" + kHex64, false, true},
             {"production:" + kHex64.substr(1), false, false},
             {"production:" + kHex64.substr(1) + "A", false, false},
             {"Production", false, false},
             {"production:", false, false},
             {"", false, false},
         }) {
        EXPECT_EQ(parse_environment_id(c.text).has_value(), c.parses) << c.text;
        const auto origin = production_mcp_origin(c.text, kServer);
        EXPECT_EQ(origin.has_value(), c.production_origin) << c.text;
        if (origin) {
            EXPECT_EQ(*origin, "https://engineer.example.test");
        }
    }
}

TEST(RemoteEndpoint, OnlyTheServersOwnOriginPasses) {
    struct Case {
        std::string url;
        bool ok;
    };
    // Only a trailing slash, the default port written out and the letter case of the host may
    // differ, and those forms all reduce to one origin string. The row ending in ".evil.test"
    // begins with the right host, so a prefix comparison would let it through.
    for (const auto& c : std::vector<Case>{
             {"https://engineer.example.test/", true},
             {"https://engineer.example.test", true},
             {"https://engineer.example.test:443/", true},
             {"https://ENGINEER.example.test/", true},
             {"https://engineer.example.test:8443/", false},
             {"http://engineer.example.test/", false},
             {"https://engineer.example.test/mcp", false},
             {"https://engineer.example.test/?a=b", false},
             {"https://engineer.example.test/#top", false},
             {"https://user@engineer.example.test/", false},
             {"https://user:pw@engineer.example.test/", false},
             {"https://staging.example.test/", false},
             {"https://engineer.example.test.evil.test/", false},
             {"engineer.example.test", false},
         }) {
        const auto origin = check_mcp_endpoint(c.url, "production", kServer);
        EXPECT_EQ(origin.has_value(), c.ok) << c.url;
        if (origin) {
            EXPECT_EQ(*origin, "https://engineer.example.test");
        }
    }
    EXPECT_TRUE(check_mcp_endpoint("https://staging.example.test/", "staging", kServer));
    // An unknown environment is refused even though the URL itself would pass for production.
    EXPECT_FALSE(check_mcp_endpoint("https://engineer.example.test/", "other", kServer));

    // A stand-in server on its own port: the port is part of the origin.
    const RemoteServerSettings local{.production_host = "127.0.0.1", .staging_host = "", .port = 8443, .ca_file = ""};
    // An https URL without a port means 443, which is not this server's 8443, so the port has to
    // be written and stays in the origin.
    EXPECT_EQ(check_mcp_endpoint("https://127.0.0.1:8443/", "production", local), "https://127.0.0.1:8443");
    EXPECT_FALSE(check_mcp_endpoint("https://127.0.0.1/", "production", local));
    EXPECT_EQ(production_mcp_origin("production", local), "https://127.0.0.1:8443");
}

TEST(RemoteEndpoint, PathsComeFromTheListOnly) {
    const std::string origin = "https://engineer.example.test";
    EXPECT_EQ(mcp_endpoint_url(origin, "/oauth/token"), "https://engineer.example.test/oauth/token");
    EXPECT_EQ(mcp_endpoint_url(origin, "/api/v1/historical-exercise/status"),
              "https://engineer.example.test/api/v1/historical-exercise/status");
    // Near misses show that the text is matched whole and as it stands: a listed path with a slash
    // added is refused, and dot segments are not resolved first.
    for (const auto* path : {"/oauth/token/", "/api/v1/historical-exercise/", "/MCP", "mcp", "", "/mcp?x=1",
                             "/../mcp", "//evil.test/mcp"}) {
        EXPECT_FALSE(mcp_endpoint_url(origin, path)) << path;
    }
}

TEST(RemoteEndpoint, BearerTokenTextAndResponseTypes) {
    EXPECT_TRUE(check_bearer_token_text("abc-._~+/=XYZ019"));
    // The length limit is inclusive: 16,384 characters pass and 16,385 do not.
    EXPECT_TRUE(check_bearer_token_text(std::string(16'384, 'a')));
    for (const auto& bad : {std::string(), std::string(16'385, 'a'), std::string("a b"), std::string("a%b"),
                            std::string("caf\xc3\xa9"), std::string("a\nb")}) {
        const auto checked = check_bearer_token_text(bad);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), RemoteMcpError::invalid_payload);
    }
    // The list must be exactly one "code"; merely containing it is not enough, as the row that
    // adds "token" shows.
    EXPECT_TRUE(is_code_only_response_types(std::vector<std::string>{"code"}));
    EXPECT_FALSE(is_code_only_response_types(std::vector<std::string>{}));
    EXPECT_FALSE(is_code_only_response_types(std::vector<std::string>{"code", "token"}));
    EXPECT_FALSE(is_code_only_response_types(std::vector<std::string>{"token"}));
}

}  // namespace
}  // namespace zv::engineer
