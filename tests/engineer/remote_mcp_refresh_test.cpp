// The refresh and the renewal of a stored grant, and the health step before
// every remote call, against the stand-in server: a grant signed in through
// the program's own authorisation and sealed in a real vault, the server's
// rotation and retirement of refresh tokens, its refusals and lost answers,
// and the sessions opened with the grant.

#include "engineer/remote_mcp_health.hpp"
#include "engineer/remote_mcp_refresh.hpp"
#include "stand_in_vault_host.hpp"

#include "core/base64url.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_hosted_account.hpp"
#include "support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zv::engineer {
namespace grant_refresh_test {

using namespace std::chrono_literals;
using test::FakeEngineerServer;
using test::FakeReply;
using test::ScriptedFault;

// The browser approves as this account, the scope belongs to it and sessions are opened for it.
// The three have to agree for a sign-in to lead to a usable session.
constexpr const char* kAccount = "3c9a1f6e-5b27-4d80-9e14-7a2b6c0d8f51";

// Wraps the result in an optional so that T needs no default constructor to pass through the
// future in run.
template <class T>
core::async::Task<std::optional<T>> held(core::async::Task<T> task) {
    co_return co_await std::move(task);
}

std::string refresh_token_of(std::string_view tail) { return "zvr_" + std::string(tail); }

// A reply that breaks off: before its first byte, or halfway through its body.
FakeReply broken_off(int status, test::FakeDrop drop) {
    // The body is long enough for mid_body to have something to cut in two; its blanks carry no
    // error code.
    FakeReply reply(status, std::string(1'000, ' '));
    reply.drop = drop;
    return reply;
}

// Passes the shape check, but the server never issued it. Tests spoil one field to see a refusal
// that happens before anything is sent.
McpGrant shaped_grant() {
    McpGrant grant;
    grant.access_token = core::SecretText("access");
    grant.refresh_token = core::SecretText(refresh_token_of(core::encode_base64url(std::string(32, 'q'))));
    grant.client_id = "client-1";
    grant.scope = std::string(kRemoteGrantScope);
    grant.revision = 1;
    return grant;
}

// Joins the test server, a runtime and a real vault on disk. The test thread drives them through
// run, one task at a time. Helpers that touch the vault take its owner lock and let go of it on
// return, so a test must not hold that lock while it calls one of them.
class GrantRefresh : public testing::Test {
protected:
    void SetUp() override {
        test::point_vault_host_at(*host, server, dir.path(), [this] { return epoch.load(); }, runtime.executor(),
                                  "machine-r");
        // Counts the reads and answers with whatever device_token holds at that moment, so a test
        // can change the sign-in between two steps.
        host->account_token = [this]() -> core::async::Task<std::optional<std::string>> {
            ++device_reads;
            co_return device_token;
        };
        auto current = std::make_shared<const std::function<bool()>>([] { return true; });
        // The account epoch must equal the initial value of epoch below. The device token is given
        // only while the two agree, and renewals depend on it.
        const EngineerScope scope{.account_id = kAccount,
                                  .environment = "production",
                                  .workspace_id = *core::parse_uuid("8d2e4f60-1a3b-4c5d-9e7f-0a1b2c3d4e5f"),
                                  .account_epoch = 1};
        vault = open_mcp_grant_vault(scope, dir.path(), current, *host).value();
    }

    // Blocks the test thread until the task is done. The limit of 30s lies above the default
    // budget of 20s, so a task that respects its budget ends first. After a time-out the process
    // is aborted, because there is no result to return and the task may still be using the test's
    // objects.
    template <class T>
    T run(core::async::Task<T> task) {
        auto future = asio::co_spawn(runtime.executor(), held(std::move(task)), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not finish";
            std::abort();
        }
        return std::move(*future.get());
    }

    RemoteGrantSettings settings() { return stand_in::grant_settings(server, runtime); }

    // A negative duration gives a budget that is already spent when the call begins.
    static RemoteCallBudget budget(std::chrono::milliseconds within = 20s) {
        return call_budget_until(std::chrono::steady_clock::now() + within);
    }

    // Signs in through the program's authorisation and stores the grant; the stored grant.
    McpGrant sign_in() {
        auto pending = run(connect_remote_mcp_authorization(server.origin(), budget(), settings().server,
                                                            runtime.blocking_executor()));
        EXPECT_TRUE(pending.has_value());
        // The approval runs on a thread of its own because the redemption below waits for what it
        // sets off. The address is copied into the lambda here, before pending is moved away.
        auto browser = std::async(std::launch::async,
                                  [&, url = pending->authorization_url] { return server.approve(url, kAccount); });
        auto tokens = run(redeem_remote_mcp_authorization(std::move(*pending), budget()));
        browser.get();
        EXPECT_TRUE(tokens.has_value());
        store(std::move(*tokens), std::nullopt);
        return load();
    }

    // Writes the tokens as the vault's current grant and returns the new revision. With nullopt
    // the scope must still be empty.
    std::int64_t store(ValidatedTokenResponse tokens, std::optional<std::int64_t> replacing) {
        auto lock = try_lock_mcp_owner(vault).value();
        const NewMcpGrant grant{std::move(tokens.access_token), std::move(tokens.refresh_token),
                                std::move(tokens.client_id), std::move(tokens.scope)};
        // Takes the system clock and not the vault's, so a test that wants a fake clock signs in
        // first and changes the vault's clock afterwards.
        const auto expiry = expiry_after(3600, core::SystemClock());
        return store_mcp_grant(lock->grants, grant, *expiry, replacing).value();
    }

    // Expects a grant that is present and can be loaded. Where a marker may be set, the health
    // tests use loaded instead, which hands back the error.
    McpGrant load() {
        auto lock = try_lock_mcp_owner(vault).value();
        return std::move(load_mcp_grant(lock->grants).value().value());
    }

    // Runs the bare exchange with the server. The vault is not involved: no marker is set and the
    // rotated tokens are not stored, so the row goes on holding the old ones.
    GrantRefreshResult refresh(const McpGrant& grant, RemoteCallBudget within = budget(), std::string origin = {}) {
        return run(refresh_mcp_grant(origin.empty() ? server.origin() : origin, grant, within, settings()));
    }

    // Keeps the owner lock for the whole renewal, which reads and changes the session and the
    // stored grant under it.
    GrantRenewalOutcome renew(const McpGrant& grant, RemoteCallBudget within = budget()) {
        auto lock = try_lock_mcp_owner(vault).value();
        return run(renew_mcp_grant(lock, grant, std::move(within), settings()));
    }

    // The refresh token of `grant` refused by the server: used twice, which retires it.
    void refuse_refresh_token(const McpGrant& grant) {
        // The first use rotates the token and the second is a reuse. The vault still holds the
        // retired token afterwards, which is the state the renewal tests start from.
        ASSERT_TRUE(refresh(grant).has_value());
        const auto again = refresh(grant);
        ASSERT_FALSE(again.has_value());
        ASSERT_EQ(again.error(), (GrantRefreshFailure{RemoteMcpError::unauthorized, false, true}));
    }

    // Counts every POST to the token endpoint, the sign-in's own exchange included, so tests
    // compare it with an earlier count.
    std::size_t token_requests() const { return server.backend().requests_to("POST", FakeEngineerServer::kTokenPath).size(); }

    // An open session of the owner, made with `grant`'s access token.
    void open_owner_session(const McpGrant& grant) {
        // The lock is held until the session and its revision have both been recorded.
        auto lock = try_lock_mcp_owner(vault).value();
        RemoteSessionOpening opening{.server_origin = server.origin(),
                                     .access_token = grant.access_token.clone(),
                                     .http = build_mcp_http_client(server.ca_file().string(), runtime.blocking_executor()),
                                     .session_budget = budget(),
                                     .account_id = *core::parse_uuid(kAccount),
                                     .client_version = "1.0.0"};
        auto session = run(open_remote_mcp_session(std::move(opening), budget()));
        ASSERT_TRUE(session.has_value()) << remote_mcp_error_name(session.error());
        // The two belong together: the health step compares this revision with the stored grant's
        // to decide whether the session may be kept.
        lock->session = *session;
        lock->session_grant_revision = grant.revision;
    }

    // Members are destroyed from the last to the first, so the fixture lets go of its vault and
    // host before the runtime and the server they work with.
    FakeEngineerServer server;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
    test::TempDir dir;
    std::shared_ptr<McpVaultHost> host = std::make_shared<McpVaultHost>();
    std::atomic<std::uint64_t> epoch{1};
    // Not atomic, though the runtime's threads read it. Tests change it only between calls of run,
    // when no task is reading.
    std::optional<std::string> device_token = test::account_token(kAccount);
    std::atomic<int> device_reads{0};
    McpGrantVaultHandle vault;
};

// Each case spoils one field of a valid grant, so the refusal can come only from that field.
TEST(GrantShape, ClientIdScopeAndRefreshTokenFormAreCheckedByteForByte) {
    const std::string body = core::encode_base64url(std::string(32, 'q'));
    // 43 characters whose last one carries bits that 32 bytes do not have.
    std::string loose = body;
    // For 32 bytes of q the last character is E, bits 000100, whose two lowest bits are unused. R
    // is 010001 and S is 010010: both set an unused bit, whichever is chosen.
    loose.back() = loose.back() == 'R' ? 'S' : 'R';
    // Where substr(1) drops a character and another is put in its place, the length stays at 47.
    // Those cases test the characters and not the length.
    const std::vector<std::pair<std::string, std::function<void(McpGrant&)>>> refused{
        {"46 characters", [&](McpGrant& g) { g.refresh_token = core::SecretText(refresh_token_of(body.substr(1))); }},
        {"48 characters", [&](McpGrant& g) { g.refresh_token = core::SecretText(refresh_token_of(body + "A")); }},
        {"another prefix", [&](McpGrant& g) { g.refresh_token = core::SecretText("zvx_" + body); }},
        {"padded", [&](McpGrant& g) { g.refresh_token = core::SecretText(refresh_token_of(body.substr(1) + "=")); }},
        {"not canonical", [&](McpGrant& g) { g.refresh_token = core::SecretText(refresh_token_of(loose)); }},
        {"not base64url", [&](McpGrant& g) { g.refresh_token = core::SecretText(refresh_token_of("+" + body.substr(1))); }},
        {"scope reordered", [](McpGrant& g) { g.scope = "race-engineer:write race-engineer:read"; }},
        {"client id with a space", [](McpGrant& g) { g.client_id = "client 1"; }},
        {"client id of 201 bytes", [](McpGrant& g) { g.client_id = std::string(201, 'c'); }},
        {"empty client id", [](McpGrant& g) { g.client_id.clear(); }},
    };
    for (const auto& [name, spoil] : refused) {
        McpGrant grant = shaped_grant();
        spoil(grant);
        EXPECT_EQ(check_grant_shape(grant, "zvr_"), RemoteMcpError::invalid_payload) << name;
    }
    // The upper limit itself is accepted: 200 bytes, made of the last printable ASCII character.
    McpGrant longest = shaped_grant();
    longest.client_id = std::string(200, '~');
    EXPECT_EQ(check_grant_shape(longest, "zvr_"), std::nullopt);
}

// Rotation makes a refresh token good for one use. A second use counts as a sign of a copy, so the
// server retires the token that replaced it too.
TEST_F(GrantRefresh, TheRefreshRotatesTheTokenAndTheOldOneUsedAgainRetiresTheGrant) {
    const McpGrant grant = sign_in();
    const auto refreshed = refresh(grant);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_NE(refreshed->refresh_token.view(), grant.refresh_token.view());
    EXPECT_EQ(refreshed->client_id, grant.client_id);
    EXPECT_EQ(refreshed->scope, kRemoteGrantScope);
    EXPECT_TRUE(server.refresh_token_active(std::string(refreshed->refresh_token.view())));
    EXPECT_FALSE(server.refresh_token_active(std::string(grant.refresh_token.view())));
    const auto sent = server.backend().requests_to("POST", FakeEngineerServer::kTokenPath).back();
    // The refresh token goes in unescaped, since its prefix and the base64url letters need no form
    // encoding. The client id may contain other characters and is encoded.
    EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=" + std::string(grant.refresh_token.view()) +
                             "&client_id=" + form_encode(grant.client_id));
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");

    // The old token again: refused, and the server retires the rotated one with it.
    const auto reused = refresh(grant);
    ASSERT_FALSE(reused.has_value());
    // The failure holds the error, then whether the request may be repeated, then whether the
    // token may have been consumed. A refused token is final, so it is not repeated.
    EXPECT_EQ(reused.error(), (GrantRefreshFailure{RemoteMcpError::unauthorized, false, true}));
    EXPECT_FALSE(server.refresh_token_active(std::string(refreshed->refresh_token.view())));
}

// All these refusals come before the request, so the last flag is false and the stored token can
// still be used.
TEST_F(GrantRefresh, NothingIsSentForAMisshapenGrantASpentBudgetOrAnEndpointOutsideTheList) {
    const McpGrant grant = sign_in();
    const std::size_t before = token_requests();
    McpGrant reordered = shaped_grant();
    reordered.scope = "race-engineer:write race-engineer:read";
    EXPECT_EQ(refresh(reordered).error(), (GrantRefreshFailure{RemoteMcpError::invalid_payload, false, false}));
    EXPECT_EQ(refresh(grant, budget(-1ms)).error(),
              (GrantRefreshFailure{RemoteMcpError::deadline_exceeded, false, false}));
    // The flag is raised before the call starts, which must be noticed before sending and not only
    // while waiting.
    RemoteCallBudget cancelled = budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(refresh(grant, cancelled).error(), (GrantRefreshFailure{RemoteMcpError::cancelled, false, false}));
    // The origin must match a listed one exactly; the right host with a path added is another
    // endpoint.
    EXPECT_EQ(refresh(grant, budget(), server.origin() + "/x").error(),
              (GrantRefreshFailure{RemoteMcpError::invalid_endpoint, false, false}));
    EXPECT_EQ(token_requests(), before);
    EXPECT_TRUE(server.refresh_token_active(std::string(grant.refresh_token.view())));
}

// The two flags steer the health step: the first allows one more attempt, the second decides
// whether the marker has to stay.
TEST_F(GrantRefresh, EachAnswerOfTheTokenEndpointSaysWhetherToRepeatAndWhetherTheTokenIsInDoubt) {
    const McpGrant grant = sign_in();
    using enum RemoteMcpError;
    // The token counts as untouched only for answers that say so: 403, the validation error,
    // RATE_LIMITED and SERVER_DRAINING. The same status without its code, as with the bare 429 or
    // the empty 503, leaves it in doubt. Repeating is for 502, 504, OAUTH_UNAVAILABLE, a 503 cut
    // off in its body and a connection dropped before the reply.
    const struct {
        const char* name;
        FakeReply reply;
        GrantRefreshFailure expected;
    } cases[] = {
        {"400 invalid_grant", {400, R"({"error":"invalid_grant"})"}, {unauthorized, false, true}},
        {"400 validation", {400, R"({"error":{"code":"VALIDATION_ERROR"}})"}, {invalid_protocol, false, false}},
        {"400 another code", {400, R"({"error":"invalid_request"})"}, {invalid_protocol, false, true}},
        {"400 not JSON", {400, "bad request", "text/plain"}, {invalid_protocol, false, true}},
        {"400 broken off", broken_off(400, test::FakeDrop::mid_body), {transport_unavailable, false, true}},
        {"401", {401, R"({"error":"invalid_client"})"}, {unauthorized, false, true}},
        {"403", {403, ""}, {transport_unavailable, false, false}},
        {"404", {404, ""}, {invalid_protocol, false, true}},
        {"302", {302, "", "text/plain", {{"Location", "https://elsewhere.test/"}}}, {invalid_protocol, false, true}},
        {"204", {204, "", "text/plain"}, {invalid_protocol, false, true}},
        {"429 rate limited", {429, R"({"error":"RATE_LIMITED"})"}, {transport_unavailable, false, false}},
        {"429 without code", {429, ""}, {transport_unavailable, false, true}},
        {"500", {500, ""}, {transport_unavailable, false, true}},
        {"502", {502, ""}, {transport_unavailable, true, true}},
        {"504", {504, ""}, {transport_unavailable, true, true}},
        {"503 oauth unavailable", {503, R"({"error":"OAUTH_UNAVAILABLE"})"}, {transport_unavailable, true, true}},
        {"503 draining", {503, R"({"error":"SERVER_DRAINING"})"}, {transport_unavailable, false, false}},
        {"503 empty", {503, ""}, {transport_unavailable, false, true}},
        {"503 broken off", broken_off(503, test::FakeDrop::mid_body), {transport_unavailable, true, true}},
        {"200 not a token reply", {200, R"({"access_token":"a"})"}, {invalid_payload, false, true}},
        {"dropped before the reply", broken_off(200, test::FakeDrop::before_reply), {transport_unavailable, true, true}},
    };
    for (const auto& c : cases) {
        // One fault is queued per case. If the exchange repeated by itself, its second request
        // would reach the server's real refresh and succeed, so the failure also shows that
        // repeating is left to the caller.
        server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{c.reply}});
        const auto outcome = refresh(grant);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error(), c.expected) << c.name << ": " << remote_mcp_error_name(outcome.error().error);
    }
    // None of them reached the server's own refresh: the token is as it was.
    EXPECT_TRUE(server.refresh_token_active(std::string(grant.refresh_token.view())));

    // Nobody listening: the request never left.
    const auto closed = refresh(grant, budget(), "https://127.0.0.1:1");
    // A refused connection proves that nothing was sent, unlike a connection dropped before the
    // reply, so here the token is not in doubt.
    EXPECT_EQ(closed.error(), (GrantRefreshFailure{transport_unavailable, false, false}));
}

