// The finish of a connection to the remote engineer server against its
// stand-in: the browser's approval on the loopback listener, the code
// exchange, the first MCP session and the grant sealed into a real vault file.

#include "engineer/remote_mcp_connection.hpp"
#include "stand_in_vault_host.hpp"

#include "core/uuid.hpp"
#include "support/run_task.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace zv::engineer {
namespace connection_finish_test {

using namespace std::chrono_literals;
using test::FakeEngineerServer;

// An approval under this account succeeds at the server but must end the finish with
// account_mismatch, because the scope expects kAccount.
constexpr std::string_view kOtherAccount = "99999999-2222-4333-8444-555555555555";

using Answer = std::expected<McpConnectionState, EngineerErrorCode>;

// Gives assertion messages something readable for both outcomes: the phase name on success, or
// text such as "code 3" built from the error's number.
std::string code_name(const Answer& answer) {
    return answer ? std::string(mcp_connection_phase_name(answer->phase))
                  : "code " + std::to_string(static_cast<int>(answer.error()));
}

// The helpers form a sequence. start() leaves an authorisation pending and remembers its URL, and
// finish_with_browser() plays the user at that URL while the finish runs. Only the latest URL is
// kept, so a second start() redirects the browser to the new authorisation.
class McpConnectionFinish : public stand_in::ScopeVaultTest {
protected:
    // Returns the raw result and leaves authorization_url alone. A test that calls this directly
    // and then wants the browser must set the URL itself.
    std::expected<McpAuthorizationStarted, EngineerErrorCode> try_start() {
        return run(start_engineer_mcp_connection(host, scope(), adoption, runtime.blocking_executor()));
    }

    // The start command: a prepared authorisation left pending under a new binding.
    std::string start() {
        // A non-void function cannot use ASSERT, so a failed start is recorded here and answered
        // with an empty operation id.
        auto started = try_start();
        EXPECT_TRUE(started.has_value());
        if (!started) return {};
        authorization_url = started->authorization_url;
        return started->operation_id;
    }

    // Only builds the task. The caller decides whether to run it to its end on the test thread or
    // to spawn it and act while it waits.
    core::async::Task<Answer> finish(std::string binding) {
        return finish_engineer_mcp_connection(host, scope(), adoption, std::move(binding),
                                              McpSessionClient{runtime.blocking_executor(), "1.0.0"});
    }

    // The user answers in the browser (approving as `account`, or refusing)
    // while the finish waits on the listener.
    Answer finish_with_browser(const std::string& binding, std::optional<std::string_view> account) {
        // The browser needs its own thread because run() holds the test thread until the finish
        // ends, and the finish is itself waiting for the browser. The URL is copied into the
        // closure, so the thread does not read the member.
        auto browser = std::async(std::launch::async, [this, account, url = authorization_url] {
            return account ? server.approve(url, std::string(*account)) : server.deny(url);
        });
        auto answer = run(finish(binding));
        // Waits for the browser thread and rethrows anything it threw, so a failure there is not
        // lost.
        browser.get();
        return answer;
    }

    // Takes the owner permit for the length of the call, so it cannot be used while the test
    // itself holds the permit. An empty result means that the vault was read and has no grant; a
    // failed read is reported as a test failure.
    std::optional<McpGrant> stored_grant() {
        auto handle = vault();
        auto owner = try_lock_mcp_owner(handle);
        EXPECT_TRUE(owner.has_value());
        auto grant = load_mcp_grant((*owner)->grants);
        EXPECT_TRUE(grant.has_value());
        return grant ? std::move(*grant) : std::nullopt;
    }

    McpConnectionState state() { return read_mcp_connection_state(*vault()); }

