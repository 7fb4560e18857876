// The comparison exchange against the stand-in engineer server: a grant
// signed in through the program's own authorisation and sealed in a real
// vault, the body and headers sent, the reply checked against the request
// (and refused when the server's answer is changed on its way), the server's
// refusals, and the outcome each failure carries.

#include "engineer/historical_comparison_request.hpp"

#include "engineer/remote_mcp_auth.hpp"
#include "support/engineer_grant.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace zv::engineer {
namespace comparison_request_test {

using namespace std::chrono_literals;
using test::FakeEngineerServer;
using test::FakeReply;
using test::ScriptedFault;
using workspace::CalendarFailure;

// The account that scope() names and that sign_in() approves unless told otherwise. The lower-case
// spelling matters for these ids, because the request body is compared as text and a reply with a
// capitalised operation id is refused.
constexpr const char* kAccount = "5e0a7c21-3d4b-4f69-8a12-b7c3d9e0f146";
constexpr const char* kOperation = "0c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kSession = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
constexpr const char* kDriverLap = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr const char* kReferenceLap = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The request that the tests start from. Each value set here is one the reply must repeat, and it
// agrees with the laps registered in SetUp. An absent note is still sent, as JSON null.
ComparisonRequest comparison_request() {
    ComparisonRequest request;
    request.operation_id = *core::parse_uuid(kOperation);
    request.session_id = *core::parse_uuid(kSession);
    request.sim = core::SimulatorKind::lmu;
    request.expected_track_context = {.track_name = "Spa", .track_config = "GP"};
    request.driver_lap_id = *core::parse_uuid(kDriverLap);
    request.reference_lap_id = *core::parse_uuid(kReferenceLap);
    request.reference_source = ReferenceSource::teammate;
    request.note = std::nullopt;
    return request;
}

// The flag tells whether the server may have saved the comparison. It is false when nothing was
// sent or the server answered notApplied, and true when the request went out and no answer that
// can be relied on came back.
CalendarFailure failure(const char* code, bool uncertain) { return {.error = code, .uncertain = uncertain}; }

// Each test gets its own server, runtime, vault directory and account epoch. SetUp must point the
// host at the vault before vault() is used, and sign_in() must run before a save can get as far as
// the server.
class ComparisonExchange : public testing::Test {
protected:
    void SetUp() override {
        // The epoch is read through a callback at the time it is needed, so a test can stage an
        // account change by altering the counter while an exchange is running.
        test::point_vault_host_at(*host, server, dir.path(), [this] { return epoch.load(); }, runtime.executor());
        // The two lap times fix the expected delta: 121,345 - 120,900 = 445 ms. Only the driver's
        // lap is tied to the request's session; the reference lap is registered with an empty
        // session id.
        server.set_lap(kDriverLap, {.lap_number = 4, .lap_time_ms = 121'345, .session_id = kSession,
                                    .car_name = "Test LMP2"});
        server.set_lap(kReferenceLap, {.lap_number = 9, .lap_time_ms = 120'900, .session_id = {},
                                       .car_name = "Test LMP2"});
    }

    RemoteGrantSettings settings() { return test::stand_in_grant_settings(server, runtime.blocking_executor()); }

    // The epoch of 1 equals the counter's starting value. Once a test raises the counter, this
    // scope belongs to an account state that has passed and the exchange answers scopeChanged.
    EngineerScope scope() const {
        return EngineerScope{.account_id = kAccount,
                             .environment = "production",
                             .workspace_id = *core::parse_uuid("4d5e6f70-8192-4a3b-9c4d-5e6f708192a3"),
                             .account_epoch = 1};
    }

    // Each call opens the vault for the same scope, and the tests rely on the calls reaching the
    // same owner: a pending authorisation placed through one handle must be seen by an exchange
    // that uses another.
    McpGrantVaultHandle vault() { return open_grant_vault_for_scope(host, scope(), adoption).value(); }