// Once the request is out, running out of time or being cancelled says nothing about what the
// server did, so the token is in doubt in both cases.
TEST_F(GrantRefresh, ABudgetEndingWhileTheRequestIsOutLeavesTheTokenInDoubt) {
    const McpGrant grant = sign_in();
    // From here on the server keeps its answers back, so both calls end by their budget and not by
    // a reply.
    server.backend().hold();
    EXPECT_EQ(refresh(grant, budget(300ms)).error(),
              (GrantRefreshFailure{RemoteMcpError::deadline_exceeded, false, true}));
    RemoteCallBudget cancelled = budget();
    // The copied flag shares its state with the one in the budget, which is how another thread can
    // cancel the running call after 200ms.
    auto cancel = std::async(std::launch::async, [flag = cancelled.cancel] {
        std::this_thread::sleep_for(200ms);
        flag.cancel();
    });
    EXPECT_EQ(refresh(grant, cancelled).error(), (GrantRefreshFailure{RemoteMcpError::cancelled, false, true}));
    cancel.get();
    // Now the server works through what it held. That happens on its side and in its own time,
    // hence the waiting check that follows.
    server.backend().release();
    // The server did take the first one: the stored token is indeed no longer good.
    EXPECT_TRUE(test::eventually([&] { return !server.refresh_token_active(std::string(grant.refresh_token.view())); }));
}