    std::string authorization_url;
};

TEST_F(McpConnectionFinish, TheApprovedAuthorisationEndsWithASealedGrantAndTheOpenSession) {
    const std::string binding = start();
    const auto answer = finish_with_browser(binding, kAccount);
    ASSERT_TRUE(answer) << code_name(answer);
    // The binding stays in the state's detail after the connection is made, which is what later
    // lets a cancel find it.
    EXPECT_EQ(*answer, (McpConnectionState{.phase = McpConnectionPhase::connected, .reason = {}, .detail = binding}));
    EXPECT_EQ(state(), *answer);

    const auto issued = server.issued();
    ASSERT_EQ(issued.size(), 1u);
    const auto grant = stored_grant();
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->access_token.view(), issued[0].access_token);
    EXPECT_EQ(grant->refresh_token.view(), issued[0].refresh_token);
    EXPECT_EQ(grant->client_id, issued[0].client_id);
    EXPECT_EQ(grant->scope, kRemoteGrantScope);
    // The first grant stored gets revision 1 and its replacement below gets 2. The open session
    // records the same number, which ties it to the grant it was opened with.
    EXPECT_EQ(grant->revision, 1);
    EXPECT_GE(grant->expires_in, 3'590u);

    // The session is kept as the scope's open one, verified for the account.
    {
        // The block limits how long the permit is held. If it were still held at the next finish,
        // the conflict expected there would come from the permit and prove nothing about the spent
        // authorisation.
        auto handle = vault();
        auto owner = try_lock_mcp_owner(handle);
        ASSERT_TRUE(owner.has_value());
        EXPECT_FALSE((*owner)->pending.has_value());
        ASSERT_TRUE((*owner)->session != nullptr);
        EXPECT_TRUE((*owner)->session_valid);
        EXPECT_EQ((*owner)->session_grant_revision, 1);
        EXPECT_EQ(is_session_usable(*(*owner)->session,
                                    call_budget_until(std::chrono::steady_clock::now() + 5s)),
                  std::nullopt);
    }
    EXPECT_EQ(server.open_sessions(), 1u);

    // The authorisation is spent: finishing it again is refused and changes nothing.
    EXPECT_EQ(run(finish(binding)), Answer(std::unexpected(EngineerErrorCode::conflict)));
    EXPECT_EQ(state().phase, McpConnectionPhase::connected);

    // Connecting again replaces the grant at the revision the new start saw,
    // and closing the vault ends the open session on the server.
    const std::string again = start();
    ASSERT_TRUE(finish_with_browser(again, kAccount));
    EXPECT_EQ(stored_grant()->revision, 2);
    EXPECT_EQ(stored_grant()->access_token.view(), server.issued().back().access_token);
    // The counter is a running total, and starting again has already ended the first session.
    // Reading it here, just before the close, makes the check below count only the session that
    // the close ends.
    const auto ended_before = server.ended_sessions();
    close_mcp_grant_vault(*host, vault());
    EXPECT_TRUE(test::eventually([&] { return server.ended_sessions() == ended_before + 1; }));
}

TEST_F(McpConnectionFinish, AdmissionRefusalsPublishNothingAndLeaveThePendingAuthorisation) {
    // Nothing pending at all.
    EXPECT_EQ(run(finish(core::new_uuid_v4().to_string())), Answer(std::unexpected(EngineerErrorCode::conflict)));

    const std::string binding = start();
    // This snapshot is compared again after all the refusals, to show that none of them published
    // a state of its own.
    const auto waiting = state();
    EXPECT_EQ(waiting, (McpConnectionState{
                           .phase = McpConnectionPhase::awaiting_authorization, .reason = {}, .detail = binding}));
    // The binding must be in its canonical form. Upper case, the all-zero UUID, a trailing space
    // and plain text answer invalid_request, while a well-formed UUID that is not the pending one
    // answers conflict.
    std::string upper = binding;
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& bad : {upper, std::string("00000000-0000-0000-0000-000000000000"), binding + " ",
                                   std::string("not-a-uuid")}) {
        EXPECT_EQ(run(finish(bad)), Answer(std::unexpected(EngineerErrorCode::invalid_request))) << bad;
    }
    // Another binding, or the permit held by another connection operation.
    EXPECT_EQ(run(finish(core::new_uuid_v4().to_string())), Answer(std::unexpected(EngineerErrorCode::conflict)));
    {
        // Stands for another operation at work on the same vault. The permit is released at the
        // end of the block, so the last finish in this test can take it.
        auto held = try_lock_mcp_owner(vault());
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(run(finish(binding)), Answer(std::unexpected(EngineerErrorCode::conflict)));
    }
    EXPECT_EQ(state(), waiting);
    EXPECT_TRUE(server.issued().empty());

    // The authorisation is still there for its own binding.
    const auto answer = finish_with_browser(binding, kAccount);
    ASSERT_TRUE(answer) << code_name(answer);
    EXPECT_EQ(answer->phase, McpConnectionPhase::connected);
}

TEST_F(McpConnectionFinish, TheBrowsersRefusalAnswersTheFailedStateAndSpendsTheAuthorisation) {
    const std::string binding = start();
    const auto answer = finish_with_browser(binding, std::nullopt);
    ASSERT_TRUE(answer) << code_name(answer);
    // A refusal in the browser is a successful answer that carries the failed phase, not an error
    // code. Callers have to look at the phase as well as at whether there is a value.
    EXPECT_EQ(*answer, (McpConnectionState{
                           .phase = McpConnectionPhase::failed, .reason = RemoteMcpError::access_denied, .detail = binding}));
    EXPECT_FALSE(stored_grant().has_value());
    // Refusal uses up the authorisation just as approval does, so the user has to start again.
    EXPECT_EQ(run(finish(binding)), Answer(std::unexpected(EngineerErrorCode::conflict)));
}

