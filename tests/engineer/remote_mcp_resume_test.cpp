// Resuming and ending the connection to the remote engineer server against
// its stand-in: a grant connected through the browser and sealed into a real
// vault file, then taken up again by a fresh vault (as the next run of the
// program does) or revoked and deleted. Expiry runs on a FakeClock.

#include "engineer/remote_mcp_disconnect.hpp"
#include "engineer/remote_mcp_resume.hpp"

#include "engineer/remote_mcp_connection.hpp"
#include "stand_in_vault_host.hpp"

#include "core/clock.hpp"
#include "storage/stores/mcp_grants.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace zv::engineer {
namespace connection_resume_test {

using namespace std::chrono_literals;
using test::FakeEngineerServer;
using test::FakeReply;
using test::ScriptedFault;

using StateAnswer = std::expected<McpConnectionState, EngineerErrorCode>;
using NullAnswer = std::expected<void, EngineerErrorCode>;

// A value-initialised state is the disconnected one. The test without a stored grant pins this
// down by checking that it is written with null for the operation id and the reason.
constexpr McpConnectionState kDisconnected{};
constexpr McpConnectionState kConnected{.phase = McpConnectionPhase::connected, .reason = {}, .detail = {}};

// Both log texts contain "MCP grant", so tests that expect silence search for that shorter text
// and rule out both at once. The wording has to match what the disconnect logs, or the exact
// counts below fail.
constexpr std::string_view kUnreadable = "MCP grant unreadable at disconnect; not revoked on the server";
constexpr std::string_view kNotRevoked = "could not revoke the MCP grant on the server; it expires on its own";

std::string shown(const StateAnswer& answer) {
    return answer ? write_mcp_connection_state(*answer)
                  : "code " + std::to_string(static_cast<int>(answer.error()));
}

class McpConnectionResume : public stand_in::ScopeVaultTest {
protected:
    // Time limits measured on the host's clock move only when a test calls clock.advance, so
    // deadlines are reached without real waiting.
    void SetUp() override { host->clock = &clock; }

    RemoteGrantSettings settings() { return stand_in::grant_settings(server, runtime); }

    // Looks into the slot under its lock without opening anything. Ask this before vault() or
    // stored_row(), which work on an open vault and so would change the answer.
    bool vault_cached() { return *host->vault_slot.lock() != nullptr; }

    // An authorisation left waiting for the browser.
    McpAuthorizationStarted start() {
        // A helper that returns a value cannot use ASSERT, so a failed start is recorded and an
        // empty result handed back.
        auto started = run(start_engineer_mcp_connection(host, scope(), adoption, runtime.blocking_executor()));
        EXPECT_TRUE(started.has_value());
        return started ? std::move(*started) : McpAuthorizationStarted{};
    }

    // Connected through the browser, then the vault closed as the program's
    // end closes it: only the sealed grant remains.
    void connect_and_close() {
        // An ASSERT that fails in here leaves only this helper; the calling test carries on.
        const auto started = start();
        // The approval runs on a second thread because the finish call below waits for the
        // browser's answer on this one. The URL is captured by value.
        auto browser = std::async(std::launch::async, [this, url = started.authorization_url] {
            return server.approve(url, std::string(kAccount));
        });
        const auto finished = run(finish_engineer_mcp_connection(
            host, scope(), adoption, started.operation_id, McpSessionClient{runtime.blocking_executor(), "1.0.0"}));
        browser.get();
        ASSERT_TRUE(finished.has_value());
        ASSERT_EQ(finished->phase, McpConnectionPhase::connected);
        // The server's counts add up over a test, so the baseline is taken just before the close.
        // Waiting for the increase keeps a late session end from slipping into a count that the
        // test takes afterwards.
        const auto ended = server.ended_sessions();
        close_mcp_grant_vault(*host, vault());
        ASSERT_TRUE(test::eventually([&] { return server.ended_sessions() == ended + 1; }));
    }

    StateAnswer resume() { return run(resume_engineer_mcp_connection(host, scope(), adoption, settings())); }
    NullAnswer disconnect() { return run(disconnect_engineer_mcp_connection(host, scope(), adoption, settings())); }

    // Takes the owner lock until it returns, so a test must release its own hold first. An empty
    // result with no recorded failure means that the store has no row.
    std::optional<storage::McpGrantRow> stored_row() {
        auto handle = vault();
        auto owner = try_lock_mcp_owner(handle);
        EXPECT_TRUE(owner.has_value());
        auto row = read_mcp_grant_row((*owner)->grants);
        EXPECT_TRUE(row.has_value());
        return row ? *row : std::nullopt;
    }