// ---- renewal -------------------------------------------------------------------

class GrantRenewal : public GrantRefresh {};

McpConnectionPhase phase_of(McpGrantVault& vault) { return read_mcp_connection_state(vault).phase; }

// Follows a whole renewal: the old session is ended, the device token is exchanged, the new grant
// is stored under a higher revision and a session is opened with it.
TEST_F(GrantRenewal, TheDeviceTokenRenewsTheGrantAndANewSessionReplacesTheOld) {
    const McpGrant grant = sign_in();
    open_owner_session(grant);
    const auto outcome = renew(grant);
    EXPECT_EQ(outcome, (GrantRenewalOutcome{GrantRenewalKind::renewed, std::nullopt}));
    EXPECT_EQ(server.ended_sessions(), 1u);
    // The renewal leaves the phase at refreshing. It is the health step that goes on to show
    // connected.
    EXPECT_EQ(phase_of(*vault), McpConnectionPhase::refreshing);

    const auto sent = server.backend().requests_to("POST", FakeEngineerServer::kTokenPath).back();
    // The device token is sent as the subject, next to the refresh token it replaces. Only the
    // refresh token goes in without form encoding.
    EXPECT_EQ(sent.body, "grant_type=" + form_encode(kRenewalGrantType) + "&subject_token=" +
                             form_encode(*device_token) + "&subject_token_type=" + form_encode(kDeviceTokenType) +
                             "&refresh_token=" + std::string(grant.refresh_token.view()) +
                             "&client_id=" + form_encode(grant.client_id));
    const McpGrant renewed = load();
    EXPECT_GT(renewed.revision, grant.revision);
    EXPECT_EQ(server.issued().back().grant_type, FakeEngineerServer::kRenewalGrantType);
    EXPECT_EQ(renewed.refresh_token.view(), server.issued().back().refresh_token);
    EXPECT_TRUE(server.refresh_token_active(std::string(renewed.refresh_token.view())));
    auto lock = try_lock_mcp_owner(vault).value();
    ASSERT_NE(lock->session, nullptr);
    EXPECT_EQ(lock->session_grant_revision, renewed.revision);
    // The session has to be usable and also to belong to the new grant, so its revision and its
    // access token are both compared with the stored ones.
    EXPECT_EQ(is_session_usable(*lock->session, budget()), std::nullopt);
    EXPECT_EQ(lock->session->access_token.view(), renewed.access_token.view());
}