    template <class T>
    T run(core::async::Task<T> task) {
        return test::run_held(runtime.executor(), std::move(task));
    }

    // The program's own authorisation, approved as `account`, sealed into the vault.
    void sign_in(const char* account = kAccount) {
        test::seal_stand_in_grant(server, vault(), account, runtime.executor(), runtime.blocking_executor());
    }

    // This is a plain function that returns the task, so the time allowed starts to run at the
    // call. The budget is checked with EXPECT because ASSERT works only in functions that return
    // void.
    core::async::Task<ComparisonExchangeResult> exchange(ComparisonRequest request, std::chrono::milliseconds within) {
        auto budget = begin_remote_call(*vault(), std::chrono::steady_clock::now() + within, nullptr);
        EXPECT_TRUE(budget.has_value());
        return request_historical_comparison(settings(), vault(),
                                             std::move(request), *budget, dispatched);
    }

    // Runs one whole exchange and blocks until it ends. The flag is cleared first, so that what a
    // test reads from it afterwards is about this exchange and not an earlier one.
    ComparisonExchangeResult save(ComparisonRequest request = comparison_request(),
                                  std::chrono::milliseconds within = 20s) {
        dispatched->store(false);
        return run(exchange(std::move(request), within));
    }

    // Counts only requests to the comparison path, so the traffic of signing in or starting an
    // authorisation does not disturb a test that expects zero.
    std::size_t posts() const { return server.backend().requests_to("POST", FakeEngineerServer::kComparisonPath).size(); }

    FakeEngineerServer server;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 3}};
    test::TempDir dir;
    std::shared_ptr<McpVaultHost> host = std::make_shared<McpVaultHost>();
    std::atomic<std::uint64_t> epoch{1};
    core::async::CancelFlag adoption;
    // Shared with the exchange, which sets it once the request goes out. It is separate from the
    // result, so a test can tell a failure before sending from one after.
    std::shared_ptr<std::atomic<bool>> dispatched = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ComparisonExchange, TheSavedComparisonIsSentOnceAndItsCheckedReplyAnswered) {
    sign_in();
    const auto answer = save();
    ASSERT_TRUE(answer) << answer.error().error;
    EXPECT_TRUE(dispatched->load());
    EXPECT_EQ(answer->owner_id, *core::parse_uuid(kAccount));
    EXPECT_EQ(answer->comparison.car_name, "Test LMP2");
    EXPECT_EQ(answer->comparison.driver_lap_time_ms, 121'345);
    EXPECT_EQ(answer->comparison.reference_lap_time_ms, 120'900);
    // Driver minus reference: 121,345 - 120,900 = 445, so a positive delta means that the driver
    // was slower.
    EXPECT_EQ(answer->comparison.delta_ms, 445);
    EXPECT_EQ(answer->comparison.reference_source, ReferenceSource::teammate);
    EXPECT_TRUE(answer->source_current);

    const auto requests = server.backend().requests_to("POST", FakeEngineerServer::kComparisonPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    // Compared as text and not as parsed JSON, so the order of the keys, the lack of spaces and
    // the explicit null for the note are all part of what is held fixed.
    EXPECT_EQ(seen.body, std::string(R"({"schemaVersion":1,"operationId":")") + kOperation + R"(","sessionId":")" +
                             kSession + R"(","sim":"lmu","expectedTrackContext":{"trackName":"Spa","trackConfig":"GP"},)"
                             R"("driverLapId":")" + kDriverLap + R"(","referenceLapId":")" + kReferenceLap +
                             R"(","referenceSource":"teammate","note":null})");
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + server.issued().back().access_token);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // The request asks for an unencoded reply, which goes with the reply check: a body marked as
    // gzip is refused as invalidData.
    EXPECT_EQ(seen.header("Accept-Encoding"), "identity");

    // The front end's form: ten keys, then the comparison's nine, in order.
    const core::Json written = historical_comparison_reply_json(*answer);
    // Collected into a vector and not a set, so that a change in the order of the keys fails as
    // well as a missing or extra one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "contract", "ownerId", "operationId", "sessionId", "sim",
                                              "driverLapId", "referenceLapId", "comparison", "sourceCurrent"}));
    EXPECT_EQ(written["comparison"]["note"], nullptr);
    EXPECT_EQ(read_historical_comparison_reply(written), *answer);
    // The array of the ten values is the same reply; nine are not.
    core::Json values = core::Json::array();
    for (const auto& [key, value] : written.items()) values.push_back(value);
    EXPECT_EQ(read_historical_comparison_reply(values), *answer);
    // Drops the last value, sourceCurrent. With no keys to go by, the array form depends on
    // position and length, so a short array has to be refused and not read with a default.
    values.erase(values.size() - 1);
    EXPECT_FALSE(read_historical_comparison_reply(values));

    // A note travels and must come back the same.
    auto noted = comparison_request();
    noted.note = std::string(2'048, 'n');
    const auto with_note = save(noted);
    ASSERT_TRUE(with_note) << with_note.error().error;
    EXPECT_EQ(with_note->comparison.note, noted.note);
}