// Failures after the code exchange: nothing is stored (or what was stored
// stays), any session opened is ended on the server, and the state shows the reason.
TEST_F(McpConnectionFinish, AFailureAfterTheExchangeShowsItsReasonAndKeepsNoSession) {
    // The arrange step runs between the start and the finish, so the fault it queues meets the
    // finish. The last field says whether the server had already opened a session, which must then
    // be ended.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string_view account;
        RemoteMcpError reason;
        bool session_opened;
    };
    // Only the last row gets as far as an open session: the exchange and the session both succeed,
    // and the account then turns out to be wrong. The rows share one fixture, so each also shows
    // that a new start works after the failure before it.
    const std::vector<Case> cases{
        {"token endpoint refuses",
         [&] { server.fail_next(FakeEngineerServer::kTokenPath, {{test::FakeReply{401, "{}"}, false}}); }, kAccount,
         RemoteMcpError::unauthorized, false},
        {"session cannot open",
         [&] { server.fail_next_mcp("initialize", {{test::FakeReply{500, "{}"}, false}}); }, kAccount,
         RemoteMcpError::transport_unavailable, false},
        // The table turns this one into "scopeChanged", which closes the vault.
        {"approved as another account", [] {}, kOtherAccount, RemoteMcpError::account_mismatch, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string binding = start();
        c.arrange();
        const auto ended_before = server.ended_sessions();
        const auto answer = finish_with_browser(binding, c.account);
        ASSERT_FALSE(answer) << code_name(answer);
        // The table holds only the reason, and the expected code comes from the same translation
        // the product uses. For example, account_mismatch becomes scope_changed.
        EXPECT_EQ(answer.error(), engineer_error_for(c.reason));
        EXPECT_FALSE(stored_grant().has_value());
        if (c.session_opened) {
            EXPECT_TRUE(test::eventually([&] { return server.ended_sessions() == ended_before + 1; }));
        }
        // A changed scope closes the vault and its state goes with it, so the failed phase can be
        // read back only for the other codes.
        if (answer.error() != EngineerErrorCode::scope_changed) {
            EXPECT_EQ(state(), (McpConnectionState{
                                   .phase = McpConnectionPhase::failed, .reason = c.reason, .detail = binding}));
        }
    }
}

// A bad server's refusal of a step reaches the log as one line: the step, the
// status, the reason and the server, and nothing the exchange kept secret.
TEST_F(McpConnectionFinish, TheServersRefusalOfAStepIsLoggedInOneLineWithoutSecrets) {
    // A recognisable value placed in the server's reply body. Finding it in the log would mean
    // that the body had been copied there.
    constexpr std::string_view kPlanted = "planted-secret-7f3a";
    // The raw literal ends just after the quote that opens the token's value, and the last piece
    // closes that quote and the object, giving
    // {"error":"invalid_request","access_token":"planted-secret-7f3a"}.
    const std::string body = R"({"error":"invalid_request","access_token":")" + std::string(kPlanted) + "\"}";
    // The status is passed with its own leading space so that it can be left out whole. The token
    // step gives "step=token status=401 reason=unauthorized", while the session step has no status
    // and gives "step=session reason=transportUnavailable".
    const auto line = [&](std::string_view step, std::string_view status, std::string_view reason) {
        return "remote engineer server refused a connection step step=" + std::string(step) + std::string(status) +
               " reason=" + std::string(reason) + " server=" + server.origin();
    };
    test::LogCapture log;

    server.fail_next(FakeEngineerServer::kRegisterPath, {{test::FakeReply{400, body}, false}});
    EXPECT_FALSE(try_start().has_value());
    EXPECT_EQ(log.count(line("registration", " status=400", "invalidProtocol")), 1u) << log.text();

    // The reply still has status 200 and only its issuer is wrong, so the line must appear for
    // refused content as well as for a failed request.
    server.rewrite_replies(FakeEngineerServer::kMetadataPath, [](core::Json& reply) { reply["issuer"] = "https://elsewhere"; });
    EXPECT_FALSE(try_start().has_value());
    EXPECT_EQ(log.count(line("metadata", " status=200", "invalidProtocol")), 1u) << log.text();
    // A rewrite stays in force until it is replaced, unlike a queued failure. Without this one,
    // which changes nothing, the start below would be refused for the same wrong issuer.
    server.rewrite_replies(FakeEngineerServer::kMetadataPath, [](core::Json&) {});

    const std::string binding = start();
    server.fail_next(FakeEngineerServer::kTokenPath, {{test::FakeReply{401, body}, false}});
    EXPECT_FALSE(finish_with_browser(binding, kAccount).has_value());
    EXPECT_EQ(log.count(line("token", " status=401", "unauthorized")), 1u) << log.text();

    const std::string second = start();
    server.fail_next_mcp("initialize", {{test::FakeReply{500, body}, false}});
    EXPECT_FALSE(finish_with_browser(second, kAccount).has_value());
    EXPECT_EQ(log.count(line("session", "", "transportUnavailable")), 1u) << log.text();

    // One line a refusal, and neither the server's body nor the exchange's secrets.
    EXPECT_EQ(log.count("remote engineer server refused a connection step"), 4u) << log.text();
    EXPECT_FALSE(log.contains(kPlanted)) << log.text();
    EXPECT_FALSE(log.contains("state=")) << log.text();
    EXPECT_FALSE(log.contains("code_verifier")) << log.text();
}