TEST_F(GrantRenewal, AnOldSessionThatCannotBeEndedStopsTheRenewalBeforeTheExchange) {
    const McpGrant grant = sign_in();
    open_owner_session(grant);
    // Refusing the refresh token retires the session's access token with it.
    refuse_refresh_token(grant);
    // Counted after the refusal, which made two token requests itself.
    const std::size_t requests = token_requests();
    // Ending the session needs its access token, which is retired by now, so the server answers
    // unauthorized. The session is dropped all the same, so the next renewal has none to end and
    // gets as far as the exchange.
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::unauthorized}));
    EXPECT_EQ(token_requests(), requests);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session, nullptr);
    // Nothing was refused by the exchange: the revision may still be renewed.
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::renewed, std::nullopt}));
}

// The memory is tied to the revision: a grant stored later has another one and may be renewed
// again.
TEST_F(GrantRenewal, ARefusalIsRememberedForTheRevisionAndTheServerIsNotAskedAgain) {
    const McpGrant grant = sign_in();
    server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{FakeReply(400, "{}")}});
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::unauthorized}));
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->renewal_refused, grant.revision);
    const std::size_t requests = token_requests();
    const int reads = device_reads.load();
    // The second call is answered from memory. Neither the token endpoint nor the sign-in is
    // asked, as the two unchanged counts show.
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::unauthorized}));
    EXPECT_EQ(token_requests(), requests);
    EXPECT_EQ(device_reads.load(), reads);
    EXPECT_EQ(load().revision, grant.revision);
}

