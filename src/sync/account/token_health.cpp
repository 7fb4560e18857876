/*
 * Decides whether the held access token may go into a request, and drops it when it may not. The
 * token's own expiry is judged first, without the network; only an expired token is put to the
 * backend. A refusal, or a token that cannot be read, leads to the invalidation, which clears
 * memory and database while holding the database, flag and token locks. A question that gets no
 * clear answer leaves the token in place, so a lost connection does not sign the user out.
 */
#include "sync/account/token_health.hpp"

#include "core/base64url.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "storage/account_scope.hpp"
#include "storage/account/credentials.hpp"
#include "storage/account/session_ownership.hpp"
#include "sync/account/crash_scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zv::sync {

namespace {

using core::log::logger;

constexpr std::string_view kValidateTokenPath = "/functions/v1/desktop-validate-token";
constexpr std::string_view kExpiryUnconfirmed = "token expiry could not be confirmed";

// The payload's "exp": other keys are ignored, but the payload must be one
// JSON object and "exp" a whole number of seconds that fits 64 bits.
std::expected<std::uint64_t, core::JsonError> read_expiry(std::string_view payload) {
    auto parsed = ZV_TRY(core::parse_strict(payload));
    if (!parsed.is_object()) return std::unexpected(core::invalid_type(parsed, "struct JwtPayload"));
    const auto exp = parsed.find("exp");
    if (exp == parsed.end()) return std::unexpected(core::missing_field("exp"));
    return core::read_integer<std::uint64_t>(*exp);
}

std::uint64_t unix_seconds(core::WallTime now) {
    // A clock set before 1970 gives a negative count. It becomes 0, because a cast of -5 to the
    // unsigned type would give a number near 2^64 and make nearly any token look expired.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The verdict of a 200 reply: its boolean "valid"; other keys are ignored.
std::expected<bool, std::string> read_verdict(const HttpResponse& reply) {
    // Each failure below comes back as a text, never as false: false means the backend refused the
    // token and lets the caller drop it.
    const auto body = response_body(reply);
    if (!body) return std::unexpected(std::string(body.error()));
    auto parsed = core::parse_strict(*body);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(core::invalid_type(*parsed, "struct ValidateResponse").message);
    const auto valid = parsed->find("valid");
    if (valid == parsed->end()) return std::unexpected(core::missing_field("valid").message);
    auto verdict = core::read_bool(*valid);
    if (!verdict) return std::unexpected(std::move(verdict.error().message));
    return *verdict;
}

// A body that cannot be read counts as empty.
std::string_view readable_body(const HttpResponse& reply) {
    const auto body = response_body(reply);
    return body ? *body : std::string_view();
}

// Compares on the monotonic clock, so setting the system time neither shortens nor extends the
// wait. No stored end means no cooldown, and at the exact end it is already over.
bool cooldown_running(SyncService& service) {
    const auto now = service.backend.clock.monotonic_now();
    const auto until = service.backend.auth_cooldown_until.lock();
    return *until && now < **until;
}

}  // namespace

std::string_view token_state_text(TokenState state) {
    switch (state) {
        case TokenState::valid: return "valid";
        case TokenState::expiring_soon: return "expiring_soon";
        case TokenState::expired: return "expired";
        // Leaves the switch for the shared return, which also gives a value outside the
        // enumeration a text.
        case TokenState::invalid: break;
    }
    return "invalid";
}

TokenState local_token_state(std::string_view token, core::WallTime now) {
    if (token.empty()) return TokenState::invalid;
    const auto log = logger<"sync::auth">();
    // One more than the number of dots: "a.b.c" has two dots and three pieces, a text without dots
    // is one piece.
    const auto pieces = static_cast<std::size_t>(std::count(token.begin(), token.end(), '.')) + 1;
    if (pieces != 3) {
        log->warn("Token is not a JWT (got {} parts), marking as invalid - re-auth required", pieces);
        return TokenState::invalid;
    }
    // The count above guarantees both dots, so neither search can fail. In "aaa.bbbb.cc" the dots
    // are at 3 and 8, and the payload is the 8 - 3 - 1 = 4 characters from position 4.
    const auto first_dot = token.find('.');
    const auto second_dot = token.find('.', first_dot + 1);
    const auto payload = core::decode_base64url(token.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!payload) {
        log->warn("JWT invalid: base64 decode failed: {}", payload.error());
        return TokenState::invalid;
    }
    const auto exp = read_expiry(*payload);
    if (!exp) {
        log->warn("JWT invalid: JSON parse failed: {} ({} payload bytes)", exp.error().message, payload->size());
        return TokenState::invalid;
    }
    const std::uint64_t seconds = unix_seconds(now);
    // Must come before the subtraction below, which would wrap around for an expiry in the past.
    // With an expiry of 1,000,000 the token is expired from second 1,000,000 on, valid up to
    // 913,600 (exactly 86,400 ahead) and expiring soon from 913,601.
    if (seconds >= *exp) return TokenState::expired;
    if (*exp - seconds < static_cast<std::uint64_t>(kTokenExpiringWindow.count())) return TokenState::expiring_soon;
    return TokenState::valid;
}

core::async::Task<std::expected<bool, std::string>> validate_token(SyncService& service, std::string token) {
    // An error rather than false: without an address nobody was asked, so the token must not be
    // taken as refused.
    if (service.backend.base_url.empty()) co_return std::unexpected(std::string("Supabase URL not configured"));
    const auto log = logger<"sync::auth">();
    log->info("[validate-token] Checking token health via edge function...");
    const auto started = service.backend.clock.monotonic_now();

    HttpRequest request = backend_request(service.backend, "POST", kValidateTokenPath, token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    auto reply = co_await service.backend.client.send(std::move(request));
    if (!reply) {
        log->warn("[validate-token] Network error: {}", reply.error().text);
        co_return std::unexpected(fmt::format("Network error: {}", reply.error().text));
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(service.backend.clock.monotonic_now() - started).count();

    // Only 200 carries a verdict; another success status, such as 204, ends below as an unexpected
    // status.
    if (reply->status == 200) {
        auto verdict = read_verdict(*reply);
        if (!verdict) co_return std::unexpected(fmt::format("Failed to parse response: {}", verdict.error()));
        log->info("[validate-token] Result: valid={} in {}ms", *verdict, elapsed_ms);
        co_return *verdict;
    }
    if (reply->status == 401) {
        // Only the function's own refusal is a verdict; a gateway's 401 says nothing about the token.
        if (std::holds_alternative<sync_errors::TokenExpired>(
                classify_unauthorized_response(readable_body(*reply), std::nullopt))) {
            log->info("[validate-token] Token rejected (401) in {}ms", elapsed_ms);
            co_return false;
        }
        log->warn("[validate-token] 401 without the function's unauthorized body ({}ms): cannot verify", elapsed_ms);
        co_return std::unexpected(std::string("Unexpected 401 from the gateway: cannot verify the token"));
    }
    // Made valid UTF-8 first, since the text goes both into the log and into the returned error.
    const std::string body = core::to_utf8_lossy(readable_body(*reply));
    log->warn("[validate-token] Unexpected status {} in {}ms: {}", reply->status, elapsed_ms, body);
    co_return std::unexpected(fmt::format("Unexpected status {}: {}", reply->status, body));
}

core::async::Task<std::expected<std::string, SyncError>> require_valid_token(SyncService& service, AccountPins pins,
                                                                             TokenHealthOptions options) {
    ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));
    const TokenState state = local_token_state(token, service.backend.clock.wall_now());
    // A token that expires soon is used like a valid one; the difference does not matter here.
    if (state == TokenState::valid || state == TokenState::expiring_soon) co_return std::move(token);
    // Right after a sign-in a doubtful token is not worth a request, and never worth a sign-out.
    if (cooldown_running(service)) co_return std::unexpected(sync_errors::TokenExpired{});

    // An unreadable token skips this question and goes straight to the invalidation below.
    if (state == TokenState::expired) {
        // Passes a copy, because the token is still needed as the result if the backend accepts
        // it.
        const auto verdict = co_await validate_token(service, token);
        const auto log = logger<"sync::auth">();
        if (!verdict) {
            log->warn("[auth] could not confirm the token's expiry ({}); credentials kept", verdict.error());
            co_return std::unexpected(sync_errors::Api{std::string(kExpiryUnconfirmed)});
        }
        if (*verdict) {
            log->warn("[auth] token looks expired by the local clock but the server accepts it");
            co_return std::move(token);
        }
    }
    // Reached by an unreadable token and by one the backend refused. The caller gets TokenExpired
    // even when the invalidation finds that the account has changed and keeps everything.
    co_await invalidate_on_unauthorized(service, pins, std::move(options));
    co_return std::unexpected(sync_errors::TokenExpired{});
}

core::async::Task<void> invalidate_on_unauthorized(SyncService& service, AccountPins pins,
                                                   TokenHealthOptions options) {
    // Read before the first wait for a lock, because a sign-in can finish during those waits. If 7
    // is read here and a sign-in moves it to 8, the comparison below sees the difference and the
    // new account's token survives.
    const std::uint64_t generation_seen = service.backend.sign_in_generation.load();
    const auto log = logger<"sync::auth">();
    // The order every writer of these takes them in: database, signed-in flag, token.
    auto db = co_await service.db.lock_async();
    auto signed_in = co_await service.state->signed_in_flag().write_async();
    // All three locks are held until the return, so no other writer can come between the checks
    // below and the changes that follow them.
    auto token = co_await service.backend.access_token.write_async();

    // A sign-in or sign-out since the work started owns the state now.
    if (service.backend.sign_in_generation.load() != generation_seen || !ensure_account_epoch_current(service.backend, pins)) {
        co_return;
    }
    // Nothing held: an earlier refusal already dropped it.
    if (!*token) co_return;
    // Only a stored token that differs from the one in memory stops the drop. When the stored
    // credentials cannot be loaded, or there are none, the token in memory is dropped all the
    // same.
    auto stored = storage::load_credentials(*db, options.machine_id);
    if (stored && *stored && (*stored)->access_token != **token) {
        // The stored token was replaced while the refusal travelled: the new one is not the refused one.
        co_return;
    }

    // The epoch moves before the waiters are woken, so they find the new value. One that then
    // wants the token has to wait for the lock held here and finds it gone.
    ++service.backend.account_epoch;
    service.backend.account_change_notify.notify_all();
    // Memory is cleared before the database steps, so the token is out of use for this run even if
    // the database cannot be written.
    token->reset();
    if (auto cleared = storage::clear_credentials(*db); !cleared) {
        log->error("Failed to clear token from database: {}", cleared.error().text());
    }
    // Runs even if clearing the credentials failed, as does the next step: each one removes its
    // own trace of the account.
    if (auto scope = storage::set_active_account_scope(*db, std::nullopt); !scope) {
        log->warn("[sync] failed to clear the account scope on invalidation: {}", scope.error().text());
    }
    if (auto recorded = storage::write_encrypted_setting(*db, storage::kActiveAccountKey, "", options.machine_id,
                                                         service.backend.clock);
        !recorded) {
        log->warn("[sync] failed to record the sign-out on invalidation: {}", recorded.error());
    }
    *signed_in = false;
    crash_scope_clear_user();
    log->warn("Auth token invalidated due to 401 response - user needs to re-login");
}

}  // namespace zv::sync