    // Matches on the start of the form body, so grant_type has to be the first field. The closing
    // "&" keeps a longer grant type that begins with the same word from being counted.
    std::size_t token_requests(std::string_view grant_type) const {
        std::size_t count = 0;
        for (const auto& seen : server.backend().requests_to("POST", FakeEngineerServer::kTokenPath)) {
            count += seen.body.starts_with("grant_type=" + std::string(grant_type) + "&") ? 1 : 0;
        }
        return count;
    }

    // Counts requests as they arrive, including those refused or still held without an answer,
    // whereas server.revocations() is used where the revocation succeeded.
    std::size_t revoke_requests() const {
        return server.backend().requests_to("POST", FakeEngineerServer::kRevokePath).size();
    }
};

// ---- resume ----------------------------------------------------------------------

TEST_F(McpConnectionResume, AStoredGrantResumesToConnectedWithANewSession) {
    connect_and_close();
    // Connecting through the browser has already opened a session, so only the increase counts.
    const auto opened = server.open_sessions();
    const auto answer = resume();
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(*answer, kConnected);
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()), StateAnswer(kConnected));
    EXPECT_EQ(server.open_sessions(), opened + 1);
    // The clock has not moved since the grant was issued, so the stored access token still serves
    // and no refresh is due.
    EXPECT_EQ(token_requests("refresh_token"), 0u);
    {
        // The block gives the owner back before the next resume, which would otherwise answer
        // conflict. Revision 1 ties the session to the row as first stored.
        auto handle = vault();
        auto owner = try_lock_mcp_owner(handle);
        ASSERT_TRUE(owner.has_value());
        ASSERT_NE((*owner)->session, nullptr);
        EXPECT_EQ((*owner)->session_grant_revision, 1);
    }
    // Resumed again, the healthy session is kept.
    EXPECT_EQ(resume(), StateAnswer(kConnected));
    EXPECT_EQ(server.open_sessions(), opened + 1);
}

TEST_F(McpConnectionResume, AnExpiredGrantIsRefreshedBeforeTheSessionOpens) {
    connect_and_close();
    // Two hours is past the grant's lifetime; the refreshed one below runs for 3600 seconds.
    clock.advance(2h);
    const auto answer = resume();
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(*answer, kConnected);
    EXPECT_EQ(token_requests("refresh_token"), 1u);
    const auto row = stored_row();
    ASSERT_TRUE(row.has_value());
    // The refresh replaces the row, taking the revision from 1 to 2, and leaves no in-flight
    // marker behind. A marker left standing would make the next resume fail as refresh_uncertain.
    EXPECT_EQ(row->revision, 2);
    EXPECT_FALSE(row->refresh_inflight);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    // Exact equality holds because the fake clock stands still between the refresh and this
    // reading.
    EXPECT_EQ(row->expires_at, now + 3600);
}

TEST_F(McpConnectionResume, WithoutAStoredGrantTheStateIsDisconnectedAndNothingIsSent) {
    const auto answer = resume();
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(*answer, kDisconnected);
    EXPECT_EQ(write_mcp_connection_state(*answer), R"({"phase":"disconnected","operationId":null,"reason":null})");
    EXPECT_TRUE(server.backend().requests().empty());
    EXPECT_TRUE(vault_cached());
}

TEST_F(McpConnectionResume, APendingAuthorisationOrAHeldOwnerIsAConflictThatChangesNothing) {
    connect_and_close();
    start();
    // Kept whole, so that the later comparison also covers the fields beside the phase.
    const auto waiting = read_mcp_connection_state(*vault());
    ASSERT_EQ(waiting.phase, McpConnectionPhase::awaiting_authorization);
    EXPECT_EQ(resume(), StateAnswer(std::unexpected(EngineerErrorCode::conflict)));
    {
        // The pending authorisation is dropped while the owner is held, so this second conflict
        // can come only from the held owner. The connection state is not touched by that, which is
        // why it still equals the waiting one afterwards.
        auto held = try_lock_mcp_owner(vault());
        ASSERT_TRUE(held.has_value());
        (*held)->pending.reset();
        EXPECT_EQ(resume(), StateAnswer(std::unexpected(EngineerErrorCode::conflict)));
    }
    EXPECT_EQ(read_mcp_connection_state(*vault()), waiting);
    EXPECT_TRUE(vault_cached());
    // Once the owner is free and nothing is pending, the stored grant resumes.
    EXPECT_EQ(resume(), StateAnswer(kConnected));
}

