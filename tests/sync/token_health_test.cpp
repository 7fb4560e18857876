// Token health: the local judgement of a token by its expiry claim, the
// backend's verdict through its validation function, the usable token that
// cloud requests are made with, and the drop of a refused token with what it
// clears and what it keeps.

#include "sync/account/token_health.hpp"

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/credentials.hpp"
#include "storage/account/session_ownership.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_crash_scope.hpp"
#include "support/temp_dir.hpp"
#include "support/test_jwt.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

namespace zv::sync::token_health_testing {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
namespace e = sync_errors;

constexpr const char* kUserId = testing::kUserId;
constexpr const char* kApiKey = "sb_publishable_key";
// Routes and request lookups both go through this text, so a changed path would show up as a
// request count of zero.
const std::string kValidatePath = "/functions/v1/desktop-validate-token";

using test::base64url;
using test::jwt_with_payload;
using test::unix_seconds;

// A token whose expiry lies `ahead` of `now` (negative: in the past).
std::string jwt_expiring(core::WallTime now, std::chrono::seconds ahead) {
    // Binds the user id, so tokens built here differ in their expiry alone.
    return test::jwt_expiring(kUserId, now, ahead);
}

// The fixture seals the stored credentials under a key derived from this id, and later reads pass
// the same id. A source giving another text would leave the stored token unreadable.
storage::MachineIdSource machine_id() {
    return [] { return std::expected<std::string, std::string>("machine-of-the-tests"); };
}

// Gives the code under test the same machine id as the fixture, so it can open the stored token
// and compare it with the one in memory.
TokenHealthOptions options_for_tests() { return TokenHealthOptions{.machine_id = machine_id()}; }

// The table pins both edges of the window: 86,400 seconds ahead is still valid, 86,399 down to 1
// is expiring soon, and 0 or less is expired. Anything that is not a three-part token with one
// unsigned integer `exp` is invalid, whatever time it might suggest.
TEST(LocalTokenState, JudgedByTheIntegerExpiryAloneAgainstTheClock) {
    const core::FakeClock clock;
    // One instant serves both to build the tokens and to judge them. Reading the clock twice could
    // move a case over its one-second edge.
    const auto now = clock.wall_now();
    // The current second as plain digits, spliced into payloads below. As an integer it is
    // expired, while the same number with ".0" after it or inside quotes is invalid, which shows
    // that the type counts and not just the value.
    const std::string exp_now = std::to_string(unix_seconds(now));
    // The two cases at the 64-bit limit are neighbours: 18446744073709551615 still fits an
    // unsigned 64-bit integer and is valid, and one more overflows and is invalid instead of
    // wrapping round to a small, expired number. A repeated `exp` is refused rather than settled
    // in favour of either value.
    const struct {
        const char* name;
        std::string token;
        TokenState expected;
    } cases[] = {
        {"a day ahead", jwt_expiring(now, 86'400s), TokenState::valid},
        {"a second short of a day", jwt_expiring(now, 86'399s), TokenState::expiring_soon},
        {"one second ahead", jwt_expiring(now, 1s), TokenState::expiring_soon},
        {"this very second", jwt_expiring(now, 0s), TokenState::expired},
        {"long past", jwt_expiring(now, -3600s), TokenState::expired},
        {"other keys ignored", jwt_with_payload(R"({"aud":["a"],"exp":)" + exp_now + R"(,"x":{"y":1.5}})"),
         TokenState::expired},
        {"exp at the top of 64 bits", jwt_with_payload(R"({"exp":18446744073709551615})"), TokenState::valid},
        {"fractional exp", jwt_with_payload(R"({"exp":)" + exp_now + ".0}"), TokenState::invalid},
        {"negative exp", jwt_with_payload(R"({"exp":-1})"), TokenState::invalid},
        {"exp as text", jwt_with_payload(R"({"exp":")" + exp_now + R"("})"), TokenState::invalid},
        {"exp beyond 64 bits", jwt_with_payload(R"({"exp":18446744073709551616})"), TokenState::invalid},
        {"no exp", jwt_with_payload(R"({"sub":"x"})"), TokenState::invalid},
        {"exp twice", jwt_with_payload(R"({"exp":1,"exp":99999999999})"), TokenState::invalid},
        {"payload not an object", jwt_with_payload("[" + exp_now + "]"), TokenState::invalid},
        {"payload not JSON", jwt_with_payload("exp=1"), TokenState::invalid},
        {"canonical payload", "h.eyJleHAiOjEwfQ.s", TokenState::expired},
        {"the same payload padded", "h.eyJleHAiOjEwfQ==.s", TokenState::invalid},
        {"the same payload with a stray trailing bit", "h.eyJleHAiOjEwfR.s", TokenState::invalid},
        {"payload in the standard alphabet", "h." + base64url(R"({"exp":9999999999})") + "+/.s", TokenState::invalid},
        {"two pieces", "header." + base64url(R"({"exp":9999999999})"), TokenState::invalid},
        {"four pieces", jwt_expiring(now, 86'400s) + ".more", TokenState::invalid},
        {"empty", "", TokenState::invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_token_state(c.token, now), c.expected) << c.name << ": " << c.token;
    }
}

// With the clock at -1000, plain subtraction would put `exp` 0 a thousand seconds ahead and call
// it expiring soon; counted from the epoch it is zero seconds ahead and so expired. The second
// check fixes the other side: 86400 - 0 is exactly one day, so a clock raised to anything later
// than 0 would no longer give valid.
TEST(LocalTokenState, AClockSetBefore1970CountsAsTheEpoch) {
    const auto before_1970 = core::WallTime(-1000s);
    EXPECT_EQ(local_token_state(jwt_with_payload(R"({"exp":0})"), before_1970), TokenState::expired);
    EXPECT_EQ(local_token_state(jwt_with_payload(R"({"exp":86400})"), before_1970), TokenState::valid);
}

TEST(LocalTokenState, UnreadableTokensAreLoggedWithoutTheirText) {
    // Has to exist before the first judgement, since the checks below read what was logged during
    // the calls.
    test::LogCapture log;
    EXPECT_EQ(local_token_state("only.two", core::WallTime{}), TokenState::invalid);
    // The payload here is "b=c", so the decoder stops at the "=", byte 0x3D at offset 1, which is
    // what the log line checked below reports.
    EXPECT_EQ(local_token_state("a.b=c.d", core::WallTime{}), TokenState::invalid);
    // The payload decodes to the two bytes "{}", hence "2 payload bytes" in the expected line: the
    // log gives the length in place of the content.
    EXPECT_EQ(local_token_state(jwt_with_payload("{}"), core::WallTime{}), TokenState::invalid);
    EXPECT_TRUE(log.contains("Token is not a JWT (got 2 parts), marking as invalid - re-auth required"));
    EXPECT_TRUE(log.contains("JWT invalid: base64 decode failed: invalid byte 0x3D at offset 1"));
    EXPECT_TRUE(log.contains("JWT invalid: JSON parse failed: missing field `exp` (2 payload bytes)"));
    EXPECT_FALSE(log.contains("only.two"));

    // Whatever is wrong with it, the signature (what makes the token a credential) is never written.
    const std::string signature = "c2VjcmV0LXNpZ25hdHVyZQ";
    // Each token fails at a chosen stage: the number of parts, the base64 decoding, the JSON
    // parsing or the `exp` field. A log line added to one of those paths is therefore covered too.
    // In the first token the signature stands where the payload would be, so even a message about
    // a wrong part count must not quote the pieces.
    const std::string bad[] = {
        "h." + signature,
        "h.e30." + signature + ".x",
        "h." + base64url(R"({"exp":1})") + "=." + signature,
        "h." + base64url(R"({"exp":1.5})") + "." + signature,
        "h." + base64url(R"({"sub":"x"})") + "." + signature,
        "h." + base64url("not json") + "." + signature,
        "h.." + signature,
    };
    for (const auto& token : bad) EXPECT_EQ(local_token_state(token, core::WallTime{}), TokenState::invalid) << token;
    // Searches everything captured since the start of the test, so one leak from any token in the
    // list is enough to fail.
    EXPECT_FALSE(log.contains(signature));
}

// Pins the exact spelling, underscore included, so renaming an enumerator cannot change the text
// unnoticed.
TEST(TokenStateText, TheWireTexts) {
    EXPECT_EQ(token_state_text(TokenState::valid), "valid");
    EXPECT_EQ(token_state_text(TokenState::expiring_soon), "expiring_soon");
    EXPECT_EQ(token_state_text(TokenState::expired), "expired");
    EXPECT_EQ(token_state_text(TokenState::invalid), "invalid");
}

// There are three outcomes to tell apart: true, false, and an error that means "not known". A 401
// gives false when its JSON carries one of the function's own codes, matched with case:
// "unauthorized" refuses, while "Unauthorized" is treated as coming from the gateway. Turning an
// error into false would make callers throw away a token that may still be good.
TEST(ValidateToken, OnlyTheFunctionsOwnRefusalIsFalse) {
    FakeBackend backend;
    ServiceHarness harness(backend, kApiKey);
    // The prepared answer would accept the token, but the connection closes before it is sent, so
    // the verdict has to be a network error.
    FakeReply dropped(200, R"({"valid":true})");
    dropped.drop = test::FakeDrop::before_reply;
    // Here the status 200 arrives and the long body breaks off part way. The expected error is
    // therefore a parse failure, unlike the network error of a connection dropped before any
    // reply.
    FakeReply cut(200, R"({"valid":true,"padding":")" + std::string(4096, 'x') + R"("})");
    cut.drop = test::FakeDrop::mid_body;
    using Verdict = std::expected<bool, std::string>;
    const struct {
        const char* name;
        FakeReply reply;
        Verdict expected;  // an error text here is the start of the one given
    } cases[] = {
        {"accepted", FakeReply(200, R"({"valid":true,"user_id":"u"})"), true},
        {"refused in a 200", FakeReply(200, R"({"valid":false})"), false},
        {"function's unauthorized", FakeReply(401, R"({"error":"unauthorized"})"), false},
        {"function's session invalid", FakeReply(401, R"({"error":"divuved_session_invalid"})"), false},
        {"gateway 401", FakeReply(401, "<html>401</html>", "text/html"),
         std::unexpected("Unexpected 401 from the gateway: cannot verify the token")},
        {"401 other code", FakeReply(401, R"({"error":"Unauthorized"})"),
         std::unexpected("Unexpected 401 from the gateway: cannot verify the token")},
        {"server error", FakeReply(503, "upstream down", "text/plain"), std::unexpected("Unexpected status 503: upstream down")},
        {"other status", FakeReply(403, R"({"error":"forbidden"})"),
         std::unexpected(R"(Unexpected status 403: {"error":"forbidden"})")},
        {"200 not JSON", FakeReply(200, "ok", "text/plain"), std::unexpected("Failed to parse response: ")},
        {"200 without valid", FakeReply(200, R"({"ok":true})"), std::unexpected("Failed to parse response: missing field `valid`")},
        {"200 valid not boolean", FakeReply(200, R"({"valid":"true"})"), std::unexpected("Failed to parse response: ")},
        {"200 body cut off", cut, std::unexpected("Failed to parse response: ")},
        {"connection dropped", dropped, std::unexpected("Network error: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend is shared by all cases, so the log of requests is emptied to let the count
        // below speak for this case alone.
        backend.forget_requests();
        backend.route("POST", kValidatePath, c.reply);
        const Verdict verdict = harness.run(validate_token(*harness.service, "the-token"));
        // This asks whether a value is expected at all, not whether that value is true. A refusal
        // holds the value false and so still takes this branch; the other one is for error texts.
        if (c.expected) {
            EXPECT_EQ(verdict, c.expected);
        } else {
            ASSERT_FALSE(verdict) << *verdict;
            // Compares the beginning only, because the detail after "Failed to parse response: "
            // or "Network error: " is left open by the table.
            EXPECT_TRUE(verdict.error().starts_with(c.expected.error())) << verdict.error();
        }
        const auto seen = backend.requests_to("POST", kValidatePath);
        // Exactly one request, also after a 503 or a dropped connection: the validation does not
        // retry by itself.
        ASSERT_EQ(seen.size(), 1u);
        testing::expect_convention_headers(seen[0], kApiKey, "the-token");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
        // The body stays an empty object; the token is looked for by the header check above.
        EXPECT_EQ(seen[0].body, "{}");
    }
}

TEST(ValidateToken, NoRequestWithoutAnOriginOrToAPlainHttpOne) {
    ServiceHarness unconfigured("", kApiKey);
    EXPECT_EQ(unconfigured.run(validate_token(*unconfigured.service, "t")),
              std::unexpected(std::string("Supabase URL not configured")));

    // This server would accept the token if it were asked, so the error below can come only from
    // the request not being made, and the empty request list confirms it.
    FakeBackend plain(test::plain_http_options());
    plain.route("POST", kValidatePath, FakeReply(200, R"({"valid":true})"));
    ServiceHarness harness(plain.origin(), kApiKey);
    const auto verdict = harness.run(validate_token(*harness.service, "t"));
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().starts_with("Network error: ")) << verdict.error();
    EXPECT_TRUE(plain.requests().empty());
}

// A signed-in account with its stored credentials, its account scope and its
// active-account record, on a database of its own, against the stand-in backend.
class SignedInAccount {
public:
    // Puts the same token in memory and in the database, then writes the scope and the
    // active-account record, so that a drop has something to clear in each place. Failures are
    // reported with EXPECT because the fatal ASSERT macros cannot be used in a constructor.
    SignedInAccount(const FakeBackend& backend, const std::string& token)
        : harness(backend, testing::migrated_database(dir_.path()), &clock) {
        harness.sign_in(token, kUserId);
        store_credentials(token);
        // Taken after store_credentials, which locks the database itself; holding it earlier would
        // ask for the same lock twice on one thread.
        auto db = harness.service->db.lock();
        EXPECT_TRUE(storage::set_active_account_scope(*db, storage::AccountScope{kUserId, "production"}));
        EXPECT_TRUE(storage::write_encrypted_setting(*db, storage::kActiveAccountKey, "the-account", machine_id()));
    }

    // Replaces the row with id 1, so a second call swaps the stored token and leaves the one in
    // memory alone. Tests use that to make the two differ. A failed ASSERT returns from this
    // helper only; the calling test goes on.
    void store_credentials(const std::string& token) {
        const auto key = storage::derive_credential_key(machine_id());
        ASSERT_TRUE(key);
        // Views the token's characters as bytes without copying them, so `token` must stay alive
        // until the sealing is done.
        const auto sealed = storage::seal_value({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}, *key);
        ASSERT_TRUE(sealed);
        auto db = harness.service->db.lock();
        const auto done = db->execute(
            "INSERT OR REPLACE INTO credentials (id, access_token_encrypted, token_nonce, user_id, created_at, "
            "updated_at) VALUES (1, ?1, ?2, ?3, 'c', 'u')",
            storage::Blob(sealed->ciphertext), storage::Blob(sealed->nonce), std::string(kUserId));
        ASSERT_TRUE(done) << done.error().text();
    }

    // Two layers are unwrapped here: a failed read is recorded as a test failure, and a successful
    // read without a row gives nullopt. Without the EXPECT, unreadable credentials would look the
    // same as cleared ones.
    std::optional<std::string> stored_token() {
        auto db = harness.service->db.lock();
        const auto stored = storage::load_credentials(*db, machine_id());
        EXPECT_TRUE(stored);
        return stored && *stored ? std::optional((*stored)->access_token) : std::nullopt;
    }
    // A read error is recorded and then flattened to nullopt, so nullopt without a failure means
    // that no scope is set.
    std::optional<storage::AccountScope> scope() {
        auto db = harness.service->db.lock();
        const auto scope = storage::active_account_scope(*db);
        EXPECT_TRUE(scope);
        return scope.value_or(std::nullopt);
    }
    // After a drop this gives an empty text and not nullopt, since the setting is still there with
    // nothing in it; expect_dropped relies on the difference.
    std::optional<std::string> active_account() {
        auto db = harness.service->db.lock();
        const auto value = storage::read_encrypted_setting(*db, storage::kActiveAccountKey, machine_id());
        EXPECT_TRUE(value);
        return value.value_or(std::nullopt);
    }
    // Returns a copy made while the read guard is still held, so the result stays usable after the
    // lock is released.
    std::optional<std::string> token_in_memory() const { return *harness.service->backend.access_token.read(); }
    // The epoch moves when a token is dropped, while the sign-in generation below stays put. Tests
    // note both beforehand and compare.
    std::uint64_t epoch() const { return harness.service->backend.account_epoch.load(); }
    std::uint64_t generation() const { return harness.service->backend.sign_in_generation.load(); }

    // Expects memory and database to hold the same token, so it does not fit a test that made them
    // differ on purpose. The parameter hides the method of the same name, hence `this->epoch()`.
    void expect_untouched(const std::string& token, std::uint64_t epoch) {
        EXPECT_EQ(token_in_memory(), token);
        EXPECT_EQ(stored_token(), token);
        EXPECT_EQ(this->epoch(), epoch);
        EXPECT_EQ(scope(), (storage::AccountScope{kUserId, "production"}));
        EXPECT_EQ(active_account(), "the-account");
        EXPECT_TRUE(harness.service->state->signed_in());
    }
    // Takes the counters as they were before the drop. The epoch must have moved by exactly one,
    // so dropping twice fails as well as not dropping, and the generation must not move because no
    // sign-in took place.
    void expect_dropped(std::uint64_t epoch_before, std::uint64_t generation_before) {
        EXPECT_EQ(token_in_memory(), std::nullopt);
        EXPECT_EQ(stored_token(), std::nullopt);
        EXPECT_EQ(epoch(), epoch_before + 1);
        EXPECT_EQ(generation(), generation_before);
        EXPECT_EQ(scope(), std::nullopt);
        EXPECT_EQ(active_account(), "");
        EXPECT_FALSE(harness.service->state->signed_in());
        // The account stays known: its user id and what it owns locally.
        EXPECT_EQ(*harness.service->user_id().read(), kUserId);
        EXPECT_EQ(core::current_account(*harness.service->state), (core::AccountKey{kUserId, "production"}));
    }

    // Declared before the harness, which keeps its address. Members are built in the order of
    // declaration and destroyed in reverse, so the clock outlives its user.
    core::FakeClock clock;

private:
    // Must stay above `harness`, whose initializer opens the database in this directory. In that
    // order the directory also goes away after the service.
    test::TempDir dir_;

public:
    ServiceHarness harness;
};

// Each row gives a token, the backend's answer and whether the sign-in window is open, then what
// comes back, whether the backend was asked and whether the token was dropped. The token goes when
// the function itself refuses it or when it cannot be read, and in neither case while the window
// is open.
TEST(RequireValidToken, UsesDoubtsTheBackendOrDropsTheTokenByItsState) {
    FakeBackend backend;
    // The tokens are built before any account exists, so the offsets rely on each account's own
    // FakeClock starting at about the same wall time as this one.
    const core::FakeClock reference;
    const auto now = reference.wall_now();
    enum class Outcome { token, expired, unconfirmed };
    struct Case {
        const char* name;
        std::string token;
        // Left empty where no request is expected; the loop then routes a 500, so a request sent
        // by mistake is answered and shows up in the count.
        std::optional<FakeReply> reply;
        bool cooldown;
        Outcome outcome;
        bool asked;
        bool dropped;
    };
    FakeReply dropped_connection(200, R"({"valid":true})");
    dropped_connection.drop = test::FakeDrop::before_reply;
    const Case cases[] = {
        {"valid", jwt_expiring(now, 90'000s), std::nullopt, false, Outcome::token, false, false},
        {"expiring soon", jwt_expiring(now, 60s), std::nullopt, true, Outcome::token, false, false},
        {"expired, accepted", jwt_expiring(now, -60s), FakeReply(200, R"({"valid":true})"), false, Outcome::token, true, false},
        {"expired, refused", jwt_expiring(now, -60s), FakeReply(401, R"({"error":"unauthorized"})"), false,
         Outcome::expired, true, true},
        {"expired, valid false", jwt_expiring(now, -60s), FakeReply(200, R"({"valid":false})"), false,
         Outcome::expired, true, true},
        {"expired, gateway 401", jwt_expiring(now, -60s), FakeReply(401, "<html></html>", "text/html"), false,
         Outcome::unconfirmed, true, false},
        {"expired, 5xx", jwt_expiring(now, -60s), FakeReply(502, "bad gateway", "text/plain"), false,
         Outcome::unconfirmed, true, false},
        {"expired, no reply", jwt_expiring(now, -60s), dropped_connection, false, Outcome::unconfirmed, true, false},
        {"expired in the sign-in window", jwt_expiring(now, -60s), FakeReply(401, R"({"error":"unauthorized"})"), true,
         Outcome::expired, false, false},
        {"unreadable", jwt_with_payload(R"({"sub":"x"})"), FakeReply(200, R"({"valid":true})"), false,
         Outcome::expired, false, true},
        {"unreadable in the sign-in window", "not-a-token", FakeReply(200, R"({"valid":true})"), true,
         Outcome::expired, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.forget_requests();
        backend.route("POST", kValidatePath, c.reply.value_or(FakeReply(500, "not asked")));
        // A new account for each case, because a dropped token or an open window would otherwise
        // carry over into the next one.
        SignedInAccount account(backend, c.token);
        auto& service = *account.harness.service;
        // Opens the window on the account's own monotonic clock. Nothing advances that clock
        // during the case, so the window is still open when the token is judged.
        if (c.cooldown) *service.backend.auth_cooldown_until.lock() = account.clock.monotonic_now() + 60s;
        const auto epoch = account.epoch();
        const auto generation = account.generation();

        // The pins are taken from the current generation, so the account check passes and the
        // state of the token alone decides the outcome.
        const auto result = account.harness.run(
            require_valid_token(service, pin_sign_in_generation(service.backend), options_for_tests()));

        switch (c.outcome) {
            case Outcome::token: EXPECT_EQ(result, c.token); break;
            case Outcome::expired: EXPECT_EQ(result, std::unexpected(SyncError(e::TokenExpired{}))); break;
            case Outcome::unconfirmed:
                EXPECT_EQ(result, std::unexpected(SyncError(e::Api{"token expiry could not be confirmed"})));
                break;
        }
        // Being asked and being dropped are separate matters: an unreadable token is dropped with
        // no request, and a gateway 401 is one request with nothing dropped.
        EXPECT_EQ(backend.requests_to("POST", kValidatePath).size(), c.asked ? 1u : 0u);
        if (c.dropped) {
            account.expect_dropped(epoch, generation);
        } else {
            account.expect_untouched(c.token, epoch);
        }
    }
}

TEST(RequireValidToken, AnExpiredTokenTheServerAcceptsIsUsedAndNotedEachTime) {
    FakeBackend backend;
    backend.route("POST", kValidatePath, FakeReply(200, R"({"valid":true})"));
    SignedInAccount account(backend, jwt_expiring(core::FakeClock().wall_now(), -1s));
    test::LogCapture log;
    auto& service = *account.harness.service;
    for (int call = 0; call < 2; ++call) {
        // Empty pins tie the call to no particular sign-in. The token is one second past its
        // expiry on both calls, since the clock does not move.
        EXPECT_TRUE(account.harness.run(require_valid_token(service, {}, options_for_tests())));
    }
    // Two calls give two lines, so the note is not limited to the first time.
    EXPECT_EQ(log.count("[auth] token looks expired by the local clock but the server accepts it"), 2u);
}

TEST(RequireValidToken, TheTokenReadsFailuresPassUnchanged) {
    FakeBackend backend;
    SignedInAccount account(backend, jwt_expiring(core::FakeClock().wall_now(), 90'000s));
    auto& service = *account.harness.service;
    // One epoch behind the current one, as for work begun before an account change. The token has
    // 90,000 seconds left, so the Cancelled result comes from the pin and not from the expiry.
    const AccountPins earlier_epoch{.backend = &service.backend, .sign_in_generation = {}, .account_epoch = account.epoch() - 1};
    EXPECT_EQ(account.harness.run(require_valid_token(service, earlier_epoch, options_for_tests())),
              std::unexpected(SyncError(e::Cancelled{})));
    // Taken before the sign-out, which leaves no token to read. The result is NotAuthenticated and
    // not Cancelled, so callers can tell a missing token from a changed account.
    const auto pins = pin_sign_in_generation(service.backend);
    account.harness.sign_out();
    EXPECT_EQ(account.harness.run(require_valid_token(service, pins, options_for_tests())),
              std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_TRUE(backend.requests().empty());
}

// Registers for the account-change wake-up, then drops the token; the wait
// after it completes only if the drop woke the waiters.
core::async::Task<void> invalidate_and_wait_for_the_wake(SyncService& service, AccountPins pins,
                                                         TokenHealthOptions options) {
    // Registration comes before the drop, because a waiter registered afterwards would have missed
    // the wake-up and the test would hang on it.
    auto waiter = service.backend.account_change_notify.register_waiter(co_await asio::this_coro::executor);
    co_await invalidate_on_unauthorized(service, pins, std::move(options));
    co_await waiter.wait();
}

TEST(InvalidateOnUnauthorized, DropsTheTokenMovesOnlyTheAccountEpochAndWakesWaiters) {
    FakeBackend backend;
    const std::string token = jwt_expiring(core::FakeClock().wall_now(), -60s);
    SignedInAccount account(backend, token);
    auto& service = *account.harness.service;
    const auto epoch = account.epoch();
    const auto generation = account.generation();
    // Both recorders start after the sign-in, so what they hold comes from the drop and not from
    // setting up the account.
    const test::RecordedCrashScope crash_scope;
    test::LogCapture log;

    account.harness.run(
        invalidate_and_wait_for_the_wake(service, pin_sign_in_generation(service.backend), options_for_tests()));

    account.expect_dropped(epoch, generation);
    EXPECT_EQ(crash_scope.calls(), std::vector<std::string>{"no user"});
    EXPECT_TRUE(log.contains("Auth token invalidated due to 401 response - user needs to re-login"));
    // Whoever reads the token next is told that nobody is signed in, instead of getting the
    // refused token again.
    EXPECT_EQ(account.harness.run(read_access_token(service.backend, {})), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_TRUE(backend.requests().empty());

    // A second refusal of the same token finds nothing left to drop.
    account.harness.run(invalidate_on_unauthorized(service, {}, options_for_tests()));
    // The epoch moves once for a dropped token, not once for each call, so a late second 401 does
    // not disturb work pinned to the new epoch.
    EXPECT_EQ(account.epoch(), epoch + 1);
}

TEST(InvalidateOnUnauthorized, KeepsEverythingWhenTheAccountOrTheStoredTokenChanged) {
    FakeBackend backend;
    const std::string token = jwt_expiring(core::FakeClock().wall_now(), -60s);
    const std::string newer = jwt_expiring(core::FakeClock().wall_now(), 90'000s);
    {
        SCOPED_TRACE("the stored token was replaced meanwhile");
        SignedInAccount account(backend, token);
        // Changes the database only. Memory still holds the refused token, and the mismatch is
        // what makes the drop leave both alone.
        account.store_credentials(newer);
        const auto epoch = account.epoch();
        account.harness.run(invalidate_on_unauthorized(*account.harness.service, {}, options_for_tests()));
        // Checked one by one, because expect_untouched assumes the same token in memory and in the
        // database.
        EXPECT_EQ(account.token_in_memory(), token);
        EXPECT_EQ(account.stored_token(), newer);
        EXPECT_EQ(account.epoch(), epoch);
        EXPECT_TRUE(account.harness.service->state->signed_in());
    }
    {
        SCOPED_TRACE("a sign-in completed after the work started");
        SignedInAccount account(backend, token);
        auto& service = *account.harness.service;
        // Taken before the second sign-in. Afterwards memory and database agree on the newer
        // token, so a comparison of tokens would let the drop through; the outdated generation is
        // what stops it.
        const auto pins = pin_sign_in_generation(service.backend);
        account.harness.sign_in(newer, kUserId);
        account.store_credentials(newer);
        // Read after the second sign-in, so any step made by that sign-in is already counted and
        // only one made by the drop would show.
        const auto epoch = account.epoch();
        account.harness.run(invalidate_on_unauthorized(service, pins, options_for_tests()));
        account.expect_untouched(newer, epoch);
    }
    {
        // The stored session restored again: the same token, so only the sign-in itself tells.
        SCOPED_TRACE("a sign-in completed while the drop waited for its locks");
        SignedInAccount account(backend, token);
        auto& service = *account.harness.service;
        // Declared outside the inner block so that the wait comes after the locks are released;
        // waiting inside would block on a drop that is itself waiting for the flag.
        std::future<void> drop;
        std::uint64_t epoch = 0;
        {
            // Holding the flag stops the drop midway, after it has begun its work and before it
            // can clear anything.
            auto flag = service.state->signed_in_flag().write();
            drop = account.harness.start(invalidate_on_unauthorized(service, {}, options_for_tests()));
            // Holding the database lock, the drop now waits for the flag.
            ASSERT_TRUE(test::eventually([&] { return !service.db.try_lock(); }));
            auto token_lock = service.backend.access_token.write();
            *token_lock = token;
            // Both counters are raised while the flag is still held, so the drop sees the finished
            // sign-in once it goes on. The call has empty pins, so it must notice the change from
            // what it noted itself at the start.
            ++service.backend.sign_in_generation;
            epoch = ++service.backend.account_epoch;
        }
        // A bounded wait turns a drop stuck on its locks into a failure here, before the account
        // is inspected.
        ASSERT_EQ(drop.wait_for(testing::kBoundedWait), std::future_status::ready);
        account.expect_untouched(token, epoch);
    }
    {
        SCOPED_TRACE("no stored credentials: the token in memory still goes");
        SignedInAccount account(backend, token);
        {
            // The block gives the database lock back before the drop needs it.
            auto db = account.harness.service->db.lock();
            ASSERT_TRUE(storage::clear_credentials(*db));
        }
        const auto epoch = account.epoch();
        const auto generation = account.generation();
        account.harness.run(invalidate_on_unauthorized(*account.harness.service, {}, options_for_tests()));
        // A missing row is not treated as a changed one: with nothing stored to disagree, the
        // token in memory goes and the epoch moves as usual.
        account.expect_dropped(epoch, generation);
    }
}

}  // namespace
}  // namespace zv::sync::token_health_testing