TEST_F(McpConnectionFinish, AGrantStoredMeanwhileIsAConflictAndTheNewSessionIsEnded) {
    const std::string binding = start();
    {
        // Another connection stored a grant after this one's start.
        auto owner = try_lock_mcp_owner(vault());
        // The block gives the permit back before the finish, which would otherwise be refused at
        // once and never reach the comparison of grants.
        ASSERT_TRUE(owner.has_value());
        const NewMcpGrant other{core::SecretText("access.other"),
                                core::SecretText("zvr_" + std::string(42, 'A') + "A"), "client-other",
                                std::string(kRemoteGrantScope)};
        // The start saw no grant and now there is one, so the finish can no longer store its own
        // without overwriting work it did not know about.
        ASSERT_TRUE(store_mcp_grant((*owner)->grants, other, 4'000'000'000, std::nullopt).has_value());
    }
    const auto answer = finish_with_browser(binding, kAccount);
    ASSERT_FALSE(answer) << code_name(answer);
    EXPECT_EQ(answer.error(), EngineerErrorCode::conflict);
    EXPECT_EQ(state(), (McpConnectionState{
                           .phase = McpConnectionPhase::failed, .reason = RemoteMcpError::conflict, .detail = binding}));
    EXPECT_TRUE(test::eventually([&] { return server.ended_sessions() == 1; }));
    // The grant that was stored first wins: the finish leaves it as it was and drops its own
    // tokens.
    EXPECT_EQ(stored_grant()->access_token.view(), "access.other");
    auto owner = try_lock_mcp_owner(vault());
    EXPECT_EQ((*owner)->session, nullptr);
}

TEST_F(McpConnectionFinish, AnAccountChangeWhileWaitingForTheBrowserEndsTheFinishAndClosesTheVault) {
    const std::string binding = start();
    // Taken before the change, because the test has to look at this very vault after it has been
    // closed.
    const auto opened = vault();
    // Spawned rather than run, since the test thread has to change the account while the finish is
    // waiting. No browser ever answers, so only the account change can end it early.
    auto finishing = asio::co_spawn(runtime.executor(), finish(binding), asio::use_future);
    // Gives the finish time to get as far as waiting for the browser before the account changes.
    std::this_thread::sleep_for(100ms);
    epoch = 2;
    // The bounded wait turns a finish that ignores the change into a test failure, where get()
    // alone would block.
    ASSERT_EQ(finishing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finishing.get(), Answer(std::unexpected(EngineerErrorCode::scope_changed)));
    EXPECT_TRUE(opened->cancel.cancelled());
    EXPECT_TRUE(server.issued().empty());
}

TEST_F(McpConnectionFinish, TheStartLeavesOneAuthorisationPendingAndAnswersItsUrl) {
    // A scope that has never connected reads as the default state and not as an error.
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()), McpConnectionState{});
    auto started = try_start();
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(is_canonical_remote_uuid_text(started->operation_id));
    EXPECT_TRUE(started->authorization_url.starts_with(server.origin() + "/oauth/authorize?"));
    // Compares the whole text, so the key names, their order and the absence of spaces are all
    // part of the format.
    EXPECT_EQ(write_mcp_authorization_started(*started),
              R"({"operationId":")" + started->operation_id + R"(","authorizationUrl":")" +
                  started->authorization_url + "\"}");
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()),
              (McpConnectionState{.phase = McpConnectionPhase::awaiting_authorization,
                                  .reason = {},
                                  .detail = started->operation_id}));
    // Asking under another account epoch is refused outright, so a caller with an old scope does
    // not mistake the answer for "not connected".
    EngineerScope other = scope();
    other.account_epoch = 2;
    EXPECT_EQ(get_engineer_mcp_connection(*host, other), std::unexpected(EngineerErrorCode::scope_changed));

    // A second start while the first is live, or while another operation
    // holds the vault, is refused and leaves the first in place.
    EXPECT_EQ(try_start(), std::unexpected(EngineerErrorCode::conflict));
    {
        auto held = try_lock_mcp_owner(vault());
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(try_start(), std::unexpected(EngineerErrorCode::conflict));
    }
    // try_start() does not remember the URL, so it is set by hand before the browser is used.
    authorization_url = started->authorization_url;
    const auto answer = finish_with_browser(started->operation_id, kAccount);
    ASSERT_TRUE(answer) << code_name(answer);
    EXPECT_EQ(answer->phase, McpConnectionPhase::connected);

    // Starting over ends the open session.
    EXPECT_EQ(server.ended_sessions(), 0u);
    start();
    // Compared directly and not polled: the old session must already be ended on the server when
    // the start returns.
    EXPECT_EQ(server.ended_sessions(), 1u);
}