// When the server may have renewed without the answer arriving, the outcome is uncertain: the old
// row stays and no refusal is remembered.
TEST_F(GrantRenewal, AnAnswerThatMayHaveRenewedIsUncertainAndStoresNothing) {
    const McpGrant grant = sign_in();
    // Draining is the one case that is known not to have renewed, so it is not_renewed with an
    // error. In the last case the server carries out the renewal and only its answer is lost.
    const struct {
        const char* name;
        ScriptedFault fault;
        GrantRenewalOutcome expected;
    } cases[] = {
        {"503 oauth unavailable",
         {FakeReply(503, R"({"error":"OAUTH_UNAVAILABLE"})")},
         {GrantRenewalKind::uncertain, std::nullopt}},
        {"503 broken off", {broken_off(503, test::FakeDrop::mid_body)}, {GrantRenewalKind::uncertain, std::nullopt}},
        {"503 draining",
         {FakeReply(503, R"({"error":"SERVER_DRAINING"})")},
         {GrantRenewalKind::not_renewed, RemoteMcpError::transport_unavailable}},
        {"200 unreadable", {FakeReply(200, "{}")}, {GrantRenewalKind::uncertain, std::nullopt}},
        {"lost after the server renewed",
         {broken_off(200, test::FakeDrop::before_reply), true},
         {GrantRenewalKind::uncertain, std::nullopt}},
    };
    for (const auto& c : cases) {
        server.fail_next(FakeEngineerServer::kTokenPath, {c.fault});
        EXPECT_EQ(renew(grant), c.expected) << c.name;
        // Remembering a refusal here would block this revision, although the server never refused
        // it, and the next case could not reach the server.
        EXPECT_EQ(try_lock_mcp_owner(vault).value()->renewal_refused, std::nullopt) << c.name;
        EXPECT_EQ(load().revision, grant.revision) << c.name;
    }
}