// Three ways to stop before sending: an empty vault gives unavailable, a pending authorisation
// busy, a cancelled budget cancelled. None is uncertain, and the zero posts at the end cover all
// three.
TEST_F(ComparisonExchange, NothingIsSentWithoutAUsableGrantOrWhileAnAuthorisationIsPending) {
    // Must come before sign_in(), while the vault still holds no grant.
    EXPECT_EQ(save().error(), failure("unavailable", false));

    sign_in();
    // A start of the connection commands left its authorisation with the owner.
    auto started = run(connect_remote_mcp_authorization(
        server.origin(), call_budget_until(std::chrono::steady_clock::now() + 20s), settings().server,
        runtime.blocking_executor()));
    ASSERT_TRUE(started.has_value());
    // The locked owner is a temporary that lasts for this statement only. The save below therefore
    // finds the owner free, and its busy answer comes from the pending entry.
    try_lock_mcp_owner(vault()).value()->pending.emplace(
        PendingMcpConnection{std::move(*started), "binding", std::nullopt});
    EXPECT_EQ(save().error(), failure("busy", false));
    // Removed so that the next failure can come only from the cancelled budget.
    try_lock_mcp_owner(vault()).value()->pending.reset();

    // A spent budget stops the exchange before the owner is even asked.
    auto budget = begin_remote_call(*vault(), std::chrono::steady_clock::now() + 20s, nullptr).value();
    // The deadline is still about 20 seconds off, so the code must be cancelled and not deadline.
    budget.cancel.cancel();
    // Cleared by hand because this call goes round save(), which otherwise does it.
    dispatched->store(false);
    const auto cancelled = run(request_historical_comparison(settings(), vault(),
                                                             comparison_request(), budget, dispatched));
    EXPECT_EQ(cancelled.error(), failure("cancelled", false));

    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(dispatched->load());
}