TEST_F(McpConnectionFinish, AStartAfterTheFirstOnesBudgetIsOverReplacesIt) {
    // The fake clock begins at the real time, so deadlines taken from it agree with the real
    // clocks until it is moved.
    core::FakeClock clock(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    host->clock = &clock;
    const std::string first = start();
    // One second past the limit, the first authorisation no longer counts as live. The second
    // start therefore replaces it, where it would have answered conflict a moment earlier.
    clock.advance(kMcpConnectionCommandLimit + 1s);
    const std::string second = start();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // The first operation id is well formed but no longer pending, so it gets the same answer as
    // an unknown binding.
    EXPECT_EQ(run(finish(first)), Answer(std::unexpected(EngineerErrorCode::conflict)));
    const auto answer = finish_with_browser(second, kAccount);
    ASSERT_TRUE(answer) << code_name(answer);
    EXPECT_EQ(answer->detail, second);
}

TEST_F(McpConnectionFinish, AStartThatFailsShowsItsReasonAndClosesTheVault) {
    server.fail_next(FakeEngineerServer::kMetadataPath, {{test::FakeReply{500, "{}"}, false}});
    const auto opened = vault();
    const auto started = try_start();
    ASSERT_FALSE(started.has_value());
    // A conflict would mean that the start was turned away before it reached the server, and the
    // queued failure would not have been tested.
    EXPECT_NE(started.error(), EngineerErrorCode::conflict);
    EXPECT_TRUE(opened->cancel.cancelled());
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()), McpConnectionState{});
    // The next start works on a fresh vault.
    EXPECT_FALSE(start().empty());
}

TEST_F(McpConnectionFinish, CancelClosesTheVaultOfItsOwnBindingOnly) {
    // Cancelling with nothing pending is a conflict, the same answer that a wrong binding gets
    // once something is.
    EXPECT_EQ(cancel_engineer_mcp_connection(*host, scope(), core::new_uuid_v4().to_string()),
              std::unexpected(EngineerErrorCode::conflict));
    const std::string binding = start();
    const auto opened = vault();
    EXPECT_EQ(cancel_engineer_mcp_connection(*host, scope(), core::new_uuid_v4().to_string()),
              std::unexpected(EngineerErrorCode::conflict));
    EXPECT_EQ(cancel_engineer_mcp_connection(*host, scope(), "NOT-A-UUID"),
              std::unexpected(EngineerErrorCode::invalid_request));
    // None of the refused cancels may touch the vault, or a stale caller could end a connection
    // that is not its own.
    EXPECT_FALSE(opened->cancel.cancelled());

    ASSERT_TRUE(cancel_engineer_mcp_connection(*host, scope(), binding).has_value());
    EXPECT_TRUE(opened->cancel.cancelled());
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()), McpConnectionState{});
    // The authorisation went with the vault.
    EXPECT_EQ(run(finish(binding)), Answer(std::unexpected(EngineerErrorCode::conflict)));

    // Cancelling a finished connection by its binding ends its session.
    const std::string connected = start();
    // The binding from the start still names the connection after it is finished, so the same
    // cancel serves both a pending authorisation and an open session.
    ASSERT_TRUE(finish_with_browser(connected, kAccount));
    ASSERT_TRUE(cancel_engineer_mcp_connection(*host, scope(), connected).has_value());
    EXPECT_TRUE(test::eventually([&] { return server.ended_sessions() == 1; }));
}

}  // namespace connection_finish_test
}  // namespace zv::engineer