TEST_F(GrantRenewal, AStoredGrantWithoutASessionMayBeRenewedAgainAtItsNewRevision) {
    const McpGrant grant = sign_in();
    refuse_refresh_token(grant);
    // Only the opening of the session fails. By then the exchange has succeeded and the new grant
    // is stored, so the outcome is renewed_without_session and not a failed renewal.
    server.fail_next_mcp("initialize", {ScriptedFault{FakeReply(500, "")}});
    const auto outcome = renew(grant);
    EXPECT_EQ(outcome.kind, GrantRenewalKind::renewed_without_session);
    EXPECT_TRUE(outcome.error.has_value());
    const McpGrant stored = load();
    EXPECT_GT(stored.revision, grant.revision);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session, nullptr);

    // Retires the new grant's token too, so the second renewal starts from the same state as the
    // first, one revision later.
    refuse_refresh_token(stored);
    EXPECT_EQ(renew(stored), (GrantRenewalOutcome{GrantRenewalKind::renewed, std::nullopt}));
}

// The three cases differ in how far the renewal gets: without a token it stops before the old
// session is touched, with one that is too long only after ending it. None of them reaches the
// token endpoint.
TEST_F(GrantRenewal, ThereIsNoRenewalWithoutAUsableDeviceToken) {
    const McpGrant grant = sign_in();
    open_owner_session(grant);
    const std::size_t requests = token_requests();
    device_token = std::nullopt;
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::unauthorized}));
    EXPECT_EQ(server.ended_sessions(), 0u);

    // Too long: refused only after the old session has been ended.
    device_token = std::string(kMaxDeviceTokenBytes + 1, 'd');
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::invalid_payload}));
    EXPECT_EQ(server.ended_sessions(), 1u);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session, nullptr);
    EXPECT_EQ(token_requests(), requests);

    // A vault without a source is treated like a source that gives no token.
    vault->device_tokens = nullptr;
    EXPECT_EQ(renew(grant), (GrantRenewalOutcome{GrantRenewalKind::not_renewed, RemoteMcpError::unauthorized}));
    EXPECT_EQ(token_requests(), requests);
}

TEST(DeviceTokenSource, TheTokenIsGivenOnlyWhileTheAccountIsTheScopesOwn) {
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 1, .blocking_threads = 1}};
    // Copies the text out of the secret so that it can be compared with a plain optional string.
    const auto read_of = [&](DeviceTokenSource& source) {
        auto future = asio::co_spawn(runtime.executor(), source(), asio::use_future);
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        auto token = future.get();
        return token ? std::optional<std::string>(std::string(token->view())) : std::nullopt;
    };
    std::atomic<std::uint64_t> epoch{4};
    std::atomic<int> reads{0};
    std::optional<std::string> answer = "header.payload.signature";
    bool moves_during_read = false;
    const AccountTokenRead read = [&]() -> core::async::Task<std::optional<std::string>> {
        ++reads;
        // Imitates an account change while the sign-in is being read: the epoch goes from 4 to 5
        // before the answer is returned.
        if (moves_during_read) ++epoch;
        co_return answer;
    };
    // The source is bound to epoch 4 and compares it before and after the read. The check before
    // it spares a pointless read; the one after it discards a token that may belong to the next
    // account.
    auto source = make_device_token_source(read, [&] { return epoch.load(); }, 4);
    ASSERT_TRUE(source);
    EXPECT_EQ(read_of(source), answer);
    answer = std::nullopt;
    EXPECT_EQ(read_of(source), std::nullopt);

    answer = "header.payload.signature";
    moves_during_read = true;
    EXPECT_EQ(read_of(source), std::nullopt);
    // The epoch has moved on: the sign-in is not even asked.
    const int asked = reads.load();
    EXPECT_EQ(read_of(source), std::nullopt);
    EXPECT_EQ(reads.load(), asked);

    // Without a way to read the account token no source is made at all, so the result tests as
    // false.
    EXPECT_FALSE(make_device_token_source(nullptr, [&] { return epoch.load(); }, 4));
}

// ---- health --------------------------------------------------------------------

class GrantHealth : public GrantRefresh {
protected:
    // Runs the step that comes before a remote call, holding the owner lock throughout as a real
    // caller would.
    RemoteStatus step(RemoteCallBudget within = budget()) {
        auto lock = try_lock_mcp_owner(vault).value();
        return run(step_mcp_grant_health(lock, std::move(within), settings()));
    }