TEST_F(McpConnectionResume, AGrantThatCannotBeUsedShowsFailedWithItsReasonAndKeepsNoSession) {
    // The shown reason is finer than the returned code: unauthorized and refresh_uncertain both
    // answer permission_denied, and only the connection state tells them apart.
    struct Case {
        const char* name;
        std::function<void(McpOwnerState&)> spoil;
        RemoteMcpError reason;
        EngineerErrorCode code;
    };
    const std::vector<Case> cases{
        // Edited by hand: the seal no longer opens, and no device token can renew it.
        {"edited row",
         [](McpOwnerState& s) { ASSERT_TRUE(s.grants.connection.execute("UPDATE mcp_grants SET expires_at=expires_at+1")); },
         RemoteMcpError::unauthorized, EngineerErrorCode::permission_denied},
        // Left marked by a refresh whose answer was lost.
        {"marked row",
         [](McpOwnerState& s) { ASSERT_EQ(set_refresh_marker(s.grants, *read_mcp_grant_revision(s.grants).value()), std::nullopt); },
         RemoteMcpError::refresh_uncertain, EngineerErrorCode::permission_denied},
        // The server cannot open a session.
        {"initialize refused",
         [this](McpOwnerState&) {
             // The fault is set after connect_and_close has opened its own session, so it hits the
             // initialize sent by the resume.
             server.fail_next_mcp("initialize", {ScriptedFault{FakeReply(503, R"({"error":"unavailable"})")}});
         },
         RemoteMcpError::transport_unavailable, EngineerErrorCode::runtime_unresolved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_and_close();
        {
            auto handle = vault();
            // The temporary owner lasts until the end of this statement: the row is spoiled under
            // the lock, and the resume finds the owner free.
            c.spoil(*try_lock_mcp_owner(handle).value());
        }
        EXPECT_EQ(resume(), StateAnswer(std::unexpected(c.code)));
        EXPECT_EQ(read_mcp_connection_state(*vault()),
                  (McpConnectionState{.phase = McpConnectionPhase::failed, .reason = c.reason, .detail = {}}));
        {
            auto handle = vault();
            auto owner = try_lock_mcp_owner(handle).value();
            EXPECT_EQ(owner->session, nullptr);
            // A row that no longer opens is not written over by a new
            // authorisation; the next case starts without one.
            ASSERT_EQ(delete_mcp_grant(owner->grants), std::nullopt);
            EXPECT_EQ(read_mcp_grant_row(owner->grants).value(), std::nullopt);
        }
        // Closing the vault drops the failed state with it, so the next case connects from a fresh
        // one.
        close_mcp_grant_vault(*host, vault());
    }
}

TEST_F(McpConnectionResume, AnAccountChangeAnswersScopeChangedAndClosesTheVault) {
    connect_and_close();
    const auto handle = vault();
    // The account changes while the health step waits for the server.
    server.backend().hold();
    // One more POST than this baseline shows that the resume has reached the server and is waiting
    // for the held answer.
    const auto posted = server.backend().requests_to("POST", FakeEngineerServer::kMcpPath).size();
    auto resumed = std::async(std::launch::async, [this] { return resume(); });
    ASSERT_TRUE(test::eventually(
        [&] { return server.backend().requests_to("POST", FakeEngineerServer::kMcpPath).size() > posted; }));
    // The running resume took its scope under the earlier epoch. Its answer is collected before
    // the server is released, so the change alone has to end the wait.
    epoch = 2;
    EXPECT_EQ(resumed.get(), StateAnswer(std::unexpected(EngineerErrorCode::scope_changed)));
    server.backend().release();
    EXPECT_FALSE(vault_cached());
    EXPECT_TRUE(handle->cancel.cancelled());
}

// ---- disconnect ------------------------------------------------------------------

TEST_F(McpConnectionResume, DisconnectRevokesDeletesEndsTheSessionAndClosesTheVault) {
    connect_and_close();
    ASSERT_EQ(resume(), StateAnswer(kConnected));
    const auto issued = server.issued().back();
    const auto ended = server.ended_sessions();
    // Taken before the disconnect, since the slot is empty afterwards and the cancel could not be
    // checked through it.
    const auto handle = vault();
    test::LogCapture logs("warn");

    EXPECT_EQ(disconnect(), NullAnswer());
    EXPECT_EQ(server.revocations(), 1u);
    EXPECT_FALSE(server.refresh_token_active(issued.refresh_token));
    const auto revoked = server.backend().requests_to("POST", FakeEngineerServer::kRevokePath);
    ASSERT_EQ(revoked.size(), 1u);
    // The body is compared as a whole, which fixes the field order and the form encoding. The
    // refresh token is the one sent.
    EXPECT_EQ(revoked[0].body, "token=" + form_encode(issued.refresh_token) +
                                   "&token_type_hint=refresh_token&client_id=" + form_encode(issued.client_id));
    // Checked without polling: the session end must have reached the server by the time the
    // disconnect returns.
    EXPECT_EQ(server.ended_sessions(), ended + 1);
    EXPECT_TRUE(handle->cancel.cancelled());
    EXPECT_FALSE(vault_cached());
    EXPECT_EQ(get_engineer_mcp_connection(*host, scope()), StateAnswer(kDisconnected));
    EXPECT_FALSE(logs.contains("MCP grant"));

    EXPECT_EQ(stored_row(), std::nullopt);
    // A resume now finds nothing to resume.
    EXPECT_EQ(resume(), StateAnswer(kDisconnected));
}

TEST_F(McpConnectionResume, DisconnectWithoutAGrantSendsAndLogsNothing) {
    test::LogCapture logs("warn");
    // Having nothing to disconnect counts as success.
    EXPECT_EQ(disconnect(), NullAnswer());
    EXPECT_TRUE(server.backend().requests().empty());
    EXPECT_FALSE(logs.contains("MCP grant"));
    EXPECT_FALSE(vault_cached());
}

TEST_F(McpConnectionResume, DisconnectDropsAPendingAuthorisation) {
    start();
    const auto handle = vault();
    EXPECT_EQ(disconnect(), NullAnswer());
    EXPECT_FALSE(vault_cached());
    // The closed vault's owner may still be busy for a moment. A failed lock attempt counts as not
    // yet, and polling goes on until pending is seen empty.
    EXPECT_TRUE(test::eventually([&] {
        auto owner = try_lock_mcp_owner(handle);
        return owner && !(*owner)->pending.has_value();
    }));
    EXPECT_EQ(read_mcp_connection_state(*vault()), kDisconnected);
}

TEST_F(McpConnectionResume, AGrantThatCannotBeReadIsNotRevokedButStillDeleted) {
    const std::vector<std::pair<const char*, std::function<void(McpOwnerState&)>>> spoiled{
        {"unauthorized",
         [](McpOwnerState& s) { ASSERT_TRUE(s.grants.connection.execute("UPDATE mcp_grants SET client_id='other'")); }},
        {"refreshUncertain",
         [](McpOwnerState& s) { ASSERT_EQ(set_refresh_marker(s.grants, *read_mcp_grant_revision(s.grants).value()), std::nullopt); }},
    };
    for (const auto& [reason, spoil] : spoiled) {
        SCOPED_TRACE(reason);
        connect_and_close();
        {
            auto handle = vault();
            spoil(*try_lock_mcp_owner(handle).value());
        }
        test::LogCapture logs("warn");
        EXPECT_EQ(disconnect(), NullAnswer());
        // The capture is new in each round, so exactly one line is expected for each spoiled row.
        // No request is sent in either round, so the revoke count stays at zero throughout.
        EXPECT_EQ(logs.count(kUnreadable), 1u);
        EXPECT_TRUE(logs.contains(reason));
        EXPECT_EQ(revoke_requests(), 0u);
        EXPECT_EQ(stored_row(), std::nullopt);
    }
}

TEST_F(McpConnectionResume, ARevocationTheServerRefusesIsLoggedAndTheGrantIsStillDeleted) {
    const std::vector<std::pair<int, const char*>> refusals{
        {503, "transportUnavailable"}, {400, "invalidProtocol"}, {401, "unauthorized"}};
    for (const auto& [status, reason] : refusals) {
        SCOPED_TRACE(status);
        connect_and_close();
        server.fail_next(FakeEngineerServer::kRevokePath, {ScriptedFault{FakeReply(status, "{}")}});
        // Requests add up over the rounds: the second one starts at 1 and expects 2.
        const auto before = revoke_requests();
        test::LogCapture logs("warn");
        // A refused revocation does not make the disconnect fail; it shows only in the log, with a
        // reason that follows the HTTP status, such as 401 giving unauthorized.
        EXPECT_EQ(disconnect(), NullAnswer());
        EXPECT_EQ(revoke_requests(), before + 1);
        EXPECT_EQ(logs.count(kNotRevoked), 1u);
        EXPECT_TRUE(logs.contains(reason));
        EXPECT_EQ(stored_row(), std::nullopt);
    }
}

TEST_F(McpConnectionResume, ARevocationWithoutAnAnswerRunsIntoTheDeadlineAndKeepsTheGrant) {
    connect_and_close();
    test::LogCapture logs("warn");
    // The server takes the request and answers nothing until the test lets it.
    server.backend().hold();
    auto disconnected = std::async(std::launch::async, [this] { return disconnect(); });
    // The clock may move only once the request has arrived; otherwise the deadline could pass
    // before anything was sent.
    ASSERT_TRUE(test::eventually([&] { return revoke_requests() == 1; }));
    clock.advance(kMcpDisconnectLimit);
    EXPECT_EQ(disconnected.get(), NullAnswer(std::unexpected(EngineerErrorCode::deadline)));
    server.backend().release();
    EXPECT_FALSE(vault_cached());
    EXPECT_FALSE(logs.contains("MCP grant"));
    const auto row = stored_row();
    ASSERT_TRUE(row.has_value());
    // Still revision 1, so the row was neither deleted nor rewritten, and the grant can be taken
    // up again.
    EXPECT_EQ(row->revision, 1);
}

TEST_F(McpConnectionResume, ACallThatHoldsTheOwnerLetsGoOnTheCancelAndTheDisconnectGoesOn) {
    connect_and_close();
    auto handle = vault();
    auto held = try_lock_mcp_owner(handle);
    ASSERT_TRUE(held.has_value());
    // As a remote call of an engineer turn does: it ends once its budget sees the cancel.
    auto holder = std::async(std::launch::async, [&] {
        const bool told = test::eventually([&] { return handle->cancel.cancelled(); });
        held.reset();
        return told;
    });
    // The clock is not advanced here, so success depends on the holder letting go, and the holder
    // does so only after seeing the cancel. The disconnect therefore has to cancel before it waits
    // for the owner.
    EXPECT_EQ(disconnect(), NullAnswer());
    EXPECT_TRUE(holder.get());
    EXPECT_EQ(server.revocations(), 1u);
    EXPECT_EQ(stored_row(), std::nullopt);
}

TEST_F(McpConnectionResume, AnOwnerThatDoesNotLetGoStopsTheDisconnectBeforeTheStore) {
    connect_and_close();
    auto handle = vault();
    auto held = try_lock_mcp_owner(handle);
    ASSERT_TRUE(held.has_value());
    auto disconnected = std::async(std::launch::async, [this] { return disconnect(); });
    // The holder is told to stop at once; the disconnect waits 3 seconds for it.
    ASSERT_TRUE(test::eventually([&] { return handle->cancel.cancelled(); }));
    // Uses up the waiting time on the fake clock while the owner is still held.
    clock.advance(kDetachedCallBudget);
    EXPECT_EQ(disconnected.get(), NullAnswer(std::unexpected(EngineerErrorCode::deadline)));
    // Let go first, because stored_row() needs the owner lock. The row and the revoke count then
    // show that neither the store nor the server was touched.
    held.reset();
    EXPECT_TRUE(stored_row().has_value());
    EXPECT_EQ(revoke_requests(), 0u);
}

TEST_F(McpConnectionResume, AFailedDeleteIsAnsweredAndTheSessionIsStillEnded) {
    connect_and_close();
    ASSERT_EQ(resume(), StateAnswer(kConnected));
    const auto ended = server.ended_sessions();
    // Another writer holds the vault file's write lock past the busy time-out.
    auto other = storage::open_mcp_grants_database(dir.path() / kMcpPrivateFolder / kMcpGrantsFile, 0ms);
    ASSERT_TRUE(other.has_value());
    // BEGIN IMMEDIATE takes SQLite's write lock at once but still lets others read, so the grant
    // can be read while its delete fails.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    EXPECT_EQ(disconnect(), NullAnswer(std::unexpected(EngineerErrorCode::storage_unavailable)));
    // The session is ended even though the delete failed, and the answer still reports the storage
    // error.
    EXPECT_EQ(server.ended_sessions(), ended + 1);
    ASSERT_TRUE(other->execute_batch("ROLLBACK"));
    EXPECT_TRUE(stored_row().has_value());
}

TEST_F(McpConnectionResume, AnOlderEpochChangesNothing) {
    connect_and_close();
    // The calls below still carry a scope from the earlier epoch, so both are turned away and no
    // revocation is sent.
    epoch = 2;
    EXPECT_EQ(disconnect(), NullAnswer(std::unexpected(EngineerErrorCode::scope_changed)));
    EXPECT_EQ(resume(), StateAnswer(std::unexpected(EngineerErrorCode::scope_changed)));
    EXPECT_TRUE(server.backend().requests_to("POST", FakeEngineerServer::kRevokePath).empty());
    // The epoch is put back before the row is read through the vault.
    epoch = 1;
    EXPECT_TRUE(stored_row().has_value());
}

}  // namespace connection_resume_test
}  // namespace zv::engineer