// The grant is approved as another account while scope() still names kAccount. The mismatch is
// found before anything is sent, so the failure is certain and the server sees no post.
TEST_F(ComparisonExchange, AGrantOfAnotherAccountIsRefusedBeforeTheRequest) {
    sign_in("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_EQ(save().error(), failure("scopeChanged", false));
    EXPECT_EQ(posts(), 0u);
}

// Each case changes one thing in a good reply after the server has had the request. The client
// cannot tell what was saved, so every refusal here is uncertain.
TEST_F(ComparisonExchange, RepliesChangedOnTheirWayAreRefusedAsUncertain) {
    sign_in();
    struct Case {
        const char* name;
        std::function<void(core::Json&)> change;
        const char* code = "invalidData";
    };
    // The values are close to right on purpose: a delta off by 1, a track name with one trailing
    // space, the same operation id in capitals. They show that the reply is compared exactly, with
    // no trimming or folding of case.
    const std::vector<Case> cases{
        {"delta not driver minus reference", [](core::Json& r) { r["comparison"]["deltaMs"] = 446; }},
        {"empty car name", [](core::Json& r) { r["comparison"]["carName"] = ""; }},
        {"car name of 513 bytes", [](core::Json& r) { r["comparison"]["carName"] = std::string(513, 'c'); }},
        {"extra key", [](core::Json& r) { r["extra"] = 0; }},
        {"extra key in the comparison", [](core::Json& r) { r["comparison"]["extra"] = 0; }},
        {"another owner", [](core::Json& r) { r["ownerId"] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"; }},
        {"upper-case operation id", [](core::Json& r) { r["operationId"] = "0C4D5E6F-7A8B-4C9D-8E0F-1A2B3C4D5E6F"; }},
        {"another simulator", [](core::Json& r) { r["sim"] = "iracing"; }},
        {"laps swapped",
         [](core::Json& r) { std::swap(r["driverLapId"], r["referenceLapId"]); }},
        {"another reference source", [](core::Json& r) { r["comparison"]["referenceSource"] = "own"; }},
        {"a note not asked for", [](core::Json& r) { r["comparison"]["note"] = "hello"; }},
        {"note missing", [](core::Json& r) { r["comparison"].erase("note"); }},
        {"another track", [](core::Json& r) { r["comparison"]["trackName"] = "Spa "; }},
        {"lap time of 0", [](core::Json& r) {
             // The delta is moved along with the lap time, 121,345 - 0 = 121,345, so the sum still
             // holds and only the lap time of 0 can cause the refusal.
             r["comparison"]["referenceLapTimeMs"] = 0;
             r["comparison"]["deltaMs"] = 121'345;
         }},
        {"schema version 2", [](core::Json& r) { r["schemaVersion"] = 2; }},
        {"another contract", [](core::Json& r) { r["contract"] = "divuved-history-comparison-save-v2"; }},
        {"deltas of another lap time",
         [](core::Json& r) { r["comparison"]["deltasJson"]["referenceLap"]["lapTimeMs"] = 120'901; }},
        {"zone of the driver lap in upper case",
         [](core::Json& r) {
             r["comparison"]["deltasJson"]["zones"][0]["deltas"][0]["lapId"] = "2E3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B";
         }},
        {"nested deeper than 16",
         [](core::Json& r) {
             // The empty array and 15 wraps make 16 levels. Six containers lie around them (reply,
             // comparison, deltasJson, zones, the zone, its reference), so the reply reaches 22
             // levels and is refused as tooLarge, not invalidData.
             core::Json deep = core::Json::array();
             for (int i = 0; i < 15; ++i) deep = core::Json::array({deep});
             r["comparison"]["deltasJson"]["zones"][0]["reference"]["maxBrake"] = deep;
         },
         "tooLarge"},
    };
    for (const auto& c : cases) {
        server.rewrite_replies(FakeEngineerServer::kComparisonPath, c.change);
        EXPECT_EQ(save().error(), failure(c.code, true)) << c.name;
    }
    // A rewrite stays in force until it is replaced, so an empty one takes its place. The save
    // that follows shows that the refusals came from the changes and left nothing behind that
    // blocks a good reply.
    server.rewrite_replies(FakeEngineerServer::kComparisonPath, [](core::Json&) {});
    ASSERT_TRUE(save());
}

TEST_F(ComparisonExchange, TheReplyHeadAndSizeAreJudgedAndTheServersRefusalKeptWhenItFitsItsStatus) {
    sign_in();
    // The server's own reply, to resend with other heads.
    std::string body;
    // Leaves the reply as it is and only keeps its text. The save below is what makes the hook
    // run, and the check for an empty body makes sure that it did.
    server.rewrite_replies(FakeEngineerServer::kComparisonPath, [&body](core::Json& r) { body = core::write_json(r); });
    ASSERT_TRUE(save());
    ASSERT_FALSE(body.empty());

    std::string padded_refusal = R"({"error":"denied","outcome":"notApplied"})";
    // Trailing spaces are legal in JSON, so this stays a valid refusal while filling the limit
    // exactly. It must still be read as denied; a good reply one byte longer, 262,145 bytes, is
    // tooLarge.
    padded_refusal.resize(kMaxComparisonReplyBytes, ' ');
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<CalendarFailure> refused;  // none: accepted
    };
    // A refusal keeps its own code only if the status allows that code and the body has just the
    // two keys. Thus 409 with busy stays busy, while 503 with busy, or a third key, becomes
    // unavailable and uncertain.
    const std::vector<Case> cases{
        {"charset parameter", FakeReply(200, body, "application/json; charset=utf-8"), std::nullopt},
        {"another media type", FakeReply(200, body, "text/plain"), failure("invalidData", true)},
        {"gzip encoding", FakeReply(200, body, "application/json", {{"Content-Encoding", "gzip"}}),
         failure("invalidData", true)},
        {"262,145 bytes", FakeReply(200, body + std::string(262'145 - body.size(), ' ')), failure("tooLarge", true)},
        {"409 busy", test::historical_failure(409, "busy"), failure("busy", false)},
        {"409 resetPending uncertain", test::historical_failure(409, "resetPending", "uncertain"),
         failure("resetPending", true)},
        {"503 busy", test::historical_failure(503, "busy"), failure("unavailable", true)},
        {"500 with any body", FakeReply(500, R"({"error":"busy","outcome":"notApplied"})"),
         failure("unavailable", true)},
        {"refusal with a third key", FakeReply(403, R"({"error":"denied","outcome":"notApplied","x":1})"),
         failure("unavailable", true)},
        {"refusal of 256 KiB", FakeReply(403, padded_refusal), failure("denied", false)},
    };
    for (const auto& c : cases) {
        server.fail_next(FakeEngineerServer::kComparisonPath, {ScriptedFault{c.reply, true}});
        const auto answer = save();
        if (c.refused) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), *c.refused) << c.name;
        } else {
            EXPECT_TRUE(answer) << c.name << ": " << answer.error().error;
        }
        // Holds for definite refusals too: a 409 busy means nothing was applied, yet the request
        // did leave. The flag tells about sending and not about the outcome.
        EXPECT_TRUE(dispatched->load()) << c.name;
    }
}

TEST_F(ComparisonExchange, AnAccountChangeOrTheDeadlineWhileTheRequestIsOutIsUncertain) {
    sign_in();
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    server.fail_next(FakeEngineerServer::kComparisonPath, {ScriptedFault{test::stalled_reply(let_go), true}});
    // Spawned instead of run through save(), which would block this thread; the test has to change
    // the epoch while the reply is held back.
    auto pending = asio::co_spawn(runtime.executor(), exchange(comparison_request(), 30s), asio::use_future);
    // Waits until the server has the operation. If the epoch changed earlier, the exchange could
    // stop before sending and the failure would not be uncertain.
    ASSERT_TRUE(test::eventually([&] { return server.dispatches(FakeEngineerServer::kComparisonPath, kOperation) > 0; }));
    ++epoch;
    // The wait of 20 seconds is shorter than the budget of 30, so a result in time must come from
    // the epoch change and not from the deadline.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), failure("scopeChanged", true));

    // Back to 1, the epoch that scope() names, so that in the second half only the 3-second
    // deadline can end the exchange.
    --epoch;
    server.fail_next(FakeEngineerServer::kComparisonPath, {ScriptedFault{test::stalled_reply(let_go), true}});
    EXPECT_EQ(save(comparison_request(), 3s).error(), failure("deadline", true));
    let_go->store(true);
}

}  // namespace comparison_request_test
}  // namespace zv::engineer