    // The stored grant replaced by one of the same tokens that expires at `expires_at`.
    McpGrant expiring_at(const McpGrant& grant, std::int64_t expires_at) {
        {
            // The block ends the lock before load takes it again; with the lock still held, load
            // could not get it.
            auto lock = try_lock_mcp_owner(vault).value();
            // The tokens stay the same, so the server still knows them. Only the expiry and the
            // revision change, and callers must go on with the grant that is returned.
            const NewMcpGrant same{grant.access_token.clone(), grant.refresh_token.clone(), grant.client_id, grant.scope};
            EXPECT_TRUE(store_mcp_grant(lock->grants, same, expires_at, grant.revision).has_value());
        }
        return load();
    }

    // Tells refreshes from renewals and from the sign-in by the start of the body, since all of
    // them go to the same endpoint.
    std::size_t refresh_requests() const {
        std::size_t count = 0;
        for (const auto& seen : server.backend().requests_to("POST", FakeEngineerServer::kTokenPath)) {
            count += seen.body.starts_with("grant_type=refresh_token&") ? 1 : 0;
        }
        return count;
    }

    // Hands the result back as it is, so that a test can look at the error a marked row gives.
    RemoteResult<std::optional<McpGrant>> loaded() {
        auto lock = try_lock_mcp_owner(vault).value();
        return load_grant_for_health(*lock);
    }
};

TEST_F(GrantHealth, WithoutAGrantTheScopeIsNotConnectedAndNothingIsShown) {
    EXPECT_EQ(step(), RemoteMcpError::not_connected);
    EXPECT_EQ(phase_of(*vault), McpConnectionPhase::disconnected);
    EXPECT_EQ(server.open_sessions(), 0u);
}

// Opening a session costs requests, so a healthy one is kept from call to call. A session problem
// alone never leads to a refresh.
TEST_F(GrantHealth, AGoodGrantGetsASessionThatIsKeptWhileItStaysHealthy) {
    const McpGrant grant = sign_in();
    EXPECT_EQ(step(), std::nullopt);
    EXPECT_EQ(phase_of(*vault), McpConnectionPhase::connected);
    std::shared_ptr<RemoteMcpSession> first = try_lock_mcp_owner(vault).value()->session;
    ASSERT_NE(first, nullptr);
    // The second step must leave the very same session object in place, not an equal one.
    EXPECT_EQ(step(), std::nullopt);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session, first);
    EXPECT_EQ(refresh_requests(), 0u);

    // A session of another revision, or one whose last request was cut off, is opened anew.
    const std::vector<std::pair<const char*, std::function<void(McpOwnerState&)>>> spoiled{
        {"grant changed", [](McpOwnerState& s) { s.session_grant_revision = *s.session_grant_revision + 7; }},
        {"request in flight", [](McpOwnerState& s) { s.session->in_flight = true; }},
        {"not valid", [](McpOwnerState& s) { s.session_valid = false; }},
    };
    for (const auto& [name, spoil] : spoiled) {
        std::shared_ptr<RemoteMcpSession> before;
        {
            auto lock = try_lock_mcp_owner(vault).value();
            spoil(*lock);
            // Holding on to the old session keeps its memory in use, so the new one cannot get the
            // same address and the pointer comparison below is reliable. It also lets the test see
            // that the old one was ended.
            before = lock->session;
        }
        EXPECT_EQ(step(), std::nullopt) << name;
        auto lock = try_lock_mcp_owner(vault).value();
        EXPECT_NE(lock->session, before) << name;
        EXPECT_TRUE(before->ended) << name;
        EXPECT_EQ(lock->session_grant_revision, grant.revision) << name;
    }
    EXPECT_EQ(refresh_requests(), 0u);
}

// The call may last 20s and the margin is 30s, so the expiry must lie more than 50 seconds ahead.
// With 51 the grant is used as it is, with 50 it is refreshed.
TEST_F(GrantHealth, AGrantThatDoesNotOutliveTheCallByMoreThanThirtySecondsIsRefreshedFirst) {
    const McpGrant signed_in = sign_in();
    core::FakeClock clock;
    // Changed only after the sign-in. The budget below uses the same clock, so expiry and deadline
    // are measured alike and the limit can be tested to the second.
    try_lock_mcp_owner(vault).value()->grants.clock = &clock;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    RemoteCallBudget within = call_budget_until(clock.monotonic_now() + 20s, &clock);

    const McpGrant lasting = expiring_at(signed_in, now + 20 + 31);
    EXPECT_EQ(step(within), std::nullopt);
    EXPECT_EQ(refresh_requests(), 0u);
    EXPECT_EQ(load().revision, lasting.revision);

    const McpGrant short_lived = expiring_at(lasting, now + 20 + 30);
    EXPECT_EQ(step(within), std::nullopt);
    EXPECT_EQ(refresh_requests(), 1u);
    const McpGrant refreshed = load();
    EXPECT_GT(refreshed.revision, short_lived.revision);
    EXPECT_EQ(refreshed.refresh_token.view(), server.issued().back().refresh_token);
    // The fake clock has not moved, so the new expiry is exactly the lifetime of 3600 seconds
    // after now.
    EXPECT_EQ(refreshed.expires_at, now + 3600);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session_grant_revision, refreshed.revision);
    EXPECT_EQ(phase_of(*vault), McpConnectionPhase::connected);
}

TEST_F(GrantHealth, ARefreshFailureKeepsTheMarkerWhereverTheTokenMayHaveBeenConsumed) {
    const McpGrant signed_in = sign_in();
    const ScriptedFault unavailable{FakeReply(503, R"({"error":"OAUTH_UNAVAILABLE"})")};
    // Transient: repeated once, then given up with the marker left set.
    expiring_at(signed_in, 1);
    // One fault for the first attempt and one for the repeat. With a single one the repeat would
    // reach the server and succeed.
    server.fail_next(FakeEngineerServer::kTokenPath, {unavailable, unavailable});
    EXPECT_EQ(step(), RemoteMcpError::refresh_uncertain);
    EXPECT_EQ(refresh_requests(), 2u);
    // The marker stays because either request may have used up the token. Clearing it would let
    // the next call send that token again, and a reuse retires the grant.
    EXPECT_EQ(loaded().error(), RemoteMcpError::refresh_uncertain);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->session, nullptr);
}

// SERVER_DRAINING says that the token was not touched and that repeating is of no use, so there is
// one request and the marker is taken back.
TEST_F(GrantHealth, ARefusalThatLeftTheTokenUntouchedReleasesTheMarker) {
    const McpGrant signed_in = sign_in();
    const McpGrant grant = expiring_at(signed_in, 1);
    server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{FakeReply(503, R"({"error":"SERVER_DRAINING"})")}});
    EXPECT_EQ(step(), RemoteMcpError::transport_unavailable);
    EXPECT_EQ(refresh_requests(), 1u);
    // The grant loads at the same revision, so the next call can try the refresh again with the
    // same token.
    const auto after = loaded();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)->revision, grant.revision);
}

// A refused refresh token does not end the connection at once: the same step goes on to the
// renewal with the device token, and only when that is refused too is the revision given up.
TEST_F(GrantHealth, ARefusedRefreshTokenIsRenewedAndARefusedRenewalMarksTheRevisionKnownBad) {
    const McpGrant signed_in = sign_in();
    McpGrant grant = expiring_at(signed_in, 1);
    server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{FakeReply(400, R"({"error":"invalid_grant"})")}});
    EXPECT_EQ(step(), std::nullopt);
    EXPECT_EQ(server.issued().back().grant_type, FakeEngineerServer::kRenewalGrantType);
    const McpGrant renewed = load();
    EXPECT_GT(renewed.revision, grant.revision);
    EXPECT_EQ(phase_of(*vault), McpConnectionPhase::connected);

    grant = expiring_at(renewed, 1);
    // The first fault answers the refresh, the second the renewal that follows it in the same
    // step.
    server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{FakeReply(400, R"({"error":"invalid_grant"})")},
                                                      ScriptedFault{FakeReply(401, "{}")}});
    EXPECT_EQ(step(), RemoteMcpError::unauthorized);
    EXPECT_EQ(try_lock_mcp_owner(vault).value()->known_bad, grant.revision);
    // The row keeps its marker at that revision: the next call stops at the load.
    const std::size_t requests = token_requests();
    EXPECT_EQ(step(), RemoteMcpError::unauthorized);
    EXPECT_EQ(token_requests(), requests);
}

// A marker left over from an interrupted refresh means the token may be spent. Sending it again
// could retire the grant, so only the renewal, which rests on the device token, may settle it.
TEST_F(GrantHealth, AGrantLeftMarkedIsSettledByTheRenewalAndNeverRefreshed) {
    const McpGrant grant = sign_in();
    // The lock lives only as long as this statement, so the step below can take it.
    ASSERT_EQ(set_refresh_marker(try_lock_mcp_owner(vault).value()->grants, grant.revision), std::nullopt);
    server.fail_next(FakeEngineerServer::kTokenPath, {ScriptedFault{FakeReply(400, "{}")}});
    // The refused renewal leaves the marked row in place, so the answer is refresh_uncertain and
    // not the unauthorized of the renewal.
    EXPECT_EQ(step(), RemoteMcpError::refresh_uncertain);
    EXPECT_EQ(refresh_requests(), 0u);

    // The server refused that revision's renewal: the next call does not ask it again.
    EXPECT_EQ(step(), RemoteMcpError::refresh_uncertain);
    // One request from the sign-in and one from the first renewal; the second step added none.
    EXPECT_EQ(token_requests(), 2u);
}

}  // namespace grant_refresh_test
}  // namespace zv::engineer
